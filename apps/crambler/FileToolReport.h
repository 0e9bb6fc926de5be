#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FileClaim.h"
#include "FileToolOptions.h"
#include "FileWalk.h"
#include "OrderedWorkers.h"
#include "ProgressBar.h"

// What one file tool run did to each file, and its closing summary: as lines
// for people (done files on stdout, failures on stderr, names escaped for
// the terminal; skips inside folders only counted unless -v) or as one JSON
// document on stdout, written as the run goes.
//
// A run succeeds when no file failed; a skipped file is not a failure.
class FileToolReport {
public:
    enum class Outcome { Done, Skipped, Failed };
    struct DeferredFinish;
    struct FileOutcome {
        std::string path;  // as the user knows it
        Outcome outcome = Outcome::Failed;
        std::string reason;           // why it was skipped or failed
        std::string state;            // the file's state afterwards, a row of the summary table
        uint64_t size = 0;            // uncompressed bytes
        uint64_t allocatedBefore = 0; // bytes the file occupied, before and after
        uint64_t allocatedAfter = 0;
        bool named = false;           // given by the user rather than found in a folder
        bool folder = false;          // a folder left out as a whole
        std::vector<std::string> warnings;  // printed on stderr; the outcome stands
        // Work that ends together with other files' (a batch of swaps): the
        // handler hands the outcome back with this set, and the run finishes
        // it on the calling thread, in file order, once the batch it joined
        // was committed.
        std::shared_ptr<DeferredFinish> deferred;
    };
    struct DeferredFinish {
        virtual ~DeferredFinish() = default;
        // Completes the outcome once the batch was committed.
        virtual void finish(FileOutcome& outcome) = 0;
        // The run's claim on the file, held until the file is finished.
        std::unique_ptr<FileClaim> claim;
    };
    // Commits the deferred work of a batch: called on the calling thread with
    // up to kBatchSize files (fewer where the run may open few descriptors),
    // in file order, before they are finished; once more with none when the
    // files ran out, before the summary, to finish what a batch left for
    // the next one.
    using BatchCommit = std::function<void(const std::vector<DeferredFinish*>& batch)>;
    static constexpr size_t kBatchSize = 50;

    struct Settings {
        std::string command;   // "compress", "expand"
        std::string doneWord;  // "compressed", "expanded"
        bool json = false;
        bool quiet = false;
        bool verbose = false;
        bool bytes = false;
        std::string savedWord = "saved";  // "would save" for an estimate
    };

    FileToolReport(Settings settings, ProgressBar& progress);

    void record(const FileOutcome& outcome);
    // Every path the user gave, with how many entries came of it, for the
    // JSON document: a folder without files still appears.
    void setArguments(const std::vector<std::string>& paths, const std::vector<FileWalkEntry>& entries);
    // Prints the summary; answers the exit status.
    int finish();

    // A whole run of compress or expand: parses the arguments, walks the
    // files (applying the exclusion rules), works on them with -j workers
    // and answers the exit status. The handler runs on worker threads.
    // The handler may point the engine's progress counters at the slot
    // (WorkProgress) and say how many bytes they will reach.
    using Slot = OrderedWorkers<FileOutcome>::Slot;
    using FileHandler = std::function<FileOutcome(const FileWalkEntry& entry, Slot& slot)>;
    static int run(const std::string& command, const std::string& doneWord, const std::vector<std::string>& arguments,
                   uint32_t acceptedOptions, const FileHandler& handleFile,
                   const std::function<int(const FileToolOptions&)>& instead = {},
                   const BatchCommit& commitBatch = {});
    // The same with options already parsed. applyRules: the helper's
    // exclusion rules apply (unless --no-exclusions). finishing runs before
    // the summary, to add to it.
    static int runWith(const FileToolOptions& options, const Settings& settings, bool applyRules,
                       const FileHandler& handleFile,
                       const std::function<void(FileToolReport&)>& finishing = {},
                       const BatchCommit& commitBatch = {});

    // Lines printed after the summary (text) and fields added to the JSON
    // summary object ("\"key\":value,...").
    void addSummary(const std::string& text, const std::string& jsonFields);

    // The summary table's rows: files, disk usage, uncompressed size and
    // their ratio per state, and a total row. Shared with `info`.
    struct StateTotals {
        uint64_t files = 0;
        uint64_t size = 0;
        uint64_t allocated = 0;
    };
    static void printStateTable(const std::vector<std::pair<std::string, StateTotals>>& rows, bool bytes);

private:
    // Image and replacement files that killed runs left in the temporary
    // folder, as the helper clears them at its start.
    static void sweepAbandonedTemporaryFiles();

    std::string sizeText(uint64_t bytes) const;

    Settings settings_;
    bool stdoutIsTerminal_;
    ProgressBar& progress_;
    bool firstFile_ = true;
    uint64_t done_ = 0, skipped_ = 0, failed_ = 0;
    uint64_t size_ = 0, allocatedBefore_ = 0, allocatedAfter_ = 0;
    std::map<std::string, uint64_t> skipReasons_;
    std::vector<std::pair<std::string, StateTotals>> states_;
    std::vector<std::pair<std::string, uint64_t>> arguments_;
    std::string extraText_;
    std::string extraJson_;
};

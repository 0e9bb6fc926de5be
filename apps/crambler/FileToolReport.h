#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ProgressBar.h"

// What one file tool run did to each file, and its closing summary: as lines
// for people (done and skipped files on stdout, failures on stderr; names
// escaped for the terminal) or as one JSON document on stdout, written as the
// run goes.
//
// A run succeeds when no file failed; a skipped file is not a failure.
class FileToolReport {
public:
    enum class Outcome { Done, Skipped, Failed };
    struct FileOutcome {
        std::string path;
        Outcome outcome = Outcome::Failed;
        std::string reason;           // why it was skipped or failed
        uint64_t size = 0;            // uncompressed bytes
        uint64_t allocatedBefore = 0; // bytes the file occupied, before and after
        uint64_t allocatedAfter = 0;
    };

    // command: "compress" or "expand"; doneWord: "compressed" or "expanded".
    FileToolReport(std::string command, std::string doneWord, bool json, ProgressBar& progress);

    void record(const FileOutcome& outcome);
    // A warning about a file that does not change its outcome.
    void warn(const std::string& path, const std::string& message);
    // Prints the summary; answers the exit status.
    int finish();

    // A whole run of compress or expand: parses the arguments, walks the
    // files, reports each one through handleFile and answers the exit status.
    using FileHandler = std::function<FileOutcome(const std::string& path, FileToolReport& report)>;
    static int run(const std::string& command, const std::string& doneWord, const std::string& usage,
                   const std::vector<std::string>& arguments, const FileHandler& handleFile);

private:
    // Image and replacement files that killed runs left in the temporary
    // folder, as the helper clears them at its start.
    static void sweepAbandonedTemporaryFiles();

    std::string command_;
    std::string doneWord_;
    bool json_;
    bool stdoutIsTerminal_;
    ProgressBar& progress_;
    bool firstFile_ = true;
    uint64_t done_ = 0, skipped_ = 0, failed_ = 0;
    uint64_t size_ = 0, allocatedBefore_ = 0, allocatedAfter_ = 0;
};

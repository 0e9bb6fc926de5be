/*
 * Drives a file tool from its arguments to its exit code and prints what became of each file. run
 * parses the options; runWith sweeps leftovers, collects the entries and has OrderedWorkers call
 * the handler on them, and the outcomes come back through deliver to record, which counts and
 * prints them. When the command commits in batches, outcomes with deferred work wait, along with
 * those behind them, until their batch is committed and finished. The totals gathered by record
 * are printed by finish, which must come last because it also closes the JSON document the
 * constructor opened.
 */
#include "FileToolReport.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "BVFileManager.h"
#include "BeneathViews.h"
#include "CRFileInProcessWatchdog.h"
#include "CommandRegistry.h"
#include "ExclusionCheck.h"
#include "FileClaim.h"
#include "JsonText.h"
#include "RunSwapRecord.h"
#include "SizeText.h"
#include "TerminalText.h"
#include "WorkProgress.h"

namespace {

// The pointer returned for Done points into doneWord, so that string must outlive its use; record
// passes the one in its own settings.
const char* nameOf(FileToolReport::Outcome outcome, const std::string& doneWord)
{
    switch (outcome) {
    case FileToolReport::Outcome::Done: return doneWord.c_str();
    case FileToolReport::Outcome::Skipped: return "skipped";
    case FileToolReport::Outcome::Failed: return "failed";
    }
    return "failed";
}

// A ratio to nothing is NaN and not 0, which would read as if the files took no space at all.
double ratioOf(uint64_t part, uint64_t whole)
{
    return whole > 0 ? double(part) / double(whole) : std::numeric_limits<double>::quiet_NaN();
}

// Descriptors each file of a batch keeps open until the batch is committed:
// the file, its replacement and the run's claim on it.
constexpr size_t kDescriptorsPerHeldFile = 3;
// Descriptors left for everything else: the walk, the log, a view's socket.
constexpr size_t kDescriptorsSpared = 32;

// Files per batch: while a batch is committed, the workers prepare the next
// one, so up to two batches (and the workers' own window of files) hold
// their descriptors at once. As many descriptors as the system lets this
// user have are taken; where they are still too few for whole batches the
// batches are smaller, rather than files failing for want of one.
size_t batchSizeFor(unsigned workers)
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return FileToolReport::kBatchSize;
    }
    // The soft limit may be raised up to the hard one without privileges. The new limit holds for
    // the whole process, not just for this calculation.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ::getrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return FileToolReport::kBatchSize;
    }
    // Compared before subtracting: the values are unsigned, and a limit below the spared
    // descriptors would wrap to a huge number of files.
    const size_t files = size_t(limit.rlim_cur) > kDescriptorsSpared
                             ? (size_t(limit.rlim_cur) - kDescriptorsSpared) / kDescriptorsPerHeldFile
                             : 0;
    const size_t window = size_t(workers) * 8;
    // Halved because one batch can be in its commit while the next fills. Where the window alone
    // uses up the files, each batch holds a single deferred file.
    const size_t batch = files > window ? (files - window) / 2 : 1;
    return std::clamp<size_t>(batch, 1, FileToolReport::kBatchSize);
}

// Skip reasons listed in the summary before "and N more".
constexpr size_t kReasonsShown = 12;

}  // namespace

// In JSON mode the document is opened here and its "files" array is left open for record to fill.
// Nothing else may be written to stdout in between, and only finish makes it valid JSON.
FileToolReport::FileToolReport(Settings settings, ProgressBar& progress)
    : settings_(std::move(settings)), stdoutIsTerminal_(::isatty(STDOUT_FILENO) == 1), progress_(progress)
{
    if (settings_.json) {
        std::printf("{\"command\":%s,\"files\":[", JsonText::quote(settings_.command).c_str());
    }
}

std::string FileToolReport::sizeText(uint64_t bytes) const
{
    return settings_.bytes ? std::to_string(bytes) : SizeText::human(bytes);
}

// Called once for each entry, in the order of the entries, after its outcome is final. Failures
// and warnings go to stderr in every mode, quiet and JSON included; the settings decide only what
// stdout gets.
void FileToolReport::record(const FileOutcome& file)
{
    switch (file.outcome) {
    case Outcome::Done:
        ++done_;
        // Only files that were done add to the sizes, so the savings finish prints are not diluted
        // by skipped or failed files.
        size_ += file.size;
        allocatedBefore_ += file.allocatedBefore;
        allocatedAfter_ += file.allocatedAfter;
        break;
    case Outcome::Skipped:
        ++skipped_;
        ++skipReasons_[file.reason];
        break;
    case Outcome::Failed: ++failed_; break;
    }
    // States are counted whatever the outcome, so a skipped file still shows up in the table. Rows
    // stand in the order in which their states first appeared; the search is linear because the
    // states are few.
    if (!file.folder && !file.state.empty()) {
        auto row = std::find_if(states_.begin(), states_.end(), [&](const auto& r) { return r.first == file.state; });
        if (row == states_.end()) {
            states_.push_back({file.state, {}});
            row = states_.end() - 1;
        }
        ++row->second.files;
        row->second.size += file.size;
        row->second.allocated += file.allocatedAfter;
    }

    // JSON lists every entry. As text, a done file is listed unless quiet, and a skipped one when
    // verbose or when the user named it and did not ask for quiet. A failed file is not listed
    // here, as its line goes to stderr.
    const bool listed = settings_.json ? true
                        : file.outcome == Outcome::Done ? !settings_.quiet
                        : file.outcome == Outcome::Skipped
                            ? settings_.verbose || (file.named && !settings_.quiet)
                            : false;
    // The bar shares the terminal with the lines printed there.
    if (file.outcome == Outcome::Failed || !file.warnings.empty() || (listed && stdoutIsTerminal_)) {
        progress_.clear();
    }
    // stdout is buffered and stderr is not: without the flush, a failure could appear ahead of the
    // lines of files handled before it when both go to the same place.
    if (file.outcome == Outcome::Failed || !file.warnings.empty()) {
        std::fflush(stdout);
    }
    if (file.outcome == Outcome::Failed) {
        std::fprintf(stderr, "crambler %s: %s: %s\n", settings_.command.c_str(), TerminalText::escaped(file.path).c_str(),
                     TerminalText::escaped(file.reason).c_str());
    }
    for (const auto& warning : file.warnings) {
        std::fprintf(stderr, "crambler %s: %s: %s\n", settings_.command.c_str(), TerminalText::escaped(file.path).c_str(),
                     TerminalText::escaped(warning).c_str());
    }
    if (settings_.json) {
        // The comma goes before each object but the first, because when an object is written it is
        // not yet known whether another follows.
        std::printf("%s\n{%s,\"outcome\":%s", firstFile_ ? "" : ",", JsonText::field("path", file.path).c_str(),
                    JsonText::quote(nameOf(file.outcome, settings_.doneWord)).c_str());
        if (file.folder) {
            std::printf(",\"folder\":true");
        }
        if (file.outcome == Outcome::Done) {
            std::printf(",\"size\":%llu,\"allocatedBefore\":%llu,\"allocatedAfter\":%llu",
                        (unsigned long long)file.size, (unsigned long long)file.allocatedBefore,
                        (unsigned long long)file.allocatedAfter);
        } else {
            std::printf(",\"reason\":%s", JsonText::quote(file.reason).c_str());
        }
        if (!file.warnings.empty()) {
            std::printf(",\"warnings\":[");
            for (size_t i = 0; i < file.warnings.size(); ++i) {
                std::printf("%s%s", i ? "," : "", JsonText::quote(file.warnings[i]).c_str());
            }
            std::printf("]");
        }
        std::printf("}");
    } else if (listed && file.outcome == Outcome::Done) {
        std::printf("%-10s %s  (%s -> %s)\n", settings_.doneWord.c_str(), TerminalText::escaped(file.path).c_str(),
                    sizeText(file.allocatedBefore).c_str(), sizeText(file.allocatedAfter).c_str());
    } else if (listed && file.outcome == Outcome::Skipped) {
        std::printf("%-10s %s: %s\n", "skipped", TerminalText::escaped(file.path).c_str(),
                    TerminalText::escaped(file.reason).c_str());
    }
    firstFile_ = false;
    // Pushes the line out before the bar is drawn again; left in the buffer it would come out
    // later, in the middle of the bar.
    if (progress_.enabled()) {
        std::fflush(stdout);
    }
}

// Counts how many entries each argument led to, for the JSON output. An argument that led to none
// keeps its row with 0, and a path given twice has two rows, as entries refer to arguments by
// index.
void FileToolReport::setArguments(const std::vector<std::string>& paths, const std::vector<FileWalkEntry>& entries)
{
    arguments_.clear();
    for (const auto& path : paths) {
        arguments_.push_back({path, 0});
    }
    for (const auto& entry : entries) {
        if (entry.argument < arguments_.size()) {
            ++arguments_[entry.argument].second;
        }
    }
}

// Needs no report of its own, only rows and the choice of units. The total's ratio is worked out
// from the summed sizes, so large files weigh more than they would in an average of the rows'
// ratios.
void FileToolReport::printStateTable(const std::vector<std::pair<std::string, StateTotals>>& rows, bool bytes)
{
    auto size = [bytes](uint64_t value) { return bytes ? std::to_string(value) : SizeText::human(value); };
    StateTotals total;
    std::printf("%-20s %8s %14s %14s %7s\n", "STATE", "FILES", "DISK USAGE", "UNCOMPRESSED", "RATIO");
    for (const auto& [name, totals] : rows) {
        std::printf("%-20s %8llu %14s %14s %7s\n", name.c_str(), (unsigned long long)totals.files,
                    size(totals.allocated).c_str(), size(totals.size).c_str(),
                    SizeText::percent(totals.allocated, totals.size).c_str());
        total.files += totals.files;
        total.size += totals.size;
        total.allocated += totals.allocated;
    }
    std::printf("%-20s %8llu %14s %14s %7s\n", "TOTAL", (unsigned long long)total.files,
                size(total.allocated).c_str(), size(total.size).c_str(),
                SizeText::percent(total.allocated, total.size).c_str());
}

// Prints the closing part and gives the exit code: one failed file makes the run a failure,
// skipped files do not.
int FileToolReport::finish()
{
    progress_.clear();
    // Signed, because files can grow: 100 bytes before and 120 after give -20, where an unsigned
    // difference would wrap. The text below then says "grew by" and prints the amount without its
    // sign.
    const int64_t saved = int64_t(allocatedBefore_) - int64_t(allocatedAfter_);
    std::vector<std::pair<std::string, uint64_t>> reasons(skipReasons_.begin(), skipReasons_.end());
    // Most frequent reason first; the stable sort leaves reasons with equal counts in the order
    // skipReasons_ holds them.
    std::stable_sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (settings_.json) {
        std::printf("\n],\"arguments\":[");
        for (size_t i = 0; i < arguments_.size(); ++i) {
            std::printf("%s{%s,\"entries\":%llu}", i ? "," : "", JsonText::field("path", arguments_[i].first).c_str(),
                        (unsigned long long)arguments_[i].second);
        }
        // doneWord becomes a key without passing through JsonText, so it must be a word that needs
        // no escaping.
        std::printf("],\"summary\":{\"%s\":%llu,\"skipped\":%llu,\"failed\":%llu,\"size\":%llu,"
                    "\"allocatedBefore\":%llu,\"allocatedAfter\":%llu,\"saved\":%lld,\"ratio\":%s,\"skippedBy\":{",
                    settings_.doneWord.c_str(), (unsigned long long)done_, (unsigned long long)skipped_,
                    (unsigned long long)failed_, (unsigned long long)size_, (unsigned long long)allocatedBefore_,
                    (unsigned long long)allocatedAfter_, (long long)saved,
                    JsonText::number(ratioOf(allocatedAfter_, allocatedBefore_)).c_str());
        for (size_t i = 0; i < reasons.size(); ++i) {
            std::printf("%s%s:%llu", i ? "," : "", JsonText::quote(reasons[i].first).c_str(),
                        (unsigned long long)reasons[i].second);
        }
        std::printf("},\"states\":{");
        for (size_t i = 0; i < states_.size(); ++i) {
            const auto& [name, totals] = states_[i];
            std::printf("%s%s:{\"files\":%llu,\"size\":%llu,\"allocated\":%llu,\"ratio\":%s}", i ? "," : "",
                        JsonText::quote(name).c_str(), (unsigned long long)totals.files,
                        (unsigned long long)totals.size, (unsigned long long)totals.allocated,
                        JsonText::number(ratioOf(totals.allocated, totals.size)).c_str());
        }
        // Closes "states", then adds the extra fields, so that they become members of "summary",
        // before closing the summary and the document. extraJson_ brings its own leading comma.
        std::printf("}%s}}\n", extraJson_.c_str());
        std::fflush(stdout);
        return failed_ > 0 ? kExitFailure : kExitSuccess;
    }

    std::printf("%s%llu %s, %llu skipped, %llu failed\n", settings_.quiet ? "" : "\n", (unsigned long long)done_,
                settings_.doneWord.c_str(), (unsigned long long)skipped_, (unsigned long long)failed_);
    if (settings_.quiet) {
        // Failures and the count: no tables.
        std::fputs(extraText_.c_str(), stdout);
        std::fflush(stdout);
        return failed_ > 0 ? kExitFailure : kExitSuccess;
    }
    for (size_t i = 0; i < reasons.size() && (settings_.verbose || i < kReasonsShown); ++i) {
        std::printf("%-9s %7llu  %s\n", i == 0 ? "skipped:" : "", (unsigned long long)reasons[i].second,
                    TerminalText::escaped(reasons[i].first).c_str());
    }
    if (!settings_.verbose && reasons.size() > kReasonsShown) {
        std::printf("%-9s %7s  and %zu more reasons (-v lists every skipped file)\n", "", "",
                    reasons.size() - kReasonsShown);
    }
    if (!states_.empty()) {
        std::printf("\n");
        printStateTable(states_, settings_.bytes);
    }
    if (done_ > 0) {
        std::printf("\n%s %s by the %llu %s: disk usage %s before, %s after (%s)\n", saved >= 0 ? settings_.savedWord.c_str() : "grew by",
                    sizeText(uint64_t(saved >= 0 ? saved : -saved)).c_str(), (unsigned long long)done_,
                    done_ == 1 ? "file" : "files", sizeText(allocatedBefore_).c_str(),
                    sizeText(allocatedAfter_).c_str(), SizeText::percent(allocatedAfter_, allocatedBefore_).c_str());
    }
    std::fputs(extraText_.c_str(), stdout);
    std::fflush(stdout);
    return failed_ > 0 ? kExitFailure : kExitSuccess;
}

// Entry point for a command that needs nothing between parsing and working. A dry run goes to
// instead, when the command gives one, before anything is swept or walked.
int FileToolReport::run(const std::string& command, const std::string& doneWord,
                        const std::vector<std::string>& arguments, uint32_t acceptedOptions,
                        const FileHandler& handleFile, const std::function<int(const FileToolOptions&)>& instead,
                        const BatchCommit& commitBatch)
{
    const auto options = FileToolOptions::parse(command, arguments, acceptedOptions);
    if (!options) {
        return kExitUsage;
    }
    if (options->dryRun && instead) {
        return instead(*options);
    }
    // The helper's rules are about compressing: expanding ignores them.
    const Settings settings{command, doneWord, options->json, options->quiet, options->verbose, options->bytes};
    // Whether the command accepts --no-exclusions doubles as the sign that the exclusion rules
    // concern it at all. Patterns from --exclude are passed on in either case.
    return runWith(*options, settings, (acceptedOptions & kOptionNoExclusions) != 0, handleFile, {}, commitBatch);
}

void FileToolReport::sweepAbandonedTemporaryFiles()
{
    // A compress run killed inside a batch left its record: its files first,
    // so that the sweep below finds only what is nobody's.
    RunSwapRecord::repairInterruptedRuns();
    // While the helper has a swap to repair, what its temporary names hold
    // is for its start-up to judge: another program's save may be among it.
    struct stat record {};
    const std::string watchdog = CRFileInProcessWatchdog::watchdogFilename();
    // The sweep is put off only for a record that exists and has content; with no file name, no
    // file or an empty one it goes ahead.
    if (!watchdog.empty() && ::stat(watchdog.c_str(), &record) == 0 && record.st_size > 0) {
        return;
    }
    BVFileManager::removeAbandonedTemporaryFiles();
}

// May be called several times before finish; the pieces add up. jsonFields is one or more finished
// "name":value pairs without a leading comma, which is added here.
void FileToolReport::addSummary(const std::string& text, const std::string& jsonFields)
{
    extraText_ += text;
    if (!jsonFields.empty()) {
        extraJson_ += "," + jsonFields;
    }
}

// The body shared by run and by callers that bring their own settings. finishing, if given, runs
// after the last commit and before the summary is printed, so it is the last chance to call
// addSummary.
int FileToolReport::runWith(const FileToolOptions& givenOptions, const Settings& settings, bool applyRules,
                            const FileHandler& handleFile,
                            const std::function<void(FileToolReport&)>& finishing,
                            const BatchCommit& commitBatch)
{
    const FileToolOptions* options = &givenOptions;
    // Comes before the walk, so that leftovers it removes are not collected as entries.
    sweepAbandonedTemporaryFiles();
    const ExclusionCheck exclusions(applyRules && !options->noExclusions, options->excludePatterns);
    const auto entries = FileWalk::collect(
        options->paths, FileWalkSettings{options->recursive, options->oneFileSystem, &exclusions});
    // JSON is for scripts: no bar to land between its lines.
    ProgressBar progress(entries.size(), FileWalk::totalAllocatedBytes(entries), !options->json);
    FileToolReport report(settings, progress);
    report.setArguments(options->paths, entries);

    // Runs on several workers at once, so it only reads the shared entries and writes to its own
    // slot and outcome. Entries that are not items are answered here and never reach the handler.
    auto work = [&](size_t item, Slot& slot) {
        const FileWalkEntry& entry = entries[item];
        FileOutcome outcome;
        outcome.path = entry.shown;
        outcome.named = entry.named;
        switch (entry.kind) {
        case FileWalkEntry::Kind::FolderArgument:
            outcome.outcome = Outcome::Skipped;
            outcome.reason = "is a folder (use -r)";
            outcome.folder = true;
            return outcome;
        // Only the reason is set; the outcome keeps the value a new FileOutcome starts with.
        case FileWalkEntry::Kind::Unreadable: outcome.reason = std::strerror(entry.error); return outcome;
        case FileWalkEntry::Kind::Excluded:
        case FileWalkEntry::Kind::OtherFileSystem:
            outcome.outcome = Outcome::Skipped;
            outcome.reason = entry.reason;
            // Marks a skipped folder, which record leaves out of the table of states and JSON
            // flags as one.
            outcome.folder = S_ISDIR(entry.st.st_mode);
            return outcome;
        case FileWalkEntry::Kind::ReplacementFile:
            outcome.outcome = Outcome::Skipped;
            outcome.reason = FileWalk::kReplacementReason;
            return outcome;
        case FileWalkEntry::Kind::Item: break;
        }
        // Another run over the same folder leaves this file to us, and we
        // leave it to them.
        auto claim = std::make_unique<FileClaim>();
        // Only regular files are claimed. The claim must be held before the handler looks at the
        // file and lasts until work returns, or longer when the handler defers its finish.
        if (S_ISREG(entry.st.st_mode) && claim->claim(entry.st) == FileClaim::Result::HeldByAnotherRun) {
            outcome.outcome = Outcome::Skipped;
            outcome.reason = "another crambler run is working on it";
            return outcome;
        }
        FileOutcome result = handleFile(entry, slot);
        // Takes away the progress counters the handler may have set, so that none refers to this
        // file's slot once the worker moves on.
        WorkProgress::setCounters(nullptr, nullptr);
        if (result.deferred) {
            // The file is not finished yet: the claim travels with the deferred work, or another
            // run could take the file between now and the commit.
            result.deferred->claim = std::move(claim);
        }
        // Set here for every result, so a handler need not fill in the path or whether it was
        // named.
        result.path = entry.shown;
        result.named = entry.named;
        return result;
    };

    const size_t batchSize = commitBatch ? batchSizeFor(options->workerCount()) : kBatchSize;
    // These counters and held below have no lock: deliver and tick, which share them, must not run
    // at the same time.
    uint64_t doneFiles = 0;
    uint64_t doneBytes = 0;
    // Outcomes wait here, in order, while their batch fills; the batch is
    // committed once it is full or the files run out.
    std::vector<std::pair<size_t, FileOutcome>> held;
    size_t heldDeferred = 0;
    // The one way into the report. viewTold says that the views were already told of this file as
    // part of a batch, so that they do not hear of it twice.
    auto recordOne = [&](size_t item, FileOutcome& outcome, bool viewTold) {
        const FileWalkEntry& entry = entries[item];
        if (outcome.outcome == Outcome::Done && !viewTold) {
            // Swapped in by now: a view above shows it anew.
            BeneathViews::tellChanged(entry.path);
        }
        report.record(outcome);
        ++doneFiles;
        // A file's size on disk counts as worked off whatever its outcome; otherwise skipped and
        // failed files would keep the bar from reaching its end.
        if (entry.kind == FileWalkEntry::Kind::Item && S_ISREG(entry.st.st_mode)) {
            doneBytes += uint64_t(entry.st.st_blocks) * 512;
        }
    };
    // The order matters: the batch is committed, each deferred file is finished, the views are
    // told, the claims are dropped and only then is anything reported. No file is printed as done
    // while its commit is still open.
    auto commitHeld = [&] {
        std::vector<DeferredFinish*> batch;
        for (auto& [item, outcome] : held) {
            if (outcome.deferred) {
                batch.push_back(outcome.deferred.get());
            }
        }
        if (!batch.empty()) {
            commitBatch(batch);
        }
        std::vector<std::string> changed;
        for (auto& [item, outcome] : held) {
            if (outcome.deferred) {
                outcome.deferred->finish(outcome);
            }
            // Tested after finish, which receives the outcome and can still change it: a file
            // whose last step failed must not be announced as changed.
            if (outcome.outcome == Outcome::Done) {
                changed.push_back(entries[item].path);
            }
        }
        // The views above learn of the whole batch at once, before any of
        // its files is reported done.
        BeneathViews::tellChanged(changed);
        for (auto& [item, outcome] : held) {
            outcome.deferred.reset();  // the claim goes with it
            recordOne(item, outcome, true);
        }
        held.clear();
        heldDeferred = 0;
    };
    // Once a deferred outcome is held, all those behind it wait too, or they would be printed out
    // of order. With a batch size of 2 and A deferred, B skipped and C deferred, A and B wait; C
    // fills the batch, and all three are then recorded in turn. Only deferred outcomes count
    // towards the size, as only they keep descriptors open.
    auto deliver = [&](size_t item, FileOutcome&& outcome) {
        if (!commitBatch || (held.empty() && !outcome.deferred)) {
            recordOne(item, outcome, false);
            return;
        }
        heldDeferred += outcome.deferred ? 1 : 0;
        held.emplace_back(item, std::move(outcome));
        if (heldDeferred >= batchSize) {
            commitHeld();
        }
    };
    auto tick = [&](const std::vector<Slot>& slots) {
        if (!progress.enabled()) {
            return;
        }
        uint64_t inFlight = 0;
        size_t oldest = entries.size();
        for (const auto& slot : slots) {
            const size_t item = slot.item;
            // A slot whose item is past the entries has no file at the moment.
            if (item >= entries.size()) {
                continue;
            }
            const FileWalkEntry& entry = entries[item];
            const uint64_t expected = slot.expectedBytes;
            const uint64_t reached = slot.sourceBytes + slot.inflatedBytes;
            if (expected > 0) {
                // Progress is measured in the handler's own units and scaled to the file's size on
                // disk, which is what the bar counts. With 50 of 200 expected bytes reached, a
                // file of 4096 bytes adds 1024. The cap at 1 keeps a file that goes past its
                // estimate from adding more than its size.
                const double fraction = std::min(1.0, double(reached) / double(expected));
                inFlight += uint64_t(fraction * double(uint64_t(entry.st.st_blocks) * 512));
            }
            // The file in progress longest is the one worth naming.
            oldest = std::min(oldest, item);
        }
        progress.update(doneFiles, doneBytes + inFlight, oldest < entries.size() ? entries[oldest].shown : std::string(),
                        doneFiles == entries.size());
    };
    // Draws the bar before the first result, naming the first file, so that a slow start does not
    // look like nothing is happening.
    progress.update(0, 0, entries.empty() ? std::string() : entries.front().shown, true);
    // While a batch is committed (its flush waits for the disk), the
    // workers prepare the next one.
    // Without a bar the calling thread wakes only for results.
    OrderedWorkers<FileOutcome>::run(entries.size(), options->workerCount(), work, deliver,
                                     progress.enabled() ? OrderedWorkers<FileOutcome>::Tick(tick)
                                                        : OrderedWorkers<FileOutcome>::Tick(),
                                     commitBatch ? batchSize : 0);
    // The last batch is seldom full, so deliver has not committed it; without this its files would
    // be neither finished nor reported.
    if (!held.empty()) {
        commitHeld();
        tick(std::vector<Slot>());  // the bar's last state shows the files the last batch finished
    }
    if (commitBatch) {
        // An empty batch is the signal for the end. commitHeld never passes one, so the callback
        // can tell the two apart, and it gets this call even when no file was deferred.
        commitBatch({});  // the files ran out: what the batches left for later is finished
    }
    if (finishing) {
        finishing(report);
    }
    return report.finish();
}

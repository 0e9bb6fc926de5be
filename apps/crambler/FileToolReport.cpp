#include "FileToolReport.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "CommandRegistry.h"
#include "FileToolOptions.h"
#include "BVFileManager.h"
#include "CRFileInProcessWatchdog.h"
#include "FileWalk.h"
#include "JsonText.h"
#include "SizeText.h"
#include "TerminalText.h"

namespace {

const char* nameOf(FileToolReport::Outcome outcome, const std::string& doneWord)
{
    switch (outcome) {
    case FileToolReport::Outcome::Done: return doneWord.c_str();
    case FileToolReport::Outcome::Skipped: return "skipped";
    case FileToolReport::Outcome::Failed: return "failed";
    }
    return "failed";
}

}  // namespace

FileToolReport::FileToolReport(std::string command, std::string doneWord, bool json, ProgressBar& progress)
    : command_(std::move(command)),
      doneWord_(std::move(doneWord)),
      json_(json),
      stdoutIsTerminal_(::isatty(STDOUT_FILENO) == 1),
      progress_(progress)
{
    if (json_) {
        std::printf("{\"command\":%s,\"files\":[", JsonText::quote(command_).c_str());
    }
}

void FileToolReport::record(const FileOutcome& file)
{
    switch (file.outcome) {
    case Outcome::Done:
        ++done_;
        size_ += file.size;
        allocatedBefore_ += file.allocatedBefore;
        allocatedAfter_ += file.allocatedAfter;
        break;
    case Outcome::Skipped: ++skipped_; break;
    case Outcome::Failed: ++failed_; break;
    }

    // The bar shares the terminal with the lines printed there.
    if (file.outcome == Outcome::Failed || stdoutIsTerminal_) {
        progress_.clear();
    }
    if (file.outcome == Outcome::Failed) {
        std::fflush(stdout);
        std::fprintf(stderr, "crambler %s: %s: %s\n", command_.c_str(), TerminalText::escaped(file.path).c_str(),
                     TerminalText::escaped(file.reason).c_str());
    }
    if (json_) {
        std::printf("%s\n{\"path\":%s,\"outcome\":%s", firstFile_ ? "" : ",", JsonText::quote(file.path).c_str(),
                    JsonText::quote(nameOf(file.outcome, doneWord_)).c_str());
        if (file.outcome == Outcome::Done) {
            std::printf(",\"size\":%llu,\"allocatedBefore\":%llu,\"allocatedAfter\":%llu",
                        (unsigned long long)file.size, (unsigned long long)file.allocatedBefore,
                        (unsigned long long)file.allocatedAfter);
        } else {
            std::printf(",\"reason\":%s", JsonText::quote(file.reason).c_str());
        }
        std::printf("}");
    } else if (file.outcome == Outcome::Done) {
        std::printf("%-10s %s  (%s -> %s)\n", doneWord_.c_str(), TerminalText::escaped(file.path).c_str(),
                    SizeText::human(file.allocatedBefore).c_str(), SizeText::human(file.allocatedAfter).c_str());
    } else if (file.outcome == Outcome::Skipped) {
        std::printf("%-10s %s: %s\n", "skipped", TerminalText::escaped(file.path).c_str(),
                    TerminalText::escaped(file.reason).c_str());
    }
    firstFile_ = false;
    if (progress_.enabled()) {
        std::fflush(stdout);
    }
}

void FileToolReport::warn(const std::string& path, const std::string& message)
{
    progress_.clear();
    std::fflush(stdout);
    std::fprintf(stderr, "crambler %s: %s: %s\n", command_.c_str(), TerminalText::escaped(path).c_str(),
                 TerminalText::escaped(message).c_str());
}

int FileToolReport::finish()
{
    progress_.clear();
    const int64_t saved = int64_t(allocatedBefore_) - int64_t(allocatedAfter_);
    const double ratio = allocatedBefore_ > 0 ? double(allocatedAfter_) / double(allocatedBefore_)
                                                : std::numeric_limits<double>::quiet_NaN();
    if (json_) {
        std::printf("\n],\"summary\":{\"%s\":%llu,\"skipped\":%llu,\"failed\":%llu,\"size\":%llu,"
                    "\"allocatedBefore\":%llu,\"allocatedAfter\":%llu,\"saved\":%lld,\"ratio\":%s}}\n",
                    doneWord_.c_str(), (unsigned long long)done_, (unsigned long long)skipped_,
                    (unsigned long long)failed_, (unsigned long long)size_, (unsigned long long)allocatedBefore_,
                    (unsigned long long)allocatedAfter_, (long long)saved, JsonText::number(ratio).c_str());
    } else {
        std::printf("\n%llu %s, %llu skipped, %llu failed\n", (unsigned long long)done_, doneWord_.c_str(),
                    (unsigned long long)skipped_, (unsigned long long)failed_);
        if (done_ > 0) {
            std::printf("allocated before %llu bytes (%s), after %llu bytes (%s)\n",
                        (unsigned long long)allocatedBefore_, SizeText::human(allocatedBefore_).c_str(),
                        (unsigned long long)allocatedAfter_, SizeText::human(allocatedAfter_).c_str());
            std::printf("%s %lld bytes (%s), ratio %s\n", saved >= 0 ? "saved" : "grew by",
                        (long long)(saved >= 0 ? saved : -saved),
                        SizeText::human(uint64_t(saved >= 0 ? saved : -saved)).c_str(),
                        SizeText::percent(allocatedAfter_, allocatedBefore_).c_str());
        }
    }
    std::fflush(stdout);
    return failed_ > 0 ? kExitFailure : kExitSuccess;
}

void FileToolReport::sweepAbandonedTemporaryFiles()
{
    // While the helper has a swap to repair, what its temporary names hold
    // is for its start-up to judge: another program's save may be among it.
    struct stat record {};
    const std::string watchdog = CRFileInProcessWatchdog::watchdogFilename();
    if (!watchdog.empty() && ::stat(watchdog.c_str(), &record) == 0 && record.st_size > 0) {
        return;
    }
    BVFileManager::removeAbandonedTemporaryFiles();
}

int FileToolReport::run(const std::string& command, const std::string& doneWord, const std::string& usage,
                        const std::vector<std::string>& arguments, const FileHandler& handleFile)
{
    const auto options = FileToolOptions::parse(command, usage, arguments, true, true);
    if (!options) {
        return kExitUsage;
    }
    sweepAbandonedTemporaryFiles();
    const auto entries = FileWalk::collect(options->paths, options->recursive);
    // JSON is for scripts: no bar to land between its lines.
    ProgressBar progress(entries.size(), FileWalk::totalBytes(entries), !options->json);
    FileToolReport report(command, doneWord, options->json, progress);
    for (const auto& entry : entries) {
        progress.start(entry.path);
        FileOutcome outcome;
        outcome.path = entry.path;
        switch (entry.kind) {
        case FileWalkEntry::Kind::FolderArgument:
            outcome.outcome = Outcome::Skipped;
            outcome.reason = "is a folder (use -r)";
            break;
        case FileWalkEntry::Kind::Unreadable: outcome.reason = std::strerror(entry.error); break;
        case FileWalkEntry::Kind::ReplacementFile:
            outcome.outcome = Outcome::Skipped;
            outcome.reason = FileWalk::kReplacementReason;
            break;
        case FileWalkEntry::Kind::Item: outcome = handleFile(entry.path, report); break;
        }
        report.record(outcome);
        progress.finish(S_ISREG(entry.st.st_mode) ? uint64_t(entry.st.st_size) : 0);
    }
    return report.finish();
}

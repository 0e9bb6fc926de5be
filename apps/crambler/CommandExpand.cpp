// crambler expand [OPTIONS] PATH...
//
// Turns compressed files back into plain files in place, and repairs files
// whose compression was interrupted or that a program wrote behind the
// compression's back (what it wrote is kept), and expands stripped copies.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <functional>

#include "BVExpansionBatch.h"
#include "BVHFSUncompressor.h"
#include "CommandRegistry.h"
#include "FailureCause.h"
#include "FileDescriptor.h"
#include "FileExamination.h"
#include "FileToolReport.h"
#include "LastFailure.h"
#include "WorkProgress.h"

namespace {

constexpr uint32_t kOptions = kOptionRecursive | kOptionJson | kOptionJobs | kOptionQuiet | kOptionVerbose |
                              kOptionBytes | kOptionOneFileSystem | kOptionExclude | kOptionFilesFrom | kOptionNull;

using Outcome = FileToolReport::Outcome;

using FileOutcome = FileToolReport::FileOutcome;
using FailureReport = std::function<FileOutcome(const CRError&, int, const std::string&)>;

// An expansion prepared by a worker, swapped in by its batch.
struct PendingExpansion : FileToolReport::DeferredFinish {
    std::shared_ptr<BVHFSUncompressor::Pending> pending;
    FileExamination before;
    FailureReport failed;
    void finish(FileOutcome& outcome) override;
};

FileOutcome unchanged(const FileExamination& file, Outcome outcome, std::string reason)
{
    FileOutcome result;
    result.outcome = outcome;
    result.reason = std::move(reason);
    if (file.error == 0 && file.isRegular()) {
        result.state = file.compressed || file.interrupted() ? "left compressed" : "plain";
        result.size = file.logicalSize();
        result.allocatedBefore = result.allocatedAfter = file.allocatedSize();
    }
    return result;
}

FileOutcome expandOne(const FileWalkEntry& entry, FileToolReport::Slot& slot)
{
    const std::string& path = entry.path;
    int examined = -1;
    const FileExamination before = FileExamination::of(path, FileExamination::Depth::ForExpansion, examined);
    // Closed on every way out but the one that hands it to the expansion.
    FileDescriptor examinedFile(examined);
    if (before.error != 0) {
        return unchanged(before, Outcome::Failed, std::strerror(before.error));
    }
    if (before.isSymbolicLink()) {
        return unchanged(before, Outcome::Skipped, "is a symbolic link");
    }
    if (!before.isRegular()) {
        return unchanged(before, Outcome::Skipped, "not a regular file");
    }
    if (!before.compressed && !before.interrupted() && !before.strippedCopy()) {
        return unchanged(before, Outcome::Skipped, "not compressed");
    }
    // The expanded file replaces this name only: the others would stay
    // compressed while the user believes the file expanded.
    if (before.status.st.st_nlink > 1) {
        return unchanged(before, Outcome::Skipped,
                         "has " + std::to_string(before.status.st.st_nlink) + " hard links");
    }

    slot.expectedBytes = before.logicalSize();
    WorkProgress::setCounters(nullptr, &slot.inflatedBytes);
    LastFailure::clear();
    CRError error;
    // An interrupted swap left the image without the flag: the expander is
    // told to go ahead only for such a file, as start-up recovery does.
    // A stripped copy is expanded from its image alone: the user asked
    // for this file.
    // The file examined above is the one expanded: its descriptor, status
    // and checked bytes go on to the expansion, nothing is looked at
    // again. Without them (it could only be looked at by name, or its
    // bytes could not be read) the expansion examines the path itself.
    std::shared_ptr<BVHFSUncompressor::Pending> pending;
    if (examinedFile.valid() && before.contents) {
        const int handedOver = examinedFile.get();
        *examinedFile.out() = -1;
        pending = BVHFSUncompressor::prepareInPlaceExamined(path, handedOver, before.status, *before.contents,
                                                            &error, before.interrupted(), before.strippedCopy());
    } else {
        examinedFile.reset();
        pending = BVHFSUncompressor::prepareInPlacePath(path, &error, before.interrupted(), before.strippedCopy());
    }
    WorkProgress::setCounters(nullptr, nullptr);
    auto failed = [path, before](const CRError& error, int lastError, const std::string& lastWhat) {
        // A damaged image is the engine's to name; anything else is looked
        // into.
        if (error.code == 706) {
            return unchanged(before, Outcome::Failed, error.description);
        }
        const auto finding =
            FailureCause::explain(FailureCause::Operation::Expand, path, before.status.st, error, lastError, lastWhat);
        return unchanged(finding.skipped ? FileExamination::of(path) : before,
                         finding.skipped ? Outcome::Skipped : Outcome::Failed, finding.reason);
    };
    if (!pending) {
        return failed(error, LastFailure::error(),
                      LastFailure::error() != 0 ? LastFailure::what() : LastFailure::lastLogLine());
    }
    // The swap waits for the batch's flush: the outcome is completed then.
    auto deferred = std::make_shared<PendingExpansion>();
    deferred->pending = std::move(pending);
    deferred->before = before;
    deferred->failed = std::move(failed);
    FileOutcome held;
    held.outcome = Outcome::Done;
    held.size = deferred->pending->uncompressedSize();
    held.deferred = std::move(deferred);
    return held;
}

void PendingExpansion::finish(FileOutcome& outcome)
{
    if (!pending->finishedAlready() && !pending->swapped()) {
        // Our own replacement, still held, would pass for another run's.
        pending->release();
        FileOutcome result = failed(CRError(), pending->failureError(), pending->failureWhat());
        result.path = std::move(outcome.path);
        result.named = outcome.named;
        outcome = std::move(result);
        return;
    }
    // The expanded file is the replacement still held open: no second
    // look at the path.
    struct stat expanded {};
    uint64_t allocatedAfter = 0;
    if (pending->replacement() >= 0 && ::fstat(pending->replacement(), &expanded) == 0) {
        allocatedAfter = uint64_t(expanded.st_blocks) * 512;
    } else if (const FileExamination after = FileExamination::of(pending->path()); after.error == 0) {
        allocatedAfter = after.allocatedSize();
    }
    outcome.outcome = Outcome::Done;
    outcome.state = "expanded";
    outcome.size = pending->uncompressedSize();
    outcome.allocatedBefore = before.allocatedSize();
    outcome.allocatedAfter = allocatedAfter;
    // The replacement's descriptor goes with the batch's file.
    pending.reset();
}

int runExpand(const std::vector<std::string>& arguments)
{
    // One batch after the other: each one's folders reach the disk with the
    // next one's flush, the last one's before the summary.
    BVExpansionBatch batch;
    return FileToolReport::run("expand", "expanded", arguments, kOptions, expandOne, {},
                               [&batch](const std::vector<FileToolReport::DeferredFinish*>& deferred) {
                                   if (deferred.empty()) {
                                       batch.syncFolders();
                                       return;
                                   }
                                   for (FileToolReport::DeferredFinish* one : deferred) {
                                       batch.add(static_cast<PendingExpansion*>(one)->pending);
                                   }
                                   batch.commit({}, BVExpansionBatch::Folders::LeaveToNextFlush);
                               });
}

const bool registered = CommandRegistry::add(
    {"expand", "expand [OPTIONS] PATH...",
     "expand compressed files back into plain files in place; repairs interrupted compressions and files "
     "changed outside the view; expands stripped copies",
     runExpand, kOptions});

}  // namespace

// crambler expand [OPTIONS] PATH...
//
// Turns compressed files back into plain files in place, and repairs files
// whose compression was interrupted or that a program wrote behind the
// compression's back (what it wrote is kept), and expands stripped copies.
#include <cstring>

#include "BVHFSUncompressor.h"
#include "CommandRegistry.h"
#include "FailureCause.h"
#include "FileExamination.h"
#include "FileToolReport.h"
#include "LastFailure.h"
#include "WorkProgress.h"

namespace {

constexpr uint32_t kOptions = kOptionRecursive | kOptionJson | kOptionJobs | kOptionQuiet | kOptionVerbose |
                              kOptionBytes | kOptionOneFileSystem | kOptionExclude | kOptionFilesFrom | kOptionNull;

using Outcome = FileToolReport::Outcome;
using FileOutcome = FileToolReport::FileOutcome;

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
    const FileExamination before = FileExamination::of(path);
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
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    // An interrupted swap left the image without the flag: the expander is
    // told to go ahead only for such a file, as start-up recovery does.
    // A stripped copy is expanded from its image alone: the user asked
    // for this file.
    const bool expanded = BVHFSUncompressor::expandInPlacePath(path, &error, &compressedSize, &uncompressedSize,
                                                               before.interrupted(), before.strippedCopy());
    WorkProgress::setCounters(nullptr, nullptr);
    if (!expanded) {
        // A damaged image is the engine's to name; anything else is looked
        // into.
        if (error.code == 706) {
            return unchanged(before, Outcome::Failed, error.description);
        }
        const std::string lastWhat = LastFailure::error() != 0 ? LastFailure::what() : LastFailure::lastLogLine();
        const auto finding = FailureCause::explain(FailureCause::Operation::Expand, path, before.status.st, error,
                                                   LastFailure::error(), lastWhat);
        return unchanged(finding.skipped ? FileExamination::of(path) : before,
                         finding.skipped ? Outcome::Skipped : Outcome::Failed, finding.reason);
    }
    const FileExamination after = FileExamination::of(path);
    FileOutcome outcome;
    outcome.outcome = Outcome::Done;
    outcome.state = "expanded";
    outcome.size = uncompressedSize;
    outcome.allocatedBefore = before.allocatedSize();
    outcome.allocatedAfter = after.error == 0 ? after.allocatedSize() : 0;
    return outcome;
}

int runExpand(const std::vector<std::string>& arguments)
{
    return FileToolReport::run("expand", "expanded", arguments, kOptions, expandOne);
}

const bool registered = CommandRegistry::add(
    {"expand", "expand [OPTIONS] PATH...",
     "expand compressed files back into plain files in place; repairs interrupted compressions and files "
     "changed outside the view; expands stripped copies",
     runExpand, kOptions});

}  // namespace

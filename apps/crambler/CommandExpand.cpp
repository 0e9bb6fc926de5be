// crambler expand [-r] [--json] PATH...
//
// Turns compressed files back into plain files in place, and repairs files
// whose compression was interrupted.
#include <cstring>

#include "BVHFSUncompressor.h"
#include "CommandRegistry.h"
#include "FileExamination.h"
#include "FileToolReport.h"

namespace {

constexpr const char* kUsage = "expand [-r] [--json] PATH...";

FileToolReport::FileOutcome expandOne(const std::string& path)
{
    using Outcome = FileToolReport::Outcome;
    FileToolReport::FileOutcome outcome;
    outcome.path = path;
    const FileExamination before = FileExamination::of(path);
    if (before.error != 0) {
        outcome.reason = std::strerror(before.error);
        return outcome;
    }
    outcome.outcome = Outcome::Skipped;
    if (before.isSymbolicLink()) {
        outcome.reason = "is a symbolic link";
        return outcome;
    }
    if (!before.isRegular()) {
        outcome.reason = "not a regular file";
        return outcome;
    }
    if (!before.compressed && !before.interrupted()) {
        outcome.reason = "not compressed";
        return outcome;
    }
    // The expanded file replaces this name only: the others would stay
    // compressed while the user believes the file expanded.
    if (before.status.st.st_nlink > 1) {
        outcome.reason = "has " + std::to_string(before.status.st.st_nlink) + " hard links";
        return outcome;
    }

    outcome.outcome = Outcome::Failed;
    CRError error;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    // An interrupted swap left the image without the flag: the expander is
    // told to go ahead only for such a file, as start-up recovery does.
    if (!BVHFSUncompressor::expandInPlacePath(path, &error, &compressedSize, &uncompressedSize,
                                              before.interrupted())) {
        outcome.reason = !error.description.empty()
                             ? error.description
                             : "not expanded: the file is open for writing elsewhere, or could not be replaced";
        return outcome;
    }
    const FileExamination after = FileExamination::of(path);
    outcome.outcome = Outcome::Done;
    outcome.size = uncompressedSize;
    outcome.allocatedBefore = before.allocatedSize();
    outcome.allocatedAfter = after.error == 0 ? after.allocatedSize() : 0;
    return outcome;
}

int runExpand(const std::vector<std::string>& arguments)
{
    return FileToolReport::run("expand", "expanded", kUsage, arguments,
                               [](const std::string& path, FileToolReport&) { return expandOne(path); });
}

const bool registered = CommandRegistry::add(
    {"expand", kUsage, "expand compressed files back into plain files in place; repairs interrupted compressions",
     runExpand});

}  // namespace

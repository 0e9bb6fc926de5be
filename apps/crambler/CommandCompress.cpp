// crambler compress [OPTIONS] PATH...
//
// Compresses files in place as the helper does, skipping what the helper
// would never compress (its exclusion rules included), and writes the
// helper's markers: the compression signature after a success, the
// uncompressable marker when the data does not compress.
#include <cstring>

#include "BVHFSCompressedFileRepresentation.h"
#include "CRCompressionSignature.h"
#include "CRExtendedAttributesHelper.h"
#include "CommandRegistry.h"
#include "CompressionRules.h"
#include "EstimateRun.h"
#include "FailureCause.h"
#include "FileExamination.h"
#include "FileToolReport.h"
#include "LastFailure.h"
#include "WorkProgress.h"

namespace {

constexpr int kAlreadyCompressed = 703;
constexpr int kCannotBeCompressed = 704;

constexpr uint32_t kOptions = kOptionRecursive | kOptionJson | kOptionJobs | kOptionQuiet | kOptionVerbose |
                              kOptionBytes | kOptionOneFileSystem | kOptionExclude | kOptionNoExclusions |
                              kOptionFilesFrom | kOptionNull | kOptionDryRun | kOptionSample;

using Outcome = FileToolReport::Outcome;
using FileOutcome = FileToolReport::FileOutcome;

FileOutcome unchanged(const FileExamination& file, Outcome outcome, std::string reason)
{
    FileOutcome result;
    result.outcome = outcome;
    result.reason = std::move(reason);
    if (file.error == 0 && file.isRegular()) {
        result.state = file.compressed ? "already compressed" : "plain";
        result.size = file.logicalSize();
        result.allocatedBefore = result.allocatedAfter = file.allocatedSize();
    }
    return result;
}

FileOutcome compressOne(const FileWalkEntry& entry, FileToolReport::Slot& slot)
{
    const std::string& path = entry.path;
    const FileExamination before = FileExamination::of(path);
    if (before.error != 0) {
        return unchanged(before, Outcome::Failed, std::strerror(before.error));
    }
    if (auto reason = CompressionRules::reasonToSkip(before)) {
        return unchanged(before, Outcome::Skipped, *reason);
    }

    // A stale marker speaks of contents the file no longer has: it goes, so
    // that neither a success nor a new marker is left beside it.
    if (before.marker == FileExamination::Marker::Stale) {
        CRExtendedAttributesHelper::removeUncompressableAttributeAt(path);
    }

    slot.expectedBytes = uint64_t(before.status.st.st_size);
    WorkProgress::setCounters(&slot.sourceBytes, nullptr);
    LastFailure::clear();
    CRError error;
    uint64_t savedSpace = 0;
    uint64_t uncompressedSize = 0;
    // The signature goes on with the compressed file, never by path after
    // the swap.
    bool signed_ = false;
    const auto signature = [&signed_](uint64_t size) {
        BVHFSCompressedFileRepresentation::Attributes attributes;
        auto archive = CRCompressionSignature::signatureWithUncompressedSize(size).encodeWithCoder();
        if (!archive.empty()) {
            attributes.emplace_back(CRExtendedAttributesHelper::kSignatureAttribute, std::move(archive));
            signed_ = true;
        }
        return attributes;
    };
    const bool compressed = BVHFSCompressedFileRepresentation::compressInPlacePath(
        path, &error, &savedSpace, &uncompressedSize, nullptr, signature);
    WorkProgress::setCounters(nullptr, nullptr);
    if (!compressed) {
        if (error.domain == CRError::kEngineDomain && error.code == kCannotBeCompressed) {
            // As the helper does: remember it, so that nobody tries again
            // until the file changes.
            const bool marked = CRExtendedAttributesHelper::setUncompressableAttributeAt(path);
            return unchanged(before, Outcome::Skipped,
                             std::string(CompressionRules::kWouldNotFreeSpace) + (marked ? " (marked uncompressable)" : ""));
        }
        if (error.domain == CRError::kEngineDomain && error.code == kAlreadyCompressed) {
            FileOutcome outcome = unchanged(FileExamination::of(path), Outcome::Skipped,
                                            "compressed meanwhile by another program");
            return outcome;
        }
        const std::string lastWhat = LastFailure::error() != 0 ? LastFailure::what() : LastFailure::lastLogLine();
        const auto finding = FailureCause::explain(FailureCause::Operation::Compress, path, before.status.st, error,
                                                   LastFailure::error(), lastWhat);
        FileOutcome outcome = unchanged(before, finding.skipped ? Outcome::Skipped : Outcome::Failed, finding.reason);
        if (finding.skipped) {
            outcome = unchanged(FileExamination::of(path), Outcome::Skipped, finding.reason);
        }
        return outcome;
    }

    FileOutcome outcome;
    if (!signed_) {
        outcome.warnings.push_back("compressed, but its compression signature could not be written");
    }
    const FileExamination after = FileExamination::of(path);
    outcome.outcome = Outcome::Done;
    outcome.state = "compressed";
    outcome.size = uncompressedSize;
    outcome.allocatedBefore = before.allocatedSize();
    outcome.allocatedAfter = after.error == 0 ? after.allocatedSize() : before.allocatedSize() - savedSpace;
    return outcome;
}

int runCompress(const std::vector<std::string>& arguments)
{
    return FileToolReport::run("compress", "compressed", arguments, kOptions, compressOne,
                               [](const FileToolOptions& options) { return EstimateRun::run(options); });
}

const bool registered = CommandRegistry::add(
    {"compress", "compress [OPTIONS] PATH...", "compress files in place, skipping what the helper would never compress",
     runCompress, kOptions});

}  // namespace

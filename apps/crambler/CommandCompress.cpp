// crambler compress [-r] [--json] PATH...
//
// Compresses files in place as the helper does, skipping what the helper
// would never compress, and writes the helper's markers: the compression
// signature after a success, the uncompressable marker when the data does
// not compress.
#include <unistd.h>

#include <cstring>

#include "BVHFSCompressedFileRepresentation.h"
#include "CRCompressionSignature.h"
#include "CRExtendedAttributesHelper.h"
#include "CommandRegistry.h"
#include "FileExamination.h"
#include "FileToolReport.h"

namespace {

constexpr const char* kUsage = "compress [-r] [--json] PATH...";
constexpr uint64_t kSmallestCompressedFile = 4096;
constexpr int kCannotBeCompressed = 704;
constexpr int kLockedByOtherProcess = 701;

// Why the helper would leave this file alone, or nothing.
std::optional<std::string> reasonToSkip(const FileExamination& file)
{
    if (file.isSymbolicLink()) {
        return "is a symbolic link";
    }
    if (!file.isRegular()) {
        return "not a regular file";
    }
    if (file.compressed) {
        return "already compressed";
    }
    if (file.interrupted()) {
        return "compression was interrupted: `crambler expand` repairs it";
    }
    if (file.status.hasResourceFork) {
        return "carries a resource fork";
    }
    if (file.hasDecmpfs) {
        return "carries a \"com.apple.decmpfs\" attribute";
    }
    // The swap renames: the other names would keep the whole old copy, so
    // the disk would hold more while a saving was reported.
    if (file.status.st.st_nlink > 1) {
        return "has " + std::to_string(file.status.st.st_nlink) + " hard links";
    }
    if (uint64_t(file.status.st.st_size) < kSmallestCompressedFile) {
        return "smaller than 4096 bytes";
    }
    // Tried before and did not compress, and unchanged since.
    if (file.marker == FileExamination::Marker::Valid) {
        return "marked uncompressable and unchanged since";
    }
    return std::nullopt;
}

FileToolReport::FileOutcome compressOne(const std::string& path, FileToolReport& report)
{
    using Outcome = FileToolReport::Outcome;
    FileToolReport::FileOutcome outcome;
    outcome.path = path;
    const FileExamination before = FileExamination::of(path);
    if (before.error != 0) {
        outcome.reason = std::strerror(before.error);
        return outcome;
    }
    if (auto reason = reasonToSkip(before)) {
        outcome.outcome = Outcome::Skipped;
        outcome.reason = *reason;
        return outcome;
    }

    // A stale marker speaks of contents the file no longer has: it goes, so
    // that neither a success nor a new marker is left beside it.
    if (before.marker == FileExamination::Marker::Stale) {
        CRExtendedAttributesHelper::removeUncompressableAttributeAt(path);
    }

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
    if (!BVHFSCompressedFileRepresentation::compressInPlacePath(path, &error, &savedSpace, &uncompressedSize, nullptr,
                                                                signature)) {
        if (error.domain == CRError::kEngineDomain && error.code == kCannotBeCompressed) {
            // As the helper does: remember it, so that nobody tries again
            // until the file changes.
            const bool marked = CRExtendedAttributesHelper::setUncompressableAttributeAt(path);
            outcome.outcome = Outcome::Skipped;
            outcome.reason = error.description + (marked ? " (marked uncompressable)" : "");
            return outcome;
        }
        if (error.domain == CRError::kEngineDomain && error.code == kLockedByOtherProcess &&
            ::access(path.c_str(), W_OK) != 0) {
            outcome.reason = std::string("cannot be written: ") + std::strerror(errno);
        } else if (!error.description.empty()) {
            outcome.reason = error.description;
        } else {
            outcome.reason = "not compressed: the file changed, is open for writing elsewhere, or could not be replaced";
        }
        return outcome;
    }

    if (!signed_) {
        report.warn(path, "compressed, but its compression signature could not be written");
    }
    const FileExamination after = FileExamination::of(path);
    outcome.outcome = Outcome::Done;
    outcome.size = uncompressedSize;
    outcome.allocatedBefore = before.allocatedSize();
    outcome.allocatedAfter = after.error == 0 ? after.allocatedSize() : before.allocatedSize() - savedSpace;
    return outcome;
}

int runCompress(const std::vector<std::string>& arguments)
{
    return FileToolReport::run("compress", "compressed", kUsage, arguments,
                               [](const std::string& path, FileToolReport& report) { return compressOne(path, report); });
}

const bool registered = CommandRegistry::add(
    {"compress", kUsage, "compress files in place, skipping what the helper would never compress", runCompress});

}  // namespace

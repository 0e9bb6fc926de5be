// crambler compress [OPTIONS] PATH...
//
// Compresses files in place as the helper does, skipping what the helper
// would never compress (its exclusion rules included), and writes the
// helper's markers: the compression signature after a success, the
// uncompressable marker when the data does not compress.
#include <cstring>
#include <memory>
#include <vector>

#include "BVCompressionBatch.h"
#include "BVHFSCompressedFileRepresentation.h"
#include "CRCompressionSignature.h"
#include "CRExtendedAttributesHelper.h"
#include "CommandRegistry.h"
#include "CompressionRules.h"
#include "EstimateRun.h"
#include "FailureCause.h"
#include "FileExamination.h"
#include "FileToolReport.h"
#include "RunSwapRecord.h"
#include "WorkProgress.h"

namespace {

// Both codes are compared only together with CRError::kEngineDomain; the same number in another
// domain means something else.
constexpr int kAlreadyCompressed = 703;
constexpr int kCannotBeCompressed = 704;

constexpr uint32_t kOptions = kOptionRecursive | kOptionJson | kOptionJobs | kOptionQuiet | kOptionVerbose |
                              kOptionBytes | kOptionOneFileSystem | kOptionExclude | kOptionNoExclusions |
                              kOptionFilesFrom | kOptionNull | kOptionDryRun | kOptionSample;

using Outcome = FileToolReport::Outcome;
using FileOutcome = FileToolReport::FileOutcome;

// The outcome for a file left as it is, so both allocated sizes are equal. When the examination
// failed or the path is no regular file, state and sizes keep their defaults and only the outcome
// and reason are set.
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

// Carries one file from the worker that prepares it to the commit of its batch. It keeps the
// examination made before any change, since the sizes from before cannot be read once the file has
// been swapped.
struct PendingCompression : FileToolReport::DeferredFinish {
    BVCompressionBatch::File file;
    FileExamination before;
    bool signed_ = false;
    void finish(FileOutcome& outcome) override;
};

// Turns a settled file into its report line. compressOne calls it directly when prepare has
// already set done; otherwise finish calls it, and success and error must then hold what the
// commit left there.
FileOutcome outcomeOf(const PendingCompression& pending)
{
    const std::string& path = pending.file.path;
    const FileExamination& before = pending.before;
    const CRError& error = pending.file.error;
    if (!pending.file.success) {
        if (error.domain == CRError::kEngineDomain && error.code == kCannotBeCompressed) {
            // As the helper does: remember it, so that nobody tries again
            // until the file changes.
            const bool marked = CRExtendedAttributesHelper::setUncompressableAttributeAt(path);
            return unchanged(before, Outcome::Skipped,
                             std::string(CompressionRules::kWouldNotFreeSpace) + (marked ? " (marked uncompressable)" : ""));
        }
        if (error.domain == CRError::kEngineDomain && error.code == kAlreadyCompressed) {
            // Examined again because another program has changed the file: the sizes in before no
            // longer describe it.
            return unchanged(FileExamination::of(path), Outcome::Skipped, "compressed meanwhile by another program");
        }
        const auto finding = FailureCause::explain(FailureCause::Operation::Compress, path, before.status.st, error,
                                                   pending.file.failureError, pending.file.failureWhat);
        FileOutcome outcome = unchanged(before, finding.skipped ? Outcome::Skipped : Outcome::Failed, finding.reason);
        if (finding.skipped) {
            // A skipped file is reported as it is now, a failed one with the state and sizes from
            // before the attempt.
            outcome = unchanged(FileExamination::of(path), Outcome::Skipped, finding.reason);
        }
        return outcome;
    }

    FileOutcome outcome;
    if (!pending.signed_) {
        outcome.warnings.push_back("compressed, but its compression signature could not be written");
    }
    const FileExamination after = FileExamination::of(path);
    outcome.outcome = Outcome::Done;
    outcome.state = "compressed";
    outcome.size = pending.file.uncompressedSize;
    outcome.allocatedBefore = before.allocatedSize();
    // If the new file cannot be examined, its size is worked out from the space the batch reports
    // as saved: 100 KiB before and 40 KiB saved give 60 KiB.
    outcome.allocatedAfter = after.error == 0 ? after.allocatedSize() : before.allocatedSize() - pending.file.savedSpace;
    return outcome;
}

void PendingCompression::finish(FileOutcome& outcome)
{
    // outcomeOf starts from an empty outcome, so the path and the named flag already in the report
    // are carried over before it is replaced.
    FileOutcome finished = outcomeOf(*this);
    finished.path = std::move(outcome.path);
    finished.named = outcome.named;
    outcome = std::move(finished);
}

// Runs on a worker and ends in one of two ways: a finished outcome for a file that was skipped,
// failed or settled while preparing, or a deferred one that waits for the batch commit.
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

    // Set before the counters are connected, so the total is there when the first source bytes are
    // counted.
    slot.expectedBytes = uint64_t(before.status.st.st_size);
    WorkProgress::setCounters(&slot.sourceBytes, nullptr);
    // The replacement is built here, on the worker; its swap waits for the
    // batch, which the run commits on its own thread.
    auto pending = std::make_shared<PendingCompression>();
    pending->before = before;
    pending->file.path = path;
    // The signature goes on with the compressed file, never by path after
    // the swap.
    bool* signedFlag = &pending->signed_;
    // Called with the uncompressed size to supply the attributes of the new file. If the signature
    // cannot be encoded, the list stays empty and signed_ stays false, which outcomeOf turns into
    // a warning instead of a failure. The flag is written through a plain pointer, so pending must
    // outlive each call.
    const auto signature = [signedFlag](uint64_t size) {
        BVHFSCompressedFileRepresentation::Attributes attributes;
        auto archive = CRCompressionSignature::signatureWithUncompressedSize(size).encodeWithCoder();
        if (!archive.empty()) {
            attributes.emplace_back(CRExtendedAttributesHelper::kSignatureAttribute, std::move(archive));
            *signedFlag = true;
        }
        return attributes;
    };
    BVCompressionBatch::prepare(pending->file, nullptr, signature);
    // Disconnected before returning, so that nothing goes on counting into this slot once the
    // worker moves to another file.
    WorkProgress::setCounters(nullptr, nullptr);
    if (pending->file.done) {
        return outcomeOf(*pending);
    }
    FileOutcome outcome;
    // The outcome keeps pending alive until the batch has been committed and finish has run.
    outcome.deferred = pending;
    return outcome;
}

int runCompress(const std::vector<std::string>& arguments)
{
    // Declared outside the run because the commit callback holds it by reference; one record
    // serves all batches of the command.
    RunSwapRecord record;
    return FileToolReport::run(
        "compress", "compressed", arguments, kOptions, compressOne,
        [](const FileToolOptions& options) { return EstimateRun::run(options); },
        [&record](const std::vector<FileToolReport::DeferredFinish*>& batch) {
            std::vector<BVCompressionBatch::File*> files;
            for (FileToolReport::DeferredFinish* deferred : batch) {
                // The cast relies on compressOne being the source of the deferred outcomes here,
                // and it defers nothing but PendingCompression. A second kind would need a check.
                files.push_back(&static_cast<PendingCompression*>(deferred)->file);
            }
            BVCompressionBatch::commit(files, &record);
        });
}

const bool registered = CommandRegistry::add(
    {"compress", "compress [OPTIONS] PATH...", "compress files in place, skipping what the helper would never compress",
     runCompress, kOptions});

}  // namespace

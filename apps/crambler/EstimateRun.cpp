/*
 * Judges file by file whether compressing would free space, and adds up how uncertain the answer
 * is. FileToolReport::runWith hands each entry to estimateOne, which examines the file, applies
 * the skip rules, samples its blocks and rounds the projected image to allocation units. Samples
 * of files that would compress go into one SampleTotals, shared by the run and guarded by its
 * mutex. The second callback reads those totals without the lock, so it has to run after the last
 * add(); it turns them into the closing text and JSON.
 */
#include "EstimateRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "BlockSampler.h"
#include "CompressionRules.h"
#include "FileExamination.h"
#include "FileToolReport.h"
#include "JsonText.h"
#include "SizeText.h"

namespace {

using Outcome = FileToolReport::Outcome;
using FileOutcome = FileToolReport::FileOutcome;

// What the sampled files add up to, for the closing lines.
struct SampleTotals {
    // Guards the fields below in add() only; errorKnown() and standardError() read them unlocked
    // and belong after the adding is over.
    std::mutex mutex;
    uint64_t files = 0;
    uint64_t blocks = 0;
    uint64_t sampledBlocks = 0;
    uint64_t bytes = 0;
    uint64_t sampledBytes = 0;
    double variance = 0;      // of files with a variance of their own
    double pooledScale = 0;   // of files sampled with one block of several
    // Block ratios of every sample, for the pooled variance.
    double ratioCount = 0, ratioSum = 0, ratioSquares = 0;

    // Updates everything under one lock, so that a file's counts, variance and ratios enter the
    // totals together.
    void add(const BlockSampler::Sample& sample, uint64_t size)
    {
        std::lock_guard lock(mutex);
        ++files;
        blocks += sample.blocks;
        sampledBlocks += sample.sampledBlocks;
        bytes += size;
        sampledBytes += sample.sampledBytes;
        // A negative variance marks a sample that could not measure its own spread. Its scale is
        // kept instead, to be multiplied by the pooled variance once all ratios are in.
        if (sample.variance >= 0) {
            variance += sample.variance;
        } else {
            pooledScale += sample.varianceScale;
        }
        // Ratios of files with their own variance join the pool too, which gives the single-block
        // files more to be judged by.
        for (double r : sample.ratios) {
            ratioCount += 1;
            ratioSum += r;
            ratioSquares += r * r;
        }
    }

    // Whether there is anything to judge the sampling error by: some file
    // sampled only in part needs two blocks' ratios at least.
    bool errorKnown() const { return pooledScale == 0 || ratioCount > 1; }

    // Standard error of the estimated compressed bytes.
    double standardError() const
    {
        // Stays 0 with fewer than two ratios, where the division by ratioCount - 1 has no meaning;
        // errorKnown() tells whether that 0 matters.
        double pooled = 0;
        if (ratioCount > 1) {
            const double mean = ratioSum / ratioCount;
            // Sample variance from running sums: ratios 0.4 and 0.6 give a sum of 1.0, squares of
            // 0.52 and a mean of 0.5, so (0.52 - 2 * 0.25) / 1 = 0.02. Rounding can push equal
            // ratios slightly below zero, and the square root below would then yield NaN, hence
            // the max.
            pooled = std::max(0.0, (ratioSquares - ratioCount * mean * mean) / (ratioCount - 1));
        }
        // Variances add up across files, standard errors do not, so the root is taken last. With
        // variance 0, pooledScale 5e9 and pooled 0.02 the result is sqrt(1e8) = 10000 bytes.
        return std::sqrt(variance + pooledScale * pooled);
    }
};

// Result for a file that is left as it is: allocated before and after are equal, so it shows no
// saving. Sizes are filled in only when the examination succeeded on a regular file.
FileOutcome unchanged(const FileExamination& file, Outcome outcome, std::string reason)
{
    FileOutcome result;
    result.outcome = outcome;
    result.reason = std::move(reason);
    if (file.error == 0 && file.isRegular()) {
        result.state = file.compressed ? "already compressed" : "would stay plain";
        result.size = file.logicalSize();
        result.allocatedBefore = result.allocatedAfter = file.allocatedSize();
    }
    return result;
}

// Rounds up to a multiple of unit: 5000 with 4096 gives 8192, and 8192 stays 8192. A unit of 0
// returns the bytes unchanged instead of dividing by zero.
uint64_t roundedUp(uint64_t bytes, uint64_t unit) { return unit > 0 ? (bytes + unit - 1) / unit * unit : bytes; }

FileOutcome estimateOne(const FileWalkEntry& entry, FileToolReport::Slot& slot, double percent, SampleTotals& totals)
{
    const FileExamination before = FileExamination::of(entry.path);
    if (before.error != 0) {
        return unchanged(before, Outcome::Failed, std::strerror(before.error));
    }
    if (auto reason = CompressionRules::reasonToSkip(before)) {
        return unchanged(before, Outcome::Skipped, *reason);
    }
    // The path may have changed since the examination: O_NOFOLLOW refuses a link put there, and
    // O_NONBLOCK keeps a FIFO from blocking the open.
    const int fd = ::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return unchanged(before, Outcome::Failed, std::string("cannot be read: ") + std::strerror(errno));
    }
    const uint64_t size = uint64_t(before.status.st.st_size);
    slot.expectedBytes = size;
    const auto sample = BlockSampler::sample(fd, size, percent);
    // Saved before close(), which may overwrite errno.
    const int readError = errno;
    ::close(fd);
    if (!sample) {
        return unchanged(before, Outcome::Failed, std::string("cannot be read: ") + std::strerror(readError));
    }
    slot.sourceBytes = size;
    // As the builder decides: a block that grows refuses the file, and a
    // copy that does not free at least one allocation unit is not kept.
    const uint64_t unit = before.status.st.st_blksize > 0 ? uint64_t(before.status.st.st_blksize) : 4096;
    const uint64_t image = BlockSampler::imageSize(sample->blocks, uint64_t(std::llround(sample->estimatedCompressed)));
    // The layout's attributes do not fit in an ext4 inode beside the
    // others: they take a block of their own.
    const uint64_t after = roundedUp(image, unit) + unit;
    // With a unit of 4096, an image of 10000 bytes rounds to 12288 and the attribute block makes
    // it 16384. Another unit must be freed on top, so a file needs at least 20480 allocated bytes
    // to pass.
    if (sample->overflow || after + unit > before.allocatedSize()) {
        return unchanged(before, Outcome::Skipped, CompressionRules::kWouldNotFreeSpace);
    }
    // Reached only by files that would be compressed, so skipped and failed ones weigh neither on
    // the block counts nor on the sampling error.
    totals.add(*sample, size);
    FileOutcome outcome;
    outcome.outcome = Outcome::Done;
    outcome.state = "would compress";
    outcome.size = size;
    outcome.allocatedBefore = before.allocatedSize();
    outcome.allocatedAfter = after;
    return outcome;
}

}  // namespace

int EstimateRun::run(const FileToolOptions& options)
{
    // Both callbacks hold this by reference, so it has to live until runWith returns.
    SampleTotals totals;
    const double percent = options.samplePercent;
    FileToolReport::Settings settings{"estimate", "estimated", options.json, options.quiet, options.verbose,
                                      options.bytes, "would save"};
    return FileToolReport::runWith(
        options, settings, true,
        [&](const FileWalkEntry& entry, FileToolReport::Slot& slot) {
            return estimateOne(entry, slot, percent, totals);
        },
        [&](FileToolReport& report) {
            // With no file added, pooledScale is 0 and the error counts as known, with a margin of
            // 0.
            const bool known = totals.errorKnown();
            const double error = known ? totals.standardError() : std::nan("");
            // In a normal distribution 95% of results lie within 1.96 standard errors, the "19
            // times in 20" of the text: an error of 10000 bytes gives a margin of 19600.
            const double margin = 1.96 * error;
            // Rounding NaN to an integer has no defined value, so an unknown margin becomes 0 here
            // and is worded separately below.
            const uint64_t shown = known ? uint64_t(std::llround(margin)) : 0;
            const std::string marginText = !known        ? std::string("not known: too few blocks sampled")
                                           : options.bytes ? std::to_string(shown) + " bytes"
                                                           : SizeText::human(shown);
            char text[512];
            std::snprintf(text, sizeof text,
                          "estimated from %llu of %llu blocks (%s of the bytes) of the %llu files that would be "
                          "compressed\nsampling error: %s%s\n",
                          (unsigned long long)totals.sampledBlocks, (unsigned long long)totals.blocks,
                          SizeText::percent(totals.sampledBytes, totals.bytes).c_str(),
                          (unsigned long long)totals.files, known ? "the saving is within " : "",
                          (marginText + (known ? " of the estimate 19 times in 20" : "")).c_str());
            // Bare members without enclosing braces, for addSummary to place in an object.
            const std::string json =
                "\"sampledBlocks\":" + std::to_string(totals.sampledBlocks) +
                ",\"blocks\":" + std::to_string(totals.blocks) +
                ",\"sampledBytes\":" + std::to_string(totals.sampledBytes) +
                ",\"standardError\":" + JsonText::number(error) + ",\"margin95\":" + JsonText::number(margin);
            report.addSummary(text, json);
        });
}

// `crambler estimate` and `compress --dry-run`: a prediction from a sample
// of blocks that changes nothing and comes close to what compressing saves.
#include <sys/stat.h>

#include <QJsonArray>

#include <cmath>

#include <gtest/gtest.h>

#include "CRExtendedAttributesHelper.h"
#include "CramblerChild.h"

namespace {

using namespace toolstest;
using testfiles::compressibleBytes;
using testfiles::randomBytes;
using testfiles::rawAttributeNames;
using testfiles::readFile;
using testfiles::writeFile;

// Text-like files that compress by different amounts: runs of one letter
// mixed with noise, in proportions that change from block to block, so that
// sampling has something to get wrong.
std::vector<uint8_t> mixedBytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes = compressibleBytes(size, seed);
    const std::vector<uint8_t> noise = randomBytes(size, seed + 1000);
    for (size_t block = 0; block * 65536 < size; ++block) {
        const size_t noisy = (block * 7 + seed) % 10;  // tenths of the block that are noise
        for (size_t i = block * 65536; i < std::min(size, block * 65536 + noisy * 6553); ++i) {
            bytes[i] = noise[i];
        }
    }
    return bytes;
}

TEST(Estimate, ChangesNothingAndComesCloseToTheRealSaving)
{
    TemporaryFolder folder;
    for (uint32_t i = 0; i < 12; ++i) {
        writeFile(folder / ("mixed" + std::to_string(i)), mixedBytes(200000 + i * 150000, i));
    }
    writeFile(folder / "noise.bin", randomBytes(300000));
    writeFile(folder / "small.txt", "tiny");
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> before;
    for (const auto& name : testfiles::folderEntries(folder.path())) {
        before[name] = {rawBytesOf(folder / name), rawAttributeNames(folder / name)};
    }

    const ChildRun estimate = crambler({"estimate", "-r", "--json", folder.path()});
    ASSERT_EQ(estimate.status, 0) << estimate.err;
    const QJsonObject predicted = jsonOf(estimate)["summary"].toObject();
    for (const auto& [name, state] : before) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(rawBytesOf(folder / name) == state.first);
        EXPECT_EQ(rawAttributeNames(folder / name), state.second);  // no marker either
    }
    EXPECT_EQ(predicted["estimated"].toInt(), 12);
    EXPECT_EQ(fileRecord(jsonOf(estimate), folder / "noise.bin")["outcome"].toString(), "skipped");
    EXPECT_LT(predicted["sampledBlocks"].toInt(), predicted["blocks"].toInt() / 4);
    const double margin = predicted["margin95"].toDouble();
    EXPECT_GT(margin, 0);

    // The same with compress --dry-run.
    const QJsonObject dryRun = jsonOf(crambler({"compress", "-rn", "--json", folder.path()}))["summary"].toObject();
    EXPECT_EQ(dryRun["saved"].toInteger(), predicted["saved"].toInteger());

    const ChildRun real = crambler({"compress", "-r", "--json", folder.path()});
    ASSERT_EQ(real.status, 0) << real.err;
    const QJsonObject actual = jsonOf(real)["summary"].toObject();
    EXPECT_EQ(actual["compressed"].toInt(), 12);
    const double error = double(predicted["saved"].toInteger() - actual["saved"].toInteger());
    // Within the stated margin, give or take the attribute block of a file.
    EXPECT_LE(std::abs(error), margin + 12 * 4096.0)
        << "estimated " << predicted["saved"].toInteger() << ", saved " << actual["saved"].toInteger()
        << ", margin " << margin;
}

}  // namespace

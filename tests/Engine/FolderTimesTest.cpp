// The folders that hold swapped files keep their times: compressing or
// expanding a file changes nothing a user made in its folder, so backups and
// `rsync -t` see no change. A user's own change of the folder made during a
// swap is never undone.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "BVHFSUncompressor.h"
#include "EngineFixture.h"
#include "StandInFileLayers.h"

namespace {

using Representation = BVHFSCompressedFileRepresentation;
using Step = Representation::SaveStep;

constexpr struct timespec kFolderTime {1500000000, 123456789};
constexpr struct timespec kUsersTime {1600000000, 987654321};

class FolderTimesTest : public EngineTest {
protected:
    FaultyFileLayer layer;
    std::string docs = folder / "docs";

    void SetUp() override
    {
        EngineTest::SetUp();
        ::mkdir(docs.c_str(), 0755);
    }
    void TearDown() override
    {
        HFSFileLayer::setCurrent(nullptr);
        EngineTest::TearDown();
    }
    void useNameExchange(bool supported)
    {
        layer.clear();
        layer.setExchangeNamesSupported(supported);
        HFSFileLayer::setCurrent(&layer);
    }
    static void setTimes(const std::string& path, const struct timespec& time)
    {
        const struct timespec times[2] = {time, time};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    }
    static struct timespec modificationTimeOf(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(0, ::stat(path.c_str(), &st));
        return st.st_mtim;
    }
};

::testing::AssertionResult sameTime(const struct timespec& expected, const struct timespec& actual)
{
    if (expected.tv_sec == actual.tv_sec && expected.tv_nsec == actual.tv_nsec) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected " << expected.tv_sec << "." << expected.tv_nsec << ", got "
                                         << actual.tv_sec << "." << actual.tv_nsec;
}

TEST_F(FolderTimesTest, CompressingAndExpandingLeaveTheFolderTimes)
{
    const auto data = testfiles::compressibleBytes(150000);
    for (bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "names exchanged" : "moved aside");
        useNameExchange(exchange);
        std::vector<std::string> paths;
        for (int n = 0; n < 3; ++n) {
            paths.push_back(docs + "/file-" + std::to_string(exchange) + "-" + std::to_string(n));
            testfiles::writeFile(paths.back(), data);
        }
        setTimes(docs, kFolderTime);
        for (const auto& path : paths) {
            ASSERT_TRUE(Representation::compressInPlacePath(path)) << path;
        }
        EXPECT_TRUE(sameTime(kFolderTime, modificationTimeOf(docs))) << "after compressing";
        for (const auto& path : paths) {
            ASSERT_TRUE(BVHFSUncompressor::expandInPlacePath(path)) << path;
            EXPECT_EQ(data, testfiles::readFile(path));
        }
        EXPECT_TRUE(sameTime(kFolderTime, modificationTimeOf(docs))) << "after expanding";
    }
}

// The file tools compress a folder's files on several threads at once.
TEST_F(FolderTimesTest, SwapsRunningAtOnceInOneFolderLeaveItsTimes)
{
    const auto data = testfiles::compressibleBytes(150000);
    std::vector<std::string> paths;
    for (int n = 0; n < 12; ++n) {
        paths.push_back(docs + "/file-" + std::to_string(n));
        testfiles::writeFile(paths.back(), data);
    }
    setTimes(docs, kFolderTime);
    std::atomic<int> compressed{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 4; ++worker) {
        workers.emplace_back([&, worker] {
            for (size_t n = size_t(worker); n < paths.size(); n += 4) {
                compressed += Representation::compressInPlacePath(paths[n]) ? 1 : 0;
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(compressed.load(), int(paths.size()));
    EXPECT_TRUE(sameTime(kFolderTime, modificationTimeOf(docs)));
}

TEST_F(FolderTimesTest, AUsersChangeOfTheFolderDuringASwapStays)
{
    const auto data = testfiles::compressibleBytes(150000);
    for (bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "names exchanged" : "moved aside");
        useNameExchange(exchange);
        const std::string path = docs + "/file-" + std::to_string(exchange);
        testfiles::writeFile(path, data);
        setTimes(docs, kFolderTime);
        const std::string saved = docs + "/saved-" + std::to_string(exchange);
        // Another program saves a file beside it while the names change
        // places, and the folder's times are its own.
        Representation::setSaveStepHookForTesting([&](Step step) {
            if (step == Step::Renamed) {
                testfiles::writeFile(saved, std::string("u"));
                setTimes(docs, kUsersTime);
            }
        });
        ASSERT_TRUE(Representation::compressInPlacePath(path));
        Representation::setSaveStepHookForTesting({});
        // Never put back to its time before the swap: the user's time, or
        // a later one where the swap's own last step came after the save.
        const struct timespec after = modificationTimeOf(docs);
        EXPECT_FALSE(sameTime(kFolderTime, after));
        EXPECT_GE(after.tv_sec, kUsersTime.tv_sec);
        if (exchange) {
            EXPECT_TRUE(sameTime(kUsersTime, after));
        }
    }
}

}  // namespace

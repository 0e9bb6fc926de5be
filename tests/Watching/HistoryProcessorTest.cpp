/*
 * Drives the shared CRHistoryProcessor through its messages and booking calls, then checks what it
 * keeps per folder, per file and in total. Folder changes go in as foldersChanged messages,
 * savings as addSavings calls, and sweeps as justSweptFolder. The processor is one object shared
 * by the tests, so the fixture points it at a database in a temporary folder and clears its state
 * before and after each test. Time comes from a stepped clock, so delayed saves run when a test
 * advances it. Tests of persistence reset the helper's state and read the totals again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BVHFSCompressedFileRepresentation.h"
#include "CRFolderFigures.h"
#include "CRHelperUtil.h"
#include "CRHistoryContext.h"
#include "CRHistoryEntry.h"
#include "CRHistoryProcessor.h"
#include "CRMessageNames.h"
#include "CRPathWatcher.h"
#include "CRSteppedClock.h"
#include "PipelineSupport.h"
#include "ScopedEnvironment.h"
#include "SystemLog.h"
#include "TemporaryFolder.h"

namespace {

// Converts to the string list type that the folder messages carry.
QStringList list(const std::vector<std::string>& paths)
{
    QStringList strings;
    for (const std::string& path : paths) {
        strings << QString::fromStdString(path);
    }
    return strings;
}

// A fresh history database in a temporary application-support folder.
class HistoryProcessorTest : public ::testing::Test {
protected:
    // The stepped clock goes in before anything is reset, so that timers started from here on
    // belong to it. The processor outlives the fixture, hence the forgetting of folders and the
    // recount of its total against the new database.
    void SetUp() override
    {
        pipeline::ensureApplication();
        CRClock::setCurrent(&clock);
        CRHelperUtil::resetForTesting();
        // Parents come before their children because mkdir creates one level at a time. The names
        // a/b, a/bc and a/b-archive share a text prefix without containing each other.
        for (const char* name : {"a", "a/b", "a/bc", "a/b/c", "a/b-archive", "a/b-archive/2023", "z"}) {
            ::mkdir((root / name).c_str(), 0755);
        }
        history.forgetEnabledFolders();
        history.refreshTotalSavings();
        history.setSavingsNoticeForTesting([this](uint64_t increase, uint64_t total) {
            notices.push_back({increase, total});
        });
    }
    // Undoes SetUp while the clock and the temporary folders still exist. The clock is detached
    // last, since the steps before it may still use it.
    void TearDown() override
    {
        // The callback captures the fixture, which is about to be destroyed, while the processor
        // lives on.
        history.setSavingsNoticeForTesting({});
        clock.advance(1);
        CRHelperUtil::resetForTesting();
        history.forgetEnabledFolders();
        CRClock::setCurrent(nullptr);
    }

    // Sends both keys even when one list is empty; with only additions given, the removal list is
    // empty.
    void change(const std::vector<std::string>& add, const std::vector<std::string>& remove = {})
    {
        history.foldersChanged({{CRMessageNames::kFoldersToAddKey, list(add)},
                                {CRMessageNames::kFoldersToRemoveKey, list(remove)}});
    }
    // Entries of removed folders stay in the history as disabled ones, so they are filtered out
    // here. The order is kept, and the tests compare it.
    std::vector<std::string> enabled()
    {
        std::vector<std::string> paths;
        for (const auto& entry : history.allFolderEntries()) {
            if (entry->enabled()) {
                paths.push_back(entry->folder());
            }
        }
        return paths;
    }
    std::string p(const char* name) { return root / name; }

    // Declared before the environment override, which needs its path. Destruction runs in reverse,
    // so the variable is restored before the folder goes.
    TemporaryFolder data;
    ScopedEnvironment environment{"XDG_DATA_HOME", data.path()};
    TemporaryFolder root;
    CRSteppedClock clock;
    CRHistoryProcessor& history = CRHistoryProcessor::sharedHistoryProcessor();
    std::vector<std::pair<uint64_t, uint64_t>> notices;
};

TEST_F(HistoryProcessorTest, WatchedFoldersNeverNest)
{
    // Each case enables the folders in before one by one, adds one more, and lists what must
    // remain. Containment goes by whole path components: a/bc is beside a/b, not inside it.
    const struct {
        const char* name;
        std::vector<const char*> before;
        const char* added;
        std::vector<const char*> after;
    } cases[] = {
        {"a folder inside an enabled one is refused", {"a"}, "a/b", {"a"}},
        {"a folder around an enabled one replaces it", {"a/b"}, "a", {"a"}},
        {"a neighbour sharing a prefix is allowed", {"a/b"}, "a/bc", {"a/b", "a/bc"}},
        {"a folder inside a neighbour sharing a prefix is allowed", {"a/b"}, "a/b-archive/2023",
         {"a/b", "a/b-archive/2023"}},
        {"adding an enabled folder again keeps one entry", {"a/b"}, "a/b", {"a/b"}},
        {"unrelated folders are both kept", {"a/b/c"}, "z", {"a/b/c", "z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRHelperUtil::resetForTesting();
        // Each case needs an empty history, so the database file goes too. ENOENT is accepted for
        // a database that was not written yet; errno is read only if unlink failed.
        ASSERT_EQ(::unlink(CRHelperUtil::databasePath().c_str()) == 0 || errno == ENOENT, true);
        for (const char* folder : c.before) {
            change({p(folder)});
        }
        change({p(c.added)});
        std::vector<std::string> expected;
        for (const char* folder : c.after) {
            expected.push_back(p(folder));
        }
        EXPECT_EQ(enabled(), expected);
        // folders() has no value when nothing is enabled; the fallback turns that into an ordinary
        // mismatch instead of an exception.
        EXPECT_EQ(history.folders().value_or(std::vector<std::string>{}), expected);
    }
}

TEST_F(HistoryProcessorTest, ARemovedFolderComesBackWithItsSavingsOnly)
{
    change({p("a")});
    history.addSavingsForFolder(5000, p("a"));
    history.setProgressForFolder(100, p("a"));
    history.justSweptFolder(p("a"));
    EXPECT_EQ(history.folderSweepDate(p("a")), clock.now());
    // Removal disables the entry rather than deleting it: the savings survive, while progress and
    // sweep date are dropped.
    change({}, {p("a")});
    EXPECT_FALSE(history.folders().has_value());
    EXPECT_EQ(history.progressForFolder(p("a")), 0u);
    EXPECT_FALSE(history.folderSweepDate(p("a")).has_value());
    EXPECT_EQ(history.totalSavings(), 5000u) << "a disabled folder's savings stay in the total";
    change({p("a")});
    // One entry means the old one was enabled again, not a second one created beside it.
    ASSERT_EQ(history.allFolderEntries().size(), 1u);
    EXPECT_EQ(history.enabledFolderHistoryForFolderPath(p("a"))->savings(), 5000u);
    EXPECT_EQ(history.progressForFolder(p("a")), 0u);
    EXPECT_FALSE(history.folderSweepDate(p("a")).has_value());
}

TEST_F(HistoryProcessorTest, ANoticeForEveryWholeGigabytePassed)
{
    // The increase counts the decimal gigabytes newly passed, in one notice. From 1.9 to 7.3
    // billion the whole part goes from 1 to 7, so 6 billion is announced; from 1.2 to 1.9 billion
    // it stays 1 and nothing is.
    const struct {
        uint64_t before;
        uint64_t added;
        std::vector<std::pair<uint64_t, uint64_t>> notices;
    } cases[] = {
        {999999999, 2, {{1000000000, 1000000001}}},
        {1200000000, 700000000, {}},
        {1900000000, 5400000000, {{6000000000, 7300000000}}},
        {0, 999999999, {}},
    };
    change({p("a")});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        history.enabledFolderHistoryForFolderPath(p("a"))->setSavings(c.before);
        // setSavings changes only the entry, so the total has to be read again before the next
        // booking is measured against it. Clearing the notices afterwards leaves just those
        // addSavings causes.
        history.refreshTotalSavings();
        notices.clear();
        // A new file name each round, because a second saving for the same file would replace the
        // first instead of adding to it.
        history.addSavings(c.added, p("a") + "/file" + std::to_string(++n));
        EXPECT_EQ(notices, c.notices);
        EXPECT_EQ(history.totalSavings(), c.before + c.added);
    }
}

TEST_F(HistoryProcessorTest, SavingsGoToTheFolderThatHoldsTheFile)
{
    change({p("a/b"), p("z")});
    // toB and toZ are running sums, so the order of the rows matters. Files in a/bc or directly in
    // a belong to neither enabled folder, and their 1000 bytes are booked nowhere.
    const struct {
        std::string file;
        uint64_t bytes;
        uint64_t toB;
        uint64_t toZ;
    } cases[] = {
        {p("a/b") + "/x.txt", 100, 100, 0},
        {p("a/b/c") + "/deeper.txt", 10, 110, 0},
        {p("z") + "/y", 7, 110, 7},
        {p("a/bc") + "/beside-not-inside", 1000, 110, 7},
        {p("a") + "/above", 1000, 110, 7},
        {p("a/b") + "/nothing-saved", 0, 110, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        history.addSavings(c.bytes, c.file);
        EXPECT_EQ(history.enabledFolderHistoryForFolderPath(p("a/b"))->savings(), c.toB);
        EXPECT_EQ(history.enabledFolderHistoryForFolderPath(p("z"))->savings(), c.toZ);
    }
    EXPECT_EQ(history.totalSavings(), 117u);
}

// A folder saves what its files save now: a file compressed again after
// each change counts once, and one that is no longer compressed not at all.
TEST_F(HistoryProcessorTest, AFoldersSavingsAreWhatItsFilesSaveNow)
{
    change({p("a"), p("z")});
    const std::string edited = p("a") + "/edited.txt";
    const std::string other = p("a") + "/other.txt";
    const struct {
        const char* step;
        std::string file;
        uint64_t bytes;
        uint64_t savings;
        uint64_t files;
    } steps[] = {
        {"first compression", edited, 7000, 7000, 1},
        {"compressed again after an edit", edited, 6500, 6500, 1},
        {"another file", other, 300, 6800, 2},
        {"the first again, saving more", edited, 9000, 9300, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        // A file's new saving replaces its previous one in the sum: 7000 becomes 6500, the other
        // file makes it 6800, and 9000 in place of 6500 gives 9300.
        history.addSavings(step.bytes, step.file);
        EXPECT_EQ(history.enabledFolderHistoryForFolderPath(p("a"))->savings(), step.savings);
        EXPECT_EQ(history.compressedFilesIn(p("a")).count, step.files);
        EXPECT_EQ(history.compressedFilesIn(p("a")).saved, step.savings);
        EXPECT_EQ(history.totalSavings(), step.savings);
    }
    // Thousands of edits of one file, each compressed again.
    for (int i = 0; i < 4600; ++i) {
        history.addSavings(7000, edited);
    }
    // The first round brings the edited file from 9000 to 7000 and the rest change nothing; with
    // the other file's 300 that is 7300.
    EXPECT_EQ(history.totalSavings(), 7300u);

    // What each file saves outlives the process.
    clock.advance(CRHistoryProcessor::kSaveDelay);
    // The save delay has to pass first, since this drops the context in memory and the totals are
    // then read back from the database.
    CRHelperUtil::resetForTesting();
    history.refreshTotalSavings();
    EXPECT_EQ(history.totalSavings(), 7300u);
    history.addSavings(7000, edited);
    EXPECT_EQ(history.totalSavings(), 7300u) << "counted again after a restart";

    // A file really compressed keeps its saving at the sweep; the others
    // are not compressed on disk (one never existed, one is plain now) and
    // save nothing.
    const std::string kept = p("a") + "/kept.txt";
    testfiles::writeFile(kept, testfiles::compressibleBytes(100000));
    uint64_t saved = 0;
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(kept, nullptr, &saved));
    history.addSavings(saved, kept);
    testfiles::writeFile(other, "plain now");
    // The sweep holds the booked files against the disk, so the 7000 and 300 booked before fall
    // away and only the kept file counts.
    history.justSweptFolder(p("a"));
    EXPECT_EQ(history.enabledFolderHistoryForFolderPath(p("a"))->savings(), saved);
    EXPECT_EQ(history.compressedFilesIn(p("a")).count, 1u);
    EXPECT_EQ(history.totalSavings(), saved);
    EXPECT_TRUE(notices.empty()) << "a shrinking total is not announced";
}

// A sweep's walk meets every compressed file of the folder: what an older
// version added up over the years gives way to what the files save now.
TEST_F(HistoryProcessorTest, ASweepBooksTheCompressedFilesItFoundInPlaceOfOldSums)
{
    change({p("a")});
    // A bare sum with no files booked behind it, as an older history would hold.
    history.enabledFolderHistoryForFolderPath(p("a"))->setSavings(287000000);
    const std::string kept = p("a") + "/kept.txt";
    testfiles::writeFile(kept, testfiles::compressibleBytes(100000));
    uint64_t saved = 0;
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(kept, nullptr, &saved));
    // Stands in for the walk, which reports each compressed file with its estimated saving.
    CRFolderFigures::shared().setCompressedFound(p("a"), {{kept, 70000}});
    history.justSweptFolder(p("a"));
    // The findings replace the old 287000000 and are not added to it.
    EXPECT_EQ(history.enabledFolderHistoryForFolderPath(p("a"))->savings(), 70000u);
    EXPECT_EQ(history.compressedFilesIn(p("a")).count, 1u);
    EXPECT_EQ(history.totalSavings(), 70000u);
    // What the compressor books later replaces the walk's estimate.
    history.addSavings(saved, kept);
    EXPECT_EQ(history.totalSavings(), saved);
    // A sweep without a walk's findings leaves the sum as booked.
    history.justSweptFolder(p("a"));
    // The total must not go back to the 70000 of the earlier walk.
    EXPECT_EQ(history.totalSavings(), saved);
}

TEST_F(HistoryProcessorTest, ASavingFromAnotherThreadIsBookedOnTheMainThreadWhileItWaits)
{
    change({p("a")});
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        history.addSavings(4096, p("a") + "/f");
        returned = true;
    });
    // The worker stays inside addSavings until the main thread has booked the saving. Joining it
    // without running the event loop first would leave both threads waiting for each other.
    ASSERT_TRUE(pipeline::pumpUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(history.totalSavings(), 4096u);
}

TEST_F(HistoryProcessorTest, ABurstOfChangesIsSavedOnce)
{
    change({p("a")});
    clock.advance(1);
    for (int i = 0; i < 5; ++i) {
        history.addSavings(1000, p("a") + "/f" + std::to_string(i));
        clock.advance(0.1);
    }
    // Five bookings spread over half a second share a single timer instead of starting one each.
    EXPECT_EQ(clock.pendingTimers(), 1u);
    EXPECT_EQ(clock.delayOfNextTimer(), CRHistoryProcessor::kSaveDelay);
    CRHistoryContext* context = CRHelperUtil::managedObjectContext();
    ASSERT_NE(context, nullptr);
    // Until that timer fires, the bookings exist only in the context.
    EXPECT_TRUE(context->hasChanges());
    clock.advance(CRHistoryProcessor::kSaveDelay);
    EXPECT_FALSE(context->hasChanges());
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // What a fresh look at the file sees.
    CRHelperUtil::resetForTesting();
    history.refreshTotalSavings();
    EXPECT_EQ(history.totalSavings(), 5000u);
}

TEST_F(HistoryProcessorTest, FolderChangesSetTheWatchList)
{
    change({p("a/b"), p("z")});
    EXPECT_EQ(CRPathWatcher::sharedWatcher().watchPaths(), (std::vector<std::string>{p("a/b"), p("z")}));
    change({}, {p("a/b"), p("z")});
    // With the last folder gone the watch list has no value at all, which is different from an
    // empty list.
    EXPECT_FALSE(CRPathWatcher::sharedWatcher().watchPaths().has_value());
    CRPathWatcher::sharedWatcher().setWatchPaths(std::nullopt);
}

}  // namespace

TEST_F(HistoryProcessorTest, AFolderTheHelperCannotWorkInIsRefusedAndLogged)
{
    testfiles::writeFile(root / "file", std::string("x"));
    std::vector<std::string> lines;
    // The sink refers to a local vector, so it is taken out again before the test ends.
    SystemLog::setSinkForTesting([&lines](const std::string& line) { lines.push_back(line); });
    const struct {
        std::string folder;
        const char* reason;
    } cases[] = {
        {root / "missing", "No such file or directory"},
        {root / "file", "not a folder"},
    };
    for (const auto& c : cases) {
        lines.clear();
        change({c.folder});
        EXPECT_TRUE(enabled().empty()) << c.folder;
        const std::string said = "Not watching " + c.folder + ": " + c.reason;
        // Searches within each line, so a logger may put text around the message, but the refusal
        // must be logged exactly once.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(said) != std::string::npos; }),
                  1);
    }
    SystemLog::setSinkForTesting({});
}

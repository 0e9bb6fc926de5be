#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FileSystemEventStream.h"
#include "SystemLog.h"
#include "TemporaryFolder.h"

namespace {

using Stream = FileSystemEventStream;

constexpr double kStart = 1000;

// A stream over real temporary folders with its own ids and a time the test
// moves by hand.
class FileSystemEventStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ids.useMarkFile(marks / "eventids", kStart);
        SystemLog::setSinkForTesting([this](const std::string& line) { log.push_back(line); });
    }
    void TearDown() override { SystemLog::setSinkForTesting({}); }

    std::unique_ptr<Stream> open(std::vector<std::string> roots)
    {
        auto stream = std::make_unique<Stream>(std::move(roots), Stream::kDefaultLatency, ids);
        EXPECT_TRUE(stream->open(now));
        return stream;
    }
    // What the stream delivers once the latency is over.
    std::vector<FileSystemEvent> settle(Stream& stream)
    {
        stream.readEvents(now);
        now += Stream::kDefaultLatency;
        return stream.takeDueEvents(now);
    }
    // path -> flags, for checks that do not care about ids.
    static std::map<std::string, uint32_t> byPath(const std::vector<FileSystemEvent>& events)
    {
        std::map<std::string, uint32_t> result;
        for (const auto& event : events) {
            result[event.path] |= event.flags;
        }
        return result;
    }
    static void makeFolder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

    TemporaryFolder marks;
    TemporaryFolder folder;
    FileSystemEventIds ids;
    double now = kStart;
    std::vector<std::string> log;
};

TEST_F(FileSystemEventStreamTest, ChangesInOneFolderWithinTheLatencyComeAsOneEvent)
{
    makeFolder(folder / "sub");
    auto stream = open({folder.path()});
    testfiles::writeFile(folder / "a", "1");
    testfiles::writeFile(folder / "b", "2");
    ::rename((folder / "a").c_str(), (folder / "c").c_str());
    testfiles::writeFile(folder / "sub/x", "3");
    stream->readEvents(now);
    // Nothing before the latency is over.
    EXPECT_TRUE(stream->takeDueEvents(now + Stream::kDefaultLatency - 0.01).empty());
    now += 1;
    ::unlink((folder / "b").c_str());
    const auto events = settle(*stream);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(byPath(events), (std::map<std::string, uint32_t>{{folder.path(), 0}, {folder / "sub", 0}}));
    // In id order, and each carries the id of its latest change.
    EXPECT_LT(events[0].id, events[1].id);
    EXPECT_EQ(events[1].path, folder.path());
    EXPECT_EQ(stream->lastDeliveredId(), events[1].id);
    EXPECT_TRUE(settle(*stream).empty());
}

TEST_F(FileSystemEventStreamTest, ReadingAndOpeningFilesIsNoChange)
{
    testfiles::writeFile(folder / "a", "contents");
    auto stream = open({folder.path()});
    for (int i = 0; i < 3; ++i) {
        (void)testfiles::readFile(folder / "a");
        const int fd = ::open((folder / "a").c_str(), O_RDONLY);
        ::close(fd);
    }
    EXPECT_TRUE(settle(*stream).empty());
}

TEST_F(FileSystemEventStreamTest, WhereAStartBeginsDecidesWhatComesFirst)
{
    TemporaryFolder other;
    auto stream = open({folder.path(), other.path()});

    // From now on: nothing of the past.
    stream->startFrom(FileSystemEventIds::kSinceNow, now);
    EXPECT_TRUE(stream->takeDueEvents(now).empty());

    // From an earlier id: no history to replay, so each root is scanned
    // again, then the history is done; delivered without waiting.
    const uint64_t stored = ids.current() + 50;
    stream->startFrom(stored, now);
    const auto first = stream->takeDueEvents(now);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], (FileSystemEvent{folder.path(), Stream::kMustScanSubDirs, first[0].id}));
    EXPECT_EQ(first[1], (FileSystemEvent{other.path(), Stream::kMustScanSubDirs, first[1].id}));
    EXPECT_EQ(first[2].flags, uint32_t(Stream::kHistoryDone));
    EXPECT_GT(first[0].id, stored);  // new ids stay above a stored one
    EXPECT_LT(first[0].id, first[1].id);

    // The same stream, from what it delivered last: its queue holds the
    // rest, so the change made meanwhile comes and nothing is rescanned.
    testfiles::writeFile(other / "made while stopped", "x");
    stream->startFrom(stream->lastDeliveredId(), now);
    const auto resumed = settle(*stream);
    EXPECT_EQ(byPath(resumed), (std::map<std::string, uint32_t>{{"", Stream::kHistoryDone}, {other.path(), 0}}));

    // From further back than that: rescanned again.
    stream->startFrom(first[0].id, now);
    EXPECT_EQ(byPath(stream->takeDueEvents(now)),
              (std::map<std::string, uint32_t>{{"", Stream::kHistoryDone},
                                               {folder.path(), Stream::kMustScanSubDirs},
                                               {other.path(), Stream::kMustScanSubDirs}}));
}

TEST_F(FileSystemEventStreamTest, AFolderThatAppearsIsWatchedBeforeItIsReadAndReportedWhole)
{
    auto stream = open({folder.path()});
    // Made in one go, before the stream reads anything: its contents exist
    // before any watch on it.
    makeFolder(folder / "new");
    makeFolder(folder / "new/deeper");
    testfiles::writeFile(folder / "new/deeper/file", "x");
    EXPECT_EQ(byPath(settle(*stream)),
              (std::map<std::string, uint32_t>{{folder.path(), 0}, {folder / "new", Stream::kMustScanSubDirs}}));
    // From then on the deeper folder is watched as well.
    testfiles::writeFile(folder / "new/deeper/later", "y");
    EXPECT_EQ(byPath(settle(*stream)), (std::map<std::string, uint32_t>{{folder / "new/deeper", 0}}));
}

TEST_F(FileSystemEventStreamTest, AFolderMovedOutIsNoLongerFollowedAndOneMovedInIsRescanned)
{
    TemporaryFolder outside;
    makeFolder(folder / "leaving");
    makeFolder(outside / "arriving");
    testfiles::writeFile(outside / "arriving/file", "x");
    auto stream = open({folder.path()});
    ::rename((folder / "leaving").c_str(), (outside / "left").c_str());
    ::rename((outside / "arriving").c_str(), (folder / "arrived").c_str());
    EXPECT_EQ(byPath(settle(*stream)),
              (std::map<std::string, uint32_t>{{folder.path(), 0}, {folder / "arrived", Stream::kMustScanSubDirs}}));
    testfiles::writeFile(outside / "left/file", "not ours any more");
    testfiles::writeFile(folder / "arrived/new", "ours");
    EXPECT_EQ(byPath(settle(*stream)), (std::map<std::string, uint32_t>{{folder / "arrived", 0}}));
}

TEST_F(FileSystemEventStreamTest, ARootMovedRenamedOrDeletedIsReportedAsRootChanged)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& root, const std::string& elsewhere)> change;
    };
    const std::vector<Case> cases = {
        {"renamed", [](const std::string& root, const std::string&) {
             ASSERT_EQ(::rename(root.c_str(), (root + "-renamed").c_str()), 0);
         }},
        {"moved elsewhere", [](const std::string& root, const std::string& elsewhere) {
             ASSERT_EQ(::rename(root.c_str(), (elsewhere + "/moved").c_str()), 0);
         }},
        {"deleted", [](const std::string& root, const std::string&) {
             std::filesystem::remove_all(root);
         }},
        {"its parent renamed", [](const std::string& root, const std::string&) {
             const std::string parent = root.substr(0, root.find_last_of('/'));
             ASSERT_EQ(::rename(parent.c_str(), (parent + "-renamed").c_str()), 0);
         }},
        {"an ancestor further up renamed", [](const std::string& root, const std::string&) {
             std::string ancestor = root.substr(0, root.find_last_of('/'));
             ancestor = ancestor.substr(0, ancestor.find_last_of('/'));
             ASSERT_EQ(::rename(ancestor.c_str(), (ancestor + "-renamed").c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder base;
        TemporaryFolder elsewhere;
        makeFolder(base / "up");
        makeFolder(base / "up/parent");
        const std::string root = base / "up/parent/root";
        const std::string neighbour = base / "up/parent/neighbour";
        makeFolder(root);
        makeFolder(neighbour);
        testfiles::writeFile(root + "/file", "x");
        auto stream = open({root, neighbour});
        c.change(root, elsewhere.path());
        const auto events = settle(*stream);
        const auto flags = byPath(events);
        ASSERT_TRUE(flags.count(root)) << c.name;
        EXPECT_TRUE(flags.at(root) & Stream::kRootChanged);
        const size_t rootChanges = std::count_if(events.begin(), events.end(), [&](const FileSystemEvent& e) {
            return e.path == root && (e.flags & Stream::kRootChanged);
        });
        EXPECT_EQ(rootChanges, 1u);  // one per root and delivery, however it was seen
        // The neighbour changes only when its own parent or ancestors move.
        const bool neighbourMoved = std::string(c.name).find("renamed") != std::string::npos &&
                                    std::string(c.name) != "renamed";
        EXPECT_EQ(flags.count(neighbour) && (flags.at(neighbour) & Stream::kRootChanged), neighbourMoved);
    }
}

TEST_F(FileSystemEventStreamTest, ARootMadeAgainIsReportedAndWatchedAgain)
{
    const std::string root = folder / "root";
    makeFolder(root);
    auto stream = open({root});
    std::filesystem::remove_all(root);
    EXPECT_TRUE(byPath(settle(*stream)).at(root) & Stream::kRootChanged);
    makeFolder(root);
    const auto back = byPath(settle(*stream));
    EXPECT_EQ(back.at(root), uint32_t(Stream::kRootChanged | Stream::kMustScanSubDirs));
    testfiles::writeFile(root + "/after", "x");
    EXPECT_EQ(byPath(settle(*stream)), (std::map<std::string, uint32_t>{{root, 0}}));
}

// Sets a value under /proc/sys for one scope and puts the old one back.
class ScopedKernelSetting {
public:
    ScopedKernelSetting(std::string path, const std::string& value) : path_(std::move(path))
    {
        std::ifstream in(path_);
        in >> old_;
        std::ofstream out(path_);
        out << value << "\n";
        out.flush();
        applied_ = bool(out);
    }
    ~ScopedKernelSetting()
    {
        if (applied_) {
            std::ofstream(path_) << old_ << "\n";
        }
    }
    bool applied() const { return applied_; }

private:
    std::string path_;
    std::string old_;
    bool applied_ = false;
};

TEST_F(FileSystemEventStreamTest, AQueueOverflowEndsInARescanThatLosesNothing)
{
    TemporaryFolder other;
    std::unique_ptr<Stream> stream;
    {
        // The queue's size is taken when the instance is made.
        ScopedKernelSetting small("/proc/sys/fs/inotify/max_queued_events", "16");
        if (!small.applied()) {
            GTEST_SKIP() << "cannot lower fs.inotify.max_queued_events here (not root?)";
        }
        stream = open({folder.path(), other.path()});
    }
    for (int i = 0; i < 40; ++i) {
        testfiles::writeFile(folder / ("file" + std::to_string(i)), "x");
    }
    // Made while events are being lost: no watch yet.
    makeFolder(folder / "unseen");
    makeFolder(folder / "unseen/deeper");
    const auto events = byPath(settle(*stream));
    EXPECT_EQ(events.at(folder.path()) & Stream::kMustScanSubDirs, uint32_t(Stream::kMustScanSubDirs));
    EXPECT_EQ(events.at(other.path()), uint32_t(Stream::kMustScanSubDirs));
    // The rescan watched the folders made meanwhile.
    testfiles::writeFile(folder / "unseen/deeper/later", "y");
    EXPECT_EQ(byPath(settle(*stream)), (std::map<std::string, uint32_t>{{folder / "unseen/deeper", 0}}));
}

TEST_F(FileSystemEventStreamTest, ARecordCutShortCountsAsLostEvents)
{
    auto stream = open({folder.path()});
    inotify_event header {};
    header.wd = 1;
    header.mask = IN_CREATE;
    header.len = 16;
    std::vector<char> records(sizeof header + 4);  // the name is cut off
    std::memcpy(records.data(), &header, sizeof header);
    for (size_t cut : {records.size(), sizeof header - 3}) {
        SCOPED_TRACE(cut);
        stream->processRecordsForTesting(records.data(), cut, now);
        now += Stream::kDefaultLatency;
        EXPECT_EQ(byPath(stream->takeDueEvents(now)),
                  (std::map<std::string, uint32_t>{{folder.path(), Stream::kMustScanSubDirs}}));
    }
}

// Runs the body in a child process inside a user namespace of its own,
// where the watch limit can be lowered without touching anyone else's.
// The child's exit status is the number of failed checks; 77 means the
// namespace could not be had.
int inOwnUserNamespace(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER) != 0) {
            ::_exit(77);
        }
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(FileSystemEventStreamTest, AtTheWatchLimitTheFoldersNotFullyWatchedAreNamedOnce)
{
    TemporaryFolder small;
    for (int i = 0; i < 30; ++i) {
        makeFolder(folder / ("d" + std::to_string(i)));
    }
    const std::string big = folder.path();
    const std::string fits = small.path();
    const std::string logFile = marks / "log";
    const int failures = inOwnUserNamespace([&]() -> int {
        std::ofstream limit("/proc/sys/user/max_inotify_watches");
        limit << 20 << "\n";
        limit.flush();
        if (!limit) {
            return 77;
        }
        std::vector<std::string> lines;
        SystemLog::setSinkForTesting([&](const std::string& line) { lines.push_back(line); });
        int failed = 0;
        FileSystemEventIds childIds;
        childIds.useMarkFile({}, kStart);
        {
            // The small root first: it fits whole, the big one does not.
            Stream stream({fits, big}, Stream::kDefaultLatency, childIds);
            failed += !stream.open(kStart);
            failed += stream.notFullyWatchedRoots() != std::vector<std::string>{big};
            // Still a working stream for what it watches.
            testfiles::writeFile(fits + "/file", "x");
            stream.readEvents(kStart);
            const auto events = stream.takeDueEvents(kStart + 10);
            failed += events.size() != 1 || events[0].path != fits;
        }
        {
            Stream again({fits, big}, Stream::kDefaultLatency, childIds);
            failed += !again.open(kStart);
        }
        failed += lines.size() != 1;  // said once, not at every start
        std::ofstream(logFile) << (lines.empty() ? std::string() : lines[0]);
        return failed;
    });
    if (failures == 77) {
        GTEST_SKIP() << "no user namespace of our own to lower the watch limit in";
    }
    EXPECT_EQ(failures, 0);
    std::ifstream in(logFile);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(line.find("fs.inotify.max_user_watches"), std::string::npos) << line;
    EXPECT_NE(line.find(big), std::string::npos) << line;
    EXPECT_EQ(line.find(fits), std::string::npos) << line;
}

}  // namespace

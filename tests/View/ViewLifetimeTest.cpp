#include <dirent.h>
#include <signal.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "BVFileUsage.h"
#include "BVHFSUncompressor.h"
#include "ViewTableMemory.h"
#include "ViewFixture.h"

namespace {

// Files the view's process holds open that were removed from their folder
// (its tables, in memory of their own, are not files of the folder).
int removedFilesHeldBy(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* entries = ::opendir(folder.c_str());
    int count = 0;
    while (entries) {
        dirent* entry = ::readdir(entries);
        if (!entry) {
            break;
        }
        char target[4096] = {};
        if (::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::strstr(target, " (deleted)") && std::strncmp(target, "/memfd:", 7) != 0) {
            ++count;
        }
    }
    if (entries) {
        ::closedir(entries);
    }
    return count;
}

// The tables of the view's serving process, mapped here as a process
// taking over maps them; null when it has none.
std::unique_ptr<ViewTableMemory> tablesOf(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* entries = ::opendir(folder.c_str());
    std::unique_ptr<ViewTableMemory> tables;
    while (entries && !tables) {
        dirent* entry = ::readdir(entries);
        if (!entry) {
            break;
        }
        const std::string path = folder + "/" + entry->d_name;
        char target[4096] = {};
        if (::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            std::strncmp(target, "/memfd:cramblefs-tables", 23) == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            tables = fd >= 0 ? ViewTableMemory::adopt(fd) : nullptr;
        }
    }
    if (entries) {
        ::closedir(entries);
    }
    return tables;
}

size_t openFileHandles(const ViewTableMemory& tables)
{
    size_t count = 0;
    const uint64_t used = __atomic_load_n(&tables.header().handlesUsed, __ATOMIC_ACQUIRE);
    for (uint64_t i = 0; i < used; ++i) {
        count += __atomic_load_n(&tables.handle(uint32_t(i)).kind, __ATOMIC_ACQUIRE) == 1 ? 1 : 0;
    }
    return count;
}

}  // namespace

class ViewLifetimeTest : public ViewTest {};

TEST_F(ViewLifetimeTest, ASwapBeneathAnOpenFileKeepsTheReaderAndTheNextOpenSeesTheNewFile)
{
    const auto contents = testfiles::compressibleBytes(500000, 21);
    testfiles::writeFile(folder + "/doc", contents);
    mount();

    const std::string path = folder + "/doc";
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    std::vector<uint8_t> first(1000);
    ASSERT_EQ(1000, ::pread(reader, first.data(), first.size(), 0));

    // The engine compresses the real file beneath the view, as the helper does.
    CRError error;
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(view->real("doc"), &error))
        << error.description;
    ASSERT_EQ(compressedfiles::State::Compressed, realState("doc"));

    std::vector<uint8_t> rest(contents.size());
    EXPECT_EQ(ssize_t(contents.size()), ::pread(reader, rest.data(), rest.size(), 0)) << "the reader goes on";
    EXPECT_EQ(contents, rest);
    // The kernel asked for what it lacked from the name's file now: the
    // same bytes, and the old file is not held.
    EXPECT_EQ(0, removedFilesHeldBy(view->servingPid())) << "the view reads on in the name's file";
    ::close(reader);
    EXPECT_EQ(contents, testfiles::readFile(path)) << "a new open reads the compressed file";
    EXPECT_EQ(0, removedFilesHeldBy(view->servingPid())) << "and the old file is released";

    // And back: expanded beneath the view, the view serves the plain file.
    ASSERT_TRUE(BVHFSUncompressor::expandInPlacePath(view->real("doc"), &error)) << error.description;
    EXPECT_EQ(contents, testfiles::readFile(path));
}

TEST_F(ViewLifetimeTest, AKilledViewFailsItsOpenFilesAndTheFolderCanBeMountedAgain)
{
    const auto contents = testfiles::compressibleBytes(300000, 22);
    compressedFile("doc", contents);
    mount();
    const std::string path = folder + "/doc";
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    view->kill();
    std::vector<uint8_t> bytes(4096);
    errno = 0;
    EXPECT_EQ(-1, ::pread(reader, bytes.data(), bytes.size(), 100000)) << "an error, never wrong bytes";
    EXPECT_EQ(ENOTCONN, errno);
    ::close(reader);
    struct stat st {};
    EXPECT_EQ(-1, ::stat(path.c_str(), &st));

    ASSERT_TRUE(view->unmount(true));
    view.reset();
    mount();
    EXPECT_EQ(contents, testfiles::readFile(path));
}

TEST_F(ViewLifetimeTest, AnUnmountWhileBusyDetachesLazilyAndOpenFilesKeepWorking)
{
    const auto contents = testfiles::compressibleBytes(300000, 23);
    compressedFile("doc", contents);
    mount();
    const std::string path = folder + "/doc";
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    EXPECT_FALSE(view->unmount(false)) << "busy";
    ASSERT_TRUE(view->unmount(true));
    EXPECT_FALSE(view->mounted());
    EXPECT_EQ(compressedfiles::State::Compressed, compressedfiles::stateOf(path)) << "the real folder is back";

    std::vector<uint8_t> bytes(contents.size());
    EXPECT_EQ(ssize_t(contents.size()), ::pread(reader, bytes.data(), bytes.size(), 0));
    EXPECT_EQ(contents, bytes);
    ::close(reader);
    EXPECT_EQ(0, view->waitForExit()) << "the view ends once its last file is closed";
}

// A stop can find the serving process down (killed, or ending because the
// folder was detached under it): the view still ended as it was told to,
// and says so, or a service manager marks its unit failed.
TEST_F(ViewLifetimeTest, AViewDetachedWhileItsServingProcessIsDownEndsWithoutFailure)
{
    mount();
    const pid_t server = view->nextServingPid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(0, ::kill(server, SIGSTOP));
    ASSERT_TRUE(view->unmount(true));
    ASSERT_EQ(0, ::kill(server, SIGKILL));
    EXPECT_EQ(0, view->waitForExit());
}

// Once a program closed a file it wrote through the view, nothing holds
// the real file open for writing: the engine compresses only files nobody
// writes, and the view would otherwise keep it away for good.
TEST_F(ViewLifetimeTest, AFileWrittenAndClosedIsHeldForWritingByNobody)
{
    compressedFile("compressed", testfiles::compressibleBytes(100000, 31));
    testfiles::writeFile(folder + "/plain", testfiles::compressibleBytes(5000, 32));
    mount();
    // A first open tells the kernel whether the view serves opens; it holds
    // to the answer for the rest of the mount, creates included.
    EXPECT_EQ(5000u, testfiles::readFile(folder + "/plain").size());
    const struct {
        const char* name;
        int flags;
    } cases[] = {
        {"new", O_WRONLY | O_CREAT | O_TRUNC},
        {"new-exclusive", O_RDWR | O_CREAT | O_EXCL},
        {"plain", O_WRONLY | O_CREAT | O_TRUNC},
        {"compressed", O_WRONLY | O_CREAT | O_APPEND},
        {"plain", O_WRONLY | O_APPEND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
        const std::string path = folder + "/" + c.name;
        const int fd = ::open(path.c_str(), c.flags, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(6, ::write(fd, "added\n", 6));
        ASSERT_EQ(0, ::close(fd));
        struct stat real {};
        ASSERT_EQ(0, ::stat(view->real(c.name).c_str(), &real));
        EXPECT_FALSE(BVFileUsage::hasWriter(real.st_dev, real.st_ino, false));
    }
}

// The kernel opens files without the view, so between a program's writes
// the view holds no writer, and the engine may compress the file: the
// next write expands it again before it goes through, and nothing is lost.
TEST_F(ViewLifetimeTest, AWriterThroughTheViewLosesNothingWhenTheEngineSwapsBetweenItsWrites)
{
    const auto contents = testfiles::compressibleBytes(400000, 24);
    testfiles::writeFile(folder + "/log", contents);
    mount();
    const std::string path = folder + "/log";
    const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(6, ::write(writer, "first\n", 6));

    CRError error;
    EXPECT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(view->real("log"), &error))
        << error.description;
    EXPECT_EQ(compressedfiles::State::Compressed, realState("log"));

    EXPECT_EQ(7, ::write(writer, "second\n", 7));
    EXPECT_EQ(compressedfiles::State::Plain, realState("log")) << "expanded for the write";
    ::close(writer);
    auto expected = contents;
    for (const char* line : {"first\n", "second\n"}) {
        expected.insert(expected.end(), line, line + std::strlen(line));
    }
    EXPECT_EQ(expected, testfiles::readFile(path));

    // Compressed again, and nothing is lost.
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(view->real("log"), &error))
        << error.description;
    EXPECT_EQ(expected, testfiles::readFile(path));
}

TEST_F(ViewLifetimeTest, AListingKeptByTheKernelGoesWhenTheFolderChangesBeneath)
{
    testfiles::writeFile(folder + "/first", std::string("1\n"));
    mount();
    EXPECT_EQ((std::vector<std::string> {"first"}), testfiles::folderEntries(folder));

    // As the helper does: beneath the view, never through it.
    compressedfiles::waitForNextTimestampTick();
    testfiles::writeFile(view->real("second"), std::string("2\n"));
    auto entries = testfiles::folderEntries(folder);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ((std::vector<std::string> {"first", "second"}), entries);
}

// A tree of many folders served with few descriptors: the view keeps no
// descriptor per folder it has seen, so `find` sees every file.
TEST_F(ViewLifetimeTest, FindSeesEveryFileOfManyFoldersWithFewDescriptors)
{
    constexpr int kFolders = 400;
    for (int i = 0; i < kFolders; ++i) {
        const std::string sub = folder + "/d" + std::to_string(i);
        ASSERT_EQ(0, ::mkdir(sub.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((sub + "/inner").c_str(), 0755));
        testfiles::writeFile(sub + "/inner/file", std::string("x"));
    }
    view = std::make_unique<MountedView>(folder, 64);  // soft and hard: it cannot raise them
    ASSERT_TRUE(view->mounted());

    FILE* listing = ::popen(("find '" + folder + "' -type f 2>&1").c_str(), "r");
    ASSERT_TRUE(listing);
    int files = 0;
    std::string complaints;
    char line[4096];
    while (std::fgets(line, sizeof line, listing)) {
        if (std::strstr(line, "/inner/file")) {
            ++files;
        } else {
            complaints += line;
        }
    }
    EXPECT_EQ(0, ::pclose(listing)) << complaints;
    EXPECT_EQ(kFolders, files) << complaints;
}

namespace {

// How many times the kill test kills the serving process: a few in every
// run; a long run asks for more (CRAMBLE_VIEW_KILLS=100).
int killsToMake()
{
    const char* asked = std::getenv("CRAMBLE_VIEW_KILLS");
    return asked && std::atoi(asked) > 0 ? std::atoi(asked) : 12;
}

constexpr long kFuseMagic = 0x65735546;

}  // namespace

// The process that serves a view is killed again and again while programs
// write through the view and the helper compresses beneath it: the folder
// never shows a raw image, programs get at worst a delay or an error, and
// every byte a writer was told it wrote is in place.
TEST_F(ViewLifetimeTest, AServingProcessKilledAgainAndAgainLosesNothingAndShowsNoRawFile)
{
    constexpr int kWriters = 4;
    constexpr int kFilesPerWriter = 2;
    struct File {
        std::string name;
        std::vector<uint8_t> model;  // what the file must hold
        std::mutex mutex;
    };
    std::vector<std::unique_ptr<File>> files;
    for (int i = 0; i < kWriters * kFilesPerWriter; ++i) {
        auto file = std::make_unique<File>();
        file->name = "file" + std::to_string(i);
        file->model = testfiles::compressibleBytes(100000 + 20000 * size_t(i), uint32_t(60 + i));
        compressedFile(file->name, file->model);
        files.push_back(std::move(file));
    }
    const auto sentinel = testfiles::compressibleBytes(300000, 59);
    compressedFile("sentinel", sentinel);
    mount();

    std::atomic<bool> stop {false};
    std::atomic<int> rawSeen {0}, wrongBytes {0}, writeErrors {0}, readErrors {0}, writes {0}, swaps {0};
    std::atomic<long> longestWaitMs {0};
    std::mutex errorsMutex;
    std::map<int, int> errorsSeen;  // errno: times
    auto noteError = [&] {
        const int error = errno;
        ++writeErrors;
        std::lock_guard lock(errorsMutex);
        ++errorsSeen[error];
    };
    auto noteWait = [&](std::chrono::steady_clock::time_point since) {
        const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
        long seen = longestWaitMs.load();
        while (ms > seen && !longestWaitMs.compare_exchange_weak(seen, ms)) {
        }
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            uint32_t seed = uint32_t(1000 + w);
            for (int round = 0; !stop; ++round) {
                File& file = *files[size_t(w * kFilesPerWriter + round % kFilesPerWriter)];
                std::lock_guard lock(file.mutex);
                seed = seed * 1103515245u + 12345u;
                const auto chunk = testfiles::compressibleBytes(1 + seed % 30000, seed);
                const auto began = std::chrono::steady_clock::now();
                const int fd = ::open((folder + "/" + file.name).c_str(), O_WRONLY);
                if (fd < 0) {
                    noteError();
                    continue;
                }
                // At the end the model knows; a write that failed is made
                // again at the same place.
                const ssize_t n = ::pwrite(fd, chunk.data(), chunk.size(), off_t(file.model.size()));
                if (n > 0) {
                    file.model.insert(file.model.end(), chunk.begin(), chunk.begin() + n);
                    ++writes;
                } else {
                    noteError();
                }
                ::close(fd);
                noteWait(began);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            for (auto& file : files) {
                CRError error;
                if (BVHFSCompressedFileRepresentation::compressInPlacePath(view->real(file->name), &error)) {
                    ++swaps;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    threads.emplace_back([&] {
        std::vector<uint8_t> bytes(sentinel.size());
        while (!stop) {
            const auto began = std::chrono::steady_clock::now();
            struct statfs volume {};
            if (::statfs(folder.c_str(), &volume) != 0 || volume.f_type != kFuseMagic) {
                ++rawSeen;
            }
            struct stat st {};
            if (::stat((folder + "/sentinel").c_str(), &st) == 0 && st.st_size != off_t(sentinel.size())) {
                ++rawSeen;
            }
            const int fd = ::open((folder + "/sentinel").c_str(), O_RDONLY);
            const ssize_t n = fd >= 0 ? ::pread(fd, bytes.data(), bytes.size(), 0) : -1;
            if (n < 0) {
                ++readErrors;
            } else if (!std::equal(bytes.begin(), bytes.begin() + n, sentinel.begin())) {
                ++wrongBytes;
            }
            if (fd >= 0) {
                ::close(fd);
            }
            noteWait(began);
        }
    });

    const int kills = killsToMake();
    std::mt19937 pauses(7);
    long restartTotalMs = 0, restartLongestMs = 0;
    int made = 0;
    std::string fault;
    auto servingPid = [&](pid_t other) { return view->nextServingPid(other); };
    for (; made < kills && fault.empty(); ++made) {
        // Writers at work between two kills (a few writes each, or two
        // seconds), then the kill at a moment of chance.
        const int before = writes + writeErrors;
        const auto waitedFrom = std::chrono::steady_clock::now();
        while (writes + writeErrors < before + kWriters * 2 &&
               std::chrono::steady_clock::now() - waitedFrom < std::chrono::seconds(2)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauses() % 40));
        const pid_t server = servingPid(-1);
        if (server <= 0) {
            fault = "no serving process before kill " + std::to_string(made);
            break;
        }
        const auto killed = std::chrono::steady_clock::now();
        ::kill(server, SIGKILL);
        if (servingPid(server) <= 0) {
            fault = "no new serving process after kill " + std::to_string(made);
            break;
        }
        const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count());
        restartTotalMs += ms;
        restartLongestMs = std::max(restartLongestMs, ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ("", fault);

    std::cout << "kills " << made << ", new serving process after " << restartTotalMs / std::max(made, 1)
              << " ms on average (longest " << restartLongestMs << " ms); writes " << writes.load() << " ("
              << writeErrors.load() << " failed), swaps beneath " << swaps.load() << ", sentinel read errors "
              << readErrors.load() << ", longest wait of a program " << longestWaitMs.load() << " ms; errors:";
    for (const auto& [error, times] : errorsSeen) {
        std::cout << " " << std::strerror(error) << " x" << times;
    }
    std::cout << "\n";
    EXPECT_EQ(0, rawSeen.load()) << "the folder showed its raw files";
    EXPECT_EQ(0, wrongBytes.load()) << "a reader got wrong bytes";
    EXPECT_GT(writes.load(), 0);
    for (auto& file : files) {
        EXPECT_EQ(file->model, testfiles::readFile(folder + "/" + file->name)) << file->name;
        EXPECT_EQ(file->model, compressedfiles::contentsOf(view->real(file->name))) << file->name << ", beneath";
    }
    EXPECT_TRUE(view->mounted());
}

// The keeper killed alone: its serving process becomes the keeper and
// starts a new serving process; the folder stays served throughout, and a
// serving process killed after that is replaced again.
TEST_F(ViewLifetimeTest, AKeeperKilledAloneIsReplacedByTheProcessItKept)
{
    const auto contents = testfiles::compressibleBytes(300000, 25);
    compressedFile("doc", contents);
    mount();
    const std::string path = folder + "/doc";
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    const pid_t server = view->servingPid();
    ASSERT_GT(server, 0);
    ::kill(view->pid(), SIGKILL);
    view->waitForExit();
    // The serving process takes over as keeper, with a serving process of its own.
    auto childOf = [](pid_t parent) {
        pid_t child = -1;
        std::ifstream("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children") >> child;
        return child;
    };
    pid_t next = -1;
    for (int i = 0; i < 1000 && next <= 0; ++i) {
        next = childOf(server);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(next, 0) << "the serving process did not take over";
    EXPECT_EQ(contents, testfiles::readFile(path));
    std::vector<uint8_t> bytes(contents.size());
    EXPECT_EQ(ssize_t(contents.size()), ::pread(reader, bytes.data(), bytes.size(), 0));
    EXPECT_EQ(contents, bytes);

    ::kill(next, SIGKILL);
    EXPECT_EQ(contents, testfiles::readFile(path)) << "and a new serving process after that";
    ::close(reader);

    ASSERT_TRUE(view->unmount(true));
    for (int i = 0; i < 1000 && !MountedView::processGone(server); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(MountedView::processGone(server)) << "the new keeper ends with its mount";
}

// A file a killed serving process had open is opened again by the next one
// when next used, and is then that process's open file as any other: once
// its name is gone, fstat still answers for it, with the number it showed.
TEST_F(ViewLifetimeTest, AFileOpenedAgainAfterAKillKeepsItsStatusOnceItsNameIsGone)
{
    const auto contents = testfiles::compressibleBytes(200000, 27);
    compressedFile("held", contents);
    mount();
    const std::string path = folder + "/held";
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct statx before {};
    ASSERT_EQ(0, ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_INO | STATX_SIZE, &before));

    const pid_t server = view->servingPid();
    ASSERT_GT(server, 0);
    ::kill(server, SIGKILL);
    const pid_t next = view->nextServingPid(server);
    ASSERT_GT(next, 0);
    ASSERT_NE(server, next);
    // Nothing was read before: this read reaches the new process, which
    // opens the file again.
    std::vector<uint8_t> head(5);
    ASSERT_EQ(5, ::pread(fd, head.data(), head.size(), 0));
    ASSERT_EQ(0, ::unlink(path.c_str()));

    struct statx after {};
    EXPECT_EQ(0, ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_INO | STATX_SIZE, &after))
        << std::strerror(errno);
    EXPECT_EQ(uint64_t(contents.size()), after.stx_size);
    EXPECT_EQ(before.stx_ino, after.stx_ino);
    std::vector<uint8_t> bytes(contents.size());
    EXPECT_EQ(ssize_t(contents.size()), ::pread(fd, bytes.data(), bytes.size(), 0));
    EXPECT_EQ(contents, bytes);
    ::close(fd);
}

// A process taking over answers the kernel as the first one did: the
// kernel kept that one's settings. Where it served opens (an older build,
// whose tables have no decisions), the kernel truncates at an open and
// sends no truncation, so the process taking over serves opens too, or
// `echo short > file` keeps the old tail.
TEST_F(ViewLifetimeTest, AProcessTakingOverServesOpensWhereTheFirstServedThem)
{
    const auto contents = testfiles::compressibleBytes(200000, 29);
    const struct {
        const char* name;
        bool firstServed;  // the tables made to say so
    } cases[] = {{"the first served opens (an older build)", true}, {"as the first answered", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view.reset();
        compressedFile("file", contents);
        mount();
        pid_t server = -1;
        std::unique_ptr<ViewTableMemory> tables;
        for (int i = 0; i < 2000 && !(tables && tables->header().connection.initLength != 0); ++i) {
            server = view->servingPid();
            tables = server > 0 ? tablesOf(server) : nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(tables) << "no serving process with tables";
        // No open reached the view yet: the kernel sends the next one.
        const bool declined = tables->header().connection.decisions & ViewTableMemory::kOpensDeclined;
        if (c.firstServed) {
            tables->header().connection.decisions = 0;
        }

        ::kill(server, SIGKILL);
        pid_t next = -1;
        for (int i = 0; i < 2000 && (next <= 0 || next == server); ++i) {
            next = view->servingPid();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GT(next, 0);
        ASSERT_NE(server, next);

        const std::string path = folder + "/file";
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(c.firstServed || !declined ? 1u : 0u, openFileHandles(*tables)) << "opens served";
        std::vector<uint8_t> head(5);
        EXPECT_EQ(5, ::pread(fd, head.data(), head.size(), 0));
        EXPECT_EQ(std::vector<uint8_t>(contents.begin(), contents.begin() + 5), head);
        ::close(fd);
        const int written = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(written, 0) << std::strerror(errno);
        EXPECT_EQ(6, ::write(written, "short\n", 6));
        ::close(written);
        EXPECT_EQ(std::vector<uint8_t>({'s', 'h', 'o', 'r', 't', '\n'}), testfiles::readFile(path));
        tables.reset();
        view.reset();
        ::unlink(path.c_str());
    }
}

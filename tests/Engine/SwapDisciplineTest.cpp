// Other programs' changes around a swap: writers that come in while the file
// is being swapped, writers the open-file scan cannot see, editors that save
// by rename, and folders swapped for links. Real processes, real files.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <utility>

#include "BVCompressionBatch.h"
#include "BVExpansionBatch.h"
#include "BVHFSUncompressor.h"
#include "EngineFixture.h"
#include "HFSFileLayer.h"
#include "ReadLease.h"
#include "StandInFileLayers.h"

namespace {

using Representation = BVHFSCompressedFileRepresentation;
using Step = Representation::SaveStep;
using Op = FaultyFileLayer::Operation;
using compressedfiles::State;
using compressedfiles::stateOf;

const std::vector<uint8_t> kEdit = {'E', 'D', 'I', 'T'};

std::vector<uint8_t> appended(std::vector<uint8_t> bytes, const std::vector<uint8_t>& more)
{
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

// Blocks the lease-break signal and SIGCHLD on this thread, so a test can
// wait for whichever comes first instead of sleeping.
class SignalWait {
public:
    SignalWait()
    {
        sigemptyset(&set_);
        sigaddset(&set_, ReadLease::breakSignal());
        sigaddset(&set_, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    }
    ~SignalWait()
    {
        // Drop whatever is still pending before unblocking.
        const struct timespec none {};
        while (::sigtimedwait(&set_, nullptr, &none) > 0) {
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    // The signal that came, or 0 after the time-out.
    int next(int seconds = 30) const
    {
        const struct timespec limit {seconds, 0};
        const int signal = ::sigtimedwait(&set_, nullptr, &limit);
        return signal > 0 ? signal : 0;
    }

private:
    sigset_t set_ {};
    sigset_t previous_ {};
};

// A program that opens the file for writing, appends, and closes it, at the
// moment it is started. Waits until it has written or the engine's lease
// holds it up.
pid_t startEdit(const std::string& path, const SignalWait& signals)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        const bool wrote = fd >= 0 && ::write(fd, kEdit.data(), kEdit.size()) == ssize_t(kEdit.size());
        ::_exit(wrote && ::close(fd) == 0 ? 0 : 1);
    }
    signals.next();
    return child;
}

bool editSucceeded(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process that keeps the file open for writing, in one of the ways the
// open-file scan used to miss, until the guard ends; or, for AccessCheckOnly,
// open with access mode 3, which can neither read nor write.
class Writer {
public:
    enum class Kind { Plain, ReadBelowWrite, SharedMappingOnly, OtherUser, AccessCheckOnly };

    Writer(const std::string& path, Kind kind, uid_t otherUser = 65534)
    {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            bool holding = false;
            if (kind == Kind::OtherUser && (::setresgid(otherUser, otherUser, otherUser) != 0 ||
                                            ::setresuid(otherUser, otherUser, otherUser) != 0)) {
                ::_exit(1);
            }
            if (kind == Kind::ReadBelowWrite) {
                holding = ::open(path.c_str(), O_RDONLY) >= 0 && ::open(path.c_str(), O_WRONLY) >= 0;
            } else if (kind == Kind::AccessCheckOnly) {
                holding = ::open(path.c_str(), O_WRONLY | O_RDWR) >= 0;
            } else if (kind == Kind::SharedMappingOnly) {
                const int fd = ::open(path.c_str(), O_RDWR);
                void* map = fd >= 0 ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
                holding = map != MAP_FAILED && ::close(fd) == 0;
            } else {
                holding = ::open(path.c_str(), O_WRONLY) >= 0;
            }
            char c = holding ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release_[0], &c, 1);
            ::_exit(0);
        }
        char c = 0;
        (void)!::read(ready[0], &c, 1);
        holding_ = c == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~Writer()
    {
        (void)!::write(release_[1], "x", 1);
        ::waitpid(pid_, nullptr, 0);
        ::close(release_[0]);
        ::close(release_[1]);
    }
    bool holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool holding_ = false;
};

// Runs the body in a child process as another user; answers its exit code.
int asUser(uid_t user, const std::function<bool()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
            ::_exit(2);
        }
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

class SwapDisciplineTest : public EngineTest {
protected:
    FaultyFileLayer layer;

    void useNameExchange(bool supported)
    {
        layer.clear();
        layer.setExchangeNamesSupported(supported);
        HFSFileLayer::setCurrent(&layer);
    }
    void TearDown() override
    {
        HFSFileLayer::setCurrent(nullptr);
        EngineTest::TearDown();
    }
};

// A program that opens, writes and closes the file in the moment between the
// last check and the swap: its bytes end up in the file under the name, and
// no success is reported.
TEST_F(SwapDisciplineTest, AnEditInTheSwapWindowIsKept)
{
    const auto data = testfiles::compressibleBytes(150000);
    for (bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "names exchanged" : "moved aside");
        useNameExchange(exchange);
        const std::string path = makeFile("compress-" + std::to_string(exchange), data);
        SignalWait signals;
        pid_t editor = -1;
        Representation::setSaveStepHookForTesting([&](Step step) {
            if (step == Step::CriticalSectionEntered) {
                editor = startEdit(path, signals);
            }
        });
        EXPECT_FALSE(Representation::compressInPlacePath(path));
        Representation::setSaveStepHookForTesting({});
        EXPECT_TRUE(editSucceeded(editor));
        expectLeftAlone(path, appended(data, kEdit));
        for (const auto& name : testfiles::folderEntries(folder.path())) {
            EXPECT_EQ(name.find("crambler-kept"), std::string::npos) << "nothing to keep aside";
        }
    }
}

// The same inside a batch: the batch's flush and record do not stand in for
// the check of each file just before its own swap. The edited file keeps
// its edit; the batch's other files are compressed.
TEST_F(SwapDisciplineTest, AnEditInOneSwapWindowOfABatchIsKept)
{
    const auto data = testfiles::compressibleBytes(150000);
    for (bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "names exchanged" : "moved aside");
        useNameExchange(exchange);
        std::vector<BVCompressionBatch::File> files(3);
        std::vector<BVCompressionBatch::File*> batch;
        for (size_t k = 0; k < files.size(); ++k) {
            files[k].path = makeFile("batch-" + std::to_string(exchange) + "-" + std::to_string(k), data);
            batch.push_back(&files[k]);
        }
        SignalWait signals;
        pid_t editor = -1;
        int entered = 0;
        Representation::setSaveStepHookForTesting([&](Step step) {
            if (step == Step::CriticalSectionEntered && ++entered == 2) {
                editor = startEdit(files[1].path, signals);
            }
        });
        for (auto& file : files) {
            BVCompressionBatch::prepare(file, nullptr);
        }
        BVCompressionBatch::commit(batch, nullptr);
        Representation::setSaveStepHookForTesting({});
        EXPECT_TRUE(files[0].success);
        EXPECT_FALSE(files[1].success);
        EXPECT_TRUE(files[2].success);
        EXPECT_TRUE(editSucceeded(editor));
        expectLeftAlone(files[1].path, appended(data, kEdit));
        for (size_t k : {0, 2}) {
            EXPECT_EQ(State::Compressed, stateOf(files[k].path));
            EXPECT_EQ(data, compressedfiles::contentsOf(files[k].path).value_or(std::vector<uint8_t>{}));
        }
        for (const auto& name : testfiles::folderEntries(folder.path())) {
            EXPECT_EQ(name.find("crambler-kept"), std::string::npos) << "nothing to keep aside";
        }
    }
}

TEST_F(SwapDisciplineTest, AnEditInTheExpandersSwapWindowIsKept)
{
    const auto data = testfiles::compressibleBytes(150000);
    for (bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "names exchanged" : "moved aside");
        const std::string path = makeFile("expand-" + std::to_string(exchange), data);
        ASSERT_TRUE(Representation::compressInPlacePath(path));
        const auto image = compressedfiles::imageOf(path);
        useNameExchange(exchange);
        SignalWait signals;
        pid_t editor = -1;
        // The expanded file is named just before the swap, after the checks.
        layer.setHook(Op::Link, [&] {
            if (editor < 0) {
                editor = startEdit(path, signals);
            }
        });
        EXPECT_FALSE(BVHFSUncompressor::expandInPlacePath(path));
        layer.clear();
        EXPECT_TRUE(editSucceeded(editor));
        // What the writer appended follows the image, which is not lost.
        EXPECT_EQ(appended(image, kEdit), testfiles::readFile(path));
        EXPECT_TRUE(leftovers().empty());
    }
}

// A batch holds its expansions open while the others are prepared and
// flushed: an edit made meanwhile, or in one file's swap window, keeps that
// file as the editor left it, and the rest of the batch is expanded.
TEST_F(SwapDisciplineTest, AnEditWhileABatchWaitsIsKept)
{
    const auto data = testfiles::compressibleBytes(60000);
    for (bool inSwapWindow : {false, true}) {
        SCOPED_TRACE(inSwapWindow ? "in the swap window" : "before the flush");
        useNameExchange(true);
        std::vector<std::string> paths;
        for (int k = 0; k < 3; ++k) {
            paths.push_back(makeFile("batch-" + std::to_string(inSwapWindow) + "-" + std::to_string(k), data));
            ASSERT_TRUE(Representation::compressInPlacePath(paths.back()));
        }
        const std::string& edited = paths[1];
        const auto image = compressedfiles::imageOf(edited);
        BVExpansionBatch batch;
        std::vector<std::shared_ptr<BVHFSUncompressor::Pending>> pending;
        for (const auto& path : paths) {
            pending.push_back(BVHFSUncompressor::prepareInPlacePath(path));
            ASSERT_TRUE(pending.back());
            batch.add(pending.back());
        }
        SignalWait signals;
        pid_t editor = -1;
        int links = 0;
        if (inSwapWindow) {
            // The second file's replacement is named just before its swap.
            layer.setHook(Op::Link, [&] {
                if (++links == 2) {
                    editor = startEdit(edited, signals);
                }
            });
        } else {
            editor = startEdit(edited, signals);
        }
        batch.commit();
        layer.clear();
        EXPECT_TRUE(editSucceeded(editor));
        EXPECT_TRUE(pending[0]->swapped());
        EXPECT_FALSE(pending[1]->swapped());
        EXPECT_TRUE(pending[2]->swapped());
        EXPECT_EQ(appended(image, kEdit), testfiles::readFile(edited));
        for (const std::string& path : {paths[0], paths[2]}) {
            EXPECT_EQ(State::Plain, stateOf(path));
            EXPECT_EQ(data, testfiles::readFile(path));
        }
        pending.clear();
        EXPECT_TRUE(leftovers().empty());
    }
}

// Bytes appended after the expander read the image, before its swap.
TEST_F(SwapDisciplineTest, BytesAppendedWhileExpandingAreNotDiscarded)
{
    const auto data = testfiles::compressibleBytes(150000);
    const std::string path = makeFile("file", data);
    ASSERT_TRUE(Representation::compressInPlacePath(path));
    const auto image = compressedfiles::imageOf(path);
    useNameExchange(true);
    // The expanded copy is flushed once every block is written.
    layer.setHook(Op::Sync, [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(ssize_t(kEdit.size()), ::write(fd, kEdit.data(), kEdit.size()));
        ::close(fd);
    });
    EXPECT_FALSE(BVHFSUncompressor::expandInPlacePath(path));
    layer.clear();
    EXPECT_EQ(appended(image, kEdit), testfiles::readFile(path));
    EXPECT_TRUE(logged("**** File " + path + " modified while expanding, aborting"));
    EXPECT_TRUE(leftovers().empty());
}

// Another compressed file saved over the name after the expander opened the
// file: the image is checked against its own file's header, so the run ends
// as a change, not as a damaged image, and the newer file is left as it is.
TEST_F(SwapDisciplineTest, AFileSavedOverTheNameWhileExpandingIsNotCalledDamaged)
{
    const auto data = testfiles::compressibleBytes(150000);
    const auto theirs = testfiles::compressibleBytes(90000, 3);
    const std::string path = makeFile("file", data);
    const std::string saved = makeFile("saved", theirs);
    ASSERT_TRUE(Representation::compressInPlacePath(path));
    ASSERT_TRUE(Representation::compressInPlacePath(saved));
    const auto theirImage = compressedfiles::imageOf(saved);
    useNameExchange(true);
    layer.setHook(Op::OpenResourceFork, [&] { ::rename(saved.c_str(), path.c_str()); });
    CRError error;
    EXPECT_FALSE(BVHFSUncompressor::expandInPlacePath(path, &error));
    layer.clear();
    EXPECT_NE(706, error.code) << "a sound image is not damaged";
    EXPECT_TRUE(logged("**** File " + path + " modified while expanding, aborting"));
    EXPECT_EQ(State::Compressed, stateOf(path));
    EXPECT_EQ(theirImage, compressedfiles::imageOf(path));
    EXPECT_TRUE(leftovers().empty());
}

// Writers that hold the file open in ways the scan used to miss: neither
// compression nor expansion goes ahead.
TEST_F(SwapDisciplineTest, HiddenWritersStopBothSwaps)
{
    const auto data = testfiles::compressibleBytes(100000);
    const struct {
        const char* name;
        Writer::Kind kind;
    } cases[] = {
        {"a read descriptor below a write descriptor", Writer::Kind::ReadBelowWrite},
        {"a writable shared mapping whose descriptor was closed", Writer::Kind::SharedMappingOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plain = makeFile(std::string("plain ") + c.name, data);
        {
            Writer writer(plain, c.kind);
            ASSERT_TRUE(writer.holding());
            EXPECT_FALSE(Representation::compressInPlacePath(plain));
        }
        expectLeftAlone(plain, data);

        const std::string compressed = makeFile(std::string("compressed ") + c.name, data);
        ASSERT_TRUE(Representation::compressInPlacePath(compressed));
        const auto image = compressedfiles::imageOf(compressed);
        {
            Writer writer(compressed, c.kind);
            ASSERT_TRUE(writer.holding());
            EXPECT_FALSE(BVHFSUncompressor::expandInPlacePath(compressed));
        }
        EXPECT_EQ(State::Compressed, stateOf(compressed));
        EXPECT_EQ(image, compressedfiles::imageOf(compressed));
        EXPECT_TRUE(leftovers().empty());
    }
}

// While the lease holds, the kernel vouches that nobody writes the file, and
// the costly scan of /proc is not run: a descriptor that cannot write, which
// the scan would count as a writer for its access mode, holds neither swap
// back.
TEST_F(SwapDisciplineTest, UnderALeaseOnlyRealWritersCount)
{
    const auto data = testfiles::compressibleBytes(100000);
    const std::string path = makeFile("file", data);
    {
        Writer holder(path, Writer::Kind::AccessCheckOnly);
        ASSERT_TRUE(holder.holding());
        EXPECT_TRUE(Representation::compressInPlacePath(path));
        EXPECT_EQ(State::Compressed, stateOf(path));
    }
    {
        Writer holder(path, Writer::Kind::AccessCheckOnly);
        ASSERT_TRUE(holder.holding());
        EXPECT_TRUE(BVHFSUncompressor::expandInPlacePath(path));
    }
    EXPECT_EQ(State::Plain, stateOf(path));
    EXPECT_EQ(data, testfiles::readFile(path));
    EXPECT_TRUE(leftovers().empty());
}

// Run by a user who cannot see another user's processes in /proc, the
// engine still does not swap a file that user holds open for writing.
TEST_F(SwapDisciplineTest, AnotherUsersWriterStopsTheSwap)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two other users";
    }
    const uid_t owner = 64000, other = 64001;
    const std::string home = folder / "home";
    ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, ::chown(home.c_str(), owner, owner));
    ASSERT_EQ(0, ::chmod(folder.path().c_str(), 0755));
    const std::string tmp = home + "/tmp";
    const auto data = testfiles::compressibleBytes(100000);
    const std::string path = home + "/shared.txt";
    testfiles::writeFile(path, data);
    ASSERT_EQ(0, ::chown(path.c_str(), owner, owner));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0666));

    Writer writer(path, Writer::Kind::OtherUser, other);
    ASSERT_TRUE(writer.holding());
    const int compressed = asUser(owner, [&] {
        ::mkdir(tmp.c_str(), 0700);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        return Representation::compressInPlacePath(path);
    });
    EXPECT_EQ(1, compressed) << "refused, not compressed";
    EXPECT_EQ(State::Plain, stateOf(path));
    EXPECT_EQ(data, testfiles::readFile(path));
}

// An editor's save by rename, made while the file is being swapped, wins,
// whether the names can be exchanged or the file must be moved aside; also
// when the save lands after the file was moved aside.
TEST_F(SwapDisciplineTest, AnEditorsSaveByRenameWins)
{
    const auto data = testfiles::compressibleBytes(120000);
    const auto theirs = testfiles::compressibleBytes(5000, 9);
    const struct {
        const char* name;
        bool exchange;
        Step when;
        const char* keptAside;  // the examined file, kept beside theirs
    } cases[] = {
        {"exchange, before the swap", true, Step::CriticalSectionEntered, nullptr},
        {"move aside, before the swap", false, Step::CriticalSectionEntered, nullptr},
        {"move aside, between the two renames", false, Step::Renamed, ".crambler-kept-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string documents = folder / c.name;
        ASSERT_EQ(0, ::mkdir(documents.c_str(), 0755));
        const std::string path = documents + "/doc";
        testfiles::writeFile(path, data);
        useNameExchange(c.exchange);
        Representation::setSaveStepHookForTesting([&](Step step) {
            if (step == c.when) {
                testfiles::writeFile(documents + "/doc.new", theirs);
                ::rename((documents + "/doc.new").c_str(), path.c_str());
            }
        });
        EXPECT_FALSE(Representation::compressInPlacePath(path));
        Representation::setSaveStepHookForTesting({});
        EXPECT_EQ(State::Plain, stateOf(path));
        EXPECT_EQ(theirs, testfiles::readFile(path)) << "the newer version wins";
        std::vector<std::string> expected = {"doc"};
        if (c.keptAside) {
            expected.push_back(std::string("doc") + c.keptAside);
            EXPECT_EQ(data, testfiles::readFile(path + c.keptAside));
        }
        auto entries = testfiles::folderEntries(documents);
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(expected, entries);
        EXPECT_TRUE(leftovers().empty());
    }
}

// With its folder swapped for a link to a root-only folder just after the
// swap, a run must not hand the user's owner and mode to the file the link
// leads to, nor set the compressed flag on it.
TEST_F(SwapDisciplineTest, AFolderSwappedForALinkRedirectsNothing)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to own the unrelated file";
    }
    const auto data = testfiles::compressibleBytes(100000);
    const auto secretBytes = testfiles::compressibleBytes(70000, 5);
    for (bool expanding : {false, true}) {
        SCOPED_TRACE(expanding ? "expand" : "compress");
        const std::string root = folder / (expanding ? "expanding" : "compressing");
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
        const std::string documents = root + "/Documents";
        const std::string secret = root + "/secret";
        ASSERT_EQ(0, ::mkdir(documents.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(secret.c_str(), 0700));
        const std::string path = documents + "/report.txt";
        testfiles::writeFile(path, data);
        testfiles::writeFile(secret + "/report.txt", secretBytes);
        ASSERT_EQ(0, ::chmod((secret + "/report.txt").c_str(), 0600));
        auto swapFolder = [&] {
            ::rename(documents.c_str(), (documents + ".moved").c_str());
            ::symlink(secret.c_str(), documents.c_str());
        };
        useNameExchange(true);
        if (!expanding) {
            ASSERT_EQ(0, ::chown(path.c_str(), 1000, 1000));
            ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
            Representation::setSaveStepHookForTesting([&](Step step) {
                if (step == Step::CriticalSectionExited) {
                    swapFolder();
                }
            });
            // A marker installed with the compressed file, as the signature is.
            const auto marker = [](uint64_t size) {
                const std::string text = std::to_string(size);
                return Representation::Attributes{{"com.brisvalenton.test", {text.begin(), text.end()}}};
            };
            EXPECT_TRUE(Representation::compressInPlacePath(path, nullptr, nullptr, nullptr, nullptr, marker));
            Representation::setSaveStepHookForTesting({});
            const std::string moved = documents + ".moved/report.txt";
            std::vector<uint8_t> value;
            EXPECT_EQ(0, HFSFileLayer::current().getAttribute(moved, "com.brisvalenton.test", &value));
            EXPECT_EQ(std::to_string(data.size()), std::string(value.begin(), value.end()));
            EXPECT_NE(0, HFSFileLayer::current().getAttribute(secret + "/report.txt", "com.brisvalenton.test", nullptr));
            EXPECT_EQ(State::Compressed, stateOf(moved));
            struct stat st {};
            ASSERT_EQ(0, ::lstat(moved.c_str(), &st));
            EXPECT_EQ(1000u, st.st_uid);
            EXPECT_EQ(0666u, st.st_mode & 07777);
        } else {
            // An interrupted compression: image and header, no flag. The
            // repair sets the flag on the file it examined.
            auto representation = Representation::createFromData(data);
            ASSERT_TRUE(representation);
            testfiles::writeFile(path, std::string());
            ASSERT_TRUE(Representation::simpleCopyFile(representation->compressedDataFileName(),
                                                       Representation::resourceForkPathOf(path)));
            const auto& header = representation->decmpfsData();
            ASSERT_EQ(0, HFSFileLayer::current().setAttribute(path, "com.apple.decmpfs", header.data(),
                                                              header.size()));
            bool swapped = false;
            layer.setHook(Op::SetFlags, [&] {
                if (!std::exchange(swapped, true)) {
                    swapFolder();
                }
            });
            EXPECT_FALSE(BVHFSUncompressor::expandInPlacePath(path, nullptr, nullptr, nullptr, true))
                << "the name no longer leads to the file examined";
            layer.clear();
            const auto contents = compressedfiles::contentsOf(documents + ".moved/report.txt");
            EXPECT_EQ(data, contents) << "the user's file stays whole";
        }
        struct stat st {};
        ASSERT_EQ(0, ::lstat((secret + "/report.txt").c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(State::Plain, stateOf(secret + "/report.txt")) << "no compressed flag on the unrelated file";
        EXPECT_EQ(secretBytes, testfiles::readFile(secret + "/report.txt"));
    }
}

}  // namespace

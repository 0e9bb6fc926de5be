/*
 * Runs compression and expansion in place on real files and checks what is left on disk: contents,
 * mode, times, attributes, inode and stray temporary files. The path under test has two halves,
 * building an image from the source and then saving it over the file, and the tests step in
 * between or during them. They do so through a save step hook, which runs a lambda at a named
 * point, and through file layers installed for a scope, which make a chosen operation fail or
 * change what the volume can do. Hooks and layers are shared by the whole process, so they have to
 * be in place before the call they are meant to affect.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "BVFileManager.h"
#include "BVHFSUncompressor.h"
#include "CRExtendedAttributesHelper.h"
#include "EngineFixture.h"
#include "HFSCompression.h"
#include "HFSFileLayer.h"
#include "StandInFileLayers.h"

namespace {

using Representation = BVHFSCompressedFileRepresentation;
using Op = FaultyFileLayer::Operation;
using compressedfiles::State;
using compressedfiles::stateOf;

// Compressible bytes with one 64 KiB block of noise at index randomBlock. The block has to lie
// wholly inside size, or the copy runs past the end. With 20 * 65536 bytes and index 13, the noise
// fills offsets 851968 to 917503.
std::vector<uint8_t> mixed(size_t size, size_t randomBlock)
{
    auto bytes = testfiles::compressibleBytes(size);
    const auto noise = testfiles::randomBytes(65536, 7);
    std::copy(noise.begin(), noise.end(), bytes.begin() + long(randomBlock * 65536));
    return bytes;
}

// A child process that holds the file open (for writing or reading) until
// the guard ends.
class FileHolder {
public:
    // Returns only after the child has tried its open: the read on ready blocks until the child's
    // byte arrives. Without that handshake the test could go on before the file is held.
    FileHolder(const std::string& path, int flags)
    {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) {
            return;
        }
        // A process of its own, so that the file is open somewhere other than in the process that
        // does the compressing. The child leaves by _exit, which skips the exit handlers and
        // buffered output it inherited from the test program.
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), flags);
            char c = fd >= 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release_[0], &c, 1);
            ::_exit(0);
        }
        char c = 0;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // The byte ends the child's blocking read, and its exit closes the file. Waiting for the child
    // reaps it and makes sure that the file is no longer held when the destructor returns.
    ~FileHolder()
    {
        (void)!::write(release_[1], "x", 1);
        ::waitpid(pid_, nullptr, 0);
        ::close(release_[0]);
        ::close(release_[1]);
    }

private:
    pid_t pid_ = -1;
    // The pipe that keeps the child waiting: the child reads from the first end, the parent writes
    // to the second when the guard ends.
    int release_[2] = {-1, -1};
};

class CompressInPlaceTest : public EngineTest {};

// A full round trip for each size. 65535, 65536 and 65537 lie around the 64 KiB block boundary,
// 131072 is exactly two blocks, and 1000001 is fifteen full blocks and a last one of 16961 bytes.
TEST_F(CompressInPlaceTest, SizesRoundTripKeepingAttributesAndDroppingMarkers)
{
    // The smallest first: three blocks of text compress into one data block
    // and, on ext4, one block of attributes.
    for (size_t size : {size_t(12288), size_t(65535), size_t(65536), size_t(65537), size_t(131072), size_t(1000001)}) {
        SCOPED_TRACE(size);
        const auto data = testfiles::compressibleBytes(size, uint32_t(size));
        const std::string path = makeFile("file-" + std::to_string(size), data);
        ::chmod(path.c_str(), 0640);
        // Access time first, then modification time. The nanoseconds are not zero, so that a copy
        // which keeps only whole seconds is noticed.
        const struct timespec times[2] = {{1000000, 5}, {2000000, 7}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        ASSERT_EQ(0, HFSFileLayer::current().setAttribute(path, "user.keep", "kept", 4));

        uint64_t saved = 0, uncompressed = 0;
        CRError error;
        ASSERT_TRUE(Representation::compressInPlacePath(path, &error, &saved, &uncompressed)) << error.description;
        EXPECT_EQ(State::Compressed, stateOf(path));
        EXPECT_EQ(size, uncompressed);
        // The floor is set by the smallest file: 12288 bytes are three blocks of 4096, and two
        // remain after compression, which saves one block.
        EXPECT_GE(saved, 4096u);
        EXPECT_EQ(data, compressedfiles::contentsOf(path));
        struct stat st {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 07777);
        EXPECT_EQ(2000000, st.st_mtim.tv_sec);
        EXPECT_EQ(7, st.st_mtim.tv_nsec);
        EXPECT_EQ(0, HFSFileLayer::current().getAttribute(path, "user.keep", nullptr));
        // Puts a signature on the compressed file, so that the expansion has a marker to drop.
        // Without it the check for a missing signature below would pass for a file that had none
        // to begin with.
        ASSERT_TRUE(CRExtendedAttributesHelper::setCompressionSignature(
            CRCompressionSignature::signatureWithUncompressedSize(size), path));

        ASSERT_TRUE(BVHFSUncompressor::expandInPlacePath(path, &error)) << error.description;
        // From here the contents are read with plain file reads, which see the real bytes again
        // only once the file is expanded.
        EXPECT_EQ(State::Plain, stateOf(path));
        EXPECT_EQ(data, testfiles::readFile(path));
        ASSERT_EQ(0, ::lstat(path.c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 07777);
        EXPECT_EQ(2000000, st.st_mtim.tv_sec);
        std::vector<uint8_t> kept;
        ASSERT_EQ(0, HFSFileLayer::current().getAttribute(path, "user.keep", &kept));
        EXPECT_EQ(std::vector<uint8_t>({'k', 'e', 'p', 't'}), kept);
        EXPECT_FALSE(CRExtendedAttributesHelper::compressionSignatureAtPath(path)) << "markers are dropped";
        EXPECT_TRUE(leftovers().empty());
    }
}

// The saving is counted in allocated blocks, not in file length. st_blocks is in units of 512
// bytes whatever the file system's block size, hence the factor in the comparison.
TEST_F(CompressInPlaceTest, SavedSpaceIsTheDropInAllocation)
{
    const std::string path = makeFile("big", testfiles::compressibleBytes(2000 * 512));
    struct stat before {};
    ::lstat(path.c_str(), &before);
    // Starts at an arbitrary value, so that a call which succeeds without filling the slot fails
    // the comparison.
    uint64_t saved = 12345;
    ASSERT_TRUE(Representation::compressInPlacePath(path, nullptr, &saved));
    struct stat after {};
    ::lstat(path.c_str(), &after);
    EXPECT_EQ(uint64_t(before.st_blocks - after.st_blocks) * 512, saved);
}

// One block that does not compress is enough to refuse the whole file: the second case has
// nineteen good blocks and one of noise, and gets the same error as pure noise. The source has to
// come through with its bytes unchanged.
TEST_F(CompressInPlaceTest, IncompressibleDataIsRefusedWith704)
{
    const struct {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {
        {"random", testfiles::randomBytes(65536)},
        {"one bad block", mixed(20 * 65536, 13)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = makeFile(c.name, c.data);
        CRError error;
        EXPECT_FALSE(Representation::compressInPlacePath(path, &error));
        EXPECT_EQ(704, error.code);
        EXPECT_EQ("com.brisvalenton.cramble.hfs", error.domain);
        EXPECT_EQ("Source data cannot be compressed", error.description);
        EXPECT_EQ(c.data, testfiles::readFile(path));
        EXPECT_TRUE(leftovers().empty()) << "no image left behind";
    }
}

// Exercises only the building half, so nothing is swapped and each refusal comes from looking at
// the source. The code tells the kind: 702 for a source that cannot be examined or opened, 703 for
// one already compressed, 701 for one reported as locked. A symbolic link is refused with the lock
// message too, although nobody holds a lock on it.
TEST_F(CompressInPlaceTest, BuilderRefusals)
{
    const std::string plain = makeFile("plain", testfiles::compressibleBytes(10000));
    const std::string compressed = makeFile("compressed", testfiles::compressibleBytes(10000));
    ASSERT_TRUE(Representation::compressInPlacePath(compressed));
    const std::string locked = makeFile("locked", testfiles::compressibleBytes(10000));
    // A flock belongs to the open file, not to the process, so this descriptor conflicts with the
    // builder's own open just as one in another process would. The shared lock is enough to get in
    // the way of an exclusive one.
    const int lockHolder = ::open(locked.c_str(), O_RDONLY);
    ASSERT_EQ(0, ::flock(lockHolder, LOCK_SH));
    const std::string link = folder / "link";
    ::symlink(plain.c_str(), link.c_str());
    const std::string fifo = folder / "fifo";
    // Nobody has this FIFO open for writing, so a plain blocking open for reading would hang. The
    // case therefore also shows that the builder comes back from such a path.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));

    const struct {
        std::string path;
        int code;
        std::string text;
    } cases[] = {
        {folder / "missing", 702, "Could not stat source file at " + folder / "missing"},
        {compressed, 703, "File at path " + compressed + " already compressed"},
        {locked, 701, "File at path " + locked + " is locked by other process"},
        {link, 701, "File at path " + link + " is locked by other process"},
        {fifo, 702, "Could not open source file at " + fifo},
        {folder.path(), 702, "Could not open source file at " + folder.path()},
    };
    // Each path is tried twice, the second time with no error argument, so the refusal must not
    // depend on having somewhere to write the code and text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CRError error;
        EXPECT_FALSE(Representation::createFromContentsOfFile(c.path, &error));
        EXPECT_EQ(c.code, error.code);
        EXPECT_EQ(c.text, error.description);
        EXPECT_FALSE(Representation::createFromContentsOfFile(c.path)) << "also without an error slot";
    }
    ::close(lockHolder);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(State::Plain, stateOf(plain)) << "the link's target is untouched";
}

// The image is built first, then something happens to the file, and only then is the image saved.
// Each round has to end in a refusal with the file as the interference left it. At the end a
// process that merely reads the file is shown not to get in the way.
TEST_F(CompressInPlaceTest, ReplacementRefusesAFileThatChangedOrIsInUse)
{
    const auto data = testfiles::compressibleBytes(100000);
    // Rewrite and ReplacedFile put back the very same bytes, so comparing contents would miss
    // them; timestamps or the inode have to give them away. Chmod changes neither the contents nor
    // the modification time, only the mode and the change time.
    enum class Interference { Chmod, Rewrite, WriterProcess, LockingProcess, ReplacedFile };
    for (Interference interference : {Interference::Chmod, Interference::Rewrite, Interference::WriterProcess,
                                      Interference::LockingProcess, Interference::ReplacedFile}) {
        SCOPED_TRACE(int(interference));
        const std::string path = makeFile("victim", data);
        Representation representation;
        ASSERT_TRUE(representation.initWithContentsOfFile(path));
        std::unique_ptr<FileHolder> holder;
        int lock = -1;
        // File timestamps advance in ticks. A change in the same tick as the build could leave the
        // times equal, and a rewrite with the same bytes would then look like no change at all.
        waitForNextTimestampTick();
        switch (interference) {
        case Interference::Chmod: ::chmod(path.c_str(), 0600); break;
        case Interference::Rewrite: testfiles::writeFile(path, data); break;
        // The child opens the file but writes nothing: an open descriptor for writing is enough
        // for a refusal, since a write could follow at any moment.
        case Interference::WriterProcess: holder = std::make_unique<FileHolder>(path, O_WRONLY); break;
        case Interference::LockingProcess:
            lock = ::open(path.c_str(), O_RDONLY);
            ::flock(lock, LOCK_EX);
            break;
        case Interference::ReplacedFile:
            // A rename over the path leaves the same name and bytes on another inode, the way many
            // editors save.
            testfiles::writeFile(folder / "other", data);
            ::rename((folder / "other").c_str(), path.c_str());
            break;
        }
        // Drops the lines of earlier rounds. The path is the same each time, so an old message
        // would otherwise satisfy the checks below.
        logLines.clear();
        EXPECT_FALSE(representation.saveToHFSCompressedFile(path));
        expectLeftAlone(path, data);
        if (interference == Interference::Chmod || interference == Interference::Rewrite ||
            interference == Interference::ReplacedFile) {
            EXPECT_TRUE(logged("**** File " + path + " modified while compressing, aborting"));
        }
        if (interference == Interference::LockingProcess) {
            EXPECT_TRUE(logged("**** Could not open destination file " + path + " - locked?"));
            ::close(lock);
        }
    }
    // A reader does not stop the swap.
    const std::string read = makeFile("read", data);
    // Lives until the end of the test, so the file is still open for reading in the child while it
    // is compressed and swapped.
    FileHolder reader(read, O_RDONLY);
    EXPECT_TRUE(Representation::compressInPlacePath(read));
}

// With no file at the destination there is nothing to replace, so the delegate is not called and
// no saving is reported. The delegate is handed over when the image is built but would be called
// during the save, which is why it has to outlive both calls.
TEST_F(CompressInPlaceTest, ANewDestinationIsMadeDirectlyWithoutCriticalSection)
{
    struct CountingDelegate : BVHFSCompressedFileRepresentationDelegate {
        int calls = 0;
        void compressorWillEnterCriticalSectionForFile(Representation*, const std::string&) override { ++calls; }
        void compressorDidExitCriticalSectionForFile(Representation*, const std::string&) override { ++calls; }
    } delegate;
    const auto data = testfiles::compressibleBytes(70000);
    testfiles::writeFile(folder / "source", data);
    Representation representation;
    ASSERT_TRUE(representation.initWithContentsOfFile(folder / "source", nullptr, &delegate));
    // An arbitrary mark. It has to come back as 77, because without a former file there is no
    // allocation to compare with and the slot is left alone.
    uint64_t saved = 77;
    ASSERT_TRUE(representation.saveToHFSCompressedFile(folder / "new", nullptr, &saved));
    EXPECT_EQ(0, delegate.calls);
    EXPECT_EQ(77u, saved);
    EXPECT_EQ(State::Compressed, stateOf(folder / "new"));
    EXPECT_EQ(data, compressedfiles::contentsOf(folder / "new"));
    struct stat st {};
    ::lstat((folder / "new").c_str(), &st);
    // umask can be read only by setting it, so the old value is put back at once. With a mask of
    // 022, for example, the new file has to have mode 0755; with 077 it has to have 0700.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(0755u & ~mask, st.st_mode & 07777);
}

// The inode tells which way the swap went. A rename puts the replacement's inode under the name,
// while an exchange moves contents between two files and leaves each name on its own inode.
TEST_F(CompressInPlaceTest, RenameGivesANewIdentityExchangeKeepsIt)
{
    const auto data = testfiles::compressibleBytes(200000);
    struct stat before {}, after {};

    const std::string renamed = makeFile("renamed", data);
    ::lstat(renamed.c_str(), &before);
    ASSERT_TRUE(Representation::compressInPlacePath(renamed));
    ::lstat(renamed.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);

    ExchangingFileLayer exchanging;
    // Stays installed to the end of the test, so the last part runs on a layer that could
    // exchange, and its new inode can only come from the setting.
    ScopedFileLayer scoped(exchanging);
    const std::string exchanged = makeFile("exchanged", data);
    ::lstat(exchanged.c_str(), &before);
    ASSERT_TRUE(Representation::compressInPlacePath(exchanged));
    ::lstat(exchanged.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(State::Compressed, stateOf(exchanged));
    EXPECT_EQ(data, compressedfiles::contentsOf(exchanged));
    EXPECT_TRUE(leftovers().empty());

    // With the setting off, even a volume that can exchange is renamed onto.
    Representation::setUseSeamlessFileSwitch(false);
    const std::string switchedOff = makeFile("off", data);
    ::lstat(switchedOff.c_str(), &before);
    ASSERT_TRUE(Representation::compressInPlacePath(switchedOff));
    ::lstat(switchedOff.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);
}

// The exchange happens first and the destination is given its header and flag afterwards, so a
// failure there comes when the contents have already changed places. They have to be exchanged
// back, leaving the same inode with the original bytes.
TEST_F(CompressInPlaceTest, ExchangeRollsBackWhenFinishingTheDestinationFails)
{
    const auto data = testfiles::compressibleBytes(150000);
    const struct {
        const char* name;
        Op operation;
        // How many matching calls succeed before the failure. With 1, the header write on the
        // replacement passes and the one on the destination fails; with 2, two flag changes pass
        // and the third fails.
        int skip;
        std::string attribute;
        const char* log;
    } cases[] = {
        // The first header write is the replacement's, the second the destination's.
        {"header on destination", Op::SetAttribute, 1, "com.apple.decmpfs",
         "Could not set decmpfs attribute of in-process file, rolling back"},
        // Flags: cleared on the replacement, then set on the destination.
        {"flag on destination", Op::SetFlags, 2, "", "Could not set decmpfs attribute of in-process file, rolling back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyFileLayer faulty;
        faulty.setExchangeSupported(true);
        ScopedFileLayer scoped(faulty);
        const std::string path = makeFile(c.name, data);
        struct stat before {};
        ::lstat(path.c_str(), &before);
        // Set only after the file has been made, so that the skip count starts with the calls of
        // the compression itself.
        faulty.fail(c.operation, EIO, c.skip, c.attribute);
        logLines.clear();
        EXPECT_FALSE(Representation::compressInPlacePath(path));
        EXPECT_TRUE(logged(c.log));
        EXPECT_TRUE(logged("Could not replace file " + path + " with compressed copy, aborting"));
        faulty.clear();
        EXPECT_EQ(State::Plain, stateOf(path));
        EXPECT_EQ(data, testfiles::readFile(path));
        struct stat after {};
        ::lstat(path.c_str(), &after);
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_TRUE(leftovers().empty());
    }
}

// Two faults in a row: finishing the destination fails, and then so does undoing the exchange. The
// former contents then exist only in the other file, which must not be cleaned up like an ordinary
// replacement but kept under a name of its own.
TEST_F(CompressInPlaceTest, AFailedExchangeBackKeepsTheFormerContents)
{
    FaultyFileLayer faulty;
    faulty.setExchangeSupported(true);
    ScopedFileLayer scoped(faulty);
    const auto data = testfiles::compressibleBytes(150000);
    const std::string path = makeFile("file", data);
    // The first header write, on the replacement, succeeds and the second one fails. That is what
    // starts the rollback, so without this fault the exchange back would not be tried.
    faulty.fail(Op::SetAttribute, EIO, 1, "com.apple.decmpfs");
    faulty.fail(Op::Exchange, EIO, 1);  // the exchange back
    EXPECT_FALSE(Representation::compressInPlacePath(path));
    EXPECT_TRUE(logged("**** Could not exchange back, error: 5"));
    faulty.clear();
    // The kept copy is not debris: the check for leftovers has to come out empty although that
    // file lies in the folder.
    EXPECT_TRUE(leftovers().empty());
    // The only copy of the former contents stays, beside the file and named
    // for what it is.
    EXPECT_EQ(data, testfiles::readFile(path + ".crambler-kept-1"));
}

// The cases follow the save from creating the replacement to the rename. Whichever step fails, the
// compression has to report failure and leave the file alone. The name is the same in each round,
// so debris from one failure would also be in the way of the next.
TEST_F(CompressInPlaceTest, AFailureAtAnyStepBeforeTheSwapLeavesTheFileIntact)
{
    const auto data = testfiles::compressibleBytes(150000);
    const struct {
        const char* name;
        Op operation;
        int skip;
        // Narrows a fault on attribute writes to one attribute. That separates the header's write
        // from the copying of the file's own attributes, which go through the same operation; the
        // cases without a name leave it empty.
        std::string attribute;
    } cases[] = {
        {"create replacement", Op::CreateUnnamed, 0, ""},
        {"open fork", Op::OpenResourceFork, 0, ""},
        {"write header", Op::SetAttribute, 0, "com.apple.decmpfs"},
        {"set flag", Op::SetFlags, 0, ""},
        {"copy attributes", Op::SetAttribute, 0, "user.keep"},
        {"flush replacement", Op::Sync, 0, ""},
        {"name replacement", Op::Link, 0, ""},
        {"lock destination", Op::OpenLocked, 1, ""},  // the first is the builder's probe
        {"rename", Op::Rename, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyFileLayer faulty;
        ScopedFileLayer scoped(faulty);
        const std::string path = makeFile("file", data);
        // Written through the faulty layer, but before the fault is set. The other way round, the
        // case that fails on user.keep would hit this line instead of the copy made during the
        // save.
        ASSERT_EQ(0, faulty.setAttribute(path, "user.keep", "k", 1, false));
        faulty.fail(c.operation, EIO, c.skip, c.attribute);
        EXPECT_FALSE(Representation::compressInPlacePath(path));
        faulty.clear();
        expectLeftAlone(path, data);
    }
}

// The finished replacement is read back and compared with the source before the swap. The damage
// is done after the data has been written, so a check of the buffers in memory would not see it.
TEST_F(CompressInPlaceTest, AnImageThatDoesNotDecodeToTheSourceIsNeverSwappedIn)
{
    const auto data = testfiles::compressibleBytes(300000);
    const std::string path = makeFile("file", data);
    // The name is derived from the path alone, so the test can work it out beforehand and the hook
    // can open the same file that the save is writing.
    const std::string replacement = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
    // Named from the start, so that it can be damaged while it is made.
    FaultyFileLayer named;
    named.setUnnamedFilesSupported(false);
    ScopedFileLayer scoped(named);
    Representation::setSaveStepHookForTesting([&](Representation::SaveStep step) {
        if (step == Representation::SaveStep::ResourceForkWritten) {
            // Damage one byte of the last block's deflate data, as a bad disk might.
            const int fd = ::open(replacement.c_str(), O_RDWR);
            struct stat st {};
            ::fstat(fd, &st);
            uint8_t byte = 0;
            ::pread(fd, &byte, 1, st.st_size - 60);
            // Exclusive or with a value other than zero changes the byte whatever it was, so the
            // damage cannot turn out to be no change.
            byte ^= 0x5A;
            ::pwrite(fd, &byte, 1, st.st_size - 60);
            ::close(fd);
        }
    });
    CRError error;
    EXPECT_FALSE(Representation::compressInPlacePath(path, &error));
    EXPECT_EQ(0, error.code) << "no error code: the file is simply left alone";
    EXPECT_TRUE(logged("does not match its source"));
    expectLeftAlone(path, data);
}

// The replacement's name can be worked out from the path, so something may already be there. A
// link must be neither written through nor removed, which makes the compression fail with 700. A
// regular file that nobody has locked is taken as abandoned and cleared away.
TEST_F(CompressInPlaceTest, APlantedFileAtTheReplacementNameIsNeverFollowed)
{
    const auto data = testfiles::compressibleBytes(100000);
    const std::string path = makeFile("file", data);
    const std::string replacement = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
    const std::string victim = makeFile("victim", testfiles::compressibleBytes(5000, 3));
    const auto victimBytes = testfiles::readFile(victim);

    // If the save opened this name and followed the link, the image would end up in the victim,
    // which is why the victim's bytes and state are compared afterwards.
    ASSERT_EQ(0, ::symlink(victim.c_str(), replacement.c_str()));
    CRError error;
    EXPECT_FALSE(Representation::compressInPlacePath(path, &error));
    EXPECT_EQ(700, error.code);
    EXPECT_EQ("Could not create compressed file at " + path, error.description);
    EXPECT_EQ(victimBytes, testfiles::readFile(victim));
    EXPECT_EQ(State::Plain, stateOf(victim));
    EXPECT_EQ(data, testfiles::readFile(path));
    struct stat st {};
    // lstat looks at the link itself; stat would report the victim, and the check for a link could
    // not succeed.
    ASSERT_EQ(0, ::lstat(replacement.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "someone else's file is not removed";
    ::unlink(replacement.c_str());

    // A stale regular file of ours under that name is cleared away.
    testfiles::writeFile(replacement, "stale");
    EXPECT_TRUE(Representation::compressInPlacePath(path));
    EXPECT_TRUE(leftovers().empty());
}

// Two moments at which somebody else wins. A file deleted after the build must not reappear, and a
// newer version saved just before the swap must not be overwritten with the compressed older one.
TEST_F(CompressInPlaceTest, ChangesMadeByOthersDuringTheSaveSurvive)
{
    const auto data = testfiles::compressibleBytes(120000);
    const auto theirs = testfiles::compressibleBytes(5000, 9);
    enum class Interference { DeletedAfterTheBuild, SavedOverJustBeforeTheSwap };
    for (Interference interference : {Interference::DeletedAfterTheBuild, Interference::SavedOverJustBeforeTheSwap}) {
        SCOPED_TRACE(int(interference));
        const std::string path = makeFile("doc", data);
        ::chmod(path.c_str(), 0600);
        Representation::setSaveStepHookForTesting([&](Representation::SaveStep step) {
            if (interference == Interference::DeletedAfterTheBuild && step == Representation::SaveStep::ImageBuilt) {
                ::unlink(path.c_str());
            }
            // The hook runs when the critical section has been entered, which is later than the
            // checks made while building. To notice this save, the file has to be compared again
            // inside the section.
            if (interference == Interference::SavedOverJustBeforeTheSwap &&
                step == Representation::SaveStep::CriticalSectionEntered) {
                // An editor's atomic save: a new file renamed over the old.
                testfiles::writeFile(folder / "doc.new", theirs);
                ::rename((folder / "doc.new").c_str(), path.c_str());
            }
        });
        EXPECT_FALSE(Representation::compressInPlacePath(path));
        // The hook refers to this round's path and interference, which end with the loop body, so
        // it has to be removed before they do.
        Representation::setSaveStepHookForTesting({});
        if (interference == Interference::DeletedAfterTheBuild) {
            EXPECT_EQ(State::Missing, stateOf(path)) << "a deleted file is not brought back";
        } else {
            EXPECT_EQ(State::Plain, stateOf(path));
            EXPECT_EQ(theirs, testfiles::readFile(path)) << "the newer version wins";
        }
        EXPECT_TRUE(logged("**** File " + path + " modified while compressing, aborting"));
        EXPECT_TRUE(leftovers().empty());
        ::unlink(path.c_str());
    }
}

// Replacing a file gives the name a new inode, and two things could be lost with it. An access
// list has to be copied over byte for byte. Other hard links would stay on the old inode and part
// from the file, so a file that has them is refused.
TEST_F(CompressInPlaceTest, AccessControlListsAndHardLinks)
{
    const auto data = testfiles::compressibleBytes(120000);
    // An access list: owner rw, user 1234 r, owning group nothing, mask rwx.
    const std::string path = makeFile("shared", data);
    // Without support for access lists the whole test is skipped, the part about hard links
    // included.
    if (!testfiles::setAccessList(path, {6, 1234, 4, 0, 7, 0})) {
        GTEST_SKIP() << "no access lists on this file system";
    }
    const std::string before = testfiles::rawAttribute(path, "system.posix_acl_access");
    ASSERT_TRUE(Representation::compressInPlacePath(path));
    EXPECT_EQ(before, testfiles::rawAttribute(path, "system.posix_acl_access"))
        << "the replacement grants what the file granted";

    const std::string linked = makeFile("linked", data);
    // The second name raises the link count to 2, and that alone is the reason to refuse; the
    // contents would compress well.
    ASSERT_EQ(0, ::link(linked.c_str(), (folder / "other-name").c_str()));
    EXPECT_FALSE(Representation::compressInPlacePath(linked));
    EXPECT_TRUE(logged("**** File " + linked + " has other hard links, not replacing it"));
    EXPECT_EQ(State::Plain, stateOf(linked));
    EXPECT_TRUE(leftovers().empty());
}

// While it is being made, the replacement holds a copy of the file's data, so group and others get
// no access to it even though the file itself is readable by them. Only the finished file has mode
// 0644 again, after compression and after expansion alike.
TEST_F(CompressInPlaceTest, TheReplacementIsTheOwnersAloneUntilItTakesThePlace)
{
    const auto data = testfiles::compressibleBytes(100000);
    const std::string path = makeFile("shared", data);
    ::chmod(path.c_str(), 0644);
    const std::string replacement = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
    std::vector<mode_t> modesSeen;
    // Looks at the replacement's name at each step. The comparison relies on the steps being
    // declared in the order in which they happen. A step at which nothing has that name yet is
    // passed over.
    Representation::setSaveStepHookForTesting([&](Representation::SaveStep step) {
        struct stat st {};
        // It takes the file's mode just before the swap.
        if (step < Representation::SaveStep::CriticalSectionEntered && ::lstat(replacement.c_str(), &st) == 0) {
            modesSeen.push_back(st.st_mode & 07777);
        }
    });
    ASSERT_TRUE(Representation::compressInPlacePath(path));
    // Guards against an empty success: if the name had not been seen at any step, the loop below
    // would check nothing.
    ASSERT_FALSE(modesSeen.empty());
    for (mode_t mode : modesSeen) {
        // The mask 077 keeps the permission bits of group and others. 0600 gives 0 and passes,
        // 0644 gives 044 and fails.
        EXPECT_EQ(0u, mode & 077) << std::oct << mode;
    }
    struct stat st {};
    ::lstat(path.c_str(), &st);
    EXPECT_EQ(0644u, st.st_mode & 07777);

    ASSERT_TRUE(BVHFSUncompressor::expandInPlacePath(path));
    ::lstat(path.c_str(), &st);
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

// The lock tells a replacement in use from an abandoned one. While it is held, the compression
// fails with 700 and leaves the other file's bytes alone; once the descriptor is closed the lock
// is gone, and the same file no longer stands in the way.
TEST_F(CompressInPlaceTest, AReplacementNameInUseByALiveProcessIsLeftAlone)
{
    const auto data = testfiles::compressibleBytes(100000);
    const std::string path = makeFile("file", data);
    const std::string replacement = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
    testfiles::writeFile(replacement, "another save's replacement");
    // Opened for reading only, which is enough for an exclusive flock. This descriptor and the one
    // the save opens are separate open files, so they conflict even within one process.
    const int held = ::open(replacement.c_str(), O_RDONLY);
    ASSERT_EQ(0, ::flock(held, LOCK_EX));
    CRError error;
    EXPECT_FALSE(Representation::compressInPlacePath(path, &error));
    EXPECT_EQ(700, error.code);
    const auto untouched = testfiles::readFile(replacement);
    EXPECT_EQ("another save's replacement", std::string(untouched.begin(), untouched.end()));
    ::close(held);
    EXPECT_TRUE(Representation::compressInPlacePath(path)) << "once abandoned, it is cleared away";
}

// The same path has to give the same name each time, since a later run can find and clear what an
// earlier one left only by working the name out again. A path with no file behind it gets a name
// by the same rule.
TEST_F(CompressInPlaceTest, ReplacementNamesAreStableAndOnTheFilesVolume)
{
    const std::string path = makeFile("file", {1});
    const std::string name = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
    EXPECT_EQ(name, BVFileManager::getTemporaryFileNameBasedOnExistingPath(path));
    // A folder for each user inside the temporary folder, told apart by the effective user id.
    const std::string own = temporary + "/crambler-" + std::to_string(::geteuid());
    EXPECT_EQ(own + "/BVT-tmp-" + std::to_string(BVFileManager::stablePathHash(path)), name);
    EXPECT_EQ(own + "/BVT-tmp-" + std::to_string(BVFileManager::stablePathHash(folder / "missing")),
              BVFileManager::getTemporaryFileNameBasedOnExistingPath(folder / "missing"));
    // A file on another volume than the temporary folder gets a sibling.
    ::setenv("TMPDIR", "/dev/shm", 1);
    // A rename cannot cross file systems, so a replacement under /dev/shm could not be moved into
    // place. A sibling is on the file's own volume, and the hash in its name is the same as
    // before.
    EXPECT_EQ(path + ".BVT-tmp-" + std::to_string(BVFileManager::stablePathHash(path)),
              BVFileManager::getTemporaryFileNameBasedOnExistingPath(path));
}

// What another user can do in a shared temporary folder: plant something
// under any name they can guess first. Names derived from a file's path are
// guessable (through a view the path is the same for everybody), so none of
// them may decide whether a file is compressed or expanded.
TEST_F(CompressInPlaceTest, NothingPlantedByAnotherUserInTheSharedTemporaryFolderStopsTheWork)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "planting as another user needs root";
    }
    // It only has to differ from root's 0, so that what is planted belongs to somebody other than
    // the user doing the work.
    constexpr uid_t kOther = 65534;
    const std::string shared = folder / "shared";
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0755));
    // Set separately because mkdir's mode is cut down by the umask. 01777 is the usual mode of a
    // shared temporary folder: everybody may create files there, and the sticky bit keeps ordinary
    // users from removing each other's.
    ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
    ::setenv("TMPDIR", shared.c_str(), 1);
    // The target of the planted symbolic and hard links. Anything written through either of them
    // would show up in this file's contents.
    const std::string othersFile = shared + "/others-file";
    testfiles::writeFile(othersFile, "theirs");
    ASSERT_EQ(0, ::chown(othersFile.c_str(), kOther, kOther));

    struct Plant {
        const char* kind;
        // Makes the plant at the given path and answers 0 when it worked, as the system calls do.
        std::function<int(const std::string&)> make;
    };
    const std::vector<Plant> plants = {
        {"a file", [](const std::string& at) {
             testfiles::writeFile(at, "planted");
             return ::chmod(at.c_str(), 0666);
         }},
        {"a symbolic link", [&](const std::string& at) { return ::symlink(othersFile.c_str(), at.c_str()); }},
        {"a hard link", [&](const std::string& at) { return ::link(othersFile.c_str(), at.c_str()); }},
        {"a FIFO", [](const std::string& at) { return ::mkfifo(at.c_str(), 0666); }},
        {"a folder", [](const std::string& at) { return ::mkdir(at.c_str(), 0777); }},
    };
    const std::string ownFolder = shared + "/crambler-" + std::to_string(::geteuid());
    int n = 0;
    // Five kinds in two places make ten rounds. Each round compresses a file with a number of its
    // own, so the name derived from its path is new and no earlier round can have used it.
    for (const auto& plant : plants) {
        // Planted where the replacement names used to be, and where the
        // private folder is expected.
        for (const bool atPrivateFolder : {false, true}) {
            SCOPED_TRACE(std::string(plant.kind) + (atPrivateFolder ? " as the private folder" : " as a name"));
            const auto data = testfiles::compressibleBytes(100000, uint32_t(++n));
            const std::string path = makeFile("file" + std::to_string(n), data);
            const std::string planted =
                atPrivateFolder ? ownFolder : shared + "/BVT-tmp-" + std::to_string(BVFileManager::stablePathHash(path));
            if (atPrivateFolder) {
                ::rmdir(ownFolder.c_str());  // ours, empty, from the round before: planted first this time
            }
            // It has to be in place before the compression starts. The owner is changed afterwards
            // without following links, so a symbolic link itself changes hands and not its target.
            ASSERT_EQ(0, plant.make(planted));
            ::lchown(planted.c_str(), kOther, kOther);
            struct stat before {};
            ASSERT_EQ(0, ::lstat(planted.c_str(), &before));

            CRError error;
            // The work has to succeed and not merely fail cleanly: a name that somebody else has
            // taken may cost a detour but not the result.
            EXPECT_TRUE(Representation::compressInPlacePath(path, &error)) << error.description;
            EXPECT_EQ(State::Compressed, stateOf(path));
            EXPECT_TRUE(BVHFSUncompressor::expandInPlacePath(path));
            EXPECT_EQ(State::Plain, stateOf(path));
            EXPECT_EQ(data, testfiles::readFile(path));

            struct stat after {};
            ASSERT_EQ(0, ::lstat(planted.c_str(), &after));
            // The same inode and mode mean that the plant was neither removed and made again nor
            // given other permissions.
            EXPECT_EQ(before.st_ino, after.st_ino) << "left as it was";
            EXPECT_EQ(before.st_mode, after.st_mode);
            const auto theirs = testfiles::readFile(othersFile);
            EXPECT_EQ("theirs", std::string(theirs.begin(), theirs.end()));
            // Nothing of ours is left beside the file either.
            for (const auto& name : testfiles::folderEntries(folder.path())) {
                EXPECT_EQ(name.find("BVT-tmp"), std::string::npos) << name;
            }
            // Cleared for the next round, where the private folder's name is planted again. The
            // mode comes from lstat, so a symbolic link counts as a link here and is unlinked
            // without touching its target.
            if (S_ISDIR(after.st_mode)) {
                ::rmdir(planted.c_str());
            } else {
                ::unlink(planted.c_str());
            }
        }
    }
}

// The swap leaves the file's former contents under the replacement's name
// until it is committed, and a kill then leaves them there until the next
// start: nobody else may read them meanwhile, whatever the file's modes.
TEST_F(CompressInPlaceTest, TheFormerContentsWaitWhereNobodyElseCanReadThem)
{
    // A shared folder that anybody may enter, so the former contents are out of reach only if the
    // program puts them in a closed folder inside it.
    const std::string shared = folder / "shared";
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0755));
    ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
    ::setenv("TMPDIR", shared.c_str(), 1);
    const std::string path = makeFile("public", testfiles::compressibleBytes(120000));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));

    // Both ways of swapping, names exchanged or the file moved aside.
    for (const bool exchangeNames : {true, false}) {
        SCOPED_TRACE(exchangeNames ? "names exchanged" : "moved aside");
        std::unique_ptr<FaultyFileLayer> layer;
        // Declared after the layer and therefore destroyed before it, so the layer is no longer
        // installed by the time it goes away.
        std::unique_ptr<ScopedFileLayer> scoped;
        if (!exchangeNames) {
            layer = std::make_unique<FaultyFileLayer>();
            layer->setExchangeNamesSupported(false);
            scoped = std::make_unique<ScopedFileLayer>(*layer);
        }
        std::vector<std::string> exposed;
        int looked = 0;
        // Looks right after the rename, when the compressed file has the name and the former
        // contents still exist under a temporary one. Earlier there would be nothing to find, and
        // later they may be gone.
        Representation::setSaveStepHookForTesting([&](Representation::SaveStep step) {
            if (step != Representation::SaveStep::Renamed) {
                return;
            }
            // Every file of this user's in the temporary folder, at any depth,
            // that another user could reach.
            const std::string replacement = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
            // The former contents can be under either name, depending on the way of swapping, so
            // both are tried and a missing one is skipped.
            for (const std::string& name : {replacement, BVFileManager::displacedNameFor(replacement)}) {
                struct stat st {};
                if (::lstat(name.c_str(), &st) != 0) {
                    continue;
                }
                ++looked;
                struct stat parent {};
                // The folder is judged, not the file, whose own mode may still be 0644. It has to
                // belong to this user and be closed to group and others: 0700 & 077 is 0 and
                // passes, 0755 & 077 is 055 and counts as exposed.
                const std::string holder = name.substr(0, name.rfind('/'));
                if (::stat(holder.c_str(), &parent) != 0 || parent.st_uid != ::geteuid() ||
                    (parent.st_mode & 077) != 0) {
                    exposed.push_back(name);
                }
            }
        });
        EXPECT_TRUE(Representation::compressInPlacePath(path));
        Representation::setSaveStepHookForTesting({});
        // Without this count the test would also pass if neither name was found, because the list
        // of exposed files would then be empty as well.
        EXPECT_GT(looked, 0) << "the former contents were not found under a temporary name";
        EXPECT_EQ(exposed, std::vector<std::string>{});
        // Makes the file plain again, since the second round could not compress a file that is
        // already compressed.
        ASSERT_TRUE(BVHFSUncompressor::expandInPlacePath(path));
    }
}

}  // namespace

namespace {

// A bind mount of the temporary folder's own file system: one device, two
// mounts, and no rename between them. The replacement goes beside the file.
TEST_F(CompressInPlaceTest, ABindMountIsAnotherMountThanTheTemporaryFolder)
{
    // Two folders, of which the second shows the first one's contents once it is bound. The device
    // number is the same through both, so comparing devices would not reveal that a rename between
    // the two mounts fails.
    const std::string source = folder / "volume";
    const std::string bound = folder / "bound";
    ASSERT_EQ(0, ::mkdir(source.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(bound.c_str(), 0755));
    const auto data = testfiles::compressibleBytes(150000);
    testfiles::writeFile(source + "/file", data);
    // The mounting is done in a child because unshare changes the process that calls it. The
    // mounts are made private first, so that the bind mount does not spread back to the parent's
    // namespace.
    const pid_t child = ::fork();
    if (child == 0) {
        // A mount namespace of its own: the bind mount goes with the child.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(source.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(77);
        }
        // Seen through the bound folder, the path is on another mount than the temporary folder. A
        // failed expectation in the child would not reach the parent's test result, so the outcome
        // goes back as an exit code, a different one for each step.
        const std::string path = bound + "/file";
        const std::string replacement = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
        if (replacement != path + ".BVT-tmp-" + std::to_string(BVFileManager::stablePathHash(path))) {
            ::_exit(2);
        }
        if (!Representation::compressInPlacePath(path) || stateOf(path) != State::Compressed) {
            ::_exit(3);
        }
        if (!BVHFSUncompressor::expandInPlacePath(path) || stateOf(path) != State::Plain) {
            ::_exit(4);
        }
        ::_exit(testfiles::folderEntries(bound) == std::vector<std::string>{"file"} ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // The exit code means something only after a normal exit; a child ended by a signal fails here
    // instead of being taken for one of the codes.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "mounts cannot be made here";
    }
    EXPECT_EQ(0, WEXITSTATUS(status)) << "2: replacement in the temporary folder, 3: not compressed, "
                                         "4: not expanded, 5: debris beside the file";
    // Read through the original folder, since the bind mount does not exist in the parent. The
    // changes made through the mount are on the same file system and show here.
    EXPECT_EQ(data, testfiles::readFile(source + "/file"));
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace

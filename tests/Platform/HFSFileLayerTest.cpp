/*
 * Runs HFSFileLayer on real files and checks the outcome from below as well, with raw attribute
 * calls, lstat, flock and fcntl. The layer gives a Linux file a resource fork, flags and named
 * attributes: the fork lives in the file's ordinary bytes and is told apart by a marker attribute,
 * the flags have an attribute of their own, and other names are stored with a "user." prefix.
 * Failures come back as errno values, and opened descriptors through a reference, for the test to
 * close. Later tests swap in a layer that can exchange files, mount a file system without user
 * attributes, and repeat the work through descriptors.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "HFSFileLayer.h"
#include "StandInFileLayers.h"
#include "TemporaryFolder.h"

using testfiles::hasRawAttribute;
using testfiles::rawAttribute;
using testfiles::rawAttributeNames;
using testfiles::readFile;
using testfiles::writeFile;

namespace {

// Asks for the current layer at every call instead of keeping a reference, so a ScopedFileLayer
// set up inside a test takes effect from the next call on.
HFSFileLayer& layer() { return HFSFileLayer::current(); }

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Largest value a user attribute may hold here: ext4 keeps attributes in one
// block, tmpfs and others allow 64 KiB.
size_t largestAttributeValue(const std::string& path, const std::string& name)
{
    // A binary search that really stores a value at each step. Sizes up to low are known to fit,
    // or low is still 0, and sizes above high are out of the question.
    size_t low = 0, high = 65536;
    std::vector<uint8_t> value(high, 0xA5);
    while (low < high) {
        // Rounded up so that the search ends: with low 10 and high 11 the middle is 11, and either
        // outcome closes the gap. Rounded down it would be 10, and a success would leave low where
        // it was for ever.
        const size_t middle = (low + high + 1) / 2;
        if (::lsetxattr(path.c_str(), name.c_str(), value.data(), middle, 0) == 0) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    ::lremovexattr(path.c_str(), name.c_str());
    return low;
}

// The file starts with twelve bytes of data, so it cannot take a resource fork. Tests that need a
// fork make an empty or new file instead.
class HFSFileLayerTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    // Built from folder, which therefore has to be declared before it.
    std::string file = folder / "file.txt";
    void SetUp() override { writeFile(file, "hello, world"); }
};

TEST_F(HFSFileLayerTest, AttributeValuesRoundTripUnderUserNames)
{
    // Zero bytes at the start and in the middle show up any step that treats a value as a C
    // string.
    const std::vector<uint8_t> binary = {0x00, 0xFF, 0x10, 0x00, 0x7F};
    struct Case {
        std::string name;
        std::vector<uint8_t> value;
    } cases[] = {
        {"com.apple.decmpfs", bytesOf("fpmc")},
        {"empty", {}},
        {"binary.with.many.dots", binary},
        {"com.brisvalenton.cramble.signature", bytesOf(std::string(300, 'x'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, layer().setAttribute(file, c.name, c.value.data(), c.value.size()));
        EXPECT_TRUE(hasRawAttribute(file, "user." + c.name)) << "stored under its Linux name";
        // Filled beforehand, so that reading the empty value has to clear the vector and not just
        // leave it alone.
        std::vector<uint8_t> read{1, 2, 3};
        ASSERT_EQ(0, layer().getAttribute(file, c.name, &read));
        EXPECT_EQ(c.value, read);
        EXPECT_EQ(0, layer().getAttribute(file, c.name, nullptr)) << "presence test";
    }
    std::vector<std::string> names;
    ASSERT_EQ(0, layer().listAttributes(file, names));
    // Names are listed as they were given, without the "user." prefix they carry on disk.
    for (const auto& c : cases) {
        EXPECT_TRUE(contains(names, c.name)) << c.name;
    }
    for (const auto& c : cases) {
        EXPECT_EQ(0, layer().removeAttribute(file, c.name));
        EXPECT_EQ(ENODATA, layer().getAttribute(file, c.name, nullptr));
    }
    // ENODATA means the file is there but lacks the attribute; ENOENT means there is no such file.
    EXPECT_EQ(ENODATA, layer().removeAttribute(file, "never.set"));
    EXPECT_EQ(ENOENT, layer().getAttribute(folder / "missing", "x", nullptr));
}

TEST_F(HFSFileLayerTest, ValuesUpToTheFileSystemLimit)
{
    // Measured under the raw name that "big" gets on disk, because on some file systems the name
    // takes up part of the same space as the value.
    const size_t limit = largestAttributeValue(file, "user.big");
    ASSERT_GT(limit, 1000u);
    const std::vector<uint8_t> largest = testfiles::randomBytes(limit);
    ASSERT_EQ(0, layer().setAttribute(file, "big", largest.data(), largest.size()));
    std::vector<uint8_t> read;
    ASSERT_EQ(0, layer().getAttribute(file, "big", &read));
    EXPECT_EQ(largest, read);
    // One byte over the measured limit. Where that limit is the full 65536, the kernel itself
    // refuses the larger value.
    const std::vector<uint8_t> tooLarge(limit + 1, 1);
    EXPECT_NE(0, layer().setAttribute(file, "big", tooLarge.data(), tooLarge.size()));
    ASSERT_EQ(0, layer().getAttribute(file, "big", &read));
    EXPECT_EQ(largest, read) << "a refused write keeps the old value";
}

TEST_F(HFSFileLayerTest, ListingHidesTheLayerAndShowsTheForkOnlyWhilePresent)
{
    const std::string empty = folder / "empty";
    writeFile(empty, "");
    // Stores one of the layer's own attributes, so that the listing below has something to hide.
    ASSERT_EQ(0, layer().setFlags(empty, HFSFileLayer::kUFCompressed));
    ASSERT_EQ(0, layer().setAttribute(empty, "visible", "v", 1));
    ::lsetxattr(empty.c_str(), "trusted.other", "x", 1, 0);  // only root can; either way it is not listed

    std::vector<std::string> names;
    ASSERT_EQ(0, layer().listAttributes(empty, names));
    EXPECT_EQ(std::vector<std::string>{"visible"}, names);

    int fd = -1;
    // No O_CREAT is needed to gain a fork here: the file exists and is empty, and an empty file
    // can take one.
    ASSERT_EQ(0, layer().openResourceFork(empty, O_WRONLY, 0, fd));
    ASSERT_EQ(4, ::write(fd, "rsrc", 4));
    ::close(fd);
    ASSERT_EQ(0, layer().listAttributes(empty, names));
    EXPECT_TRUE(contains(names, HFSFileLayer::kResourceForkAttribute));
    EXPECT_FALSE(contains(names, "cramble.rsrc"));
    EXPECT_FALSE(contains(names, "cramble.flags"));
    std::vector<uint8_t> fork;
    ASSERT_EQ(0, layer().getAttribute(empty, HFSFileLayer::kResourceForkAttribute, &fork));
    EXPECT_EQ(bytesOf("rsrc"), fork);

    ASSERT_EQ(0, layer().removeAttribute(empty, HFSFileLayer::kResourceForkAttribute));
    ASSERT_EQ(0, layer().listAttributes(empty, names));
    EXPECT_EQ(std::vector<std::string>{"visible"}, names);
    // Removing the fork has to empty the file as well. If only the marker went, the four bytes
    // "rsrc" would turn into the file's data.
    EXPECT_EQ(0u, readFile(empty).size());
    EXPECT_EQ(ENODATA, layer().getAttribute(empty, HFSFileLayer::kResourceForkAttribute, nullptr));

    // The layer's own names cannot be reached as attributes.
    EXPECT_EQ(EPERM, layer().setAttribute(empty, "cramble.flags", "\0\0\0\0", 4));
    // The flags set at the start are still stored under this name, yet reading it answers as if
    // nothing were there, while writing it is refused outright.
    EXPECT_EQ(ENODATA, layer().getAttribute(empty, "cramble.flags", nullptr));
}

TEST_F(HFSFileLayerTest, ForksAreExclusive)
{
    int fd = -1;
    // A file with data cannot gain a fork, by either route.
    EXPECT_EQ(EEXIST, layer().openResourceFork(file, O_WRONLY | O_TRUNC, 0, fd));
    EXPECT_EQ(EEXIST, layer().setAttribute(file, HFSFileLayer::kResourceForkAttribute, "x", 1));
    EXPECT_EQ(bytesOf("hello, world"), readFile(file)) << "the refusal truncated nothing";
    // A marker left behind by a refused call would turn the twelve bytes of text into a fork and
    // make the data look empty.
    EXPECT_FALSE(hasRawAttribute(file, HFSFileLayer::kForkMarkerName));
    // A file without a fork has no fork to read.
    EXPECT_EQ(ENOENT, layer().openResourceFork(file, O_RDONLY, 0, fd));

    // A forked file's data fork is empty and cannot be opened for writing.
    const std::string forked = folder / "forked";
    // With O_CREAT one call makes both the file and its fork.
    ASSERT_EQ(0, layer().openResourceFork(forked, O_RDWR | O_CREAT, 0644, fd));
    ASSERT_EQ(5, ::write(fd, "image", 5));
    ::close(fd);
    // Fork and data share the same bytes on disk, so opening the data fork with O_TRUNC would wipe
    // out the image if it were let through.
    for (int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC}) {
        EXPECT_EQ(EBUSY, layer().openDataFork(forked, flags, 0, fd));
    }
    ASSERT_EQ(0, layer().openDataFork(forked, O_RDONLY, 0, fd));
    char buffer[8];
    // The file on disk holds five bytes, so a plain open of it would return them. The layer has to
    // hand out a descriptor that reads as empty.
    EXPECT_EQ(0, ::read(fd, buffer, sizeof buffer)) << "the data fork reads empty";
    ::close(fd);
    EXPECT_EQ(bytesOf("image"), readFile(forked)) << "the image survived every refusal";

    // Rewriting the fork truncates the fork, not beyond.
    ASSERT_EQ(0, layer().openResourceFork(forked, O_WRONLY | O_TRUNC, 0, fd));
    ASSERT_EQ(2, ::write(fd, "ab", 2));
    ::close(fd);
    EXPECT_EQ(bytesOf("ab"), readFile(forked));
}

TEST_F(HFSFileLayerTest, StatusOfAForkedFile)
{
    const std::string forked = folder / "forked";
    int fd = -1;
    ASSERT_EQ(0, layer().openResourceFork(forked, O_WRONLY | O_CREAT, 0600, fd));
    const std::vector<uint8_t> image = testfiles::randomBytes(100000);
    ASSERT_EQ(ssize_t(image.size()), ::write(fd, image.data(), image.size()));
    HFSFileLayer::Status byDescriptor;
    // Taken while the fork is still open and before any flags are set, so only the sizes and the
    // fork are compared for it further down.
    ASSERT_EQ(0, layer().statusOfDescriptor(fd, byDescriptor));
    ::close(fd);
    ASSERT_EQ(0, layer().setFlags(forked, HFSFileLayer::kUFCompressed));

    HFSFileLayer::Status status;
    ASSERT_EQ(0, layer().status(forked, status));
    struct stat raw {};
    ASSERT_EQ(0, ::lstat(forked.c_str(), &raw));
    // The size reported is that of the data fork, so it is 0 although the file itself holds 100000
    // bytes. The fork's length is given separately.
    EXPECT_EQ(0, status.st.st_size);
    EXPECT_TRUE(status.hasResourceFork);
    EXPECT_EQ(off_t(image.size()), status.resourceForkSize);
    EXPECT_EQ(raw.st_blocks, status.st.st_blocks) << "the real allocation";
    // 100000 bytes need at least 196 blocks of 512, since 195 blocks hold only 99840.
    EXPECT_GE(status.st.st_blocks * 512, off_t(image.size()));
    EXPECT_EQ(HFSFileLayer::kUFCompressed, status.flags);
    EXPECT_EQ(raw.st_ino, status.st.st_ino);
    EXPECT_EQ(0, byDescriptor.st.st_size);
    EXPECT_TRUE(byDescriptor.hasResourceFork);

    // The same object is filled again, so the fork and flags of the forked file must not linger in
    // it.
    ASSERT_EQ(0, layer().status(file, status));
    EXPECT_EQ(12, status.st.st_size);
    EXPECT_FALSE(status.hasResourceFork);
    EXPECT_EQ(0u, status.flags);
    EXPECT_EQ(ENOENT, layer().status(folder / "missing", status));
}

TEST_F(HFSFileLayerTest, FlagsAreSetAndClearedWithoutTouchingOtherBits)
{
    // Any value but 0 will do here; it shows that the call writes the 0 itself when no flags are
    // stored.
    uint32_t flags = 99;
    ASSERT_EQ(0, layer().getFlags(file, flags));
    EXPECT_EQ(0u, flags) << "absent means 0";
    // The steps first set 0x20, then add the highest and lowest bits, then clear 0x20 alone. The
    // raw strings are given a length of 4 because they contain zero bytes: 0x80000021 is stored as
    // 21 00 00 80.
    struct Step {
        uint32_t write;
        std::string raw;
    } steps[] = {
        {0x20, std::string("\x20\0\0\0", 4)},
        {0x80000021, std::string("\x21\0\0\x80", 4)},
        {0x80000001, std::string("\x01\0\0\x80", 4)},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(0, layer().setFlags(file, step.write));
        ASSERT_EQ(0, layer().getFlags(file, flags));
        EXPECT_EQ(step.write, flags);
        EXPECT_EQ(step.raw, rawAttribute(file, HFSFileLayer::kFlagsName)) << "u32 little-endian";
    }
    ASSERT_EQ(0, layer().setFlags(file, 0));
    EXPECT_FALSE(hasRawAttribute(file, HFSFileLayer::kFlagsName)) << "0 is stored as no attribute";
    ASSERT_EQ(0, layer().setFlags(file, 0)) << "clearing twice is fine";

    // A damaged flags value reads as no flags rather than garbage.
    ASSERT_EQ(0, ::lsetxattr(file.c_str(), HFSFileLayer::kFlagsName, "\x20", 1, 0));
    ASSERT_EQ(0, layer().getFlags(file, flags));
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(ENOENT, layer().setFlags(folder / "missing", 0x20));
}

TEST_F(HFSFileLayerTest, SymbolicLinksAreRefusedAndTheTargetIsNeverTouched)
{
    const std::string link = folder / "link";
    ASSERT_EQ(0, ::symlink(file.c_str(), link.c_str()));

    // The last argument says whether to follow a link. With false the call has to fail rather than
    // fall through to the target.
    EXPECT_NE(0, layer().setAttribute(link, "name", "v", 1, false));
    EXPECT_NE(0, layer().setFlags(link, HFSFileLayer::kUFCompressed));
    int fd = -1;
    EXPECT_NE(0, layer().openResourceFork(link, O_WRONLY | O_NOFOLLOW, 0, fd));
    // Refused even though O_NOFOLLOW is not among the flags passed.
    EXPECT_NE(0, layer().openLocked(link, O_RDONLY, 0, fd));
    EXPECT_TRUE(rawAttributeNames(file).empty()) << "the target is untouched";

    // Asking a link for its flags is not an error but gives 0. The 1 put in beforehand shows that
    // the call really wrote the answer.
    uint32_t flags = 1;
    EXPECT_EQ(0, layer().getFlags(link, flags));
    EXPECT_EQ(0u, flags);
    HFSFileLayer::Status status;
    ASSERT_EQ(0, layer().status(link, status));
    EXPECT_TRUE(S_ISLNK(status.st.st_mode));

    // Following the link acts on the target, when asked to.
    ASSERT_EQ(0, layer().setAttribute(link, "followed", "v", 1, true));
    EXPECT_TRUE(hasRawAttribute(file, "user.followed"));
}

TEST_F(HFSFileLayerTest, LockedOpenSeesFlockAndRecordLocksOfOtherProcesses)
{
    // The lock is held by a child process because record locks belong to a process: one taken by
    // the test itself would never conflict with its own open.
    enum class Kind { FlockExclusive, FlockShared, PosixWrite, PosixRead };
    for (Kind kind : {Kind::FlockExclusive, Kind::FlockShared, Kind::PosixWrite, Kind::PosixRead}) {
        SCOPED_TRACE(int(kind));
        // Through ready the child says that it holds the lock, and it then waits on release, so
        // the lock stays in place for as long as the parent is checking.
        int ready[2], release[2];
        ASSERT_EQ(0, ::pipe(ready));
        ASSERT_EQ(0, ::pipe(release));
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(file.c_str(), O_RDWR);
            bool locked = false;
            if (kind == Kind::FlockExclusive || kind == Kind::FlockShared) {
                locked = ::flock(fd, kind == Kind::FlockExclusive ? LOCK_EX : LOCK_SH) == 0;
            } else {
                struct flock record {};
                record.l_type = kind == Kind::PosixWrite ? F_WRLCK : F_RDLCK;
                record.l_whence = SEEK_SET;
                record.l_start = 0;
                // Only the first four bytes are locked, and the open has to notice that too.
                record.l_len = 4;
                locked = ::fcntl(fd, F_SETLK, &record) == 0;
            }
            char c = locked ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        char c = 0;
        ASSERT_EQ(1, ::read(ready[0], &c, 1));
        // Without the child's lock in place the refusals below would prove nothing.
        ASSERT_EQ('y', c);
        int fd = -1;
        EXPECT_EQ(EWOULDBLOCK, layer().openLocked(file, O_WRONLY | O_NONBLOCK, 0, fd));
        // A descriptor opened for reading can take only a read record lock, and that is compatible
        // with another process's read lock. A shared flock, in contrast, turns away even a
        // read-only open.
        if (kind != Kind::PosixRead) {
            EXPECT_EQ(EWOULDBLOCK, layer().openLocked(file, O_RDONLY | O_NONBLOCK, 0, fd));
        }
        (void)!::write(release[1], "x", 1);
        // The child's locks go when it exits, so it has to be gone before the file is opened
        // again.
        int status = 0;
        ::waitpid(child, &status, 0);
        for (int descriptor : {ready[0], ready[1], release[0], release[1]}) {
            ::close(descriptor);
        }
        ASSERT_EQ(0, layer().openLocked(file, O_WRONLY | O_NONBLOCK, 0, fd)) << "free again once released";
        ::close(fd);
    }
}

TEST_F(HFSFileLayerTest, LockedDescriptorKeepsOthersOut)
{
    int held = -1;
    ASSERT_EQ(0, layer().openLocked(file, O_WRONLY | O_NONBLOCK, 0, held));
    const pid_t child = ::fork();
    if (child == 0) {
        // A flock belongs to the open file description, and the child shares the one behind held
        // after the fork. Only a fresh open gives it a description that can conflict.
        const int fd = ::open(file.c_str(), O_RDWR);
        // The length stays 0, which reaches to the end of the file, so a lock held on any part of
        // it gets in the way.
        struct flock record {};
        record.l_type = F_WRLCK;
        record.l_whence = SEEK_SET;
        const bool posixRefused = ::fcntl(fd, F_SETLK, &record) != 0;
        // LOCK_NB makes the call fail at once; without it the child would wait for a lock the
        // parent holds until the child is done.
        const bool flockRefused = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::_exit(posixRefused && flockRefused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // The child cannot report through gtest in the parent, so its exit status carries the result:
    // 0 only if both kinds of lock were refused.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(held);
}

TEST_F(HFSFileLayerTest, VolumesExchangeAndRenames)
{
    dev_t device = 0;
    ASSERT_EQ(0, layer().volumeOf(file, device));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(file.c_str(), &st));
    EXPECT_EQ(st.st_dev, device);
    EXPECT_EQ(ENOENT, layer().volumeOf(folder / "missing", device));

    std::string mountPoint;
    ASSERT_EQ(0, layer().mountPointOf(file, mountPoint));
    // Searching backwards from position 0 tests for a prefix. The added slash keeps /tmp from
    // matching /tmp2/file, and the root goes without it because no path here starts with two
    // slashes.
    EXPECT_EQ(0u, std::string(folder.path()).rfind(mountPoint == "/" ? "/" : mountPoint + "/", 0));
    ASSERT_EQ(0, layer().mountPointOf("/proc/self", mountPoint));
    EXPECT_EQ("/proc", mountPoint);

    EXPECT_FALSE(layer().canExchangeContents(file));
    EXPECT_EQ(ENOTSUP, layer().exchangeContents(file, file));

    const std::string moved = folder / "moved";
    ASSERT_EQ(0, layer().renamePath(file, moved));
    EXPECT_EQ(ENOENT, layer().removePath(file));
    EXPECT_EQ(0, layer().removePath(moved));
}

TEST_F(HFSFileLayerTest, StandInVolumeExchangesContentsKeepingIdentities)
{
    ExchangingFileLayer exchanging;
    // From here to the end of the test layer() returns the exchanging one. Declared second, this
    // object is destroyed first, so the layer outlives its use.
    ScopedFileLayer scoped(exchanging);
    const std::string other = folder / "other";
    int fd = -1;
    ASSERT_EQ(0, layer().openResourceFork(other, O_WRONLY | O_CREAT, 0600, fd));
    ASSERT_EQ(5, ::write(fd, "image", 5));
    ::close(fd);
    // The two files differ in all that has to cross over: one has a fork and flags, the other has
    // data and an attribute.
    ASSERT_EQ(0, layer().setFlags(other, HFSFileLayer::kUFCompressed));
    ASSERT_EQ(0, layer().setAttribute(file, "plain.only", "p", 1));
    struct stat before {};
    ASSERT_EQ(0, ::lstat(file.c_str(), &before));

    EXPECT_TRUE(layer().canExchangeContents(file));
    ASSERT_EQ(0, layer().exchangeContents(file, other));

    struct stat after {};
    ASSERT_EQ(0, ::lstat(file.c_str(), &after));
    // The path keeps its inode, so the contents, flags and attributes moved between the files and
    // the names were not simply swapped.
    EXPECT_EQ(before.st_ino, after.st_ino);
    HFSFileLayer::Status status;
    ASSERT_EQ(0, layer().status(file, status));
    EXPECT_TRUE(status.hasResourceFork);
    EXPECT_EQ(HFSFileLayer::kUFCompressed, status.flags);
    EXPECT_EQ(ENODATA, layer().getAttribute(file, "plain.only", nullptr));
    EXPECT_EQ(bytesOf("hello, world"), readFile(other));
    EXPECT_EQ(0, layer().getAttribute(other, "plain.only", nullptr));
}

// A ramfs keeps no user attributes, so neither flags nor a fork marker can be stored. Each write
// has to say so and leave the file looking like a plain one.
TEST(HFSFileLayerWithoutUserAttributes, EveryWriteFailsCleanly)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a ramfs needs root";
    }
    TemporaryFolder folder;
    if (::mount("ramfs", folder.path().c_str(), "ramfs", 0, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount a ramfs here: " << std::strerror(errno);
    }
    // Declared after folder and so destroyed before it: the mount is gone by the time the folder
    // is cleaned up, even when an assertion leaves the test early. MNT_DETACH works even if
    // something on the mount is still open.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder.path()};

    const std::string file = folder / "file";
    writeFile(file, "");
    HFSFileLayer& files = HFSFileLayer::current();
    EXPECT_NE(0, files.setAttribute(file, "com.apple.decmpfs", "fpmc", 4));
    EXPECT_NE(0, files.setFlags(file, HFSFileLayer::kUFCompressed));
    int fd = -1;
    // The marker cannot be stored here, so the open has to fail as a whole. Bytes written without
    // a marker would pass for ordinary data.
    EXPECT_NE(0, files.openResourceFork(file, O_WRONLY, 0, fd));
    // A failed open leaves the descriptor as it was, so the caller has nothing to close.
    EXPECT_EQ(-1, fd);
    EXPECT_NE(0, files.setAttribute(file, HFSFileLayer::kResourceForkAttribute, "x", 1));

    HFSFileLayer::Status status;
    ASSERT_EQ(0, files.status(file, status));
    EXPECT_FALSE(status.hasResourceFork);
    EXPECT_EQ(0u, status.flags);
    std::vector<std::string> names;
    // The result is left unchecked, since only the empty list matters here, whether the call
    // succeeds or not.
    files.listAttributes(file, names);
    EXPECT_TRUE(names.empty());
}

}  // namespace

namespace {

// The descriptor forms act on the file the descriptor holds, exactly as the
// path forms do on the path, with the layer's own names kept hidden.
TEST(HFSFileLayerDescriptorTest, DescriptorFormsMatchThePathForms)
{
    TemporaryFolder folder;
    const std::string path = folder / "file";
    writeFile(path, std::string());
    // Opened only for reading, yet attributes, flags and the fork can all be changed through it
    // below.
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    ASSERT_EQ(0, layer().setAttributeOfDescriptor(fd, "com.example.note", "hi", 2));
    std::vector<uint8_t> value;
    ASSERT_EQ(0, layer().getAttribute(path, "com.example.note", &value));
    EXPECT_EQ(bytesOf("hi"), value);
    EXPECT_EQ(EPERM, layer().setAttributeOfDescriptor(fd, "cramble.flags", "x", 1)) << "the layer's own name";

    ASSERT_EQ(0, layer().setFlagsOfDescriptor(fd, HFSFileLayer::kUFCompressed));
    uint32_t flags = 0;
    ASSERT_EQ(0, layer().getFlags(path, flags));
    EXPECT_EQ(HFSFileLayer::kUFCompressed, flags);

    int fork = -1;
    EXPECT_EQ(ENOENT, layer().openResourceForkOfDescriptor(fd, O_RDONLY, fork)) << "no fork yet";
    // Asking for write access creates the missing fork, which the read-only request just before
    // did not do.
    ASSERT_EQ(0, layer().openResourceForkOfDescriptor(fd, O_RDWR, fork));
    ASSERT_EQ(4, ::write(fork, "fork", 4));
    ::close(fork);
    HFSFileLayer::Status status;
    ASSERT_EQ(0, layer().status(path, status));
    EXPECT_TRUE(status.hasResourceFork);
    EXPECT_EQ(4, status.resourceForkSize);
    ASSERT_EQ(0, layer().getAttributeOfDescriptor(fd, HFSFileLayer::kResourceForkAttribute, &value));
    EXPECT_EQ(bytesOf("fork"), value);

    std::vector<std::string> names;
    ASSERT_EQ(0, layer().listAttributesOfDescriptor(fd, names));
    // Attributes come in no fixed order, so they are sorted before being compared.
    std::sort(names.begin(), names.end());
    // The flags and the fork marker are both stored at this point, and neither shows up.
    EXPECT_EQ((std::vector<std::string>{"com.apple.ResourceFork", "com.example.note"}), names);
    ASSERT_EQ(0, layer().removeAttributeOfDescriptor(fd, "com.example.note"));
    EXPECT_EQ(ENODATA, layer().getAttribute(path, "com.example.note", nullptr));
    ASSERT_EQ(0, layer().setFlagsOfDescriptor(fd, 0));
    EXPECT_FALSE(hasRawAttribute(path, HFSFileLayer::kFlagsName)) << "absent means 0";
    ::close(fd);

    // A file with data has no room for a fork.
    const std::string data = folder / "data";
    writeFile(data, std::string("bytes"));
    const int dataFd = ::open(data.c_str(), O_RDONLY);
    EXPECT_EQ(EEXIST, layer().openResourceForkOfDescriptor(dataFd, O_RDWR, fork));
    ::close(dataFd);
}

TEST(HFSFileLayerDescriptorTest, UnnamedFilesGetANameOnlyWhenGivenOne)
{
    TemporaryFolder folder;
    int fd = -1;
    const int error = layer().createUnnamedFile(folder.path(), 0600, fd);
    // Not every file system can make a file without a name, so this one error skips the test and
    // any other fails it.
    if (error == EOPNOTSUPP) {
        GTEST_SKIP() << "no unnamed files on this file system";
    }
    ASSERT_EQ(0, error);
    ASSERT_EQ(5, ::write(fd, "bytes", 5));
    // The file exists only through its descriptor for now, and closing that before a link is made
    // would lose the five bytes.
    EXPECT_TRUE(testfiles::folderEntries(folder.path()).empty());
    writeFile(folder / "taken", std::string("someone's"));
    EXPECT_EQ(EEXIST, layer().linkDescriptor(fd, folder / "taken")) << "never over another file";
    EXPECT_EQ(bytesOf("someone's"), readFile(folder / "taken"));
    // The refused link did no harm to the unnamed file, which can still be given a free name
    // through the same descriptor.
    ASSERT_EQ(0, layer().linkDescriptor(fd, folder / "named"));
    EXPECT_EQ(bytesOf("bytes"), readFile(folder / "named"));
    ::close(fd);
    // Linking by path keeps to the same rule and does not replace a file that is already there.
    EXPECT_EQ(EEXIST, layer().linkPath(folder / "named", folder / "taken"));
}

TEST(HFSFileLayerDescriptorTest, MountIdsTellMountsApart)
{
    TemporaryFolder folder;
    writeFile(folder / "file", std::string("x"));
    uint64_t file = 0, parent = 0, proc = 0;
    ASSERT_EQ(0, layer().mountIdOf(folder / "file", file));
    ASSERT_EQ(0, layer().mountIdOf(folder.path(), parent, true));
    ASSERT_EQ(0, layer().mountIdOf("/proc/self", proc, false));
    // A file has the same mount id as the folder it lies in, while /proc is a mount of its own and
    // has to differ.
    EXPECT_EQ(file, parent);
    EXPECT_NE(file, proc);
    EXPECT_EQ(ENOENT, layer().mountIdOf(folder / "missing", file));
}

}  // namespace

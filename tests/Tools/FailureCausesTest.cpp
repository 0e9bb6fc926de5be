// A file that cannot be compressed is reported with the real cause, in the
// system's words, and left as it was; the engine's log lines go to the log,
// not between the tool's output.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "CramblerChild.h"

namespace {

using namespace toolstest;
using testfiles::compressibleBytes;
using testfiles::readFile;
using testfiles::writeFile;

// Runs the tool's compress, and in the last test its expand, where something about the file or its
// surroundings stops the work, and checks that the message names the cause while the raw bytes
// stay the same. A table of cases drives the first test: a case's prepare function builds the
// situation as root, with mounts, file flags or another user for the child, and returns the file,
// which the loop then hands to the tool. A situation this machine does not allow comes back as a
// reason to skip, and the loop goes on to the next case.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Folders mounted for one test, unmounted (lazily) when it ends.
class Mounts {
public:
    // Unmounts the newest first, so that a mount placed inside an earlier one goes before its
    // parent. MNT_DETACH takes a mount out of the tree even while something still has it open.
    ~Mounts()
    {
        for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
            ::umount2(it->c_str(), MNT_DETACH);
        }
    }
    // errno of mount(2), 0 on success.
    int mount(const char* source, const std::string& target, const char* type, unsigned long flags,
              const char* options)
    {
        if (::mount(source, target.c_str(), type, flags, options) != 0) {
            return errno;
        }
        // Recorded only after success, so that the destructor does not try to unmount a folder
        // where nothing was mounted.
        points_.push_back(target);
        return 0;
    }

private:
    std::vector<std::string> points_;
};

struct Case {
    std::string name;
    std::string expected;  // part of the reason, after "PATH: "
    // Makes the situation; answers the file to compress, or an empty text
    // with a reason to skip in *skip.
    std::function<std::string(const TemporaryFolder& folder, Mounts& mounts, ChildSetup& setup, std::string* skip)>
        prepare;
};

// Needs root, since chown may give the file to another user. The contents are large and
// compressible, so that a refusal comes from the situation and not from the data. The checks are
// EXPECT because ASSERT works only in functions that return void.
std::string made(const std::string& path, mode_t mode, uid_t owner, gid_t group)
{
    writeFile(path, compressibleBytes(200000));
    EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
}

std::string folderFor(const std::string& path, uid_t owner, mode_t mode = 0755)
{
    EXPECT_EQ(::mkdir(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner == 0 ? 0 : kNoGroup), 0);
    return path;
}

// Changes the child's identity only. The test process stays root, so it can still read a file of
// mode 0000 to compare its bytes.
void asNobody(ChildSetup& setup)
{
    setup.user = kNobody;
    setup.group = kNoGroup;
}

std::string mountSkip(int error, const char* what)
{
    return std::string("cannot mount ") + what + " here: " + std::strerror(error);
}

TEST(FailureCauses, EachFailureNamesItsCause)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to act as another user and to mount";
    }
    const std::vector<Case> cases = {
        {"unreadable", "cannot be read: Permission denied",
         [](const TemporaryFolder& folder, Mounts&, ChildSetup& setup, std::string*) {
             asNobody(setup);
             // The folder belongs to the same user, so the mode 0000, which shuts out even the
             // owner, is the only obstacle.
             return made(folderFor(folder / "mine", kNobody) + "/secret.txt", 0000, kNobody, kNoGroup);
         }},
        {"append-only", "is append-only",
         [](const TemporaryFolder& folder, Mounts&, ChildSetup&, std::string* skip) {
             const std::string file = made(folder / "log.txt", 0644, 0, 0);
             const int fd = ::open(file.c_str(), O_RDONLY);
             int flags = 0;
             // FS_IOC_SETFLAGS sets the whole flag word, so the current flags are read first and
             // the bit is added to them.
             if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
                 (flags |= FS_APPEND_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
                 *skip = std::string("no append-only flag here: ") + std::strerror(errno);
             }
             ::close(fd);
             return file;
         }},
        {"folder not writable", "is not writable, so the file cannot be replaced: Permission denied",
         [](const TemporaryFolder& folder, Mounts&, ChildSetup& setup, std::string*) {
             asNobody(setup);
             // The user owns the file and may read it, but the folder is root's with mode 0755, so
             // no new copy can be put beside it or renamed over it.
             return made(folderFor(folder / "roots", 0) + "/mine.txt", 0644, kNobody, kNoGroup);
         }},
        {"owner not ours", "which the new copy cannot be given: Operation not permitted",
         [](const TemporaryFolder& folder, Mounts&, ChildSetup& setup, std::string*) {
             asNobody(setup);
             // The folder lets the user create a copy and the group lets them read the file, but
             // root owns it, and only a privileged process may give a copy to root.
             return made(folderFor(folder / "mine", kNobody) + "/shared.txt", 0664, 0, kNoGroup);
         }},
        {"no user attributes", "does not keep user extended attributes",
         [](const TemporaryFolder& folder, Mounts& mounts, ChildSetup&, std::string* skip) {
             const std::string point = folderFor(folder / "ram", 0);
             if (const int error = mounts.mount("ramfs", point, "ramfs", 0, nullptr); error != 0) {
                 *skip = mountSkip(error, "ramfs");
             }
             return made(point + "/file.txt", 0644, 0, 0);
         }},
        {"disk full", "no room on the disk holding",
         [](const TemporaryFolder& folder, Mounts& mounts, ChildSetup&, std::string* skip) {
             const std::string point = folderFor(folder / "small", 0);
             if (const int error = mounts.mount("tmpfs", point, "tmpfs", 0, "size=512k"); error != 0) {
                 *skip = mountSkip(error, "tmpfs");
                 return std::string();
             }
             const std::string file = made(point + "/file.txt", 0644, 0, 0);
             // Fill what is left.
             const int fd = ::open((point + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
             // With 4096-byte pages, 512k is 128 pages and the file of 200000 bytes takes 49, so
             // at most 79 blocks fit. The loop ends at the first write that fails or falls short.
             const std::vector<uint8_t> block(4096, 1);
             while (::write(fd, block.data(), block.size()) == ssize_t(block.size())) {
             }
             ::close(fd);
             return file;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        // Lets the child pass through the folder when it runs as kNobody.
        ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
        // Declared after folder and therefore destroyed before it, so the mounts are gone when the
        // folder's own destructor runs.
        Mounts mounts;
        ChildSetup setup;
        std::string skip;
        const std::string file = c.prepare(folder, mounts, setup, &skip);
        // GTEST_SKIP would return from the whole test and drop the remaining cases, so a skipped
        // case is only printed.
        if (!skip.empty()) {
            std::printf("[  SKIPPED ] %s: %s\n", c.name.c_str(), skip.c_str());
            continue;
        }
        const std::string before = rawBytesOf(file);
        const ChildRun run = crambler({"compress", file}, setup);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(file + ": "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
        // No raw engine line among the tool's own.
        EXPECT_EQ(run.err.find("****"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(" crambler["), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("locked by"), std::string::npos) << run.err;
        EXPECT_FALSE(isCompressed(file));
        // Compared inside EXPECT_TRUE so that a mismatch does not print some 200000 raw bytes.
        EXPECT_TRUE(rawBytesOf(file) == before);
        // An append-only file cannot be deleted, even by root, so the flag must go before the
        // temporary folder can be removed.
        if (c.name == "append-only") {
            const int fd = ::open(file.c_str(), O_RDONLY);
            int flags = 0;
            ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
            flags &= ~FS_APPEND_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            ::close(fd);
        }
    }
    if (::access("/dev/log", F_OK) != 0) {
        // No system log here: the engine's lines went to the user's log file.
        const std::string log = textOf(readFile(childDataFolder() / "state/crambler/crambler.log"));
        EXPECT_NE(log.find("****"), std::string::npos) << log;
    }
}

}  // namespace

namespace {

TEST(FailureCauses, ExpandNamesItsCauseToo)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to act as another user";
    }
    TemporaryFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string file = folderFor(folder / "roots", 0) + "/mine.txt";
    writeFile(file, compressibleBytes(200000));
    ASSERT_EQ(crambler({"compress", file}).status, 0);
    // The compression above ran as root, which may write in the folder. Giving the file away only
    // now leaves the folder as the one thing that stops its new owner from expanding it.
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNoGroup), 0);
    const std::string before = rawBytesOf(file);
    ChildSetup setup;
    asNobody(setup);
    const ChildRun run = crambler({"expand", file}, setup);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(file + ": its folder " + folder / "roots" + " is not writable"), std::string::npos)
        << run.err;
    EXPECT_TRUE(isCompressed(file));
    EXPECT_TRUE(rawBytesOf(file) == before);
}

}  // namespace

// Which processes can write a file, as /proc shows them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BVFileUsage.h"
#include "TemporaryFolder.h"

namespace {

// A child holding the file in the given way until the guard ends.
class Holder {
public:
    enum class Kind { ReadOnly, Write, ReadBelowWrite, SharedMappingOnly, PrivateMappingOnly };

    // The child takes its hold, then sends 'y' or 'n' through the ready pipe. The parent blocks on
    // that byte, so once the constructor returns the hold is already in place, or holding() is
    // false.
    Holder(const std::string& path, Kind kind)
    {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            bool holding = false;
            switch (kind) {
            case Kind::ReadOnly: holding = ::open(path.c_str(), O_RDONLY) >= 0; break;
            case Kind::Write: holding = ::open(path.c_str(), O_WRONLY) >= 0; break;
            case Kind::ReadBelowWrite:
                // Descriptors take the lowest free number, so the reader sits below the writer. A
                // scan that stopped at its first match for the file would miss the writer.
                holding = ::open(path.c_str(), O_RDONLY) >= 0 && ::open(path.c_str(), O_WRONLY) >= 0;
                break;
            case Kind::SharedMappingOnly:
            case Kind::PrivateMappingOnly: {
                const int fd = ::open(path.c_str(), O_RDWR);
                const int sharing = kind == Kind::SharedMappingOnly ? MAP_SHARED : MAP_PRIVATE;
                // The && order closes the descriptor only after the mapping succeeded, which
                // leaves the mapping as the child's one hold on the file.
                holding = fd >= 0 && ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, sharing, fd, 0) != MAP_FAILED &&
                          ::close(fd) == 0;
                break;
            }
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
    // The byte ends the child's blocking read, and waitpid returns only once it has exited, so the
    // next case starts without this holder.
    ~Holder()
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

TEST(FileUsageTest, EveryWayAProcessCanWriteAFileCounts)
{
    TemporaryFolder folder;
    const std::string path = folder / "file";
    testfiles::writeFile(path, std::string(8192, 'x'));
    // The private mapping expects false although its descriptor was opened O_RDWR: stores into a
    // MAP_PRIVATE mapping go to the process's own copy and never reach the file.
    const struct {
        const char* name;
        Holder::Kind kind;
        bool writer;
    } cases[] = {
        {"read only", Holder::Kind::ReadOnly, false},
        {"for writing", Holder::Kind::Write, true},
        {"a read descriptor below a write descriptor", Holder::Kind::ReadBelowWrite, true},
        {"a writable shared mapping, descriptor closed", Holder::Kind::SharedMappingOnly, true},
        {"a private mapping, descriptor closed", Holder::Kind::PrivateMappingOnly, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Holder holder(path, c.kind);
        ASSERT_TRUE(holder.holding());
        // Starting from the wrong answer makes the check fail if the call leaves the flag
        // untouched.
        bool writer = !c.writer;
        BVFileUsage::isFileOpen(path, &writer, true);
        EXPECT_EQ(c.writer, writer);
        struct stat st {};
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(c.writer, BVFileUsage::hasWriter(st.st_dev, st.st_ino, true));
    }
}

}  // namespace

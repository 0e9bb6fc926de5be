// The read lease on real files, with real processes as writers.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FileDescriptor.h"
#include "ReadLease.h"
#include "TemporaryFolder.h"

namespace {

// A child that opens the file for writing when started, writes one byte and
// ends; its open waits while a lease is held.
pid_t startWriter(const std::string& path)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ::_exit(fd >= 0 && ::write(fd, "w", 1) == 1 ? 0 : 1);
    }
    return child;
}

// Blocks until the child ends, reaps it, and folds both kinds of ending into one number: a normal
// exit gives its own code, a death by signal 128 plus the signal, so SIGKILL (9) gives 137. A
// killed child can therefore never pass for a 0.
int exitCodeOf(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ReadLeaseTest, AWriterBreaksTheLeaseAndWaitsForItsRelease)
{
    TemporaryFolder folder;
    const std::string path = folder / "file";
    testfiles::writeFile(path, std::string("data"));
    // The signal is blocked before the lease is taken, so a break stays pending until sigtimedwait
    // collects it, however early it arrives. The old mask is kept to be put back at the end.
    sigset_t breakSignal;
    sigemptyset(&breakSignal);
    sigaddset(&breakSignal, ReadLease::breakSignal());
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &breakSignal, &previous);

    FileDescriptor fd(::open(path.c_str(), O_RDONLY));
    ReadLease lease;
    ASSERT_EQ(ReadLease::Outcome::Held, lease.take(fd.get()));
    EXPECT_TRUE(lease.isHeld());
    const pid_t writer = startWriter(path);
    // An upper limit of 30 seconds: when no break comes, sigtimedwait returns -1 and the
    // comparison fails instead of hanging the test.
    const struct timespec limit {30, 0};
    EXPECT_EQ(ReadLease::breakSignal(), ::sigtimedwait(&breakSignal, nullptr, &limit));
    EXPECT_FALSE(lease.isHeld()) << "broken by the writer's open";
    // The writer's open has not returned, so its byte cannot be there yet. After the release it
    // appends one byte, and 4 becomes 5.
    EXPECT_EQ(4u, testfiles::readFile(path).size()) << "the writer waits";
    lease.release();
    // The wait comes after the release because the writer cannot get past its open, and so cannot
    // exit, while the lease stands in its way.
    EXPECT_EQ(0, exitCodeOf(writer));
    EXPECT_EQ(5u, testfiles::readFile(path).size());
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The break is announced by a signal that does not end the holder.
TEST(ReadLeaseTest, ABreakDoesNotEndTheHolder)
{
    TemporaryFolder folder;
    const std::string path = folder / "file";
    testfiles::writeFile(path, std::string("data"));
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    // The holder is a child that leaves the signal unblocked, so a break that killed it would show
    // as an exit code above 128.
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        ReadLease lease;
        const bool held = lease.take(fd) == ReadLease::Outcome::Held;
        (void)!::write(ready[1], held ? "y" : "n", 1);
        // Spins until the break turns isHeld false. Exiting then closes the descriptor, which ends
        // the lease and lets the writer's open go through.
        while (held && lease.isHeld()) {
            ::sched_yield();
        }
        ::_exit(held ? 0 : 1);
    }
    char c = 0;
    // Waits until the holder has tried for its lease. Starting the writer earlier could let it
    // open and finish before there was a lease to break.
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ASSERT_EQ('y', c);
    const pid_t writer = startWriter(path);
    EXPECT_EQ(0, exitCodeOf(holder)) << "the holder saw the break and lived";
    EXPECT_EQ(0, exitCodeOf(writer));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(ReadLeaseTest, RefusedWhileTheFileCanBeWritten)
{
    TemporaryFolder folder;
    const std::string path = folder / "file";
    testfiles::writeFile(path, std::string(8192, 'x'));
    FileDescriptor readOnly(::open(path.c_str(), O_RDONLY));
    enum class Writer { OwnDescriptor, OwnMappingWithDescriptorClosed, OtherProcess };
    // Each round sets up one kind of writer and takes it away again before the next, so a refusal
    // can only come from the kind under test.
    for (Writer kind : {Writer::OwnDescriptor, Writer::OwnMappingWithDescriptorClosed, Writer::OtherProcess}) {
        SCOPED_TRACE(int(kind));
        FileDescriptor writable(::open(path.c_str(), O_RDWR));
        void* map = MAP_FAILED;
        pid_t other = -1;
        int release[2] = {-1, -1};
        if (kind == Writer::OwnMappingWithDescriptorClosed) {
            // A shared mapping keeps the open file behind it alive, so the file still counts as
            // open for writing after the descriptor is closed.
            map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writable.get(), 0);
            ASSERT_NE(MAP_FAILED, map);
            writable.reset();
        } else if (kind == Writer::OtherProcess) {
            ASSERT_EQ(0, ::pipe(release));
            other = ::fork();
            if (other == 0) {
                // The child blocks here with its inherited writable descriptor open until the
                // parent sends a byte, which it does only after the lease was refused.
                char c;
                (void)!::read(release[0], &c, 1);
                ::_exit(0);
            }
            writable.reset();  // the child keeps its copy
        }
        ReadLease lease;
        EXPECT_EQ(ReadLease::Outcome::WriterPresent, lease.take(readOnly.get()));
        EXPECT_FALSE(lease.isHeld());
        if (map != MAP_FAILED) {
            ::munmap(map, 4096);
        }
        if (other > 0) {
            (void)!::write(release[1], "x", 1);
            // Reaping the child makes sure its writable copy is closed before the lease is tried
            // again.
            exitCodeOf(other);
            ::close(release[0]);
            ::close(release[1]);
        }
    }
    ReadLease lease;
    EXPECT_EQ(ReadLease::Outcome::Held, lease.take(readOnly.get())) << "once every writer is gone";
}

// Another user's file, without the privilege to lease it: no lease, and the
// caller falls back on what /proc shows.
TEST(ReadLeaseTest, UnavailableOnAnotherUsersFile)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    TemporaryFolder folder;
    const std::string path = folder / "file";
    // The file belongs to root, but the modes set next let others reach and read it. The child's
    // open can then succeed, and the refusal comes from the lease.
    testfiles::writeFile(path, std::string("data"));
    ::chmod(folder.path().c_str(), 0755);
    ::chmod(path.c_str(), 0644);
    const pid_t child = ::fork();
    if (child == 0) {
        // All three user ids change, so the process cannot go back to root, which is why this runs
        // in a child. Exit code 2 tells a failed switch from a failed expectation, 1.
        if (::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        const int fd = ::open(path.c_str(), O_RDONLY);
        ReadLease lease;
        const bool unavailable = lease.take(fd) == ReadLease::Outcome::Unavailable && lease.error() == EACCES;
        ::_exit(unavailable ? 0 : 1);
    }
    EXPECT_EQ(0, exitCodeOf(child));
}

}  // namespace

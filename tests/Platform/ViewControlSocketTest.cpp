// The views' control sockets: a real server thread and real clients, the
// peer check with a child of another user, and names of every length.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "FileDescriptor.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"
#include "UnitNameEscape.h"
#include "ViewControlSocket.h"

namespace {

// Opens the name relative to the descriptor, so a match shows that the descriptor itself leads
// into the folder, with no full path looked up again. One read of at most 63 bytes is made, and a
// failed open, a failed read and an empty file give the same empty string, so compare against
// contents that are not empty.
std::string readAt(int folderFd, const char* name)
{
    FileDescriptor fd(::openat(folderFd, name, O_RDONLY | O_CLOEXEC));
    char buffer[64] = {};
    const ssize_t got = fd.valid() ? ::read(fd.get(), buffer, sizeof buffer - 1) : -1;
    return got > 0 ? std::string(buffer, size_t(got)) : std::string();
}

// Reaps the child and folds both ways of ending into one number, as a shell does: an exit code
// stays as it is, a death by signal becomes 128 plus the signal. SIGKILL is 9, so a killed child
// gives 137.
int exitCodeOf(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The order of the members matters: the environment override needs the path of runtime_, and real_
// opens folder_, so each must follow what it uses. With XDG_RUNTIME_DIR pointing into a temporary
// folder, the sockets stay apart from those of views the user really runs.
class ViewControlSocketTest : public ::testing::Test {
protected:
    TemporaryFolder runtime_;
    ScopedEnvironment environment_{"XDG_RUNTIME_DIR", runtime_.path()};
    TemporaryFolder folder_;
    // The fixture owns this descriptor and hands out its number through get(). It outlives the
    // servers that the test bodies declare, since locals of a test go before the members of its
    // fixture.
    FileDescriptor real_{::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};

    void SetUp() override { testfiles::writeFile(folder_ / "file", std::string("real bytes")); }
};

TEST(UnitNameEscapeTest, WritesPathsAsSystemdEscapeDoes)
{
    // In "/home/u/My Docs" the outer slash goes, the inner ones become dashes and the space
    // becomes \x20. A dash in a name is written \x2d, so it cannot be taken for a separator. A dot
    // is escaped at the very start but not later, and the two UTF-8 bytes of one letter are
    // escaped one by one.
    const struct {
        const char* path;
        const char* escaped;
    } cases[] = {
        {"/home/u/My Docs", "home-u-My\\x20Docs"},
        {"/.hidden/x", "\\x2ehidden-x"},
        {"/", "-"},
        {"//a//b/", "a-b"},
        {"/a-b/\xc3\xbc.txt", "a\\x2db-\\xc3\\xbc.txt"},
        {"/a/b.c:d_e", "a-b.c:d_e"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnitNameEscape::escapePath(c.path), c.escaped) << c.path;
    }
}

TEST_F(ViewControlSocketTest, AClientOfTheSameUserGetsTheRealFolder)
{
    int fd = -1;
    // Errors come back as errno values in the result. Before a server has started there is no
    // socket to find, hence ENOENT.
    EXPECT_EQ(ViewControlSocket::receiveRealFolder(folder_.path(), fd), ENOENT);

    ViewControlSocket server;
    ASSERT_EQ(server.start(folder_.path(), real_.get()), 0);
    EXPECT_EQ(ViewControlSocket::pathFor(folder_.path()),
              runtime_.path() + "/crambler/views/" + UnitNameEscape::escapePath(folder_.path()) + ".sock");
    struct stat views {};
    ASSERT_EQ(::stat((runtime_.path() + "/crambler/views").c_str(), &views), 0);
    EXPECT_EQ(views.st_mode & 0777, 0700u);

    // Three rounds, because a server that answers one client and then ends would pass a single
    // one.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ViewControlSocket::receiveRealFolder(folder_.path(), fd), 0);
        FileDescriptor received(fd);
        // Server and client share this process, so an equal number would mean the server's own
        // descriptor was handed over, which received would then close under it.
        EXPECT_NE(fd, real_.get());
        EXPECT_EQ(readAt(fd, "file"), "real bytes");
        // Close-on-exec belongs to the descriptor and not to the open folder, so the receiving
        // side has to ask for it anew.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // Another folder's view is not this one.
    TemporaryFolder other;
    EXPECT_EQ(ViewControlSocket::receiveRealFolder(other.path(), fd), ENOENT);

    server.stop();
    EXPECT_EQ(ViewControlSocket::receiveRealFolder(folder_.path(), fd), ENOENT);
    // Stopping a server that is already stopped must do no harm.
    server.stop();
}

// A program that changed files beneath the view says which on the same
// socket, and hears back once the view passed each on; a view that takes
// no such news (from before it, or without a listener) is told apart from
// one that failed, and a client that only wants the folder still gets it.
TEST_F(ViewControlSocketTest, NewsOfChangedFilesReachesTheViewAndIsAnswered)
{
    // Declared before the server, so it outlives the listener that refers to it. It is read
    // without a lock, which relies on tellChanged returning after the view has answered.
    std::vector<std::string> told;
    ViewControlSocket server;
    server.setChangeListener([&told](const std::string& path) {
        told.push_back(path);
        return path == "refused" ? EINVAL : 0;
    });
    ASSERT_EQ(server.start(folder_.path(), real_.get()), 0);

    EXPECT_EQ(ViewControlSocket::tellChanged(folder_.path(), {"a/b.txt", "c d", ""}), 0);
    EXPECT_EQ(told, (std::vector<std::string> {"a/b.txt", "c d", ""}));
    told.clear();
    // The EINVAL of the middle path is what comes back, although the last path answered 0 again.
    EXPECT_EQ(ViewControlSocket::tellChanged(folder_.path(), {"ok", "refused", "ok"}), EINVAL);
    EXPECT_EQ(told.size(), 3u) << "every path is passed on, whatever one answered";
    EXPECT_EQ(ViewControlSocket::tellChanged(folder_.path(), {}), 0) << "nothing to tell";

    int fd = -1;
    ASSERT_EQ(ViewControlSocket::receiveRealFolder(folder_.path(), fd), 0);
    FileDescriptor received(fd);
    EXPECT_EQ(readAt(fd, "file"), "real bytes");
    server.stop();

    ViewControlSocket deaf;
    ASSERT_EQ(deaf.start(folder_.path(), real_.get()), 0);
    // Two different answers: EOPNOTSUPP means a view is there but has no listener, ENOENT below
    // means there is no view at all.
    EXPECT_EQ(ViewControlSocket::tellChanged(folder_.path(), {"x"}), EOPNOTSUPP);
    deaf.stop();
    EXPECT_EQ(ViewControlSocket::tellChanged(folder_.path(), {"x"}), ENOENT);
}

TEST_F(ViewControlSocketTest, ALiveViewKeepsItsNameAndADeadOneGivesItUp)
{
    ViewControlSocket first;
    ASSERT_EQ(first.start(folder_.path(), real_.get()), 0);
    ViewControlSocket second;
    // The refused object stays usable: the same one is started again further down, once the name
    // is free.
    EXPECT_EQ(second.start(folder_.path(), real_.get()), EADDRINUSE);
    first.stop();
    // A view that stopped leaves nothing behind: not its socket, not its lock.
    const std::string views = ViewControlSocket::pathFor(folder_.path()).substr(
        0, ViewControlSocket::pathFor(folder_.path()).rfind('/'));
    EXPECT_TRUE(std::filesystem::is_empty(views));

    // A view killed outright leaves its socket behind.
    int ready[2];
    // The child reports through this pipe once start has returned. Without it the parent could
    // kill the child before there was a socket to leave behind.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // SIGKILL ends the child inside pause, so no destructor runs and stop is not called; that
        // is what leaves the socket file in place.
        ViewControlSocket dying;
        const char answer = dying.start(folder_.path(), real_.get()) == 0 ? 'y' : 'n';
        [[maybe_unused]] const ssize_t written = ::write(ready[1], &answer, 1);
        ::pause();
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    ::kill(child, SIGKILL);
    // 137 shows that the signal ended the child and that it did not leave by itself.
    EXPECT_EQ(exitCodeOf(child), 128 + SIGKILL);
    ::close(ready[0]);
    ::close(ready[1]);
    struct stat left {};
    // The socket file must still exist, so that the ECONNREFUSED below stands for a socket nobody
    // listens on and not for a missing one.
    ASSERT_EQ(::lstat(ViewControlSocket::pathFor(folder_.path()).c_str(), &left), 0);
    int fd = -1;
    EXPECT_EQ(ViewControlSocket::receiveRealFolder(folder_.path(), fd), ECONNREFUSED);

    ASSERT_EQ(second.start(folder_.path(), real_.get()), 0);
    ASSERT_EQ(ViewControlSocket::receiveRealFolder(folder_.path(), fd), 0);
    FileDescriptor received(fd);
    EXPECT_EQ(readAt(fd, "file"), "real bytes");
}

TEST_F(ViewControlSocketTest, APeerOfAnotherUserGetsNothing)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    ViewControlSocket server;
    ASSERT_EQ(server.start(folder_.path(), real_.get()), 0);
    const std::string path = ViewControlSocket::pathFor(folder_.path());
    // Let the other user reach the socket: the peer check alone must refuse.
    const std::string base = runtime_.path() + "/crambler";
    ::chmod(runtime_.path().c_str(), 0711);
    ::chmod(base.c_str(), 0711);
    ::chmod((base + "/views").c_str(), 0711);
    ::chmod(path.c_str(), 0777);

    const pid_t child = ::fork();
    // The child leaves through _exit, so it does not go on running the tests. Its code tells what
    // happened: 10 for no change of user, 11 for no connection, 12 for something received, 0 for
    // nothing received.
    if (child == 0) {
        // The group goes first, since a process that has given up root may no longer change its
        // group. Real, effective and saved IDs are all set, so no way back to root remains.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(10);
        }
        // A plain socket is used here and not receiveRealFolder, so that the test sees just what
        // the server sent.
        const int connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(11);
        }
        char data[256];
        // Room for one descriptor. Without a control buffer the kernel would drop a passed
        // descriptor, and the check could not notice it. The kernel sets msg_controllen to the
        // length that really arrived.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        iovec vector{data, sizeof data};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(connection, &message, 0);
        // 0: closed without a byte or a descriptor.
        ::_exit(got == 0 && message.msg_controllen == 0 ? 0 : 12);
    }
    EXPECT_EQ(exitCodeOf(child), 0);

    ::chmod(path.c_str(), 0755);
    for (const std::string& folder : {base + "/views", base, runtime_.path()}) {
        ::chmod(folder.c_str(), 0700);
    }
    // The server still answers its own user.
    int fd = -1;
    ASSERT_EQ(ViewControlSocket::receiveRealFolder(folder_.path(), fd), 0);
    FileDescriptor received(fd);
    EXPECT_EQ(readAt(fd, "file"), "real bytes");
}

TEST_F(ViewControlSocketTest, NamesTooLongForASocketAddressStillMeet)
{
    // A run-time folder so deep that no socket path in it fits an address.
    std::string deep = runtime_.path();
    // Each level adds 31 characters, so four add 124, more than the 108 bytes a Unix socket
    // address holds on Linux.
    for (int i = 0; i < 4; ++i) {
        deep += "/" + std::string(30, char('a' + i));
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    ScopedEnvironment deepRuntime("XDG_RUNTIME_DIR", deep);
    // And folders whose escaped names are longer than a socket address.
    std::string longFolder = folder_.path();
    // Each level is a slash and 43 bytes. The space and the two bytes of the letter take four
    // characters each when escaped, so a level grows to 53 and three of them pass 108.
    for (int i = 0; i < 3; ++i) {
        longFolder += "/" + std::string(40, 'x') + " \xc3\xbc";
        ASSERT_EQ(::mkdir(longFolder.c_str(), 0700), 0);
    }
    testfiles::writeFile(longFolder + "/file", std::string("deep bytes"));
    FileDescriptor longReal(::open(longFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    // 16 is the length of "/crambler/views/", so what remains is the bare file name.
    const std::string name = ViewControlSocket::pathFor(longFolder).substr(deep.size() + 16);
    EXPECT_LE(name.size(), 90u) << name;
    // The two paths differ in their last character alone. A name made by cutting off the end would
    // be the same for both, and two views would claim one socket.
    EXPECT_NE(ViewControlSocket::pathFor(longFolder), ViewControlSocket::pathFor(longFolder + "x"));

    ViewControlSocket shortServer, longServer;
    ASSERT_EQ(shortServer.start(folder_.path(), real_.get()), 0);
    ASSERT_EQ(longServer.start(longFolder, longReal.get()), 0);
    int fd = -1;
    ASSERT_EQ(ViewControlSocket::receiveRealFolder(longFolder, fd), 0);
    FileDescriptor received(fd);
    EXPECT_EQ(readAt(fd, "file"), "deep bytes");
    // fd is overwritten here, but received still owns the first descriptor, so both get closed.
    ASSERT_EQ(ViewControlSocket::receiveRealFolder(folder_.path(), fd), 0);
    FileDescriptor receivedShort(fd);
    EXPECT_EQ(readAt(fd, "file"), "real bytes");
}

}  // namespace

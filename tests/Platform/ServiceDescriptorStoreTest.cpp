// The service manager's descriptor store as the view uses it: what is sent
// over the notification socket, and what a process started with descriptors
// takes for its own.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "FileDescriptor.h"
#include "ScopedEnvironment.h"
#include "ServiceDescriptorStore.h"
#include "TemporaryFolder.h"

namespace {

// A notification socket as the manager listens on: one datagram, its text
// and the descriptor it carried (or -1).
struct Received {
    std::string text;
    int fd = -1;
};

// Takes one waiting datagram without blocking. When none is waiting, the text stays empty and the
// descriptor -1, which lets a test show that nothing was sent. A received descriptor is a new one
// in this process, and the caller has to close it.
Received receive(int socket)
{
    char text[512] = {};
    char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    iovec part {text, sizeof text - 1};
    msghdr header {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    Received received;
    const ssize_t n = ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
        return received;
    }
    received.text.assign(text, size_t(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // Copies the first descriptor of the control message only; a datagram without one
            // leaves fd at -1.
            std::memcpy(&received.fd, CMSG_DATA(c), sizeof(int));
        }
    }
    return received;
}

}  // namespace

// The test plays the manager: it binds a datagram socket in a temporary folder and names it in
// NOTIFY_SOCKET, then reads back what store and remove send. The bind has to come first, as there
// is no address to send to before it.
TEST(ServiceDescriptorStore, DescriptorsGoToTheManagerByNameAndAreDroppedByName)
{
    TemporaryFolder folder;
    const std::string path = folder / "notify";
    FileDescriptor manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; as the address was zeroed, the path
    // always ends in a zero.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(0, ::bind(manager.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    ScopedEnvironment notify("NOTIFY_SOCKET", path);

    FileDescriptor kept(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(0, ServiceDescriptorStore::store("folder", kept.get()));
    Received stored = receive(manager.get());
    EXPECT_EQ("FDSTORE=1\nFDNAME=folder", stored.text);
    ASSERT_GE(stored.fd, 0) << "the descriptor went with the message";
    struct stat sent {}, arrived {};
    ::fstat(kept.get(), &sent);
    ::fstat(stored.fd, &arrived);
    // The descriptor arrives under a number of its own, so the inode is what shows that it refers
    // to the same folder.
    EXPECT_EQ(sent.st_ino, arrived.st_ino);
    ::close(stored.fd);

    ASSERT_EQ(0, ServiceDescriptorStore::remove("folder"));
    const Received removed = receive(manager.get());
    EXPECT_EQ("FDSTOREREMOVE=1\nFDNAME=folder", removed.text);
    EXPECT_EQ(-1, removed.fd);

    // Names the manager could not hand back in LISTEN_FDNAMES.
    for (const char* name : {"", "a:b", "a\nb"}) {
        EXPECT_EQ(EINVAL, ServiceDescriptorStore::store(name, kept.get())) << name;
    }
    // The refused names must not have reached the socket at all, not even as a message without a
    // descriptor.
    EXPECT_EQ("", receive(manager.get()).text);
}

// Each case in a child process of its own, whose descriptors from 3 up are
// the case's: what it took, by name, and which of 3, 4, 5 are still open.
TEST(ServiceDescriptorStore, AProcessTakesOnlyWhatWasHandedToItself)
{
    const struct {
        const char* name;
        bool forThisProcess;
        const char* count;
        const char* names;
        const char* taken;  // "name=fd ..." then "| open fds"
    } cases[] = {
        {"handed to it", true, "3", "connection:folder:tables", "connection=3 folder=4 tables=5 | 3 4 5"},
        {"inherited from the process they were handed to", false, "3", "connection:folder:tables", " | 3 4 5"},
        {"a name twice, one without a name", true, "3", "tables:tables", "tables=3 | 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int report[2];
        ASSERT_EQ(0, ::pipe(report));
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(report[0]);
            // Moves the report pipe to 10 or above, since the loop below overwrites 3 to 5 and the
            // pipe's end may be among them.
            const int kept = ::fcntl(report[1], F_DUPFD, 10);
            for (int fd = 3; fd <= 5; ++fd) {
                ::dup2(::open("/dev/null", O_RDONLY), fd);
            }
            // Worked out in the child, whose own pid is the one that counts. One more than that
            // names some other process, as if the variables had merely been inherited.
            const std::string pid = std::to_string(c.forThisProcess ? ::getpid() : ::getpid() + 1);
            ::setenv("LISTEN_PID", pid.c_str(), 1);
            ::setenv("LISTEN_FDS", c.count, 1);
            ::setenv("LISTEN_FDNAMES", c.names, 1);
            std::string out;
            for (const auto& [name, fd] : ServiceDescriptorStore::takeHandedBack()) {
                // The descriptors were opened without close-on-exec, so an entry lacks the
                // "(inherited)" mark only if taking it set that flag.
                out += name + "=" + std::to_string(fd) + (::fcntl(fd, F_GETFD) & FD_CLOEXEC ? " " : "(inherited) ");
            }
            // Drops the space after the last entry. With nothing taken the text stays empty, and
            // the report begins with " |".
            if (!out.empty()) {
                out.pop_back();
            }
            out += " |";
            // F_GETFD fails on a closed number, so this lists what is still open. In the last case
            // 3 is kept as "tables", while 4, the repeated name, and 5, which has no name, must be
            // closed.
            for (int fd = 3; fd <= 5; ++fd) {
                out += ::fcntl(fd, F_GETFD) >= 0 ? " " + std::to_string(fd) : "";
            }
            // The variables must be gone even when the descriptors were meant for another process;
            // otherwise the suffix makes the report differ from the expected text.
            if (std::getenv("LISTEN_PID") || std::getenv("LISTEN_FDS") || std::getenv("LISTEN_FDNAMES")) {
                out += " (variables left)";
            }
            (void)::write(kept, out.data(), out.size());
            ::_exit(0);
        }
        ::close(report[1]);
        char buffer[256] = {};
        // The parent has closed its write end, so a child that dies without reporting gives 0 here
        // instead of blocking. An error of -1 is raised to 0 below, and both compare as an empty
        // report.
        const ssize_t n = ::read(report[0], buffer, sizeof buffer - 1);
        ::close(report[0]);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(c.taken, std::string(buffer, size_t(std::max<ssize_t>(n, 0))));
    }
}

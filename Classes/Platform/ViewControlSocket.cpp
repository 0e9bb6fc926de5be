/*
 * Serves a view's real folder to other processes of the same user over a Unix stream socket whose
 * name derives from the folder's path. start() takes a lock, binds the socket and begins a thread
 * that runs serve(); each accepted client gets the folder's name with a descriptor, and may then
 * send news of changed files, which takeNews() passes to the listener. On the client side,
 * receiveRealFolder() and tellChanged() both go through connectAndReceive(). The lock file decides
 * who owns a name, and stop() wakes and joins the thread before it closes the descriptors.
 */
#include "ViewControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "FileDescriptor.h"
#include "RuntimeFolder.h"
#include "UnitNameEscape.h"

namespace {

// A message of some bytes with room for one descriptor beside them.
struct OneDescriptorMessage {
    // Aligned because the CMSG macros read and write cmsghdr structures in these bytes.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message {};
    // The message points at the caller's iovec, which must outlive it.
    explicit OneDescriptorMessage(iovec& data)
    {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    // A copy's message would still point at the control bytes of the original.
    OneDescriptorMessage(const OneDescriptorMessage&) = delete;
    OneDescriptorMessage& operator=(const OneDescriptorMessage&) = delete;
};

constexpr size_t kLongestName = 80;
constexpr size_t kKeptOfLongName = 60;
constexpr size_t kLongestFolder = 4096;
// A client that connects and then reads nothing does not hold a thread.
constexpr int kTransferSeconds = 5;
// News of changed files: this word, then paths each ended by a NUL, then
// the end of the client's sending; the view answers one byte per path
// with its errno (0: passed on), in the order given.
constexpr char kChangedWord[] = "changed";
// One mebibyte; takeNews gives up without an answer beyond it, so a client cannot make the text
// grow without end.
constexpr size_t kLongestNews = size_t(1) << 20;

std::string socketName(const std::string& folder)
{
    std::string name = UnitNameEscape::escapePath(folder);
    // The 5 is the length of ".sock": an escaped name of up to 75 characters is used as it is.
    if (name.size() + 5 > kLongestName) {
        uint64_t hash = 1469598103934665603ULL;  // FNV-1a over the whole name
        for (const unsigned char c : name) {
            hash = (hash ^ c) * 1099511628211ULL;
        }
        char tail[24];
        std::snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(hash));
        // The hash covers the whole name, so long paths that share their first 60 characters still
        // get names of their own.
        name = name.substr(0, kKeptOfLongName) + tail;
    }
    return name + ".sock";
}

// The address of a socket in a folder; through /proc/self/fd when the
// whole path does not fit in an address.
bool addressOf(const std::string& folder, int folderFd, const std::string& name, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string path = folder + "/" + name;
    // The short form resolves through this process's own descriptor, so folderFd must stay open
    // until bind or connect has used the address.
    if (path.size() >= sizeof address.sun_path) {
        path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
    }
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    // The zeroed address and the strict length check leave a NUL after the path.
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// The limit holds for each blocking send or receive, not for the whole exchange; when it runs out,
// the call fails with EAGAIN.
void setTransferTimeouts(int fd)
{
    timeval limit{kTransferSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

// The view and its clients each work out the path from the folder alone, so a change to the naming
// must reach both.
std::string ViewControlSocket::pathFor(const std::string& folder)
{
    const std::string views = RuntimeFolder::subfolder("views");
    return (views.empty() ? RuntimeFolder::path() + "/views" : views) + "/" + socketName(folder);
}

// The thread must be joined first: destroying a joinable std::thread ends the process.
ViewControlSocket::~ViewControlSocket() { stop(); }

// Answers 0 or an errno. realFolderFd is only borrowed: stop() does not close it, so the caller
// keeps it open until stop() has returned.
int ViewControlSocket::start(const std::string& folder, int realFolderFd)
{
    if (listenFd_ >= 0) {
        return EBUSY;
    }
    // An empty folder could not be served: a stream socket passes descriptors only beside at least
    // one byte of data.
    if (realFolderFd < 0 || folder.empty() || folder.size() > kLongestFolder) {
        return EINVAL;
    }
    const std::string views = RuntimeFolder::subfolder("views");
    if (views.empty()) {
        return EACCES;
    }
    const std::string name = socketName(folder);
    FileDescriptor viewsFd(::open(views.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!viewsFd.valid()) {
        return errno;
    }
    // The lock says whether a live view has the name: a socket left by a
    // view that died is replaced, one still served is not. A view that
    // stops removes its lock file while it holds it, so a lock taken on a
    // file no longer at the name is taken again on the one there now.
    const std::string lockName = name + ".lock";
    FileDescriptor lock;
    // Up to nine tries, attempts 0 to 8, in case stopping views keep removing the file between the
    // open and the lock.
    for (int attempt = 0;; ++attempt) {
        lock.reset();
        *lock.out() = ::openat(viewsFd.get(), lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (!lock.valid()) {
            return errno;
        }
        // Does not wait: a lock held elsewhere means the name is in use.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            return errno == EWOULDBLOCK ? EADDRINUSE : errno;
        }
        struct stat locked {};
        struct stat named {};
        if (::fstat(lock.get(), &locked) == 0 && ::fstatat(viewsFd.get(), lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
            break;
        }
        if (attempt == 8) {
            return EADDRINUSE;
        }
    }
    sockaddr_un address{};
    if (!addressOf(views, viewsFd.get(), name, address)) {
        return ENAMETOOLONG;
    }
    // Non-blocking, since a client may be gone between poll and accept4; a blocking accept would
    // then keep the thread from seeing the wake-up.
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) {
        return errno;
    }
    // With the lock held, a socket still at the name has no live view behind it. It has to go,
    // because bind fails on an existing file.
    if (::unlinkat(viewsFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return errno;
    }
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        return errno;
    }
    // The device and inode let stop() recognise this very socket later.
    struct stat bound {};
    if (::fstatat(viewsFd.get(), name.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        return errno;
    }
    // No step from here on answers an error, so the members are set together. Each local
    // FileDescriptor is set to -1 once its number is handed over, so that it does not close what
    // the object now owns.
    folder_ = folder;
    socketPath_ = views + "/" + name;
    socketDevice_ = bound.st_dev;
    socketInode_ = bound.st_ino;
    realFolderFd_ = realFolderFd;
    listenFd_ = listener.get();
    *listener.out() = -1;
    lockFd_ = lock.get();
    *lock.out() = -1;
    wakeFd_ = wake.get();
    *wake.out() = -1;
    // Started last, because the thread reads the members set above without a lock.
    thread_ = std::thread([this] { serve(); });
    return 0;
}

void ViewControlSocket::stop()
{
    if (listenFd_ < 0) {
        return;
    }
    const uint64_t one = 1;
    // Makes the eventfd readable, which ends the poll in serve(). A client being answered is
    // finished first, so the join may wait for its transfers.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) {
        thread_.join();
    }
    // Only our own socket goes: another view may have taken the name since.
    struct stat named {};
    if (::lstat(socketPath_.c_str(), &named) == 0 && named.st_dev == socketDevice_ && named.st_ino == socketInode_) {
        ::unlink(socketPath_.c_str());
    }
    // The lock file goes while it is held: nobody else holds it, and a view
    // starting meanwhile finds it gone from the name and makes its own.
    const std::string lockPath = socketPath_ + ".lock";
    struct stat locked {};
    if (::fstat(lockFd_, &locked) == 0 && ::lstat(lockPath.c_str(), &named) == 0 && named.st_dev == locked.st_dev &&
        named.st_ino == locked.st_ino) {
        ::unlink(lockPath.c_str());
    }
    ::close(listenFd_);
    ::close(wakeFd_);
    ::close(lockFd_);
    // The -1 in listenFd_ marks the object as stopped: another stop() does nothing, and start()
    // may be called again.
    listenFd_ = wakeFd_ = lockFd_ = -1;
    realFolderFd_ = -1;
}

// Handles one client at a time on the single thread; others wait in the listen queue.
void ViewControlSocket::serve()
{
    for (;;) {
        pollfd watched[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before the listener, so clients still waiting do not delay a stop. The eventfd
        // is not read, so it stays readable.
        if (watched[1].revents) {
            return;
        }
        const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        answer(connection);
        ::close(connection);
    }
}

void ViewControlSocket::answer(int connection)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
        return;  // another user gets nothing, not even the folder's name
    }
    setTransferTimeouts(connection);
    // The data is the folder's name, which the client compares with the one it asked for; the
    // descriptor travels beside it.
    iovec data{const_cast<char*>(folder_.data()), folder_.size()};
    OneDescriptorMessage envelope(data);
    msghdr& message = envelope.message;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &realFolderFd_, sizeof(int));
    ssize_t sent;
    while ((sent = ::sendmsg(connection, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent > 0) {
        takeNews(connection);
    }
}

// Called on the serving thread, once for each path. No lock guards it, so set it before start().
void ViewControlSocket::setChangeListener(std::function<int(const std::string&)> listener)
{
    changeListener_ = std::move(listener);
}

void ViewControlSocket::takeNews(int connection)
{
    // A client that only wanted the folder closes: end of file at once.
    std::string news;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        news.append(chunk, size_t(n));
        if (news.size() > kLongestNews) {
            return;
        }
    }
    // The sizes include the word's own NUL, eight bytes in all, so a longer word that merely
    // begins the same way does not match.
    if (news.size() < sizeof kChangedWord || news.compare(0, sizeof kChangedWord, kChangedWord, sizeof kChangedWord) != 0) {
        return;
    }
    std::string answers;
    // For "changed", NUL, "a", NUL, "b/c", NUL, the paths lie at 8 to 9 and 10 to 13 (ends not
    // included); from then reaches 14, the size, and two answers are ready.
    for (size_t from = sizeof kChangedWord; from < news.size();) {
        size_t end = news.find('\0', from);
        if (end == std::string::npos) {
            end = news.size();
        }
        const int error = changeListener_ ? changeListener_(news.substr(from, end - from)) : EOPNOTSUPP;
        // An errno has to fit in one byte: 256 would be cut to 0 and read as success, so values
        // outside 0 to 255 become EIO.
        answers.push_back(char(error > 0 && error < 256 ? error : (error == 0 ? 0 : EIO)));
        from = end + 1;
    }
    size_t done = 0;
    // A send may take only part of the bytes; the loop goes on from where it ended.
    while (done < answers.size()) {
        const ssize_t n = ::send(connection, answers.data() + done, answers.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += size_t(n);
    }
}

// Answers 0 when the view passed on all the paths, else the first errno in their order. A path
// must not contain a NUL, which would split it in two and upset the count of answers.
int ViewControlSocket::tellChanged(const std::string& folder, const std::vector<std::string>& relativePaths)
{
    if (relativePaths.empty()) {
        return 0;
    }
    int connection = -1, given = -1;
    if (const int error = connectAndReceive(folder, connection, given); error != 0) {
        return error;
    }
    ::close(given);
    // Takes over the connection, so the returns below need no close of their own.
    FileDescriptor closing(connection);
    // The explicit size keeps the word's closing NUL, which takeNews expects.
    std::string news(kChangedWord, sizeof kChangedWord);
    for (const std::string& path : relativePaths) {
        news += path;
        news.push_back('\0');
    }
    // Once all is sent, the sending side is shut down. takeNews reads until that end of file,
    // while the receiving side stays open for the answers.
    size_t done = 0;
    while (done < news.size()) {
        const ssize_t n = ::send(connection, news.data() + done, news.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The view closed the connection without taking the news, which counts as not
            // supporting it.
            return errno == EPIPE || errno == ECONNRESET ? EOPNOTSUPP : errno;
        }
        done += size_t(n);
    }
    ::shutdown(connection, SHUT_WR);
    std::string answers;
    char chunk[256];
    for (;;) {
        const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        if (n == 0) {
            break;
        }
        answers.append(chunk, size_t(n));
    }
    if (answers.size() != relativePaths.size()) {
        return EOPNOTSUPP;  // a view from before such news
    }
    for (const char answer : answers) {
        if (answer != 0) {
            // Where char is signed, an errno above 127 would otherwise come out negative.
            return static_cast<unsigned char>(answer);
        }
    }
    return 0;
}

// On success the caller owns fd; on failure it is -1. Closing the connection at once tells the
// view that no news follows.
int ViewControlSocket::receiveRealFolder(const std::string& folder, int& fd)
{
    int connection = -1;
    const int error = connectAndReceive(folder, connection, fd);
    if (error == 0) {
        ::close(connection);
    }
    return error;
}

// On success both descriptors belong to the caller; on failure both stay -1 and there is nothing
// to close.
int ViewControlSocket::connectAndReceive(const std::string& folder, int& connectionFd, int& fd)
{
    fd = -1;
    connectionFd = -1;
    const std::string path = pathFor(folder);
    const size_t slash = path.rfind('/');
    const std::string views = path.substr(0, slash);
    FileDescriptor viewsFd(::open(views.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!viewsFd.valid()) {
        // Something other than a folder at that place is reported like a missing one: no view is
        // there.
        return errno == ENOTDIR ? ENOENT : errno;
    }
    sockaddr_un address{};
    if (!addressOf(views, viewsFd.get(), path.substr(slash + 1), address)) {
        return ENAMETOOLONG;
    }
    FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.valid()) {
        return errno;
    }
    if (::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return errno;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return errno;
    }
    // Checked before anything is received, so a descriptor from another user's process is not
    // taken.
    if (peer.uid != ::geteuid()) {
        return EPERM;
    }
    setTransferTimeouts(connection.get());
    // One byte more than the longest folder start() accepts.
    std::vector<char> name(kLongestFolder + 1);
    iovec data{name.data(), name.size()};
    OneDescriptorMessage envelope(data);
    msghdr& message = envelope.message;
    ssize_t received;
    // The flag sets close-on-exec as the descriptor arrives, so a program started meanwhile by
    // another thread does not inherit it.
    while ((received = ::recvmsg(connection.get(), &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (received < 0) {
        return errno == EAGAIN ? ETIMEDOUT : errno;
    }
    FileDescriptor given;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len >= CMSG_LEN(sizeof(int))) {
            // Every descriptor that came is ours to close; the first is kept.
            const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            // On 64-bit Linux the control buffer is 24 bytes with a 16-byte header, so its padding
            // has room for a second descriptor: a length of 24 gives (24 - 16) / 4 = 2.
            for (size_t i = 0; i < count; ++i) {
                int one;
                std::memcpy(&one, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                if (!given.valid()) {
                    *given.out() = one;
                } else {
                    ::close(one);
                }
            }
        }
    }
    // The name must match byte for byte. A folder spelled with a trailing slash leads to the same
    // socket, since escaping drops the slash, but ends here with EPROTO if the view was started
    // without it.
    if (!given.valid() || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        std::string(name.data(), size_t(received)) != folder) {
        return EPROTO;
    }
    struct stat status {};
    if (::fstat(given.get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return EPROTO;
    }
    // Handed over only after the last check, so the earlier returns leave both descriptors to
    // their local owners.
    fd = given.get();
    *given.out() = -1;
    connectionFd = connection.get();
    *connection.out() = -1;
    return 0;
}

/*
 * Sends one datagram to the Unix socket that NOTIFY_SOCKET names, with open descriptors beside the
 * text when the caller gives some. Each call reads the variable anew and opens its own socket, so
 * no state is kept between calls and their order is free.
 */
#include "ServiceReadiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FileDescriptor.h"

bool ServiceReadiness::isExpected()
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    return path && *path;
}

int ServiceReadiness::notifyReady() { return notify("READY=1"); }

int ServiceReadiness::notify(const std::string& message, const int* descriptors, size_t count)
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) {
        return 0;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
    // The strict limit leaves at least one zero byte after a pathname. Values that begin with
    // neither "/" nor "@" are refused.
    if (length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) {
        return EINVAL;
    }
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') {
        address.sun_path[0] = 0;  // an abstract socket
    }
    FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return errno;
    }
    iovec text {const_cast<char*>(message.data()), message.size()};
    msghdr header {};
    header.msg_name = &address;
    // The exact length matters for an abstract socket: trailing zeros, if counted, would be part
    // of its name.
    header.msg_namelen = socklen_t(offsetof(sockaddr_un, sun_path) + length);
    header.msg_iov = &text;
    header.msg_iovlen = 1;
    std::vector<char> control;
    if (count > 0) {
        // CMSG_SPACE counts the padding, CMSG_LEN does not: on 64-bit Linux three descriptors give
        // 32 and 28 bytes.
        control.resize(CMSG_SPACE(sizeof(int) * count));
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(rights), descriptors, sizeof(int) * count);
    }
    if (::sendmsg(socket.get(), &header, MSG_NOSIGNAL) < 0) {
        return errno;
    }
    return 0;
}

#include "ServiceReadiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "FileDescriptor.h"

bool ServiceReadiness::isExpected()
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    return path && *path;
}

int ServiceReadiness::notifyReady()
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) {
        return 0;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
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
    static const char kReady[] = "READY=1";
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + length);
    if (::sendto(socket.get(), kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size) < 0) {
        return errno;
    }
    return 0;
}

#include "FileDescriptor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

int FileDescriptor::reset()
{
    int error = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) {
        error = errno;
    }
    fd_ = -1;
    return error;
}

bool FileDescriptor::writeAll(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

bool FileDescriptor::readExactly(int fd, void* buffer, size_t size, off_t position)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, position);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= size_t(n);
        position += n;
    }
    return true;
}

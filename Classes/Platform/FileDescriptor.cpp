/*
 * Closes descriptors and moves whole buffers through calls that may transfer less than asked. The
 * write functions share one loop, and copyAll feeds it from positioned reads. Failures are
 * answered as false, so a caller who wants errno must read it before making another call.
 */
#include "FileDescriptor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

int FileDescriptor::reset()
{
    int error = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) {
        error = errno;
    }
    // Forgotten even when close fails: Linux has released the number by then, and a second close
    // could hit a descriptor opened since.
    fd_ = -1;
    return error;
}

namespace {

// position < 0: at the descriptor's offset.
bool writeWhole(int fd, const void* data, size_t size, off_t position)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // A short transfer moves on by n: if 4 of 10 bytes are written, the next round writes the
        // other 6 from bytes + 4, and at position + 4 when one is given.
        const ssize_t n = position < 0 ? ::write(fd, bytes, size) : ::pwrite(fd, bytes, size, position);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A write that returns 0 sets no errno, so one is supplied for the caller.
                errno = EIO;
            }
            return false;
        }
        bytes += n;
        size -= size_t(n);
        if (position >= 0) {
            position += n;
        }
    }
    return true;
}

}  // namespace

bool FileDescriptor::writeAll(int fd, const void* data, size_t size) { return writeWhole(fd, data, size, -1); }

bool FileDescriptor::writeAllAt(int fd, const void* data, size_t size, off_t position)
{
    // Refused here because writeWhole takes a negative position to mean the descriptor's own
    // offset.
    if (position < 0) {
        errno = EINVAL;
        return false;
    }
    return writeWhole(fd, data, size, position);
}

bool FileDescriptor::copyAll(int from, int to)
{
    std::vector<uint8_t> buffer(1 << 20);
    for (off_t at = 0;;) {
        // Positioned reads leave the offset of from unused and unchanged. A failure later on
        // leaves the part already copied in place.
        const ssize_t got = ::pread(from, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // 0 is the end of the file and means success; a negative result is a read error.
            return got == 0;
        }
        if (!writeAll(to, buffer.data(), size_t(got))) {
            return false;
        }
        at += got;
    }
}

bool FileDescriptor::readExactly(int fd, void* buffer, size_t size, off_t position)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, position);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An early end leaves errno as it was, so errno alone cannot tell it from a read error.
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= size_t(n);
        position += n;
    }
    return true;
}

/*
 * Serves bytes from a descriptor or from memory; the descriptor reader also adds what it delivered
 * to WorkProgress.
 */
#include "BVInputStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "WorkProgress.h"

ssize_t BVFileInputStream::read(uint8_t* buffer, size_t maxLength)
{
    size_t filled = 0;
    while (filled < maxLength) {
        const ssize_t n = ::read(fd_, buffer + filled, maxLength - filled);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        filled += size_t(n);
    }
    WorkProgress::addSourceBytes(filled);
    return ssize_t(filled);
}

void BVFileInputStream::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        // The destructor calls close() again; without this it would close a number that may by
        // then belong to another file.
        fd_ = -1;
    }
}

ssize_t BVDataInputStream::read(uint8_t* buffer, size_t maxLength)
{
    // With 10 bytes and position 8, a request for 4 gives 2, the next 0.
    const size_t count = std::min(maxLength, data_.size() - position_);
    if (count > 0) {
        std::memcpy(buffer, data_.data() + position_, count);
    }
    position_ += count;
    return ssize_t(count);
}

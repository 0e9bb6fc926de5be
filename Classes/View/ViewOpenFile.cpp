#include "ViewOpenFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "BVHFSCompressionStructsHelper.h"

namespace {

constexpr uint64_t kBlock = BVHFSCompressionStructsHelper::kBlockSize;

// A damaged block and a failed read both reach the client as EIO: never
// bytes that are not the file's.
int errnoOf(int) { return EIO; }

}  // namespace

ViewOpenFile::~ViewOpenFile()
{
    // Freed while held, the holder's letting go would write into the next
    // object allocated here, and a lock there would never grant again.
    const std::unique_lock lastUser(use_);
}

int ViewOpenFile::openContents(const BVCompressedFileCheck::Result& check)
{
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || st.st_size < check.imageLength ||
        uint64_t(st.st_size - check.imageLength) > check.contentSize) {
        return BVHFSCompressedImageReader::kReadError;
    }
    // The image is the first imageLength bytes; what follows was appended.
    // Another file's image copied over this one states its own size, not
    // the one this file's header gives.
    const bool ownSize = check.kind != BVCompressedFileCheck::Kind::StrippedCopy;
    const int result = reader_.open(fd_.get(), ownSize ? check.statedSize : std::nullopt, check.imageLength);
    if (result != 0) {
        return result;
    }
    decompresses_ = true;
    imageLength_ = check.imageLength;
    contentSize_ = check.contentSize;
    imageContents_ = check.contentSize - uint64_t(st.st_size - check.imageLength);
    return 0;
}

int ViewOpenFile::copyFromBlock(uint32_t k, uint8_t* out, size_t size, off_t offset, size_t& copied)
{
    copied = 0;
    const uint64_t blockStart = uint64_t(k) * kBlock;
    const size_t skip = size_t(uint64_t(offset) - blockStart);
    size_t length = 0;
    const uint8_t* cached = cache_.find(k, length);
    if (!cached) {
        // A whole block wanted in place goes straight into the reply.
        if (skip == 0 && size >= kBlock) {
            const int result = reader_.readBlock(k, out, length);
            if (result != 0) {
                return errnoOf(result);
            }
            copied = std::min(size, length);
            return 0;
        }
        uint8_t* slot = cache_.slotFor(k);
        const int result = reader_.readBlock(k, slot, length);
        if (result != 0) {
            return errnoOf(result);
        }
        cache_.commit(slot, length);
        cached = slot;
    }
    if (skip < length) {
        copied = std::min(size, length - skip);
        std::memcpy(out, cached + skip, copied);
    }
    return 0;
}

void ViewOpenFile::follow(int fd)
{
    std::unique_lock exclusive(use_);
    std::lock_guard lock(mutex_);
    fd_.reset();
    *fd_.out() = fd;
    decompresses_ = false;
    contentSize_ = 0;
    imageContents_ = 0;
    imageLength_ = 0;
}

ssize_t ViewOpenFile::readContents(uint8_t* out, size_t size, off_t offset)
{
    if (!decompresses_) {
        const ssize_t n = ::pread(fd_.get(), out, size, offset);
        return n < 0 ? -errno : n;
    }
    if (offset < 0) {
        return -EINVAL;
    }
    std::lock_guard lock(mutex_);
    size_t done = 0;
    uint64_t position = uint64_t(offset);
    const uint64_t end = std::min<uint64_t>(contentSize_, position + size);
    while (position < end && position < imageContents_) {
        const uint32_t k = uint32_t(position / kBlock);
        if (k >= reader_.blockCount()) {
            return -EIO;  // the image holds less than it said
        }
        const size_t want = size_t(std::min(end, imageContents_) - position);
        size_t copied = 0;
        const int error = copyFromBlock(k, out + done, want, off_t(position), copied);
        if (error != 0) {
            return -error;
        }
        if (copied == 0) {
            return -EIO;  // the image holds less than it said
        }
        done += copied;
        position += copied;
    }
    // Bytes written after the image by a program that did not know the
    // layout follow its contents.
    while (position < end) {
        const off_t raw = imageLength_ + off_t(position - imageContents_);
        const ssize_t n = ::pread(fd_.get(), out + done, size_t(end - position), raw);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (n == 0) {
            break;
        }
        done += size_t(n);
        position += uint64_t(n);
    }
    return ssize_t(done);
}

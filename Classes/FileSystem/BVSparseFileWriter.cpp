#include "BVSparseFileWriter.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "FileDescriptor.h"

namespace {

bool allZero(const uint8_t* bytes, size_t length)
{
    // Compared with itself one byte on: fast, and stops at the first byte
    // that is not zero.
    return length == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0);
}

}  // namespace

// A hole smaller than this would save nothing.
size_t BVSparseFileWriter::allocationUnitOf(int fd)
{
    struct statvfs volume {};
    if (::fstatvfs(fd, &volume) == 0 && volume.f_frsize >= 512 && volume.f_frsize <= (1u << 20)) {
        return size_t(volume.f_frsize);
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_blksize >= 512 && st.st_blksize <= (1 << 20)) {
        return size_t(st.st_blksize);
    }
    return 4096;
}

size_t BVSparseFileWriter::allocationUnitOf(int fd, dev_t device)
{
    static std::mutex lock;
    static std::map<dev_t, size_t> units;
    {
        std::lock_guard held(lock);
        if (const auto known = units.find(device); known != units.end()) {
            return known->second;
        }
    }
    const size_t unit = allocationUnitOf(fd);
    std::lock_guard held(lock);
    units[device] = unit;
    return unit;
}

BVSparseFileWriter::BVSparseFileWriter(int fd) : fd_(fd), holeSize_(allocationUnitOf(fd)) {}

BVSparseFileWriter::BVSparseFileWriter(int fd, dev_t device) : fd_(fd), holeSize_(allocationUnitOf(fd, device)) {}

bool BVSparseFileWriter::writeAt(const uint8_t* data, size_t length, uint64_t position)
{
    return FileDescriptor::writeAllAt(fd_, data, length, off_t(position));
}

bool BVSparseFileWriter::writeUnits(const uint8_t* data, size_t length)
{
    // Runs of data between holes go out in one write each.
    const uint8_t* run = data;
    uint64_t runPosition = length_;
    size_t runLength = 0;
    for (; length > 0; data += holeSize_, length -= holeSize_, length_ += holeSize_) {
        endsInHole_ = allZero(data, holeSize_);
        if (!endsInHole_) {
            if (runLength == 0) {
                run = data;
                runPosition = length_;
            }
            runLength += holeSize_;
        } else if (runLength > 0) {
            if (!writeAt(run, runLength, runPosition)) {
                return false;
            }
            runLength = 0;
        }
    }
    return runLength == 0 || writeAt(run, runLength, runPosition);
}

bool BVSparseFileWriter::write(const uint8_t* data, size_t length)
{
    if (!partial_.empty()) {
        const size_t taken = std::min(length, holeSize_ - partial_.size());
        partial_.insert(partial_.end(), data, data + taken);
        data += taken;
        length -= taken;
        if (partial_.size() < holeSize_) {
            return true;
        }
        if (!writeUnits(partial_.data(), holeSize_)) {
            return false;
        }
        partial_.clear();
    }
    const size_t whole = length - length % holeSize_;
    if (!writeUnits(data, whole)) {
        return false;
    }
    partial_.assign(data + whole, data + length);
    return true;
}

bool BVSparseFileWriter::finish()
{
    // A last piece shorter than a unit is data; before it, or at the end,
    // nothing was written over the last hole, so the file is still short.
    if (!partial_.empty()) {
        if (!writeAt(partial_.data(), partial_.size(), length_)) {
            return false;
        }
        length_ += partial_.size();
        partial_.clear();
        return true;
    }
    return !endsInHole_ || ::ftruncate(fd_, off_t(length_)) == 0;
}

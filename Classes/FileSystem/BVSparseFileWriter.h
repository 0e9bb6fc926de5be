#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Writes contents from the start of a new, empty file, leaving a hole
// wherever a whole file-system block, at its own place in the file, holds
// only zeros: an expanded sparse file stays sparse, as cp --sparse=auto
// keeps it. finish() gives the file its full length when it ends in a hole.
class BVSparseFileWriter {
public:
    explicit BVSparseFileWriter(int fd);
    // With the device the file lies on: the unit is asked of each device
    // once.
    BVSparseFileWriter(int fd, dev_t device);

    // The unit in which the file system of a descriptor allocates space.
    static size_t allocationUnitOf(int fd);
    // The same, remembered for the device the descriptor's file lies on.
    static size_t allocationUnitOf(int fd, dev_t device);

    // false when writing fails, errno telling why.
    bool write(const uint8_t* data, size_t length);
    bool finish();

    // The bytes handed over so far.
    uint64_t length() const { return length_ + partial_.size(); }

private:
    bool writeAt(const uint8_t* data, size_t length, uint64_t position);
    // Writes whole units from the current length on, holes where all zero.
    bool writeUnits(const uint8_t* data, size_t length);

    int fd_;
    size_t holeSize_;
    // The start of a unit that a write ended in, until the unit is whole.
    std::vector<uint8_t> partial_;
    uint64_t length_ = 0;
    bool endsInHole_ = false;
};

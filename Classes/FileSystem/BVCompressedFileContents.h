#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "BVCompressedFileCheck.h"

// Streams what a checked file holds, as BVCompressedFileCheck found it: an
// image's blocks inflated (then, for an append, the raw bytes after the
// image), or the raw bytes of a plain or rewritten file. A damaged file
// gives nothing. Shared by cat and the expander, so both serve the same
// bytes.
class BVCompressedFileContents {
public:
    using Sink = std::function<bool(const uint8_t* bytes, size_t length)>;
    // The sink refused the bytes (errno tells why, where it set it).
    static constexpr int kSinkFailed = 1;

    // fd reads the raw bytes (the fork of a file with the layout). Answers
    // 0, kSinkFailed or BVHFSCompressedImageReader's kMalformed or
    // kReadError; failedBlock names the block that did not inflate.
    static int copy(int fd, const BVCompressedFileCheck::Result& checked, const Sink& sink,
                    uint64_t* compressedBytes = nullptr, int64_t* failedBlock = nullptr);
};

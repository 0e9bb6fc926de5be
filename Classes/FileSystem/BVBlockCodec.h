#pragma once

#include <cstddef>
#include <cstdint>

// Compresses and inflates one block of the layout: a complete zlib stream
// (header, deflate data, Adler-32 trailer), readable by any zlib. Every
// caller (builder, verification, expander, cat, view) goes through here, so
// that they all read and write blocks alike. The compressor and decompressor
// state is kept per thread and reused.
class BVBlockCodec {
public:
    // Images within 1 % of zlib level 5's size, at about twice its speed.
    static constexpr int kCompressionLevel = 5;

    // Answers the compressed length, or 0 when the block does not fit into
    // capacity bytes (or the codec cannot be had).
    static size_t compressBlock(const uint8_t* input, size_t length, uint8_t* output, size_t capacity);

    enum class Result { Success, Damaged, OutOfMemory };
    // Inflates one stream into exactly expectedLength bytes: a stream that
    // holds fewer or more bytes, or is not a valid stream, is Damaged.
    static Result decompressBlock(const uint8_t* input, size_t length, uint8_t* output, size_t expectedLength);
    // CRC-32 of a block, to prove a decoded block equals its source.
    static uint32_t checksum(const uint8_t* bytes, size_t length);

    // Inflates one stream of unknown length into at most capacity bytes.
    static Result decompressBlock(const uint8_t* input, size_t length, uint8_t* output, size_t capacity,
                                  size_t& produced);
};

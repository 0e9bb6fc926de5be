/*
 * Turns single blocks into zlib streams and back through libdeflate, and computes their CRC-32.
 * Both directions first fetch the calling thread's codec object, which is made on first use and
 * freed by its deleter when the thread ends. If that object is null, compression answers 0 and
 * decompression OutOfMemory. No data passes from one block to the next, so blocks may be handled
 * in any order.
 */
#include "BVBlockCodec.h"

#include <libdeflate.h>

#include <memory>

namespace {

struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};
struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// One of each per thread: a compressor holds several hundred KiB of tables,
// too much to make per block, and neither may be shared between threads.
libdeflate_compressor* threadCompressor()
{
    // Initialised once per thread: after a failed allocation the null stays, and later calls on
    // this thread get it again.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(BVBlockCodec::kCompressionLevel));
    return compressor.get();
}

libdeflate_decompressor* threadDecompressor()
{
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

}  // namespace

size_t BVBlockCodec::compressBlock(const uint8_t* input, size_t length, uint8_t* output, size_t capacity)
{
    libdeflate_compressor* compressor = threadCompressor();
    if (!compressor) {
        return 0;
    }
    return libdeflate_zlib_compress(compressor, input, length, output, capacity);
}

BVBlockCodec::Result BVBlockCodec::decompressBlock(const uint8_t* input, size_t length, uint8_t* output,
                                                   size_t expectedLength)
{
    libdeflate_decompressor* decompressor = threadDecompressor();
    if (!decompressor) {
        return Result::OutOfMemory;
    }
    // Without an out-length the library insists on exactly expectedLength.
    return libdeflate_zlib_decompress(decompressor, input, length, output, expectedLength, nullptr) ==
                   LIBDEFLATE_SUCCESS
               ? Result::Success
               : Result::Damaged;
}

// Passing &produced is what lets a stream end early: 100 bytes inflated into a capacity of 65536
// succeed here with produced at 100, while the exact-length overload calls the same stream
// Damaged.
BVBlockCodec::Result BVBlockCodec::decompressBlock(const uint8_t* input, size_t length, uint8_t* output,
                                                   size_t capacity, size_t& produced)
{
    // Zeroed before the codec is fetched, so an OutOfMemory return leaves no stale count.
    produced = 0;
    libdeflate_decompressor* decompressor = threadDecompressor();
    if (!decompressor) {
        return Result::OutOfMemory;
    }
    return libdeflate_zlib_decompress(decompressor, input, length, output, capacity, &produced) == LIBDEFLATE_SUCCESS
               ? Result::Success
               : Result::Damaged;
}

uint32_t BVBlockCodec::checksum(const uint8_t* bytes, size_t length) { return libdeflate_crc32(0, bytes, length); }

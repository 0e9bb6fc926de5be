#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// When a file was compressed and how large it was then. Stored on the file as
// a keyed archive in binary property-list form.
class CRCompressionSignature {
public:
    CRCompressionSignature(uint64_t uncompressedSize, double lastCompressedTimeStamp)
        : lastCompressed_(lastCompressedTimeStamp), uncompressedSize_(uncompressedSize)
    {
    }
    static CRCompressionSignature initWithUncompressedSize(uint64_t size, double lastCompressedTimeStamp)
    {
        return CRCompressionSignature(size, lastCompressedTimeStamp);
    }
    // lastCompressed = now.
    static CRCompressionSignature signatureWithUncompressedSize(uint64_t size);
    static CRCompressionSignature signatureWithUncompressedSize(uint64_t size, double lastCompressedTimeStamp)
    {
        return CRCompressionSignature(size, lastCompressedTimeStamp);
    }

    double lastCompressed() const { return lastCompressed_; }
    uint64_t uncompressedSize() const { return uncompressedSize_; }
    // Seconds since lastCompressed; negative for a time in the future.
    double age() const;

    // The archive's bytes, and back: nothing for bytes that are not an
    // archive whose root object has both keys with their types.
    std::vector<uint8_t> encodeWithCoder() const;
    static std::optional<CRCompressionSignature> initWithCoder(const std::vector<uint8_t>& archive);

private:
    double lastCompressed_;
    uint64_t uncompressedSize_;
};

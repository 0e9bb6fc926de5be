#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The "com.brisvalenton.cramble.signature" attribute: when a file was
// compressed and how large it was then, as a keyed archive in binary
// property-list form. The engine reads it to tell whether a compressed
// file was written since its image was made.
class BVCompressionSignature {
public:
    static constexpr const char* kAttributeName = "com.brisvalenton.cramble.signature";

    double lastCompressed = 0;  // seconds since 1970
    uint64_t uncompressedSize = 0;

    // The archive's bytes, and back: nothing for bytes that are not an
    // archive whose root object has both keys with their types.
    std::vector<uint8_t> encode() const;
    static std::optional<BVCompressionSignature> decode(const std::vector<uint8_t>& archive);

    // The signature of the open file; nothing when it has none or it does
    // not decode.
    static std::optional<BVCompressionSignature> ofDescriptor(int fd);
};

/*
 * Stamps signatures with the wall clock and leaves the archive format to BVCompressionSignature,
 * copying the two values across in each direction.
 */
#include "CRCompressionSignature.h"

#include <chrono>

#include "BVCompressionSignature.h"

namespace {

double now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

CRCompressionSignature CRCompressionSignature::signatureWithUncompressedSize(uint64_t size)
{
    return CRCompressionSignature(size, now());
}

double CRCompressionSignature::age() const { return now() - lastCompressed_; }

std::vector<uint8_t> CRCompressionSignature::encodeWithCoder() const
{
    return BVCompressionSignature{lastCompressed_, uncompressedSize_}.encode();
}

std::optional<CRCompressionSignature> CRCompressionSignature::initWithCoder(const std::vector<uint8_t>& archive)
{
    const auto decoded = BVCompressionSignature::decode(archive);
    if (!decoded) {
        return std::nullopt;
    }
    // Size comes first here, time first in encodeWithCoder's braces; swapped arguments would still
    // compile, since each number converts to the other's type.
    return CRCompressionSignature(decoded->uncompressedSize, decoded->lastCompressed);
}

// The signature attribute sits on the user's file: its owner can write
// anything there.

#include <cmath>
#include <cstdlib>

#include "CRCompressionSignature.h"
#include "FuzzSeeds.h"

namespace {

std::vector<fuzzseeds::Seed> seeds()
{
    return {
        CRCompressionSignature(123456789, 1700000000.25).encodeWithCoder(),
        CRCompressionSignature(0, 0).encodeWithCoder(),
        CRCompressionSignature(UINT64_MAX, -1e300).encodeWithCoder(),
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzseeds::writeIfAsked(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto signature = CRCompressionSignature::initWithCoder(std::vector<uint8_t>(data, data + size));
    if (!signature) {
        return 0;
    }
    (void)signature->age();
    // What was read must write out and read back the same.
    const auto again = CRCompressionSignature::initWithCoder(signature->encodeWithCoder());
    if (!again || again->uncompressedSize() != signature->uncompressedSize() ||
        (again->lastCompressed() != signature->lastCompressed() &&
         !(std::isnan(again->lastCompressed()) && std::isnan(signature->lastCompressed())))) {
        std::abort();
    }
    return 0;
}

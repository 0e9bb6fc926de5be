// Alias records come back from the history database and from archives;
// whoever can write those can hand the resolver any record.

#include <cstdlib>
#include <string>

#include "FuzzSeeds.h"
#include "ZRAlias.h"

namespace {

std::vector<fuzzseeds::Seed> seeds()
{
    // Records of items that stay put (the seed folder and what holds it),
    // so unmutated seeds resolve at once and mutated ones search nearby.
    const std::string folder = std::getenv("CRAMBLE_FUZZ_WRITE_SEEDS");
    std::vector<fuzzseeds::Seed> seeds;
    for (const std::string& path : {folder, folder + "/.."}) {
        if (auto alias = ZRAlias::aliasWithPath(path)) {
            seeds.push_back(alias->aliasData());
            seeds.push_back(alias->encodeWithCoder());
        }
    }
    return seeds;
}

void examine(const ZRAlias& alias)
{
    (void)alias.aliasInfo();
    const std::string path = alias.fullPath();
    if (!path.empty() && path[0] != '/') {
        std::abort();  // a resolved path is always absolute
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzseeds::writeIfAsked(seeds);
    return 0;
}

// The same bytes as a record and as an archive holding one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    if (auto alias = ZRAlias::aliasWithData(bytes)) {
        examine(*alias);
    }
    if (auto alias = ZRAlias::aliasWithCoder(bytes)) {
        examine(*alias);
    }
    return 0;
}

#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// With CRAMBLE_FUZZ_WRITE_SEEDS=<folder> in the environment a fuzz target
// writes its seed inputs into that folder and exits, so the seeds are made
// by the same code that writes the format and never go stale.
namespace fuzzseeds {

using Seed = std::vector<uint8_t>;

inline Seed bytes(const std::string& text) { return Seed(text.begin(), text.end()); }

template <typename MakeSeeds>
void writeIfAsked(MakeSeeds makeSeeds)
{
    const char* folder = std::getenv("CRAMBLE_FUZZ_WRITE_SEEDS");
    if (!folder || !*folder) {
        return;
    }
    const std::vector<Seed> seeds = makeSeeds();
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = std::string(folder) + "/seed-" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, seeds[i].data(), seeds[i].size()) != ssize_t(seeds[i].size())) {
            std::_Exit(1);
        }
        ::close(fd);
    }
    std::_Exit(0);
}

}  // namespace fuzzseeds

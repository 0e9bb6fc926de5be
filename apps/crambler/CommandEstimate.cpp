// crambler estimate [OPTIONS] PATH...
//
// What compressing would save, from a sample of each file's blocks; changes
// nothing. `compress --dry-run` does the same.
#include "CommandRegistry.h"
#include "EstimateRun.h"

namespace {

constexpr uint32_t kOptions = kOptionRecursive | kOptionJson | kOptionJobs | kOptionQuiet | kOptionVerbose |
                              kOptionBytes | kOptionOneFileSystem | kOptionExclude | kOptionNoExclusions |
                              kOptionFilesFrom | kOptionNull | kOptionSample;

int runEstimate(const std::vector<std::string>& arguments)
{
    const auto options = FileToolOptions::parse("estimate", arguments, kOptions);
    if (!options) {
        return kExitUsage;
    }
    return EstimateRun::run(*options);
}

const bool registered = CommandRegistry::add({"estimate", "estimate [OPTIONS] PATH...",
                                              "estimate what compressing would save, from a sample of each file's blocks",
                                              runEstimate, kOptions});

}  // namespace

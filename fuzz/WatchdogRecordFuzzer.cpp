// The watchdog record is read at start-up from the application-support
// folder; a crash, a full disk or another program may leave anything there.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CRFileInProcessWatchdog.h"
#include "FuzzSeeds.h"

namespace {

std::vector<fuzzseeds::Seed> seeds()
{
    return {
        fuzzseeds::bytes("/home/me/Music/song.flac\n4194304"),
        fuzzseeds::bytes("/home/me/a file with spaces\n0"),
        fuzzseeds::bytes("/no/size/line"),
        fuzzseeds::bytes(""),
    };
}

std::string recordPath()
{
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/crambler-fuzz-watchdog-" +
           std::to_string(::getpid()) + ".cr";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzseeds::writeIfAsked(seeds);
    return 0;
}

// Through the reading path the helper uses at start-up: a real file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = recordPath();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, data, size) != ssize_t(size)) {
        std::abort();
    }
    ::close(fd);
    {
        CRFileInProcessWatchdog watchdog(path);
        if (watchdog.hasInProcessFileFromPreviousSession()) {
            (void)watchdog.inProcessFileFromPreviousSession()->size();
            (void)watchdog.expectedSizeOfInProcessFile();
        }
    }
    ::unlink(path.c_str());
    return 0;
}

// crambler-helper: the background program that watches the user's chosen
// folders and compresses their files in place. Runs until told to quit.

#include <unistd.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CRAppDelegate.h"
#include "CRClock.h"
#include "CRCompressor.h"
#include "CRQtClock.h"
#include "CRSystemLoadHandler.h"
#include "DiskLoadSource.h"
#include "ProcessorLoadSource.h"

namespace {

const char* kUsage =
    "usage: crambler-helper [--help | --version]\n"
    "\n"
    "Watches the folders given with `crambler folders add` and compresses their\n"
    "files in place once they have settled. One helper runs per user: it owns\n"
    "the session-bus name com.brisvalenton.CramblerHelper (without a session bus,\n"
    "a lock on helper.lock in its data folder). `crambler status` shows what it\n"
    "does; `crambler quit`, SIGTERM or SIGINT stop it after the file in progress.\n";

// For end-to-end tests only: CRAMBLE_TEST_TIME_SCALE=0.01 runs every wait of
// the helper 100 times faster. Read once, at start.
double testTimeScale()
{
    const char* text = std::getenv("CRAMBLE_TEST_TIME_SCALE");
    if (!text || !*text) {
        return 1.0;
    }
    char* end = nullptr;
    const double scale = std::strtod(text, &end);
    return (end && *end == '\0' && scale > 0 && scale <= 1) ? scale : 1.0;
}

// For end-to-end tests only: CRAMBLE_TEST_UNLOADED=1 makes the helper see
// the machine as idle, so that a test on a busy machine does not wait on
// other people's work. Read once, at start.
void useTestLoadsIfAsked()
{
    const char* text = std::getenv("CRAMBLE_TEST_UNLOADED");
    if (!text || std::strcmp(text, "1") != 0) {
        return;
    }
    // Sources that cannot be read leave both loads at 0.
    auto* loads = new CRSystemLoadHandler(std::make_unique<ProcessorLoadSource>("/nonexistent"),
                                          std::make_unique<DiskLoadSource>("/nonexistent", "/nonexistent"));
    CRCompressor::Services services;
    services.loads = loads;
    CRCompressor::setSharedCompressorForTesting(new CRCompressor(services));
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("crambler-helper %s\n", CRAMBLE_VERSION);
            return 0;
        }
        std::fprintf(stderr, "crambler-helper: unknown argument '%s'\n%s", argv[i], kUsage);
        return 2;
    }
    const double scale = testTimeScale();
    if (scale != 1.0) {
        CRClock::setCurrent(new CRQtClock(scale));
    }
    QCoreApplication application(argc, argv);
    useTestLoadsIfAsked();
    CRAppDelegate& delegate = CRAppDelegate::sharedAppDelegate();
    if (!delegate.awakeFromNib()) {
        return 0;
    }
    const int status = application.exec();
    // The critical-section lock is kept to the end, so a compression thread
    // may wait on it for good: end without running static destructors,
    // which would wait for that thread.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

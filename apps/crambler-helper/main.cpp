// crambler-helper: the background program that watches the user's chosen
// folders and compresses their files in place. Runs until told to quit.

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "CRAppDelegate.h"
#include "CRClock.h"
#include "CRCompressor.h"
#include "CRQtClock.h"
#include "CRSystemLoadHandler.h"
#include "DiskLoadSource.h"
#include "ProcessorLoadSource.h"
#include "SystemLog.h"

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

bool displayIsNamed()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// A GUI application object where a display is named, so that the status
// item can show in a tray; a core one otherwise. A display that cannot be
// opened must not end the helper (Qt aborts when no platform loads), so the
// offscreen platform is the last one tried, and landing there gives way to a
// core application object.
std::unique_ptr<QCoreApplication> makeApplication(int& argc, char** argv, bool* displayFailed)
{
    *displayFailed = false;
    if (!displayIsNamed()) {
        return std::make_unique<QCoreApplication>(argc, argv);
    }
    const bool platformWasSet = qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    const QByteArray platformSet = qgetenv("QT_QPA_PLATFORM");
    QByteArray platforms = platformSet;
    if (platforms.isEmpty()) {
        platforms = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? "xcb" : "wayland;xcb";
    }
    const bool offscreenAsked = platforms.contains("offscreen");
    qputenv("QT_QPA_PLATFORM", platforms + ";offscreen");
    std::unique_ptr<QCoreApplication> application = std::make_unique<QApplication>(argc, argv);
    // The programs the helper starts choose their own platform.
    if (platformWasSet) {
        qputenv("QT_QPA_PLATFORM", platformSet);
    } else {
        qunsetenv("QT_QPA_PLATFORM");
    }
    if (!offscreenAsked && QGuiApplication::platformName() == QLatin1String("offscreen")) {
        application.reset();
        application = std::make_unique<QCoreApplication>(argc, argv);
        *displayFailed = true;
    }
    return application;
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
    bool displayFailed = false;
    const std::unique_ptr<QCoreApplication> application = makeApplication(argc, argv, &displayFailed);
    if (displayFailed) {
        CRLog("The display could not be opened: the status item is not shown");
    }
    useTestLoadsIfAsked();
    CRAppDelegate& delegate = CRAppDelegate::sharedAppDelegate();
    if (!delegate.awakeFromNib()) {
        return 0;
    }
    const int status = application->exec();
    // The critical-section lock is kept to the end, so a compression thread
    // may wait on it for good: end without running static destructors,
    // which would wait for that thread.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

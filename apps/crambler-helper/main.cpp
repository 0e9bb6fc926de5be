// crambler-helper: the background program that watches the user's chosen
// folders and compresses their files in place. Runs until told to quit.

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "CRAppDelegate.h"
#include "CRRealFolderMap.h"
#include "SystemLog.h"
#ifdef CRAMBLE_HELPER_UNDER_TEST
#include "HelperUnderTest.h"
#endif

namespace {

const char* kUsage =
    "usage: crambler-helper [--help | --version]\n"
    "\n"
    "Watches the folders given with `crambler folders add` and compresses their\n"
    "files in place once they have settled. One helper runs per user: it owns\n"
    "the session-bus name com.brisvalenton.CramblerHelper (without a session bus,\n"
    "a lock on helper.lock in its data folder). `crambler status` shows what it\n"
    "does, `crambler log` what it logged (the journal where the user manager\n"
    "runs it, else $XDG_STATE_HOME/crambler/helper.log); `crambler quit`, SIGTERM\n"
    "or SIGINT stop it after the file in progress.\n";

// Bound of the log file; one older file is kept beside it.
constexpr uint64_t kLogFileBytes = 1024 * 1024;

// A log in every case: the journal where the user manager runs the helper,
// else a file of its own (D-Bus activation without a user manager hands the
// helper /dev/null). Lines name the files users know, never the real paths
// beneath a view.
void keepALog()
{
    SystemLog::setLineRewriter([](const std::string& line) { return CRRealFolderMap::shared().ownPathsIn(line); });
    if (SystemLog::standardErrorIsJournal()) {
        return;
    }
    const std::string file = SystemLog::userStateFile("helper.log");
    if (file.empty() || !SystemLog::sendToRotatedFile("crambler-helper", file, kLogFileBytes)) {
        CRLog("Could not keep a log in %s: lines go to the standard error stream only",
              file.empty() ? "the state folder (neither XDG_STATE_HOME nor HOME is set)" : file.c_str());
    }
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
    keepALog();
    CRLog("crambler-helper %s starts", CRAMBLE_VERSION);
    bool displayFailed = false;
    const std::unique_ptr<QCoreApplication> application = makeApplication(argc, argv, &displayFailed);
    if (displayFailed) {
        CRLog("The display could not be opened: the status item is not shown");
    }
#ifdef CRAMBLE_HELPER_UNDER_TEST
    // Only the build of this program that the end-to-end tests run.
    HelperUnderTest::installSeams();
#endif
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

// crambler-settings: the settings window of the helper.

#include <QApplication>

#include <cstdio>
#include <cstring>

#include "DistributedNotificationCenter.h"
#include "Pictures.h"
#include "SettingsWindow.h"

namespace {

// Printed to standard output for --help, and to standard error after the message about an unknown
// argument.
const char* kUsage =
    "usage: crambler-settings [--help | --version]\n"
    "\n"
    "Opens the settings window of Crambler's helper: the helper on or off, the\n"
    "watched folders with their progress and savings (in KiB, MiB and GiB),\n"
    "your excluded folders and extensions, automatic updates and \"Check Now\".\n"
    "It needs a display; `crambler config`, `crambler folders` and `crambler\n"
    "exclude` change the same settings from a terminal.\n"
    "\n"
    "Exit status:\n"
    "  0    the window was closed, or --help or --version answered\n"
    "  1    no display could be opened\n"
    "  2    the command line was wrong\n";

// One non-empty variable of the three is enough; QT_QPA_PLATFORM counts because a platform such as
// offscreen needs no display server. Only the naming is tested, so a display that is named but
// unreachable still gets as far as QApplication.
bool displayIsNamed()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char** argv)
{
    // Answered before Qt looks for a display: without one it aborts.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("crambler-settings %s\n", CRAMBLE_VERSION);
            return 0;
        }
        // Accepted only with a value after it, which is stepped over here; as the last argument it
        // falls through to the unknown-argument error and status 2.
        if (std::strcmp(argv[i], "--render-pictures") == 0 && i + 1 < argc) {
            ++i;
            continue;
        }
        std::fprintf(stderr, "crambler-settings: unknown argument '%s'\n%s", argv[i], kUsage);
        return 2;
    }
    if (!displayIsNamed()) {
        std::fprintf(stderr, "crambler-settings: no display (DISPLAY and WAYLAND_DISPLAY are not set); "
                             "`crambler config` changes the settings from a terminal\n");
        return 1;
    }
    // Must exist before arguments() is read or a widget is made. Declared before the window, it is
    // also destroyed after it.
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("crambler-settings"));
    const QStringList arguments = QApplication::arguments();
    // Three entries are the program name, the option and its value; this path returns without
    // entering the event loop.
    if (arguments.size() == 3 && arguments[1] == QLatin1String("--render-pictures")) {
        return renderPictures(arguments[2]);
    }
    SettingsWindow window(DistributedNotificationCenter::defaultCenter());
    window.show();
    return application.exec();
}

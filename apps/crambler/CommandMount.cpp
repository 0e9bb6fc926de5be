// `crambler mount FOLDER`: mounts the view of a folder over the folder
// itself, for use without the helper, and returns once it is in place.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CommandRegistry.h"
#include "SettingsMessages.h"
#include "TerminalText.h"
#include "ViewLauncher.h"
#include "ViewMountState.h"
#include "ViewSharing.h"

namespace {

const char* kUsage = "mount FOLDER";

int runMount(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1 || arguments[0].empty()) {
        std::fprintf(stderr, "usage: crambler %s\n", kUsage);
        return kExitUsage;
    }
    const std::string& argument = arguments[0];
    struct stat st {};
    // A dead view's folder fails with ENOTCONN: mounting again is what it needs.
    if (::stat(argument.c_str(), &st) != 0 && errno != ENOTCONN) {
        std::fprintf(stderr, "crambler: %s: %s\n", TerminalText::escaped(argument).c_str(), std::strerror(errno));
        return kExitFailure;
    }
    if (st.st_mode != 0 && !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "crambler: %s: not a folder\n", TerminalText::escaped(argument).c_str());
        return kExitFailure;
    }
    const std::string folder = viewFolderFromArgument(argument);
    std::string message;
    if (ViewLauncher::start(folder, &message) != 0) {
        std::fprintf(stderr, "crambler: cannot mount the view of %s: %s\n", TerminalText::escaped(folder).c_str(),
                     TerminalText::escaped(message).c_str());
        return kExitFailure;
    }
    if (!ViewSharing::othersAllowed()) {
        std::fprintf(stderr, "crambler: %s\n", TerminalText::escaped(ViewSharing::othersLockedOutNote(folder)).c_str());
    }
    return kExitSuccess;
}

const bool registered = CommandRegistry::add({"mount", kUsage, "mount the view of a folder over the folder", runMount});

}  // namespace

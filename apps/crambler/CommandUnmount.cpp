// `crambler unmount FOLDER`: takes the view off a folder. Lazily: programs
// with files open through the view keep them until they close them.

#include <cstdio>

#include "CommandRegistry.h"
#include "SettingsMessages.h"
#include "TerminalText.h"
#include "ViewLauncher.h"
#include "ViewMountState.h"

namespace {

const char* kUsage = "unmount FOLDER";

int runUnmount(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1 || arguments[0].empty()) {
        std::fprintf(stderr, "usage: crambler %s\n", kUsage);
        return kExitUsage;
    }
    const std::string folder = viewFolderFromArgument(arguments[0]);
    if (!ViewMountState::isMountedAt(folder)) {
        std::fprintf(stderr, "crambler: %s: no view is mounted there\n", TerminalText::escaped(folder).c_str());
        return kExitFailure;
    }
    std::string message;
    if (ViewLauncher::stop(folder, &message) != 0) {
        std::fprintf(stderr, "crambler: cannot unmount the view of %s: %s\n", TerminalText::escaped(folder).c_str(),
                     TerminalText::escaped(message).c_str());
        return kExitFailure;
    }
    return kExitSuccess;
}

const bool registered =
    CommandRegistry::add({"unmount", kUsage, "take the view off a folder (lazily while files are open)", runUnmount});

}  // namespace

// `crambler check-updates`: asks the helper to look for a newer version now.

#include <cstdio>

#include "CRMessageNames.h"
#include "CommandRegistry.h"
#include "SettingsMessages.h"

namespace {

int runCheckUpdates(const std::vector<std::string>& arguments)
{
    if (!arguments.empty()) {
        std::fprintf(stderr, "usage: crambler check-updates\n");
        return kExitUsage;
    }
    return exitStatusOf(sendSettingsMessage(CRMessageNames::kHelperShouldCheckForUpdates), false);
}

const bool registered = CommandRegistry::add(
    {"check-updates", "check-updates", "ask the helper to check for a newer version now", runCheckUpdates});

}  // namespace

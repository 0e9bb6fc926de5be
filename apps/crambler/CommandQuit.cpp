// `crambler quit`: asks the helper for an orderly quit.

#include <cstdio>

#include "CRMessageNames.h"
#include "CommandRegistry.h"
#include "SettingsMessages.h"

namespace {

int runQuit(const std::vector<std::string>& arguments)
{
    // Refuses any argument before anything is sent, so `crambler quit now` answers kExitUsage and
    // the helper is never asked; otherwise the exit status is worked out from the result of the
    // send.
    if (!arguments.empty()) {
        std::fprintf(stderr, "usage: crambler quit\n");
        return kExitUsage;
    }
    return exitStatusOf(sendSettingsMessage(CRMessageNames::kHelperShouldQuit), false);
}

const bool registered = CommandRegistry::add({"quit", "quit", "ask the helper to finish the file in progress and quit", runQuit});

}  // namespace

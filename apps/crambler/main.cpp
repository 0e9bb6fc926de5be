/*
 * Picks what the program does from its first argument: a help text, the version, or a command
 * found in the registry. Texts that were asked for go to standard output with a success status; a
 * missing or unknown command is reported on standard error with the usage status. A command gets
 * the arguments after its name, and log lines are turned away from the output just before it runs.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommandRegistry.h"
#include "HelpText.h"
#include "SystemLog.h"
#include "TerminalText.h"

namespace {

// The engine's log lines belong in the log, not between the tool's output:
// the system log, else $XDG_STATE_HOME/crambler/crambler.log, where logs of
// a user's programs go (not the helper's own folder, which stays as the
// helper keeps it).
void sendLogLinesAway()
{
    std::string state;
    // Only an absolute path counts; a relative one would put the log under whatever folder the
    // tool was started in.
    if (const char* folder = std::getenv("XDG_STATE_HOME"); folder && *folder == '/') {
        state = folder;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        state = std::string(home) + "/.local/state";
    }
    SystemLog::sendToSystemLog("crambler", state.empty() ? std::string() : state + "/crambler/crambler.log");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs(HelpText::overview().c_str(), stderr);
        return kExitUsage;
    }
    const std::string name = argv[1];
    // The bare "help" is taken here, so the branch below can rely on argv[2] being there.
    if (name == "--help" || name == "-h" || (name == "help" && argc == 2)) {
        std::fputs(HelpText::overview().c_str(), stdout);
        return kExitSuccess;
    }
    if (name == "help") {
        const Command* command = CommandRegistry::find(argv[2]);
        if (!command) {
            std::fprintf(stderr, "crambler: no command '%s' (see `crambler help`)\n",
                         TerminalText::escaped(argv[2]).c_str());
            return kExitUsage;
        }
        std::fputs(HelpText::forCommand(*command).c_str(), stdout);
        return kExitSuccess;
    }
    if (name == "--version") {
        std::printf("crambler %s\n", CRAMBLE_VERSION);
        return kExitSuccess;
    }
    if (name == "--man") {
        std::fputs(HelpText::manualPage().c_str(), stdout);
        return kExitSuccess;
    }
    if (name == "--bash-completion") {
        std::fputs(HelpText::bashCompletion().c_str(), stdout);
        return kExitSuccess;
    }
    const Command* command = CommandRegistry::find(name);
    if (!command) {
        std::fprintf(stderr, "crambler: unknown command '%s' (see `crambler help`)\n",
                     TerminalText::escaped(name).c_str());
        return kExitUsage;
    }
    std::vector<std::string> arguments(argv + 2, argv + argc);
    for (const auto& argument : arguments) {
        // What follows "--" is an operand, so a file named "--help" reaches the command.
        if (argument == "--") {
            break;
        }
        if (argument == "--help" || argument == "-h") {
            std::fputs(HelpText::forCommand(*command).c_str(), stdout);
            return kExitSuccess;
        }
    }
    // Must come before run(), which is where the engine may start to log.
    sendLogLinesAway();
    return command->run(arguments);
}

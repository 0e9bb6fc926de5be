#pragma once

#include <functional>
#include <string>
#include <vector>

// The sub-commands of `crambler`. Each command lives in its own file and
// registers itself with a static initialiser:
//   static const bool registered = CommandRegistry::add({"info", "usage", "summary", runInfo});
// A command answers the process's exit status: 0 success, 1 failure, 2 usage error.
struct Command {
    std::string name;
    std::string usage;    // e.g. "info [-r] [--json] PATH..."
    std::string summary;  // one line for `crambler --help`
    std::function<int(const std::vector<std::string>& arguments)> run;
};

class CommandRegistry {
public:
    static bool add(Command command);
    static const Command* find(const std::string& name);
    static const std::vector<Command>& all();
};

// Exit statuses shared by every command.
enum ExitStatus { kExitSuccess = 0, kExitFailure = 1, kExitUsage = 2 };

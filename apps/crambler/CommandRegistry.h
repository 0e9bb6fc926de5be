#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The sub-commands of `crambler`. Each command lives in its own file and
// registers itself with a static initialiser:
//   static const bool registered = CommandRegistry::add({"info", "usage", "summary", runInfo});
// A command answers the process's exit status (ExitStatus below).
struct Command {
    std::string name;
    std::string usage;    // e.g. "info [OPTIONS] PATH..."
    std::string summary;  // one line for `crambler --help`
    std::function<int(const std::vector<std::string>& arguments)> run;
    uint32_t fileOptions = 0;  // the FileToolOption flags it takes, for help and completion
};

class CommandRegistry {
public:
    static bool add(Command command);
    static const Command* find(const std::string& name);
    static const std::vector<Command>& all();
};

// Exit statuses shared by every command.
enum ExitStatus {
    kExitSuccess = 0,
    kExitFailure = 1,  // a file or the operation failed
    kExitUsage = 2,    // the command line was wrong; nothing was done
    kExitNotHeard = 3, // settings were saved, but the helper did not hear of the change
};

/*
 * Holds the sub-commands in one list sorted by name, which add() fills and find() and all() read.
 */
#include "CommandRegistry.h"

#include <algorithm>

namespace {
std::vector<Command>& commands()
{
    // Built on the first call, so a static initialiser in another file can add its command
    // whatever order the files are initialised in.
    static std::vector<Command> list;
    return list;
}
}  // namespace

bool CommandRegistry::add(Command command)
{
    auto& list = commands();
    auto position = std::lower_bound(list.begin(), list.end(), command.name,
                                     [](const Command& c, const std::string& name) { return c.name < name; });
    list.insert(position, std::move(command));
    return true;
}

const Command* CommandRegistry::find(const std::string& name)
{
    for (const auto& command : commands()) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

const std::vector<Command>& CommandRegistry::all() { return commands(); }

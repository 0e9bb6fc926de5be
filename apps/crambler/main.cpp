#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CommandRegistry.h"

namespace {

void printUsage(FILE* out)
{
    std::fprintf(out, "usage: crambler COMMAND [ARGUMENTS]\n\ncommands:\n");
    for (const auto& command : CommandRegistry::all()) {
        std::fprintf(out, "  %-40s %s\n", command.usage.c_str(), command.summary.c_str());
    }
    std::fprintf(out, "\n`crambler COMMAND --help` describes one command.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        printUsage(stderr);
        return kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        printUsage(stdout);
        return kExitSuccess;
    }
    if (name == "--version") {
        std::printf("crambler %s\n", CRAMBLE_VERSION);
        return kExitSuccess;
    }
    const Command* command = CommandRegistry::find(name);
    if (!command) {
        std::fprintf(stderr, "crambler: unknown command '%s'\n\n", name.c_str());
        printUsage(stderr);
        return kExitUsage;
    }
    std::vector<std::string> arguments(argv + 2, argv + argc);
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            std::printf("usage: crambler %s\n%s\n", command->usage.c_str(), command->summary.c_str());
            return kExitSuccess;
        }
    }
    return command->run(arguments);
}

#include "FileToolOptions.h"

#include <cstdio>

#include "TerminalText.h"

std::optional<FileToolOptions> FileToolOptions::parse(const std::string& command, const std::string& usage,
                                                      const std::vector<std::string>& arguments, bool allowRecursive,
                                                      bool allowJson)
{
    FileToolOptions options;
    bool optionsEnded = false;
    for (const auto& argument : arguments) {
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            options.paths.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (allowRecursive && (argument == "-r" || argument == "--recursive")) {
            options.recursive = true;
        } else if (allowJson && argument == "--json") {
            options.json = true;
        } else {
            std::fprintf(stderr, "crambler %s: unknown option '%s'\nusage: crambler %s\n", command.c_str(),
                         TerminalText::escaped(argument).c_str(), usage.c_str());
            return std::nullopt;
        }
    }
    if (options.paths.empty()) {
        std::fprintf(stderr, "crambler %s: no path given\nusage: crambler %s\n", command.c_str(), usage.c_str());
        return std::nullopt;
    }
    return options;
}

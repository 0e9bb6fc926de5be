#pragma once

#include <optional>
#include <string>
#include <vector>

// The arguments the file tools share: "-r" (or "--recursive"), "--json"
// and the paths; "--" ends the options.
struct FileToolOptions {
    bool recursive = false;
    bool json = false;
    std::vector<std::string> paths;

    // Nothing, with a message on stderr, for an option the command does not
    // take or for no path at all.
    static std::optional<FileToolOptions> parse(const std::string& command, const std::string& usage,
                                                const std::vector<std::string>& arguments, bool allowRecursive,
                                                bool allowJson);
};

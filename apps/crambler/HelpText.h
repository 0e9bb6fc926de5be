#pragma once

#include <string>

struct Command;

// Every help text of `crambler`, from one source: `crambler --help`,
// `crambler help COMMAND` (and COMMAND --help), the manual page and the
// shell completion are all made from the commands' registrations and the
// texts here, so they cannot drift apart.
class HelpText {
public:
    static std::string overview();
    static std::string forCommand(const Command& command);
    // The manual page, in roff.
    static std::string manualPage();
    // A bash completion script.
    static std::string bashCompletion();
};

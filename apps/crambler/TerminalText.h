#pragma once

#include <string>

// Text from outside (file names, messages that quote them) made safe to
// print on a terminal: a name holding escape sequences must not be able to
// move the cursor, retitle the window or rewrite what is on screen.
class TerminalText {
public:
    // Printable characters, ASCII or well-formed UTF-8, stay as they are;
    // control characters (C0, DEL and C1) become C escapes such as "\n" or
    // "\x1b", a byte that is not UTF-8 becomes "\xNN", and a backslash is
    // doubled so that the escapes cannot be mistaken for a name.
    static std::string escaped(const std::string& text);
};

#pragma once

#include <cstddef>
#include <string>

// UTF-8 questions about texts that may hold any bytes, as file names do.
class Utf8Text {
public:
    // Length of the well-formed UTF-8 sequence of two to four bytes at
    // text[i], or 0 (for ASCII, a stray byte or a malformed sequence).
    static size_t sequenceLength(const std::string& text, size_t i);
    // The tail of text in at most maxBytes bytes, starting on a character
    // boundary so that no character is cut in two.
    static std::string tail(const std::string& text, size_t maxBytes);
};

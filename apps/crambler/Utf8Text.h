#pragma once

#include <cstddef>
#include <string>

// UTF-8 questions about texts that may hold any bytes, as file names do.
class Utf8Text {
public:
    // Length of the well-formed UTF-8 sequence of two to four bytes at
    // text[i], or 0 (for ASCII, a stray byte or a malformed sequence).
    static size_t sequenceLength(const std::string& text, size_t i);
};

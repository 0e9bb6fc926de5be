#pragma once

#include <cstdint>
#include <string>

// Pieces of JSON text, for output that scripts read.
class JsonText {
public:
    // A JSON string: quotes, backslashes and control characters escaped.
    // Bytes that are not UTF-8 (a file name may hold any bytes) become
    // U+FFFD, so the output stays valid JSON.
    static std::string quote(const std::string& text);
    // "key":"text", and when text is not valid UTF-8 (a file name may hold
    // any bytes) also "keyBytes":"HEX", its exact bytes in hexadecimal, so
    // a script can name the file.
    static std::string field(const std::string& key, const std::string& text);
    static bool isUtf8(const std::string& text);
    static std::string hex(const std::string& bytes);
    // A number, or null when it is not finite.
    static std::string number(double value);
    static std::string number(uint64_t value) { return std::to_string(value); }
    static std::string number(int64_t value) { return std::to_string(value); }
};

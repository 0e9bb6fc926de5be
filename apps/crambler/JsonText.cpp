/*
 * Builds JSON fragments directly as strings. quote and isUtf8 walk the text with the same
 * Utf8Text::sequenceLength test, where zero marks a byte that cannot be kept, so field adds the
 * hexadecimal copy exactly when quote had to substitute something.
 */
#include "JsonText.h"

#include <cmath>
#include <cstdio>

#include "Utf8Text.h"

std::string JsonText::quote(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = uint8_t(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
                    out += escaped;
                } else {
                    out += char(c);
                }
            }
            ++i;
            continue;
        }
        if (const size_t length = Utf8Text::sequenceLength(text, i); length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\\ufffd";
            // Advances a single byte, so each rejected byte yields its own replacement and valid
            // text after it is kept.
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string JsonText::number(double value)
{
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[64];
    // Fifteen significant digits keep 0.1 as 0.1, at the cost that some doubles do not read back
    // exactly.
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

bool JsonText::isUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        if (uint8_t(text[i]) < 0x80) {
            ++i;
        } else if (const size_t length = Utf8Text::sequenceLength(text, i); length > 0) {
            i += length;
        } else {
            return false;
        }
    }
    return true;
}

std::string JsonText::hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // The unsigned cast keeps bytes from 0x80 up from giving a negative index; 0xE9 gives e9.
        out += digits[uint8_t(c) >> 4];
        out += digits[uint8_t(c) & 15];
    }
    return out;
}

std::string JsonText::field(const std::string& key, const std::string& text)
{
    // Returns bare members without braces or a trailing comma, so the caller joins them.
    std::string out = quote(key) + ":" + quote(text);
    if (!isUtf8(text)) {
        out += "," + quote(key + "Bytes") + ":\"" + hex(text) + "\"";
    }
    return out;
}

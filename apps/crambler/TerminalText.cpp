/*
 * Copies text byte by byte or, past ASCII, character by character, and writes whatever a terminal
 * might act on as a visible escape. Utf8Text::sequenceLength() decides which bytes past ASCII form
 * a character.
 */
#include "TerminalText.h"

#include <cstdint>
#include <cstdio>

#include "Utf8Text.h"

namespace {

void appendHex(std::string& out, uint8_t byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", unsigned(byte));
    out += text;
}

}  // namespace

std::string TerminalText::escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = uint8_t(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // Controls without a short C escape, such as ESC, which becomes \x1b.
                if (c < 0x20 || c == 0x7F) {
                    appendHex(out, c);
                } else {
                    out += char(c);
                }
            }
            ++i;
            continue;
        }
        const size_t length = Utf8Text::sequenceLength(text, i);
        // U+0080..U+009F are control characters too (0xC2 0x9B is a CSI).
        const bool control = length == 2 && c == 0xC2 && uint8_t(text[i + 1]) < 0xA0;
        if (length == 0 || control) {
            // After a malformed sequence just one byte is escaped, so that the next byte is judged
            // afresh and may start a valid character; a C1 control has both of its bytes escaped.
            const size_t count = length == 0 ? 1 : length;
            for (size_t k = 0; k < count; ++k) {
                appendHex(out, uint8_t(text[i + k]));
            }
            i += count;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

/*
 * Checks single UTF-8 sequences and cuts a text to its last bytes without splitting a character;
 * neither function keeps any state.
 */
#include "Utf8Text.h"

#include <cstdint>

// i must be a valid index into text.
size_t Utf8Text::sequenceLength(const std::string& text, size_t i)
{
    const auto byte = [&](size_t k) { return uint8_t(text[k]); };
    const uint8_t lead = byte(i);
    size_t length;
    uint32_t codePoint;
    // 0xC0 and 0xC1 could begin only overlong forms, and leads above 0xF4 only values past
    // U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // E0 80 80 decodes to 0, which is below 0x800, the smallest value that needs three bytes.
    if (codePoint < smallest[length] || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
        return 0;
    }
    return length;
}

std::string Utf8Text::tail(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes) {
        return text;
    }
    // The result may be shorter than maxBytes: for "a\xC3\xA9" and 1 byte, start is 2, a
    // continuation byte, so it moves to 3 and the tail is empty.
    size_t start = text.size() - maxBytes;
    // Continuation bytes belong to the character before them.
    while (start < text.size() && (uint8_t(text[start]) & 0xC0) == 0x80) {
        ++start;
    }
    return text.substr(start);
}

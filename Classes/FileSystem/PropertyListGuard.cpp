#include "PropertyListGuard.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Verdict = PropertyListGuard::Verdict;

// Whether a part of a tag ends outside quotes however quotes are read: the
// XML way (either quote opens, the same one closes), or honouring only
// double or only single quotes, as simpler readers do.
bool quotesAreSettled(std::string_view part)
{
    char open = 0;
    size_t doubles = 0;
    size_t singles = 0;
    for (const char c : part) {
        if (c != '"' && c != '\'') {
            continue;
        }
        ++(c == '"' ? doubles : singles);
        if (open == 0) {
            open = c;
        } else if (open == c) {
            open = 0;
        }
    }
    return open == 0 && doubles % 2 == 0 && singles % 2 == 0;
}

uint64_t bigEndian(const uint8_t* bytes, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

}  // namespace

PropertyListGuard::Verdict PropertyListGuard::examineXml(const char* text, size_t size, int maximumDepth)
{
    const std::string_view xml(text, size);
    if (xml.find('\0') != std::string_view::npos) {
        return Verdict::Malformed;
    }
    int depth = 0;
    size_t at = 0;
    // An unterminated part ends the scan: the parser fails there, with a
    // tree no deeper than what was counted so far.
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(at);
        if (rest.starts_with("<!--")) {
            // "<!-->" and "<!--->" end there for some readers, later for others.
            if (rest.substr(4).starts_with(">") || rest.substr(4).starts_with("->")) {
                return Verdict::Malformed;
            }
            const size_t end = xml.find("-->", at + 4);
            if (end == std::string_view::npos) {
                break;
            }
            at = end + 3;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            const size_t end = xml.find("]]>", at + 9);
            if (end == std::string_view::npos) {
                break;
            }
            at = end + 3;
            continue;
        }
        const size_t close = xml.find('>', at + 1);
        if (close == std::string_view::npos) {
            break;
        }
        const std::string_view inside = xml.substr(at + 1, close - at - 1);
        if (inside.find('<') != std::string_view::npos) {
            return Verdict::Malformed;
        }
        if (inside.starts_with("?")) {
            // A processing instruction ends at "?>"; a '>' before that one is
            // a guess some readers take differently (quotes, or "<?>").
            if (inside.size() < 2 || !inside.ends_with("?") || !quotesAreSettled(inside.substr(1, inside.size() - 2))) {
                return Verdict::Malformed;
            }
        } else if (inside.starts_with("!DOCTYPE")) {
            // Property lists name their type and nothing else: an internal
            // subset is where readers part ways.
            if (inside.find('[') != std::string_view::npos || !quotesAreSettled(inside)) {
                return Verdict::Malformed;
            }
        } else if (inside.starts_with("!")) {
            return Verdict::Malformed;
        } else if (!quotesAreSettled(inside)) {
            return Verdict::Malformed;
        } else if (inside.starts_with("/")) {
            // A stray closing tag fails the parse; it never makes room for more.
            depth = depth > 0 ? depth - 1 : 0;
        } else if (!inside.ends_with("/") && ++depth > maximumDepth) {
            return Verdict::TooDeep;
        }
        at = close + 1;
    }
    return Verdict::Acceptable;
}

// Walks the object graph of a binary list as libplist would, without
// recursion: every reference is followed again where it is used, so shared
// objects count as often as libplist parses them. Anything the walk cannot
// follow is refused rather than left to the parser.
PropertyListGuard::Verdict PropertyListGuard::examineBinary(const uint8_t* bytes, size_t size,
                                                                      int maximumDepth)
{
    constexpr size_t kHeaderSize = 8;
    constexpr size_t kTrailerSize = 32;
    if (size < kHeaderSize + kTrailerSize) {
        return Verdict::Malformed;
    }
    const uint8_t* trailer = bytes + size - kTrailerSize;
    const size_t offsetSize = trailer[6];
    const size_t referenceSize = trailer[7];
    const uint64_t objectCount = bigEndian(trailer + 8, 8);
    const uint64_t topObject = bigEndian(trailer + 16, 8);
    const uint64_t tableOffset = bigEndian(trailer + 24, 8);
    const uint64_t tableEnd = size - kTrailerSize;
    if (offsetSize == 0 || offsetSize > 8 || referenceSize == 0 || referenceSize > 8 || topObject >= objectCount ||
        tableOffset < kHeaderSize || tableOffset > tableEnd || objectCount > (tableEnd - tableOffset) / offsetSize) {
        return Verdict::Malformed;
    }
    const auto objectOffset = [&](uint64_t object) {
        return bigEndian(bytes + tableOffset + object * offsetSize, offsetSize);
    };

    uint64_t budget = size + 1000;
    std::vector<bool> stringChecked(objectCount, false);
    std::vector<std::pair<uint64_t, int>> pending{{topObject, 0}};
    while (!pending.empty()) {
        const auto [object, depth] = pending.back();
        pending.pop_back();
        if (depth > maximumDepth || budget-- == 0) {
            return Verdict::TooDeep;
        }
        uint64_t offset = objectOffset(object);
        if (offset < kHeaderSize || offset >= tableEnd) {
            return Verdict::Malformed;
        }
        const uint8_t marker = bytes[offset++];
        const uint8_t type = marker >> 4;
        // Strings (ASCII, UTF-16, UTF-8) and the four kinds of container
        // (array, two kinds of set, dictionary) carry a count.
        const bool string = type >= 0x5 && type <= 0x7;
        const bool container = type >= 0xA && type <= 0xD;
        if (!string && !container) {
            continue;
        }
        if (string && stringChecked[object]) {
            continue;
        }
        uint64_t count = marker & 0x0F;
        if (count == 0x0F) {
            if (offset >= tableEnd || (bytes[offset] >> 4) != 0x1 || (bytes[offset] & 0x0F) > 3) {
                return Verdict::Malformed;
            }
            const size_t width = size_t(1) << (bytes[offset] & 0x0F);
            ++offset;
            if (offset + width > tableEnd) {
                return Verdict::Malformed;
            }
            count = bigEndian(bytes + offset, width);
            offset += width;
        }
        if (count > size) {
            return Verdict::Malformed;
        }
        if (string) {
            // libplist 2.2 aborts (an assertion) on a string or key that
            // holds a NUL character.
            const uint64_t length = type == 0x6 ? count * 2 : count;
            if (offset + length > tableEnd) {
                return Verdict::Malformed;
            }
            for (uint64_t i = 0; i < count; ++i) {
                const bool nul = type == 0x6 ? (bytes[offset + 2 * i] | bytes[offset + 2 * i + 1]) == 0
                                             : bytes[offset + i] == 0;
                if (nul) {
                    return Verdict::Malformed;
                }
            }
            stringChecked[object] = true;
            continue;
        }
        const uint64_t references = type == 0xD ? count * 2 : count;
        if (offset + references * referenceSize > tableEnd) {
            return Verdict::Malformed;
        }
        for (uint64_t i = 0; i < references; ++i) {
            const uint64_t child = bigEndian(bytes + offset + i * referenceSize, referenceSize);
            if (child >= objectCount) {
                return Verdict::Malformed;
            }
            pending.emplace_back(child, depth + 1);
        }
    }
    return Verdict::Acceptable;
}

namespace {

// The children of a container node, values only (a dictionary's keys are
// leaves of no interest here).
std::vector<plist_t> childrenOf(plist_t node)
{
    std::vector<plist_t> children;
    const plist_type type = plist_get_node_type(node);
    if (type == PLIST_ARRAY) {
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i) {
            children.push_back(plist_array_get_item(node, i));
        }
    } else if (type == PLIST_DICT) {
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        while (iterator) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, &key, &value);
            std::free(key);
            if (!value) {
                break;
            }
            children.push_back(value);
        }
        std::free(iterator);
    }
    return children;
}

plist_t firstValueOf(plist_t dictionary)
{
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(dictionary, &iterator);
    char* key = nullptr;
    plist_t value = nullptr;
    if (iterator) {
        plist_dict_next_item(dictionary, iterator, &key, &value);
    }
    std::free(key);
    std::free(iterator);
    return value;
}

}  // namespace

bool PropertyListGuard::treeIsShallowEnough(plist_t node, int maximumDepth)
{
    std::vector<std::pair<plist_t, int>> pending{{node, 0}};
    while (!pending.empty()) {
        const auto [current, depth] = pending.back();
        pending.pop_back();
        if (!current) {
            continue;
        }
        if (depth > maximumDepth) {
            return false;
        }
        for (plist_t child : childrenOf(current)) {
            pending.emplace_back(child, depth + 1);
        }
    }
    return true;
}

void PropertyListGuard::freeWithoutRecursion(plist_t node)
{
    plist_t current = node;
    while (current) {
        // Go down to a node without children, then take it off its parent.
        plist_t child = nullptr;
        const plist_type type = plist_get_node_type(current);
        if (type == PLIST_ARRAY && plist_array_get_size(current) > 0) {
            child = plist_array_get_item(current, plist_array_get_size(current) - 1);
        } else if (type == PLIST_DICT && plist_dict_get_size(current) > 0) {
            child = firstValueOf(current);
        }
        if (child) {
            current = child;
            continue;
        }
        plist_t parent = current == node ? nullptr : plist_get_parent(current);
        if (!parent) {
            plist_free(current);
            return;
        }
        if (plist_get_node_type(parent) == PLIST_ARRAY) {
            plist_array_remove_item(parent, plist_array_get_size(parent) - 1);
        } else {
            char* key = nullptr;
            plist_get_key_val(plist_dict_item_get_key(current), &key);
            if (!key) {
                return;  // cannot happen for a parsed tree; leaking beats looping
            }
            plist_dict_remove_item(parent, key);
            std::free(key);
        }
        current = parent;
    }
}

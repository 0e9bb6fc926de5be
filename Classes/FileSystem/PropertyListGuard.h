#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>

// libplist 2.2 parses binary lists recursively, frees every list (also the
// half-built one of a failed parse) recursively, and aborts on a string
// holding a NUL character, so a small hostile file can bring a program down.
// The guard judges the bytes before libplist sees them, and the parsed tree
// before it is converted or freed.
//
// The XML check is a tokenizer of its own: comments, CDATA sections,
// processing instructions, the document type and quoted attribute values are
// skipped, so markup hidden in them is not counted. Where two reasonable
// parsers could disagree about where such a part ends (a quote left open, a
// '>' inside quotes, an internal DTD subset, a NUL byte) the document is
// refused rather than guessed at.
class PropertyListGuard {
public:
    enum class Verdict {
        Acceptable,
        TooDeep,    // nested deeper than allowed, or references that multiply
        Malformed,  // not readable without guessing, or a string libplist cannot take
    };

    static Verdict examineXml(const char* text, size_t size, int maximumDepth);
    static Verdict examineBinary(const uint8_t* bytes, size_t size, int maximumDepth);

    // Walks a parsed tree without recursion.
    static bool treeIsShallowEnough(plist_t node, int maximumDepth);
    // Frees a tree of any depth, leaves first, without recursion.
    static void freeWithoutRecursion(plist_t node);
};

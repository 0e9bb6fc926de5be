#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "HFSFileLayer.h"

// What a file really holds now. A compressed file's bytes are its image
// only as long as nothing wrote them behind the layout's back: a program
// that does not know the layout may have appended to them, rewritten them
// or copied them without the attributes. Every reader (info, cat, expand,
// the view, the helper's eligibility) decides through this one check, so
// that no reader ever serves or expands the old image of a file that was
// written since.
class BVCompressedFileCheck {
public:
    enum class Kind {
        Plain,         // no layout markers (a resource fork alone is none), and not
                       // a whole image (or not looked for)
        Compressed,    // markers and the intact image: contents are its blocks
        Appended,      // the intact image followed by bytes written since:
                       // contents are the image's, then the raw bytes from imageLength
        Rewritten,     // markers, but the bytes no longer begin with the image:
                       // the raw bytes are the contents
        Damaged,       // markers, written since, and neither of the above:
                       // nothing is read from it and nothing changes it
        StrippedCopy,  // no markers, but the bytes are a whole image:
                       // contents are its blocks, expandable from the image alone
    };

    struct Result {
        Kind kind = Kind::Plain;
        // Bytes a reader of the contents gets.
        uint64_t contentSize = 0;
        // Where the image ends in the raw bytes (Compressed, Appended,
        // StrippedCopy); bytes from here on are the appended ones.
        off_t imageLength = 0;
        // The size the "com.apple.decmpfs" header states, when present.
        std::optional<uint64_t> statedSize;
        // Damaged: the first block that does not inflate to its share; -1
        // when the image's structure is at fault rather than a block.
        int64_t damagedBlock = -1;
    };

    // fd: the file, open for reading; st: its fstat (only its type is taken
    // from it: length and times are looked at afresh with the markers, so a
    // status that counts a fork as empty does no harm). Answers 0 or
    // BVHFSCompressedImageReader::kReadError. Looking for a stripped copy
    // reads the head of every plain file, so only callers that want to
    // recognise one (info, expand, the helper) ask for it. An intact
    // compressed file is judged from its header, its length and its
    // signature's time, without inflating a block.
    static int check(int fd, const struct stat& st, Result& out, bool lookForStrippedCopy = false);
    // The same for a caller that has just read the file's status through
    // fd (its markers with it), before any of its bytes; and, when given,
    // its "com.apple.decmpfs" header as read with it (nullopt: it has none).
    static int check(int fd, const HFSFileLayer::Status& status, Result& out, bool lookForStrippedCopy = false,
                     const std::optional<std::optional<std::vector<uint8_t>>>& header = std::nullopt);

    static const char* nameOf(Kind kind);
};

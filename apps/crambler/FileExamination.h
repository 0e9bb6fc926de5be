#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "BVCompressedFileCheck.h"
#include "CRCompressionSignature.h"
#include "HFSFileLayer.h"

// What the file tools need to know of one file: its status through the file
// layer, its compressed state and header, and the helper's two markers.
// Never follows a final symbolic link.
struct FileExamination {
    enum class Marker { None, Valid, Stale };

    int error = 0;  // errno when the status could not be read
    HFSFileLayer::Status status;
    bool compressed = false;  // UF_COMPRESSED
    bool hasDecmpfs = false;
    // The uncompressed size a well-formed "com.apple.decmpfs" header states.
    std::optional<uint64_t> headerSize;
    Marker marker = Marker::None;
    std::optional<CRCompressionSignature> signature;
    // A compressed (or interrupted) file whose header or block table the
    // strict image reader refuses: cat and expand would refuse it too.
    bool damaged = false;
    // What the bytes hold now, stripped copies looked for (nothing when the
    // file could not be opened).
    std::optional<BVCompressedFileCheck::Result> contents;

    // What a look covers: everything (info, cat, compress), or only what
    // decides whether a file is expanded and how (its status, state and
    // contents), the helper's markers, the signature and the image's
    // structure left unread: the expander reads and judges the image itself.
    enum class Depth { Full, ForExpansion };
    static FileExamination of(const std::string& path, Depth depth = Depth::Full);
    // The same, handing over the read-only descriptor the file was examined
    // through (kept is -1 when it was looked at by name): the work that
    // follows goes on with the very file examined, not opened again.
    static FileExamination of(const std::string& path, Depth depth, int& kept);

    bool isRegular() const { return S_ISREG(status.st.st_mode); }
    bool isSymbolicLink() const { return S_ISLNK(status.st.st_mode); }
    // A swap stopped after the image and its header were written but before
    // the flag was set: the contents are in the image while the file reads
    // as empty. Expanding it ignoring the flag repairs it.
    bool interrupted() const
    {
        return isRegular() && !compressed && status.hasResourceFork && hasDecmpfs;
    }
    // Written behind the layout's back: appended to or rewritten.
    bool changedOutsideView() const
    {
        return contents && (contents->kind == BVCompressedFileCheck::Kind::Appended ||
                            contents->kind == BVCompressedFileCheck::Kind::Rewritten);
    }
    // A plain file whose bytes are a whole image (or another file's image
    // copied over a compressed one).
    bool strippedCopy() const { return contents && contents->kind == BVCompressedFileCheck::Kind::StrippedCopy; }
    // Bytes the file reads as: what its bytes hold for a compressed file
    // (or an interrupted one, or one changed or copied as above).
    uint64_t logicalSize() const;
    // Bytes it occupies on disk, and the 512-byte blocks behind them.
    uint64_t allocatedBlocks() const { return uint64_t(status.st.st_blocks); }
    uint64_t allocatedSize() const { return allocatedBlocks() * 512; }

private:
    static void examineDescriptor(int fd, FileExamination& file, Depth depth);
    // A file that cannot be opened (no read permission): the markers by
    // name, its bytes not looked at.
    static void examineByName(const std::string& path, FileExamination& file);
};

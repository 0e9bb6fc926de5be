#pragma once

#include <cstdint>
#include <string>

#include "BVCompressedFileCheck.h"
#include "BVFileManager.h"
#include "CRError.h"
#include "HFSFileLayer.h"

// Turns a compressed file back into a plain file: its blocks are inflated
// into a new file, which is then renamed over the destination. What the
// file's bytes hold is decided by BVCompressedFileCheck first, and what the
// user wrote wins: a file rewritten behind the layout's back loses the
// layout's markers and keeps its bytes; an appended one becomes the image's
// contents followed by the appended bytes; a damaged one is left untouched
// (706). The old image of a file written since is never expanded.
class BVHFSUncompressor {
public:
    // expandStrippedCopy: a plain file whose bytes are a whole image is
    // expanded from it too. Only for callers that mean to: a plain file is
    // otherwise never turned into something else.
    static bool expandInPlacePath(const std::string& path, CRError* error = nullptr,
                                  uint64_t* compressedSize = nullptr, uint64_t* uncompressedSize = nullptr,
                                  bool ignoreCompressionFlag = false, bool expandStrippedCopy = false);
    // Repairs only: a file written behind the layout's back (appended or
    // rewritten), or a stripped copy when asked, becomes the plain file of
    // what it holds. An intact compressed file, a plain one and a damaged
    // one are left as they are (false, with found telling which).
    static bool repairInPlacePath(const std::string& path, CRError* error = nullptr, bool expandStrippedCopy = false,
                                  BVCompressedFileCheck::Kind* found = nullptr);

    explicit BVHFSUncompressor(std::string sourcePath) : sourcePath_(std::move(sourcePath)) {}
    static BVHFSUncompressor initWithFileAtPath(const std::string& path) { return BVHFSUncompressor(path); }
    ~BVHFSUncompressor() { cleanup(); }

    bool expand(CRError* error = nullptr) { return expandTo(sourcePath_, nullptr, error); }
    bool expandReturningError(CRError* error) { return expand(error); }
    // The sizes, when asked for, are the image's compressed bytes and the
    // bytes written.
    bool expandTo(const std::string& destination, const BVFileAttributes* withAttributes = nullptr,
                  CRError* error = nullptr, uint64_t* compressedSize = nullptr,
                  uint64_t* uncompressedSize = nullptr);

    bool ignoreCompressionFlag() const { return _ignoreCompressionFlag; }
    void setIgnoreCompressionFlag(bool ignore) { _ignoreCompressionFlag = ignore; }
    void setExpandStrippedCopy(bool expand) { expandStrippedCopy_ = expand; }
    void setRepairOnly(bool repairOnly) { repairOnly_ = repairOnly; }
    // What the last expansion found the file to hold.
    BVCompressedFileCheck::Kind foundKind() const { return foundKind_; }
    const std::string& sourcePath() const { return sourcePath_; }
    void cleanup() {}

private:
    // Everything after the blocks are written: attributes carried over, the
    // last checks and the swap, all through the examined descriptor.
    // markRecovered: the file is a swap cut short whose image is intact,
    // and gets its flag before the swap.
    bool finishExpansion(const std::string& P, const std::string& W, int examined,
                         const HFSFileLayer::Status& examinedStatus, int output, bool outputNamed, mode_t mode,
                         bool markRecovered);
    // A rewritten file keeps its bytes and loses the layout's markers.
    static bool removeLayoutMarkers(int examined, uint32_t flags);

    std::string sourcePath_;
    bool _ignoreCompressionFlag = false;
    bool expandStrippedCopy_ = false;
    bool repairOnly_ = false;
    BVCompressedFileCheck::Kind foundKind_ = BVCompressedFileCheck::Kind::Plain;
};

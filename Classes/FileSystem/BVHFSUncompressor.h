#pragma once

#include <cstdint>
#include <string>

#include "BVFileManager.h"
#include "CRError.h"
#include "HFSFileLayer.h"

// Turns a compressed file back into a plain file: its blocks are inflated
// into a new file, which is then renamed over the destination.
class BVHFSUncompressor {
public:
    static bool expandInPlacePath(const std::string& path, CRError* error = nullptr,
                                  uint64_t* compressedSize = nullptr, uint64_t* uncompressedSize = nullptr,
                                  bool ignoreCompressionFlag = false);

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
    const std::string& sourcePath() const { return sourcePath_; }
    void cleanup() {}

private:
    // Everything after the blocks are written: attributes carried over, the
    // last checks and the swap, all through the examined descriptor.
    bool finishExpansion(const std::string& P, const std::string& W, int examined,
                         const HFSFileLayer::Status& examinedStatus, int output, bool outputNamed, mode_t mode);

    std::string sourcePath_;
    bool _ignoreCompressionFlag = false;
};

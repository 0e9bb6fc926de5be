#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BVCompressedFileCheck.h"
#include "BVFileManager.h"
#include "CRError.h"
#include "HFSFileLayer.h"

class BVFolderTimes;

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

    // An in-place expansion carried as far as its replacement's bytes and
    // attributes, not yet synced: held open (the file examined, locked, and
    // the replacement) until BVExpansionBatch makes a batch of them durable
    // with one flush and swaps each in. Dropped unswapped, the file stays as
    // it was and the replacement goes.
    class Pending {
    public:
        Pending() = default;
        ~Pending();
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        // Lets the file and the replacement go now (the replacement removed
        // unless it took the file's place), as the end of the pending does.
        void release();

        const std::string& path() const { return path_; }
        // Nothing left to swap: a rewritten file only lost its markers.
        bool finishedAlready() const { return finished_; }
        bool swapped() const { return swapped_; }
        int replacement() const { return output_; }
        dev_t volume() const { return outputIdentity_.st_dev; }
        BVCompressedFileCheck::Kind kind() const { return kind_; }
        uint64_t compressedSize() const { return compressedSize_; }
        uint64_t uncompressedSize() const { return uncompressedSize_; }
        // Why the swap did not happen, as LastFailure had it then.
        int failureError() const { return failureError_; }
        const std::string& failureWhat() const { return failureWhat_; }

    private:
        friend class BVHFSUncompressor;
        std::string path_;
        std::string replacementName_;
        int examined_ = -1;
        int output_ = -1;
        bool outputNamed_ = true;
        struct stat outputIdentity_ {};
        HFSFileLayer::Status examinedStatus_;
        struct stat expected_ {};  // the file as examined, with our own flag change
        mode_t mode_ = 0755;
        mode_t outputMode_ = mode_t(~0u);  // the replacement's mode as set last (none yet: no mode is this)
        bool haveAttributes_ = false;
        BVFileAttributes attributes_;
        BVCompressedFileCheck::Kind kind_ = BVCompressedFileCheck::Kind::Plain;
        uint64_t compressedSize_ = 0;
        uint64_t uncompressedSize_ = 0;
        bool finished_ = false;
        bool swapped_ = false;
        int failureError_ = 0;
        std::string failureWhat_;
    };

    // The first half of expandInPlacePath: null, with error set when there
    // is one, when the file is not expanded.
    static std::unique_ptr<Pending> prepareInPlacePath(const std::string& path, CRError* error = nullptr,
                                                       bool ignoreCompressionFlag = false,
                                                       bool expandStrippedCopy = false);
    // The same for a file the caller has examined through the descriptor
    // examined, read-only (handed over: the expansion closes it): its
    // status as read through it before its bytes, and what
    // BVCompressedFileCheck found them to hold. Nothing is looked at by
    // name again.
    static std::unique_ptr<Pending> prepareInPlaceExamined(const std::string& path, int examined,
                                                           const HFSFileLayer::Status& status,
                                                           const BVCompressedFileCheck::Result& checked,
                                                           CRError* error = nullptr,
                                                           bool ignoreCompressionFlag = false,
                                                           bool expandStrippedCopy = false);
    // The second half, once the replacement's bytes are on the disk: the
    // last checks and the swap. folderSyncs: the names whose folders the
    // caller syncs afterwards instead (once for a batch).
    // folderTimes: the keeper of the file's folder's times, for a caller
    // that swaps several files of one folder and puts its times back once.
    static bool swapInPending(Pending& pending, std::vector<std::string>* folderSyncs = nullptr,
                              BVFolderTimes* folderTimes = nullptr);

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
    // Everything up to the replacement's sync: the checks, the blocks
    // written and the attributes carried over.
    bool prepare(const std::string& destination, Pending& pending, CRError* error);
    // The rest of it once the file is examined and its bytes checked.
    bool prepareChecked(Pending& pending, const BVCompressedFileCheck::Result& checked, CRError* error);
    // Attributes carried over, through the examined descriptor.
    // markRecovered: the file is a swap cut short whose image is intact,
    // and gets its flag before the swap.
    static bool prepareReplacement(Pending& pending, bool markRecovered);
    static bool swapIn(Pending& pending, std::vector<std::string>* folderSyncs, BVFolderTimes* folderTimes);
    static void logExpanded(const Pending& pending);
    // A rewritten file keeps its bytes and loses the layout's markers.
    static bool removeLayoutMarkers(int examined, uint32_t flags);

    std::string sourcePath_;
    bool _ignoreCompressionFlag = false;
    bool expandStrippedCopy_ = false;
    bool repairOnly_ = false;
    BVCompressedFileCheck::Kind foundKind_ = BVCompressedFileCheck::Kind::Plain;
};

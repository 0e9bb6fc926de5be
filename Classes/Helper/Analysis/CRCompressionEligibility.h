#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "BVCompressedFileCheck.h"

class CRExclusionRules;
class CRExclusionsProcessor;

// Whether one file is worth handing to the compressor. The tests run in a
// fixed order and stop at the first that decides; the answer names it. A
// file still changing is waited for first (15 s since its last status
// change, through the clock seam).
//
// Beyond a plain file's tests, what Linux needs: the flag and the fork come
// from the file layer (a forked file reports size 0); a file with other hard
// links, a replacement file left beside a file, and a file whose folder the
// user may not write to (the swap renames in it) would fail on every pass
// and are skipped; so is a file whose last attempt failed and that has not
// changed since (CRFailedFiles). A file with an image and a header but no
// flag is a swap cut short: it goes to repair, never to the compressor.
// So does a compressed file a program wrote behind the layout's back (its
// bytes judged by BVCompressedFileCheck), and a plain file whose bytes are
// a whole image (a copy that lost its attributes); a damaged one is left
// alone.
class CRCompressionEligibility {
public:
    static constexpr double kFileSettleTime = 15.0;
    static constexpr off_t kMinimumSize = 4096;
    static constexpr double kRecentCompression = 43200.0;
    static constexpr double kUnchangedCompression = 604800.0;
    // No image is shorter: resource header, block-table head and map.
    static constexpr off_t kSmallestImage = 256 + 8 + 50;

    enum class Reason {
        Eligible,
        Interrupted,  // goes to repair
        ChangedOutside,  // written behind the layout's back: goes to repair
        StrippedCopy,    // a whole image without the attributes: goes to repair
        Damaged,         // its image altered in place: left alone
        Vanished,
        NotRegular,
        TooSmall,
        Compressed,
        MarkedUncompressable,
        HasForkOrHeader,
        RecentlyCompressed,
        UnchangedSinceCompression,
        NotOwner,
        NotWritable,
        FolderNotWritable,
        NotInGroup,
        HardLinks,
        ReplacementFile,
        FailedBefore,
        InProcess,
        ExcludedByRule,
        ExcludedByUser,
        AppleDouble,
    };
    static const char* nameOf(Reason reason);

    struct Services {
        const CRExclusionRules* rules = nullptr;       // the shared rules when missing
        const CRExclusionsProcessor* user = nullptr;   // the shared lists when missing
        std::function<bool(const std::string&)> isFileInProcess;  // the shared compressor when missing
    };

    CRCompressionEligibility();
    explicit CRCompressionEligibility(Services services);

    // The path is not a folder; status is its lstat and is brought up to
    // date by the settle wait.
    Reason examineFile(const char* path, struct stat& status) const;

    // A name the engine gives the replacement it builds beside a file:
    // "<name>.BVT-tmp-<digits>".
    static bool isReplacementFileName(const std::string& path);

private:
    using Kind = BVCompressedFileCheck::Kind;
    // What the file's bytes hold (Plain when it cannot be read).
    static Kind kindOf(const std::string& path, bool lookForStrippedCopy);
    const CRExclusionRules& rules() const;
    const CRExclusionsProcessor& user() const;
    bool excludedByRules(const std::string& path) const;

    Services services_;
};

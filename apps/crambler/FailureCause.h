#pragma once

#include <sys/stat.h>

#include <string>

#include "CRError.h"

// Why compressing or expanding a file failed, in words that name the real
// cause. The engine answers many failures with a bare "no" and a log line;
// this looks at what the engine said (its error, the thread's last failure)
// and at the file, its folder and the disk, and says the first cause found:
//   cannot be read / written, append-only or immutable, locked or being
//   compressed by another run, no user attributes on the file system,
//   folder not writable, disk full, owner that cannot be given, a rename
//   across file systems; else the engine's own words.
class FailureCause {
public:
    enum class Operation { Compress, Expand };

    struct Finding {
        bool skipped = false;  // not a failure: someone else did or is doing the work
        std::string reason;
    };

    // before: the file's status when the run examined it. lastError and
    // lastWhat: the thread's last failure record, read right after the
    // engine answered.
    static Finding explain(Operation operation, const std::string& path, const struct stat& before,
                           const CRError& engineError, int lastError, const std::string& lastWhat);

    // Whether the replacement another process builds for this path exists
    // and is held locked: a run or the helper is at work on the file.
    static bool replacementInUse(const std::string& path);

    // The folder a path is in ("." for a bare name).
    static std::string folderOf(const std::string& path);
};

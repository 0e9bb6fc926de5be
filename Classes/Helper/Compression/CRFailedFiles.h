#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Files whose compression failed, remembered by identity and state, so that
// a file that will fail again is not queued again on every pass. An entry
// holds while the file keeps its device, inode, size, modification and
// status-change times (the compressor writes nothing on a failed file, so
// only someone else's change moves them), and for at most kRetryAfter
// seconds: a failure that was passing (a lock, a writer) gets its next try.
class CRFailedFiles {
public:
    static constexpr double kRetryAfter = 43200.0;
    static constexpr size_t kMaximumEntries = 100000;

    static CRFailedFiles& shared();

    // Remembers the file as it is now; a file that cannot be examined is not.
    void rememberFailure(const std::string& path, double now);
    // Whether a failure is remembered for the file in this state.
    bool hasFailed(const struct stat& status, double now);
    void forgetAll();
    size_t count();

private:
    struct Identity {
        dev_t device;
        ino_t inode;
        bool operator<(const Identity& other) const
        {
            return device != other.device ? device < other.device : inode < other.inode;
        }
    };
    struct State {
        off_t size;
        struct timespec modified;
        struct timespec changed;
        double when;
    };
    static bool same(const State& state, const struct stat& status);

    std::mutex mutex_;
    std::map<Identity, State> failed_;
};

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CRClock.h"

// Gives a folder that left the watch list its files back: every compressed
// file in it becomes a plain file again, one at a time on the compression
// queue, as politely as compression (nothing while the compressor is paused,
// on battery or by the user; each file only once the machine is quiet) and
// as safely (the engine's expander, inside the critical section, recorded by
// the watchdog). The folders come from CRPendingExpansions, so an expansion
// cut short by a quit or a crash goes on at the next start. The folder's
// view stays mounted until its last file is plain, then it is taken off.
// A pass that leaves files compressed (in use, damaged) is tried again
// later. Main thread, except expandFolder.
class CRFolderExpander {
public:
    static constexpr double kTickDelay = 5.0;
    static constexpr double kRetryDelay = 600.0;

    struct Progress {
        std::string folder;
        uint64_t filesDone = 0;
        uint64_t filesTotal = 0;  // 0 until the folder has been walked
    };

    static CRFolderExpander& shared();

    // The helper's start: folders removed while it was not running leave
    // the watch list now; expansion begins at the next tick.
    void start();
    void stop();
    // The pending list changed (a folder removed or added again).
    void pendingFoldersChanged();

    // Any thread: the folders waiting or being expanded, the one under way
    // with its counts.
    std::vector<Progress> progress() const;

    // One pass now, on the compression queue (tests step the clock instead).
    void tick();

    // Compression queue: expands every compressed file below the real
    // folder, stopping early when stop() answers true; answers how many
    // stayed compressed. done is told after each file.
    static uint64_t expandFolder(const std::string& realFolder, const std::function<bool()>& stop,
                                 const std::function<void(uint64_t done, uint64_t total)>& done, bool& stopped);

private:
    CRFolderExpander() = default;
    void schedule(double seconds);
    void passEnded(const std::string& folder, uint64_t left, bool stopped);

    bool started_ = false;
    bool running_ = false;  // a pass is on the compression queue
    std::atomic<bool> cancelled_{false};  // its folder was added again
    CRClock::TimerId timer_ = 0;
    CRClock* timerClock_ = nullptr;
    std::map<std::string, double> retryAt_;  // after a pass that left files compressed
    mutable std::mutex progressLock_;
    std::vector<std::string> pending_;
    Progress current_;
};

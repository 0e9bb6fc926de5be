#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

// Records on disk which file is being swapped in place, so that a swap cut
// short by a crash or a power cut can be repaired at the next start. The
// file "inprocess.cr" in the application-support folder holds either
// nothing or "<path>\n<size>"; it is kept open and locked for the life of
// the process.
//
// willProcessFile() and didProcessFile() run on the compression thread,
// paired, inside the compressor's critical-section lock; the start-up read
// and reset run on the main thread before any compression starts.
class CRFileInProcessWatchdog {
public:
    static CRFileInProcessWatchdog& sharedWatchdog();
    // "inprocess.cr" in the application-support folder; empty without that
    // folder, and a watchdog over the empty name opens nothing and is inert.
    static std::string watchdogFilename();

    // A watchdog over another file; the shared one uses watchdogFilename().
    // The record is read only once the file is locked: a watchdog that
    // cannot lock it (another helper runs) reports no previous file and
    // stays inert.
    explicit CRFileInProcessWatchdog(const std::string& filename);
    ~CRFileInProcessWatchdog();
    CRFileInProcessWatchdog(const CRFileInProcessWatchdog&) = delete;
    CRFileInProcessWatchdog& operator=(const CRFileInProcessWatchdog&) = delete;

    bool hasInProcessFileFromPreviousSession() const { return previousFile.has_value(); }
    std::optional<std::string> inProcessFileFromPreviousSession() const { return previousFile; }
    int64_t expectedSizeOfInProcessFile() const { return expectedSize; }

    // Records the file (and its size now) and makes the record durable
    // before returning, so the swap that follows never runs unrecorded.
    void willProcessFile(const std::string& path);
    // Empties the record once the swap is over; the path is not looked at.
    void didProcessFile(const std::string& path);
    // Empties the watchdog file (durably). The previous session's file is
    // still reported afterwards.
    void reset();

    // How many files are inside the critical section right now, and the
    // kernel thread id of the last thread that entered it. Plain atomics so
    // that a signal handler may read them.
    static int filesInCriticalSection() { return s_filesInCriticalSection.load(); }
    static pid_t criticalSectionThread() { return s_criticalSectionThread.load(); }

private:
    int f_watchdog = -1;
    std::optional<std::string> previousFile;
    int64_t expectedSize = 0;

    static std::atomic<int> s_filesInCriticalSection;
    static std::atomic<pid_t> s_criticalSectionThread;
    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);
};

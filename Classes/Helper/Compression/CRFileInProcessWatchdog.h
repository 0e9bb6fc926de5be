#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Records on disk which file is being swapped in place, so that a swap cut
// short by a crash or a power cut can be repaired at the next start. The
// file "inprocess.cr" in the application-support folder holds either
// nothing or a record of the file: its path (any bytes, a line feed
// included), its size, and its identity (device and inode) as examined, so
// that the repair can tell the file from another program's. It is kept
// open and locked for the life of the process. A record of the first form,
// "<path>\n<size>", is still read.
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
    // The identity the file had when it was examined; 0, 0 when the record
    // did not say.
    dev_t examinedDeviceOfInProcessFile() const { return examinedDevice; }
    ino_t examinedInodeOfInProcessFile() const { return examinedInode; }

    // Records the file (and its size now) and makes the record durable
    // before returning, so the swap that follows never runs unrecorded. The
    // identity recorded is the one the path has now.
    void willProcessFile(const std::string& path);
    // The same with the identity of the file as the engine examined it
    // (BVHFSCompressedFileRepresentation::examinedDevice()/examinedInode()).
    void willProcessFile(const std::string& path, dev_t examinedDevice, ino_t examinedInode);

    // The record's bytes, and back: nothing for bytes that are neither form.
    static std::string encodeRecord(const std::string& path, uint64_t size, dev_t device, ino_t inode);
    struct Record {
        std::string path;
        int64_t size = 0;
        dev_t device = 0;
        ino_t inode = 0;
    };
    static std::optional<Record> decodeRecord(const std::string& bytes);
    // A batch's record: every file of a batch swapped together, each with
    // its size now and its identity as examined. Written and made durable
    // before the batch's first swap, emptied by didProcessFiles() once
    // every swap of it is on disk. The first form of the batch's bytes
    // decodes to its first file.
    void willProcessFiles(const std::vector<Record>& files);
    void didProcessFiles();
    // Inside a recorded batch: one file enters or leaves its swap. Counts
    // only; the batch's record already names the file.
    void willSwapRecordedFile();
    void didSwapRecordedFile();
    static std::string encodeRecords(const std::vector<Record>& files);
    // Every file a record names (one for the single forms); nothing for
    // bytes that are no record.
    static std::optional<std::vector<Record>> decodeRecords(const std::string& bytes);
    // Every file the previous session's record named.
    const std::vector<Record>& inProcessFilesFromPreviousSession() const { return previousFiles; }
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
    dev_t examinedDevice = 0;
    ino_t examinedInode = 0;
    std::vector<Record> previousFiles;
    void writeRecord(const std::string& bytes);

    static std::atomic<int> s_filesInCriticalSection;
    static std::atomic<pid_t> s_criticalSectionThread;
    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);
};

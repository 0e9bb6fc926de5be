#pragma once

#include <QObject>
#include <QVariant>
#include <QVariantMap>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "BVHFSCompressedFileRepresentation.h"
#include "CRClock.h"
#include "CRError.h"

class CRFileInProcessWatchdog;
class CRScheduler;
class CRSystemLoadHandler;

// The queue of files waiting to be compressed. Files handed over are held
// until five seconds pass without another hand-over, then taken out in
// batches of at most 50; each batch runs on the compression queue, one file
// at a time, once the machine is quiet. Each file is compressed in place,
// marked, its saving booked, and announced with "CRFileCompressedNotification".
//
// The message's payload: "path" (QString) and, only when there was an error
// object, "errorCode": a QVariantMap with "domain" (QString), "code" (int)
// and "description" (QString). errorFromUserInfo() reads it back.
//
// Locks: the waiting list's lock may be held while the in-flight set's lock
// is taken, never the reverse. The critical-section lock is held while one
// file is being swapped; the orderly quit takes it for good.
class CRCompressor : public QObject, public BVHFSCompressedFileRepresentationDelegate {
    Q_OBJECT
    Q_PROPERTY(bool compressorPaused READ compressorPaused NOTIFY compressorPausedChanged)
public:
    static constexpr double kTickDelay = 5.0;
    static constexpr double kLoadWait = 2.0;
    static constexpr uint32_t kBatchSize = 50;
    static constexpr double kMaximumCPULoad = 0.7;
    static constexpr double kMaximumDiskLoad = 0.85;
    static constexpr int kUnwatchedFolderCode = 8000;
    static constexpr int kCannotBeCompressedCode = 704;
    static constexpr int kAlreadyCompressedCode = 703;

    // What the compressor works with; each missing one is the process-wide one.
    struct Services {
        CRSystemLoadHandler* loads = nullptr;
        CRFileInProcessWatchdog* watchdog = nullptr;
        CRScheduler* scheduler = nullptr;
        std::function<bool(const std::string&)> isWatchingFolderForPath;
        std::function<void(uint64_t bytes, const std::string& path)> addSavings;
        // The engine's exchange switch: the helper's "useSeamlessFileSwitch".
        std::function<bool()> useSeamlessFileSwitch;
    };

    static CRCompressor& sharedCompressor();
    // Tests put their own compressor in place; nullptr restores the shared one.
    static void setSharedCompressorForTesting(CRCompressor* compressor);

    CRCompressor();
    explicit CRCompressor(Services services);
    ~CRCompressor() override;

    // Any thread. Queues each path not yet queued or in flight that lies in
    // a watched folder; answers how many were queued.
    uint64_t addFilesToCompress(const std::vector<std::string>& files);
    // Any thread: queued, in a batch, or waiting for repair.
    bool isFileInProcess(const std::string& path);
    // Any thread: a file left with an image and a header but no flag (a
    // swap cut short) is returned to a good state on the compression queue,
    // never compressed as it is.
    void addFileToRecover(const std::string& path);
    // Any thread: a file a program wrote behind the layout's back (or a
    // stripped copy, when asked) becomes the plain file of what it holds,
    // the same way: on the compression queue, inside the critical section,
    // recorded by the watchdog.
    void addFileToRepair(const std::string& path, bool expandStrippedCopy);
    // Compression queue: a file of a folder that left the watch list
    // becomes a plain file again, inside the critical section and recorded
    // by the watchdog like a compression.
    // False when it could not be expanded (error tells why, where known).
    bool expandFile(const std::string& path, CRError* error);
    // Any thread: a damaged file is left alone and logged once (again only
    // once it changed).
    void noteDamagedFile(const std::string& path, const struct stat& status);

    // Main thread.
    void removeFilesNoLongerBeingWatched();
    void scheduleTick();
    void compressionTick();
    void pauseCompression();
    void resumeCompression();

    // Compression queue.
    void compressFiles(const std::vector<std::string>& batch);
    // Sleeps (by the clock) until the processor and the disk are quiet.
    void waitForQuietSystem();

    bool compressorPaused() const { return paused_.load(); }
    // Any thread. The user's "ignoreSystemLoad" setting: compress without
    // waiting for the processors and disks to be quiet.
    void setIgnoresSystemLoad(bool ignore) { ignoresSystemLoad_.store(ignore); }
    bool ignoresSystemLoad() const { return ignoresSystemLoad_.load(); }
    // Whether the compression thread is waiting for a quiet machine now.
    bool heldBackByLoad() { return loadHoldBack().held; }
    std::mutex& compressorCriticalSectionLock() { return criticalSection_; }

    void compressorWillEnterCriticalSectionForFile(BVHFSCompressedFileRepresentation* representation,
                                                  const std::string& path) override;
    void compressorDidExitCriticalSectionForFile(BVHFSCompressedFileRepresentation* representation,
                                                const std::string& path) override;
    // A batch's files are recorded together before its first swap.
    void compressorWillSwapBatch(const std::vector<BatchFile>& files) override;
    void compressorDidSwapBatch() override;

    static CRError unwatchedFolderError(const std::string& path);
    static QVariantMap variantFromError(const CRError& error);
    // The error of a "CRFileCompressedNotification" payload, if it has one.
    static std::optional<CRError> errorFromUserInfo(const QVariantMap& userInfo);

    // For tests and the status: sizes now, and how many files were given to
    // the engine so far.
    size_t queuedCount();
    size_t inFlightCount();
    std::vector<std::string> queuedPaths();
    // The paths of the running batches.
    std::vector<std::string> inFlightPaths();
    // Whether the compression thread holds a file back now because the
    // machine is busy, and the loads it last saw (fractions).
    struct LoadHoldBack {
        bool held = false;
        double cpu = 0;
        double disk = 0;
    };
    LoadHoldBack loadHoldBack();
    uint64_t compressionAttempts() const { return attempts_.load(); }
    // The file the compression thread is working on, from before its image
    // is built until its saving is booked; empty between files.
    std::string currentFile();

signals:
    void compressorPausedChanged();

private:
    void setCompressorPaused(bool paused);
    void setCurrentFile(const std::string& path);
    // Runs a repair on the compression queue once the machine is quiet and
    // the compressor not paused; a repair that finds it paused waits for
    // the resume. Only the start-up recovery runs regardless.
    void queueRepair(const std::string& path, std::function<void()> repair);
    // Runs work on a file in the critical section, recorded by the watchdog
    // (under the folder's own path, given to work) while it runs.
    bool withFileInProcess(const std::string& path, const std::function<bool(const std::string& own)>& work);

    void postFileCompressed(const std::string& path, const std::optional<CRError>& error);
    // Books a compressed file's saving, or remembers why it failed; then
    // announces it.
    void finishFile(const std::string& path, bool compressed, uint64_t saved, const CRError& engineError);
    void batchCompleted(const std::vector<std::string>& batch);
    bool isWatching(const std::string& path) const;
    CRSystemLoadHandler& loads();
    CRFileInProcessWatchdog& watchdog();
    CRScheduler& scheduler();

    Services services_;

    std::recursive_mutex queueLock_;
    std::deque<std::string> fileQueue_;
    std::unordered_set<std::string> queuedSet_;  // the same paths, for the duplicate test

    std::mutex setLock_;
    std::unordered_set<std::string> filesBeingCompressed_;
    std::unordered_set<std::string> filesBeingRecovered_;
    // Repairs that found the compressor paused, in the order they came.
    std::vector<std::pair<std::string, std::function<void()>>> deferredRepairs_;
    // Damaged files already logged, by path: identity, size, modification time.
    std::unordered_map<std::string, std::tuple<dev_t, ino_t, off_t, time_t, long>> damagedLogged_;

    std::atomic<bool> paused_{false};
    std::atomic<bool> ignoresSystemLoad_{false};
    std::mutex criticalSection_;
    // Compression thread: a batch's record is on disk, and its swaps record
    // nothing of their own.
    bool batchRecorded_ = false;
    CRClock::TimerId pendingTick_ = 0;  // main thread only
    std::atomic<uint64_t> attempts_{0};
    std::mutex currentLock_;
    std::string currentFile_;
    LoadHoldBack holdBack_;  // under currentLock_
};

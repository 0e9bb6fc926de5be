#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CRCompressionEligibility.h"
#include "CRNotificationCenter.h"

class CRPathAnalyzerDelegate;

// One analysis of one path: waits until the path has been quiet for 30 s,
// walks it on the analysis queue, hands the files worth compressing to the
// compressor, and follows them until the compressor has reported each. The
// class keeps the registry of running analyses, one per normalized path: a
// further request for a running path becomes one re-analysis after it.
//
// Threads: the registry, the start, the finish and every delegate call run
// on the main thread; the walk on an analysis thread; the compressor's
// reports arrive on its thread (or the main thread for dropped files).
class CRPathAnalyzer : public std::enable_shared_from_this<CRPathAnalyzer> {
public:
    static constexpr double kSettleTime = 30.0;
    static constexpr size_t kHandOverThreshold = 1000;
    static constexpr size_t kResumeThreshold = 800;

    // "~" expanded; ".", "..", repeated and trailing slashes removed.
    static std::string normalizePath(const std::string& path);

    // The analyzer now responsible for the path: a new one, started, or the
    // running one (which then analyses again when done, unless the event is
    // the one it runs for). Nothing for an empty path.
    static std::shared_ptr<CRPathAnalyzer> startAnalyzerWithPath(const std::string& path, bool recursive = false,
                                                                 CRPathAnalyzerDelegate* delegate = nullptr,
                                                                 uint64_t eventID = 0);

    static std::shared_ptr<CRPathAnalyzer> analyzerForPath(const std::string& normalizedPath);
    static std::vector<std::shared_ptr<CRPathAnalyzer>> allAnalyzers();
    // Observable through CRAnalyzersCount.
    static uint64_t analyzersCount();
    static std::vector<std::shared_ptr<CRPathAnalyzer>> copyAnalyzersForPath(const std::string& path);
    static std::vector<std::shared_ptr<CRPathAnalyzer>> copyAnalyzersForWatchedPath(const std::string& watchedPath);

    // Per watched folder: files the compressor accepted, and its reports.
    static void accummulateSeenFilesCount(uint32_t count, const std::string& forPath);
    static void accummulateProcessedFilesCount(uint32_t count, const std::string& forPath);
    static uint32_t seenFilesForWatchedFolder(const std::string& folder);
    static uint32_t processedFilesForWatchedFolder(const std::string& folder);

    // Made and registered; nothing for an empty path. Callers pass a
    // normalized path; startAnalyzerWithPath does.
    static std::shared_ptr<CRPathAnalyzer> initWithPath(const std::string& path, bool recursive = false,
                                                        CRPathAnalyzerDelegate* delegate = nullptr,
                                                        uint64_t eventID = 0);
    ~CRPathAnalyzer();
    CRPathAnalyzer(const CRPathAnalyzer&) = delete;
    CRPathAnalyzer& operator=(const CRPathAnalyzer&) = delete;

    void start();
    void cancel() { cancelled_.store(true); }

    // The body of the queued walk.
    std::vector<std::string> analyzePath();
    // The verdict on one path met by the walk (CRPathWalk bits).
    uint32_t checkFileNeedsToBeCompressed(const char* path, const struct stat& status);

    void addFilesToCompress();
    void didFinishAnalyzing();

    const std::string& path() const { return _path; }
    const std::string& watchedPath() const { return _watchedPath; }
    bool isRecursive() const { return _recursive; }
    uint64_t eventID() const { return _eventID; }
    CRPathAnalyzerDelegate* delegate() const { return _delegate; }
    bool isCancelled() const { return cancelled_.load(); }
    bool analysisIsFinished() const { return analysisIsFinished_.load(); }
    std::optional<double> analysisStartDate() const;
    uint64_t totalFilesToCompress() const { return _totalFilesToCompress.load(); }
    uint64_t remainingFilesToCompress() const { return remaining_.load(); }
    std::vector<std::string> filesToCompress();

    bool mustRecheckPathAfterCompletion() const { return mustRecheck_; }
    bool recheckMustBeRecursive() const { return recheckRecursive_; }
    uint64_t eventIDForRecheck() const { return eventIDForRecheck_; }

    // How many paths the walk met and how many it handed over, for tests
    // and the status.
    uint64_t pathsExamined() const { return examined_.load(); }

    // Tests: called on the analysis thread when the walk is about to hand
    // a full round over and wait for it, where a cancel may land.
    using HandOverHook = std::function<void(CRPathAnalyzer&)>;
    static void setHandOverHookForTesting(HandOverHook hook);

private:
    CRPathAnalyzer(const std::string& path, bool recursive, CRPathAnalyzerDelegate* delegate, uint64_t eventID);
    static void registerAnalyzer(const std::shared_ptr<CRPathAnalyzer>& analyzer);
    static void unregisterAnalyzer(CRPathAnalyzer* analyzer);
    static void analyzeSamePathAgain(const std::shared_ptr<CRPathAnalyzer>& analyzer);

    void fileWasCompressed(const CRNotification& notification);
    // Stops waiting for files handed over (compressed, or declined by the
    // compressor) and finishes when none is left. onlyIfWaited: nothing
    // happens, and false is answered, when none of them was this analysis's.
    bool stopWaitingFor(const std::vector<std::string>& files, bool onlyIfWaited,
                        const std::function<void()>& beforeFinishing = {});
    void waitWhileTooManyOutstanding();
    // Runs the finish exactly once, whoever gets there first.
    void finishOnce();
    void didFinishCompressing();
    void didFinishCompressing_main();
    void notifyDidProcessFile(const std::string& file);

    std::string _path;
    std::string _watchedPath;
    bool _recursive;
    uint64_t _eventID;
    CRPathAnalyzerDelegate* _delegate;

    mutable std::mutex dateMutex_;
    std::optional<double> analysisStartDate_;
    std::atomic<bool> analysisIsFinished_{false};
    std::mutex listLock_;  // guards _filesToCompress and finished_
    std::vector<std::string> _filesToCompress;
    bool finished_ = false;
    std::atomic<uint64_t> remaining_{0};
    std::atomic<uint64_t> _totalFilesToCompress{0};
    std::atomic<uint64_t> examined_{0};
    dev_t volume_ = 0;
    // Files the walk skipped, by reason; the walk's thread only.
    std::map<std::string, uint64_t> skipped_;
    // Compressed files it met (own paths) and what each saves.
    std::map<std::string, uint64_t> compressedFound_;

    // Main thread only.
    bool mustRecheck_ = false;
    bool recheckRecursive_ = false;
    uint64_t eventIDForRecheck_ = 0;

    std::mutex mutex_waiting_for_compression;
    std::condition_variable cond_compressed_file;
    std::atomic<bool> cancelled_{false};
    CRNotificationCenter::Token observer_ = 0;
    CRCompressionEligibility eligibility_;
};

#include "CRCompressor.h"

#include <sys/stat.h>

#include <QString>

#include "BVCompressionBatch.h"
#include "BVHFSUncompressor.h"
#include "CRCompressionSignature.h"
#include "CRExtendedAttributesHelper.h"
#include "CRFailedFiles.h"
#include "CRFileInProcessWatchdog.h"
#include "CRHelperDefaults.h"
#include "CRHistoryProcessor.h"
#include "CRMainThread.h"
#include "CRMessageNames.h"
#include "CRNotificationCenter.h"
#include "CRPathWatcher.h"
#include "CRRealFolderMap.h"
#include "CRScheduler.h"
#include "CRSystemLoadHandler.h"
#include "CRUtil.h"
#include "SystemLog.h"

namespace {
std::atomic<CRCompressor*> g_testCompressor{nullptr};
}

CRCompressor& CRCompressor::sharedCompressor()
{
    if (CRCompressor* compressor = g_testCompressor.load()) {
        return *compressor;
    }
    static CRCompressor* shared = new CRCompressor;
    return *shared;
}

void CRCompressor::setSharedCompressorForTesting(CRCompressor* compressor) { g_testCompressor.store(compressor); }

CRCompressor::CRCompressor() : CRCompressor(Services{}) {}

CRCompressor::CRCompressor(Services services) : services_(std::move(services))
{
    fileQueue_ = {};
    queuedSet_.reserve(500);
    filesBeingCompressed_.reserve(200);
}

CRCompressor::~CRCompressor()
{
    if (pendingTick_ != 0) {
        CRClock::current().cancel(pendingTick_);
    }
}

CRSystemLoadHandler& CRCompressor::loads()
{
    return services_.loads ? *services_.loads : CRSystemLoadHandler::sharedSystemLoadHandler();
}

CRFileInProcessWatchdog& CRCompressor::watchdog()
{
    return services_.watchdog ? *services_.watchdog : CRFileInProcessWatchdog::sharedWatchdog();
}

CRScheduler& CRCompressor::scheduler()
{
    return services_.scheduler ? *services_.scheduler : CRScheduler::sharedScheduler();
}

bool CRCompressor::isWatching(const std::string& path) const
{
    return services_.isWatchingFolderForPath ? services_.isWatchingFolderForPath(path)
                                             : CRPathWatcher::sharedWatcher().isWatchingFolderForPath(path);
}

// ---- Errors in messages ----------------------------------------------------------

CRError CRCompressor::unwatchedFolderError(const std::string& path)
{
    return CRError{CRError::kHelperDomain, kUnwatchedFolderCode,
                   "Not compressing file " + CRRealFolderMap::shared().ownPathFor(path) +
                       " because folder is no longer being watched"};
}

QVariantMap CRCompressor::variantFromError(const CRError& error)
{
    return {{QStringLiteral("domain"), QString::fromStdString(error.domain)},
            {QStringLiteral("code"), error.code},
            {QStringLiteral("description"), QString::fromStdString(error.description)}};
}

std::optional<CRError> CRCompressor::errorFromUserInfo(const QVariantMap& userInfo)
{
    const auto found = userInfo.find(QString::fromLatin1(CRMessageNames::kErrorCodeKey));
    if (found == userInfo.end()) {
        return std::nullopt;
    }
    const QVariantMap error = found->toMap();
    return CRError{error.value(QStringLiteral("domain")).toString().toStdString(),
                   error.value(QStringLiteral("code")).toInt(),
                   error.value(QStringLiteral("description")).toString().toStdString()};
}

void CRCompressor::postFileCompressed(const std::string& path, const std::optional<CRError>& error)
{
    QVariantMap userInfo{{QString::fromLatin1(CRMessageNames::kPathKey), QString::fromStdString(path)}};
    if (error) {
        userInfo.insert(QString::fromLatin1(CRMessageNames::kErrorCodeKey), variantFromError(*error));
    }
    CRNotificationCenter::defaultCenter().postNotification(QString::fromLatin1(CRMessageNames::kFileCompressed), this,
                                                           userInfo);
}

// ---- The waiting list ------------------------------------------------------------

uint64_t CRCompressor::addFilesToCompress(const std::vector<std::string>& files)
{
    if (files.empty()) {
        return 0;
    }
    uint64_t queued = 0;
    {
        std::lock_guard lock(queueLock_);
        for (const std::string& path : files) {
            if (!isFileInProcess(path) && isWatching(path)) {
                fileQueue_.push_back(path);
                queuedSet_.insert(path);
                ++queued;
            }
        }
    }
    CRMainThread::runAsync([this] { scheduleTick(); });
    return queued;
}

bool CRCompressor::isFileInProcess(const std::string& path)
{
    {
        std::lock_guard lock(queueLock_);
        if (queuedSet_.count(path) != 0) {
            return true;
        }
    }
    std::lock_guard lock(setLock_);
    return filesBeingCompressed_.count(path) != 0 || filesBeingRecovered_.count(path) != 0;
}

void CRCompressor::addFileToRecover(const std::string& path)
{
    {
        std::lock_guard lock(setLock_);
        if (!filesBeingRecovered_.insert(path).second) {
            return;
        }
    }
    queueRepair(path, [this, path] {
        {
            std::lock_guard section(criticalSection_);
            struct stat examined {};
            if (::lstat(path.c_str(), &examined) != 0) {
                examined = {};
            }
            // The record names the folder's own path: a real path means
            // nothing to the next run.
            watchdog().willProcessFile(CRRealFolderMap::shared().ownPathFor(path), examined.st_dev, examined.st_ino);
            const bool recovered = BVHFSCompressedFileRepresentation::recoverInProcessFileAtPath(
                path, 0, examined.st_dev, examined.st_ino);
            watchdog().didProcessFile(path);
            CRRealFolderMap::shared().tellViewOfChange(path);
            CRLog(recovered ? "Repaired file %s, whose compression had been cut short"
                            : "Could not repair file %s, whose compression had been cut short",
                  CRRealFolderMap::shared().ownPathFor(path).c_str());
        }
    });
}

void CRCompressor::addFileToRepair(const std::string& path, bool expandStrippedCopy)
{
    {
        std::lock_guard lock(setLock_);
        if (!filesBeingRecovered_.insert(path).second) {
            return;
        }
    }
    queueRepair(path, [this, path, expandStrippedCopy] {
        withFileInProcess(path, [&](const std::string& own) {
            CRError error;
            BVCompressedFileCheck::Kind found = BVCompressedFileCheck::Kind::Plain;
            const bool repaired = BVHFSUncompressor::repairInPlacePath(path, &error, expandStrippedCopy, &found);
            // The engine logs what it did; a failure is said here.
            if (!repaired && found != BVCompressedFileCheck::Kind::Compressed &&
                found != BVCompressedFileCheck::Kind::Plain) {
                CRLog("Could not repair file %s (%s): %s", own.c_str(), BVCompressedFileCheck::nameOf(found),
                      error.description.c_str());
            }
            return repaired;
        });
    });
}

void CRCompressor::queueRepair(const std::string& path, std::function<void()> repair)
{
    scheduler().addCompressionOperation([this, path, repair = std::move(repair)] {
        // Like a file to compress: not while paused (by the user or on
        // battery), and only once the machine is quiet.
        if (!paused_.load()) {
            waitForQuietSystem();
        }
        {
            std::lock_guard lock(setLock_);
            if (paused_.load()) {
                // Kept in process; the resume queues it again.
                deferredRepairs_.emplace_back(path, repair);
                return;
            }
        }
        repair();
        std::lock_guard lock(setLock_);
        filesBeingRecovered_.erase(path);
    });
}

bool CRCompressor::expandFile(const std::string& path, CRError* error)
{
    return withFileInProcess(path, [&](const std::string&) {
        // A swap cut short (a fork and a header, no flag) comes back too.
        return BVHFSUncompressor::expandInPlacePath(path, error, nullptr, nullptr, true);
    });
}

bool CRCompressor::withFileInProcess(const std::string& path, const std::function<bool(const std::string& own)>& work)
{
    std::lock_guard section(criticalSection_);
    struct stat examined {};
    if (::lstat(path.c_str(), &examined) != 0) {
        examined = {};
    }
    // The record names the folder's own path: a real path does not outlive
    // this run.
    const std::string own = CRRealFolderMap::shared().ownPathFor(path);
    watchdog().willProcessFile(own, examined.st_dev, examined.st_ino);
    const bool done = work(own);
    watchdog().didProcessFile(own);
    // Whatever it did, a view over the folder shows the file as it is now.
    CRRealFolderMap::shared().tellViewOfChange(path);
    return done;
}

void CRCompressor::noteDamagedFile(const std::string& path, const struct stat& status)
{
    const auto seen = std::make_tuple(status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                                      status.st_mtim.tv_nsec);
    {
        std::lock_guard lock(setLock_);
        auto [entry, added] = damagedLogged_.try_emplace(path, seen);
        if (!added && entry->second == seen) {
            return;
        }
        entry->second = seen;
    }
    CRLog("File %s has a damaged compressed image: left as it is (`crambler info` shows it)",
          CRRealFolderMap::shared().ownPathFor(path).c_str());
}

void CRCompressor::removeFilesNoLongerBeingWatched()
{
    std::vector<std::string> copy;
    {
        std::lock_guard lock(queueLock_);
        copy.assign(fileQueue_.begin(), fileQueue_.end());
    }
    std::unordered_set<std::string> unwatched;
    for (const std::string& path : copy) {
        if (!isWatching(path)) {
            unwatched.insert(path);
        }
    }
    if (unwatched.empty()) {
        return;
    }
    // One pass over the list, however many go: the main thread stays free.
    std::vector<std::string> dropped;
    {
        std::lock_guard lock(queueLock_);
        std::deque<std::string> kept;
        for (std::string& path : fileQueue_) {
            if (unwatched.count(path) != 0) {
                queuedSet_.erase(path);
                dropped.push_back(std::move(path));
            } else {
                kept.push_back(std::move(path));
            }
        }
        fileQueue_.swap(kept);
    }
    for (const std::string& path : dropped) {
        postFileCompressed(path, unwatchedFolderError(path));
    }
}

size_t CRCompressor::queuedCount()
{
    std::lock_guard lock(queueLock_);
    return fileQueue_.size();
}

size_t CRCompressor::inFlightCount()
{
    std::lock_guard lock(setLock_);
    return filesBeingCompressed_.size();
}

std::vector<std::string> CRCompressor::queuedPaths()
{
    std::lock_guard lock(queueLock_);
    return {fileQueue_.begin(), fileQueue_.end()};
}

// ---- Tick and batches ------------------------------------------------------------

void CRCompressor::scheduleTick()
{
    CRClock& clock = CRClock::current();
    if (pendingTick_ != 0) {
        clock.cancel(pendingTick_);
        pendingTick_ = 0;
    }
    size_t waiting;
    {
        std::lock_guard lock(queueLock_);
        waiting = fileQueue_.size();
    }
    if (!paused_.load() && waiting != 0) {
        pendingTick_ = clock.scheduleOnMainThread(kTickDelay, [this] {
            pendingTick_ = 0;
            compressionTick();
        });
    }
    size_t inFlight;
    {
        std::lock_guard lock(setLock_);
        inFlight = filesBeingCompressed_.size();
    }
    CRNotificationCenter::defaultCenter().postNotification(
        QString::fromLatin1(waiting == 0 && inFlight == 0 ? CRMessageNames::kCompressionEnded
                                                          : CRMessageNames::kCompressionStarted));
}

void CRCompressor::compressionTick()
{
    std::vector<std::string> batch;
    {
        std::lock_guard lock(queueLock_);
        batch = leftPopNumObjects(fileQueue_, kBatchSize);
        for (const std::string& path : batch) {
            queuedSet_.erase(path);
        }
    }
    // An empty batch (its files dropped while the tick was armed) completes
    // like any other, so that the status is told compression ended.
    {
        std::lock_guard lock(setLock_);
        filesBeingCompressed_.insert(batch.begin(), batch.end());
    }
    scheduler().addCompressionOperation([this, batch] {
        compressFiles(batch);
        batchCompleted(batch);
    });
}

void CRCompressor::batchCompleted(const std::vector<std::string>& batch)
{
    if (paused_.load()) {
        return;  // the pause put the batch back at the head of the queue
    }
    {
        std::lock_guard lock(setLock_);
        for (const std::string& path : batch) {
            filesBeingCompressed_.erase(path);
        }
    }
    CRMainThread::runAsync([this] { scheduleTick(); });
}

void CRCompressor::waitForQuietSystem()
{
    CRSystemLoadHandler& monitor = loads();
    // Widened to double: a load equal to the float nearest 0.7 passes.
    for (;;) {
        const double cpu = monitor.currentCPULoad();
        const double disk = monitor.currentDiskLoad();
        // The setting is read at every look, so switching it on ends a wait.
        const bool busy = !ignoresSystemLoad_.load() && (cpu > kMaximumCPULoad || disk > kMaximumDiskLoad);
        {
            std::lock_guard lock(currentLock_);
            holdBack_ = {busy, cpu, disk};
        }
        if (!busy) {
            return;
        }
        CRClock::current().sleepFor(kLoadWait);
    }
}

CRCompressor::LoadHoldBack CRCompressor::loadHoldBack()
{
    std::lock_guard lock(currentLock_);
    return holdBack_;
}

std::vector<std::string> CRCompressor::inFlightPaths()
{
    std::lock_guard lock(setLock_);
    return {filesBeingCompressed_.begin(), filesBeingCompressed_.end()};
}

void CRCompressor::compressFiles(const std::vector<std::string>& batch)
{
    BVHFSCompressedFileRepresentation::setUseSeamlessFileSwitch(
        services_.useSeamlessFileSwitch ? services_.useSeamlessFileSwitch()
                                        : CRHelperDefaults::sharedHelperDefaults().useSeamlessFileSwitch());
    // The signature goes on with the compressed file, so the engine counts
    // its attribute when it decides whether compressing pays, and nothing is
    // written by path after the swap.
    const auto signature = [](uint64_t uncompressedSize) {
        BVHFSCompressedFileRepresentation::Attributes attributes;
        auto archive =
            CRCompressionSignature::signatureWithUncompressedSize(uncompressedSize, CRClock::current().now())
                .encodeWithCoder();
        if (!archive.empty()) {
            attributes.emplace_back(CRExtendedAttributesHelper::kSignatureAttribute, std::move(archive));
        }
        return attributes;
    };
    // Each file's replacement is built one after the other, as the machine
    // allows; then the batch's replacements reach the disk together and are
    // swapped in, recorded together by the watchdog.
    std::vector<BVCompressionBatch::File> files(batch.size());
    std::vector<BVCompressionBatch::File*> prepared;
    for (size_t k = 0; k < batch.size(); ++k) {
        const std::string& path = batch[k];
        if (paused_.load()) {
            return;  // what was prepared goes: the pause queued those files again
        }
        waitForQuietSystem();
        // Named before the pause is looked at again: a quit that finds no
        // file named has paused before this check, so nothing starts.
        setCurrentFile(path);
        if (paused_.load()) {
            setCurrentFile({});
            return;
        }
        if (!isWatching(path)) {
            setCurrentFile({});
            postFileCompressed(path, unwatchedFolderError(path));
            continue;
        }
        attempts_.fetch_add(1);
        BVCompressionBatch::File& file = files[k];
        file.path = path;
        BVCompressionBatch::prepare(file, this, signature);
        if (!file.done && paused_.load()) {
            // The pause came while this file was in progress: it is finished,
            // alone; the batch's other files were queued again by the pause.
            BVCompressionBatch::commit({&file}, this);
        }
        if (file.done) {
            finishFile(path, file.success, file.savedSpace, file.error);
            setCurrentFile({});
            continue;
        }
        setCurrentFile({});
        prepared.push_back(&file);
    }
    if (prepared.empty()) {
        return;
    }
    // Named before the pause is looked at, as above.
    setCurrentFile(prepared.front()->path);
    if (paused_.load()) {
        setCurrentFile({});
        return;
    }
    // A pause lets the swap under way finish and starts no other: the files
    // left are queued again by the pause.
    BVCompressionBatch::commit(prepared, this, [this] { return paused_.load(); });
    for (BVCompressionBatch::File* file : prepared) {
        if (!file->stopped) {
            setCurrentFile(file->path);
            finishFile(file->path, file->success, file->savedSpace, file->error);
        }
    }
    setCurrentFile({});
}

void CRCompressor::finishFile(const std::string& path, bool compressed, uint64_t saved, const CRError& engineError)
{
    std::optional<CRError> error;
    if (compressed) {
        // Its real allocation is another now.
        CRRealFolderMap::shared().tellViewOfChange(path);
        if (services_.addSavings) {
            services_.addSavings(saved, path);
        } else {
            CRHistoryProcessor::sharedHistoryProcessor().addSavings(saved, path);
        }
    } else {
        if (!engineError.domain.empty()) {
            error = engineError;
        }
        if (error && error->code == kCannotBeCompressedCode) {
            CRExtendedAttributesHelper::setUncompressableAttributeAt(path);
        } else if (!error || error->code != kAlreadyCompressedCode) {
            // Tried again only once the file changed or time passed.
            CRFailedFiles::shared().rememberFailure(path, CRClock::current().now());
        }
    }
    postFileCompressed(path, error);
}

void CRCompressor::setCurrentFile(const std::string& path)
{
    std::lock_guard lock(currentLock_);
    currentFile_ = path;
}

std::string CRCompressor::currentFile()
{
    std::lock_guard lock(currentLock_);
    return CRRealFolderMap::shared().ownPathFor(currentFile_);
}

// ---- Pause and resume ----------------------------------------------------------

void CRCompressor::setCompressorPaused(bool paused)
{
    if (paused_.exchange(paused) != paused) {
        emit compressorPausedChanged();
    }
}

void CRCompressor::pauseCompression()
{
    setCompressorPaused(true);
    if (pendingTick_ != 0) {
        CRClock::current().cancel(pendingTick_);
        pendingTick_ = 0;
    }
    std::vector<std::string> inFlight;
    {
        std::lock_guard lock(setLock_);
        inFlight.assign(filesBeingCompressed_.begin(), filesBeingCompressed_.end());
        filesBeingCompressed_.clear();
    }
    std::lock_guard lock(queueLock_);
    for (const std::string& path : inFlight) {
        if (queuedSet_.insert(path).second) {
            fileQueue_.push_front(path);
        }
    }
}

void CRCompressor::resumeCompression()
{
    setCompressorPaused(false);
    std::vector<std::pair<std::string, std::function<void()>>> deferred;
    {
        std::lock_guard lock(setLock_);
        deferred.swap(deferredRepairs_);
    }
    for (auto& [path, repair] : deferred) {
        queueRepair(path, std::move(repair));
    }
    scheduleTick();
}

// ---- Critical section ----------------------------------------------------------

void CRCompressor::compressorWillEnterCriticalSectionForFile(BVHFSCompressedFileRepresentation* representation,
                                                            const std::string& path)
{
    criticalSection_.lock();
    if (batchRecorded_) {
        watchdog().willSwapRecordedFile();
        return;
    }
    // With the identity examined, so that a repair after a crash can tell
    // our replacement from another program's save under the same name.
    watchdog().willProcessFile(CRRealFolderMap::shared().ownPathFor(path), representation->examinedDevice(),
                               representation->examinedInode());
}

void CRCompressor::compressorDidExitCriticalSectionForFile(BVHFSCompressedFileRepresentation*,
                                                          const std::string& path)
{
    if (batchRecorded_) {
        watchdog().didSwapRecordedFile();
    } else {
        watchdog().didProcessFile(CRRealFolderMap::shared().ownPathFor(path));
    }
    criticalSection_.unlock();
}

void CRCompressor::compressorWillSwapBatch(const std::vector<BatchFile>& files)
{
    // Under the folder's own path, with the identity examined, so that a
    // repair after a crash can tell our replacement from another program's
    // save under the same name.
    std::vector<CRFileInProcessWatchdog::Record> records;
    for (const BatchFile& file : files) {
        records.push_back({CRRealFolderMap::shared().ownPathFor(file.path), 0, file.device, file.inode});
    }
    watchdog().willProcessFiles(records);
    batchRecorded_ = true;
}

void CRCompressor::compressorDidSwapBatch()
{
    batchRecorded_ = false;
    watchdog().didProcessFiles();
}

/*
 * Analyses one path: waits until it has settled, walks it, collects the files worth compressing
 * and follows them until the compressor has dealt with them. A main-thread registry holds one
 * analyzer for each normalized path, and a new event for a path already there is remembered as a
 * recheck. The walk runs as a scheduler operation, then didFinishAnalyzing() goes to the main
 * thread for the last hand-over. Compressor reports take files off the list under listLock_, and
 * remaining_ mirrors its size so that the walk can pause. Whoever sets finished_ ends the run,
 * which unregisters the analyzer and starts any recheck.
 */
#include "CRPathAnalyzer.h"

#include <cmath>
#include <cstdlib>
#include <map>

#include <QString>

#include "CRAnalyzersCount.h"
#include "CRClock.h"
#include "CRCompressor.h"
#include "CRExclusionRules.h"
#include "CRExclusionsProcessor.h"
#include "CRExtendedAttributesHelper.h"
#include "CRFolderFigures.h"
#include "CRHelperUtil.h"
#include "CRMainThread.h"
#include "CRMessageNames.h"
#include "CRPathAnalyzerDelegate.h"
#include "CRPathWalk.h"
#include "CRRealFolderMap.h"
#include "CRPathWatcher.h"
#include "CRScheduler.h"
#include "CRUtil.h"

namespace {

// Main thread only.
std::map<std::string, std::shared_ptr<CRPathAnalyzer>>& registry()
{
    static auto* analyzers = new std::map<std::string, std::shared_ptr<CRPathAnalyzer>>;
    return *analyzers;
}

// Totals for each watched folder, shared by all analyzers. They have a mutex of their own, apart
// from the registry, which has none.
struct Counters {
    std::mutex mutex;
    std::map<std::string, int32_t> seen;
    std::map<std::string, int32_t> processed;
};

Counters& counters()
{
    static auto* shared = new Counters;
    return *shared;
}

void accumulate(std::map<std::string, int32_t>& map, uint32_t count, const std::string& path)
{
    // The folder is looked up before the lock is taken, so the counters' mutex is not held during
    // a call into the watcher.
    const std::string folder = CRPathWatcher::sharedWatcher().watchedPathForPath(path);
    std::lock_guard lock(counters().mutex);
    const auto found = map.find(folder);
    // Stored as signed 32 bits, wrapping.
    map[folder] = found == map.end() ? int32_t(count) : int32_t(uint32_t(found->second) + count);
}

uint32_t countOf(const std::map<std::string, int32_t>& map, const std::string& folder)
{
    std::lock_guard lock(counters().mutex);
    const auto found = map.find(folder);
    // The cast undoes the signed storage: a total of 2147483648 is kept as -2147483648 and read
    // back as 2147483648.
    return found == map.end() ? 0 : uint32_t(found->second);
}

std::mutex g_handOverHookMutex;
CRPathAnalyzer::HandOverHook g_handOverHook;

CRPathAnalyzer::HandOverHook handOverHook()
{
    // Returns a copy, so the hook runs without this mutex and may itself set another hook without
    // a deadlock.
    std::lock_guard lock(g_handOverHookMutex);
    return g_handOverHook;
}

}  // namespace

void CRPathAnalyzer::setHandOverHookForTesting(HandOverHook hook)
{
    std::lock_guard lock(g_handOverHookMutex);
    g_handOverHook = std::move(hook);
}

// ---- Paths -----------------------------------------------------------------------

std::string CRPathAnalyzer::normalizePath(const std::string& path)
{
    // Works on the text alone and does not resolve symbolic links. For example "/a/./b//../c/"
    // gives "/a/c": the empty and "." components are dropped, and ".." takes "b" away.
    std::string expanded = path;
    // Handles "~" and "~/x", but leaves "~name" as it is. Without HOME the tilde stays and the
    // path counts as relative.
    if (!expanded.empty() && expanded[0] == '~' && (expanded.size() == 1 || expanded[1] == '/')) {
        if (const char* home = std::getenv("HOME")) {
            expanded = std::string(home) + expanded.substr(1);
        }
    }
    const bool absolute = !expanded.empty() && expanded[0] == '/';
    std::vector<std::string> components;
    size_t start = 0;
    // At the end of the text slash equals the size, so start passes it and the loop stops. A
    // trailing "/" costs one more round with an empty component.
    while (start <= expanded.size()) {
        const size_t slash = std::min(expanded.find('/', start), expanded.size());
        const std::string component = expanded.substr(start, slash - start);
        if (component == "..") {
            if (!components.empty() && components.back() != "..") {
                // A ".." with nothing to remove is dropped at the root, so "/../a" is "/a". In a
                // relative path it is kept, so "a/../../b" becomes "../b".
                components.pop_back();
            } else if (!absolute) {
                components.push_back(component);
            }
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        start = slash + 1;
    }
    std::string normalized = absolute ? "/" : "";
    for (size_t i = 0; i < components.size(); ++i) {
        normalized += (i ? "/" : "") + components[i];
    }
    // A relative path that cancels itself out, such as "a/..", becomes "."; an empty path stays
    // empty.
    return normalized.empty() && !expanded.empty() ? "." : normalized;
}

// ---- Registry --------------------------------------------------------------------

std::shared_ptr<CRPathAnalyzer> CRPathAnalyzer::startAnalyzerWithPath(const std::string& givenPath, bool recursive,
                                                                      CRPathAnalyzerDelegate* delegate,
                                                                      uint64_t eventID)
{
    if (givenPath.empty()) {
        return nullptr;
    }
    const std::string path = normalizePath(givenPath);
    // A path is not walked twice at once. A later event marks the running analyzer, and
    // analyzeSamePathAgain() does the second walk when that one has ended.
    if (const auto running = analyzerForPath(path)) {
        if (running->eventID() == eventID) {
            return running;  // the same event again
        }
        // There is room for one waiting recheck, so the delegate is told of the event about to be
        // replaced.
        if (running->mustRecheck_ && delegate) {
            delegate->analyzerWillIgnoreRedundantEvent(running.get(), running->eventIDForRecheck_, path);
        }
        running->mustRecheck_ = true;
        // The recheck must cover all the events it stands for. If event 7 was recursive and event
        // 9 is not, one recursive recheck runs under the ID 9.
        running->recheckRecursive_ = running->recheckRecursive_ || recursive;
        running->eventIDForRecheck_ = eventID;
        return running;
    }
    // Registration comes before start(), because start() can end the run straight away for an
    // excluded path, and the end takes the analyzer out of the registry.
    auto analyzer = initWithPath(path, recursive, delegate, eventID);
    if (analyzer) {
        analyzer->start();
    }
    return analyzer;
}

std::shared_ptr<CRPathAnalyzer> CRPathAnalyzer::analyzerForPath(const std::string& normalizedPath)
{
    const auto found = registry().find(normalizedPath);
    return found == registry().end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<CRPathAnalyzer>> CRPathAnalyzer::allAnalyzers()
{
    std::vector<std::shared_ptr<CRPathAnalyzer>> all;
    for (const auto& [path, analyzer] : registry()) {
        all.push_back(analyzer);
    }
    return all;
}

uint64_t CRPathAnalyzer::analyzersCount() { return registry().size(); }

std::vector<std::shared_ptr<CRPathAnalyzer>> CRPathAnalyzer::copyAnalyzersForPath(const std::string& path)
{
    const std::string normalized = normalizePath(path);
    std::vector<std::shared_ptr<CRPathAnalyzer>> found;
    for (const auto& [key, analyzer] : registry()) {
        // A plain string prefix, as the registry's callers expect.
        if (key == normalized || (analyzer->isRecursive() && normalized.compare(0, key.size(), key) == 0)) {
            found.push_back(analyzer);
        }
    }
    return found;
}

std::vector<std::shared_ptr<CRPathAnalyzer>> CRPathAnalyzer::copyAnalyzersForWatchedPath(
    const std::string& watchedPath)
{
    std::vector<std::shared_ptr<CRPathAnalyzer>> found;
    for (const auto& [key, analyzer] : registry()) {
        if (analyzer->watchedPath() == watchedPath) {
            found.push_back(analyzer);
        }
    }
    return found;
}

void CRPathAnalyzer::registerAnalyzer(const std::shared_ptr<CRPathAnalyzer>& analyzer)
{
    if (registry().count(analyzer->path()) == 0) {
        emit CRAnalyzersCount::shared().analyzersCountWillChange();
        registry()[analyzer->path()] = analyzer;
        emit CRAnalyzersCount::shared().analyzersCountChanged();
    }
    // A single entry is announced as the start of analysis; unregisterAnalyzer() posts the
    // matching end once the registry is empty.
    if (registry().size() == 1) {
        CRNotificationCenter::defaultCenter().postNotification(QString::fromLatin1(CRMessageNames::kAnalysisStarted));
    }
}

void CRPathAnalyzer::unregisterAnalyzer(CRPathAnalyzer* analyzer)
{
    emit CRAnalyzersCount::shared().analyzersCountWillChange();
    const auto found = registry().find(analyzer->path());
    std::shared_ptr<CRPathAnalyzer> keep;
    // The pointer is compared as well as the path, so an analyzer that was not the one registered
    // does not remove another's entry.
    if (found != registry().end() && found->second.get() == analyzer) {
        keep = found->second;  // released after the change is told
        registry().erase(found);
    }
    emit CRAnalyzersCount::shared().analyzersCountChanged();
    // A recheck is started after this, so when the last analyzer has one waiting, the end is
    // posted and the database closed before a new start is posted.
    if (registry().empty()) {
        CRNotificationCenter::defaultCenter().postNotification(QString::fromLatin1(CRMessageNames::kAnalysisEnded));
        CRHelperUtil::closeDatabase();
    }
}

void CRPathAnalyzer::accummulateSeenFilesCount(uint32_t count, const std::string& forPath)
{
    accumulate(counters().seen, count, forPath);
}

void CRPathAnalyzer::accummulateProcessedFilesCount(uint32_t count, const std::string& forPath)
{
    accumulate(counters().processed, count, forPath);
}

uint32_t CRPathAnalyzer::seenFilesForWatchedFolder(const std::string& folder)
{
    return countOf(counters().seen, folder);
}

uint32_t CRPathAnalyzer::processedFilesForWatchedFolder(const std::string& folder)
{
    return countOf(counters().processed, folder);
}

// ---- Life ------------------------------------------------------------------------

CRPathAnalyzer::CRPathAnalyzer(const std::string& path, bool recursive, CRPathAnalyzerDelegate* delegate,
                               uint64_t eventID)
    : _path(path),
      _watchedPath(CRPathWatcher::sharedWatcher().watchedPathForPath(path)),
      _recursive(recursive),
      _eventID(eventID),
      _delegate(delegate)
{
    _filesToCompress.reserve(500);
}

std::shared_ptr<CRPathAnalyzer> CRPathAnalyzer::initWithPath(const std::string& path, bool recursive,
                                                             CRPathAnalyzerDelegate* delegate, uint64_t eventID)
{
    if (path.empty()) {
        return nullptr;
    }
    std::shared_ptr<CRPathAnalyzer> analyzer(new CRPathAnalyzer(path, recursive, delegate, eventID));
    registerAnalyzer(analyzer);
    // The observer holds a weak pointer. A strong one would keep the analyzer alive through its
    // own subscription, and the destructor that removes it could not run.
    std::weak_ptr<CRPathAnalyzer> weak = analyzer;
    analyzer->observer_ = CRNotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(CRMessageNames::kFileCompressed), &CRCompressor::sharedCompressor(),
        [weak](const CRNotification& notification) {
            if (const auto self = weak.lock()) {
                self->fileWasCompressed(notification);
            }
        });
    return analyzer;
}

CRPathAnalyzer::~CRPathAnalyzer() { CRNotificationCenter::defaultCenter().removeObserver(observer_); }

std::optional<double> CRPathAnalyzer::analysisStartDate() const
{
    std::lock_guard lock(dateMutex_);
    return analysisStartDate_;
}

std::vector<std::string> CRPathAnalyzer::filesToCompress()
{
    std::lock_guard lock(listLock_);
    return _filesToCompress;
}

void CRPathAnalyzer::start()
{
    // An excluded path skips the walk but still takes the normal way out, so the delegate is told
    // and the registry entry goes.
    if (CRExclusionRules::sharedExclusionRules().mustExcludePath(CRRealFolderMap::shared().ownPathFor(_path))) {
        didFinishAnalyzing();
        return;
    }
    // The operation and then the main-thread call each hold self, so the analyzer outlives the
    // walk whatever happens to the registry. The finish goes to the main thread because it leads
    // to the registry.
    auto self = shared_from_this();
    CRScheduler::sharedScheduler().addAnalysisOperation([self] {
        self->analyzePath();
        CRMainThread::runAsync([self] { self->didFinishAnalyzing(); });
    });
}

// ---- The walk --------------------------------------------------------------------

std::vector<std::string> CRPathAnalyzer::analyzePath()
{
    CRClock& clock = CRClock::current();
    {
        std::lock_guard lock(dateMutex_);
        analysisStartDate_ = clock.now();
    }
    {
        std::lock_guard lock(listLock_);
        _filesToCompress.clear();
        remaining_ = 0;
    }
    for (;;) {
        // A path changed less than kSettleTime ago may still be being written, so the walk waits,
        // and the age is asked again after each sleep because a new change starts the wait afresh.
        const double t = CRUtil::timeIntervalSinceLastModificationOfPath(_path.c_str());
        if (t >= kSettleTime) {
            break;
        }
        if (isCancelled()) {
            return {};
        }
        // An age of exactly -1 ends the waiting, as sleeping again for a path without a usable
        // time could go on forever. The walk is still tried.
        if (t == -1.0) {
            break;
        }
        // The added half makes the rounding go up past what is left: with 3.4 to go, 3.9 rounds to
        // 4. A time in the future counts as age 0 and waits the full span.
        clock.sleepFor(std::round(kSettleTime + 0.5 - std::max(t, 0.0)));
    }
    if (isCancelled()) {
        return {};  // cancelled during the last sleep: no walk at all
    }
    struct stat root {};
    if (CRRealFolderMap::statusOf(_path, root) == 0) {
        // The root's device is what checkFileNeedsToBeCompressed() compares folders with, so it
        // must be set before the walk.
        volume_ = root.st_dev;
    }
    std::vector<std::string> found;
    // Appends go to the analyzer's own list under its lock, as the
    // compressor's reports remove from it on another thread.
    CRPathWalk::walkPath(_path.c_str(), nullptr, nullptr, [this](const char* path, const struct stat& status) {
        const uint32_t verdict = checkFileNeedsToBeCompressed(path, status);
        if (verdict & CRPathWalk::kAddFile) {
            std::string resolved;
            // Reports name files through a QString, which cannot carry bytes that are not UTF-8.
            // Such a name would never match its report and the analysis would wait for it, so it
            // is not listed.
            if (CRRealFolderMap::shared().resolvedPath(path, resolved) && CRPathWalk::isValidUTF8(resolved)) {
                std::lock_guard lock(listLock_);
                _filesToCompress.push_back(std::move(resolved));
                remaining_ = _filesToCompress.size();
            }
            return uint32_t(CRPathWalk::kDoNotEnter);  // handled: the walk need not look at it again
        }
        return verdict;
    });
    // Only a whole folder walked to its end tells how many of its files are
    // skipped.
    if (_recursive && !isCancelled() && !_watchedPath.empty() && _path == _watchedPath) {
        const std::string own = CRRealFolderMap::shared().ownPathFor(_path);
        CRFolderFigures::shared().setSkipped(own, std::move(skipped_));
        CRFolderFigures::shared().setCompressedFound(own, std::move(compressedFound_));
    }
    // Figures of a cancelled or partial walk are dropped here, and maps that were moved from are
    // brought back to a known empty state.
    skipped_.clear();
    compressedFound_.clear();
    return filesToCompress();
}

namespace {

// A file that stays as it is, for a reason users may want to know: neither
// compressed already, nor on its way to the compressor or a repair.
bool isSkipped(CRCompressionEligibility::Reason reason)
{
    using Reason = CRCompressionEligibility::Reason;
    // Reasons not listed count as skipped, so a newly added one shows up in the figures unless it
    // is put among these cases.
    switch (reason) {
    case Reason::Eligible:
    case Reason::Interrupted:
    case Reason::ChangedOutside:
    case Reason::StrippedCopy:
    case Reason::Vanished:
    case Reason::Compressed:
    case Reason::RecentlyCompressed:
    case Reason::UnchangedSinceCompression:
    case Reason::InProcess:
    case Reason::ReplacementFile:
        return false;
    default:
        return true;
    }
}

// What a compressed file saves now: the blocks its contents would take
// plain, less those it takes. Its size is the one its signature recorded.
uint64_t savingOfCompressedFile(const char* path, const struct stat& status)
{
    const auto signature = CRExtendedAttributesHelper::compressionSignatureAtPath(path);
    if (!signature) {
        return 0;
    }
    constexpr uint64_t kBlock = 4096;
    // Rounds up to whole blocks: 10000 bytes take 12288 plain. With st_blocks at 8 the file takes
    // 4096 now, so it saves 8192.
    const uint64_t plain = (signature->uncompressedSize() + kBlock - 1) / kBlock * kBlock;
    const uint64_t now = uint64_t(status.st_blocks) * 512;
    // The values are unsigned, so the comparison keeps a file that takes more than its plain size
    // from giving a huge saving.
    return plain > now ? plain - now : 0;
}

}  // namespace

// Decides on one entry of the walk. For a folder, 0 lets the walk enter it; for a file, kAddFile
// puts it on the list. This call may block, because it is also where the walk pauses for the
// compressor.
uint32_t CRPathAnalyzer::checkFileNeedsToBeCompressed(const char* path, const struct stat& status)
{
    examined_.fetch_add(1, std::memory_order_relaxed);
    if (S_ISDIR(status.st_mode)) {
        if (isCancelled()) {
            return CRPathWalk::kDoNotEnter;
        }
        // Without recursion the root folder itself is still entered, so the files directly in it
        // are examined but its subfolders are not.
        if (!_recursive && _path != path) {
            return CRPathWalk::kDoNotEnter;
        }
        const std::string s(path);
        if (CRExtendedAttributesHelper::isAttribute(CRExtendedAttributesHelper::kXcodeGeneratedAttribute, s)) {
            return CRPathWalk::kDoNotEnter;
        }
        // Exclusions name folders by their own paths.
        const std::string own = CRRealFolderMap::shared().ownPathFor(s);
        if (CRExclusionRules::sharedExclusionRules().mustExcludePath(own)) {
            return CRPathWalk::kDoNotEnter;
        }
        if (CRExclusionsProcessor::sharedExclusionsProcessor().isExcluded(own)) {
            return CRPathWalk::kDoNotEnter;
        }
        // Another volume mounted inside the folder is not entered.
        return status.st_dev == volume_ ? 0 : CRPathWalk::kDoNotEnter;
    }
    if (isCancelled()) {
        return 0;
    }
    // The pause comes before the examination, so that a verdict does not grow old while the walk
    // waits.
    waitWhileTooManyOutstanding();
    if (isCancelled()) {
        return 0;  // cancelled while handing over or waiting: nothing more is added
    }
    struct stat current = status;
    const auto reason = eligibility_.examineFile(path, current);
    using Reason = CRCompressionEligibility::Reason;
    // These files go to the compressor for recovery or repair at once and are not put on the list,
    // so the end of this analysis does not depend on them.
    if (reason == Reason::Interrupted || reason == Reason::ChangedOutside || reason == Reason::StrippedCopy) {
        std::string resolved;
        if (CRRealFolderMap::shared().resolvedPath(path, resolved)) {
            if (reason == Reason::Interrupted) {
                CRCompressor::sharedCompressor().addFileToRecover(resolved);
            } else {
                CRCompressor::sharedCompressor().addFileToRepair(resolved, reason == Reason::StrippedCopy);
            }
        }
        return 0;
    }
    // A damaged file is noted with the compressor and, as isSkipped() does not except it, counted
    // below as well. That is why it does not return here.
    if (reason == Reason::Damaged) {
        CRCompressor::sharedCompressor().noteDamagedFile(path, current);
    }
    if (isSkipped(reason)) {
        ++skipped_[CRCompressionEligibility::nameOf(reason)];
    }
    // Collected for recursive walks alone, since analyzePath() publishes these figures for no
    // others.
    if (reason == Reason::Compressed && _recursive) {
        compressedFound_[CRRealFolderMap::shared().ownPathFor(path)] = savingOfCompressedFile(path, current);
    }
    if (reason == Reason::Damaged) {
        return 0;
    }
    return reason == CRCompressionEligibility::Reason::Eligible ? CRPathWalk::kAddFile : 0;
}

// Keeps the list from growing without limit in a large folder: at kHandOverThreshold the walk
// stops until fewer than kResumeThreshold files are left.
void CRPathAnalyzer::waitWhileTooManyOutstanding()
{
    if (remaining_.load() < kHandOverThreshold) {
        return;
    }
    if (const auto hook = handOverHook()) {
        hook(*this);
    }
    // The files must be handed over before the wait; otherwise the compressor would have nothing
    // to report and the count would not fall.
    addFilesToCompress();
    std::unique_lock lock(mutex_waiting_for_compression);
    cond_compressed_file.wait(lock, [this] { return remaining_.load() < kResumeThreshold; });
}

// ---- Hand-over and reports -------------------------------------------------------

void CRPathAnalyzer::addFilesToCompress()
{
    // The snapshot is the whole list, including files handed over earlier, so the totals grow by
    // what the compressor accepted and not by the snapshot's size. Working on a copy also leaves
    // listLock_ free during the compressor's calls.
    std::vector<std::string> snapshot = filesToCompress();
    CRCompressor& compressor = CRCompressor::sharedCompressor();
    if (!isCancelled()) {
        const uint64_t accepted = compressor.addFilesToCompress(snapshot);
        _totalFilesToCompress.fetch_add(accepted);
        accummulateSeenFilesCount(uint32_t(accepted), _path);
    }
    // A file the compressor does not hold will never be reported: it
    // declined it (its folder is no longer watched), or a cancel came
    // before it was handed over. Stop waiting for it; files handed over
    // earlier are still followed until reported.
    std::vector<std::string> declined;
    for (const std::string& file : snapshot) {
        if (!compressor.isFileInProcess(file)) {
            declined.push_back(file);
        }
    }
    if (declined.empty()) {
        return;
    }
    // With false the finish is checked even if reports have already taken all these names off the
    // list.
    stopWaitingFor(declined, false);
}

// Takes files off the list, wakes the walk and ends the run if nothing is left. Returns false,
// with nothing changed, when onlyIfWaited is set and none of the files was on the list.
bool CRPathAnalyzer::stopWaitingFor(const std::vector<std::string>& files, bool onlyIfWaited,
                                    const std::function<void()>& beforeFinishing)
{
    bool finish = false;
    {
        std::lock_guard lock(listLock_);
        bool waited = false;
        for (const std::string& file : files) {
            const auto found = std::find(_filesToCompress.begin(), _filesToCompress.end(), file);
            if (found != _filesToCompress.end()) {
                _filesToCompress.erase(found);
                waited = true;
            }
        }
        if (!waited && onlyIfWaited) {
            return false;
        }
        remaining_ = _filesToCompress.size();
        // An empty list means the end only once the walk is over, since the walk may still add
        // files. Testing and setting finished_ under one lock lets a single caller finish, even
        // when the last reports arrive together.
        finish = analysisIsFinished_.load() && _filesToCompress.empty() && !finished_;
        finished_ = finished_ || finish;
    }
    {
        // The waiting walk checks remaining_ under this mutex. Taking it here keeps the
        // notification from falling between that check and the sleep, where it would be lost.
        std::lock_guard lock(mutex_waiting_for_compression);
        cond_compressed_file.notify_all();
    }
    // Runs after both locks are released, so the callback may use the analyzer freely, and before
    // the finish, so that progress is queued ahead of it.
    if (beforeFinishing) {
        beforeFinishing();
    }
    if (finish) {
        didFinishCompressing();
    }
    return true;
}

void CRPathAnalyzer::fileWasCompressed(const CRNotification& notification)
{
    const std::string file = notification.userInfo.value(CRMessageNames::kPathKey).toString().toStdString();
    // Not another analysis's file: its progress is told before the end.
    auto self = shared_from_this();
    // Each analyzer hears the compressor's reports, so true makes it ignore files it is not
    // waiting for. The progress call goes to the main thread and holds self until it has run.
    stopWaitingFor({file}, true,
                   [self, file] { CRMainThread::runAsync([self, file] { self->notifyDidProcessFile(file); }); });
}

void CRPathAnalyzer::notifyDidProcessFile(const std::string& file)
{
    accummulateProcessedFilesCount(1, _path);
    if (_delegate) {
        _delegate->analyzerCompressorDidProcessFile(this, file);
    }
}

// ---- The finish ------------------------------------------------------------------

void CRPathAnalyzer::didFinishAnalyzing()
{
    // Set before the list is looked at. A report that empties the list after this finishes the run
    // itself, and one that emptied it earlier is seen below. In the other order, a last report
    // between the two steps could leave the run without an end.
    analysisIsFinished_ = true;
    if (_delegate) {
        _delegate->analyzerDidFinishAnalyzingPath(this, _path, _recursive);
    }
    bool empty;
    {
        std::lock_guard lock(listLock_);
        empty = _filesToCompress.empty();
    }
    // A cancelled analysis ends now, without waiting for files still with the compressor.
    // Otherwise the rest is handed over, and if the compressor takes none of it, stopWaitingFor()
    // finishes the run from within that call.
    if (!isCancelled() && !empty) {
        addFilesToCompress();
        return;  // the last report finishes it
    }
    finishOnce();
}

void CRPathAnalyzer::finishOnce()
{
    {
        // The lock is given up before the finish is carried out, because a delegate told of the
        // end may call filesToCompress(), which takes the same lock.
        std::lock_guard lock(listLock_);
        if (finished_) {
            return;
        }
        finished_ = true;
    }
    didFinishCompressing();
}

void CRPathAnalyzer::didFinishCompressing()
{
    // Reports stop first, then the end is run on the main thread while the caller waits for it;
    // self keeps the analyzer alive until then.
    CRNotificationCenter::defaultCenter().removeObserver(observer_);
    auto self = shared_from_this();
    CRMainThread::runAndWait([self] { self->didFinishCompressing_main(); });
}

void CRPathAnalyzer::didFinishCompressing_main()
{
    if (_delegate) {
        _delegate->analyzerCompressorDidFinishCompressingPath(this, _path, _recursive);
    }
    // Unregistering can drop the registry's reference, so self holds the analyzer for the last
    // step. The recheck has to come after it: while this analyzer is registered,
    // startAnalyzerWithPath() would merely mark it again and start nothing.
    auto self = shared_from_this();
    unregisterAnalyzer(this);
    analyzeSamePathAgain(self);
}

void CRPathAnalyzer::analyzeSamePathAgain(const std::shared_ptr<CRPathAnalyzer>& analyzer)
{
    // A cancel also drops the waiting recheck. Otherwise a new analyzer takes over the path, with
    // the merged recursion and the latest event ID.
    if (!analyzer->isCancelled() && analyzer->mustRecheck_) {
        startAnalyzerWithPath(analyzer->path(), analyzer->recheckRecursive_, analyzer->delegate(),
                              analyzer->eventIDForRecheck_);
    }
}

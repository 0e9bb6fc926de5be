/*
 * Puts the process-wide singletons into a known state around a test and drives the compression
 * queue with scripted time and load. A FreshPipeline has to be made before a CompressionRig, since
 * its constructor forgets the history folders that the rig adds. Work runs on pool threads while
 * the test's thread pumps the event loop, and the message recorders collect results under a mutex.
 * The destructors withdraw the pointers and observers they registered before the objects behind
 * them go.
 */
#include "PipelineSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>

#include "CRClock.h"
#include "CRCompressor.h"
#include "CRFailedFiles.h"
#include "CRHelperUtil.h"
#include "CRHistoryProcessor.h"
#include "CRPathWatcher.h"
#include "CRMessageNames.h"

namespace pipeline {

double wallClock()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The clock starts 100 seconds ahead, so files a test writes at first are older than it: at 1000
// by the system it shows 1100. The members data and environment are built before this body, so the
// resets already see the test's own XDG_DATA_HOME.
FreshPipeline::FreshPipeline() : clock(wallClock() + 100)
{
    ensureApplication();
    CRHelperUtil::resetForTesting();
    CRHistoryProcessor::sharedHistoryProcessor().forgetEnabledFolders();
    CRClock::setCurrent(&clock);
    CRFailedFiles::shared().forgetAll();
}

CompressionRig::CompressionRig(const std::string& folder)
{
    CRHistoryProcessor::sharedHistoryProcessor().foldersChanged(
        {{CRMessageNames::kFoldersToAddKey, QStringList {QString::fromStdString(folder)}}});
    CRPathWatcher::sharedWatcher().setWatchPaths(std::vector<std::string> {folder});
    // Only addresses are handed over. The loads, watchdog and scheduler are declared before
    // compressor and so are destroyed after it; keep that order.
    CRCompressor::Services services;
    services.loads = &loads.handler();
    services.watchdog = &watchdog;
    services.scheduler = &scheduler;
    services.useSeamlessFileSwitch = [] { return true; };
    compressor = std::make_unique<CRCompressor>(services);
    CRCompressor::setSharedCompressorForTesting(compressor.get());
}

CompressionRig::~CompressionRig()
{
    // Runs before the members are destroyed, so the shared pointer does not outlive the
    // compressor.
    CRCompressor::setSharedCompressorForTesting(nullptr);
    CRPathWatcher::sharedWatcher().setWatchPaths(std::nullopt);
}

FreshPipeline::~FreshPipeline()
{
    CRHelperUtil::resetForTesting();
    CRHistoryProcessor::sharedHistoryProcessor().forgetEnabledFolders();
    // The clock is a member of this object, so the global pointer to it must be withdrawn here.
    // The environment is still the test's own during these resets.
    CRClock::setCurrent(nullptr);
}

void ensureApplication()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "crambler-tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

bool pumpUntil(const std::function<bool()>& condition, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void pumpPending() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

bool drain(QThreadPool& pool, int milliseconds)
{
    // Blocks for at most 5 ms at a time and then lets events run, so a worker waiting for the main
    // thread is served and the pool can empty.
    const bool done = pumpUntil([&] { return pool.waitForDone(5); }, milliseconds);
    // The last workers may have queued work for the main thread just before the pool became idle.
    pumpPending();
    return done;
}

// One processor at a fixed 2 GHz. The ticks are running totals, as a system's counters are, so a
// load shows as the difference between two samples.
struct ScriptedLoads::Processors : ProcessorLoadSource {
    bool clockRate(uint64_t& hertz) override
    {
        hertz = 2000000000;
        return true;
    }
    bool processorCount(uint32_t& count) override
    {
        count = 1;
        return true;
    }
    bool sample(std::vector<Ticks>& out) override
    {
        out = {ticks};
        return true;
    }
    Ticks ticks{0, 0, 0, 0, 0};
};

struct ScriptedLoads::Disks : DiskLoadSource {
    std::vector<std::string> wholeDisks() override { return {"sda"}; }
    uint64_t bytesMoved(const std::vector<std::string>&) override { return bytes; }
    uint64_t bytes = 0;
};

// The handler owns both sources; the raw pointers let set() change them and are valid as long as
// handler_ lives.
ScriptedLoads::ScriptedLoads() : processors_(new Processors), disks_(new Disks)
{
    handler_ = std::make_unique<CRSystemLoadHandler>(
        std::unique_ptr<ProcessorLoadSource>(processors_), std::unique_ptr<DiskLoadSource>(disks_),
        [this](double, std::function<void()> action) { pending_.push_back(std::move(action)); });
    handler_->ready();
}

void ScriptedLoads::set(uint32_t busyOutOf100, uint64_t diskBytes)
{
    // set(30, 5000) adds 30 busy and 70 idle ticks and 5000 bytes. busyOutOf100 must not exceed
    // 100, because the subtraction is unsigned and would wrap.
    processors_->ticks.user += busyOutOf100;
    processors_->ticks.idle += 100 - busyOutOf100;
    disks_->bytes += diskBytes;
    std::deque<std::function<void()>> due;
    // Emptied before running, since an action may schedule the next one; that one then waits for
    // the next set() instead of joining this loop.
    due.swap(pending_);
    for (auto& action : due) {
        action();
    }
}

CompressedMessages::CompressedMessages(const void* sender)
{
    token_ = CRNotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(CRMessageNames::kFileCompressed), sender, [this](const CRNotification& notification) {
            std::lock_guard lock(mutex_);
            messages_.push_back({notification.userInfo.value(CRMessageNames::kPathKey).toString().toStdString(),
                                 CRCompressor::errorFromUserInfo(notification.userInfo)});
        });
}

// The observer captures this, so it must be removed before the object goes.
CompressedMessages::~CompressedMessages() { CRNotificationCenter::defaultCenter().removeObserver(token_); }

// Returns a copy made under the lock, so messages that arrive later do not disturb the caller.
std::vector<CompressedMessages::Message> CompressedMessages::all()
{
    std::lock_guard lock(mutex_);
    return messages_;
}

size_t CompressedMessages::count()
{
    std::lock_guard lock(mutex_);
    return messages_.size();
}

MessageCounter::MessageCounter(const char* name)
{
    token_ = CRNotificationCenter::defaultCenter().addObserver(QString::fromLatin1(name), nullptr,
                                                               [this](const CRNotification&) {
                                                                   std::lock_guard lock(mutex_);
                                                                   ++count_;
                                                               });
}

MessageCounter::~MessageCounter() { CRNotificationCenter::defaultCenter().removeObserver(token_); }

size_t MessageCounter::count()
{
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace pipeline

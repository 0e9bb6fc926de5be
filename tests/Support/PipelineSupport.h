#pragma once

#include <QString>
#include <QThreadPool>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CRError.h"
#include "CRNotificationCenter.h"
#include "CRSystemLoadHandler.h"
#include "DiskLoadSource.h"
#include "ProcessorLoadSource.h"
#include "CRCompressor.h"
#include "CRFileInProcessWatchdog.h"
#include "CRScheduler.h"
#include "CRSteppedClock.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

namespace pipeline {

// Seconds since 1970 by the system's clock, for stepped clocks that start
// where the real one is.
double wallClock();

// A fresh helper world for one test, put back when it ends: its own data
// folder, a history without folders, a stepped clock starting a little after
// now, no remembered failures, the shared compressor and watch list reset.
struct FreshPipeline {
    TemporaryFolder data;
    ScopedEnvironment environment {"XDG_DATA_HOME", data.path()};
    CRSteppedClock clock;
    FreshPipeline();
    ~FreshPipeline();
};

// The one application object of the test program, made on first use, so
// that work handed to the main thread can run.
void ensureApplication();

// Runs the main thread's event loop until the condition holds; false when
// it still does not after a generous bound of real time. This lets worker
// threads finish, it stands in for no wait of the product.
bool pumpUntil(const std::function<bool()>& condition, int milliseconds = 20000);
// Runs what the main thread has queued, without waiting for anything else.
void pumpPending();
// Waits until the pool has run everything, running the main thread's work
// meanwhile (a worker may be waiting for the main thread).
bool drain(QThreadPool& pool, int milliseconds = 20000);

// Processor and disk counters the test sets, behind a real load monitor
// whose 2-second samples the test takes with sample().
class ScriptedLoads {
public:
    ScriptedLoads();
    // The next sample gives these loads: busy ticks out of 100 for the one
    // processor; bytes moved against the initial maximum of 10000.
    void set(uint32_t busyOutOf100, uint64_t diskBytes);
    CRSystemLoadHandler& handler() { return *handler_; }

private:
    struct Processors;
    struct Disks;
    Processors* processors_;
    Disks* disks_;
    std::deque<std::function<void()>> pending_;
    std::unique_ptr<CRSystemLoadHandler> handler_;
};

// Every "CRFileCompressedNotification" of one sender, in order.
class CompressedMessages {
public:
    struct Message {
        std::string path;
        std::optional<CRError> error;
    };
    explicit CompressedMessages(const void* sender);
    ~CompressedMessages();
    std::vector<Message> all();
    size_t count();

private:
    std::mutex mutex_;
    std::vector<Message> messages_;
    CRNotificationCenter::Token token_;
};

// Counts the posts of one local message name.
class MessageCounter {
public:
    explicit MessageCounter(const char* name);
    ~MessageCounter();
    size_t count();

private:
    std::mutex mutex_;
    size_t count_ = 0;
    CRNotificationCenter::Token token_;
};

// A watched folder and the compression queue behind it: the folder in the
// history and the watch list, a real watchdog record, scripted loads, and a
// compressor (installed as the shared one) booking savings in the history.
struct CompressionRig {
    TemporaryFolder records;
    ScriptedLoads loads;
    CRFileInProcessWatchdog watchdog {records / "inprocess.cr"};
    CRScheduler scheduler;
    std::unique_ptr<CRCompressor> compressor;
    explicit CompressionRig(const std::string& folder);
    ~CompressionRig();
};

}  // namespace pipeline

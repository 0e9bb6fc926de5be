#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "CRClock.h"

class QTimer;

// Wall-clock time, single-shot QTimers on the main thread's event loop and
// plain thread sleeps. Without an application object nothing is scheduled.
class CRQtClock : public CRClock {
public:
    CRQtClock() = default;
    ~CRQtClock() override;

    double now() override;
    TimerId scheduleOnMainThread(double seconds, std::function<void()> action) override;
    void cancel(TimerId timer) override;
    void sleepFor(double seconds) override;

private:
    std::mutex mutex_;
    TimerId nextId_ = 1;
    std::map<TimerId, QTimer*> timers_;  // armed, owned by the application object
    std::set<TimerId> unarmed_;  // asked for from another thread, not armed yet
};

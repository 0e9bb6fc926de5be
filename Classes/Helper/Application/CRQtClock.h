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
    // Time that runs faster by 1/timeScale (0 < timeScale <= 1): every
    // delay and sleep is multiplied by timeScale and now() advances from the
    // moment of construction at the same rate. A seam for end-to-end tests
    // of the whole helper, which cannot step a clock from outside; the
    // product always runs at scale 1.
    explicit CRQtClock(double timeScale);
    ~CRQtClock() override;

    double now() override;
    TimerId scheduleOnMainThread(double seconds, std::function<void()> action) override;
    void cancel(TimerId timer) override;
    void sleepFor(double seconds) override;

private:
    double scale_ = 1.0;
    double origin_ = 0.0;
    std::mutex mutex_;
    TimerId nextId_ = 1;
    std::map<TimerId, QTimer*> timers_;  // armed, owned by the application object
    std::set<TimerId> unarmed_;  // asked for from another thread, not armed yet
};

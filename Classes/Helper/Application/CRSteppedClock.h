#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>

#include "CRClock.h"

// A clock that moves only when told. Timers run inside advance(), on the
// thread that calls it (the test's main thread); a thread in sleepFor()
// wakes once advance() has carried the time past its wake-up.
class CRSteppedClock : public CRClock {
public:
    // Starts at the wall-clock time, so files made by a test look fresh.
    CRSteppedClock();
    explicit CRSteppedClock(double start) : now_(start) {}

    double now() override;
    TimerId scheduleOnMainThread(double seconds, std::function<void()> action) override;
    void cancel(TimerId timer) override;
    void sleepFor(double seconds) override;

    // Moves the time forward, running each due timer at its own time, in
    // order, and waking the sleepers whose time has come.
    void advance(double seconds);
    // Moves the time to the next timer or wake-up and runs it; false when
    // nothing waits.
    bool advanceToNext();

    // Armed timers, and the delays they were armed with.
    size_t pendingTimers();
    double delayOfNextTimer();  // -1 with none armed
    size_t sleepers();
    // Seconds of the last sleepFor() that began.
    double lastSleep();
    // Waits, in real time and for at most the bound, until this many threads
    // sleep: a way to let a worker reach its wait, not a wait of the product.
    bool waitForSleepers(size_t count, int milliseconds = 10000);

private:
    struct Timer {
        double due;
        double delay;
        std::function<void()> action;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    double now_;
    TimerId nextId_ = 1;
    std::map<TimerId, Timer> timers_;
    std::multimap<double, int> sleeping_;  // wake-up time
    size_t sleeperCount_ = 0;
    double lastSleep_ = 0;
};

#pragma once

#include <cstdint>
#include <functional>

// Where the helper's waits get their time: the compressor's 5-second tick,
// the 2-second load wait, the settle waits of the analysis and the debounced
// save. The product runs on CRQtClock; tests install CRSteppedClock and move
// time by hand, so nothing in a test sleeps for real.
class CRClock {
public:
    using TimerId = uint64_t;

    virtual ~CRClock();

    // The clock every component uses; setCurrent(nullptr) restores the Qt
    // clock. Swap it only while no helper thread is running.
    static CRClock& current();
    static void setCurrent(CRClock* clock);

    // Seconds since 1970.
    virtual double now() = 0;
    // Runs the action once on the main thread after the delay. Ids are never 0.
    virtual TimerId scheduleOnMainThread(double seconds, std::function<void()> action) = 0;
    // A timer that already ran or was cancelled is ignored.
    virtual void cancel(TimerId timer) = 0;
    // Blocks the calling thread (never the main thread) for the delay.
    virtual void sleepFor(double seconds) = 0;
};

/*
 * Keeps a simulated time that moves only in advance(), which runs due timers on the calling thread
 * and wakes threads blocked in sleepFor(). One mutex guards the time, the timers and the sleepers,
 * and changed_ signals both a moved clock and a changed number of sleepers. A test typically waits
 * in waitForSleepers() until its worker sleeps, then advances.
 */
#include "CRSteppedClock.h"

#include <chrono>
#include <limits>
#include <vector>

CRSteppedClock::CRSteppedClock()
    : now_(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count())
{
}

double CRSteppedClock::now()
{
    std::lock_guard lock(mutex_);
    return now_;
}

CRClock::TimerId CRSteppedClock::scheduleOnMainThread(double seconds, std::function<void()> action)
{
    std::lock_guard lock(mutex_);
    const TimerId id = nextId_++;
    timers_[id] = Timer{now_ + seconds, seconds, std::move(action)};
    return id;
}

void CRSteppedClock::cancel(TimerId timer)
{
    std::lock_guard lock(mutex_);
    timers_.erase(timer);
}

void CRSteppedClock::sleepFor(double seconds)
{
    std::unique_lock lock(mutex_);
    const double wake = now_ + seconds;
    const auto entry = sleeping_.emplace(wake, 0);
    ++sleeperCount_;
    lastSleep_ = seconds;
    changed_.notify_all();
    // Blocks until another thread advances the clock; a zero or negative sleep passes straight
    // through.
    changed_.wait(lock, [&] { return now_ >= wake; });
    sleeping_.erase(entry);
    --sleeperCount_;
    changed_.notify_all();
}

void CRSteppedClock::advance(double seconds)
{
    double target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + seconds;
    }
    for (;;) {
        std::function<void()> action;
        {
            std::unique_lock lock(mutex_);
            // The earliest timer due by the target; ties in arming order.
            auto next = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                // Ids grow with each arming and the map is walked by id, so the strict comparison
                // keeps the earlier armed of two equal times.
                if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due)) {
                    next = it;
                }
            }
            if (next == timers_.end()) {
                now_ = std::max(now_, target);
                changed_.notify_all();
                return;
            }
            // A timer armed with a negative delay is already past due; the maximum keeps the time
            // from stepping back.
            now_ = std::max(now_, next->second.due);
            action = std::move(next->second.action);
            timers_.erase(next);
            changed_.notify_all();
        }
        // Run without the lock, so the action may arm or cancel timers. One armed within the
        // target still runs in this call: in advance(10), a timer at 3 that arms another for 5
        // later sees it run at 8.
        action();
    }
}

bool CRSteppedClock::advanceToNext()
{
    double next = std::numeric_limits<double>::infinity();
    double now;
    {
        std::lock_guard lock(mutex_);
        now = now_;
        for (const auto& [id, timer] : timers_) {
            next = std::min(next, timer.due);
        }
        if (!sleeping_.empty()) {
            next = std::min(next, sleeping_.begin()->first);
        }
    }
    if (next == std::numeric_limits<double>::infinity()) {
        return false;
    }
    // A woken sleeper may not have removed its entry yet, which leaves a wake-up time in the past;
    // the step is then zero.
    advance(std::max(0.0, next - now));
    return true;
}

size_t CRSteppedClock::pendingTimers()
{
    std::lock_guard lock(mutex_);
    return timers_.size();
}

double CRSteppedClock::delayOfNextTimer()
{
    std::lock_guard lock(mutex_);
    const Timer* next = nullptr;
    for (const auto& [id, timer] : timers_) {
        if (!next || timer.due < next->due) {
            next = &timer;
        }
    }
    // The delay as it was asked for, not the time left.
    return next ? next->delay : -1;
}

size_t CRSteppedClock::sleepers()
{
    // Right after advance() this can still count a thread whose time has come, until that thread
    // gets the mutex back.
    std::lock_guard lock(mutex_);
    return sleeperCount_;
}

double CRSteppedClock::lastSleep()
{
    std::lock_guard lock(mutex_);
    return lastSleep_;
}

bool CRSteppedClock::waitForSleepers(size_t count, int milliseconds)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return sleeperCount_ >= count; });
}

/*
 * Checks timers on the Qt clock, which need a running event loop, and on the stepped clock, which
 * moves only when told to. Both tests cancel a timer before it is due and involve a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CRQtClock.h"
#include "CRSteppedClock.h"
#include "PipelineSupport.h"

namespace {

TEST(QtClock, TimersRunOnTheMainThreadUnlessCancelledFromWherever)
{
    pipeline::ensureApplication();
    CRQtClock clock;
    std::atomic<int> ran{0};
    std::atomic<int> cancelledRan{0};
    std::atomic<bool> onMain{true};
    const auto mainThread = std::this_thread::get_id();
    const auto kept = [&] {
        onMain = onMain && std::this_thread::get_id() == mainThread;
        ++ran;
    };
    clock.scheduleOnMainThread(0, kept);
    clock.cancel(clock.scheduleOnMainThread(0, [&] { ++cancelledRan; }));
    std::thread other([&] {
        clock.scheduleOnMainThread(0, kept);
        // Cancelled before the main thread could arm it.
        clock.cancel(clock.scheduleOnMainThread(0, [&] { ++cancelledRan; }));
    });
    other.join();
    ASSERT_TRUE(pipeline::pumpUntil([&] { return ran.load() == 2; }));
    // The condition never holds, so this pumps for the full 50 ms and gives a cancelled timer the
    // chance to show itself.
    pipeline::pumpUntil([] { return false; }, 50);
    EXPECT_EQ(cancelledRan.load(), 0);
    EXPECT_TRUE(onMain.load());
}

TEST(SteppedClock, TimersRunInTimeOrderAndSleepersWakeOnTime)
{
    CRSteppedClock clock(1000.0);
    std::vector<int> order;
    clock.scheduleOnMainThread(5, [&] { order.push_back(5); });
    const auto cancelled = clock.scheduleOnMainThread(1, [&] { order.push_back(1); });
    clock.scheduleOnMainThread(2, [&] {
        order.push_back(2);
        clock.scheduleOnMainThread(1, [&] { order.push_back(3); });  // armed by a timer, due within the step
    });
    clock.cancel(cancelled);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.sleepFor(4);
        woke = true;
    });
    // Without this wait the thread might start its sleep after the first step and wake too late.
    ASSERT_TRUE(clock.waitForSleepers(1));
    // From 1000 to 1003.5: the timer at 1002 runs and arms one for 1003, which runs too. The
    // sleeper due at 1004 and the timer at 1005 wait for the next step.
    clock.advance(3.5);
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
    EXPECT_FALSE(woke.load());
    EXPECT_EQ(clock.now(), 1003.5);
    clock.advance(1.5);
    sleeper.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(order, (std::vector<int>{2, 3, 5}));
    EXPECT_FALSE(clock.advanceToNext());
}

}  // namespace

#pragma once

#include <functional>

// Hands work to the main thread, whose event loop runs the helper's
// registry, history and timers. Without an application object (tools,
// some tests) the calling thread counts as the main thread.
class CRMainThread {
public:
    static bool isMainThread();
    // Queued behind what the main thread already has to do; never waits.
    static void runAsync(std::function<void()> work);
    // Runs at once on the main thread, otherwise queued there while the
    // caller waits until it has run. The main thread must never wait for
    // the caller meanwhile.
    static void runAndWait(const std::function<void()>& work);
};

#pragma once

#include <atomic>
#include <memory>

class CRCrashController;
class QSocketNotifier;

class CRCrashControllerDelegate {
public:
    virtual ~CRCrashControllerDelegate() = default;
    // On the main thread, outside any signal handler. The delegate ends its
    // work with forwardToDefaultHandler().
    virtual void crashController(CRCrashController* controller, int signal) = 0;
};

// Catches the fatal signals of the process and tells a delegate about them
// on the main thread, which then lets the signal take its default action.
//
// What runs where:
//  - The handler (any thread) only does async-signal-safe work: it stores
//    the signal number in an atomic and writes one byte to a pipe whose read
//    end the main thread's event loop watches, then returns. The main thread
//    then calls the delegate, which saves, stops, and forwards to the default
//    action. Saving a database or taking a lock is not safe inside a handler,
//    which is why even a signal that arrived on the main thread is handled
//    from its event loop rather than from the handler.
//  - A signal that cannot return to the code that raised it (a fault the
//    kernel reported: SIGSEGV, SIGBUS, SIGILL, SIGFPE; or SIGABRT, since
//    abort() ends the process once the handler returns) makes the handler
//    wait instead of returning: on another thread, for the main thread to
//    end the process through the delegate (when an event loop listens); in
//    every case, until no file is inside the compressor's critical section
//    (unless the faulting thread is the one inside it). The wait is bounded
//    by kFaultWaitSeconds, so a swap that can never end (the faulting thread
//    held it) or a stuck main thread cannot keep the process alive; then the
//    signal takes its default action. A fault on the main thread therefore
//    never reaches the delegate: only the swap under way is let finish.
//  - The delegate's orderly stop waits for the compressor's critical-section
//    lock; if the thread holding it is the one that faulted, that wait cannot
//    end, and the bound above ends the process instead.
class CRCrashController {
public:
    static constexpr int kFaultWaitSeconds = 10;
    // Tests shorten the bound of the fault wait.
    static void setFaultWaitForTesting(double seconds);

    // Creates the controller and installs the handlers, on the main thread.
    // A second call changes nothing.
    static void startHandlingCrashesWithDelegate(CRCrashControllerDelegate* delegate);
    // Async-signal-safe: records the signal and wakes the main thread.
    static void signalWasReceived(int signal);
    static CRCrashController* sharedController();

    CRCrashControllerDelegate* delegate() const { return _delegate; }
    int lastSignalReceived() const { return signal_received.load(); }
    // Async-signal-safe; the change is told to the delegate on the main thread.
    void setLastSignalReceived(int signal);

    // On the main thread: tells the delegate about lastSignalReceived().
    void notifyDelegate();
    // Restores the default action of the last signal and raises it.
    void forwardToDefaultHandler();

    // The signals caught, in the order their handlers are installed.
    static constexpr int kSignalCount = 9;
    static const int kSignals[kSignalCount];

private:
    explicit CRCrashController(CRCrashControllerDelegate* delegate);
    void drainWakeUps();

    CRCrashControllerDelegate* _delegate;
    std::atomic<int> signal_received{0};
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

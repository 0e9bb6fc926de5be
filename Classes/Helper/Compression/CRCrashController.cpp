#include "CRCrashController.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>

#include "CRFileInProcessWatchdog.h"
#include "SystemLog.h"

const int CRCrashController::kSignals[kSignalCount] = {SIGABRT, SIGILL,  SIGTRAP, SIGFPE, SIGBUS,
                                                       SIGSEGV, SIGSYS, SIGXCPU, SIGXFSZ};

namespace {

std::atomic<CRCrashController*> g_controller{nullptr};
// Whether the main thread's event loop watches for signals handed to it.
std::atomic<bool> g_mainThreadListens{false};
std::atomic<double> g_faultWait{CRCrashController::kFaultWaitSeconds};

pid_t currentThreadId() { return pid_t(::syscall(SYS_gettid)); }

// The initial thread of a process has the process's id as its thread id.
bool onMainThread() { return currentThreadId() == ::getpid(); }

// Whether returning from the handler would go back into the code that
// raised the signal and die or fault again before the main thread could
// act: faults reported by the kernel, and abort() of this process.
bool cannotReturn(int signal, const siginfo_t* info)
{
    if (!info) {
        return false;
    }
    switch (signal) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
        return info->si_code > 0;
    case SIGABRT:
        return info->si_code == SI_TKILL && info->si_pid == ::getpid();
    default:
        return false;
    }
}

double monotonicSeconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Async-signal-safe only. Lets a swap under way finish and, off the main
// thread, gives the main thread time to end the process through the
// delegate; then arranges the default action for when the handler returns.
void waitThenTakeDefaultAction(int signal)
{
    const pid_t self = currentThreadId();
    const CRCrashController* controller = g_controller.load();
    const bool mainCanFinish = !onMainThread() && g_mainThreadListens.load() && controller && controller->delegate();
    const double deadline = monotonicSeconds() + g_faultWait.load();
    for (;;) {
        // The thread inside the critical section cannot leave it from here.
        const bool swapUnderWay = CRFileInProcessWatchdog::filesInCriticalSection() > 0 &&
                                  CRFileInProcessWatchdog::criticalSectionThread() != self;
        if ((!swapUnderWay && !mainCanFinish) || monotonicSeconds() >= deadline) {
            break;
        }
        const timespec pause {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // Blocked while this handler runs: delivered, with the default action,
    // as soon as it returns (a fault would also recur at once).
    ::raise(signal);
}

const char* signalName(int signal)
{
    switch (signal) {
    case SIGABRT: return "SIGABRT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV";
    case SIGSYS: return "SIGSYS";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    default: return "signal";
    }
}

// Async-signal-safe: appends text at *at, within capacity.
void append(char* line, size_t capacity, size_t* at, const char* text)
{
    while (*text && *at + 1 < capacity) {
        line[(*at)++] = *text++;
    }
    line[*at] = '\0';
}

void appendNumber(char* line, size_t capacity, size_t* at, long number)
{
    char digits[24];
    size_t count = 0;
    unsigned long value = number < 0 ? 0UL - (unsigned long)number : (unsigned long)number;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value && count < sizeof digits);
    if (number < 0) {
        append(line, capacity, at, "-");
    }
    while (count) {
        const char digit[2] = {digits[--count], '\0'};
        append(line, capacity, at, digit);
    }
}

// The line a fatal signal leaves in the log, written from the handler
// itself: the process may never get to log it otherwise.
void logFatalSignal(int signal, const siginfo_t* info)
{
    char line[160];
    size_t at = 0;
    line[0] = '\0';
    append(line, sizeof line, &at, "*** crambler-helper[");
    appendNumber(line, sizeof line, &at, long(::getpid()));
    append(line, sizeof line, &at, "] received fatal signal ");
    appendNumber(line, sizeof line, &at, signal);
    append(line, sizeof line, &at, " (");
    append(line, sizeof line, &at, signalName(signal));
    append(line, sizeof line, &at, ") in thread ");
    appendNumber(line, sizeof line, &at, long(currentThreadId()));
    if (info && (signal == SIGSEGV || signal == SIGBUS) && info->si_code > 0) {
        append(line, sizeof line, &at, ", address 0x");
        char hex[2 * sizeof(void*) + 1];
        auto address = reinterpret_cast<uintptr_t>(info->si_addr);
        for (int i = int(sizeof hex) - 2; i >= 0; --i) {
            hex[i] = "0123456789abcdef"[address & 0xf];
            address >>= 4;
        }
        hex[sizeof hex - 1] = '\0';
        append(line, sizeof line, &at, hex);
    }
    SystemLog::writeFromSignalHandler(line);
}

void handleSignal(int signal, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    logFatalSignal(signal, info);
    CRCrashController::signalWasReceived(signal);
    if (cannotReturn(signal, info)) {
        waitThenTakeDefaultAction(signal);
    }
    errno = savedErrno;
}

}  // namespace

void CRCrashController::startHandlingCrashesWithDelegate(CRCrashControllerDelegate* delegate)
{
    if (g_controller.load()) {
        return;
    }
    g_controller.store(new CRCrashController(delegate));  // lives as long as the process
}

CRCrashController* CRCrashController::sharedController() { return g_controller.load(); }

void CRCrashController::setFaultWaitForTesting(double seconds) { g_faultWait.store(seconds); }

void CRCrashController::signalWasReceived(int signal)
{
    if (CRCrashController* controller = g_controller.load()) {
        controller->setLastSignalReceived(signal);
    }
}

CRCrashController::CRCrashController(CRCrashControllerDelegate* delegate)
    : _delegate(delegate)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = ends[0];
        wakeWrite_ = ends[1];
        if (QCoreApplication::instance()) {
            notifier_ = std::make_unique<QSocketNotifier>(wakeRead_, QSocketNotifier::Read);
            QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drainWakeUps(); });
            g_mainThreadListens.store(true);
        }
    }

    // The handler stays installed after it has run and its signal is blocked
    // while it runs; the information tells faults from raised signals.
    struct sigaction action {};
    action.sa_sigaction = handleSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

void CRCrashController::setLastSignalReceived(int signal)
{
    signal_received.store(signal);
    if (wakeWrite_ != -1) {
        const int savedErrno = errno;
        const char byte = char(signal);
        // A full pipe already holds a wake-up for the main thread.
        (void)!::write(wakeWrite_, &byte, 1);
        errno = savedErrno;
    }
}

void CRCrashController::drainWakeUps()
{
    char bytes[64];
    while (::read(wakeRead_, bytes, sizeof bytes) > 0) {
    }
    notifyDelegate();
}

void CRCrashController::notifyDelegate()
{
    if (!onMainThread()) {
        setLastSignalReceived(lastSignalReceived());
        return;
    }
    if (_delegate) {
        _delegate->crashController(this, lastSignalReceived());
    }
}

void CRCrashController::forwardToDefaultHandler()
{
    const int signal = lastSignalReceived();
    if (signal < 1 || signal > 31) {
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
}

/*
 * Provokes real crash signals in forked child processes and judges each child from outside, by the
 * text it wrote to a pipe and by its wait status. A test hands a body to runInChild(), which runs
 * it from a Qt event loop on the child's main thread. The body installs the handlers with
 * g_delegate, then raises, faults or aborts. Reports reach ChildResult::output in the order they
 * were written, so the expected strings also fix the order of events. Handlers and the shared
 * controller are set up in the child, so one case leaves nothing behind for the next.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "CRCrashController.h"
#include "CRFileInProcessWatchdog.h"
#include "TemporaryFolder.h"

namespace {

int g_report = -1;  // the child's end of the pipe to the test

// The line is built first and sent with a single write, so short lines from different threads do
// not mix. Nothing is buffered in the process, so what was reported survives a death by signal.
void report(const std::string& text)
{
    const std::string line = text + "\n";
    (void)!::write(g_report, line.data(), line.size());
}

// On Linux the main thread's id equals the process id. This holds in a forked child too, where the
// thread that called fork() becomes the main one.
bool onMainThread() { return ::gettid() == ::getpid(); }

// Reports each signal with the thread it arrived on, then ends the process
// as the application does.
class ReportingDelegate : public CRCrashControllerDelegate {
public:
    void crashController(CRCrashController* controller, int signal) override
    {
        report("delegate " + std::to_string(signal) + (onMainThread() ? " on main" : " off main"));
        // The cases expect the process to die here of the signal itself, which the parent sees as
        // WIFSIGNALED, not as an exit code.
        controller->forwardToDefaultHandler();
    }
};

struct ChildResult {
    // The raw value from waitpid(), to be read through WIFSIGNALED, WTERMSIG and the like.
    int status = 0;
    std::string output;
};

// Runs the body in a child process with an event loop on its main thread.
ChildResult runInChild(const std::function<void()>& body)
{
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    // The child must not leave this block, or it would go on running the remaining tests as a
    // second copy. It ends by a signal or by _exit(), which skips the exit handlers and the stdio
    // buffers inherited from the parent.
    if (child == 0) {
        ::close(ends[0]);
        g_report = ends[1];
        int argc = 1;
        char name[] = "crash-child";
        char* argv[] = {name, nullptr};
        QCoreApplication application(argc, argv);
        // Queued rather than called, so the body runs inside the event loop, and the loop gets
        // control back when the body returns.
        QTimer::singleShot(0, body);
        // Nothing in the child should take longer than this.
        QTimer::singleShot(20000, [] { report("timed out"); ::_exit(3); });
        application.exec();
        ::_exit(0);
    }
    ::close(ends[1]);
    ChildResult result;
    char buffer[256];
    ssize_t got;
    // read() returns 0 once no write end is open: the parent has closed its own, and the child's
    // goes with the process. Reading before waitpid() also keeps a child from blocking on a full
    // pipe.
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, size_t(got));
    }
    ::close(ends[0]);
    ::waitpid(child, &result.status, 0);
    return result;
}

// A page that faults when touched: a real, kernel-reported SIGSEGV.
void touchForbiddenPage()
{
    // PROT_NONE forbids the store below, and volatile keeps the compiler from dropping it. Unlike
    // after raise(), a handler that returned would lead back to the same store, which would fault
    // again.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

// Has static lifetime because the delegate is called after the body that passed it has returned.
ReportingDelegate g_delegate;

struct SignalCase {
    const char* name;
    std::function<void()> body;
    std::string expectedOutput;
    int endingSignal;
};

TEST(CrashControllerTest, SignalsReachTheDelegateOnTheMainThreadThenEndTheProcess)
{
    const SignalCase cases[] = {
        {"raised on the main thread: the handler returns, the main loop tells the delegate",
         [] {
             CRCrashController::startHandlingCrashesWithDelegate(&g_delegate);
             ::raise(SIGSEGV);
             // Comes before the delegate's line because the body still occupies the main thread;
             // the delegate gets its turn when the body returns to the loop.
             report("handler returned");
         },
         "handler returned\ndelegate 11 on main\n", SIGSEGV},
        {"raised on a background thread: that thread goes on, the main thread tells the delegate",
         [] {
             CRCrashController::startHandlingCrashesWithDelegate(&g_delegate);
             std::thread([] {
                 ::raise(SIGSEGV);
                 report("thread went on");
             }).join();
         },
         "thread went on\ndelegate 11 on main\n", SIGSEGV},
        {"a fault on a background thread waits there while the main thread tells the delegate",
         [] {
             CRCrashController::startHandlingCrashesWithDelegate(&g_delegate);
             // Detached, not joined: the main thread has to return to its event loop to tell the
             // delegate, and a join would wait for a thread that is held in its fault.
             std::thread([] {
                 touchForbiddenPage();
                 // Missing from the expected output, which shows that the store never completed.
                 report("fault returned");
             }).detach();
         },
         "delegate 11 on main\n", SIGSEGV},
        {"abort() on a background thread waits there too, since abort() ends the process once the handler returns",
         [] {
             CRCrashController::startHandlingCrashesWithDelegate(&g_delegate);
             std::thread([] {
                 std::abort();
             }).detach();
         },
         "delegate 6 on main\n", SIGABRT},
        {"a fault inside the critical section does not wait for itself",
         [] {
             CRCrashController::startHandlingCrashesWithDelegate(&g_delegate);
             std::thread([] {
                 CRFileInProcessWatchdog watchdog("/nonexistent/inprocess.cr");
                 watchdog.willProcessFile("/some/file");
                 // The fault falls between willProcessFile() and didProcessFile(), so the section
                 // cannot be left in the normal way. A handler that waited for it to empty would
                 // be waiting for its own thread.
                 touchForbiddenPage();
             }).detach();
         },
         "delegate 11 on main\n", SIGSEGV},
        {"SIGXFSZ from outside is handed over too",
         [] {
             CRCrashController::startHandlingCrashesWithDelegate(&g_delegate);
             ::kill(::getpid(), SIGXFSZ);
         },
         "delegate 25 on main\n", SIGXFSZ},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so the five-second limit applies to one child and not to the
        // whole table.
        const auto started = std::chrono::steady_clock::now();
        const ChildResult result = runInChild(c.body);
        EXPECT_EQ(result.output, c.expectedOutput);
        // WTERMSIG means something only for a process killed by a signal, so a failure stops here
        // and prints the raw status.
        ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
        EXPECT_EQ(WTERMSIG(result.status), c.endingSignal);
        // None of these had a swap to wait for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

TEST(CrashControllerTest, AFaultOnTheMainThreadLetsTheSwapUnderWayFinishFirst)
{
    const ChildResult result = runInChild([] {
        CRCrashController::startHandlingCrashesWithDelegate(&g_delegate);
        std::thread([] {
            CRFileInProcessWatchdog watchdog("/nonexistent/inprocess.cr");
            watchdog.willProcessFile("/some/file");
            // Gives the main thread time to fault while the swap is still open.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Reported before didProcessFile(), because once the section is empty the main thread
            // may end the process at any moment.
            report("swap finished");
            watchdog.didProcessFile("/some/file");
            std::this_thread::sleep_for(std::chrono::seconds(30));
        }).detach();
        // Without this wait the fault could come before the other thread has entered the section,
        // and there would be no swap to wait for.
        while (CRFileInProcessWatchdog::filesInCriticalSection() == 0) {
            std::this_thread::yield();
        }
        touchForbiddenPage();
        report("fault returned");
    });
    // The main thread cannot run the delegate while it is stuck in the
    // fault; it only waits for the swap.
    EXPECT_EQ(result.output, "swap finished\n");
    ASSERT_TRUE(WIFSIGNALED(result.status));
    EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
}

TEST(CrashControllerTest, TheWaitForASwapIsBounded)
{
    const auto started = std::chrono::steady_clock::now();
    const ChildResult result = runInChild([] {
        // In seconds, matching the lower limit of 300 milliseconds checked below.
        CRCrashController::setFaultWaitForTesting(0.3);
        CRCrashController::startHandlingCrashesWithDelegate(&g_delegate);
        std::thread([] {
            CRFileInProcessWatchdog watchdog("/nonexistent/inprocess.cr");
            watchdog.willProcessFile("/some/file");  // and never leaves
            std::this_thread::sleep_for(std::chrono::seconds(30));
            report("swap finished");
        }).detach();
        while (CRFileInProcessWatchdog::filesInCriticalSection() == 0) {
            std::this_thread::yield();
        }
        touchForbiddenPage();
    });
    // Empty on two counts: the process ended before the 30-second sleep did, and the delegate was
    // not told, since the main thread was the one stuck.
    EXPECT_EQ(result.output, "");
    ASSERT_TRUE(WIFSIGNALED(result.status));
    EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
    // The lower limit shows that the wait took place, the upper one that it was cut off long
    // before the other thread would have woken.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

class OtherDelegate : public CRCrashControllerDelegate {
public:
    void crashController(CRCrashController*, int) override { report("other delegate"); }
};

TEST(CrashControllerTest, ASecondStartChangesNothing)
{
    const ChildResult result = runInChild([] {
        static OtherDelegate other;
        CRCrashController::signalWasReceived(SIGSEGV);  // before any controller: nothing
        CRCrashController::startHandlingCrashesWithDelegate(&g_delegate);
        CRCrashController* first = CRCrashController::sharedController();
        // Expected to be 0: the SIGSEGV passed in before the controller existed was not kept.
        report(std::string("last ") + std::to_string(first->lastSignalReceived()));

        for (const int signal : CRCrashController::kSignals) {
            // With a null new action, sigaction() only reads the current one. The loop reports
            // just the signals that lack a handler, so silence is the expected result.
            struct sigaction action {};
            ::sigaction(signal, nullptr, &action);
            if (!(action.sa_flags & SA_SIGINFO) || action.sa_sigaction == nullptr) {
                report("not caught: " + std::to_string(signal));
            }
        }
        struct sigaction interrupt {};
        ::sigaction(SIGINT, nullptr, &interrupt);
        report(std::string("SIGINT ") + (interrupt.sa_handler == SIG_DFL ? "default" : "changed"));

        ::signal(SIGXCPU, SIG_IGN);
        // SIGXCPU was set to SIG_IGN just before as a marker. Finding it unchanged afterwards
        // means this call did not install the handler again, hence "handlers again no".
        CRCrashController::startHandlingCrashesWithDelegate(&other);
        struct sigaction cpu {};
        ::sigaction(SIGXCPU, nullptr, &cpu);
        report(std::string("same controller ") + (CRCrashController::sharedController() == first ? "yes" : "no"));
        report(std::string("same delegate ") + (first->delegate() == &g_delegate ? "yes" : "no"));
        report(std::string("handlers again ") + (cpu.sa_handler == SIG_IGN ? "no" : "yes"));

        // Numbers outside 1 to 31 are not forwarded.
        first->forwardToDefaultHandler();
        // The last signal is still 0, so forwarding returns and this line is reached.
        report("alive");
        ::_exit(0);
    });
    EXPECT_EQ(result.output,
              "last 0\nSIGINT default\nsame controller yes\nsame delegate yes\nhandlers again no\nalive\n");
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
}

}  // namespace

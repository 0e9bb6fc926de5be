/*
 * Runs a private dbus-daemon as a child process and points the session-bus variable at it while a
 * test runs. The daemon's constructor writes a configuration, forks, and learns the bus address
 * from a pipe; the first suite to start creates the one shared daemon, which stays until exit.
 * SetUp replaces the environment variable and TearDown puts it back. The waiting helpers pump Qt's
 * event loop, so the application object has to exist before them.
 */
#include "DBusSessionFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

// The marks between @ signs are filled in by the DBusDaemon constructor. Each occurs once, and
// must, since only the first match is replaced.
const char* kConfiguration = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:@LISTEN@=@FOLDER@/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>@USERS@
  </policy>
</busconfig>
)";

}  // namespace

// A step that fails sets error_ and returns with address_ still empty, so isRunning() is false.
// The destructor then cleans up whatever had been made by that point.
DBusDaemon::DBusDaemon(Admits admits)
{
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp writes the final name over the six X's,
    // hence the mutable data().
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/cramble-dbus.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        error_ = "cannot create a folder for the bus";
        return;
    }
    // Stored only once the folder exists, because the destructor deletes whatever folder_ names.
    folder_ = pattern;
    std::string configuration = kConfiguration;
    const bool everyUser = admits == Admits::EveryUser;
    // The counts 8, 8 and 7 are the lengths of the marks. For the folder /tmp/x the address
    // becomes unix:path=/tmp/x/bus for the own user, or unix:abstract=/tmp/x/bus for every user.
    configuration.replace(configuration.find("@LISTEN@"), 8, everyUser ? "abstract" : "path");
    configuration.replace(configuration.find("@FOLDER@"), 8, folder_);
    configuration.replace(configuration.find("@USERS@"), 7, everyUser ? "\n    <allow user=\"*\"/>" : "");
    const std::string configurationPath = folder_ + "/session.conf";
    std::ofstream(configurationPath) << configuration;

    int pipe[2];
    // Both ends close on exec; the child clears that flag on the write end, so the daemon inherits
    // just the end it prints to.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        error_ = "cannot create a pipe";
        return;
    }
    const std::string configArgument = "--config-file=" + configurationPath;
    const std::string printArgument = "--print-address=" + std::to_string(pipe[1]);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // The daemon dies with the test program, even one that crashed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers a parent that dies after the prctl call. If it died before, the
        // child already has another parent and must leave by itself.
        if (::getppid() != parent) {
            ::_exit(1);
        }
        ::fcntl(pipe[1], F_SETFD, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);  // its warnings about fd limits are noise here
        ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", configArgument.c_str(),
                 printArgument.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe[1]);
    if (pid_ < 0) {
        ::close(pipe[0]);
        error_ = "cannot fork";
        return;
    }
    std::string line;
    struct pollfd wait = {pipe[0], POLLIN, 0};
    // The address may come in pieces, so reading goes on to the newline; the 10 seconds apply to
    // each poll. The parent's write end is closed by now, so a daemon that exits early gives end
    // of file at once instead of using up the timeout.
    while (line.find('\n') == std::string::npos && ::poll(&wait, 1, 10000) > 0) {
        char buffer[256];
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        line.append(buffer, size_t(got));
    }
    ::close(pipe[0]);
    if (line.find('\n') == std::string::npos) {
        error_ = "dbus-daemon did not start (is it installed?)";
        return;
    }
    address_ = line.substr(0, line.find('\n'));
}

DBusDaemon::~DBusDaemon()
{
    // The test matters: kill with -1 would signal every process this user may signal. The wait
    // reaps the daemon before its folder is removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

namespace {

// Returns a reference to the pointer so that SetUpTestSuite can fill it; it is null until then.
std::unique_ptr<DBusDaemon>& sharedDaemon()
{
    // Destroyed at exit, which kills the daemon.
    static std::unique_ptr<DBusDaemon> daemon;
    return daemon;
}

void ensureApplication()
{
    if (!QCoreApplication::instance()) {
        // Static because QCoreApplication keeps references to argc and argv for its whole life.
        static int argc = 1;
        static char name[] = "crambler-test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

}  // namespace

void DBusSessionFixture::SetUpTestSuite()
{
    ensureApplication();
    // A daemon that failed to start is kept too, so later tests report its error rather than
    // trying again.
    if (!sharedDaemon()) {
        sharedDaemon() = std::make_unique<DBusDaemon>();
    }
}

void DBusSessionFixture::SetUp()
{
    ASSERT_TRUE(sharedDaemon() && sharedDaemon()->isRunning()) << (sharedDaemon() ? sharedDaemon()->error() : "");
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        hadAddress_ = true;
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        savedAddress_ = old;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", sharedDaemon()->address().c_str(), 1);
}

void DBusSessionFixture::TearDown()
{
    if (hadAddress_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

const std::string& DBusSessionFixture::busAddress() { return sharedDaemon()->address(); }

QDBusConnection DBusSessionFixture::newConnection()
{
    // Qt identifies connections by name and hands back the existing one for a name in use, so the
    // counter gives cramble-test-1, cramble-test-2 and so on.
    static std::atomic<int> counter{0};
    return QDBusConnection::connectToBus(QString::fromStdString(busAddress()),
                                         QStringLiteral("cramble-test-%1").arg(++counter));
}

bool DBusSessionFixture::waitFor(const std::function<bool()>& condition, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of 0.
    while (!condition()) {
        if (timer.elapsed() > milliseconds) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is queued; the short sleep keeps the loop
        // from taking a whole processor.
        QThread::msleep(1);
    }
    return true;
}

void DBusSessionFixture::processEventsFor(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
}

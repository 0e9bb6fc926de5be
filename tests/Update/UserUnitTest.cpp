// The helper as a unit of the user's service manager, as packaged: a real
// `systemd --user` (in a mount namespace of its own, where it may take the
// machine for one booted with systemd), its socket-started session bus, and
// the helper's unit made from the template. An update's relaunch must leave
// a new helper running in that unit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DistributedNotificationCenter.h"
#include "TemporaryFolder.h"
#include "UserServiceManager.h"

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string managerProgram()
{
    for (const char* candidate : {"/lib/systemd/systemd", "/usr/lib/systemd/systemd"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

bool inPath(const std::string& name)
{
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        if (::access((std::string(folder) + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

struct Run {
    int status = -1;
    std::string out;
};

// Runs a program with the given environment, for at most the given time;
// its exit status and standard output. Answers the bus meanwhile.
Run runProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
               int seconds = 60)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argumentCopies = arguments, environmentCopies = environment;
    std::vector<char*> argv, envp;
    for (auto& argument : argumentCopies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    for (auto& entry : environmentCopies) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Run run;
    if (failed) {
        ::close(out[0]);
        return run;
    }
    QElapsedTimer timer;
    timer.start();
    int status = 0;
    struct pollfd readable = {out[0], POLLIN, 0};
    for (;;) {
        if (::poll(&readable, 1, 10) > 0) {
            char buffer[4096];
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got > 0) {
                run.out.append(buffer, size_t(got));
                continue;
            }
            readable.fd = -1;  // its end closed
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            break;
        }
        if (timer.elapsed() > seconds * 1000) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ::close(out[0]);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A user's service manager of its own with its session bus, the helper's
// unit installed from the template; stopped with all its units at the end.
class UserManager {
public:
    explicit UserManager(const TemporaryFolder& root) : root_(root.path())
    {
        ::mkdir(runtime().c_str(), 0700);
        const std::string units = root_ + "/config/systemd/user";
        std::filesystem::create_directories(units);
        std::filesystem::create_directories(root_ + "/data");
        // The session bus as a desktop's user manager runs it.
        std::ofstream(units + "/dbus.socket") << "[Socket]\nListenStream=%t/bus\n";
        std::ofstream(units + "/dbus.service")
            << "[Service]\nExecStart=/usr/bin/dbus-daemon --session --address=systemd: --nofork --nopidfile "
               "--systemd-activation\n";
        std::string unit = readAll(std::string(CRAMBLE_SOURCE_DIR) + "/packaging/crambler-helper.service.in");
        const std::string placeholder = "@CRAMBLE_HELPER_PATH@";
        unit.replace(unit.find(placeholder), placeholder.size(),
                     std::string(CRAMBLE_TEST_BINARY_DIR) + "/crambler-helper");
        std::ofstream(units + "/crambler-helper.service") << unit;

        environment_ = {"XDG_RUNTIME_DIR=" + runtime(), "HOME=" + root_, "XDG_CONFIG_HOME=" + root_ + "/config",
                        "XDG_DATA_HOME=" + root_ + "/data", "TMPDIR=" + root_,
                        "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "QT_QPA_PLATFORM=offscreen",
                        // A leak report would make the exit a failure, which the
                        // unit restarts by itself: only a clean exit shows the fault.
                        "ASAN_OPTIONS=detect_leaks=0"};
        std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                      "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec " +
                                          managerProgram() + " --user"};
        std::vector<char*> rawArguments, rawEnvironment;
        for (auto& argument : argv) {
            rawArguments.push_back(argument.data());
        }
        rawArguments.push_back(nullptr);
        for (auto& entry : environment_) {
            rawEnvironment.push_back(entry.data());
        }
        rawEnvironment.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (root_ + "/manager.log").c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawnp(&pid_, rawArguments[0], &actions, nullptr, rawArguments.data(), rawEnvironment.data()) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            struct stat status {};
            // Answering, whatever state it reports.
            if (::stat((runtime() + "/systemd/private").c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
                !systemctl({"is-system-running"}).out.empty()) {
                running_ = true;
                break;
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;  // could not start here
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~UserManager()
    {
        if (pid_ <= 0) {
            return;
        }
        systemctl({"stop", "crambler-helper.service"});
        // The manager stops every unit it runs when it is told to end.
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    bool running() const { return running_; }
    std::string runtime() const { return root_ + "/run"; }
    std::string log() const { return readAll(root_ + "/manager.log"); }
    Run systemctl(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), {"systemctl", "--user"});
        return runProgram(arguments, environment_);
    }
    std::string property(const std::string& unit, const std::string& name) const
    {
        std::string value = systemctl({"show", "-p", name, "--value", unit}).out;
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
            value.pop_back();
        }
        return value;
    }

private:
    std::string root_;
    std::vector<std::string> environment_;
    pid_t pid_ = -1;
    bool running_ = false;
};

}  // namespace

TEST(HelperUserUnit, TheUnitIsFoundFromTheProcessControlGroups)
{
    TemporaryFolder folder;
    const struct {
        const char* name;
        const char* lines;
        bool inUnit;
    } cases[] = {
        {"unified, under a desktop's user manager",
         "0::/user.slice/user-1000.slice/user@1000.service/app.slice/crambler-helper.service\n", true},
        {"hybrid: the manager's own hierarchy",
         "9:name=systemd:/app.slice/crambler-helper.service\n4:memory:/\n0::/\n", true},
        {"another unit", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/other.service\n", false},
        {"a unit whose name ends the same", "0::/app.slice/my-crambler-helper.service\n", false},
        {"a controller's hierarchy alone", "4:memory:/app.slice/crambler-helper.service\n0::/\n", false},
        {"a terminal's scope", "0::/user.slice/user-1000.slice/session-2.scope\n", false},
        {"nothing readable", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder / "cgroup";
        std::ofstream(file, std::ios::trunc) << c.lines;
        EXPECT_EQ(UserServiceManager::processRunsInUnit("crambler-helper.service", file), c.inUnit);
    }
    EXPECT_FALSE(UserServiceManager::processRunsInUnit("crambler-helper.service", folder / "missing"));
}

TEST(HelperUserUnit, AnUpdateRestartsTheHelperInItsUnit)
{
    if (::geteuid() != 0 || managerProgram().empty() || !inPath("unshare") || !inPath("systemctl") ||
        !std::filesystem::is_directory("/run/systemd")) {
        GTEST_SKIP() << "a user manager needs root, systemd, unshare and /run/systemd here";
    }
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "crambler-test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
    TemporaryFolder root;
    UserManager manager(root);
    if (!manager.running()) {
        GTEST_SKIP() << "no user manager could be started here: " << manager.log();
    }
    ASSERT_EQ(manager.systemctl({"start", "dbus.socket"}).status, 0) << manager.log();
    ASSERT_EQ(manager.systemctl({"start", "crambler-helper.service"}).status, 0) << manager.log();
    const std::string unit = "crambler-helper.service";
    const std::string first = manager.property(unit, "MainPID");
    ASSERT_NE(first, "0");
    ASSERT_EQ(manager.property(unit, "ActiveState"), "active");

    const QString bus = QStringLiteral("unix:path=%1/bus").arg(QString::fromStdString(manager.runtime()));
    {
        QDBusConnection connection = QDBusConnection::connectToBus(bus, QStringLiteral("user-manager-bus"));
        ASSERT_TRUE(connection.isConnected());
        DistributedNotificationCenter settings(connection);
        // The settings program of another version asks for a new helper.
        ASSERT_TRUE(settings.postNotification(QStringLiteral("com.brisvalenton.cramble.version"),
                                              {{QStringLiteral("version"), QStringLiteral("0.0.0-another")}}));
        settings.flush();

        std::string now;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000) {
            now = manager.property(unit, "MainPID");
            if (!now.empty() && now != "0" && now != first && manager.property(unit, "ActiveState") == "active") {
                break;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
        }
        EXPECT_NE(now, first) << "no new helper in the unit\n" << manager.log();
        EXPECT_NE(now, "0") << manager.log();
        EXPECT_EQ(manager.property(unit, "ActiveState"), "active");
        // The new helper is the one on the bus.
        const auto owner = connection.interface()->servicePid(DistributedNotificationCenter::kHelperBusName);
        ASSERT_TRUE(owner.isValid());
        EXPECT_EQ(std::to_string(owner.value()), now);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("user-manager-bus"));
}

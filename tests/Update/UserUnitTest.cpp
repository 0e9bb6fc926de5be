// The helper as a unit of the user's service manager, as packaged: a real
// `systemd --user` (in a mount namespace of its own, where it may take the
// machine for one booted with systemd), its socket-started session bus, and
// the helper's unit made from the template. An update's relaunch must leave
// a new helper running in that unit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "DistributedNotificationCenter.h"
#include "TemporaryFolder.h"
#include "UserManagerRig.h"
#include "UserServiceManager.h"

namespace {

bool inPath(const std::string& name)
{
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        if (::access((std::string(folder) + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// The session bus as a desktop's user manager runs it, and the helper's
// unit made from the template with this build's helper.
std::vector<std::pair<std::string, std::string>> helperUnits()
{
    std::string helper = testfiles::readText(std::string(CRAMBLE_SOURCE_DIR) + "/packaging/crambler-helper.service.in");
    const std::string placeholder = "@CRAMBLE_HELPER_PATH@";
    helper.replace(helper.find(placeholder), placeholder.size(),
                   std::string(CRAMBLE_TEST_BINARY_DIR) + "/crambler-helper");
    return {
        {"dbus.socket", "[Socket]\nListenStream=%t/bus\n"},
        {"dbus.service",
         "[Service]\nExecStart=/usr/bin/dbus-daemon --session --address=systemd: --nofork --nopidfile "
         "--systemd-activation\n"},
        {"crambler-helper.service", helper},
    };
}

// Lets the test's own bus connection answer while it waits on systemctl.
void answerTheBus() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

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
    if (::geteuid() != 0 || UserManagerRig::managerProgram().empty() || !inPath("unshare") || !inPath("systemctl") ||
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
    std::filesystem::create_directories(root / "data");
    UserManagerRig manager(root.path(), helperUnits(), UserManagerRig::Namespace::OwnChild,
                           {"XDG_DATA_HOME=" + (root / "data"), "TMPDIR=" + root.path(), "QT_QPA_PLATFORM=offscreen"});
    if (!manager.why().empty()) {
        GTEST_SKIP() << manager.why();
    }
    ASSERT_EQ(manager.systemctl({"start", "dbus.socket"}, 60, answerTheBus).status, 0) << manager.log();
    ASSERT_EQ(manager.systemctl({"start", "crambler-helper.service"}, 60, answerTheBus).status, 0) << manager.log();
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

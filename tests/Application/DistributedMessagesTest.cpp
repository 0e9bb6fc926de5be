/*
 * Sends notifications between separate connections on a real D-Bus session and checks what the
 * receiving centre hands to its observers. The tests cover payloads, the main-thread rule, the
 * wire format, removal of observers and the messages the preference communicator posts. Delivery
 * is asynchronous, so each test processes events before it judges what has arrived. The last test
 * starts a bus of its own and runs child programs on it, partly as another user, to see whose
 * messages are heard.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QThread>

#include "CRDefaultsController.h"
#include "CRPreferenceCommunicator.h"
#include "DBusSessionFixture.h"
#include "DistributedNotificationCenter.h"
#include "TemporaryFolder.h"

extern char** environ;

namespace {

struct Received {
    QString name;
    QVariantMap userInfo;
    bool onMainThread;
};

class DistributedMessages : public DBusSessionFixture {
protected:
    // Records every message that reaches a centre.
    void observe(DistributedNotificationCenter& center)
    {
        // An empty name subscribes to messages of every name. The thread is noted inside the
        // callback, the only place where it can be seen.
        center.addObserver(QString(), [this](const QString& name, const QVariantMap& userInfo) {
            received.push_back({name, userInfo, QThread::currentThread() == qApp->thread()});
        });
    }
    // In order of arrival, so comparing the result also checks the sequence.
    std::vector<QString> names() const
    {
        std::vector<QString> result;
        for (const auto& message : received) {
            result.push_back(message.name);
        }
        return result;
    }
    std::vector<Received> received;
};

}  // namespace

TEST_F(DistributedMessages, AMessageArrivesWithItsPayloadOnTheMainThread)
{
    // Sender and receiver have a connection each, so the message really crosses the bus.
    DistributedNotificationCenter sender(newConnection());
    DistributedNotificationCenter receiver(newConnection());
    observe(receiver);
    int foldersOnly = 0;
    receiver.addObserver("com.brisvalenton.cramble.folders",
                         [&](const QString&, const QVariantMap&) { ++foldersOnly; });

    const QVariantMap payload{
        {"foldersToAdd", QStringList{"/home/me/Documents", "/home/me/caf\u00e9"}},
        {"foldersToRemove", QStringList{}},
        {"flag", true},
        {"version", "1.2"},
    };
    // A message from a worker thread still reaches observers on the main thread.
    std::thread([&] { ASSERT_TRUE(sender.postNotification("com.brisvalenton.cramble.folders", payload)); }).join();
    // Sent after the worker thread has been joined, from the same connection, so it must arrive
    // second.
    ASSERT_TRUE(sender.postNotification("crambleHelperShouldQuit"));
    ASSERT_TRUE(waitFor([&] { return received.size() == 2; }));

    EXPECT_EQ(received[0].name, "com.brisvalenton.cramble.folders");
    EXPECT_EQ(received[0].userInfo.value("foldersToAdd").toStringList(),
              (QStringList{"/home/me/Documents", "/home/me/caf\u00e9"}));
    // An empty list must still arrive as a key with an empty value, not vanish from the payload.
    EXPECT_TRUE(received[0].userInfo.contains("foldersToRemove"));
    EXPECT_TRUE(received[0].userInfo.value("foldersToRemove").toStringList().isEmpty());
    EXPECT_EQ(received[0].userInfo.value("flag"), QVariant(true));
    EXPECT_EQ(received[0].userInfo.value("version").toString(), "1.2");
    EXPECT_TRUE(received[0].onMainThread);
    EXPECT_EQ(received[1].name, "crambleHelperShouldQuit");
    EXPECT_TRUE(received[1].userInfo.isEmpty());
    EXPECT_EQ(foldersOnly, 1);
}

TEST_F(DistributedMessages, TravelsAsOneSignalWithTheAgreedInterfaceMemberAndPath)
{
    // Another program sends by hand, without this code.
    QDBusConnection other = newConnection();
    DistributedNotificationCenter receiver(newConnection());
    observe(receiver);
    QDBusMessage signal = QDBusMessage::createSignal("/com/brisvalenton/cramble/DistributedNotificationCenter",
                                                     "com.brisvalenton.cramble.DistributedNotificationCenter",
                                                     "Notification");
    // The agreed arguments are a name followed by a map, which is present even when there is
    // nothing in it.
    signal << QString("com.brisvalenton.cramble.active") << QVariantMap{};
    ASSERT_TRUE(other.send(signal));
    // Messages of another shape on the same interface are left alone.
    QDBusMessage wrong = QDBusMessage::createSignal("/com/brisvalenton/cramble/DistributedNotificationCenter",
                                                    "com.brisvalenton.cramble.DistributedNotificationCenter",
                                                    "Notification");
    // A name without the map: interface, member and path all match, so only the arguments can rule
    // it out.
    wrong << QString("com.brisvalenton.cramble.visible");
    ASSERT_TRUE(other.send(wrong));
    ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
    // The wait above ends with the good message, which was sent first; the wrong one needs this
    // extra time to show up if it were let through.
    processEventsFor(100);
    EXPECT_EQ(names(), std::vector<QString>{"com.brisvalenton.cramble.active"});
}

TEST_F(DistributedMessages, ARemovedObserverHearsNothingMore)
{
    DistributedNotificationCenter sender(newConnection());
    DistributedNotificationCenter receiver(newConnection());
    int heard = 0;
    const auto token = receiver.addObserver("showHistory", [&](const QString&, const QVariantMap&) { ++heard; });
    sender.postNotification("showHistory");
    ASSERT_TRUE(waitFor([&] { return heard == 1; }));
    receiver.removeObserver(token);
    // The new observer on the same centre proves that the second message was delivered. Without
    // it, an unchanged count could just mean that nothing had arrived yet.
    observe(receiver);
    sender.postNotification("showHistory");
    ASSERT_TRUE(waitFor([&] { return received.size() == 1; }));
    EXPECT_EQ(heard, 1);
}

TEST_F(DistributedMessages, TheCommunicatorPostsOneMessagePerOperation)
{
    DistributedNotificationCenter receiver(newConnection());
    observe(receiver);
    auto& communicator = CRPreferenceCommunicator::sharedCommunicatorController();
    EXPECT_TRUE(communicator.notifyHelperShouldKeepAlive());
    EXPECT_TRUE(communicator.notifyHelperShouldQuit());
    EXPECT_TRUE(communicator.notifyHelperActiveStatusChanged());
    EXPECT_TRUE(communicator.notifyHelperShouldCheckForUpdates());
    EXPECT_TRUE(communicator.notifyAutomaticUpdatesEnabled());
    EXPECT_TRUE(communicator.notifyAutomaticUpdatesDisabled());

    // Switching update checks tells the helper too.
    TemporaryFolder folder;
    CRDefaultsController controller(folder / "defaults.plist");
    EXPECT_TRUE(controller.setCheckForUpdates(false));
    // A second controller on the same path shows that the setting reached the file and not just
    // the first object.
    EXPECT_FALSE(CRDefaultsController(folder / "defaults.plist").checkForUpdates());

    // Six calls on the communicator and one from the defaults controller, whose switch to false
    // accounts for the second crambleHelperDisableUpdates at the end.
    ASSERT_TRUE(waitFor([&] { return received.size() == 7; }));
    EXPECT_EQ(names(), (std::vector<QString>{"crambleHelperShouldKeepAlive", "crambleHelperShouldQuit",
                                             "com.brisvalenton.cramble.active", "crambleHelperShouldCheckForUpdates",
                                             "crambleHelperEnableUpdates", "crambleHelperDisableUpdates",
                                             "crambleHelperDisableUpdates"}));
    for (const auto& message : received) {
        EXPECT_TRUE(message.userInfo.isEmpty());
    }
}

namespace {

// Runs a program on the given bus, as the given user unless it is ours,
// answering the bus meanwhile; its exit status.
int runOnBus(const std::string& address, uid_t user, std::vector<std::string> arguments)
{
    if (user != ::geteuid()) {
        const std::string id = std::to_string(user);
        // The command becomes the argument of setpriv, which changes user and group, drops the
        // supplementary groups and then runs it. For user 65534, "crambler quit" turns into
        // "setpriv --reuid=65534 --regid=65534 --clear-groups -- crambler quit".
        arguments.insert(arguments.begin(),
                         {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    // Built from nothing instead of inherited, so the child knows no bus but the given one.
    // Sanitizer options are the one thing passed on from our own environment.
    std::vector<std::string> environment{"DBUS_SESSION_BUS_ADDRESS=" + address, "HOME=/", "PATH=/usr/bin:/bin",
                                         "QT_QPA_PLATFORM=offscreen"};
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) == 0) {
            environment.emplace_back(*entry);
        }
    }
    // These arrays point into the strings above, so neither vector may change from here until the
    // program has been started. Both must end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, so anything but 0 is a
    // failure.
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    QElapsedTimer timer;
    timer.start();
    // waitpid gives 0 while the child still runs. Blocking here would stop event handling in this
    // process, and a child waiting for the listener's answer could not finish.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // After 30 seconds the child is killed and then waited for, so that it does not remain as
        // a zombie.
        if (timer.elapsed() > 30000) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Death by a signal also gives -1 and cannot pass for a successful exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(DistributedMessagesOnASharedBus, OnlyMessagesOfTheOwnUserAreHeard)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "sending as another user needs root";
    }
    if (!QCoreApplication::instance()) {
        // QCoreApplication keeps a reference to argc and uses argv for as long as it exists, and
        // this one outlives the test, so all three are static.
        static int argc = 1;
        static char name[] = "crambler-test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
    // The bus lets every user in, so a message that goes unheard was held back by the listening
    // centre and not by a refused connection.
    DBusDaemon bus(DBusDaemon::Admits::EveryUser);
    ASSERT_TRUE(bus.isRunning()) << bus.error();
    // Where the helper would be: it owns its name and listens.
    QDBusConnection helperSide =
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("shared-bus-helper"));
    ASSERT_TRUE(helperSide.isConnected());
    ASSERT_TRUE(helperSide.registerService(DistributedNotificationCenter::kHelperBusName));
    // Declared outside the block because the observer writes to it; the centre is gone before the
    // connection is closed and the result compared.
    std::vector<std::string> heard;
    {
        DistributedNotificationCenter helper(helperSide);
        helper.setHearsOnlyOwnUser(true);
        helper.addObserver(QString(), [&](const QString& name, const QVariantMap&) {
            heard.push_back(name.toStdString());
        });
        const uid_t other = 65534;
        const std::string crambler = std::string(CRAMBLE_TEST_BINARY_DIR) + "/crambler";
        // The first and last senders run the same command and differ only in their user. The
        // busctl arguments spell out the signature sa{sv}: the name, a map of 1 entry, its key,
        // the value's type "as", a list of 1 element and that element.
        const struct {
            const char* name;
            uid_t user;
            std::vector<std::string> arguments;
        } senders[] = {
            {"another user's crambler", other, {crambler, "quit"}},
            {"another user's forged folders message", other,
             {"busctl", "--address=" + bus.address(), "emit", DistributedNotificationCenter::kPath,
              DistributedNotificationCenter::kInterface, DistributedNotificationCenter::kMember, "sa{sv}",
              "com.brisvalenton.cramble.folders", "1", "foldersToAdd", "as", "1", "/root"}},
            {"our own crambler", ::geteuid(), {crambler, "quit"}},
        };
        for (const auto& sender : senders) {
            SCOPED_TRACE(sender.name);
            // An exit status of 0 is required of the other user's programs too, so a sender that
            // failed to start cannot pass for one that was ignored.
            EXPECT_EQ(runOnBus(bus.address(), sender.user, sender.arguments), 0);
        }
        // Our own message is handled before its sender leaves: it is heard by now.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("shared-bus-helper"));
    // Exactly one entry: had the other user's quit been heard as well, the same name would stand
    // here twice.
    EXPECT_EQ(heard, std::vector<std::string>{"crambleHelperShouldQuit"});
}

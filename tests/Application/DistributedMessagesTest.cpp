#include <gtest/gtest.h>

#include <thread>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QThread>

#include "CRDefaultsController.h"
#include "CRPreferenceCommunicator.h"
#include "DBusSessionFixture.h"
#include "DistributedNotificationCenter.h"
#include "TemporaryFolder.h"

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
        center.addObserver(QString(), [this](const QString& name, const QVariantMap& userInfo) {
            received.push_back({name, userInfo, QThread::currentThread() == qApp->thread()});
        });
    }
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
    ASSERT_TRUE(sender.postNotification("crambleHelperShouldQuit"));
    ASSERT_TRUE(waitFor([&] { return received.size() == 2; }));

    EXPECT_EQ(received[0].name, "com.brisvalenton.cramble.folders");
    EXPECT_EQ(received[0].userInfo.value("foldersToAdd").toStringList(),
              (QStringList{"/home/me/Documents", "/home/me/caf\u00e9"}));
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
    signal << QString("com.brisvalenton.cramble.active") << QVariantMap{};
    ASSERT_TRUE(other.send(signal));
    // Messages of another shape on the same interface are left alone.
    QDBusMessage wrong = QDBusMessage::createSignal("/com/brisvalenton/cramble/DistributedNotificationCenter",
                                                    "com.brisvalenton.cramble.DistributedNotificationCenter",
                                                    "Notification");
    wrong << QString("com.brisvalenton.cramble.visible");
    ASSERT_TRUE(other.send(wrong));
    ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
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
    EXPECT_FALSE(CRDefaultsController(folder / "defaults.plist").checkForUpdates());

    ASSERT_TRUE(waitFor([&] { return received.size() == 7; }));
    EXPECT_EQ(names(), (std::vector<QString>{"crambleHelperShouldKeepAlive", "crambleHelperShouldQuit",
                                             "com.brisvalenton.cramble.active", "crambleHelperShouldCheckForUpdates",
                                             "crambleHelperEnableUpdates", "crambleHelperDisableUpdates",
                                             "crambleHelperDisableUpdates"}));
    for (const auto& message : received) {
        EXPECT_TRUE(message.userInfo.isEmpty());
    }
}

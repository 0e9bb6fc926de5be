#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QObject>

#include "CRNotificationBridge.h"
#include "DBusSessionFixture.h"

namespace {

// Stands in for the desktop's notification service on the private bus and
// keeps every notice it was asked to show.
class StandInNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notice {
        QString application;
        QString icon;
        QString title;
        QString text;
        QStringList actions;
        QVariantMap hints;
    };
    std::vector<Notice> notices;

public slots:
    // Qt derives the D-Bus signature of the method from these parameter types, so they must stay
    // as the notification interface defines them even where a value is unused. A changed type
    // would keep calls from reaching the slot.
    uint Notify(const QString& application, uint replacesId, const QString& icon, const QString& title,
                const QString& text, const QStringList& actions, const QVariantMap& hints, int timeout)
    {
        Q_UNUSED(replacesId);
        Q_UNUSED(timeout);
        notices.push_back({application, icon, title, text, actions, hints});
        // The notice's id is the count so far, which starts at 1; the notification interface does
        // not allow 0 as an id.
        return uint(notices.size());
    }
};

class NotificationBridge : public DBusSessionFixture {
protected:
    void startService()
    {
        connection_ = std::make_unique<QDBusConnection>(newConnection());
        // The object is registered before the name, so whoever sees the name taken finds an object
        // that can answer.
        ASSERT_TRUE(connection_->registerObject("/org/freedesktop/Notifications", &service,
                                                QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(connection_->registerService("org.freedesktop.Notifications"));
    }
    void TearDown() override
    {
        // The connection exists only if the test called startService.
        if (connection_) {
            connection_->unregisterService("org.freedesktop.Notifications");
            connection_->unregisterObject("/org/freedesktop/Notifications");
        }
        DBusSessionFixture::TearDown();
    }
    StandInNotificationService service;
    std::unique_ptr<QDBusConnection> connection_;
};

}  // namespace

TEST_F(NotificationBridge, EveryNoticeArrivesWithItsTitleTextAndName)
{
    startService();
    auto& bridge = CRNotificationBridge::sharedNotificationBridge();
    bridge.notifySavingsIncreasedBy(1024, 1500000);
    bridge.notifyPause();
    bridge.notifyResume();
    bridge.notifyPauseOnBattery();
    bridge.notifyResumeOnNonBatteryPowerSource();
    bridge.notifyTerminationRequested();
    // The table below is compared by position, so all six must be in before any is looked at.
    ASSERT_TRUE(waitFor([&] { return service.notices.size() == 6; }));

    const struct {
        const char* title;
        const char* text;
        const char* name;
    } expected[] = {
        {"Savings Increased", "Total savings of Crambler have increased by 1.02 KB, they are now 1.50 MB.",
         "Savings Increased"},
        {"Crambler Paused", "Crambler has been paused at user's request.", "Pause"},
        {"Crambler Resuming", "Crambler has resumed operation at user's request.", "Resume"},
        {"Crambler Paused", "Crambler has been paused this Mac is now running on battery.", "Pause"},
        {"Crambler Resuming", "This Mac is now attached to an external power source. Crambler resumes operations.",
         "Resume"},
        {"Finishing Operations", "Cramble has been asked to quit and is orderly terminating operations.",
         "Finishing Operations"},
    };
    // The two battery notices carry the names Pause and Resume just like those at the user's
    // request; only their texts tell them apart.
    for (size_t i = 0; i < 6; ++i) {
        const auto& notice = service.notices[i];
        EXPECT_EQ(notice.application, "Crambler") << i;
        EXPECT_EQ(notice.title, expected[i].title) << i;
        EXPECT_EQ(notice.text, expected[i].text) << i;
        EXPECT_EQ(notice.hints.value("x-crambler-notice").toString(), expected[i].name) << i;
        EXPECT_TRUE(notice.icon.isEmpty()) << i;
        EXPECT_TRUE(notice.actions.isEmpty()) << i;
    }
}

TEST_F(NotificationBridge, OnlyTheFourTypeCodesHaveNames)
{
    // The codes have a gap: 3 and 4 give an empty name although 5 has one, so the name cannot come
    // from counting upwards.
    const struct {
        int32_t type;
        const char* name;
    } cases[] = {{0, "Savings Increased"}, {1, "Pause"}, {2, "Resume"}, {3, ""}, {4, ""}, {5, "Finishing Operations"},
                 {-1, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(CRNotificationBridge::noticeNameForType(c.type), c.name) << c.type;
    }
}

TEST_F(NotificationBridge, WithoutAServiceThereIsNoNoticeAndNoError)
{
    // Nobody owns the service name: the call must neither block nor fail loudly.
    CRNotificationBridge::sharedNotificationBridge().notifyPause();
    // Gives the unanswered pause notice time to run its course before the service appears.
    processEventsFor(100);
    startService();
    CRNotificationBridge::sharedNotificationBridge().notifyResume();
    ASSERT_TRUE(waitFor([&] { return !service.notices.empty(); }));
    // A single notice, titled as the resume, shows that the earlier pause was dropped and not kept
    // for later delivery.
    ASSERT_EQ(service.notices.size(), 1u);
    EXPECT_EQ(service.notices[0].title, "Crambler Resuming");
}

#include "NotificationBridgeTest.moc"

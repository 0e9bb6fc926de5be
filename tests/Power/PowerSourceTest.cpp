#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QThread>

#include <atomic>
#include <map>

#include "CRClock.h"
#include "CRMenuBarController.h"
#include "CRNotificationCenter.h"
#include "CRPowerManager.h"
#include "CRSteppedClock.h"
#include "DBusSessionFixture.h"
#include "SysfsPowerSource.h"
#include "TemporaryFolder.h"
#include "UPowerPowerSource.h"

namespace {

// One supply folder of a fake /sys/class/power_supply: file name to contents.
using Supply = std::map<std::string, std::string>;

// Has to return void, because ASSERT_EQ leaves a function with a plain return. A failure ends this
// helper but not the test that called it. Each value gets a newline, as the kernel writes it.
void writeSupplies(const TemporaryFolder& root, const std::map<std::string, Supply>& supplies)
{
    for (const auto& [name, files] : supplies) {
        ASSERT_EQ(mkdir((root / name).c_str(), 0755), 0);
        for (const auto& [file, contents] : files) {
            testfiles::writeFile(root / name + "/" + file, contents + "\n");
        }
    }
}

const Supply kMainsOnline = {{"type", "Mains"}, {"online", "1"}};
const Supply kMainsOffline = {{"type", "Mains"}, {"online", "0"}};
const Supply kDischarging = {{"type", "Battery"}, {"present", "1"}, {"status", "Discharging"}};
const Supply kCharging = {{"type", "Battery"}, {"present", "1"}, {"status", "Charging"}};
const Supply kFull = {{"type", "Battery"}, {"present", "1"}, {"status", "Full"}};
// The status still says Discharging, so a reader that skips the present file would wrongly report
// a machine running on battery.
const Supply kRemoved = {{"type", "Battery"}, {"present", "0"}, {"status", "Discharging"}};
// Has no present file, and the table still expects it to count as a battery: a missing file does
// not mean that the supply is absent.
const Supply kUPSDischarging = {{"type", "UPS"}, {"status", "Discharging"}};
// Differs from kDischarging by its scope alone, which marks a battery that powers a device and not
// the machine.
const Supply kMouseBattery = {{"type", "Battery"}, {"scope", "Device"}, {"present", "1"}, {"status", "Discharging"}};
const Supply kUSBCharger = {{"type", "USB"}, {"online", "1"}};

}  // namespace

TEST(SysfsPowerSource, ReadsBatteriesAndChargersOfTheTree)
{
    // Taken together the rows give one rule: power counts as external unless a battery that powers
    // the machine is discharging and no charger is online. So one discharging battery beside a
    // full one means battery power, while a USB charger online outweighs a discharging battery.
    const struct {
        const char* what;
        std::map<std::string, Supply> supplies;
        bool hasBattery;
        bool external;
    } cases[] = {
        {"no supplies", {}, false, true},
        {"a desktop on mains", {{"AC", kMainsOnline}}, false, true},
        {"a laptop unplugged", {{"AC", kMainsOffline}, {"BAT0", kDischarging}}, true, false},
        {"a laptop without a mains folder", {{"BAT0", kDischarging}}, true, false},
        {"a laptop charging", {{"AC", kMainsOnline}, {"BAT0", kCharging}}, true, true},
        {"a full battery, mains offline", {{"AC", kMainsOffline}, {"BAT0", kFull}}, true, true},
        {"discharging while mains is online", {{"AC", kMainsOnline}, {"BAT0", kDischarging}}, true, true},
        {"a battery taken out", {{"AC", kMainsOffline}, {"BAT0", kRemoved}}, false, true},
        {"an uninterruptible supply on its battery", {{"ups", kUPSDischarging}}, true, false},
        {"one of two batteries discharging", {{"BAT0", kFull}, {"BAT1", kDischarging}}, true, false},
        {"a USB charger online", {{"BAT0", kDischarging}, {"ucsi", kUSBCharger}}, true, true},
        {"a desktop with a wireless mouse", {{"AC", kMainsOffline}, {"hid-mouse", kMouseBattery}}, false, true},
        {"a folder without a type", {{"odd", {{"status", "Discharging"}}}}, false, true},
    };
    for (const auto& row : cases) {
        // A fresh tree for each row, as folders left by the row before would count as supplies and
        // make mkdir fail on a repeated name.
        TemporaryFolder root;
        writeSupplies(root, row.supplies);
        SysfsPowerSource source(root.path());
        EXPECT_EQ(source.hasBattery(), row.hasBattery) << row.what;
        EXPECT_EQ(source.onExternalPower(), row.external) << row.what;
    }
}

TEST(SysfsPowerSource, AMissingTreeCountsAsExternalPowerWithoutBattery)
{
    SysfsPowerSource source("/nonexistent/power_supply");
    // A tree that cannot be read gives the same answers as an empty one, so a machine without this
    // folder is not taken to be on battery.
    EXPECT_FALSE(source.hasBattery());
    EXPECT_TRUE(source.onExternalPower());
}

namespace {

// Stands in for the UPower daemon on the private bus. Its objects live in a
// thread of their own, so the power source's waiting calls from the main
// thread get their answers.
class StandInUPower : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower")
    Q_PROPERTY(bool OnBattery READ onBattery)
public:
    // Atomic, since the test thread sets it while the thread of the object reads it for a bus
    // call.
    std::atomic<bool> onBatteryNow{false};
    QList<QDBusObjectPath> devices;
    bool onBattery() const { return onBatteryNow; }
public slots:
    // Qt exports a slot under its own name, so this spelling is the method name callers use on the
    // bus.
    QList<QDBusObjectPath> EnumerateDevices() { return devices; }
};

// The property names are what clients read on the bus. The values are set in the constructor and
// have no setter, so the other thread can read them without a lock.
class StandInUPowerDevice : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower.Device")
    Q_PROPERTY(uint Type READ type)
    Q_PROPERTY(bool IsPresent READ isPresent)
    Q_PROPERTY(bool PowerSupply READ powerSupply)
public:
    StandInUPowerDevice(uint type, bool present, bool powerSupply)
        : type_(type), present_(present), powerSupply_(powerSupply)
    {
    }
    uint type() const { return type_; }
    bool isPresent() const { return present_; }
    bool powerSupply() const { return powerSupply_; }

private:
    uint type_;
    bool present_;
    bool powerSupply_;
};

// The table rows fill this by position, so the order of the fields matters: {2, true, false} is a
// battery that is present but does not power the machine. In the rows 1 is line power, 2 a battery
// and 3 an uninterruptible supply.
struct Device {
    uint type;
    bool present;
    bool powerSupply;
};

}  // namespace

class UPowerSource : public DBusSessionFixture {
protected:
    void startService()
    {
        thread_.start();
        connection_ = std::make_unique<QDBusConnection>(newConnection());
        // An object can be moved to another thread only from the one it lives in, so this happens
        // here, before calls can reach it.
        service.moveToThread(&thread_);
        ASSERT_TRUE(connection_->registerObject("/org/freedesktop/UPower", &service,
                                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        // The name comes last: a client that finds the service on the bus then also finds its
        // object.
        ASSERT_TRUE(connection_->registerService("org.freedesktop.UPower"));
    }
    // The daemon's devices from now on, each at a path of its own.
    void setDevices(const std::vector<Device>& devices)
    {
        QList<QDBusObjectPath> paths;
        for (const Device& device : devices) {
            // The number is the count of devices made so far in the test and does not start again
            // with each call. The first row with a device gets battery_0, the next row battery_1
            // and battery_2, so a path is not registered twice.
            const QString path = QString("/org/freedesktop/UPower/devices/battery_%1").arg(devices_.size());
            // Devices of earlier rows are kept as well, since they stay registered on the
            // connection until TearDown.
            devices_.push_back(std::make_unique<StandInUPowerDevice>(device.type, device.present, device.powerSupply));
            devices_.back()->moveToThread(&thread_);
            ASSERT_TRUE(connection_->registerObject(path, devices_.back().get(), QDBusConnection::ExportAllProperties));
            paths << QDBusObjectPath(path);
        }
        service.devices = paths;  // read only while the main thread waits for a call
    }
    // Changes "OnBattery" and tells the bus, as the daemon does.
    void setOnBattery(bool onBattery)
    {
        // The value changes before the signal goes out, so a receiver that asks back at once gets
        // the new one.
        service.onBatteryNow = onBattery;
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/UPower", "org.freedesktop.DBus.Properties",
                                                         "PropertiesChanged");
        // The signal is built by hand, because Qt does not send PropertiesChanged for exported
        // properties. Its arguments are the interface, the changed values and the names of
        // properties without a value, here none.
        signal << QString("org.freedesktop.UPower") << QVariantMap{{"OnBattery", onBattery}} << QStringList();
        connection_->send(signal);
    }
    void TearDown() override
    {
        // There is no connection in a test that did not call startService. UnregisterTree also
        // takes away the device paths below the main one.
        if (connection_) {
            connection_->unregisterService("org.freedesktop.UPower");
            connection_->unregisterObject("/org/freedesktop/UPower", QDBusConnection::UnregisterTree);
        }
        thread_.quit();
        thread_.wait();
        DBusSessionFixture::TearDown();
    }

    StandInUPower service;
    std::vector<std::unique_ptr<StandInUPowerDevice>> devices_;
    QThread thread_;
    std::unique_ptr<QDBusConnection> connection_;
};

TEST_F(UPowerSource, FollowsOnBattery)
{
    startService();
    UPowerPowerSource source(newConnection());
    ASSERT_TRUE(UPowerPowerSource::serviceAvailable(newConnection()));
    EXPECT_TRUE(source.onExternalPower());
    // No signal is sent here, so the changed answer has to come from asking the service again and
    // not from a remembered value.
    service.onBatteryNow = true;
    EXPECT_FALSE(source.onExternalPower());
}

TEST_F(UPowerSource, WithoutTheServiceNothingIsAvailableAndPowerCountsAsExternal)
{
    EXPECT_FALSE(UPowerPowerSource::serviceAvailable(newConnection()));
    UPowerPowerSource source(newConnection());
    EXPECT_TRUE(source.onExternalPower());
    EXPECT_FALSE(source.hasBattery());
}

TEST_F(UPowerSource, HasBatteryOnlyForSourcesThatPowerTheMachine)
{
    const struct {
        const char* what;
        std::vector<Device> devices;
        bool hasBattery;
    } cases[] = {
        {"no devices", {}, false},
        {"line power only", {{1, true, true}}, false},
        {"a laptop battery", {{1, true, true}, {2, true, true}}, true},
        {"a battery taken out", {{2, false, true}}, false},
        {"an uninterruptible supply", {{3, true, true}}, true},
        {"a wireless mouse", {{2, true, false}}, false},
    };
    startService();
    for (const auto& row : cases) {
        setDevices(row.devices);
        // A new source for each row, so that no answer can rest on the devices of the row before.
        UPowerPowerSource source(newConnection());
        EXPECT_EQ(source.hasBattery(), row.hasBattery) << row.what;
    }
}

TEST_F(UPowerSource, TellsOfAChangeOfOnBatteryAtOnce)
{
    startService();
    UPowerPowerSource source(newConnection());
    int changes = 0;
    source.setChangeHandler([&] { ++changes; });
    setOnBattery(true);
    ASSERT_TRUE(waitFor([&] { return changes == 1; }));
    EXPECT_FALSE(source.onExternalPower());
}

// UPower's signal makes the monitor act before its next poll.
TEST_F(UPowerSource, AChangeOfOnBatteryPausesAndResumesAtOnce)
{
    startService();
    CRSteppedClock clock(1000.0);
    CRClock::setCurrent(&clock);
    {
        // The block ends the manager first and then the status item it points to, both before the
        // clock is taken away below.
        CRNotificationCenter center;
        std::vector<std::string> notices;
        CRMenuBarController::Links itemLinks;
        itemLinks.statusNotifications = &center;
        itemLinks.totalSavings = [] { return uint64_t(0); };
        // The links for pausing and resuming stay unset, as this test looks at paused() and the
        // notices.
        itemLinks.openPreferencePane = [] {};
        CRMenuBarController statusItem(itemLinks);
        CRPowerManager::Links links;
        links.helperActive = [] { return true; };
        links.statusItem = &statusItem;
        links.notifyPauseOnBattery = [&] { notices.push_back("battery"); };
        links.notifyResumeOnNonBatteryPowerSource = [&] { notices.push_back("mains"); };
        CRPowerManager manager(std::make_unique<UPowerPowerSource>(newConnection()), links);
        manager.startMonitoringPowerSource();

        setOnBattery(true);
        EXPECT_TRUE(waitFor([&] { return statusItem.paused(); }));
        setOnBattery(false);
        EXPECT_TRUE(waitFor([&] { return !statusItem.paused(); }));
        // One notice for each change: acting twice on the same signal would show up here.
        EXPECT_EQ(notices, (std::vector<std::string>{"battery", "mains"}));
        // Acting on a signal must not arm a second poll beside the waiting one.
        EXPECT_EQ(clock.pendingTimers(), 1u) << "still one poll armed";
    }
    CRClock::setCurrent(nullptr);
}

#include "PowerSourceTest.moc"

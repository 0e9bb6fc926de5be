/*
 * Asks UPower over D-Bus with blocking calls and keeps no answers between them. property() is the
 * common path for single values and turns every failure into an invalid QVariant, which the
 * callers read as no battery or as external power. Change signals arrive separately and only
 * prompt the handler, without passing a value on.
 */
#include "UPowerPowerSource.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

namespace {

constexpr uint kTypeBattery = 2;
constexpr uint kTypeUPS = 3;

}  // namespace

bool UPowerPowerSource::serviceAvailable(const QDBusConnection& bus)
{
    if (!bus.isConnected() || !bus.interface()) {
        return false;
    }
    if (bus.interface()->isServiceRegistered(kService)) {
        return true;
    }
    // A service that is not running still counts if the bus can start it, which a later method
    // call to it then does.
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(kService);
}

UPowerPowerSource::UPowerPowerSource(const QDBusConnection& bus) : bus_(bus)
{
    bus_.connect(kService, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
                 SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
}

QVariant UPowerPowerSource::property(const QString& path, const QString& interface, const QString& name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, "org.freedesktop.DBus.Properties", "Get");
    call << interface << name;
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeout);
    // An error or a timeout ends here. The invalid result converts to 0 or false, so a device that
    // fails to answer is not counted as a battery.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    // Get wraps its value in a D-Bus variant, which has to be opened before the value can be
    // converted.
    return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
}

bool UPowerPowerSource::hasBattery()
{
    const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "EnumerateDevices");
    const QDBusReply<QList<QDBusObjectPath>> devices = bus_.call(call, QDBus::Block, kCallTimeout);
    if (!devices.isValid()) {
        return false;
    }
    // Each device costs three blocking calls after the enumeration: two devices without a match
    // make 1 + 2 * 3 = 7, each with its own timeout. The first match ends the loop.
    for (const QDBusObjectPath& device : devices.value()) {
        const QVariant type = property(device.path(), kDeviceInterface, "Type");
        const QVariant present = property(device.path(), kDeviceInterface, "IsPresent");
        // A mouse's or a keyboard's battery does not power the machine.
        const QVariant powerSupply = property(device.path(), kDeviceInterface, "PowerSupply");
        const uint kind = type.toUInt();
        if ((kind == kTypeBattery || kind == kTypeUPS) && present.toBool() && powerSupply.toBool()) {
            return true;
        }
    }
    return false;
}

bool UPowerPowerSource::onExternalPower()
{
    const QVariant onBattery = property(kPath, kInterface, "OnBattery");
    // Only a valid true means battery; a failed query counts as external power.
    return !(onBattery.isValid() && onBattery.toBool());
}

void UPowerPowerSource::setChangeHandler(std::function<void()> handler)
{
    changeHandler_ = std::move(handler);
}

void UPowerPowerSource::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                          const QStringList& invalidated)
{
    // A changed property may come with its new value or only by name in the invalidated list, so
    // both are searched. The value is not read here; the handler has to ask onExternalPower() for
    // it.
    if (interface != kInterface || !(changed.contains("OnBattery") || invalidated.contains("OnBattery"))) {
        return;
    }
    if (changeHandler_) {
        changeHandler_();
    }
}

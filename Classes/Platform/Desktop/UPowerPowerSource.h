#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "PowerSource.h"

// UPower's view of the power sources: the daemon's "OnBattery" property,
// its devices of type battery (2) or UPS (3) that power the machine, and the PropertiesChanged
// signal that tells of a change at once. Calls wait at most kCallTimeout.
class UPowerPowerSource : public QObject, public PowerSource {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.UPower";
    static constexpr const char* kPath = "/org/freedesktop/UPower";
    static constexpr const char* kInterface = "org.freedesktop.UPower";
    static constexpr const char* kDeviceInterface = "org.freedesktop.UPower.Device";
    static constexpr int kCallTimeout = 2000;  // milliseconds

    // Whether the service runs on the bus or the bus can start it.
    static bool serviceAvailable(const QDBusConnection& bus);

    // The system bus in the product; tests pass a private bus.
    explicit UPowerPowerSource(const QDBusConnection& bus);

    bool hasBattery() override;
    bool onExternalPower() override;
    void setChangeHandler(std::function<void()> handler) override;

private slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    QVariant property(const QString& path, const QString& interface, const QString& name);

    QDBusConnection bus_;
    std::function<void()> changeHandler_;
};

/*
 * Chooses the source for this machine, and gives the base class a handler setter that drops its
 * argument, so polling sources need not override it.
 */
#include "PowerSource.h"

#include <QDBusConnection>

#include "SysfsPowerSource.h"
#include "UPowerPowerSource.h"

PowerSource::~PowerSource() = default;

void PowerSource::setChangeHandler(std::function<void()>) {}

std::unique_ptr<PowerSource> PowerSource::systemPowerSource()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (UPowerPowerSource::serviceAvailable(bus)) {
        return std::make_unique<UPowerPowerSource>(bus);
    }
    return std::make_unique<SysfsPowerSource>();
}

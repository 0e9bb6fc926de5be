#pragma once

#include <functional>
#include <memory>
#include <string>

// Where the helper learns whether the machine has a battery (or an
// uninterruptible supply) and whether it draws external power now. The
// product asks UPower when it runs and reads /sys/class/power_supply
// otherwise.
class PowerSource {
public:
    virtual ~PowerSource();

    // The machine has a battery or an uninterruptible supply that is present.
    virtual bool hasBattery() = 0;
    // False only when the machine runs from its battery; a machine whose
    // sources cannot be read counts as on external power.
    virtual bool onExternalPower() = 0;
    // Called on the main thread when the source learns of a change without
    // being asked (UPower's property signal); polling sources never call it.
    virtual void setChangeHandler(std::function<void()> handler);

    // UPower on the system bus when it runs or can be started, else the
    // power-supply folder of /sys.
    static std::unique_ptr<PowerSource> systemPowerSource();
};

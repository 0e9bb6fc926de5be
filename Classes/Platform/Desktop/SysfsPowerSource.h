#pragma once

#include <string>

#include "PowerSource.h"

// The kernel's power-supply folder: one folder per supply with "type"
// ("Battery", "UPS", "Mains", "USB"...), "present", "status" of a battery
// ("Discharging", "Charging", "Full"...), "online" of a charger, and
// "scope" "Device" for the batteries of a mouse or a keyboard, which do not
// count. It sends no events, so the caller polls.
class SysfsPowerSource : public PowerSource {
public:
    static constexpr const char* kDefaultRoot = "/sys/class/power_supply";

    explicit SysfsPowerSource(std::string root = kDefaultRoot);

    bool hasBattery() override;
    // On battery when a present battery discharges and no other supply is
    // online.
    bool onExternalPower() override;

private:
    std::string root_;
};

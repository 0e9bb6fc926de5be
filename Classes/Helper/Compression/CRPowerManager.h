#pragma once

#include <functional>
#include <memory>

#include <QMetaObject>

#include "CRClock.h"
#include "PowerSource.h"

class CRMenuBarController;

// Pauses the helper while the machine runs on battery and resumes it when
// external power comes back, through the status item as the user's pause
// switch would, with a desktop notice. A pause the user chose stays: only
// the monitor's own pause is lifted by external power. Polls every 10 seconds on the main
// thread, and at once when the power source reports a change.
class CRPowerManager {
public:
    static constexpr double kPollingInterval = 10.0;

    // What the monitor reaches outside itself; an empty member takes the
    // product's own (the shared settings, the shared status item, the
    // desktop notices).
    struct Links {
        std::function<bool()> helperActive;
        CRMenuBarController* statusItem = nullptr;
        std::function<void()> notifyPauseOnBattery;
        std::function<void()> notifyResumeOnNonBatteryPowerSource;
    };

    // Made on first use over the system's power source.
    static CRPowerManager& sharedPowerManager();

    explicit CRPowerManager(std::unique_ptr<PowerSource> source);
    CRPowerManager(std::unique_ptr<PowerSource> source, Links links);
    ~CRPowerManager();
    CRPowerManager(const CRPowerManager&) = delete;
    CRPowerManager& operator=(const CRPowerManager&) = delete;

    // Asked once at start-up: polling is worth it only with a battery.
    bool hasBattery();
    bool connectedToPowerSource();

    void startMonitoringPowerSource();
    void stopMonitoringPowerSource();
    // One poll; it arms the next.
    void monitorPowerSource();

    // The external-power state as last acted upon.
    bool currentlyConnectedToPowerSource() const { return currentlyConnectedToPowerSource_; }
    bool monitoring() const { return pendingPoll_ != 0; }
    // The pause in force is the monitor's own (on battery), not the user's.
    bool pausedForBattery() const { return pausedForBattery_; }

private:
    void statusItemPausedChanged();

    std::unique_ptr<PowerSource> source_;
    Links links_;
    bool currentlyConnectedToPowerSource_ = true;
    CRClock::TimerId pendingPoll_ = 0;
    // The pause now in force is the monitor's own, so external power may
    // lift it; a pause or resume by the user clears it.
    bool pausedForBattery_ = false;
    bool changingStatusItem_ = false;
    QMetaObject::Connection pausedConnection_;
};

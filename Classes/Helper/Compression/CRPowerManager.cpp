/*
 * Compares the external-power state at each poll with the state last acted on, and pauses or
 * resumes the status item when the two differ. Each poll arms the next one, and a change reported
 * by the source runs the same poll early. The manager marks a pause as its own when it makes it. A
 * paused signal that arrives outside its own calls clears that mark, so external power then no
 * longer lifts the pause.
 */
#include "CRPowerManager.h"

#include "CRDefaultsController.h"
#include "CRMenuBarController.h"
#include "CRNotificationBridge.h"

CRPowerManager& CRPowerManager::sharedPowerManager()
{
    static CRPowerManager* manager = new CRPowerManager(PowerSource::systemPowerSource());
    return *manager;
}

CRPowerManager::CRPowerManager(std::unique_ptr<PowerSource> source) : CRPowerManager(std::move(source), Links()) {}

CRPowerManager::CRPowerManager(std::unique_ptr<PowerSource> source, Links links)
    : source_(std::move(source)), links_(std::move(links))
{
    if (!links_.helperActive) {
        // As last loaded: the settings' owner reloads them when told to.
        links_.helperActive = [] { return CRDefaultsController::sharedDefaultsController().helperActive(); };
    }
    if (!links_.statusItem) {
        links_.statusItem = &CRMenuBarController::sharedMenuBarController();
    }
    if (!links_.notifyPauseOnBattery) {
        links_.notifyPauseOnBattery = [] { CRNotificationBridge::sharedNotificationBridge().notifyPauseOnBattery(); };
    }
    if (!links_.notifyResumeOnNonBatteryPowerSource) {
        links_.notifyResumeOnNonBatteryPowerSource = [] {
            CRNotificationBridge::sharedNotificationBridge().notifyResumeOnNonBatteryPowerSource();
        };
    }
    pausedConnection_ = QObject::connect(links_.statusItem, &CRMenuBarController::pausedChanged,
                                         [this] { statusItemPausedChanged(); });
    // A change the source reports itself is acted on at once instead of at
    // the next poll; it never starts polling that was not asked for.
    source_->setChangeHandler([this] {
        if (monitoring()) {
            monitorPowerSource();
        }
    });
}

CRPowerManager::~CRPowerManager()
{
    // The change handler, the signal connection and the armed timer each hold this object's
    // pointer, so all three are undone before its members go.
    source_->setChangeHandler({});
    QObject::disconnect(pausedConnection_);
    stopMonitoringPowerSource();
}

bool CRPowerManager::hasBattery()
{
    return source_->hasBattery();
}

bool CRPowerManager::connectedToPowerSource()
{
    return source_->onExternalPower();
}

void CRPowerManager::startMonitoringPowerSource()
{
    stopMonitoringPowerSource();
    // The first poll runs at once. The stored state starts as connected, so a start on battery
    // already counts as a change and pauses an active helper.
    monitorPowerSource();
}

void CRPowerManager::stopMonitoringPowerSource()
{
    if (pendingPoll_ != 0) {
        CRClock::current().cancel(pendingPoll_);
        pendingPoll_ = 0;
    }
}

void CRPowerManager::monitorPowerSource()
{
    const bool active = links_.helperActive();
    const bool connected = connectedToPowerSource();
    // While the helper is inactive the new state is not stored, so the change is still pending.
    // Unplugged during that time, the stored value stays true and the measured one is false, and
    // the first poll after activation pauses.
    if (active && connected != currentlyConnectedToPowerSource_) {
        currentlyConnectedToPowerSource_ = connected;
        CRMenuBarController& statusItem = *links_.statusItem;
        const bool paused = statusItem.appStatus() == CRMenuBarController::kPaused;
        // The signal is delivered during pause() and resume() themselves; this flag keeps
        // statusItemPausedChanged from taking it for the user's doing.
        changingStatusItem_ = true;
        if (connected && paused && pausedForBattery_) {
            statusItem.resume();
            pausedForBattery_ = false;
            // When power is lost during a user's pause, neither branch runs and pausedForBattery_
            // stays false, so plugging in again leaves that pause alone.
            links_.notifyResumeOnNonBatteryPowerSource();
        } else if (!connected && !paused) {
            statusItem.pause();
            pausedForBattery_ = true;
            links_.notifyPauseOnBattery();
        }
        changingStatusItem_ = false;
    }
    // One poll armed at a time, also when a reported change ran this early.
    stopMonitoringPowerSource();
    pendingPoll_ = CRClock::current().scheduleOnMainThread(kPollingInterval, [this] {
        // The timer has fired, so its id is dropped before the poll, which would otherwise cancel
        // a spent one.
        pendingPoll_ = 0;
        monitorPowerSource();
    });
}

void CRPowerManager::statusItemPausedChanged()
{
    if (!changingStatusItem_) {
        pausedForBattery_ = false;
    }
}

/*
 * Drives the power monitor through plugging and unplugging without real waiting and without
 * reading the machine's own supplies. A test rewrites small files in a temporary tree, advances
 * the stepped clock by one polling interval and compares the list of callbacks that ran. The
 * status item's links and the monitor's notices write into the same list, so their order and their
 * absence are checked together. Monitoring has to be started before a poll can notice anything.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "CRClock.h"
#include "CRMenuBarController.h"
#include "CRNotificationCenter.h"
#include "CRPowerManager.h"
#include "CRSteppedClock.h"
#include "SysfsPowerSource.h"
#include "TemporaryFolder.h"

namespace {

// A laptop as /sys shows it, whose charger the test plugs and unplugs, and
// the monitor polling it through a stepped clock into a status item of its
// own. What the status item and the notices are told is written down.
class PowerManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock is made current before the objects that may ask for the time or arm a timer
        // are built.
        CRClock::setCurrent(&clock);
        mkdir((root / "AC").c_str(), 0755);
        mkdir((root / "BAT0").c_str(), 0755);
        testfiles::writeFile(root / "AC/type", "Mains\n");
        testfiles::writeFile(root / "BAT0/type", "Battery\n");
        testfiles::writeFile(root / "BAT0/present", "1\n");
        // Starts on mains, so that the first unplug in a test is a real change.
        plugIn();

        CRMenuBarController::Links itemLinks;
        itemLinks.statusNotifications = &center;
        itemLinks.totalSavings = [] { return uint64_t(0); };
        itemLinks.pauseApp = [this] { calls.push_back("pauseApp"); };
        itemLinks.resumeApp = [this] { calls.push_back("resumeApp"); };
        // Recorded apart from notifyPauseOnBattery: the lists the tests expect do not hold it, so
        // a pause caused by the battery must not give this notice too.
        itemLinks.notifyPause = [this] { calls.push_back("notifyPause"); };
        itemLinks.notifyResume = [this] { calls.push_back("notifyResume"); };
        itemLinks.openPreferencePane = [] {};
        statusItem = std::make_unique<CRMenuBarController>(itemLinks);

        CRPowerManager::Links links;
        // Asked through a function, so a test can flip helperActive while the monitor is running.
        links.helperActive = [this] { return helperActive; };
        links.statusItem = statusItem.get();
        links.notifyPauseOnBattery = [this] { calls.push_back("notifyPauseOnBattery"); };
        links.notifyResumeOnNonBatteryPowerSource = [this] { calls.push_back("notifyResumeOnNonBatteryPowerSource"); };
        manager = std::make_unique<CRPowerManager>(std::make_unique<SysfsPowerSource>(root.path()), links);
    }
    void TearDown() override
    {
        // The manager holds a plain pointer to the status item and so goes first. Both are gone
        // before the clock is taken away.
        manager.reset();
        statusItem.reset();
        CRClock::setCurrent(nullptr);
    }
    void plugIn()
    {
        testfiles::writeFile(root / "AC/online", "1\n");
        testfiles::writeFile(root / "BAT0/status", "Charging\n");
    }
    void unplug()
    {
        testfiles::writeFile(root / "AC/online", "0\n");
        testfiles::writeFile(root / "BAT0/status", "Discharging\n");
    }
    // Lets one polling period pass, and hands back what was done in it.
    std::vector<std::string> poll()
    {
        // Emptied first, so calls that a test caused itself, for example through togglePause, do
        // not show up in the result.
        calls.clear();
        clock.advance(CRPowerManager::kPollingInterval);
        return calls;
    }

    CRSteppedClock clock{1000.0};
    TemporaryFolder root;
    CRNotificationCenter center;
    bool helperActive = true;
    std::vector<std::string> calls;
    std::unique_ptr<CRMenuBarController> statusItem;
    std::unique_ptr<CRPowerManager> manager;
};

using Calls = std::vector<std::string>;

}  // namespace

TEST_F(PowerManager, UnpluggingPausesWithinOnePollAndPluggingInResumes)
{
    EXPECT_TRUE(manager->hasBattery());
    manager->startMonitoringPowerSource();
    // Starting on mains is no change, so nothing may be called.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(clock.delayOfNextTimer(), 10.0);

    unplug();
    // The order counts: the pause comes before the notice about it.
    EXPECT_EQ(poll(), (Calls{"pauseApp", "notifyPauseOnBattery"}));
    EXPECT_TRUE(statusItem->paused());
    EXPECT_EQ(statusItem->statusTitle(), "Status: Paused");
    EXPECT_FALSE(manager->currentlyConnectedToPowerSource());
    EXPECT_EQ(poll(), Calls{}) << "still on battery: nothing more";

    plugIn();
    EXPECT_EQ(poll(), (Calls{"resumeApp", "notifyResumeOnNonBatteryPowerSource"}));
    EXPECT_FALSE(statusItem->paused());
    EXPECT_EQ(clock.pendingTimers(), 1u) << "one poll armed at a time";
}

TEST_F(PowerManager, ThePauseOfTheUserOutlastsBatteryAndMains)
{
    manager->startMonitoringPowerSource();
    statusItem->togglePause();
    unplug();
    EXPECT_EQ(poll(), Calls{}) << "already paused: no second pause, no notice";
    plugIn();
    EXPECT_EQ(poll(), Calls{}) << "external power does not lift the user's pause";
    EXPECT_TRUE(statusItem->paused());
}

TEST_F(PowerManager, APauseOnBatteryThatTheUserRenewedStaysOnMains)
{
    manager->startMonitoringPowerSource();
    unplug();
    poll();
    statusItem->togglePause();  // resumed by hand on battery
    // The item is paused as it was before the two toggles, but the pause now belongs to the user.
    // Looking at paused() alone could not tell the two cases apart.
    statusItem->togglePause();  // and paused by hand again
    plugIn();
    EXPECT_EQ(poll(), Calls{});
    EXPECT_TRUE(statusItem->paused());
}

TEST_F(PowerManager, AResumeByHandOnBatteryHoldsUntilTheNextUnplugging)
{
    manager->startMonitoringPowerSource();
    unplug();
    poll();
    statusItem->togglePause();
    EXPECT_FALSE(statusItem->paused());
    // The monitor acts on a change of the power source, not on the state of being on battery;
    // otherwise each poll would undo the user's choice.
    EXPECT_EQ(poll(), Calls{}) << "not paused again while still on battery";

    plugIn();
    EXPECT_EQ(poll(), Calls{}) << "nothing to resume";
    unplug();
    EXPECT_EQ(poll(), (Calls{"pauseApp", "notifyPauseOnBattery"}));
}

TEST_F(PowerManager, WhileSwitchedOffChangesWaitUntilItIsOnAgain)
{
    manager->startMonitoringPowerSource();
    helperActive = false;
    unplug();
    EXPECT_EQ(poll(), Calls{});
    EXPECT_TRUE(manager->currentlyConnectedToPowerSource()) << "the change is not recorded";

    helperActive = true;
    // Since the unplugging was not recorded while switched off, this poll still compares battery
    // with external power and acts. It also shows that polling went on in the meantime.
    EXPECT_EQ(poll(), (Calls{"pauseApp", "notifyPauseOnBattery"}));
}

TEST_F(PowerManager, StoppingCancelsThePollAndStartingTwiceArmsOne)
{
    manager->startMonitoringPowerSource();
    manager->startMonitoringPowerSource();
    EXPECT_EQ(clock.pendingTimers(), 1u);
    manager->stopMonitoringPowerSource();
    EXPECT_EQ(clock.pendingTimers(), 0u);
    unplug();
    EXPECT_EQ(poll(), Calls{});
    EXPECT_FALSE(statusItem->paused());
}

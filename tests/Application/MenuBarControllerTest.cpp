/*
 * Drives the menu bar controller without a tray or a desktop and checks the titles, images and
 * outward calls it produces. Status notifications go in through a private centre and time through
 * a stepped clock, so animation frames appear exactly when a test advances it. Pausing, resuming
 * and opening the pane leave through the links, which write into one list and so show their order.
 * The cases cover how analysis, compression, pausing and hiding overlap, since each may begin or
 * end while another lasts.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include <vector>

#include "CRClock.h"
#include "CRMenuBarController.h"
#include "CRMessageNames.h"
#include "CRNotificationCenter.h"
#include "CRSteppedClock.h"

namespace {

// A controller with its own notification centre and stepped clock; every
// call it makes outside itself is written down in order.
class MenuBarController : public ::testing::Test {
protected:
    void SetUp() override
    {
        CRClock::setCurrent(&clock);
        makeController();
    }
    // A fresh controller, for each row of a table.
    void makeController()
    {
        // The old controller goes before the new one is built, so that two never listen to the
        // same centre. The recorded calls and the savings are not reset here.
        controller.reset();
        CRMenuBarController::Links links;
        links.statusNotifications = &center;
        // Reads the field when asked, so a test can change savings after the controller is built.
        links.totalSavings = [this] { return savings; };
        links.pauseApp = [this] { calls.push_back("pauseApp"); };
        links.resumeApp = [this] { calls.push_back("resumeApp"); };
        links.notifyPause = [this] { calls.push_back("notifyPause"); };
        links.notifyResume = [this] { calls.push_back("notifyResume"); };
        links.openPreferencePane = [this] { calls.push_back("openPreferencePane"); };
        controller = std::make_unique<CRMenuBarController>(links);
    }
    void TearDown() override
    {
        // The controller is destroyed while the stepped clock is still the current one, and the
        // clock is unset after it.
        controller.reset();
        CRClock::setCurrent(nullptr);
    }
    void post(const char* name) { center.postNotification(name); }

    // The images shown over one period of the animation, sampled between frames.
    QStringList framesOverOnePeriod()
    {
        QStringList frames;
        // The samples fall 0.05, 0.15, 0.25, 0.35 and 0.45 after the start, in the middle of each
        // 0.1 slot, so rounding cannot decide which frame is seen.
        for (double step : {0.05, 0.1, 0.1, 0.1, 0.1}) {
            clock.advance(step);
            frames << controller->imageName();
        }
        return frames;
    }

    CRSteppedClock clock{1000.0};
    CRNotificationCenter center;
    uint64_t savings = 0;
    std::vector<std::string> calls;
    std::unique_ptr<CRMenuBarController> controller;
};

// The fifth sample shows the first image again, which is how one list can prove that the animation
// wraps.
const QStringList kAnimation = {"menubar-cramble-normal-a1", "menubar-cramble-normal-a2", "menubar-cramble-normal-a3",
                                "menubar-cramble-normal-a4", "menubar-cramble-normal-a1"};

}  // namespace

TEST_F(MenuBarController, StartsIdleWithTheMenuInOrder)
{
    EXPECT_FALSE(controller->visible());
    EXPECT_EQ(controller->appStatus(), CRMenuBarController::kIdle);
    // Positions matter as well as texts: later tests look up the savings at 0 and the status at 1.
    EXPECT_EQ(controller->menuTitles(),
              QStringList({"Savings: 0 b", "Status: Idle", "Pause", "", "Open Crambler"}));
    EXPECT_EQ(controller->imageName(), "menubar-cramble-normal");
    EXPECT_EQ(controller->alternateImageName(), "menubar-cramble-clicked");
    EXPECT_EQ(controller->toolTip(), "Crambler Menu");
    EXPECT_EQ(controller->trayIcon(), nullptr) << "no application object, so no tray";
}

// Each row: the status notifications posted in order, then the status shown.
TEST_F(MenuBarController, StatusNotificationsGiveTheStatusShown)
{
    const struct {
        std::vector<const char*> posted;
        const char* status;
    } cases[] = {
        {{}, "Status: Idle"},
        {{"analysisStarted"}, "Status: Analyzing"},
        {{"analysisStarted", "analysisEnded"}, "Status: Idle"},
        {{"compressionStarted"}, "Status: Compressing"},
        {{"compressionStarted", "compressionEnded"}, "Status: Idle"},
        // Compression ends while an analysis still runs.
        {{"analysisStarted", "compressionStarted", "compressionEnded"}, "Status: Analyzing"},
        // An analysis ends while compressing.
        {{"compressionStarted", "analysisStarted", "analysisEnded"}, "Status: Compressing"},
        {{"analysisStarted", "compressionStarted", "analysisEnded", "compressionEnded"}, "Status: Idle"},
        {{"someOtherNotification"}, "Status: Idle"},
    };
    for (const auto& row : cases) {
        // Each row starts from a new controller, as a status left by the row before would change
        // the result.
        makeController();
        for (const char* name : row.posted) {
            post(name);
        }
        EXPECT_EQ(controller->statusTitle(), row.status) << "after " << row.posted.size() << " notifications";
        EXPECT_EQ(controller->menuTitles().at(1), row.status);
    }
}

TEST_F(MenuBarController, StatusTextsOfEveryValue)
{
    // Only 2, 3 and 4 have a text of their own. The value 1 is Idle, and so are those outside the
    // range, tried here with 0, 5 and -1.
    const struct {
        int32_t status;
        const char* text;
    } cases[] = {{0, "Idle"}, {1, "Idle"}, {2, "Paused"}, {3, "Analyzing"}, {4, "Compressing"}, {5, "Idle"}, {-1, "Idle"}};
    for (const auto& row : cases) {
        EXPECT_EQ(CRMenuBarController::textForStatus(row.status), row.text) << row.status;
    }
}

TEST_F(MenuBarController, AnimatesWhileCompressingAndStopsAfter)
{
    post(CRMessageNames::kCompressionStarted);
    EXPECT_EQ(framesOverOnePeriod(), kAnimation);
    // The samples above ended at 0.45, so this brings the time to 0.80 and the next ones fall
    // between 0.85 and 1.25.
    clock.advance(0.35);  // to the start of the next round
    EXPECT_EQ(framesOverOnePeriod(), kAnimation) << "the animation goes round";

    post(CRMessageNames::kCompressionEnded);
    EXPECT_EQ(controller->imageName(), "menubar-cramble-normal");
    // Stopping has to cancel the calls already armed as well as change the image, or a late frame
    // would replace the normal image during the next two seconds.
    EXPECT_EQ(controller->pendingDelayedCalls(), 0u);
    clock.advance(2.0);
    EXPECT_EQ(controller->imageName(), "menubar-cramble-normal");
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(MenuBarController, ArmsABoundedNumberOfCallsWhileAnimatingForLong)
{
    post(CRMessageNames::kCompressionStarted);
    clock.advance(60.0);
    // A minute holds a great many frames. The bound shows that calls are armed a round at a time
    // and do not pile up with the time spent animating.
    EXPECT_LE(controller->pendingDelayedCalls(), 5u);
    EXPECT_LE(clock.pendingTimers(), 5u);
}

TEST_F(MenuBarController, PauseByTheUserStopsTheAnimationAndRemembersTheStatus)
{
    post(CRMessageNames::kCompressionStarted);
    // Pauses in the middle of a round, while later frames are still armed.
    clock.advance(0.15);
    controller->togglePause();
    EXPECT_TRUE(controller->paused());
    EXPECT_EQ(controller->menuTitles(), QStringList({"Savings: 0 b", "Status: Paused", "Resume", "", "Open Crambler"}));
    EXPECT_EQ(controller->imageName(), "menubar-cramble-disabled");
    // The work is paused before the user is told of it, and resuming below keeps the same order.
    EXPECT_EQ(calls, (std::vector<std::string>{"pauseApp", "notifyPause"}));
    clock.advance(2.0);
    EXPECT_EQ(controller->imageName(), "menubar-cramble-disabled") << "no frame after the pause";

    controller->togglePause();
    EXPECT_FALSE(controller->paused());
    EXPECT_EQ(controller->statusTitle(), "Status: Compressing");
    EXPECT_EQ(controller->pauseTitle(), "Pause");
    EXPECT_EQ(calls, (std::vector<std::string>{"pauseApp", "notifyPause", "resumeApp", "notifyResume"}));
    // The round starts from its first image and not from the second, where the pause at 0.15 broke
    // it off.
    EXPECT_EQ(framesOverOnePeriod(), kAnimation) << "the animation starts again";
}

TEST_F(MenuBarController, StatusChangesWhilePausedAreShownOnResume)
{
    const struct {
        std::vector<const char*> whilePaused;
        const char* afterResume;
    } cases[] = {
        {{}, "Status: Idle"},
        {{"analysisStarted"}, "Status: Analyzing"},
        {{"compressionStarted"}, "Status: Compressing"},
        {{"analysisStarted", "compressionStarted", "compressionEnded"}, "Status: Analyzing"},
    };
    for (const auto& row : cases) {
        makeController();
        controller->pause();
        // Notifications are still taken in during a pause, but neither title nor image may give
        // them away until resume.
        for (const char* name : row.whilePaused) {
            post(name);
            EXPECT_EQ(controller->statusTitle(), "Status: Paused");
            EXPECT_EQ(controller->imageName(), "menubar-cramble-disabled");
        }
        controller->resume();
        EXPECT_EQ(controller->statusTitle(), row.afterResume);
    }
}

TEST_F(MenuBarController, PausingTwiceStillResumesToTheStatusBefore)
{
    post(CRMessageNames::kAnalysisStarted);
    controller->pause();
    // The second pause must not store Paused as the status to go back to, or the resume would end
    // in Paused and lose the analysis.
    controller->pause();
    controller->resume();
    EXPECT_EQ(controller->statusTitle(), "Status: Analyzing");
}

TEST_F(MenuBarController, HidingAndShowingKeepsThePausedState)
{
    controller->setVisible(true);
    controller->pause();
    controller->setVisible(false);
    // Compression starts while the controller is both hidden and paused, so showing it again could
    // wrongly set off the animation if only the status were looked at.
    post(CRMessageNames::kCompressionStarted);
    controller->setVisible(true);
    EXPECT_TRUE(controller->visible());
    EXPECT_EQ(controller->statusTitle(), "Status: Paused");
    EXPECT_EQ(controller->pauseTitle(), "Resume");
    EXPECT_EQ(controller->imageName(), "menubar-cramble-disabled");
    EXPECT_EQ(clock.pendingTimers(), 0u) << "no animation while paused";
}

TEST_F(MenuBarController, StatusChangesWhileHiddenAppearWhenShown)
{
    // The controller listens while hidden, so the status is already right when it is first shown.
    post(CRMessageNames::kAnalysisStarted);
    controller->setVisible(true);
    EXPECT_EQ(controller->statusTitle(), "Status: Analyzing");
}

TEST_F(MenuBarController, SavingsEntryShowsTheTotalAsASizeText)
{
    // Plain bytes are shown up to 1023, yet the larger units are powers of 1000: 1024 becomes 1024
    // / 1000 = 1.024, shown as 1.02 KB.
    const struct {
        uint64_t total;
        const char* title;
    } cases[] = {
        {0, "Savings: 0 b"},
        {1023, "Savings: 1023 b"},
        {1024, "Savings: 1.02 KB"},
        {1500000, "Savings: 1.50 MB"},
        {3000000000ull, "Savings: 3.00 GB"},
    };
    for (const auto& row : cases) {
        savings = row.total;
        // The controller is not told of a new total by itself; this call makes it ask the
        // totalSavings link again.
        controller->updateSavings();
        EXPECT_EQ(controller->savingsTitle(), row.title);
        EXPECT_EQ(controller->menuTitles().at(0), row.title);
    }
}

TEST_F(MenuBarController, OpenCramblerOpensThePreferencePane)
{
    controller->showHistory();
    // Comparing the whole list also shows that nothing else was called.
    EXPECT_EQ(calls, (std::vector<std::string>{"openPreferencePane"}));
}

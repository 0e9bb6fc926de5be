/*
 * Tests CRUpdater against a made-up installation in a temporary folder, with a clock the test
 * moves by hand. The tests write Info.plist and the feed file, build the updater with make(), and
 * compare its results. Notices, quit requests and process starts go through callbacks that append
 * to one shared list, so a test can check both what happened and in which order. Info.plist is
 * written before the updater is made, while the feed may change between checks of the same
 * updater.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CRClock.h"
#include "CRSteppedClock.h"
#include "CRUpdater.h"
#include "PropertyList.h"
#include "TemporaryFolder.h"

namespace {

// An installation in a temporary prefix: the helper in lib/crambler/helper,
// share/crambler/Info.plist naming version 1.4 and a feed file beside it.
// The notices, the quit message and the processes started are written down.
class Updater : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stepped clock has to be current before an updater is made, so that the automatic
        // checks run on its time and not on real time.
        CRClock::setCurrent(&clock);
        std::filesystem::create_directories(helperFolder());
        std::filesystem::create_directories(prefix.path() + "/share/crambler");
        writeInfo({{"CFBundleIdentifier", "com.brisvalenton.Crambler"},
                   {"CFBundleVersion", "1.4"},
                   {"CRUpdateFeedURL", feedPath()}});
    }
    void TearDown() override
    {
        // The updater goes first, while the clock and the event list it uses are still there. The
        // global clock is then cleared, as it would otherwise point into a destroyed fixture.
        updater.reset();
        CRClock::setCurrent(nullptr);
    }
    std::string helperFolder() const { return prefix.path() + "/lib/crambler/helper"; }
    std::string feedPath() const { return prefix.path() + "/share/crambler/feed.plist"; }
    void writeInfo(const PropertyList::Dictionary& info)
    {
        ASSERT_TRUE(PropertyList(info).writeFile(prefix.path() + "/share/crambler/Info.plist"));
    }
    void writeFeedVersion(const std::string& version)
    {
        ASSERT_TRUE(PropertyList(PropertyList::Dictionary{{"CFBundleVersion", version}}).writeFile(feedPath()));
    }
    // Builds a new updater in place of the last one, so a reference from an earlier call is dead
    // afterwards. The event list is kept and goes on growing across calls.
    CRUpdater& make()
    {
        CRUpdater::Links links;
        links.notice = [this](const QString& title, const QString& text) {
            events.push_back("notice: " + title.toStdString() + ": " + text.toStdString());
        };
        links.postQuit = [this] { events.push_back("quit"); };
        // Nothing is really started; returning true tells the updater that the start worked.
        links.startProcess = [this](const QString& program, const QStringList& arguments) {
            events.push_back("start: " + program.toStdString() + " " + arguments.join(' ').toStdString());
            return true;
        };
        // The answer chooses the way to relaunch: true means that the service manager restarts the
        // unit, false leaves the updater to start the relaunch tool.
        links.restartHelperUnit = [this] {
            if (underServiceManager) {
                events.push_back("restart unit");
            }
            return underServiceManager;
        };
        updater = std::make_unique<CRUpdater>(helperFolder(), links);
        return *updater;
    }

    CRSteppedClock clock{1000.0};
    TemporaryFolder prefix;
    std::vector<std::string> events;
    // Read when the link is called, not when the updater is made; set it before asking for a
    // relaunch.
    bool underServiceManager = false;
    std::unique_ptr<CRUpdater> updater;
};

using Result = CRUpdater::CheckResult;

}  // namespace

TEST_F(Updater, FindsTheInstallationThreeFoldersAboveTheHelper)
{
    // From prefix/lib/crambler/helper, three steps up pass crambler and lib and end at the prefix.
    CRUpdater& found = make();
    EXPECT_TRUE(found.hasUpdater());
    EXPECT_EQ(found.paneBundlePath(), prefix.path());
    EXPECT_EQ(found.installedVersion(), "1.4");
    EXPECT_EQ(found.feedLocation(), feedPath());

    updater = std::make_unique<CRUpdater>(helperFolder() + "/");
    EXPECT_EQ(updater->paneBundlePath(), prefix.path()) << "a trailing separator names the same folder";
}

TEST_F(Updater, NothingIsUpdatedWithoutTheRightInstallation)
{
    const struct {
        const char* what;
        PropertyList::Dictionary info;
    } cases[] = {
        {"another identifier", {{"CFBundleIdentifier", "com.example.Other"}, {"CFBundleVersion", "1.4"}}},
        {"no identifier", {{"CFBundleVersion", "1.4"}}},
        {"an identifier that is no string", {{"CFBundleIdentifier", true}}},
    };
    for (const auto& row : cases) {
        writeInfo(row.info);
        // The feed offers 9.0 against an installed 1.4, yet the check must end at NoUpdater and,
        // as the empty event list at the end shows, without a notice.
        writeFeedVersion("9.0");
        CRUpdater& none = make();
        EXPECT_FALSE(none.hasUpdater()) << row.what;
        EXPECT_EQ(none.checkForUpdates(), Result::NoUpdater) << row.what;
        none.enableAutomaticUpdates();
        EXPECT_FALSE(none.automaticUpdates()) << row.what;
    }
    std::filesystem::remove(prefix.path() + "/share/crambler/Info.plist");
    EXPECT_FALSE(make().hasUpdater()) << "no Info.plist";
    EXPECT_TRUE(events.empty());
}

TEST_F(Updater, FeedsOlderNewerMissingAndMalformed)
{
    const struct {
        const char* what;
        std::string feedFile;  // empty: no file
        Result result;
    } cases[] = {
        {"older", PropertyList(PropertyList::Dictionary{{"CFBundleVersion", "1.3.9"}}).xmlString(), Result::UpToDate},
        {"the same", PropertyList(PropertyList::Dictionary{{"CFBundleVersion", "1.4.0"}}).xmlString(), Result::UpToDate},
        {"newer", PropertyList(PropertyList::Dictionary{{"CFBundleVersion", "1.5"}}).xmlString(), Result::NewerVersion},
        {"newer by number, not by text", PropertyList(PropertyList::Dictionary{{"CFBundleVersion", "1.10"}}).xmlString(),
         Result::NewerVersion},
        {"missing", "", Result::FeedMissing},
        {"not a property list", "<html>nothing here</html>", Result::FeedMalformed},
        {"an empty file", std::string("\0", 0), Result::FeedMalformed},
        {"no version", PropertyList(PropertyList::Dictionary{{"other", "1.5"}}).xmlString(), Result::FeedMalformed},
        {"a version that is no string", PropertyList(PropertyList::Dictionary{{"CFBundleVersion", 15}}).xmlString(),
         Result::FeedMalformed},
        {"a version with letters", PropertyList(PropertyList::Dictionary{{"CFBundleVersion", "1.5beta"}}).xmlString(),
         Result::FeedMalformed},
        {"an array", PropertyList(PropertyList::Array{"1.5"}).xmlString(), Result::FeedMalformed},
    };
    for (const auto& row : cases) {
        std::filesystem::remove(feedPath());
        // The expected result, not the row's text, decides whether a file is written. That keeps a
        // feed with no bytes in it, which is malformed, apart from a feed that does not exist.
        if (row.result != Result::FeedMissing) {
            testfiles::writeFile(feedPath(), row.feedFile);
        }
        EXPECT_EQ(make().readFeed(), row.result) << row.what;
    }
}

TEST_F(Updater, FeedLocationsOtherThanLocalFilesAreRefused)
{
    // The feed on disk is newer in every row, so a different result can only come from how the
    // location is read. A file URL and a name relative to Info.plist both lead to it; other
    // schemes are refused as malformed.
    writeFeedVersion("2.0");
    const struct {
        std::string location;
        Result result;
    } cases[] = {
        {"file://" + prefix.path() + "/share/crambler/feed.plist", Result::NewerVersion},
        {"feed.plist", Result::NewerVersion},  // beside Info.plist
        {"https://example.com/feed.plist", Result::FeedMalformed},
        {"ftp://example.com/feed.plist", Result::FeedMalformed},
        {"", Result::FeedMissing},
    };
    for (const auto& row : cases) {
        writeInfo({{"CFBundleIdentifier", "com.brisvalenton.Crambler"},
                   {"CFBundleVersion", "1.4"},
                   {"CRUpdateFeedURL", row.location}});
        EXPECT_EQ(make().readFeed(), row.result) << row.location;
    }
}

TEST_F(Updater, ACheckOnRequestTellsEveryOutcome)
{
    writeFeedVersion("1.5");
    EXPECT_EQ(make().checkForUpdates(), Result::NewerVersion);
    writeFeedVersion("1.4");
    // The same updater is asked again, so each check has to read the feed anew and not answer from
    // what it found before.
    EXPECT_EQ(updater->checkForUpdates(), Result::UpToDate);
    testfiles::writeFile(feedPath(), "garbage");
    EXPECT_EQ(updater->checkForUpdates(), Result::FeedMalformed);
    std::filesystem::remove(feedPath());
    EXPECT_EQ(updater->checkForUpdates(), Result::FeedMissing);
    // Comparing the whole list also shows that each check gave exactly one notice, in the order of
    // the calls.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "notice: Crambler Update: Crambler 1.5 is available; 1.4 is installed.",
                          "notice: Crambler Update: Crambler 1.4 is the newest version.",
                          "notice: Crambler Update: The update feed " + feedPath() + " cannot be read.",
                          "notice: Crambler Update: The update feed " + feedPath() + " cannot be found.",
                      }));
}

TEST_F(Updater, AutomaticChecksAnnounceEachNewVersionOnce)
{
    writeFeedVersion("1.4");
    make().enableAutomaticUpdates();
    EXPECT_TRUE(updater->automaticUpdates());
    // Moves the time to the first check. The feed names the installed version, which a check on
    // request would announce but an automatic one keeps to itself.
    clock.advance(CRUpdater::kFirstAutomaticCheck);
    EXPECT_TRUE(events.empty()) << "nothing new, nothing said";

    writeFeedVersion("1.5");
    // Two intervals pass with 1.5 in the feed, but only the first sighting is announced.
    clock.advance(CRUpdater::kAutomaticCheckInterval);
    clock.advance(CRUpdater::kAutomaticCheckInterval);
    EXPECT_EQ(events, std::vector<std::string>{"notice: Crambler Update: Crambler 1.5 is available; 1.4 is installed."});

    // A version not yet announced is put in the feed before the checks are turned off, so a check
    // that still ran would add a second notice.
    writeFeedVersion("1.6");
    updater->disableAutomaticUpdates();
    EXPECT_FALSE(updater->automaticUpdates());
    clock.advance(3 * CRUpdater::kAutomaticCheckInterval);
    EXPECT_EQ(events.size(), 1u);
    // Turning the checks off must cancel the timer, not just ignore it when it fires.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(Updater, VersionsCompareByNumber)
{
    const struct {
        const char* left;
        const char* right;
        // The sign of left against right, or no value when a text is not a version. Missing parts
        // count as zero, so 1 equals 1.0.0, and parts compare as numbers, so 1.10 is above 1.9.
        // Empty parts, signs, spaces and numbers too large to hold give no value.
        std::optional<int> order;
    } cases[] = {
        {"1.0", "1.0", 0},     {"1", "1.0.0", 0},  {"1.10", "1.9", 1}, {"2", "10", -1},
        {"0.1.0", "0.1", 0},   {"1.0.1", "1", 1},  {"", "1", {}},      {"1..2", "1", {}},
        {"1.", "1", {}},       {"-1", "1", {}},    {"1 ", "1", {}},    {"99999999999999999999", "1", {}},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(CRUpdater::compareVersions(row.left, row.right), row.order) << row.left << " / " << row.right;
    }
}

TEST_F(Updater, RelaunchStartsTheToolWithTheHelperFolderAndThisProcess)
{
    std::filesystem::create_directories(prefix.path() + "/bin");
    const std::string tool = prefix.path() + "/bin/crambler-relaunch";
    // The script is never run, since the startProcess link only writes the call down.
    testfiles::writeFile(tool, "#!/bin/sh\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);

    make().updaterWillRelaunchApplication();
    // The quit is asked for before the tool is started. The tool gets this process's id because it
    // must wait for this process to end before it starts the new helper.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "quit", "start: " + tool + " " + helperFolder() + " " + std::to_string(getpid())}));
}

TEST_F(Updater, UnderTheUserServiceManagerTheUnitIsRestartedAndNoToolStarted)
{
    // The tool is put in place here too, so that its absence from the events is due to the service
    // manager's answer and not to a missing file.
    std::filesystem::create_directories(prefix.path() + "/bin");
    const std::string tool = prefix.path() + "/bin/crambler-relaunch";
    testfiles::writeFile(tool, "#!/bin/sh\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    underServiceManager = true;
    make().updaterWillRelaunchApplication();
    EXPECT_EQ(events, (std::vector<std::string>{"quit", "restart unit"}));
}

TEST_F(Updater, WithoutTheToolNothingIsStarted)
{
    // The fixture makes no bin folder and the unit link answers false, so neither way is open. The
    // false result is the only sign of it.
    EXPECT_FALSE(make().relaunch());
    EXPECT_TRUE(events.empty());
}

/*
 * Runs the two settings stores, CRDefaultsController and CRHelperDefaults, against files in a
 * temporary folder. Most tests put a file in place, build the store on its path, and compare the
 * getters with what a second reader finds on disk. That second reader is either readDictionary or
 * another store on the same path, which shows what was really saved and what is still only in
 * memory. Where a store is expected to log, a CapturedLog has to exist before it, because the
 * constructors already read the file and may write it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "CRDefaultsController.h"
#include "CRHelperDefaults.h"
#include "PropertyList.h"
#include "SystemLog.h"
#include "TemporaryFolder.h"

namespace {

// Collects log lines for one test.
class CapturedLog {
public:
    // The sink holds a pointer to this object, so it must not outlive it.
    CapturedLog()
    {
        SystemLog::setSinkForTesting([this](const std::string& line) { lines.push_back(line); });
    }
    // An empty function takes the sink away again before lines is destroyed.
    ~CapturedLog() { SystemLog::setSinkForTesting({}); }
    bool contains(const std::string& text) const
    {
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> lines;
};

// A missing file, a damaged one and a list of another type all give an empty dictionary, so
// callers compare contents or size and do not rely on a failure here.
PropertyList::Dictionary readDictionary(const std::string& path)
{
    const auto value = PropertyList::readFile(path);
    return value && value->dictionary() ? *value->dictionary() : PropertyList::Dictionary{};
}

}  // namespace

TEST(CRDefaultsController, AFirstStartWritesAllSixDefaults)
{
    TemporaryFolder folder;
    const std::string path = folder / "defaults.plist";
    CRDefaultsController controller(path);
    EXPECT_TRUE(controller.helperActive());
    EXPECT_TRUE(controller.visible());
    const auto written = readDictionary(path);
    EXPECT_EQ(written, controller.defaultValues());
    EXPECT_EQ(written.size(), 6u);
    // Looked up with at, which throws if the key was not written at all, so an absent key cannot
    // pass for an empty list.
    EXPECT_EQ(written.at("folderAliases"), PropertyList(PropertyList::Array{}));
    EXPECT_FALSE(controller.fileIsDamaged());
}

TEST(CRDefaultsController, AMissingKeyReadsAsItsDefaultWithoutBeingAdded)
{
    TemporaryFolder folder;
    const std::string path = folder / "defaults.plist";
    ASSERT_TRUE(PropertyList(PropertyList::Dictionary{{"active", false}}).writeFile(path));
    CRDefaultsController controller(path);
    EXPECT_FALSE(controller.helperActive());
    EXPECT_TRUE(controller.visible());
    // A reload must not fill the gaps either: after it, memory and file still hold the one key,
    // and the missing ones are answered from the defaults at each question.
    ASSERT_TRUE(controller.reload());
    EXPECT_EQ(controller.defaults().size(), 1u);
    EXPECT_EQ(readDictionary(path).size(), 1u);
}

TEST(CRDefaultsController, AnEmptyDictionaryIsReplacedByTheDefaults)
{
    TemporaryFolder folder;
    const std::string path = folder / "defaults.plist";
    CRDefaultsController controller(path);
    // Moved away from its default first; otherwise the true at the end would not show that the
    // defaults came back.
    ASSERT_TRUE(controller.setHelperActive(false));
    // The other writer empties the file.
    ASSERT_TRUE(PropertyList(PropertyList::Dictionary{}).writeFile(path));
    EXPECT_TRUE(controller.reload());
    EXPECT_EQ(controller.defaults(), controller.defaultValues());
    EXPECT_TRUE(controller.helperActive());
}

TEST(CRDefaultsController, AnEmptyFileCountsAsMissing)
{
    TemporaryFolder folder;
    const std::string path = folder / "defaults.plist";
    // Zero bytes, unlike a file with unreadable content, are no damage: the defaults may be
    // written over them.
    testfiles::writeFile(path, std::string());
    CRDefaultsController controller(path);
    EXPECT_FALSE(controller.fileIsDamaged());
    EXPECT_EQ(readDictionary(path), controller.defaultValues());
}

TEST(CRDefaultsController, SettersWriteTheFileAndReloadSeesTheOtherWriter)
{
    TemporaryFolder folder;
    const std::string path = folder / "defaults.plist";
    CRDefaultsController controller(path);
    ASSERT_TRUE(controller.setVisible(false));
    ASSERT_TRUE(controller.setAutorunAtLogin(false));
    ASSERT_TRUE(controller.setFirstRunDone());
    // A second controller reads the file when it is built, so it sees what the first one's setters
    // saved.
    CRDefaultsController other(path);
    EXPECT_FALSE(other.visible());
    EXPECT_FALSE(other.autorunAtLogin());
    EXPECT_FALSE(other.firstRun());
    EXPECT_TRUE(other.checkForUpdates());

    ASSERT_TRUE(other.setVisible(true));
    EXPECT_FALSE(controller.visible());  // as of its last reload
    controller.reload();
    EXPECT_TRUE(controller.visible());
}

TEST(CRDefaultsController, ValuesOfOtherTypesHaveTheirUsualTruth)
{
    // 0.5 has to count as true, so a number is not cut to an integer first. Strings go by their
    // words: "no" and "0" are false although they are not empty.
    const struct {
        PropertyList value;
        bool truth;
    } cases[] = {
        {true, true}, {false, false}, {1, true}, {0, false}, {0.5, true}, {"YES", true}, {"true", true},
        {"1", true},  {"no", false},  {"", false}, {"0", false}, {PropertyList::Array{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CRDefaultsController::truthOf(c.value), c.truth) << c.value.xmlString();
    }
}

TEST(CRDefaultsController, ADamagedFileIsReportedAndLeftForItsOwner)
{
    const struct {
        const char* what;
        std::string contents;
    } cases[] = {
        {"truncated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>active</key><fal"},
        {"no property list", "active = off\n"},
        {"a list instead of a dictionary", PropertyList::stringList({"active"}).xmlString()},
    };
    for (const auto& c : cases) {
        TemporaryFolder folder;
        const std::string path = folder / "defaults.plist";
        testfiles::writeFile(path, c.contents);
        // Set up before the controller, whose constructor reads the file and logs the failure.
        CapturedLog log;
        CRDefaultsController controller(path);
        EXPECT_TRUE(controller.fileIsDamaged()) << c.what;
        EXPECT_TRUE(controller.helperActive()) << c.what;
        EXPECT_TRUE(log.contains("Could not read preferences from file: " + path)) << c.what;
        // Compared byte for byte: the defaults serve in memory only, and the damaged text stays on
        // disk for someone to mend.
        const auto bytes = testfiles::readFile(path);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.contents) << c.what;
        CRError error;
        EXPECT_FALSE(controller.reload(&error)) << c.what;
        EXPECT_NE(error.description.find(path), std::string::npos) << c.what;
    }
}

TEST(CRDefaultsController, AFailedWriteIsLoggedAndTheValuesStay)
{
    TemporaryFolder folder;
    // The parent folder does not exist, so writing the first defaults in the constructor fails,
    // and so does each later save.
    const std::string path = folder / "missing-folder/defaults.plist";
    CapturedLog log;
    CRDefaultsController controller(path);
    EXPECT_TRUE(log.contains("Could not write preferences to file: " + path));
    EXPECT_FALSE(controller.setHelperActive(false));
    // The setter reports the failed save but keeps the new value, so this run still obeys the
    // user.
    EXPECT_FALSE(controller.helperActive());
}

TEST(CRHelperDefaults, RegisteredDefaultsAnswerUntilSomethingIsStored)
{
    TemporaryFolder folder;
    const std::string path = folder / "config/com.brisvalenton.CramblerHelper.plist";
    {
        CRHelperDefaults defaults(path);
        EXPECT_EQ(defaults.lastEventID(), 18446744073709551615u);
        EXPECT_FALSE(defaults.shouldRelaunchPrefs());
        EXPECT_TRUE(defaults.useSeamlessFileSwitch());
        // Registered defaults are never written.
        EXPECT_TRUE(testfiles::folderEntries(folder.path()).empty());

        defaults.setShouldRelaunchPrefs(true);
        defaults.setLastEventID(1234);  // saves at once, with everything set before
    }
    CRHelperDefaults reread(path);
    EXPECT_EQ(reread.lastEventID(), 1234u);
    EXPECT_TRUE(reread.shouldRelaunchPrefs());
    EXPECT_TRUE(reread.useSeamlessFileSwitch());

    // The largest value is both the registered default and a number that can be stored, so it has
    // to survive the file without turning negative.
    reread.setLastEventID(18446744073709551615u);
    EXPECT_EQ(CRHelperDefaults(path).lastEventID(), 18446744073709551615u);
}

TEST(CRHelperDefaults, SettersOtherThanTheEventIdWaitForSynchronize)
{
    TemporaryFolder folder;
    const std::string path = folder / "helper.plist";
    CRHelperDefaults defaults(path);
    defaults.setUseSeamlessFileSwitch(false);
    EXPECT_FALSE(defaults.useSeamlessFileSwitch());
    // A second object on the same path sees only what is saved, and so still answers with the
    // default.
    EXPECT_TRUE(CRHelperDefaults(path).useSeamlessFileSwitch());
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_FALSE(CRHelperDefaults(path).useSeamlessFileSwitch());
}

TEST(CRHelperDefaults, ADamagedStoreIsKeptAsideAndReplaced)
{
    TemporaryFolder folder;
    const std::string path = folder / "helper.plist";
    testfiles::writeFile(path, std::string("<plist><dict><key>lastEventID</key>"));
    // In place before the store is built, since the damaged file is found and moved aside in the
    // constructor.
    CapturedLog log;
    CRHelperDefaults defaults(path);
    EXPECT_EQ(defaults.lastEventID(), CRHelperDefaults::kEventIDNow);
    EXPECT_TRUE(log.contains(path));
    // The old bytes are kept under the added suffix, so the store can start again at the original
    // path without losing them.
    const auto aside = testfiles::readFile(path + ".damaged");
    EXPECT_EQ(std::string(aside.begin(), aside.end()), "<plist><dict><key>lastEventID</key>");
    defaults.setLastEventID(7);
    EXPECT_EQ(CRHelperDefaults(path).lastEventID(), 7u);
}

TEST(CRHelperDefaults, TheStoreFollowsTheConfigurationFolder)
{
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string, because the pointer from getenv may no longer be valid once the
    // environment changes.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    EXPECT_EQ(CRHelperDefaults::defaultStorePath(), "/somewhere/config/com.brisvalenton.CramblerHelper.plist");
    ::unsetenv("XDG_CONFIG_HOME");
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    if (!home.empty()) {
        EXPECT_EQ(CRHelperDefaults::defaultStorePath(), home + "/.config/com.brisvalenton.CramblerHelper.plist");
    }
    // Restored only if it was set before; otherwise the unsetenv above has already left things as
    // they were.
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    }
}

/*
 * Checks which paths the exclusion rules keep away from compression, first with rule files written
 * by the tests and then with the rules the program ships. A rule file is a property-list array of
 * dictionaries, and loading sorts their strings into four sets: beginnings, endings, contained
 * parts and whole paths. The tests look into those sets directly or ask mustExcludePath, which
 * says yes when a rule of some kind matches. The last two tests depend on the environment: one
 * uses the process-wide shared rules, the other sets the XDG folders before it builds its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "CRExclusionRules.h"
#include "CRUtil.h"
#include "CRHelperDefaults.h"
#include "PropertyList.h"
#include "ScopedEnvironment.h"
#include "StringAdditions.h"
#include "TemporaryFolder.h"

namespace {

// The type is set last, so it replaces any RuleType already among the keys.
PropertyList rule(const std::string& type, PropertyList::Dictionary keys)
{
    keys["RuleType"] = type;
    return PropertyList(std::move(keys));
}

// Uses EXPECT because a gtest ASSERT can only stand in a function returning void. After a failed
// write the path is still returned, and the test goes on.
std::string writeRules(const TemporaryFolder& folder, const std::string& name, PropertyList::Array rules)
{
    const std::string path = folder / name;
    EXPECT_TRUE(PropertyList(std::move(rules)).writeFile(path));
    return path;
}

}  // namespace

TEST(CRExclusionRules, OnlyExcludeRulesAddTheirStringsToTheMatchingSet)
{
    TemporaryFolder folder;
    // The first rule has two keys and must feed two sets. The Include rule, the lower-case type,
    // the missing type, the number and the bare string must each be passed over without stopping
    // the rules around them.
    const std::string path = writeRules(
        folder, "rules.plist",
        {
            rule("Exclude", {{"PathBeginsWithString", "/Applications/"}, {"PathEndsWithString", ".photoslibrary"}}),
            rule("Exclude", {{"PathContainsString", "/node_modules/"}, {"Comment", "ignored"}}),
            rule("Exclude", {{"PathExactlyEqualsString", "/home/me/keep"}}),
            rule("Include", {{"PathBeginsWithString", "/Included/"}}),
            rule("exclude", {{"PathBeginsWithString", "/WrongCase/"}}),
            PropertyList(PropertyList::Dictionary{{"PathBeginsWithString", "/NoType/"}}),
            rule("Exclude", {{"PathBeginsWithString", 42}}),
            PropertyList("not a dictionary"),
        });
    CRExclusionRules rules({path});
    // Whole sets are compared, so a string let in by one of the bad entries, such as /WrongCase/,
    // fails the test as surely as a missing one.
    EXPECT_EQ(rules.prefixRules, std::unordered_set<std::string>{"/Applications/"});
    EXPECT_EQ(rules.suffixRules, std::unordered_set<std::string>{".photoslibrary"});
    EXPECT_EQ(rules.componentRules, std::unordered_set<std::string>{"/node_modules/"});
    EXPECT_EQ(rules.exactRules, std::unordered_set<std::string>{"/home/me/keep"});
}

TEST(CRExclusionRules, MatchingIsLiteralAndCaseSensitive)
{
    // An explicit empty list of files starts with no rule from a file, so the four added here
    // decide the cases.
    CRExclusionRules rules(std::vector<std::string>{});
    rules.addRuleForPathPrefix("/Applications/");
    rules.addRuleForPathSuffix(".photoslibrary");
    rules.addRuleForPathComponent("/node_modules/");
    rules.addRuleForPathEqualsTo("/home/me/keep");
    // Both slashes belong to the component rule: /node_modules/ is found inside
    // app/node_modules/left-pad but not in node_modules_old. An exact rule covers neither what
    // lies inside the path nor a longer name.
    const struct {
        const char* path;
        bool excluded;
    } cases[] = {
        {"/Applications/Mail.app", true},
        {"/applications/Mail.app", false},  // case counts
        {"/Applications", false},           // no component boundary: the slash is part of the rule
        {"/home/me/Pictures/Main.photoslibrary", true},
        {"/home/me/Pictures/Main.photoslibrary/x", false},
        {"/home/me/src/app/node_modules/left-pad/index.js", true},
        {"/home/me/src/node_modules_old/a", false},
        {"/home/me/keep", true},
        {"/home/me/keep/inside", false},
        {"/home/me/keep2", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules.mustExcludePath(c.path), c.excluded) << c.path;
    }
    // Asking for one kind of rule ignores the others: this path matches by its beginning, not by
    // its ending.
    EXPECT_TRUE(rules.prefixRuleMatchedForPath("/Applications/x"));
    EXPECT_FALSE(rules.suffixRuleMatchedForPath("/Applications/x"));
}

TEST(CRExclusionRules, UnreadableFilesAddNothingAndFilesMerge)
{
    TemporaryFolder folder;
    testfiles::writeFile(folder / "damaged.plist", std::string("<plist><array><dict>"));
    // A valid property list whose dictionary would do as a rule by itself, but the top level has
    // to be an array, so /x/ must not turn up.
    const std::string notAList = folder / "dictionary.plist";
    ASSERT_TRUE(PropertyList(PropertyList::Dictionary{{"RuleType", "Exclude"}, {"PathBeginsWithString", "/x/"}})
                    .writeFile(notAList));
    const std::string first = writeRules(folder, "first.plist", {rule("Exclude", {{"PathBeginsWithString", "/a/"}})});
    // Binary files are read too.
    const std::string second = folder / "second.plist";
    ASSERT_TRUE(PropertyList(PropertyList::Array{rule("Exclude", {{"PathBeginsWithString", "/b/"}})})
                    .writeBinaryFile(second));

    // The three unusable files come first, so finding /a/ and /b/ shows that loading goes on past
    // them.
    CRExclusionRules rules({folder / "missing.plist", folder / "damaged.plist", notAList, first, second});
    EXPECT_EQ(rules.prefixRules, (std::unordered_set<std::string>{"/a/", "/b/"}));
    EXPECT_TRUE(rules.suffixRules.empty());
}

TEST(CRExclusionRules, TheShippedRulesKeepSystemTreesAndToolFoldersOut)
{
    const std::string shipped = std::string(CRAMBLE_SOURCE_DIR) + "/Resources/ExclusionRules.plist";
    CRExclusionRules rules({shipped});
    // Stops here if the file gave no prefixes, instead of reporting a failure for path after path
    // below.
    ASSERT_FALSE(rules.prefixRules.empty());
    // The paths expected to pass include near misses: .gitignore begins like .git but is not that
    // folder.
    const struct {
        const char* path;
        bool excluded;
    } cases[] = {
        {"/proc/self/status", true},
        {"/sys/class/power_supply/BAT0/status", true},
        {"/usr/share/doc/zlib1g/copyright", true},
        {"/var/lib/dpkg/status", true},
        {"/etc/fstab", true},
        {"/home/me/project/.git/objects/ab/cdef", true},
        {"/home/me/project/.hg/store/data/x.i", true},
        {"/home/me/.local/share/Trash/files/old.pdf", true},
        {"/media/me/disk/.Trash-1000/files/old.pdf", true},
        {"/home/me/.cache/thumbnails/large/a.png", true},
        {"/home/me/.local/share/Crambler/history.db", true},
        {"/home/me/Documents/report.txt", false},
        {"/home/me/project/.gitignore", false},
        {"/tmp/cramble-test.abc/file", false},
        {"/srv/data/archive.log", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules.mustExcludePath(c.path), c.excluded) << c.path;
    }
}

TEST(CRExclusionRules, TheSharedRulesComeFromTheProgramsOwnFile)
{
    // Without a system file, the shared rules are the program's own and the
    // helper's folders.
    CRExclusionRules own({CRUtil::resourcesFolder() + "/ExclusionRules.plist"});
    CRExclusionRules& shared = CRExclusionRules::sharedExclusionRules();
    // Every caller gets the same object, so a rule added through one reference is seen through the
    // others.
    EXPECT_EQ(&shared, &CRExclusionRules::sharedExclusionRules());
    // A system rules file may change what the shared set holds, so the comparison is made only
    // without one. Prefixes are checked in one direction, since the shared set also has the
    // helper's folders; components must be equal.
    if (::access(CRExclusionRules::kSystemRulesPath, F_OK) != 0) {
        for (const auto& rule : own.prefixRules) {
            EXPECT_EQ(shared.prefixRules.count(rule), 1u) << rule;
        }
        EXPECT_EQ(shared.componentRules, own.componentRules);
    }
    // These two hold whether or not there is a system file.
    EXPECT_TRUE(shared.mustExcludePath("/proc/1/status"));
    EXPECT_TRUE(shared.mustExcludePath(CRUtil::applicationSupportFolder() + "/history.db"));
}

// Wherever XDG_DATA_HOME and XDG_CONFIG_HOME put them, the helper's own
// files are never compressed: on Linux the helper would read them as
// garbage.
TEST(CRExclusionRules, TheHelpersOwnFoldersAreExcludedWhereverTheyAre)
{
    TemporaryFolder data, config, links;
    const std::string linkedData = links / "data";
    ASSERT_EQ(::symlink(data.path().c_str(), linkedData.c_str()), 0);
    // The data folder is reached through a symbolic link, so each file in it has two names. Both
    // variables must be set before the rules are built, because the folders are looked up from
    // them.
    ScopedEnvironment dataHome("XDG_DATA_HOME", linkedData);
    ScopedEnvironment configHome("XDG_CONFIG_HOME", config.path());
    const std::string support = CRUtil::applicationSupportFolder();
    ASSERT_EQ(support, linkedData + "/Crambler");
    const std::string resolvedData = stringByCanonicalizingPath(data.path());
    const std::string resolvedConfig = stringByCanonicalizingPath(config.path());

    // Built without a list of files, unlike the rules in the tests above; this form brings in the
    // helper's own folders.
    CRExclusionRules rules;
    // Both the linked and the resolved name must match. Crambler2 begins with the same letters as
    // Crambler, and other-program shares the configuration folder; neither may be caught.
    const struct {
        std::string path;
        bool excluded;
    } cases[] = {
        {support + "/history.db", true},
        {support + "/inprocess.cr", true},
        {resolvedData + "/Crambler/history.db", true},  // how a watched folder names it
        {resolvedConfig + "/" + CRHelperDefaults::kDomain + ".plist", true},
        {CRHelperDefaults::defaultStorePath(), true},
        {resolvedConfig + "/other-program/settings.conf", false},
        {resolvedData + "/Crambler2/notes.txt", false},
        {resolvedData + "/Documents/report.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules.mustExcludePath(c.path), c.excluded) << c.path;
    }
}

// The file tools leave alone what the helper leaves alone, and say which
// rule kept a file out.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QJsonArray>

#include <gtest/gtest.h>

#include "CramblerChild.h"
#include "PropertyList.h"

namespace {

using namespace toolstest;
using testfiles::compressibleBytes;
using testfiles::readFile;
using testfiles::writeFile;

// Gives each test a data folder and a separate folder of files to work on. run() passes the data
// folder to the child as XDG_DATA_HOME, so the lists writeList() saves in its Crambler subfolder
// are the rules that child goes by. Lists and files must be in place before run() is called, which
// returns once the child has ended.
class Exclusions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fatal in SetUp, so the test body does not run without the folder the lists go in.
        ASSERT_EQ(::mkdir(support().c_str(), 0700), 0);
        // Replaces only the data folder; the children's config and state folders remain the shared
        // private ones.
        environment = {{"XDG_DATA_HOME", data.path()}};
    }
    std::string support() const { return data / "Crambler"; }
    void writeList(const std::string& name, const std::vector<std::string>& entries)
    {
        ASSERT_TRUE(PropertyList::stringList(entries).writeFile(support() + "/" + name));
    }
    ChildRun run(std::vector<std::string> arguments)
    {
        ChildSetup setup;
        setup.environment = environment;
        return crambler(std::move(arguments), setup);
    }
    void makeFile(const std::string& relative)
    {
        const std::string path = folder / relative;
        // Creates each parent folder in turn, starting after the test folder's own path. For
        // home/.cache/thumbs.db that is home, then home/.cache; the last part has no slash after
        // it and is left to writeFile. A folder that already exists is fine, as two cases share
        // project.
        for (size_t slash = path.find('/', folder.path().size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            ::mkdir(path.substr(0, slash).c_str(), 0755);
        }
        writeFile(path, compressibleBytes(100000));
    }

    TemporaryFolder data;
    TemporaryFolder folder;
    std::map<std::string, std::string> environment;
};

TEST_F(Exclusions, CompressSkipsWhatTheRulesExcludeAndNamesTheRule)
{
    writeList("excludedPaths.plist", {folder / "private"});
    // In capitals on purpose: disk.iso must match all the same, and the reason names the extension
    // in small letters.
    writeList("excludedExtensions.plist", {"ISO"});
    struct Case {
        std::string file;
        std::string reportedAs;  // the entry reported: the file, or the folder that holds it
        std::string reason;      // empty: compressed
    };
    // A folder that is excluded gets a single record under its own path, with none for the files
    // inside, hence the two path columns. The folder build is not excluded itself, so there the
    // log file has its own record.
    const std::vector<Case> cases = {
        {"project/.git/objects/pack", "project/.git", "excluded by the built-in rules (path contains \"/.git/\")"},
        {"home/.cache/thumbs.db", "home/.cache", "excluded by the built-in rules (path contains \"/.cache/\")"},
        {"private/notes.txt", "private", "excluded by your exclusions (folder " + folder / "private" + ")"},
        {"disk.iso", "disk.iso", "excluded by your exclusions (extension .iso)"},
        {"build/out.log", "build/out.log", "excluded by --exclude '*.log'"},
        {"project/readme.txt", "project/readme.txt", ""},
    };
    for (const auto& c : cases) {
        makeFile(c.file);
    }
    const ChildRun compressed = run({"compress", "-r", "--json", "--exclude", "*.log", folder.path()});
    EXPECT_EQ(compressed.status, 0) << compressed.err;
    const QJsonObject report = jsonOf(compressed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const QJsonObject record = fileRecord(report, folder / c.reportedAs);
        EXPECT_EQ(record["outcome"].toString().toStdString(), c.reason.empty() ? "compressed" : "skipped");
        EXPECT_EQ(record["reason"].toString().toStdString(), c.reason);
        // Checks the file and not the entry reported, so a folder recorded as skipped must also
        // have its contents untouched.
        EXPECT_EQ(isCompressed(folder / c.file), c.reason.empty());
    }

    // A file named on the command line is held to the same rules, and the
    // text output says why with a way out.
    const ChildRun named = run({"compress", folder / "project/.git/objects/pack"});
    // Being kept out by a rule is no error, even for a file asked for by name.
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.out.find("excluded by the built-in rules"), std::string::npos) << named.out;
    EXPECT_FALSE(isCompressed(folder / "project/.git/objects/pack"));

    // --no-exclusions is for a user who means it; --exclude still holds.
    const ChildRun all = run({"compress", "-r", "--no-exclusions", "--exclude", "*.log", folder.path()});
    EXPECT_EQ(all.status, 0) << all.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Everything but the log file ends up compressed, including the readme the first run had
        // already done.
        EXPECT_EQ(isCompressed(folder / c.file), c.file != "build/out.log");
    }
}

TEST_F(Exclusions, TheHelpersOwnFolderIsNeverCompressed)
{
    // The history database lives here: compressing it would destroy it.
    writeFile(support() + "/history.sqlite", compressibleBytes(100000));
    // Walks the parent of the helper's folder with no lists written, so only a built-in rule can
    // keep the database out.
    const ChildRun walked = run({"compress", "-r", "--json", data.path()});
    EXPECT_EQ(walked.status, 0) << walked.err;
    const QJsonObject record = fileRecord(jsonOf(walked), support());
    EXPECT_EQ(record["outcome"].toString(), "skipped");
    EXPECT_NE(record["reason"].toString().indexOf("built-in rules"), -1) << record["reason"].toString().toStdString();
    EXPECT_FALSE(isCompressed(support() + "/history.sqlite"));
}

TEST_F(Exclusions, DamagedListsExcludeNothingAndExpandIgnoresTheRules)
{
    // A list that cannot be parsed counts as no list: the run below still succeeds and compresses
    // the file.
    writeFile(support() + "/excludedPaths.plist", "not a property list");
    makeFile("a.txt");
    EXPECT_EQ(run({"compress", folder / "a.txt"}).status, 0);
    EXPECT_TRUE(isCompressed(folder / "a.txt"));

    // Excluded after it was compressed: it can still be expanded.
    writeList("excludedPaths.plist", {folder.path()});
    // The list now covers the whole test folder and has taken the damaged one's place.
    const ChildRun expanded = run({"expand", folder / "a.txt"});
    EXPECT_EQ(expanded.status, 0) << expanded.err;
    EXPECT_FALSE(isCompressed(folder / "a.txt"));
    // Made again with the arguments makeFile used, which gives the original contents.
    EXPECT_EQ(readFile(folder / "a.txt"), compressibleBytes(100000));
}

}  // namespace

namespace {

TEST(OneFileSystem, StaysOutOfFoldersMountedInside)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount";
    }
    TemporaryFolder folder;
    ASSERT_EQ(::mkdir((folder / "mounted").c_str(), 0755), 0);
    // Even root may be refused a mount, in a container for instance, so that skips the test and
    // does not fail it.
    if (::mount("tmpfs", (folder / "mounted").c_str(), "tmpfs", 0, "size=4m") != 0) {
        GTEST_SKIP() << "cannot mount tmpfs here: " << std::strerror(errno);
    }
    // Written after the mount, so it lands on the tmpfs; written earlier, it would be hidden
    // beneath it.
    writeFile(folder / "mounted/inside.txt", compressibleBytes(100000));
    writeFile(folder / "here.txt", compressibleBytes(100000));
    const ChildRun run = crambler({"compress", "-rx", "--json", folder.path()});
    // From here on the checks are not fatal, so a failed one still lets the test reach the unmount
    // at its end.
    EXPECT_EQ(run.status, 0) << run.err;
    // The mount point gets the record, as an excluded folder does, and not the file inside it.
    const QJsonObject record = fileRecord(jsonOf(run), folder / "mounted");
    EXPECT_EQ(record["reason"].toString(), "on another file system (-x)");
    // Shows that the walk went on past the mounted folder and did its work on this side.
    EXPECT_TRUE(isCompressed(folder / "here.txt"));
    // Has to be asked while the tmpfs is still mounted, since the file goes away with it.
    EXPECT_FALSE(isCompressed(folder / "mounted/inside.txt"));
    ::umount2((folder / "mounted").c_str(), MNT_DETACH);
}

}  // namespace

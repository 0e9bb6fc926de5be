/*
 * Runs the built crambler program as a child process and checks its exit status, its output and
 * what it leaves on disk. A test first prepares history.db, through the helper's classes in this
 * process or as raw bytes, and then calls crambler(), which points the child's XDG_DATA_HOME at
 * the test's temporary home. What the child printed comes back in an Outcome. The helper is reset
 * before the child starts, so the two processes share the file and nothing else.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "CRHelperUtil.h"
#include "CRHistoryContext.h"
#include "CRUtil.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"
#include "ZRAlias.h"

// POSIX leaves this declaration to the program; crambler() copies the list to build the child's
// environment.
extern char** environ;

using testfiles::folderEntries;
using testfiles::readFile;
using testfiles::writeFile;

namespace {

struct Outcome {
    // Stays -1 when the program could not be started or was ended by a signal, so it never equals
    // an exit status a test expects.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `crambler ARGUMENTS` with its files in dataHome.
Outcome crambler(const std::vector<std::string>& arguments, const std::string& dataHome, const std::string& scratch)
{
    // An inherited XDG_DATA_HOME is left out, so the child's list holds just the one value
    // appended below.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        if (std::string(*variable).rfind("XDG_DATA_HOME=", 0) != 0) {
            environment.emplace_back(*variable);
        }
    }
    environment.push_back("XDG_DATA_HOME=" + dataHome);
    // The pointers lead into the strings of environment, so that vector must be complete before
    // this loop and must not change until the spawn. The same holds for argv and words.
    std::vector<char*> envp;
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    std::string program = std::string(CRAMBLE_TEST_BINARY_DIR) + "/crambler";
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // With files instead of pipes the parent can simply wait: a child that prints a lot never
    // blocks on a full pipe. O_TRUNC drops the output of an earlier run in the same scratch
    // folder.
    const std::string outPath = scratch + "/out.txt", errPath = scratch + "/err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Outcome run;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // WEXITSTATUS has a meaning only for a child that exited by itself.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    const auto out = readFile(outPath), err = readFile(errPath);
    run.out.assign(out.begin(), out.end());
    run.err.assign(err.begin(), err.end());
    return run;
}

class HistoryCommandTest : public ::testing::Test {
protected:
    // Members are initialised in this order, and folder and database are built from home, so home
    // has to come first. Output files go to scratch, outside the folder whose entries a test
    // compares.
    TemporaryFolder home;
    TemporaryFolder scratch;
    std::string folder = home / "Crambler";
    std::string database = folder + "/history.db";

    void SetUp() override { ::mkdir(folder.c_str(), 0700); }
};

// One entry's folder is renamed after the save, so its stored path and its alias lead to different
// names; the other has a path that does not exist and is given no alias.
TEST_F(HistoryCommandTest, ListsEveryEntryAndWhereItsFolderIsNow)
{
    const std::string watched = scratch / "Watched";
    ::mkdir(watched.c_str(), 0700);
    {
        ScopedEnvironment dataHome("XDG_DATA_HOME", home.path());
        CRHelperUtil::resetForTesting();
        CRHistoryContext* context = CRHelperUtil::managedObjectContext();
        ASSERT_NE(nullptr, context);
        auto entry = context->insertNewEntry();
        entry->setFolder(watched);
        // The alias must be taken while the folder still has its first name; the rename below is
        // what it has to follow.
        entry->setFolderAlias(ZRAlias::aliasWithPath(watched)->aliasData());
        entry->setSavings(123456789);
        entry->setStatus(40);
        entry->setLastSweep(1765870000);
        auto gone = context->insertNewEntry();
        gone->setFolder("/no/longer/there");
        gone->setEnabled(false);
        ASSERT_TRUE(context->save());
        CRHelperUtil::resetForTesting();
    }
    ::rename(watched.c_str(), (scratch / "Renamed").c_str());
    // Taken after the last save, so a later difference can only come from the runs of the program.
    const auto before = readFile(database);

    Outcome json = crambler({"history", "--json"}, home.path(), scratch.path());
    ASSERT_EQ(0, json.status) << json.err;
    const QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
    EXPECT_EQ(QString::fromStdString(database), root["database"].toString());
    const QJsonArray entries = root["entries"].toArray();
    ASSERT_EQ(2, entries.size());
    const QJsonObject first = entries[0].toObject();
    EXPECT_EQ(QString::fromStdString(watched), first["folder"].toString());
    EXPECT_TRUE(first["enabled"].toBool());
    EXPECT_EQ(40, first["progress"].toInt());
    EXPECT_EQ(1765870000.0, first["lastSweep"].toDouble());
    EXPECT_EQ(123456789, first["savings"].toInteger());
    EXPECT_EQ(QString::fromStdString(scratch / "Renamed"), first["resolvesTo"].toString());
    const QJsonObject second = entries[1].toObject();
    EXPECT_FALSE(second["enabled"].toBool());
    // A missing key would read as undefined, for which isNull() is false, so the program has to
    // write these keys with a null value.
    EXPECT_TRUE(second["lastSweep"].isNull());
    EXPECT_TRUE(second["resolvesTo"].isNull());

    Outcome text = crambler({"history"}, home.path(), scratch.path());
    ASSERT_EQ(0, text.status) << text.err;
    EXPECT_NE(std::string::npos, text.out.find("found at:    " + scratch / "Renamed"));
    EXPECT_NE(std::string::npos, text.out.find("(not found)"));
    EXPECT_EQ(before, readFile(database)) << "listing changes nothing";
}

TEST_F(HistoryCommandTest, FolderNamesAreEscapedAndImpossibleSweepTimesAreMarked)
{
    // A name that would retitle the terminal and ring its bell.
    const std::string hostile = "/srv/\x1b]0;owned\x07name\nsecond line";
    // A null shown means that the time is a valid date. The fourth case adds a day, 86400 seconds,
    // to the first second of the year 10000 in UTC, 253402300800, so that no time zone brings it
    // back into 9999.
    const struct {
        double lastSweep;
        const char* shown;
    } cases[] = {
        {0, nullptr},  // 1970: a date, whatever the time zone makes of it
        {-1, "invalid (-1)"},
        {-1e300, "invalid (-1e+300)"},
        {253402300800.0 + 86400, "invalid (253402387200)"},  // after the year 9999
        {std::numeric_limits<double>::infinity(), "invalid (inf)"},
    };
    {
        ScopedEnvironment dataHome("XDG_DATA_HOME", home.path());
        CRHelperUtil::resetForTesting();
        CRHistoryContext* context = CRHelperUtil::managedObjectContext();
        ASSERT_NE(nullptr, context);
        for (size_t i = 0; i < std::size(cases); ++i) {
            auto entry = context->insertNewEntry();
            // The index keeps the folders distinct: the names end in "line0" to "line4".
            entry->setFolder(hostile + std::to_string(i));
            entry->setLastSweep(cases[i].lastSweep);
        }
        ASSERT_TRUE(context->save());
        CRHelperUtil::resetForTesting();
    }

    Outcome text = crambler({"history"}, home.path(), scratch.path());
    ASSERT_EQ(0, text.status) << text.err;
    EXPECT_EQ(std::string::npos, text.out.find('\x1b'));
    EXPECT_EQ(std::string::npos, text.out.find('\x07'));
    // Escape, bell and newline each appear as visible characters, and the real newlines around the
    // name show that it fills exactly one line. The final 0 is the index of the first case.
    EXPECT_NE(std::string::npos, text.out.find("\n/srv/\\x1b]0;owned\\aname\\nsecond line0\n")) << text.out;
    for (const auto& c : cases) {
        if (c.shown) {
            EXPECT_NE(std::string::npos, text.out.find(std::string("  last sweep:  ") + c.shown + "\n")) << c.shown;
        }
    }
    // The date printed for 0 depends on the time zone, so the test only rules out that it is
    // called invalid.
    EXPECT_EQ(std::string::npos, text.out.find("last sweep:  invalid (0)"));

    // JSON carries the names as they are, escaped the JSON way.
    Outcome json = crambler({"history", "--json"}, home.path(), scratch.path());
    ASSERT_EQ(0, json.status) << json.err;
    QJsonParseError error;
    const QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(json.out), &error).object();
    ASSERT_EQ(QJsonParseError::NoError, error.error) << json.out;
    QStringList folders;
    for (const auto& entry : root["entries"].toArray()) {
        folders << entry.toObject()["folder"].toString();
    }
    // After parsing, the name holds its real control characters again, unlike in the text listing.
    EXPECT_TRUE(folders.contains(QString::fromStdString(hostile + "0"))) << json.out;
}

TEST_F(HistoryCommandTest, ReportsADatabaseItCannotUseAndLeavesItInPlace)
{
    // Only the helper, which starts a new history, moves a damaged file aside.
    writeFile(database, "this is not a database\n");
    // The second run has to find the same file and say the same, which it would not if the first
    // had moved or replaced it.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        Outcome outcome = crambler({"history"}, home.path(), scratch.path());
        EXPECT_EQ(1, outcome.status);
        EXPECT_NE(std::string::npos, outcome.err.find(database + " is damaged: file is not a database")) << outcome.err;
        EXPECT_EQ(std::string::npos, outcome.err.find("Crambler database is corrupt")) << "no new database is made";
        // The exact list also rules out a copy moved aside or a journal left next to the file.
        EXPECT_EQ((std::vector<std::string>{"history.db"}), folderEntries(folder));
        const auto kept = readFile(database);
        EXPECT_EQ("this is not a database\n", std::string(kept.begin(), kept.end()));
    }

    std::remove(database.c_str());
    ::mkdir(database.c_str(), 0700);
    Outcome outcome = crambler({"history", "--json"}, home.path(), scratch.path());
    EXPECT_EQ(1, outcome.status);
    // A folder in the database's place says nothing about damaged contents, so the message differs
    // from the one above.
    EXPECT_NE(std::string::npos, outcome.err.find(database + " cannot be opened")) << outcome.err;
    struct stat status {};
    EXPECT_TRUE(::lstat(database.c_str(), &status) == 0 && S_ISDIR(status.st_mode));
}

TEST_F(HistoryCommandTest, RejectsUnknownArguments)
{
    // Wrong usage has its own status, 2, apart from the 1 of a database that cannot be used.
    EXPECT_EQ(2, crambler({"history", "--all"}, home.path(), scratch.path()).status);
}

}  // namespace

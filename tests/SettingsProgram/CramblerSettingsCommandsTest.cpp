// `crambler` as the settings program, run as a child process against a
// private session bus, with its own application-support folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "CRHelperUtil.h"
#include "CRHistoryContext.h"
#include "CRHistoryEntry.h"
#include "DBusSessionFixture.h"
#include "DistributedNotificationCenter.h"
#include "PropertyList.h"
#include "ScopedEnvironment.h"
#include "StringAdditions.h"
#include "TemporaryFolder.h"

extern char** environ;

namespace {

// The status is the exit code, or -1 when the child did not exit by itself. The tests expect 0 for
// success, 1 for failure, 2 for wrong usage, and 3 when something was saved but the helper did not
// hear of it.
struct CommandRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, so this can be called again and again while
// a child is still starting or writing.
std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts crambler with extra environment variables, its output going to files.
pid_t spawnCrambler(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                    const std::string& outPath, const std::string& errPath)
{
    // The program is given by its full path, since posix_spawn does not search PATH.
    std::vector<std::string> argv{std::string(CRAMBLE_TEST_BINARY_DIR) + "/crambler"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        // Inherited variables that the caller sets anew are left out. With both in the list, it
        // would be up to the child's lookup which one counts. For "XDG_DATA_HOME=/x" the part
        // before the equals sign is compared.
        if (!environment.count(variable.substr(0, variable.find('=')))) {
            envp.push_back(variable);
        }
    }
    for (const auto& [name, value] : environment) {
        envp.push_back(name + "=" + value);
    }
    // Pointers into the strings are taken once argv and envp are complete, because a growing
    // vector moves its strings and would leave them dangling. Both lists must end with a null
    // pointer.
    std::vector<char*> rawArgv;
    for (auto& argument : argv) {
        rawArgv.push_back(argument.data());
    }
    rawArgv.push_back(nullptr);
    std::vector<char*> rawEnvp;
    for (auto& variable : envp) {
        rawEnvp.push_back(variable.data());
    }
    rawEnvp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncating lets each run use the same file names again without seeing the output of the run
    // before.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns its error number and does not set errno. On success the caller has to
    // wait for the child, on failure it gets -1.
    const int failed = posix_spawn(&pid, rawArgv[0], &actions, nullptr, rawArgv.data(), rawEnvp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

class CramblerSettingsCommands : public DBusSessionFixture {
protected:
    void SetUp() override
    {
        // The base class goes first, because the connections below are made through it.
        DBusSessionFixture::SetUp();
        receiver = std::make_unique<DistributedNotificationCenter>(newConnection());
        // Registered without a name, so messages of different names all land in received, in the
        // order they arrive. They are handled while waitFor runs, which is why the tests wait
        // before they look.
        receiver->addObserver(QString(), [this](const QString& name, const QVariantMap& userInfo) {
            received.emplace_back(name, userInfo);
        });
        // The helper's name on the bus: the commands tell whether a helper
        // is there to hear them.
        helper = newConnection();
        ASSERT_TRUE(helper.registerService("com.brisvalenton.CramblerHelper"));
    }
    void TearDown() override
    {
        // Some tests have given the name up already; the second attempt just returns false, and
        // that is ignored.
        helper.unregisterService("com.brisvalenton.CramblerHelper");
        DBusSessionFixture::TearDown();
    }

    std::string supportFolder() const { return data / "Crambler"; }
    // The bus address is not set here: it reaches the child with the inherited variables, unless a
    // test passes another one.
    std::map<std::string, std::string> environment() const { return {{"XDG_DATA_HOME", data.path()}}; }

    // Runs one command to its end, so the files it wrote and both outputs are complete when this
    // returns.
    CommandRun crambler(const std::vector<std::string>& arguments, std::map<std::string, std::string> extra = {})
    {
        auto variables = environment();
        // insert keeps entries that are already there, so extra can add variables but cannot
        // replace XDG_DATA_HOME.
        variables.insert(extra.begin(), extra.end());
        CommandRun run;
        const pid_t pid = spawnCrambler(arguments, variables, output / "out", output / "err");
        EXPECT_GT(pid, 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // No test expects -1, so a child that crashed cannot pass for one that failed in the
        // ordinary way.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = readText(output / "out");
        run.err = readText(output / "err");
        return run;
    }

    // Every message the child sent, up to a marker sent afterwards by this
    // test: what arrives before it is all there is.
    std::vector<QString> messagesSoFar()
    {
        // The commands under test have exited by now, and the bus passes messages on in the order
        // it takes them in, so the marker arrives behind theirs.
        DistributedNotificationCenter marker(newConnection());
        marker.postNotification("test.marker");
        EXPECT_TRUE(waitFor([&] { return !received.empty() && received.back().first == "test.marker"; }));
        std::vector<QString> names;
        // Stops one short of the end, which leaves the marker out.
        for (size_t i = 0; i + 1 < received.size(); ++i) {
            names.push_back(received[i].first);
        }
        // Emptied, so the next call reports what was sent since this one. Some tests call this
        // just to drop messages.
        received.clear();
        return names;
    }

    // A missing or unreadable file gives an empty dictionary. Looking up a key with at() then
    // throws, which fails the test.
    PropertyList::Dictionary settings() const
    {
        const auto file = PropertyList::readFile(supportFolder() + "/defaults.plist");
        return file && file->dictionary() ? *file->dictionary() : PropertyList::Dictionary{};
    }
    // Gives an empty list for a missing file too, so comparing with an empty list does not prove
    // that the file was written.
    std::vector<std::string> list(const std::string& name) const
    {
        const auto file = PropertyList::readFile(supportFolder() + "/" + name);
        return file && file->strings() ? *file->strings() : std::vector<std::string>{};
    }
    // The folders the helper watches, as its history holds them.
    void watch(const std::vector<std::string>& folders)
    {
        // The history is written by the test process itself, not by a child, so its own
        // environment has to point at the same data folder for the moment.
        ScopedEnvironment dataHome("XDG_DATA_HOME", data.path());
        CRHelperUtil::setReadOnly(false);
        // Drops a context that may still belong to the data folder of an earlier test. The same
        // call at the end keeps this one from being used after the override is gone.
        CRHelperUtil::resetForTesting();
        CRHistoryContext* context = CRHelperUtil::managedObjectContext();
        ASSERT_NE(nullptr, context);
        for (const std::string& folder : folders) {
            context->insertNewEntry()->setFolder(folder);
        }
        ASSERT_TRUE(context->save());
        CRHelperUtil::resetForTesting();
    }

    TemporaryFolder data;
    TemporaryFolder output;
    std::unique_ptr<DistributedNotificationCenter> receiver;
    // QDBusConnection has no default constructor, so this starts as an unconnected one and gets
    // its real value in SetUp.
    QDBusConnection helper{QString()};
    std::vector<std::pair<QString, QVariantMap>> received;
};

}  // namespace

TEST_F(CramblerSettingsCommands, FoldersAreSentAsOneMessageWithCanonicalPaths)
{
    TemporaryFolder folders;
    // The temporary folder may itself lie behind a symbolic link. Expected paths are built from
    // the resolved form, as the command sends that.
    const std::string root = stringByCanonicalizingPath(folders.path());
    ASSERT_EQ(::mkdir((root + "/Photos").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((root + "/Photos").c_str(), (root + "/link").c_str()), 0);

    // Three arguments but two folders: the link and the path with dots both resolve to Photos,
    // which is sent once, at the place where it was first named.
    CommandRun run = crambler({"folders", "add", root + "/link", root + "/./Photos/../Photos", root});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, "com.brisvalenton.cramble.folders");
    EXPECT_EQ(received[0].second.value("foldersToAdd").toStringList(),
              (QStringList{QString::fromStdString(root + "/Photos"), QString::fromStdString(root)}));
    // Reading a missing key would also give an empty list, so this checks that the key is really
    // in the message.
    EXPECT_TRUE(received[0].second.contains("foldersToRemove"));
    EXPECT_TRUE(received[0].second.value("foldersToRemove").toStringList().isEmpty());
    received.clear();

    // Gone is put into the history but not made on disk. Its path below, "Gone/../Gone", therefore
    // cannot be resolved through the file system and has to be simplified as text.
    watch({root + "/Photos", root + "/Gone"});
    run = crambler({"folders", "remove", root + "/Photos"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
    EXPECT_TRUE(received[0].second.value("foldersToAdd").toStringList().isEmpty());
    EXPECT_EQ(received[0].second.value("foldersToRemove").toStringList(),
              QStringList{QString::fromStdString(root + "/Photos")});
    received.clear();

    // A folder deleted since it was added can still be given up.
    run = crambler({"folders", "remove", root + "/Gone/../Gone"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
    EXPECT_EQ(received[0].second.value("foldersToRemove").toStringList(),
              QStringList{QString::fromStdString(root + "/Gone")});
}

TEST_F(CramblerSettingsCommands, StatusAndSteeringSayWhenNoHelperAnswers)
{
    // The name is owned here, but nothing answers on the status interface.
    const struct {
        std::vector<std::string> arguments;
        const char* output;  // part of stdout or stderr
    } cases[] = {
        {{"status"}, "Helper: not answering: "},
        {{"status", "--json"}, "\"running\": false"},
        {{"pause"}, "the helper did not answer"},
        {{"resume"}, "the helper did not answer"},
    };
    for (const auto& c : cases) {
        const CommandRun run = crambler(c.arguments);
        EXPECT_EQ(run.status, 1) << c.arguments[0];
        // Both outputs are joined, so the check does not depend on which of them a command uses
        // for its answer.
        EXPECT_NE((run.out + run.err).find(c.output), std::string::npos) << run.out << run.err;
    }
    // With the name given up the reason changes: before, a helper was there and stayed silent, now
    // there is none.
    ASSERT_TRUE(helper.unregisterService("com.brisvalenton.CramblerHelper"));
    const CommandRun run = crambler({"pause"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("the helper is not running"), std::string::npos) << run.err;
    // A wrong call is told apart from a missing helper: with no helper running this still gives 2
    // and not 1.
    EXPECT_EQ(crambler({"status", "extra"}).status, 2);
}

TEST_F(CramblerSettingsCommands, AFolderThatIsNoFolderIsRefusedAndNothingIsSent)
{
    TemporaryFolder folders;
    testfiles::writeFile(folders / "file", std::string("x"));
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {folders / "missing", "No such file or directory"},
        {folders / "file", "not a folder"},
    };
    for (const auto& c : cases) {
        // The good folder comes first, so one bad path has to hold back the whole command,
        // including what was already found to be in order.
        const CommandRun run = crambler({"folders", "add", folders.path(), c.path});
        EXPECT_EQ(run.status, 1) << c.path;
        EXPECT_NE(run.err.find(c.path + ": " + c.reason), std::string::npos) << run.err;
        EXPECT_EQ(messagesSoFar(), std::vector<QString>{}) << c.path;
    }
    // Too few arguments and an unknown verb are wrong usage and give 2, unlike a folder that is
    // refused, which gives 1.
    EXPECT_EQ(crambler({"folders", "add"}).status, 2);
    EXPECT_EQ(crambler({"folders", "move", folders.path()}).status, 2);
}

TEST_F(CramblerSettingsCommands, ConfigWritesTheSettingAndTellsTheHelperWhereItActsOnIt)
{
    // Maps each setting to the messages it must cause. runAtLogin causes none, and switching
    // checkUpdates off has a message name of its own, with another one for switching it on.
    const struct {
        const char* key;
        std::vector<QString> messages;
    } cases[] = {
        {"active", {"com.brisvalenton.cramble.active"}},
        {"visible", {"com.brisvalenton.cramble.visible"}},
        {"runAtLogin", {}},
        {"checkUpdates", {"crambleHelperDisableUpdates"}},
        {"ignoreSystemLoad", {"com.brisvalenton.cramble.ignoreSystemLoad"}},
    };
    for (const auto& c : cases) {
        const CommandRun run = crambler({"config", c.key, "off"});
        ASSERT_EQ(run.status, 0) << c.key << run.err;
        EXPECT_EQ(settings().at(c.key), PropertyList(false)) << c.key;
        EXPECT_EQ(messagesSoFar(), c.messages) << c.key;
        // Reading the value back takes another child. If that sent a message, it would turn up in
        // the messagesSoFar of the next row.
        EXPECT_EQ(crambler({"config", c.key}).out, "off\n") << c.key;
    }
    EXPECT_EQ(settings().size(), 7u);  // the first run wrote the defaults; then ignoreSystemLoad
    ASSERT_EQ(crambler({"config", "checkUpdates", "on"}).status, 0);
    // Starting with one message here also shows that the last read in the loop sent nothing.
    EXPECT_EQ(messagesSoFar(), std::vector<QString>{"crambleHelperEnableUpdates"});
    EXPECT_EQ(crambler({"config"}).out,
              "active: off\nvisible: off\nrunAtLogin: off\ncheckUpdates: on\nignoreSystemLoad: off\n");

    // firstRun is not among the five settings that config prints, and "maybe" is neither on nor
    // off; both count as wrong usage.
    EXPECT_EQ(crambler({"config", "firstRun", "off"}).status, 2);
    EXPECT_EQ(crambler({"config", "active", "maybe"}).status, 2);
}

TEST_F(CramblerSettingsCommands, ShowingTheSettingsWritesNothing)
{
    // This first run creates the file that the rest of the test must find unchanged.
    ASSERT_EQ(crambler({"config", "visible", "off"}).status, 0);
    const std::string path = supportFolder() + "/defaults.plist";
    // Read-only and dated in the past, so that any rewrite would show.
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    // Access time and modification time. The date is needed beside the read-only mode, because a
    // test running as root could write to the file all the same.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string contents = readText(path);

    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"config"}, "active: on\nvisible: off\nrunAtLogin: on\ncheckUpdates: on\nignoreSystemLoad: off\n"},
        {{"config", "visible"}, "off\n"},
    };
    for (const auto& c : cases) {
        const CommandRun run = crambler(c.arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        // A new inode number would show a file replaced by renaming, a new modification time one
        // rewritten in place, even when the contents are the same.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.out;
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.out;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.out;
        EXPECT_EQ(readText(path), contents) << c.out;
    }
    // The file must also be alone in its folder, so showing the settings leaves no lock or
    // temporary file either.
    EXPECT_EQ(testfiles::folderEntries(supportFolder()), std::vector<std::string>{"defaults.plist"});
}

TEST_F(CramblerSettingsCommands, ExcludeEditsTheListsAndTellsTheHelper)
{
    TemporaryFolder folders;
    const std::string root = stringByCanonicalizingPath(folders.path());
    ASSERT_EQ(::mkdir((root + "/Keep").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((root + "/Keep").c_str(), (root + "/link").c_str()), 0);

    // The link is stored as the folder it leads to, and Later does not exist: a path can be
    // excluded before it is there, whereas folders add refuses a missing one.
    ASSERT_EQ(crambler({"exclude", "add", root + "/link", root + "/Later"}).status, 0);
    EXPECT_EQ(list("excludedPaths.plist"), (std::vector<std::string>{root + "/Keep", root + "/Later"}));
    EXPECT_EQ(messagesSoFar(), std::vector<QString>{"com.brisvalenton.cramble.excludedPaths"});

    // PDF and pdf both become .pdf and are stored once, while .tar.gz keeps the dot it has. Three
    // arguments leave two entries.
    ASSERT_EQ(crambler({"exclude", "add", "--ext", "PDF", ".tar.gz", "pdf"}).status, 0);
    EXPECT_EQ(list("excludedExtensions.plist"), (std::vector<std::string>{".pdf", ".tar.gz"}));
    EXPECT_EQ(messagesSoFar(), std::vector<QString>{"com.brisvalenton.cramble.excludedExtensions"});

    // Removing brings the extension into the same form as adding, so .PDF finds the stored .pdf.
    ASSERT_EQ(crambler({"exclude", "remove", "--ext", ".PDF"}).status, 0);
    EXPECT_EQ(crambler({"exclude", "list", "--ext"}).out, ".tar.gz\n");
    ASSERT_EQ(crambler({"exclude", "remove", root + "/Later"}).status, 0);
    EXPECT_EQ(crambler({"exclude", "list"}).out, root + "/Keep\n");
    // Drops the messages of the two removals, so that the check at the end sees just the refused
    // commands.
    messagesSoFar();

    // Items that say nothing are refused before anything is written.
    EXPECT_EQ(crambler({"exclude", "add", "--ext", "jpg", "."}).status, 1);
    // jpg alone would have been accepted, but the lone dot beside it holds back the whole command,
    // and the list stays as it was.
    EXPECT_EQ(list("excludedExtensions.plist"), std::vector<std::string>{".tar.gz"});
    EXPECT_EQ(crambler({"exclude", "add"}).status, 2);
    EXPECT_EQ(crambler({"exclude", "list", "x"}).status, 2);
    EXPECT_EQ(messagesSoFar(), std::vector<QString>{});
}

TEST_F(CramblerSettingsCommands, QuitAndCheckUpdatesSendTheirMessages)
{
    ASSERT_EQ(crambler({"quit"}).status, 0);
    ASSERT_EQ(crambler({"check-updates"}).status, 0);
    // The first command has exited before the second starts, so the order of the two messages is
    // certain.
    EXPECT_EQ(messagesSoFar(), (std::vector<QString>{"crambleHelperShouldQuit", "crambleHelperShouldCheckForUpdates"}));
}

TEST_F(CramblerSettingsCommands, WithoutABusWhatCanBeWrittenIsWrittenAndTheStatusSaysTheHelperDidNotHear)
{
    // Points at a socket that does not exist and replaces the inherited address, so connecting
    // fails in the child while the test's own connections go on working.
    const std::map<std::string, std::string> noBus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + data / "no-bus"}};
    const struct {
        std::vector<std::string> arguments;
        int status;  // 3: saved, not heard; 1: nothing saved
    } cases[] = {
        {{"config", "active", "off"}, 3},
        {{"config", "checkUpdates", "off"}, 3},
        {{"config", "ignoreSystemLoad", "on"}, 3},
        {{"exclude", "add", "--ext", "iso"}, 3},
        {{"folders", "add", "/"}, 1},
        {{"quit"}, 1},
        {{"messages"}, 1},
    };
    for (const auto& c : cases) {
        const CommandRun run = crambler(c.arguments, noBus);
        EXPECT_EQ(run.status, c.status) << c.arguments[0];
        // The check after this one compares the first and the last place of the same text: they
        // are equal when it occurs just once.
        EXPECT_NE(run.err.find("no D-Bus session bus"), std::string::npos) << c.arguments[0] << ": " << run.err;
        // Said once, not once more as its own reason.
        EXPECT_EQ(run.err.find("no D-Bus session bus"), run.err.rfind("no D-Bus session bus")) << run.err;
        if (c.status == 3) {
            EXPECT_NE(run.err.find("the helper reads them when it next starts"), std::string::npos) << run.err;
        }
    }
    // The rows wrote one after another into the same files, so these checks also show that a later
    // row did not undo an earlier one.
    EXPECT_EQ(settings().at("active"), PropertyList(false));
    EXPECT_EQ(settings().at("checkUpdates"), PropertyList(false));
    EXPECT_EQ(settings().at("ignoreSystemLoad"), PropertyList(true));
    EXPECT_EQ(list("excludedExtensions.plist"), std::vector<std::string>{".iso"});
    // runAtLogin sends nothing, so it needs no bus.
    EXPECT_EQ(crambler({"config", "runAtLogin", "off"}, noBus).status, 0);
}

TEST_F(CramblerSettingsCommands, WithTheHelperNotRunningTheCommandsSaySoAndWhatTheySaved)
{
    // The bus still works here, but nobody owns the helper's name. Sending a signal succeeds even
    // when nobody listens, so the commands have to look for the owner to notice.
    ASSERT_TRUE(helper.unregisterService("com.brisvalenton.CramblerHelper"));
    // A command that wrote something gives 3 and says what was written. quit has nothing to write,
    // so for it the missing helper is a plain failure.
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* saved;  // part of stderr
    } cases[] = {
        {{"config", "visible", "off"}, 3, "the settings were written"},
        {{"config", "checkUpdates", "on"}, 3, "the settings were written"},
        {{"exclude", "add", "--ext", "iso"}, 3, "the list was written"},
        {{"quit"}, 1, "nothing was saved"},
    };
    for (const auto& c : cases) {
        const CommandRun run = crambler(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments[0];
        EXPECT_NE(run.err.find("the helper is not running"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.saved), std::string::npos) << run.err;
    }
    EXPECT_EQ(settings().at("visible"), PropertyList(false));
    EXPECT_EQ(list("excludedExtensions.plist"), std::vector<std::string>{".iso"});
}

TEST_F(CramblerSettingsCommands, DamagedFilesAreReportedWithTheirPathAndLeftAlone)
{
    ASSERT_EQ(crambler({"config"}).status, 0);  // makes the folder
    // Closing tags hidden in a comment, then nesting deep enough to exhaust
    // the stack of a parser that counted them.
    std::string hostile = "<?xml version=\"1.0\"?><plist version=\"1.0\"><!-- ";
    // XML ignores tags in a comment, but a parser counting them in the raw text would stand at
    // -300000 here. The openers that follow bring its count back to 0, below any limit, while the
    // real nesting is 300000 deep.
    for (int i = 0; i < 300000; ++i) {
        hostile += "</array>";
    }
    hostile += " -->";
    for (int i = 0; i < 300000; ++i) {
        hostile += "<array>";
    }
    for (int i = 0; i < 300000; ++i) {
        hostile += "</array>";
    }
    hostile += "</plist>";
    // Different kinds of damage: a file cut off in the middle, valid ones that hold a list where a
    // dictionary belongs or the reverse, plain text, and nesting that is too deep. Commands that
    // read and commands that write both have to stop.
    const struct {
        const char* file;
        std::string contents;
        std::vector<std::string> arguments;
    } cases[] = {
        {"defaults.plist", "<plist><dict><key>active</key>", {"config", "active", "off"}},
        {"defaults.plist", PropertyList::stringList({"active"}).xmlString(), {"config"}},
        {"excludedPaths.plist", "not a list", {"exclude", "add", "/srv"}},
        {"excludedExtensions.plist", PropertyList(PropertyList::Dictionary{}).xmlString(), {"exclude", "list", "--ext"}},
        {"defaults.plist", hostile, {"config"}},
        {"excludedPaths.plist", hostile, {"exclude", "list"}},
    };
    for (const auto& c : cases) {
        const std::string path = supportFolder() + "/" + c.file;
        testfiles::writeFile(path, c.contents);
        const CommandRun run = crambler(c.arguments);
        EXPECT_EQ(run.status, 1) << c.file;
        EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
        // Compared in full, since a command that put fresh defaults in place of the damaged file
        // would lose what could still be rescued. The file is then removed, so it does not disturb
        // the next row.
        EXPECT_EQ(readText(path), c.contents) << c.file;
        ::unlink(path.c_str());
    }
    // Covers the first config run too: showing the settings sends nothing.
    EXPECT_EQ(messagesSoFar(), std::vector<QString>{});
}

TEST_F(CramblerSettingsCommands, MessagesPrintsEveryMessageWithItsPayload)
{
    // Started without the crambler() helper, which would wait for the end of a command that keeps
    // listening. Its output goes to files of its own.
    const pid_t listener = spawnCrambler({"messages"}, environment(), output / "listen.out", output / "listen.err");
    ASSERT_GT(listener, 0);
    // A signal on the bus is not kept for later listeners, so a message sent before the child has
    // subscribed would be lost.
    ASSERT_TRUE(waitFor([&] { return readText(output / "listen.err").find("Listening") != std::string::npos; }, 10000))
        << readText(output / "listen.err");

    DistributedNotificationCenter sender(newConnection());
    // The expected line has foldersToAdd first because a QVariantMap keeps its keys sorted. A
    // message without a payload is printed as its bare name, with no braces.
    sender.postNotification("com.brisvalenton.cramble.folders",
                            {{"foldersToAdd", QStringList{"/home/me/Music"}}, {"foldersToRemove", QStringList{}}});
    sender.postNotification("crambleSavingsChanged");
    sender.postNotification("com.brisvalenton.cramble.version", {{"version", "2.0"}});
    const std::string expected =
        "com.brisvalenton.cramble.folders {\"foldersToAdd\":[\"/home/me/Music\"],\"foldersToRemove\":[]}\n"
        "crambleSavingsChanged\n"
        "com.brisvalenton.cramble.version {\"version\":\"2.0\"}\n";
    // The result is kept and checked after the child has been ended and reaped, so a failed check
    // does not leave a listener running.
    const bool arrived = waitFor([&] { return readText(output / "listen.out") == expected; }, 10000);
    ::kill(listener, SIGTERM);
    ::waitpid(listener, nullptr, 0);
    EXPECT_TRUE(arrived) << readText(output / "listen.out");
}

TEST_F(CramblerSettingsCommands, OnlyAWatchedFolderCanBeRemovedAndItsFilesComeBack)
{
    TemporaryFolder folders;
    const std::string root = stringByCanonicalizingPath(folders.path());
    const std::string watched = root + "/Watched", other = root + "/Other";
    ASSERT_EQ(::mkdir(watched.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    watch({watched});
    // The rows share their state. No real helper takes the folder out of the history, so it is
    // still watched after the third row, and the fourth can remove it again.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        const char* said;  // part of stderr
        bool keepCompressed;
        std::vector<std::string> toExpand;
    } cases[] = {
        {"never watched", {"folders", "remove", other}, 1, ": not a watched folder", false, {}},
        {"one of two never watched", {"folders", "remove", watched, other}, 1, "nothing was sent", false, {}},
        {"kept compressed", {"folders", "remove", "--keep-compressed", watched}, 0,
         "warning: the compressed files of", true, {}},
        {"expanded", {"folders", "remove", watched}, 0, "the helper expands the files of", false, {watched}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandRun run = crambler(c.arguments);
        // In the second row a watched folder stands beside one that is not, and the whole command
        // is refused.
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        // The list of folders to expand must stay empty for the refused rows and for
        // --keep-compressed; the plain removal alone enters the folder.
        EXPECT_EQ(list("expansions.plist"), c.toExpand);
        if (c.status != 0) {
            EXPECT_EQ(messagesSoFar(), std::vector<QString>{});
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
        EXPECT_EQ(received[0].second.value("foldersToRemove").toStringList(),
                  QStringList{QString::fromStdString(watched)});
        // toBool gives false for a missing key as well, so for the last row this accepts a message
        // without keepCompressed.
        EXPECT_EQ(received[0].second.value("keepCompressed").toBool(), c.keepCompressed);
        received.clear();
    }
    // Still holding compressed files: listed for whoever must expand them.
    const CommandRun listed = crambler({"folders", "list", "--paths"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, watched + "\n");
    // Added again, it is watched, not expanded.
    ASSERT_EQ(crambler({"folders", "add", watched}).status, 0);
    // Adding the folder again has to take it off the list, or files of a watched folder would
    // still be marked for expanding.
    EXPECT_EQ(list("expansions.plist"), std::vector<std::string>{});
}

// <linux/fs.h> clashes with <sys/mount.h>: its two names used here.
constexpr unsigned long kSetFlags = _IOW('f', 2, long);  // FS_IOC_SETFLAGS
constexpr int kImmutable = 0x00000010;                    // FS_IMMUTABLE_FL

// A file system mounted for one test, taken away lazily when it ends.
class TestMount {
public:
    TestMount(const std::string& source, const std::string& target, const char* type, unsigned long flags)
        : target_(target)
    {
        ::mkdir(target.c_str(), 0755);
        mounted_ = ::mount(source.c_str(), target.c_str(), type, flags, nullptr) == 0;
        // errno is read right after mount, before another call can change it.
        error_ = mounted_ ? 0 : errno;
        if (mounted_ && (flags & MS_BIND) && (flags & MS_RDONLY)) {
            // A bind mount takes read-only only when mounted again.
            mounted_ = ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        }
    }
    // Detaching works even while a file in the mount is still open; the file system itself goes
    // once nothing uses it any more.
    ~TestMount()
    {
        if (mounted_) {
            ::umount2(target_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    std::string why() const { return std::strerror(error_); }

private:
    std::string target_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST_F(CramblerSettingsCommands, AFolderTheHelperCannotWorkInIsRefusedWithTheReason)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting ramfs, tmpfs and bind mounts needs root";
    }
    // Declared before the mounts and so destroyed after them: by the time the temporary folder is
    // cleared away, they have been detached, and clearing does not reach through a bind mount into
    // its source.
    TemporaryFolder folders;
    const std::string root = stringByCanonicalizingPath(folders.path());
    const std::string source = root + "/source";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    TestMount ramfs("none", root + "/ramfs", "ramfs", 0);
    TestMount tmpfs("none", root + "/tmpfs", "tmpfs", 0);
    // Both bind mounts show the same source. Read-only is a property of the mount and not of the
    // folder, so one is refused and the other accepted.
    TestMount readOnly(source, root + "/read-only", nullptr, MS_BIND | MS_RDONLY);
    TestMount bound(source, root + "/bound", nullptr, MS_BIND);
    for (const TestMount* mount : {&ramfs, &tmpfs, &readOnly, &bound}) {
        // Even root may be kept from mounting, for example in a container. The test is then
        // skipped, because its table needs all four mounts.
        if (!mount->mounted()) {
            GTEST_SKIP() << "cannot mount here: " << mount->why();
        }
    }
    // Immutable: not even root may write in it.
    const std::string locked = root + "/tmpfs/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    const int lockedFd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = kImmutable;
    // Whether the flag can be set depends on the file system. Where it is refused, the folder is
    // an ordinary writable one, and the table expects it to be accepted.
    const bool immutable = ::ioctl(lockedFd, kSetFlags, &flags) == 0;
    const std::string watched = root + "/tmpfs/watched";
    ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
    // The rule works in one direction: inner lies inside the watched folder and is refused, while
    // tmpfs, which contains the watched folder, is accepted.
    ASSERT_EQ(::mkdir((watched + "/inner").c_str(), 0755), 0);
    watch({watched});

    const struct {
        std::string folder;
        const char* reason;  // nothing: accepted
    } cases[] = {
        {root + "/ramfs", "its file system does not keep user extended attributes"},
        {root + "/read-only", "it is on a read-only mount"},
        {locked, immutable ? "you cannot write in it" : nullptr},
        {watched + "/inner", "it lies inside the watched folder"},
        {root + "/tmpfs", nullptr},
        {root + "/bound", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const CommandRun run = crambler({"folders", "add", c.folder});
        // A null reason marks a folder that must be accepted, so the message is checked here and
        // the checks for a refusal are skipped.
        if (!c.reason) {
            EXPECT_EQ(run.status, 0) << run.err;
            ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
            // A bind mount is watched under the path given, not its source's.
            EXPECT_EQ(received[0].second.value("foldersToAdd").toStringList(),
                      QStringList{QString::fromStdString(c.folder)});
            received.clear();
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.folder + ": " + c.reason), std::string::npos) << run.err;
        // A refused folder must not reach the helper at all, not even in a message with an empty
        // list.
        EXPECT_EQ(messagesSoFar(), std::vector<QString>{});
    }
    // The flag is cleared through the descriptor opened earlier. Closing that descriptor
    // afterwards also matters, since an open one would keep the detached tmpfs alive.
    flags = 0;
    if (immutable) {
        ::ioctl(lockedFd, kSetFlags, &flags);
    }
    ::close(lockedFd);
}

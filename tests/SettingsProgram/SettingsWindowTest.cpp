// The settings window, driven in this process with the offscreen platform,
// against a private session bus and an application-support folder of its own.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QObject>

#include "CRHelperUtil.h"
#include "CRHistoryContext.h"
#include "CRPendingExpansions.h"
#include "CRUtil.h"
#include "DBusSessionFixture.h"
#include "DistributedNotificationCenter.h"
#include "PropertyList.h"
#include "SettingsWindow.h"
#include "StringAdditions.h"
#include "TemporaryFolder.h"

// Drives a SettingsWindow inside the test process and compares what it displays, writes and posts
// with the expected results. Each test seeds the history database or the list files, opens the
// window, acts on it, then reads its rows, the files on disk or the messages that a separate
// listener collected from the bus. The real crambler program is spawned as well, so its message
// can serve as the yardstick for the window's. The data folder is shared by all the tests, so
// whatever one leaves there is seen by later ones unless it is cleared.
extern char** environ;

namespace {

// Widgets need their application object before the bus fixture makes a
// plain one.
class WidgetApplication : public ::testing::Environment {
public:
    void SetUp() override
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QApplication keeps a reference to argc and uses argv for its whole life, so these must
        // outlive SetUp; hence static.
        static int argc = 1;
        static char name[] = "crambler-settings-test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) {
            new QApplication(argc, argv);
        }
    }
};
// The pointer itself is not used: initialising it registers the environment before main runs.
// GoogleTest owns the object and calls its SetUp ahead of the first test's.
const auto* const widgetApplication = ::testing::AddGlobalTestEnvironment(new WidgetApplication);

// The shared settings controller keeps the folder it was first made with,
// so the whole program uses one.
TemporaryFolder& dataHome()
{
    // Allocated once and never deleted, so the reference stays valid until the process ends,
    // static destruction included.
    static TemporaryFolder* folder = new TemporaryFolder;
    return *folder;
}

// Runs the command to its end and returns its exit status, or -1 if it could not be spawned or did
// not exit normally. The child inherits the current environment, including the XDG_DATA_HOME that
// SetUp puts there, so it works on the same data folder as the window.
int runCrambler(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{std::string(CRAMBLE_TEST_BINARY_DIR) + "/crambler"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    // The pointers are taken only once argv is complete, because growing the vector could move the
    // strings and leave them dangling.
    for (auto& argument : argv) {
        raw.push_back(argument.data());
    }
    // posix_spawn needs a null pointer to mark the end of the arguments.
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SettingsWindowTest : public DBusSessionFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first, since the connections made below need its bus. The data
        // folder is set before the resets, so that what is looked up afterwards is found there.
        DBusSessionFixture::SetUp();
        ::setenv("XDG_DATA_HOME", dataHome().path().c_str(), 1);
        CRUtil::resetApplicationSupportFolderForTesting();
        CRHelperUtil::setReadOnly(false);
        CRHelperUtil::resetForTesting();
        receiver = std::make_unique<DistributedNotificationCenter>(newConnection());
        // Messages are queued in order of arrival; nextMessage takes them from the front.
        receiver->addObserver(QString(), [this](const QString& name, const QVariantMap& userInfo) {
            received.emplace_back(name, userInfo);
        });
        windowCenter = std::make_unique<DistributedNotificationCenter>(newConnection());
        // A helper's name on the bus, so that `crambler` finds its message heard.
        helper = newConnection();
        ASSERT_TRUE(helper.registerService("com.brisvalenton.CramblerHelper"));
    }
    void TearDown() override
    {
        // The window was built on a reference to windowCenter, so it goes first, while that object
        // and the bus still exist.
        window.reset();
        helper.unregisterService("com.brisvalenton.CramblerHelper");
        CRHelperUtil::setReadOnly(false);
        CRHelperUtil::resetForTesting();
        DBusSessionFixture::TearDown();
    }
    // The reference is good until TearDown or the next call, which replaces the window.
    SettingsWindow& openWindow()
    {
        window = std::make_unique<SettingsWindow>(*windowCenter);
        return *window;
    }
    // The next message, waited for.
    std::pair<QString, QVariantMap> nextMessage()
    {
        // A timeout fails the test without stopping it, and an empty pair is returned so the
        // caller's comparisons still have something to work on.
        EXPECT_TRUE(waitFor([&] { return !received.empty(); }));
        if (received.empty()) {
            return {};
        }
        // Copied before the erase, which would invalidate a reference to the front element.
        auto message = received.front();
        received.erase(received.begin());
        return message;
    }
    // Entries are added to those already in the database, not put in their place: a second call in
    // the same test makes the list longer. Each tuple holds folder, enabled, progress in percent
    // and savings in bytes. A failed assertion leaves only this helper, and the calling test goes
    // on.
    void writeHistory(const std::vector<std::tuple<std::string, bool, uint32_t, uint64_t>>& entries)
    {
        CRHelperUtil::setReadOnly(false);
        CRHelperUtil::resetForTesting();
        CRHistoryContext* context = CRHelperUtil::managedObjectContext();
        ASSERT_NE(context, nullptr);
        for (const auto& [folder, enabled, progress, savings] : entries) {
            auto entry = context->insertNewEntry();
            entry->setFolder(folder);
            entry->setEnabled(enabled);
            entry->setStatus(progress);
            entry->setSavings(savings);
        }
        ASSERT_TRUE(context->save());
        CRHelperUtil::resetForTesting();
    }
    // What each compressed file of a folder saves now, as the helper books it.
    void writeFileSavings(const std::string& folder, const std::vector<std::pair<std::string, uint64_t>>& files)
    {
        CRHelperUtil::setReadOnly(false);
        CRHelperUtil::resetForTesting();
        CRHistoryContext* context = CRHelperUtil::managedObjectContext();
        ASSERT_NE(context, nullptr);
        for (const auto& [file, saved] : files) {
            // Keyed by the file's full path. These records give a row its file count, while its
            // size comes from the entry's own savings: with no records, a folder of 1500000 bytes
            // reads "0 files | 1.4 MiB".
            context->setFileSaving(folder + "/" + file, folder, saved);
        }
        ASSERT_TRUE(context->save());
        CRHelperUtil::resetForTesting();
    }

    std::unique_ptr<DistributedNotificationCenter> receiver;
    std::unique_ptr<DistributedNotificationCenter> windowCenter;
    std::unique_ptr<SettingsWindow> window;
    // QDBusConnection has no default constructor, so this holds a placeholder until SetUp assigns
    // a real connection.
    QDBusConnection helper{QString()};
    std::vector<std::pair<QString, QVariantMap>> received;
};

}  // namespace

TEST_F(SettingsWindowTest, AddingAndRemovingAFolderSendsWhatCramblerFoldersSends)
{
    TemporaryFolder folders;
    // The temporary path may itself run through a link, so it is resolved before being compared
    // with what the program records.
    const std::string root = stringByCanonicalizingPath(folders.path());
    ASSERT_EQ(::mkdir((root + "/Photos").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((root + "/Photos").c_str(), (root + "/link").c_str()), 0);
    SettingsWindow& settings = openWindow();
    // Only a watched folder can be removed.
    writeHistory({{root + "/Photos", true, 0, 0}});

    for (const char* action : {"add", "remove"}) {
        // Both sides are given the link, and crambler's message is taken off the queue before the
        // window acts, so the two cannot be mixed up.
        ASSERT_EQ(runCrambler({"folders", action, root + "/link"}), 0);
        const auto fromCrambler = nextMessage();
        ASSERT_TRUE(std::string(action) == "add" ? settings.addFolder(QString::fromStdString(root + "/link"))
                                                 : settings.removeFolder(QString::fromStdString(root + "/link")));
        const auto fromWindow = nextMessage();
        EXPECT_EQ(fromWindow.first, "com.brisvalenton.cramble.folders") << action;
        EXPECT_EQ(fromWindow.first, fromCrambler.first) << action;
        EXPECT_EQ(fromWindow.second, fromCrambler.second) << action;
    }
    // Its files come back even if no helper heard the window.
    EXPECT_TRUE(CRPendingExpansions::contains(root + "/Photos"));
    // The history and the list are the whole process's: the next test
    // begins without them.
    ASSERT_TRUE(CRPendingExpansions::remove(root + "/Photos"));
    CRHelperUtil::resetForTesting();
    ::unlink(CRHelperUtil::databasePath().c_str());
    EXPECT_FALSE(settings.addFolder(QString::fromStdString(root + "/missing")));
    testfiles::writeFile(root + "/file", "not a folder");
    EXPECT_FALSE(settings.addFolder(QString::fromStdString(root + "/file")));
    // Silence cannot be waited for, so a stray message gets 100 ms to arrive before the queue is
    // checked.
    processEventsFor(100);
    EXPECT_TRUE(received.empty()) << "nothing sent for what is no folder";
}

TEST_F(SettingsWindowTest, TheFolderListShowsWhatTheHistoryHoldsAndFollowsItsChanges)
{
    // Old is disabled and must get no row. 1500000 / 1048576 is 1.43, shown as 1.4 MiB.
    writeHistory({{"/home/user/Documents", true, 100, 1500000},
                  {"/home/user/Old", false, 100, 999},
                  {"/home/user/Photos", true, 40, 1024}});
    writeFileSavings("/home/user/Documents", {{"a.txt", 1000000}, {"b.txt", 500000}});
    writeFileSavings("/home/user/Photos", {{"c.txt", 1024}});
    SettingsWindow& settings = openWindow();
    // A folder scanned through is not a folder compressed: the two figures
    // are told apart.
    EXPECT_EQ(settings.folderRows(), (QStringList{"/home/user/Documents | 2 files | 1.4 MiB | 100%",
                                                  "/home/user/Photos | 1 file | 1.0 KiB | 40%"}));
    EXPECT_EQ(settings.totalSavingsText(), "Total savings: 1.4 MiB");

    // More than a signed 32-bit integer can hold: 3000000000 / 1073741824 is 2.79, shown as 2.8
    // GiB.
    writeHistory({{"/home/user/Music", true, 5, 3000000000ull}});
    DistributedNotificationCenter helper(newConnection());
    // The open window reads the history again on this message. Music then comes last although
    // Photos sorts after it, so the rows are not in name order.
    helper.postNotification("crambleSavingsChanged");
    ASSERT_TRUE(waitFor([&] { return settings.folderRows().size() == 3; }));
    EXPECT_EQ(settings.folderRows().last(), "/home/user/Music | 0 files | 2.8 GiB | 5%");
}

// Stands in for a running helper's status interface.
class StandInStatus : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.brisvalenton.CramblerHelper.Status")
public:
    QString answer;
public slots:
    // Exported under the interface named in Q_CLASSINFO; the slot's name is the D-Bus method name,
    // hence the capital.
    QString Status() { return answer; }
};

TEST_F(SettingsWindowTest, TheFolderListAddsWhatARunningHelperTellsOfWaitingAndSkippedFiles)
{
    writeHistory({{"/home/user/Reports", true, 100, 2360000}});
    writeFileSavings("/home/user/Reports", {{"a.txt", 2000000}, {"b.txt", 360000}});
    StandInStatus status;
    status.answer = R"({"folders": [{"path": "/home/user/Reports", "filesCompressed": 2, "filesWaiting": 3490,
        "filesSkipped": 1043, "skipped": {"smaller than 4096 bytes": 1000, "excluded by the user": 43},
        "lastError": {"file": "/home/user/Reports/x", "message": "Could not open x", "time": 1}}]})";
    ASSERT_TRUE(helper.registerObject("/com/brisvalenton/CramblerHelper", &status, QDBusConnection::ExportAllSlots));
    SettingsWindow& settings = openWindow();
    settings.askHelperOver(newConnection());
    EXPECT_TRUE(waitFor([&] {
        // Looks for one row rather than the exact list, since folders written by an earlier test
        // may still be there. 2360000 / 1048576 is 2.25 and a little more, which rounds to 2.3
        // MiB.
        return settings.folderRows().contains(
            "/home/user/Reports | 2 files, 3490 waiting, 1043 skipped | 2.3 MiB | 100%");
    })) << settings.folderRows().join("\n").toStdString();
    helper.unregisterObject("/com/brisvalenton/CramblerHelper");
}

TEST_F(SettingsWindowTest, AFolderWhoseFilesAreBeingExpandedIsShownAsSuch)
{
    CRHelperUtil::resetForTesting();
    ::unlink(CRHelperUtil::databasePath().c_str());  // the earlier tests' entries
    writeHistory({{"/home/user/Documents", true, 100, 1500000}, {"/home/user/Photos", true, 40, 1024}});
    ASSERT_TRUE(CRPendingExpansions::add("/home/user/Photos"));
    SettingsWindow& settings = openWindow();
    // A folder on the pending list shows "expanding" in place of its file count, and its savings
    // and progress stay blank even though the history has 1024 bytes and 40.
    EXPECT_EQ(settings.folderRows(), (QStringList{"/home/user/Documents | 0 files | 1.4 MiB | 100%",
                                                  "/home/user/Photos | expanding |  | "}));
    // The pending list is kept in the shared folder, so the entry would otherwise carry over into
    // later tests.
    ASSERT_TRUE(CRPendingExpansions::remove("/home/user/Photos"));
}

TEST_F(SettingsWindowTest, ExclusionsAreWrittenAndAnnounced)
{
    SettingsWindow& settings = openWindow();
    const std::string extensions = CRUtil::pathToExclusionExtensionsFile();
    ::unlink(extensions.c_str());

    // Stored in lower case with a leading dot, so "JPG" and ".jpg" count as one extension.
    EXPECT_TRUE(settings.addExcludedExtension("JPG"));
    EXPECT_EQ(nextMessage().first, "com.brisvalenton.cramble.excludedExtensions");
    EXPECT_FALSE(settings.addExcludedExtension(".jpg")) << "the same extension";
    EXPECT_FALSE(settings.addExcludedExtension("")) << "no extension";
    auto list = PropertyList::readFile(extensions);
    ASSERT_TRUE(list && list->strings());
    EXPECT_EQ(*list->strings(), std::vector<std::string>{".jpg"});

    EXPECT_TRUE(settings.removeExclusion(true, "jpg"));
    EXPECT_EQ(nextMessage().first, "com.brisvalenton.cramble.excludedExtensions");
    list = PropertyList::readFile(extensions);
    ASSERT_TRUE(list && list->strings());
    // Removing the last extension leaves a readable file with an empty list, not a missing file.
    EXPECT_TRUE(list->strings()->empty());

    // A damaged list is left for its owner to see.
    testfiles::writeFile(extensions, "damaged");
    EXPECT_FALSE(settings.addExcludedExtension("png"));
    EXPECT_EQ(testfiles::readFile(extensions), std::vector<uint8_t>({'d', 'a', 'm', 'a', 'g', 'e', 'd'}));
    processEventsFor(100);
    // This also covers the refused duplicate and the empty extension above: a message from either
    // would still be left in the queue.
    EXPECT_TRUE(received.empty());
    ::unlink(extensions.c_str());
}

#include "SettingsWindowTest.moc"

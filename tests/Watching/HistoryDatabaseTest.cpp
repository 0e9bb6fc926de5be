/*
 * Checks how the helper opens, checks, replaces, saves and closes the history database, and how a
 * context fetches and keeps entries. The fixture points XDG_DATA_HOME at a temporary home, so the
 * helper's own path leads to the fixture's database, and it records alerts instead of showing
 * them. Tests prepare and inspect the file through RawDatabase or as bytes, and act on it through
 * the helper's shared context. That shared state outlives a test, so it is reset before and after
 * each one, and within a test wherever a fresh start is needed.
 */
#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AlertPanel.h"
#include "CRError.h"
#include "CRHelperUtil.h"
#include "CRHistoryContext.h"
#include "CRHistoryModel.h"
#include "CRHistoryStore.h"
#include "CRUtil.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

using testfiles::folderEntries;
using testfiles::readFile;
using testfiles::writeFile;

namespace {

struct Alert {
    std::string title;
    std::string text;
};

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// A plain connection for looking at and preparing files behind the
// classes' back.
class RawDatabase {
public:
    explicit RawDatabase(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
    // SQLite refuses to close a connection that still has open statements, so the methods below
    // finalize theirs before they return.
    ~RawDatabase() { sqlite3_close(db_); }
    // A copy would close the same connection a second time.
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    // Runs a whole list of statements separated by semicolons and stops at the first that fails,
    // which gives false.
    bool execute(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    std::string text(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        std::string result = "<error>";
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            const int stepped = sqlite3_step(statement);
            if (stepped == SQLITE_ROW) {
                // The text belongs to the statement, so it is copied into result before the
                // statement is finalized.
                const auto* value = sqlite3_column_text(statement, 0);
                result = value ? reinterpret_cast<const char*>(value) : "<null>";
            } else if (stepped == SQLITE_DONE) {
                result = "<none>";
            }
        }
        sqlite3_finalize(statement);
        return result;
    }
    // Compiles the statement without running it, so a true result says nothing about the pages
    // that running it would read.
    bool canPrepare(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        const bool prepared = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK;
        sqlite3_finalize(statement);
        return prepared;
    }

private:
    sqlite3* db_ = nullptr;
};

class HistoryDatabaseTest : public ::testing::Test {
protected:
    TemporaryFolder home;
    std::string folder = home / "Crambler";
    std::string database = folder + "/history.db";
    std::vector<Alert> alerts;
    // Declared after home, whose path it needs when it is initialised.
    ScopedEnvironment dataHome{"XDG_DATA_HOME", home.path()};

    void SetUp() override
    {
        CRHelperUtil::resetForTesting();
        ::mkdir(folder.c_str(), 0700);
        // The observer holds this fixture's address, so TearDown() has to remove it before the
        // fixture goes away.
        AlertPanel::setObserverForTesting([this](const QString& title, const QString& text) {
            alerts.push_back({title.toStdString(), text.toStdString()});
        });
    }

    void TearDown() override
    {
        CRHelperUtil::resetForTesting();
        AlertPanel::setObserverForTesting(nullptr);
    }

    // Asks the helper on every call, so after a close or a reset it gives the new context. The
    // throw turns a missing context into a failed test instead of a null reference.
    CRHistoryContext& context()
    {
        CRHistoryContext* context = CRHelperUtil::managedObjectContext();
        if (!context) {
            throw std::runtime_error("no context");
        }
        return *context;
    }

    // Only inserts into the context; the caller decides whether to save. The alias is filler that
    // leads nowhere. An enabled entry is left untouched, so it relies on the default of a new
    // entry.
    std::shared_ptr<CRHistoryEntry> addEntry(const std::string& path, bool enabled = true)
    {
        auto entry = context().insertNewEntry();
        entry->setFolder(path);
        entry->setFolderAlias({'a', 'l', 'i', 'a', 's'});
        if (!enabled) {
            entry->setEnabled(false);
        }
        return entry;
    }

    std::vector<std::string> folders(const CRHistoryFetchRequest& request)
    {
        std::vector<std::string> result;
        for (const auto& entry : context().executeFetchRequest(request)) {
            result.push_back(entry->folder());
        }
        return result;
    }

    // Full paths, so that they can be compared with lastMovedAsidePath() directly.
    std::vector<std::string> movedAsideCopies()
    {
        std::vector<std::string> copies;
        for (const auto& name : folderEntries(folder)) {
            if (name.rfind("history.db.damaged-", 0) == 0) {
                copies.push_back(folder + "/" + name);
            }
        }
        std::sort(copies.begin(), copies.end());
        return copies;
    }
};

// A sound database whose table spans many pages, then pages after the
// schema overwritten: SQLite still prepares statements on it (the schema
// page is intact), but its check finds the damage.
void writeDatabaseWithDamagedPages(const std::string& path)
{
    {
        // The block closes the connection before the file is read back as bytes below.
        RawDatabase db(path);
        // Has to come before the first table: the page size of a database with contents does not
        // change by this statement alone. The offsets below count on 4096.
        db.execute("PRAGMA page_size = 4096;");
        db.execute(std::string("BEGIN;") + CRHistoryModel::schemaStatements());
        // 400 rows with 300 random bytes each make about 120,000 bytes, or some 30 pages, well
        // past the 8 asked for below. One transaction around them saves a commit for each row.
        for (int i = 0; i < 400; ++i) {
            db.execute("INSERT INTO History (folder, folderAlias) VALUES ('/folder/" + std::to_string(i) +
                       "', randomblob(300));");
        }
        db.execute("COMMIT;");
    }
    auto bytes = readFile(path);
    ASSERT_GT(bytes.size(), 8u * 4096u);
    // Starts at the third page and leaves the last one alone. In the third page, at 8192, the
    // bytes from 8208 to 10207 are overwritten; the first 16 bytes, with the page's header, stay
    // as they were.
    for (size_t offset = 2 * 4096; offset < bytes.size() - 4096; offset += 4096) {
        std::memset(bytes.data() + offset + 16, 0xA5, 2000);
    }
    writeFile(path, bytes);
}

TEST_F(HistoryDatabaseTest, NoFileYetGivesANewEmptyStoreWithTheLayout)
{
    // A missing file counts as sound, since there is nothing to lose.
    EXPECT_TRUE(CRHelperUtil::ensureIntegrityOfDatabaseAtPath(database));
    EXPECT_FALSE(exists(database)) << "the check opens nothing when there is no file";

    EXPECT_TRUE(context().executeFetchRequest(CRHistoryFetchRequest()).empty());
    EXPECT_TRUE(alerts.empty());
    ASSERT_TRUE(exists(database));
    RawDatabase raw(database);
    EXPECT_EQ("1", raw.text("PRAGMA user_version;"));
    EXPECT_EQ("HistoryFolder", raw.text("SELECT name FROM sqlite_master WHERE type = 'index';"));
    // Names only the folder, so the value of enabled read next comes from the table's own default
    // and not from the classes.
    raw.execute("INSERT INTO History (folder) VALUES ('/by/hand');");
    EXPECT_EQ("1", raw.text("SELECT enabled FROM History;")) << "enabled defaults to YES";
}

TEST_F(HistoryDatabaseTest, DamagedFilesAreMovedAsideAndANewEmptyStoreStarts)
{
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
    } cases[] = {
        {"text file", [](const std::string& path) { writeFile(path, "folders: /home/me\n"); }},
        {"damaged pages", writeDatabaseWithDamagedPages},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the store of the previous case. The alerts and the copies moved aside are cleared
        // as well, because the checks below expect exactly one of each.
        CRHelperUtil::resetForTesting();
        alerts.clear();
        for (const auto& copy : movedAsideCopies()) {
            std::remove(copy.c_str());
        }
        c.make(database);
        const auto original = readFile(database);
        // The block closes this connection before the helper looks at the file.
        if (std::string(c.name) == "damaged pages") {
            RawDatabase raw(database);
            EXPECT_TRUE(raw.canPrepare("PRAGMA integrity_check;")) << "opening and preparing alone miss this";
        }

        CRHistoryContext* context = CRHelperUtil::managedObjectContext();
        ASSERT_NE(nullptr, context);

        ASSERT_EQ(1u, alerts.size());
        EXPECT_EQ(CRHelperUtil::kDatabaseErrorTitle, alerts[0].title);
        EXPECT_EQ("Crambler database is corrupt, and recovery attempts did not succeed.\n\nA new empty database "
                  "will be created now. Please note you will lose your configured folders and savings history.",
                  alerts[0].text);

        const auto copies = movedAsideCopies();
        ASSERT_EQ(1u, copies.size());
        EXPECT_EQ(CRHelperUtil::lastMovedAsidePath(), copies[0]);
        EXPECT_EQ(original, readFile(copies[0])) << "the damaged file is kept byte for byte";

        EXPECT_TRUE(context->executeFetchRequest(CRHistoryFetchRequest()).empty()) << "the history starts empty";
        // addEntry() asks the helper for the context again; the save below writes the entry only
        // if that is the same context as the one held here.
        addEntry("/home/me/Documents");
        ASSERT_TRUE(context->save());
        RawDatabase raw(database);
        EXPECT_EQ("ok", raw.text("PRAGMA integrity_check;"));
        EXPECT_EQ("/home/me/Documents", raw.text("SELECT folder FROM History;"));
    }
}

// Global because a Qt message handler is a plain function pointer, so its lambda cannot capture
// anything.
std::vector<std::string> g_logged;

TEST_F(HistoryDatabaseTest, WithoutADisplayTheAlertGoesToTheLogAndNobodyWaits)
{
    // Takes away the fixture's observer, which would otherwise receive the alert.
    AlertPanel::setObserverForTesting(nullptr);
    EXPECT_FALSE(AlertPanel::canShowDialog());
    g_logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { g_logged.push_back(message.toStdString()); });
    writeFile(database, "not a database");
    const bool sound = CRHelperUtil::ensureIntegrityOfDatabaseAtPath(database);
    // Restored before the checks, so nothing they print ends up in g_logged.
    qInstallMessageHandler(previous);

    // False tells that the file was not sound, even though it has been moved aside and a new store
    // could start.
    EXPECT_FALSE(sound);
    EXPECT_FALSE(exists(database));
    const std::string alert = std::string(CRHelperUtil::kDatabaseErrorTitle) + ": " + CRHelperUtil::kDatabaseErrorText;
    EXPECT_NE(g_logged.end(), std::find(g_logged.begin(), g_logged.end(), alert));
    EXPECT_NE(g_logged.end(), std::find(g_logged.begin(), g_logged.end(),
                                        "==> The damaged history database was kept as " +
                                            CRHelperUtil::lastMovedAsidePath()));
}

TEST_F(HistoryDatabaseTest, SoundFilesAreKept)
{
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
        std::string expectedFolder;
    } cases[] = {
        // SQLite reads a file of no bytes as an empty database.
        {"empty file", [](const std::string& path) { writeFile(path, ""); }, "<none>"},
        {"saved history",
         [](const std::string& path) {
             RawDatabase db(path);
             db.execute(std::string(CRHistoryModel::schemaStatements()) +
                        "INSERT INTO History (folder) VALUES ('/kept');");
         },
         "/kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRHelperUtil::resetForTesting();
        // Comes after the reset, so no store from the previous case is in use when its file goes.
        std::remove(database.c_str());
        c.make(database);
        EXPECT_TRUE(CRHelperUtil::ensureIntegrityOfDatabaseAtPath(database));
        ASSERT_NE(nullptr, CRHelperUtil::managedObjectContext());
        EXPECT_TRUE(alerts.empty());
        EXPECT_TRUE(movedAsideCopies().empty());
        RawDatabase raw(database);
        EXPECT_EQ(c.expectedFolder, raw.text("SELECT folder FROM History;"));
    }
}

TEST_F(HistoryDatabaseTest, AFileThatCannotBeOpenedIsReportedAndLeftAlone)
{
    // Tests run as root, so permissions cannot refuse the file; these fail
    // the open in other ways that say nothing about a database's contents.
    struct Case {
        const char* name;
        std::string path;
        void (*make)(const std::string& database);
        // Describes what is at the path in a form that can be compared, before and after the
        // attempt.
        std::string (*what)(const std::string& database);
    } cases[] = {
        {"a folder in its place", database, [](const std::string& path) { ::mkdir(path.c_str(), 0700); },
         [](const std::string& path) {
             struct stat status {};
             return std::string(::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? "folder" : "gone");
         }},
        {"a sound database locked by another process", database,
         [](const std::string& path) {
             RawDatabase db(path);
             db.execute(std::string(CRHistoryModel::schemaStatements()) +
                        "INSERT INTO History (folder) VALUES ('/kept');");
         },
         [](const std::string& path) {
             const auto bytes = readFile(path);
             return std::string(bytes.begin(), bytes.end());
         }},
        {"a parent that is a file", folder + "/plain/history.db",
         [](const std::string&) {},
         [](const std::string& path) {
             // Cuts the last part off the path, so this reads the plain file that stands where a
             // folder would have to be.
             const auto bytes = readFile(path.substr(0, path.rfind('/')));
             return std::string(bytes.begin(), bytes.end());
         }},
    };
    writeFile(folder + "/plain", "a plain file");
    for (const bool readOnly : {false, true}) {
        for (const auto& c : cases) {
            const bool locked = std::string(c.name).find("locked") != std::string::npos;
            if (locked && readOnly) {
                continue;  // the wait for the lock takes seconds: once is enough
            }
            SCOPED_TRACE(std::string(c.name) + (readOnly ? ", reading only" : ""));
            // The reset also ends read-only use, so the mode has to be set after it.
            CRHelperUtil::resetForTesting();
            CRHelperUtil::setReadOnly(readOnly);
            alerts.clear();
            std::remove(database.c_str());  // a file or an empty folder
            c.make(c.path);
            const std::string before = c.what(c.path);
            // A second connection plays the other process. It is opened only after the state
            // before has been read, and the exclusive transaction then keeps the helper's
            // connection out.
            std::unique_ptr<RawDatabase> locker;
            if (locked) {
                locker = std::make_unique<RawDatabase>(c.path);
                ASSERT_TRUE(locker->execute("BEGIN EXCLUSIVE;"));
            }

            CRError error;
            // The helper chooses the path of its store itself, so only a case at that path can go
            // through the context; the other calls the check directly.
            if (c.path == database) {
                EXPECT_EQ(nullptr, CRHelperUtil::managedObjectContext());
                error = CRHelperUtil::lastStoreError();
            } else {
                EXPECT_FALSE(CRHelperUtil::ensureIntegrityOfDatabaseAtPath(c.path, &error));
            }
            EXPECT_EQ(CRError::kHelperDomain, error.domain);
            EXPECT_EQ(CRHelperUtil::kStoreErrorCode, error.code);
            EXPECT_NE(std::string::npos, error.description.find(c.path + " cannot be opened")) << error.description;
            // Closing the connection ends its transaction, which wrote nothing, so the bytes read
            // next must equal those from before.
            locker.reset();

            EXPECT_EQ(before, c.what(c.path));
            EXPECT_TRUE(movedAsideCopies().empty());
            EXPECT_TRUE(CRHelperUtil::lastMovedAsidePath().empty());
            // Other alerts may appear here; only the one that announces a corrupt database may
            // not.
            for (const auto& alert : alerts) {
                EXPECT_NE(CRHelperUtil::kDatabaseErrorTitle, alert.title) << "nobody is told it is corrupt";
            }
        }
    }
}

TEST_F(HistoryDatabaseTest, ReadingOnlyReportsADamagedFileAndLeavesItInPlace)
{
    CRHelperUtil::setReadOnly(true);
    writeFile(database, "folders: /home/me\n");
    const auto before = readFile(database);

    CRError error;
    EXPECT_FALSE(CRHelperUtil::ensureIntegrityOfDatabaseAtPath(database, &error));
    EXPECT_EQ(SQLITE_CORRUPT, error.code);
    EXPECT_EQ(nullptr, CRHelperUtil::managedObjectContext());
    // The reason for the null context is kept by the helper, since managedObjectContext() has no
    // error argument.
    const CRError reported = CRHelperUtil::lastStoreError();
    EXPECT_EQ(SQLITE_CORRUPT, reported.code);
    EXPECT_NE(std::string::npos, reported.description.find(database + " is damaged: file is not a database"))
        << reported.description;

    EXPECT_EQ(before, readFile(database));
    EXPECT_TRUE(movedAsideCopies().empty());
    EXPECT_TRUE(CRHelperUtil::lastMovedAsidePath().empty());
    for (const auto& alert : alerts) {
        EXPECT_NE(CRHelperUtil::kDatabaseErrorTitle, alert.title) << "no new database is made";
    }

    // After the reset the helper is no longer read-only, so the same file that was left in place
    // is now moved aside.
    CRHelperUtil::resetForTesting();
    ASSERT_NE(nullptr, CRHelperUtil::managedObjectContext()) << "the helper still moves it aside";
    EXPECT_EQ(1u, movedAsideCopies().size());
}

TEST_F(HistoryDatabaseTest, ADatabaseOfANewerVersionIsNeitherOpenedNorChanged)
{
    {
        RawDatabase raw(database);
        // A new store gets user_version 1, as the first test shows, so 7 stands for a layout that
        // this program does not know.
        raw.execute(std::string(CRHistoryModel::schemaStatements()) + "PRAGMA user_version = 7;");
    }
    const auto before = readFile(database);

    EXPECT_EQ(nullptr, CRHelperUtil::managedObjectContext());
    // The first alert names the cause, the second is the general one for a store that could not be
    // opened.
    ASSERT_EQ(2u, alerts.size());
    EXPECT_NE(std::string::npos, alerts[0].title.find("newer version"));
    EXPECT_EQ(CRHelperUtil::kStoreErrorDescription, alerts[1].title);
    EXPECT_EQ(CRHelperUtil::kStoreErrorReason, alerts[1].text);
    EXPECT_EQ(before, readFile(database));
    EXPECT_TRUE(movedAsideCopies().empty());

    EXPECT_EQ(nullptr, CRHelperUtil::managedObjectContext()) << "every use tries again";
    // Two alerts for each attempt: the failure is not remembered, so the second attempt brings the
    // count from 2 to 4.
    EXPECT_EQ(4u, alerts.size()) << "and reports again";
}

TEST_F(HistoryDatabaseTest, CloseDatabaseSavesDropsTheContextAndMayBeRepeated)
{
    addEntry("/saved");
    ASSERT_TRUE(context().save());
    // Leaves both kinds of pending change for the close to write: this new entry, and the changed
    // savings of a stored one.
    addEntry("/unsaved");
    auto saved = context().executeFetchRequest(CRHistoryFetchRequest(CRHistoryFetchRequest::Kind::folder, "/saved"));
    ASSERT_EQ(1u, saved.size());
    saved[0]->setSavings(4096);

    CRHelperUtil::closeDatabase();
    // With no context left, the second close has nothing to save and must do no harm.
    CRHelperUtil::closeDatabase();

    RawDatabase raw(database);
    EXPECT_EQ("2", raw.text("SELECT count(*) FROM History;")) << "the unsaved entry was saved on close";
    EXPECT_EQ("4096", raw.text("SELECT savings FROM History WHERE folder = '/saved';"));

    CRHistoryContext& fresh = context();
    EXPECT_FALSE(fresh.hasChanges());
    EXPECT_EQ((std::vector<std::string>{"/saved", "/unsaved"}), folders(CRHistoryFetchRequest()));
    auto again = fresh.executeFetchRequest(CRHistoryFetchRequest(CRHistoryFetchRequest::Kind::folder, "/saved"));
    ASSERT_EQ(1u, again.size());
    EXPECT_NE(saved[0], again[0]) << "a new context makes new entries";
    EXPECT_EQ(4096u, again[0]->savings());
}

TEST_F(HistoryDatabaseTest, TemplatesSelectByExactFolderAndEnabledState)
{
    // The paths differ from "/a" by case, a closing slash, a longer name or a space, so a loose
    // comparison would select too many. The last would end a quoted SQL string if it were pasted
    // into a statement.
    for (const auto& [path, enabled] : std::vector<std::pair<std::string, bool>>{
             {"/a", true}, {"/a/b", false}, {"/A", true}, {"/a/", true}, {"/a b", false}, {"/a'; --", true}}) {
        addEntry(path, enabled);
    }
    ASSERT_TRUE(context().save());
    // Makes the fetches below read from the file through a new context, not from the entries just
    // inserted.
    CRHelperUtil::closeDatabase();

    const CRHistoryModel& model = *CRHelperUtil::managedObjectModel();
    struct Case {
        const char* name;
        // Left empty for the template that selects every enabled folder, whose result does not
        // depend on it.
        std::string path;
        std::vector<std::string> expected;
    } cases[] = {
        {"historyForEnabledFolders", "", {"/a", "/A", "/a/", "/a'; --"}},
        {"historyForFolder", "/a", {"/a"}},
        {"historyForFolder", "/a/b", {"/a/b"}},
        {"historyForFolder", "/a b", {"/a b"}},
        {"historyForFolder", "/a'; --", {"/a'; --"}},
        {"historyForFolder", "/missing", {}},
        {"historyForEnabledFolder", "/a", {"/a"}},
        {"historyForEnabledFolder", "/a/", {"/a/"}},
        {"historyForEnabledFolder", "/a/b", {}},
        {"historyForEnabledFolder", "/a b", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.path);
        // For example, "/a/b" was added disabled, so historyForFolder finds it and
        // historyForEnabledFolder gives an empty list.
        auto request = model.fetchRequestFromTemplate(c.name, {{CRHistoryModel::kPathVariable, c.path}});
        ASSERT_TRUE(request);
        EXPECT_EQ(c.expected, folders(*request));
    }
    EXPECT_FALSE(model.fetchRequestFromTemplate("historyForFolder")) << "the variable is required";
    EXPECT_FALSE(model.fetchRequestFromTemplate("historyForEverything"));
}

TEST_F(HistoryDatabaseTest, FetchesSeeTheContextsUnsavedChanges)
{
    addEntry("/stays");
    addEntry("/disabled-later");
    addEntry("/enabled-later", false);
    ASSERT_TRUE(context().save());

    const CRHistoryFetchRequest enabled(CRHistoryFetchRequest::Kind::enabledFolders);
    // These changes are not saved, so the file still has the old enabled values while the next
    // fetch runs.
    for (const auto& entry : context().executeFetchRequest(CRHistoryFetchRequest())) {
        if (entry->folder() == "/disabled-later") {
            entry->setEnabled(false);
        } else if (entry->folder() == "/enabled-later") {
            entry->setEnabled(true);
        }
    }
    addEntry("/inserted");
    addEntry("/inserted-disabled", false);
    // Of the five entries, "/disabled-later" and "/inserted-disabled" drop out. A fetch that
    // trusted the file alone would still list the first and miss "/enabled-later" and "/inserted".
    EXPECT_EQ((std::vector<std::string>{"/stays", "/enabled-later", "/inserted"}), folders(enabled));

    auto renamed = context().executeFetchRequest(CRHistoryFetchRequest(CRHistoryFetchRequest::Kind::folder, "/stays"));
    ASSERT_EQ(1u, renamed.size());
    renamed[0]->setFolder("/moved");
    // The stored row still says "/stays", but the unsaved name decides for the old path as well as
    // for the new one.
    EXPECT_TRUE(folders(CRHistoryFetchRequest(CRHistoryFetchRequest::Kind::folder, "/stays")).empty());
    EXPECT_EQ((std::vector<std::string>{"/moved"}),
              folders(CRHistoryFetchRequest(CRHistoryFetchRequest::Kind::enabledFolder, "/moved")));
    // Compares the entries themselves, not their values: a second object for the same record could
    // hold changes that conflict with the first.
    EXPECT_EQ(renamed[0], context().executeFetchRequest(CRHistoryFetchRequest(CRHistoryFetchRequest::Kind::folder,
                                                                              "/moved"))[0])
        << "one entry per record in a context";
}

TEST_F(HistoryDatabaseTest, NewAndHandWrittenEntriesReadWithTheirDefaults)
{
    auto entry = context().insertNewEntry();
    entry->setFolder("/new");
    entry->setFolderAlias({1, 2, 3});
    auto large = addEntry("/large");
    // Lies above the largest signed 64-bit integer, which is the limit of SQLite's own integers,
    // so the value survives only if the top bit is kept in both directions.
    large->setSavings(UINT64_MAX - 5);
    // A quarter is exact in binary, so the equality check below needs no tolerance.
    large->setLastSweep(1765870000.25);
    large->setStatus(100);
    ASSERT_TRUE(context().save());
    {
        RawDatabase raw(database);
        // An explicit NULL bypasses a column's default, so the zeros expected below have to come
        // from the code that reads the row.
        raw.execute("INSERT INTO History (folder, status, savings) VALUES ('/by/hand', NULL, NULL);");
    }
    CRHelperUtil::closeDatabase();

    auto entries = context().executeFetchRequest(CRHistoryFetchRequest());
    ASSERT_EQ(3u, entries.size());
    // The first and the third entry, "/new" and "/by/hand", in the order they were added; "/large"
    // lies between them and is checked separately.
    for (const auto& read : {entries[0], entries[2]}) {
        SCOPED_TRACE(read->folder());
        EXPECT_TRUE(read->enabled());
        EXPECT_FALSE(read->lastSweep());
        EXPECT_EQ(0u, read->status());
        EXPECT_EQ(0u, read->savings());
    }
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), entries[0]->folderAlias());
    EXPECT_EQ(UINT64_MAX - 5, entries[1]->savings());
    EXPECT_EQ(1765870000.25, entries[1]->lastSweep());
    EXPECT_EQ(100u, entries[1]->status());
}

TEST_F(HistoryDatabaseTest, AFailedSaveKeepsTheChangesForTheNextOne)
{
    addEntry("/first");
    ASSERT_TRUE(context().save());
    // One changed and one new entry are pending, so the failed save has both an update and an
    // insert to keep.
    context().executeFetchRequest(CRHistoryFetchRequest())[0]->setStatus(50);
    addEntry("/second");

    {
        // Another process holds the write lock past the store's wait.
        RawDatabase other(database);
        // Takes the write lock at once, without waiting for a first write, and holds it until the
        // ROLLBACK.
        ASSERT_TRUE(other.execute("BEGIN IMMEDIATE;"));
        CRError error;
        EXPECT_FALSE(context().save(&error));
        EXPECT_EQ(CRHistoryStore::kSQLiteErrorDomain, error.domain);
        EXPECT_TRUE(context().hasChanges());
        other.execute("ROLLBACK;");
    }
    ASSERT_TRUE(context().save());
    ASSERT_TRUE(context().save()) << "nothing left to write";
    RawDatabase raw(database);
    // Two and not three: the failed attempt left no row behind, and the save with nothing to write
    // added none.
    EXPECT_EQ("2", raw.text("SELECT count(*) FROM History;")) << "the new entry is written once";
    EXPECT_EQ("50", raw.text("SELECT status FROM History WHERE folder = '/first';"));
}

TEST_F(HistoryDatabaseTest, ReadOnlyUseCreatesAndWritesNothing)
{
    CRHelperUtil::setReadOnly(true);
    EXPECT_TRUE(context().executeFetchRequest(CRHistoryFetchRequest()).empty());
    EXPECT_FALSE(exists(database));
    addEntry("/not-written");
    EXPECT_FALSE(context().save());
    EXPECT_FALSE(exists(database));

    // Ends read-only use and drops the context together with "/not-written"; the single entry
    // counted below confirms it.
    CRHelperUtil::resetForTesting();
    addEntry("/written");
    ASSERT_TRUE(context().save());
    CRHelperUtil::resetForTesting();
    // Read after the reset, when the store that wrote the file is no longer in use.
    const auto before = readFile(database);

    CRHelperUtil::setReadOnly(true);
    auto entries = context().executeFetchRequest(CRHistoryFetchRequest());
    ASSERT_EQ(1u, entries.size());
    entries[0]->setEnabled(false);
    EXPECT_FALSE(context().save());
    // A close normally saves pending changes, and the disabled entry is one; in read-only use it
    // must leave the file as it is.
    CRHelperUtil::closeDatabase();
    EXPECT_EQ(before, readFile(database));
    EXPECT_TRUE(alerts.empty());
}

}  // namespace

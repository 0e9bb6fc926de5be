/*
 * Opens one SQLite database of history rows and per-file savings, reads rows out of it and writes
 * changed ones back. Opening goes through openAt, which checks the schema version, creates the
 * tables unless the store is read-only, and prepares the statements that fetch and write reuse
 * until the destructor finalizes them. A read-only store with no file or no table behind it
 * becomes an empty in-memory one, so callers need no special case. Writes happen in a single
 * transaction, and a row whose id is 0 has not been stored yet. Failures are reported through
 * fail, which turns SQLite's last error into a CRError.
 */
#include "CRHistoryStore.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include "CRHistoryModel.h"

namespace {

// Follows symbolic links, and counts every failure of stat as absent, not just a missing file.
bool fileExists(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// Statements are reset and unbound by whoever used them, on every path out.
class StatementUse {
public:
    // Borrows the statement without owning it: the destructor makes it ready for its next use but
    // never finalizes it. A statement stepped but not reset can keep its read transaction open,
    // and bindings outlive a reset, so both calls are needed.
    explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
    ~StatementUse()
    {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* statement_;
};

// The column numbers follow the order of CRHistoryModel::selectColumns(), which prepareStatements
// puts into each SELECT; a change there has to be matched here. Text and blob are fetched before
// their sizes are asked for, as SQLite advises, and a NULL in either leaves the field empty.
CRHistoryStore::Row readRow(sqlite3_stmt* statement)
{
    CRHistoryStore::Row row;
    row.rowId = sqlite3_column_int64(statement, 0);
    if (const auto* text = sqlite3_column_text(statement, 1)) {
        row.folder.assign(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(statement, 1)));
    }
    if (const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 2))) {
        row.folderAlias.assign(blob, blob + sqlite3_column_bytes(statement, 2));
    }
    // An empty number counts as 0, an empty flag as the default YES.
    row.enabled = sqlite3_column_type(statement, 3) == SQLITE_NULL || sqlite3_column_int64(statement, 3) != 0;
    if (sqlite3_column_type(statement, 4) != SQLITE_NULL) {
        row.lastSweep = sqlite3_column_double(statement, 4);
    }
    const int64_t status = sqlite3_column_int64(statement, 5);
    // Held to 0 to 100 whatever the file contains: -5 becomes 0 and 250 becomes 100.
    row.status = status < 0 ? 0 : status > 100 ? 100 : uint32_t(status);
    row.savings = uint64_t(sqlite3_column_int64(statement, 6));
    return row;
}

}  // namespace

CRHistoryStore::CRHistoryStore(sqlite3* db, std::string path, bool readOnly)
    : db_(db), path_(std::move(path)), readOnly_(readOnly)
{
}

// The statements go before the connection, because sqlite3_close refuses to close while one is
// left. Null statements are harmless here, so a store whose opening stopped halfway, or one
// without write statements, is cleaned up the same way.
CRHistoryStore::~CRHistoryStore()
{
    for (auto* statement : fetchStatements_) {
        sqlite3_finalize(statement);
    }
    sqlite3_finalize(insertStatement_);
    sqlite3_finalize(updateStatement_);
    sqlite3_close(db_);
}

// Must run before any further call on the connection, since SQLite keeps only the latest error.
// The result is always false, so that callers can return it directly. The handle is null only when
// SQLite could not allocate it, hence the fixed text for that case.
bool CRHistoryStore::fail(CRError* error, const std::string& what) const
{
    const int code = db_ ? sqlite3_extended_errcode(db_) : SQLITE_ERROR;
    const std::string detail = db_ ? sqlite3_errmsg(db_) : "out of memory";
    CRError::set(error, kSQLiteErrorDomain, code, what + " (" + path_ + "): " + detail);
    return false;
}

bool CRHistoryStore::execute(const char* sql, CRError* error)
{
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(error, "The history database could not be prepared");
    }
    return true;
}

std::unique_ptr<CRHistoryStore> CRHistoryStore::open(const std::string& path, bool readOnly, CRError* error)
{
    // A read-only look at a store that is not there is a look at an empty one.
    return openAt(path, readOnly, readOnly && !fileExists(path), error);
}

std::unique_ptr<CRHistoryStore> CRHistoryStore::openAt(const std::string& path, bool readOnly, bool inMemory,
                                                       CRError* error)
{
    // Only the location changes for an in-memory store; path_ keeps the name asked for, so
    // messages still name the real file.
    const std::string location = inMemory ? ":memory:" : path;
    // An in-memory store is opened writable even for a reader, because its tables have yet to be
    // created. The store's own readOnly flag stays set, so write still refuses.
    const int flags = readOnly && !inMemory ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(location.c_str(), &db, flags, nullptr);
    // Takes over the handle before the result is checked: SQLite usually hands one back even on
    // failure, and it has to be closed. Every early return below relies on this.
    std::unique_ptr<CRHistoryStore> store(new CRHistoryStore(db, path, readOnly));
    if (opened != SQLITE_OK) {
        store->fail(error, "The history database could not be opened");
        return nullptr;
    }
    // Lets a statement wait for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
    sqlite3_extended_result_codes(db, 1);

    int version = 0;
    bool hasTable = false;
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &statement, nullptr) != SQLITE_OK) {
            store->fail(error, "The history database could not be read");
            return nullptr;
        }
        const int stepped = sqlite3_step(statement);
        if (stepped == SQLITE_ROW) {
            version = sqlite3_column_int(statement, 0);
        }
        // Finalized before the result is judged, so that no return leaves a statement behind that
        // would keep the connection from closing.
        sqlite3_finalize(statement);
        if (stepped != SQLITE_ROW) {
            store->fail(error, "The history database could not be read");
            return nullptr;
        }
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'History';", -1,
                               &statement, nullptr) != SQLITE_OK) {
            store->fail(error, "The history database could not be read");
            return nullptr;
        }
        hasTable = sqlite3_step(statement) == SQLITE_ROW;
        sqlite3_finalize(statement);
    }
    // Checked before the schema is run, so a file with a higher version is left unchanged.
    if (version > CRHistoryModel::kSchemaVersion) {
        CRError::set(error, kSQLiteErrorDomain, SQLITE_CANTOPEN,
                     "The history database " + path + " was written by a newer version of Crambler (schema " +
                         std::to_string(version) + ").");
        return nullptr;
    }
    if (readOnly && !hasTable && !inMemory) {
        // An empty SQLite file: read it as an empty store, without touching it.
        return openAt(path, true, true, error);
    }
    if (!readOnly || inMemory) {
        // Runs at every writable open, also on a file that already has its tables, so the schema
        // statements have to tolerate that. Tables and version number are committed together;
        // neither can be there without the other.
        const std::string schema = std::string("BEGIN IMMEDIATE;") + CRHistoryModel::schemaStatements() +
                                   "PRAGMA user_version = " + std::to_string(CRHistoryModel::kSchemaVersion) +
                                   ";COMMIT;";
        if (!store->execute(schema.c_str(), error)) {
            // sqlite3_exec stops at the first failing statement and would leave the transaction
            // open. The error has already been recorded by then.
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
            return nullptr;
        }
    }
    if (!store->prepareStatements(error)) {
        return nullptr;
    }
    return store;
}

bool CRHistoryStore::prepareStatements(CRError* error)
{
    using Kind = CRHistoryFetchRequest::Kind;
    // Each statement is stored at the number of its kind, the same index fetch uses. Ordering by
    // id gives the rows a stable order from one fetch to the next.
    for (Kind kind : {Kind::allEntries, Kind::enabledFolders, Kind::folder, Kind::enabledFolder}) {
        const CRHistoryFetchRequest request(kind);
        std::string sql = std::string("SELECT ") + CRHistoryModel::selectColumns() + " FROM History";
        if (*request.whereClause()) {
            sql += std::string(" WHERE ") + request.whereClause();
        }
        sql += " ORDER BY id;";
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &fetchStatements_[int(kind)], nullptr) != SQLITE_OK) {
            return fail(error, "The history database does not hold the history table");
        }
    }
    if (readOnly_) {
        return true;
    }
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO History (folder, folderAlias, enabled, lastSweep, status, savings)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6);",
                           -1, &insertStatement_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "UPDATE History SET folder = ?1, folderAlias = ?2, enabled = ?3, lastSweep = ?4,"
                           " status = ?5, savings = ?6 WHERE id = ?7;",
                           -1, &updateStatement_, nullptr) != SQLITE_OK) {
        return fail(error, "The history database does not hold the history table");
    }
    return true;
}

// Replaces the contents of rows. A failure partway empties them again, so a caller never gets part
// of the history as if it were all of it.
bool CRHistoryStore::fetch(const CRHistoryFetchRequest& request, std::vector<Row>& rows, CRError* error)
{
    rows.clear();
    sqlite3_stmt* statement = fetchStatements_[int(request.kind())];
    StatementUse use(statement);
    if (request.usesPath() &&
        sqlite3_bind_text(statement, 1, request.path().data(), int(request.path().size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
        return fail(error, "The history could not be read");
    }
    int stepped;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
        rows.push_back(readRow(statement));
    }
    if (stepped != SQLITE_DONE) {
        rows.clear();
        return fail(error, "The history could not be read");
    }
    return true;
}

// Gives 0 both for a file that was never booked and when the lookup fails; no error is reported.
uint64_t CRHistoryStore::fileSaving(const std::string& path)
{
    sqlite3_stmt* statement = nullptr;
    // A file written by an older version may lack the table: no savings.
    if (sqlite3_prepare_v2(db_, "SELECT saved FROM FileSavings WHERE path = ?1;", -1, &statement, nullptr) !=
        SQLITE_OK) {
        return 0;
    }
    sqlite3_bind_text(statement, 1, path.data(), int(path.size()), SQLITE_TRANSIENT);
    const uint64_t saved = sqlite3_step(statement) == SQLITE_ROW ? uint64_t(sqlite3_column_int64(statement, 0)) : 0;
    sqlite3_finalize(statement);
    return saved;
}

// Matches the folder column exactly, so files booked under a subfolder's own path are not
// included.
std::map<std::string, uint64_t> CRHistoryStore::fileSavingsIn(const std::string& folder)
{
    std::map<std::string, uint64_t> files;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT path, saved FROM FileSavings WHERE folder = ?1;", -1, &statement, nullptr) !=
        SQLITE_OK) {
        return files;
    }
    sqlite3_bind_text(statement, 1, folder.data(), int(folder.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        if (text) {
            files[std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(statement, 0)))] =
                uint64_t(sqlite3_column_int64(statement, 1));
        }
    }
    sqlite3_finalize(statement);
    return files;
}

// Rows and file savings are saved together or not at all, which keeps a folder's savings in step
// with those of its files. With nothing to save, no transaction is started.
bool CRHistoryStore::write(std::vector<Row>& rows, const FileSavings& files, CRError* error)
{
    if (readOnly_) {
        CRError::set(error, kSQLiteErrorDomain, SQLITE_READONLY,
                     "The history database " + path_ + " is open for reading only.");
        return false;
    }
    if (rows.empty() && files.empty()) {
        return true;
    }
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not after some rows have been written.
    if (!execute("BEGIN IMMEDIATE;", error)) {
        return false;
    }
    // New ids are held back until the commit succeeds. For rows with ids 4 and 0, the first is
    // updated and the second inserted, say as 9, giving {0, 9}; after a rollback the second still
    // has id 0 and a retry inserts it again.
    std::vector<int64_t> newIds(rows.size(), 0);
    bool written = true;
    for (size_t i = 0; i < rows.size() && written; ++i) {
        const Row& row = rows[i];
        sqlite3_stmt* statement = row.rowId == 0 ? insertStatement_ : updateStatement_;
        StatementUse use(statement);
        sqlite3_bind_text(statement, 1, row.folder.data(), int(row.folder.size()), SQLITE_TRANSIENT);
        // An empty alias comes back empty, whether it is stored as NULL or as a zero-length blob.
        sqlite3_bind_blob(statement, 2, row.folderAlias.data(), int(row.folderAlias.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(statement, 3, row.enabled ? 1 : 0);
        if (row.lastSweep) {
            sqlite3_bind_double(statement, 4, *row.lastSweep);
        } else {
            sqlite3_bind_null(statement, 4);
        }
        // The parameter numbers up to 6 are shared by both statements; only the UPDATE has a
        // seventh, the id.
        sqlite3_bind_int64(statement, 5, row.status);
        // Stored as the same 64 bits; read back as unsigned.
        sqlite3_bind_int64(statement, 6, static_cast<sqlite3_int64>(row.savings));
        if (row.rowId != 0) {
            sqlite3_bind_int64(statement, 7, row.rowId);
        }
        written = sqlite3_step(statement) == SQLITE_DONE;
        if (written && row.rowId == 0) {
            newIds[i] = sqlite3_last_insert_rowid(db_);
        }
    }
    if (written && !files.empty()) {
        sqlite3_stmt* upsert = nullptr;
        sqlite3_stmt* remove = nullptr;
        written = sqlite3_prepare_v2(db_,
                                     "INSERT INTO FileSavings (path, folder, saved) VALUES (?1, ?2, ?3)"
                                     " ON CONFLICT (path) DO UPDATE SET folder = excluded.folder,"
                                     " saved = excluded.saved;",
                                     -1, &upsert, nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(db_, "DELETE FROM FileSavings WHERE path = ?1;", -1, &remove, nullptr) ==
                      SQLITE_OK;
        for (auto file = files.begin(); written && file != files.end(); ++file) {
            // A file without a saved value loses its record, while a saved value of 0 is still a
            // value and is stored.
            sqlite3_stmt* statement = file->second.saved ? upsert : remove;
            // SQLite rejects bindings on a statement that has been stepped and not reset. Old
            // bindings need no clearing, as each round sets every parameter its statement has.
            sqlite3_reset(statement);
            sqlite3_bind_text(statement, 1, file->first.data(), int(file->first.size()), SQLITE_TRANSIENT);
            if (file->second.saved) {
                sqlite3_bind_text(statement, 2, file->second.folder.data(), int(file->second.folder.size()),
                                  SQLITE_TRANSIENT);
                sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(*file->second.saved));
            }
            written = sqlite3_step(statement) == SQLITE_DONE;
        }
        sqlite3_finalize(upsert);
        sqlite3_finalize(remove);
    }
    // The commit can fail too, for instance on a lock held by a reader, and then ends in the
    // rollback below like any failed row.
    if (written && sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].rowId == 0) {
                rows[i].rowId = newIds[i];
            }
        }
        return true;
    }
    // Comes before the ROLLBACK, which would replace the error being reported.
    fail(error, "The history could not be saved");
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    return false;
}

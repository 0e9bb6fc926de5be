#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CRError.h"
#include "CRHistoryFetchRequest.h"

struct sqlite3;
struct sqlite3_stmt;

// The SQLite file behind the history database: one connection, the table
// of CRHistoryModel, and prepared statements for the fetch templates and
// for writing. CRHistoryContext is its only user.
class CRHistoryStore {
public:
    static constexpr const char* kSQLiteErrorDomain = "org.sqlite.sqlite3";
    // How long a statement waits for another process's lock on the file.
    static constexpr int kBusyTimeoutMilliseconds = 2000;

    struct Row {
        int64_t rowId = 0;  // 0: not stored yet
        std::string folder;
        std::vector<uint8_t> folderAlias;
        bool enabled = true;
        std::optional<double> lastSweep;
        uint32_t status = 0;
        uint64_t savings = 0;
    };

    // Opens the store at path. Writable: creates the file and the table when
    // missing. Read-only: never creates or changes anything; a missing file
    // or one without the table reads as an empty store.
    static std::unique_ptr<CRHistoryStore> open(const std::string& path, bool readOnly, CRError* error);
    ~CRHistoryStore();
    CRHistoryStore(const CRHistoryStore&) = delete;
    CRHistoryStore& operator=(const CRHistoryStore&) = delete;

    const std::string& path() const { return path_; }
    bool isReadOnly() const { return readOnly_; }

    // The stored rows the request selects, in the order they were first
    // stored. False, with the error, when SQLite fails.
    bool fetch(const CRHistoryFetchRequest& request, std::vector<Row>& rows, CRError* error);

    // What one compressed file saves now, by its path: saved is nothing
    // when the file saves nothing any more (its record goes).
    struct FileSaving {
        std::string folder;
        std::optional<uint64_t> saved;
    };
    using FileSavings = std::map<std::string, FileSaving>;
    // The file's recorded saving; 0 when none is recorded (or the file
    // predates the records).
    uint64_t fileSaving(const std::string& path);
    // The files of the folder with a saving recorded, and what they save.
    std::map<std::string, uint64_t> fileSavingsIn(const std::string& folder);

    // Inserts the rows whose rowId is 0 (setting it) and updates the others,
    // and writes the files' savings, all in one transaction: on failure
    // nothing is written and no rowId changes.
    bool write(std::vector<Row>& rows, const FileSavings& files, CRError* error);
    bool write(std::vector<Row>& rows, CRError* error) { return write(rows, {}, error); }

private:
    CRHistoryStore(sqlite3* db, std::string path, bool readOnly);
    static std::unique_ptr<CRHistoryStore> openAt(const std::string& path, bool readOnly, bool inMemory,
                                                  CRError* error);
    bool prepareStatements(CRError* error);
    bool fail(CRError* error, const std::string& what) const;
    bool execute(const char* sql, CRError* error);

    sqlite3* db_ = nullptr;
    std::string path_;
    bool readOnly_ = false;
    sqlite3_stmt* fetchStatements_[4] = {};
    sqlite3_stmt* insertStatement_ = nullptr;
    sqlite3_stmt* updateStatement_ = nullptr;
};

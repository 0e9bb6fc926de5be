#pragma once

#include <string>

#include "CRError.h"

class CRHistoryModel;
class CRHistoryStore;
class CRHistoryContext;

// Opens, checks and closes the history database "history.db" in the
// application-support folder. Class-level operations only, used on the main
// thread, without locks.
class CRHelperUtil {
public:
    static constexpr const char* kDatabaseFileName = "history.db";
    static constexpr const char* kDatabaseErrorTitle = "Crambler Database Error";
    static constexpr const char* kDatabaseErrorText =
        "Crambler database is corrupt, and recovery attempts did not succeed.\n\nA new empty database will be "
        "created now. Please note you will lose your configured folders and savings history.";
    static constexpr const char* kStoreErrorDescription = "Failed to initialize the store";
    static constexpr const char* kStoreErrorReason = "There was an error building up the data file.";
    static constexpr int kStoreErrorCode = 9999;

    // The model is built in; it is never missing.
    static const CRHistoryModel* managedObjectModel();

    // The store, opened once after the integrity check and kept for the life
    // of the process; nothing (after showing the error) when it cannot be
    // opened, and the next call tries again.
    static CRHistoryStore* persistentStoreCoordinator();

    // The context on that store, made on first use and after every
    // closeDatabase; nothing, after showing kStoreErrorDescription, while
    // the store cannot be opened.
    static CRHistoryContext* managedObjectContext();

    // YES when the file may be used unchanged or does not exist. NO, with
    // the error, in two cases:
    // - the file is damaged: SQLite calls it corrupt or not a database, or
    //   its check reports a problem (error: SQLite's domain, SQLITE_CORRUPT).
    //   Writable use moves it aside as "history.db.damaged-YYYYMMDD-HHMMSS"
    //   (with any journal files SQLite left beside it) and tells the user;
    //   moved, not deleted, so a person may still recover folders and
    //   savings from the copy. Read-only use leaves it where it is.
    // - the file cannot be opened (permissions, I/O, memory, a lock held
    //   past the wait, not a file; error: kStoreErrorCode in the helper's
    //   domain). That says nothing about its contents: it is left alone.
    static bool ensureIntegrityOfDatabaseAtPath(const std::string& path, CRError* error = nullptr);

    // Why the store could not be opened the last time it was tried; empty
    // once it is open.
    static CRError lastStoreError();

    // Saves the context when it has changes (a failure is ignored) and drops
    // it; the store stays.
    static void closeDatabase();

    // applicationSupportFolder joined with kDatabaseFileName, or empty.
    static std::string databasePath();

    // Where the last damaged database was moved to by this process; empty if
    // none was.
    static std::string lastMovedAsidePath();

    // From now on the store is opened for reading only: nothing is created,
    // written or moved (a damaged file is reported and left in place). For
    // programs that only look; set before the first use.
    static void setReadOnly(bool readOnly);

    // Forgets the store and the context without saving, so that a test can
    // open another folder's database.
    static void resetForTesting();
};

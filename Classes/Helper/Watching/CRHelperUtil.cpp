#include "CRHelperUtil.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "AlertPanel.h"
#include "CRError.h"
#include "CRHistoryContext.h"
#include "CRHistoryModel.h"
#include "CRHistoryStore.h"
#include "CRUtil.h"

namespace {

std::unique_ptr<CRHistoryStore> g_store;
std::unique_ptr<CRHistoryContext> g_context;
std::string g_movedAside;
CRError g_lastStoreError;
bool g_readOnly = false;

bool fileExists(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Renames the damaged file, and the journal files SQLite keeps beside it,
// to a fresh name with the time stamp; the journals keep their pairing, so
// the copy opens as it was. A journal left behind would be played into the
// new, empty database. Empty when the file could not be moved.
std::string moveAside(const std::string& path)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path + ".damaged-" + stamp;
    std::string target;
    for (int attempt = 1; attempt < 100; ++attempt) {
        const std::string candidate = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            target = candidate;
            break;
        }
        if (errno != EEXIST) {
            qWarning("*** Could not move the damaged history database %s aside: %s", path.c_str(),
                     std::strerror(errno));
            return {};
        }
    }
    if (target.empty()) {
        return {};
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::string companion = path + suffix;
        if (fileExists(companion) && ::rename(companion.c_str(), (target + suffix).c_str()) != 0) {
            qWarning("*** Could not move %s aside: %s", companion.c_str(), std::strerror(errno));
        }
    }
    syncFolder(folderOf(path));
    return target;
}

// The check lists up to a hundred problems after a header line; the log
// gets the first one.
std::string firstProblem(const std::string& finding)
{
    size_t start = 0;
    while (start < finding.size()) {
        const size_t end = std::min(finding.find('\n', start), finding.size());
        const std::string line = finding.substr(start, end - start);
        if (!line.empty() && line.rfind("*** in database", 0) != 0) {
            return line.size() > 200 ? line.substr(0, 200) + "..." : line;
        }
        start = end + 1;
    }
    return finding;
}

void presentStoreError(const CRError& error)
{
    g_lastStoreError = error;
    AlertPanel::presentError(QString::fromStdString(error.description));
}

// Only these say anything about the file's contents. Every other failure
// (no permission, I/O error, out of memory, a lock held too long) is about
// this attempt, and a file moved aside for it would lose a sound history.
bool reportsDamage(int result)
{
    const int primary = result & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

const CRHistoryModel* CRHelperUtil::managedObjectModel() { return &CRHistoryModel::shared(); }

std::string CRHelperUtil::databasePath()
{
    const std::string folder = CRUtil::applicationSupportFolder();
    return folder.empty() ? std::string() : folder + "/" + kDatabaseFileName;
}

std::string CRHelperUtil::lastMovedAsidePath() { return g_movedAside; }

void CRHelperUtil::setReadOnly(bool readOnly) { g_readOnly = readOnly; }

CRError CRHelperUtil::lastStoreError() { return g_lastStoreError; }

CRHistoryStore* CRHelperUtil::persistentStoreCoordinator()
{
    if (g_store) {
        return g_store.get();
    }
    const std::string path = databasePath();
    CRError error;
    if (path.empty()) {
        error = {CRHistoryStore::kSQLiteErrorDomain, SQLITE_CANTOPEN,
                 "There is no folder for Crambler's files: set HOME or XDG_DATA_HOME."};
        presentStoreError(error);
        return nullptr;
    }
    if (!ensureIntegrityOfDatabaseAtPath(path, &error)) {
        if (error.domain == CRError::kHelperDomain) {
            presentStoreError(error);
            return nullptr;
        }
        if (fileExists(path)) {
            // A damaged file left in place (reading only, or the move
            // failed): writing to it, or over it, would lose what might
            // still be recovered from it.
            error.description += g_readOnly ? " It was left as it is; the helper moves it aside at its next start."
                                            : " It could not be moved aside.";
            presentStoreError(error);
            return nullptr;
        }
    }
    error = {};
    g_store = CRHistoryStore::open(path, g_readOnly, &error);
    if (!g_store) {
        presentStoreError(error);
        return nullptr;
    }
    g_lastStoreError = {};
    return g_store.get();
}

CRHistoryContext* CRHelperUtil::managedObjectContext()
{
    if (g_context) {
        return g_context.get();
    }
    if (CRHistoryStore* store = persistentStoreCoordinator()) {
        g_context = std::make_unique<CRHistoryContext>(*store);
        return g_context.get();
    }
    AlertPanel::presentError(QString::fromLatin1(kStoreErrorDescription), QString::fromLatin1(kStoreErrorReason));
    return nullptr;
}

bool CRHelperUtil::ensureIntegrityOfDatabaseAtPath(const std::string& path, CRError* error)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        const std::string reason = std::strerror(errno);
        qWarning("*** The history database %s cannot be opened: %s", path.c_str(), reason.c_str());
        CRError::set(error, CRError::kHelperDomain, kStoreErrorCode,
                     "The history database " + path + " cannot be opened: " + reason + ".");
        return false;
    }
    bool damaged = false;
    int failure = SQLITE_OK;
    std::string finding;
    sqlite3* db = nullptr;
    failure = sqlite3_open(path.c_str(), &db);
    if (failure != SQLITE_OK) {
        finding = db ? sqlite3_errmsg(db) : sqlite3_errstr(failure);
    } else {
        // Another process writing the file at this moment is no damage:
        // wait a while for its lock.
        sqlite3_busy_timeout(db, CRHistoryStore::kBusyTimeoutMilliseconds);
        sqlite3_stmt* statement = nullptr;
        failure = sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &statement, nullptr);
        if (failure == SQLITE_OK) {
            // The first row is "ok" for a sound file and otherwise the first
            // problem found; a damaged file must not be written to.
            const int stepped = sqlite3_step(statement);
            if (stepped == SQLITE_ROW) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
                finding = text ? text : "";
                damaged = finding != "ok";
            } else if (stepped != SQLITE_DONE) {
                failure = stepped;
            }
        }
        if (failure != SQLITE_OK) {
            finding = sqlite3_errmsg(db);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    if (failure != SQLITE_OK && !reportsDamage(failure)) {
        qWarning("*** The history database %s cannot be opened: %s", path.c_str(), finding.c_str());
        CRError::set(error, CRError::kHelperDomain, kStoreErrorCode,
                     "The history database " + path + " cannot be opened: " + finding + ".");
        return false;
    }
    if (failure == SQLITE_OK && !damaged) {
        return true;
    }
    finding = firstProblem(finding);
    qWarning("*** The history database %s is damaged: %s", path.c_str(), finding.c_str());
    CRError::set(error, CRHistoryStore::kSQLiteErrorDomain, SQLITE_CORRUPT,
                 "The history database " + path + " is damaged: " + finding + ".");
    if (g_readOnly) {
        // Only the helper, which starts a new database in its place, moves
        // the file; a program that only looks reports it.
        return false;
    }
    const std::string target = moveAside(path);
    if (!target.empty()) {
        g_movedAside = target;
        qWarning("==> The damaged history database was kept as %s", target.c_str());
    }
    AlertPanel::runAlert(QString::fromLatin1(kDatabaseErrorTitle), QString::fromLatin1(kDatabaseErrorText),
                         QStringLiteral("OK"));
    return false;
}

void CRHelperUtil::closeDatabase()
{
    if (!g_context) {
        return;
    }
    if (g_context->hasChanges()) {
        g_context->save();
    }
    g_context.reset();
}

void CRHelperUtil::resetForTesting()
{
    g_context.reset();
    g_store.reset();
    g_movedAside.clear();
    g_lastStoreError = {};
    g_readOnly = false;
}

#include "CRHistoryModel.h"

namespace {

struct Template {
    const char* name;
    CRHistoryFetchRequest::Kind kind;
    bool needsPath;
};

constexpr Template kTemplates[] = {
    {"historyForEnabledFolders", CRHistoryFetchRequest::Kind::enabledFolders, false},
    {"historyForFolder", CRHistoryFetchRequest::Kind::folder, true},
    {"historyForEnabledFolder", CRHistoryFetchRequest::Kind::enabledFolder, true},
};

}  // namespace

const CRHistoryModel& CRHistoryModel::shared()
{
    static const CRHistoryModel model;
    return model;
}

std::optional<CRHistoryFetchRequest> CRHistoryModel::fetchRequestFromTemplate(
    const std::string& name, const std::map<std::string, std::string>& variables) const
{
    for (const auto& entry : kTemplates) {
        if (name != entry.name) {
            continue;
        }
        if (!entry.needsPath) {
            return CRHistoryFetchRequest(entry.kind);
        }
        auto path = variables.find(kPathVariable);
        if (path == variables.end()) {
            return std::nullopt;
        }
        return CRHistoryFetchRequest(entry.kind, path->second);
    }
    return std::nullopt;
}

std::vector<std::string> CRHistoryModel::fetchRequestTemplateNames() const
{
    std::vector<std::string> names;
    for (const auto& entry : kTemplates) {
        names.emplace_back(entry.name);
    }
    return names;
}

const char* CRHistoryModel::schemaStatements()
{
    // Numbers may be empty (NULL) in files written by hand; they read as 0.
    return "CREATE TABLE IF NOT EXISTS History ("
           " id INTEGER PRIMARY KEY,"
           " folder TEXT,"
           " folderAlias BLOB,"
           " enabled INTEGER NOT NULL DEFAULT 1,"
           " lastSweep REAL,"
           " status INTEGER DEFAULT 0,"
           " savings INTEGER DEFAULT 0);"
           "CREATE INDEX IF NOT EXISTS HistoryFolder ON History (folder);"
           // What each compressed file saves now, so that a file compressed
           // again replaces its saving instead of adding to it. A program
           // that does not know the table leaves it alone.
           "CREATE TABLE IF NOT EXISTS FileSavings ("
           " path TEXT PRIMARY KEY,"
           " folder TEXT NOT NULL,"
           " saved INTEGER NOT NULL);"
           "CREATE INDEX IF NOT EXISTS FileSavingsFolder ON FileSavings (folder);";
}

const char* CRHistoryModel::selectColumns() { return "id, folder, folderAlias, enabled, lastSweep, status, savings"; }

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CRHistoryFetchRequest.h"

// The object model of the history database: the entity "History" with its
// six attributes (see CRHistoryEntry), how it is laid out in the SQLite
// file, and the fetch templates the history store runs.
class CRHistoryModel {
public:
    static constexpr const char* kEntityName = "History";
    static constexpr const char* kPathVariable = "HISTORY_PATH";
    // Kept in PRAGMA user_version; a file with a larger number was written by
    // a newer program and is not opened.
    static constexpr int kSchemaVersion = 1;

    static const CRHistoryModel& shared();

    // "historyForEnabledFolders", "historyForFolder" or
    // "historyForEnabledFolder" with its variables; nothing for an unknown
    // name or a missing "HISTORY_PATH".
    std::optional<CRHistoryFetchRequest> fetchRequestFromTemplate(
        const std::string& name, const std::map<std::string, std::string>& variables = {}) const;
    std::vector<std::string> fetchRequestTemplateNames() const;

    // Statements that create the tables and their indexes in an empty file
    // and leave existing ones as they are: "History", and beside it
    // "FileSavings" (path, folder, saved), what each compressed file of a
    // folder saves now.
    static const char* schemaStatements();
    // The columns every query reads, in this order.
    static const char* selectColumns();
};

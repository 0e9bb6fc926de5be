#pragma once

#include <string>

class CRHistoryEntry;

// A request for entries of "History": all of them, or what one of the
// model's fetch templates asks for, with its "HISTORY_PATH" filled in.
class CRHistoryFetchRequest {
public:
    enum class Kind {
        allEntries,      // a plain request on "History"
        enabledFolders,  // "historyForEnabledFolders"
        folder,          // "historyForFolder"
        enabledFolder,   // "historyForEnabledFolder"
    };

    CRHistoryFetchRequest() = default;
    CRHistoryFetchRequest(Kind kind, std::string path = {}) : kind_(kind), path_(std::move(path)) {}

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }

    // The condition in SQL; the path is always bound as parameter 1, never
    // written into the text. Empty for all entries.
    const char* whereClause() const;
    bool usesPath() const { return kind_ == Kind::folder || kind_ == Kind::enabledFolder; }

    // The same condition on an entry as it is in memory, changes included.
    bool matches(const CRHistoryEntry& entry) const;

private:
    Kind kind_ = Kind::allEntries;
    std::string path_;
};

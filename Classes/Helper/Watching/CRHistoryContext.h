#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CRError.h"
#include "CRHistoryEntry.h"
#include "CRHistoryFetchRequest.h"
#include "CRHistoryStore.h"

// A unit of work on the history database: the entries it loaded or
// inserted, with their changes, until save() writes every change in one
// transaction. A fetch sees the context's own unsaved changes. Used by one
// thread (the main thread) at a time; it has no lock.
class CRHistoryContext {
public:
    explicit CRHistoryContext(CRHistoryStore& store) : store_(store) {}

    // A new "History" entry: enabled, no sweep date, status and savings 0.
    std::shared_ptr<CRHistoryEntry> insertNewEntry();

    // The entries the request selects, stored ones in the order they were
    // first stored, then the unsaved new ones. Empty, with the error, when
    // the store cannot be read.
    std::vector<std::shared_ptr<CRHistoryEntry>> executeFetchRequest(const CRHistoryFetchRequest& request,
                                                                     CRError* error = nullptr);

    // What a compressed file saves now, by its path, changes included;
    // 0 when nothing is recorded.
    uint64_t fileSaving(const std::string& path);
    // Records what the file in the folder saves now; nothing: it saves
    // nothing any more.
    void setFileSaving(const std::string& path, const std::string& folder, std::optional<uint64_t> saved);
    // The files of the folder with a saving, changes included.
    std::map<std::string, uint64_t> fileSavingsIn(const std::string& folder);

    bool hasChanges() const;

    // Writes every change in one transaction. On failure the changes stay
    // for the next save.
    bool save(CRError* error = nullptr);

private:
    CRHistoryStore& store_;
    std::map<int64_t, std::shared_ptr<CRHistoryEntry>> registered_;  // by row id
    std::vector<std::shared_ptr<CRHistoryEntry>> inserted_;
    CRHistoryStore::FileSavings changedFiles_;
};

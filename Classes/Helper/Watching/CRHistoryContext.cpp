/*
 * Keeps one shared object for each stored row it has read, so callers that fetch the same row edit
 * the same entry, and holds new entries and changed file savings beside them until the next save.
 * Reads lay these pending changes over what the store returns. Saving hands them to the store in a
 * single write and clears the marks only after it succeeded, so until then the memory counts and
 * not the file.
 */
#include "CRHistoryContext.h"

#include "CRHistoryStore.h"

std::shared_ptr<CRHistoryEntry> CRHistoryContext::insertNewEntry()
{
    auto entry = std::make_shared<CRHistoryEntry>();
    entry->changed_ = true;
    inserted_.push_back(entry);
    return entry;
}

std::vector<std::shared_ptr<CRHistoryEntry>> CRHistoryContext::executeFetchRequest(
    const CRHistoryFetchRequest& request, CRError* error)
{
    std::vector<CRHistoryStore::Row> rows;
    if (!store_.fetch(request, rows, error)) {
        return {};
    }
    // Keyed by row id, so an entry that is both among the rows and among the changed ones appears
    // once, and the stored entries come out in id order.
    std::map<int64_t, std::shared_ptr<CRHistoryEntry>> candidates;
    for (auto& row : rows) {
        // An id not met before makes an empty slot here, filled just below; a known id gives the
        // object that callers may already hold, so their pointers see the fresh values too.
        auto& entry = registered_[row.rowId];
        if (!entry) {
            entry = std::make_shared<CRHistoryEntry>();
            entry->rowId_ = row.rowId;
        }
        if (!entry->changed_) {
            // Unchanged entries take what is stored now.
            entry->folder_ = std::move(row.folder);
            entry->folderAlias_ = std::move(row.folderAlias);
            entry->enabled_ = row.enabled;
            entry->lastSweep_ = row.lastSweep;
            entry->status_ = row.status;
            entry->savings_ = row.savings;
        }
        candidates[row.rowId] = entry;
    }
    // A changed entry may match now although its stored form does not, and
    // the other way round: decide on what is in memory.
    for (const auto& [rowId, entry] : registered_) {
        if (entry->changed_) {
            candidates[rowId] = entry;
        }
    }
    std::vector<std::shared_ptr<CRHistoryEntry>> result;
    for (const auto& [rowId, entry] : candidates) {
        if (request.matches(*entry)) {
            result.push_back(entry);
        }
    }
    for (const auto& entry : inserted_) {
        if (request.matches(*entry)) {
            result.push_back(entry);
        }
    }
    return result;
}

uint64_t CRHistoryContext::fileSaving(const std::string& path)
{
    // A pending removal is kept as a record without a figure and has to answer 0 here, or the
    // stored saving would show through again.
    if (const auto changed = changedFiles_.find(path); changed != changedFiles_.end()) {
        return changed->second.saved.value_or(0);
    }
    return store_.fileSaving(path);
}

void CRHistoryContext::setFileSaving(const std::string& path, const std::string& folder, std::optional<uint64_t> saved)
{
    changedFiles_[path] = {folder, saved};
}

std::map<std::string, uint64_t> CRHistoryContext::fileSavingsIn(const std::string& folder)
{
    std::map<std::string, uint64_t> files = store_.fileSavingsIn(folder);
    for (const auto& [path, change] : changedFiles_) {
        if (change.saved && change.folder == folder) {
            files[path] = *change.saved;
        } else {
            files.erase(path);  // gone, or moved to another folder's record
        }
    }
    return files;
}

bool CRHistoryContext::hasChanges() const
{
    if (!inserted_.empty() || !changedFiles_.empty()) {
        return true;
    }
    for (const auto& [rowId, entry] : registered_) {
        if (entry->changed_) {
            return true;
        }
    }
    return false;
}

bool CRHistoryContext::save(CRError* error)
{
    std::vector<std::shared_ptr<CRHistoryEntry>> changed;
    for (const auto& [rowId, entry] : registered_) {
        if (entry->changed_) {
            changed.push_back(entry);
        }
    }
    changed.insert(changed.end(), inserted_.begin(), inserted_.end());
    if (changed.empty() && changedFiles_.empty()) {
        return true;
    }
    std::vector<CRHistoryStore::Row> rows;
    rows.reserve(changed.size());
    for (const auto& entry : changed) {
        // The rows keep the order of the changed entries, since the ids are read back by index
        // after the write; a new entry goes in with id 0.
        rows.push_back({entry->rowId_, entry->folder_, entry->folderAlias_, entry->enabled_, entry->lastSweep_,
                        entry->status_, entry->savings_});
    }
    if (!store_.write(rows, changedFiles_, error)) {
        return false;
    }
    changedFiles_.clear();
    for (size_t i = 0; i < changed.size(); ++i) {
        changed[i]->rowId_ = rows[i].rowId;
        changed[i]->changed_ = false;
        // A new entry has its id now and joins the registered ones. Without this the next fetch
        // would build a second object for the same row.
        registered_[rows[i].rowId] = changed[i];
    }
    inserted_.clear();
    return true;
}

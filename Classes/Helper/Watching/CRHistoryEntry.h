#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CRHistoryContext;

// One record of the entity "History": a folder that was put under watch at
// some time. Entries are handed out by a CRHistoryContext, which remembers
// which of them changed and writes those at its next save.
class CRHistoryEntry {
public:
    // The folder's path as last known; looked up by exact string equality.
    const std::string& folder() const { return folder_; }
    void setFolder(std::string folder);

    // The folder's alias record in its data form (ZRAlias).
    const std::vector<uint8_t>& folderAlias() const { return folderAlias_; }
    void setFolderAlias(std::vector<uint8_t> alias);

    // Whether the folder is one of the watched folders; new entries are.
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);

    // Seconds since 1970 when the last complete deep analysis ended; empty
    // means never.
    std::optional<double> lastSweep() const { return lastSweep_; }
    void setLastSweep(std::optional<double> seconds);

    // Progress in percent, 0 to 100.
    uint32_t status() const { return status_; }
    void setStatus(uint32_t percent);

    // Bytes saved in this folder over the life of the record.
    uint64_t savings() const { return savings_; }
    void setSavings(uint64_t bytes);

    bool isInserted() const { return rowId_ == 0; }
    bool hasChanges() const { return changed_; }

private:
    friend class CRHistoryContext;

    int64_t rowId_ = 0;  // 0 until the entry is first saved
    bool changed_ = false;

    std::string folder_;
    std::vector<uint8_t> folderAlias_;
    bool enabled_ = true;
    std::optional<double> lastSweep_;
    uint32_t status_ = 0;
    uint64_t savings_ = 0;
};

/*
 * Each setter marks the entry as changed, even when the value is the same as before. The mark
 * makes the context write the entry at its next save and keeps a fetch from overwriting it with
 * stored values.
 */
#include "CRHistoryEntry.h"

#include <utility>

void CRHistoryEntry::setFolder(std::string folder)
{
    folder_ = std::move(folder);
    changed_ = true;
}

void CRHistoryEntry::setFolderAlias(std::vector<uint8_t> alias)
{
    folderAlias_ = std::move(alias);
    changed_ = true;
}

void CRHistoryEntry::setEnabled(bool enabled)
{
    enabled_ = enabled;
    changed_ = true;
}

void CRHistoryEntry::setLastSweep(std::optional<double> seconds)
{
    lastSweep_ = seconds;
    changed_ = true;
}

void CRHistoryEntry::setStatus(uint32_t percent)
{
    status_ = percent;
    changed_ = true;
}

void CRHistoryEntry::setSavings(uint64_t bytes)
{
    savings_ = bytes;
    changed_ = true;
}

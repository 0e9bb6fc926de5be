/*
 * Holds the latest skip counts, compressed files found and failure for each folder, in memory
 * only. One lock guards the three maps, so different threads may write and read them. A reader
 * gets a copy, except that the compressed files found are handed over once and then forgotten.
 */
#include "CRFolderFigures.h"

CRFolderFigures& CRFolderFigures::shared()
{
    static CRFolderFigures* figures = new CRFolderFigures;
    return *figures;
}

void CRFolderFigures::setSkipped(const std::string& folder, std::map<std::string, uint64_t> counts)
{
    std::lock_guard guard(lock_);
    // The new counts replace the folder's old ones whole; nothing is merged or added up.
    skipped_[folder] = std::move(counts);
}

std::optional<std::map<std::string, uint64_t>> CRFolderFigures::skipped(const std::string& folder) const
{
    std::lock_guard guard(lock_);
    const auto found = skipped_.find(folder);
    if (found == skipped_.end()) {
        // No value means nothing was recorded for the folder, which differs from a recorded but
        // empty map.
        return std::nullopt;
    }
    return found->second;
}

void CRFolderFigures::setCompressedFound(const std::string& folder, std::map<std::string, uint64_t> files)
{
    std::lock_guard guard(lock_);
    compressedFound_[folder] = std::move(files);
}

std::optional<std::map<std::string, uint64_t>> CRFolderFigures::takeCompressedFound(const std::string& folder)
{
    std::lock_guard guard(lock_);
    const auto found = compressedFound_.find(folder);
    if (found == compressedFound_.end()) {
        return std::nullopt;
    }
    // Moved out before the erase, which destroys the entry. A second call answers nothing until
    // setCompressedFound runs again.
    std::map<std::string, uint64_t> files = std::move(found->second);
    compressedFound_.erase(found);
    return files;
}

void CRFolderFigures::noteFailure(const std::string& folder, Failure failure)
{
    std::lock_guard guard(lock_);
    failures_[folder] = std::move(failure);
}

std::optional<CRFolderFigures::Failure> CRFolderFigures::lastFailure(const std::string& folder) const
{
    std::lock_guard guard(lock_);
    const auto found = failures_.find(folder);
    if (found == failures_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void CRFolderFigures::resetForTesting()
{
    std::lock_guard guard(lock_);
    skipped_.clear();
    failures_.clear();
    compressedFound_.clear();
}

#include "BVExpansionBatch.h"

#include "BVFileSwap.h"

void BVExpansionBatch::add(std::shared_ptr<BVHFSUncompressor::Pending> pending)
{
    pending_.push_back(std::move(pending));
}

void BVExpansionBatch::commit(const std::function<void(Step, size_t)>& reached)
{
    // Nothing is swapped before its replacement is on the disk.
    std::vector<BVFileSwap::Replacement> replacements;
    std::vector<size_t> of;  // the pending each replacement belongs to
    for (size_t k = 0; k < pending_.size(); ++k) {
        if (!pending_[k]->finishedAlready()) {
            replacements.push_back({pending_[k]->replacement(), pending_[k]->path()});
            of.push_back(k);
        }
    }
    std::vector<bool> durable(pending_.size(), true);
    BVFileSwap::flushReplacements(replacements, [&](size_t r) { durable[of[r]] = false; });
    if (reached) {
        reached(Step::Flushed, 0);
    }
    std::vector<std::string> folderSyncs;
    for (size_t k = 0; k < pending_.size(); ++k) {
        if (durable[k]) {
            BVHFSUncompressor::swapInPending(*pending_[k], &folderSyncs);
        }
        if (reached) {
            reached(Step::Swapped, k);
        }
    }
    BVFileSwap::syncFoldersOnce(folderSyncs);
    if (reached) {
        reached(Step::FoldersSynced, 0);
    }
    pending_.clear();
}

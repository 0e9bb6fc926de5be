#include "BVExpansionBatch.h"

#include <map>

#include "BVFileManager.h"
#include "BVFileSwap.h"
#include "BVFolderTimes.h"

void BVExpansionBatch::add(std::shared_ptr<BVHFSUncompressor::Pending> pending)
{
    pending_.push_back(std::move(pending));
}

BVExpansionBatch::~BVExpansionBatch() { syncFolders(); }

void BVExpansionBatch::commit(const std::function<void(Step, size_t)>& reached, Folders folders)
{
    // Nothing is swapped before its replacement is on the disk.
    std::vector<BVFileSwap::Replacement> replacements;
    std::vector<size_t> of;  // the pending each replacement belongs to
    for (size_t k = 0; k < pending_.size(); ++k) {
        if (!pending_[k]->finishedAlready()) {
            replacements.push_back({pending_[k]->replacement(), pending_[k]->path(), pending_[k]->volume()});
            of.push_back(k);
        }
    }
    std::vector<bool> durable(pending_.size(), true);
    const std::set<dev_t> flushed =
        BVFileSwap::flushReplacements(replacements, [&](size_t r) { durable[of[r]] = false; });
    // The flush put the swaps of the commit before on the disk with their
    // folders, where it flushed their volume whole; the others now.
    BVFileSwap::syncFoldersOnce(folderSyncs_, flushed);
    folderSyncs_.clear();
    if (reached) {
        reached(Step::Flushed, 0);
    }
    {
        // Each folder's times are kept across all of its swaps and put back
        // once, when nobody else changed the folder meanwhile.
        std::map<std::string, std::unique_ptr<BVFolderTimes>> folderTimes;
        for (size_t k = 0; k < pending_.size(); ++k) {
            if (durable[k]) {
                auto& times = folderTimes[BVFileManager::folderOf(pending_[k]->path())];
                if (!times) {
                    times = std::make_unique<BVFolderTimes>(pending_[k]->path());
                }
                BVHFSUncompressor::swapInPending(*pending_[k], &folderSyncs_, times.get());
            }
            if (reached) {
                reached(Step::Swapped, k);
            }
        }
    }
    pending_.clear();
    if (folders == Folders::SyncNow) {
        syncFolders(reached);
    }
}

void BVExpansionBatch::syncFolders(const std::function<void(Step, size_t)>& reached)
{
    BVFileSwap::syncFoldersOnce(folderSyncs_);
    folderSyncs_.clear();
    if (reached) {
        reached(Step::FoldersSynced, 0);
    }
}

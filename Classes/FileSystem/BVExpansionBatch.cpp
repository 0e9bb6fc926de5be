#include "BVExpansionBatch.h"

#include <map>
#include <set>

#include "BVCompressionBatch.h"
#include "HFSFileLayer.h"

void BVExpansionBatch::add(std::shared_ptr<BVHFSUncompressor::Pending> pending)
{
    pending_.push_back(std::move(pending));
}

void BVExpansionBatch::commit(const std::function<void(Step, size_t)>& reached)
{
    HFSFileLayer& files = HFSFileLayer::current();
    // One flush per volume; where the volume cannot be flushed as a whole
    // (or its flush reports a write that failed) each file is synced on its
    // own, and one that cannot be stays unswapped.
    std::map<dev_t, int> volumes;
    for (const auto& pending : pending_) {
        if (!pending->finishedAlready()) {
            volumes.emplace(pending->volume(), pending->replacement());
        }
    }
    std::set<dev_t> flushed;
    for (const auto& [volume, descriptor] : volumes) {
        if (files.syncFileSystemOf(descriptor) == 0) {
            flushed.insert(volume);
        }
    }
    std::vector<bool> durable(pending_.size(), true);
    for (size_t k = 0; k < pending_.size(); ++k) {
        const auto& pending = pending_[k];
        if (!pending->finishedAlready() && !flushed.count(pending->volume())) {
            durable[k] = files.syncDescriptor(pending->replacement()) == 0;
        }
    }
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
    BVCompressionBatch::syncFoldersOnce(folderSyncs);
    if (reached) {
        reached(Step::FoldersSynced, 0);
    }
    pending_.clear();
}

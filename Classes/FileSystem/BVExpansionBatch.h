#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BVHFSUncompressor.h"

// Finishes in-place expansions together: the replacements of the whole batch
// reach the disk with one flush of each volume instead of one per file, then
// each is swapped in under the usual checks (nobody wrote the file, nobody
// holds it open for writing), then each folder that changed is synced once.
//
// A run of many batches may leave each batch's folders to the flush of the
// next one: that flush puts the swaps before it on the disk too, so only
// the folders of the last batch (and any on a volume the next batch did not
// flush whole) need a sync of their own.
//
// A kill at any point leaves every file either as it was, compressed, or
// expanded with its bytes on the disk: nothing is swapped in before the
// flush, and each swap is the single file's. What a kill leaves under a
// temporary name is swept as after a single expansion.
class BVExpansionBatch {
public:
    ~BVExpansionBatch();  // syncs the folders still left to sync

    // Holds a prepared expansion until commit.
    void add(std::shared_ptr<BVHFSUncompressor::Pending> pending);
    bool empty() const { return pending_.empty(); }

    // Flushes, swaps and syncs the folders of all held expansions, then lets
    // them go: each one's swapped() tells whether it took the file's place.
    // Folders::LeaveToNextFlush keeps the folders for the next commit's
    // flush (or syncFolders()) instead. reached runs after each step, for
    // tests that stop there.
    enum class Step { Flushed, Swapped, FoldersSynced };
    enum class Folders { SyncNow, LeaveToNextFlush };
    void commit(const std::function<void(Step, size_t)>& reached = {}, Folders folders = Folders::SyncNow);
    // Syncs the folders earlier commits left: after a run's last batch.
    void syncFolders(const std::function<void(Step, size_t)>& reached = {});

private:
    std::vector<std::shared_ptr<BVHFSUncompressor::Pending>> pending_;
    // Folders the swaps of the last commit changed, not yet on the disk.
    std::vector<std::string> folderSyncs_;
};

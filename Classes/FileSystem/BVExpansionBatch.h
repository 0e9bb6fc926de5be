#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "BVHFSUncompressor.h"

// Finishes in-place expansions together: the replacements of the whole batch
// reach the disk with one flush of each volume instead of one per file, then
// each is swapped in under the usual checks (nobody wrote the file, nobody
// holds it open for writing), then each folder that changed is synced once.
//
// A kill at any point leaves every file either as it was, compressed, or
// expanded with its bytes on the disk: nothing is swapped in before the
// flush, and each swap is the single file's. What a kill leaves under a
// temporary name is swept as after a single expansion.
class BVExpansionBatch {
public:
    // Enough files that the flush is shared; few enough that the open
    // descriptors and the unsynced bytes held stay small.
    static constexpr size_t kFileLimit = 64;
    static constexpr uint64_t kByteLimit = 64ull << 20;

    // Holds a prepared expansion until commit; full() says when to commit.
    void add(std::shared_ptr<BVHFSUncompressor::Pending> pending);
    bool full() const { return pending_.size() >= kFileLimit || bytes_ >= kByteLimit; }
    bool empty() const { return pending_.empty(); }

    // Flushes, swaps and syncs the folders of all held expansions, then lets
    // them go: each one's swapped() tells whether it took the file's place.
    // reached runs after each step, for tests that stop there.
    enum class Step { Flushed, Swapped, FoldersSynced };
    void commit(const std::function<void(Step, size_t)>& reached = {});

private:
    std::vector<std::shared_ptr<BVHFSUncompressor::Pending>> pending_;
    uint64_t bytes_ = 0;
};

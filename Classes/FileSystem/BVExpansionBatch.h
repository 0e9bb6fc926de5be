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
    // Holds a prepared expansion until commit.
    void add(std::shared_ptr<BVHFSUncompressor::Pending> pending);
    bool empty() const { return pending_.empty(); }

    // Flushes, swaps and syncs the folders of all held expansions, then lets
    // them go: each one's swapped() tells whether it took the file's place.
    // reached runs after each step, for tests that stop there.
    enum class Step { Flushed, Swapped, FoldersSynced };
    void commit(const std::function<void(Step, size_t)>& reached = {});

private:
    std::vector<std::shared_ptr<BVHFSUncompressor::Pending>> pending_;
};

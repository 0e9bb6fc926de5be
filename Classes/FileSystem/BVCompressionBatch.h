#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BVHFSCompressedFileRepresentation.h"
#include "CRError.h"

// Compresses files in place in batches, with the promises of a single save
// (a file is either as it was or completely compressed, and never swapped
// before its replacement is on disk) for a fraction of the flushes:
//   1. each file's replacement is built, completed and verified on its own
//      (prepare, any thread, several at once);
//   2. the batch's replacements reach the disk together: one flush of each
//      file system they lie on (or, where that flush fails, one per file;
//      a file whose replacement cannot be made durable is not swapped);
//   3. the delegate records the whole batch, durably;
//   4. each file is checked (nobody changed, locked or is writing it) and
//      swapped, one after the other, each inside the critical section;
//   5. each folder a swap changed is synced once (or, for many folders,
//      their file system flushed once more);
//   6. the delegate lets the record go.
// A process killed at any point leaves every file of the batch as it was or
// compressed; the record names them all for the repair at the next start.
class BVCompressionBatch {
public:
    using Delegate = BVHFSCompressedFileRepresentationDelegate;
    using AttributesMaker = BVHFSCompressedFileRepresentation::AttributesMaker;

    struct File {
        std::string path;
        // Set by prepare() while the file waits for commit().
        std::unique_ptr<BVHFSCompressedFileRepresentation> representation;
        bool done = false;
        bool success = false;
        CRError error;
        uint64_t savedSpace = 0;
        uint64_t uncompressedSize = 0;
        // Left as it was, unattempted, because the batch was told to stop.
        bool stopped = false;
        // What went wrong on the thread that failed the file (LastFailure):
        // the errno noted, or 0, and its text or the last log line.
        int failureError = 0;
        std::string failureWhat;
    };

    // Builds the file's replacement. Afterwards the file is either done
    // (failed, or a new file made directly at its name) or waits for commit().
    // Files of one batch may be prepared on several threads at once.
    static void prepare(File& file, Delegate* delegate, const AttributesMaker& installedWithIt = {});
    // Swaps the prepared files of the list together (steps 2 to 6); every
    // file is done afterwards. One thread. stop, asked before each swap,
    // ends the batch early: the files not yet swapped are left as they
    // were (stopped), and the batch is still synced and released.
    static void commit(const std::vector<File*>& files, Delegate* delegate,
                       const std::function<bool()>& stop = {});
};

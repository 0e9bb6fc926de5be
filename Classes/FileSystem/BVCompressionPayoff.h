#pragma once

#include <sys/types.h>

// Whether a finished compressed replacement is worth swapping in: it must
// occupy at least one allocation unit of its file system less than the
// file it replaces, counting what its extended attributes occupy (on ext4
// the attributes that do not fit in the inode take a block of their own).
// Anything less would report a saving while the disk holds as much or more.
class BVCompressionPayoff {
public:
    // originalBlocks: the file's allocation in 512-byte units, as status
    // reports it; the replacement is measured through its descriptor.
    static bool replacementPays(blkcnt_t originalBlocks, int replacementDescriptor);
};

/*
 * Judges by allocated disk blocks whether a replacement saves enough; a failed fstat counts as no.
 */
#include "BVCompressionPayoff.h"

#include <sys/stat.h>

#include "BVSparseFileWriter.h"

bool BVCompressionPayoff::replacementPays(blkcnt_t originalBlocks, int replacementDescriptor)
{
    struct stat replacement {};
    if (::fstat(replacementDescriptor, &replacement) != 0) {
        return false;
    }
    const blkcnt_t unit = blkcnt_t(BVSparseFileWriter::allocationUnitOf(replacementDescriptor) / 512);
    // With a 4096-byte unit (8 blocks), an original of 16 needs a replacement of at most 8.
    return replacement.st_blocks + unit <= originalBlocks;
}

/*
 * Keeps decompressed blocks in a fixed set of slots, ordered by a counter that rises with every
 * hit and every reservation. A caller tries find first; on a miss it takes a buffer from slotFor,
 * fills it and commits it, and until then find does not return that block. Pointers handed out
 * stay owned by the cache, and their contents last only until the slot is reused.
 */
#include "ViewBlockCache.h"

ViewBlockCache::Slot* ViewBlockCache::slotHolding(uint32_t block)
{
    for (Slot& slot : slots_) {
        // An unused slot carries block number 0 by default, so without the test for bytes it would
        // pass for block 0.
        if (slot.bytes && slot.block == block) {
            return &slot;
        }
    }
    return nullptr;
}

const uint8_t* ViewBlockCache::find(uint32_t block, size_t& length)
{
    Slot* slot = slotHolding(block);
    if (!slot || !slot->filled) {
        return nullptr;
    }
    slot->lastUse = ++uses_;
    length = slot->length;
    return slot->bytes.get();
}

uint8_t* ViewBlockCache::slotFor(uint32_t block)
{
    Slot* chosen = slotHolding(block);
    if (!chosen) {
        chosen = &slots_[0];
        for (Slot& slot : slots_) {
            if (!slot.bytes) {
                chosen = &slot;
                break;
            }
            // With blocks 0 to 3 reserved in order (uses 1 to 4) and block 0 then found again (use
            // 5), block 4 replaces block 1, whose use 2 is the lowest.
            if (slot.lastUse < chosen->lastUse) {
                chosen = &slot;
            }
        }
    }
    if (!chosen->bytes) {
        chosen->bytes = std::make_unique<uint8_t[]>(kBlockBytes);
    }
    chosen->block = block;
    // Cleared before the caller writes, so a read that fails halfway never leaves old or partial
    // bytes to be found.
    chosen->filled = false;
    chosen->lastUse = ++uses_;
    return chosen->bytes.get();
}

void ViewBlockCache::commit(const uint8_t* filled, size_t length)
{
    for (Slot& slot : slots_) {
        if (slot.bytes.get() == filled) {
            slot.length = length;
            slot.filled = true;
        }
    }
}

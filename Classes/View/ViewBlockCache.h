#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The last few decompressed blocks of one open file, so that reads smaller
// than a block, or straddling two, inflate each block once. Least recently
// used goes first. Not locked: its owner serialises.
class ViewBlockCache {
public:
    static constexpr size_t kBlocks = 4;
    static constexpr size_t kBlockBytes = 65536;

    // The block's bytes and length when cached.
    const uint8_t* find(uint32_t block, size_t& length);
    // Room for a block: the slot already labelled with it (left unfilled by
    // a failed read), else the oldest. Commit it once it is filled.
    uint8_t* slotFor(uint32_t block);
    void commit(const uint8_t* slot, size_t length);

private:
    struct Slot {
        std::unique_ptr<uint8_t[]> bytes;
        uint32_t block = 0;
        size_t length = 0;
        bool filled = false;
        uint64_t lastUse = 0;
    };
    Slot* slotHolding(uint32_t block);
    Slot slots_[kBlocks];
    uint64_t uses_ = 0;
};

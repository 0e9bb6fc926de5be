#include <cstring>

#include <gtest/gtest.h>

#include "ViewBlockCache.h"

// A block whose read failed leaves its slot unfilled; the read again must
// fill that very slot, or a later lookup finds the stale one.
TEST(ViewBlockCache, ABlockReadAgainAfterAFailureIsFoundWithItsNewBytes)
{
    ViewBlockCache cache;
    size_t length = 0;
    uint8_t* failed = cache.slotFor(7);
    std::memset(failed, 'x', 10);  // half-inflated, never committed
    EXPECT_EQ(nullptr, cache.find(7, length));

    uint8_t* again = cache.slotFor(7);
    std::memset(again, 'y', 10);
    cache.commit(again, 10);
    const uint8_t* found = cache.find(7, length);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(10u, length);
    EXPECT_EQ('y', found[0]);
}

TEST(ViewBlockCache, TheLeastRecentlyUsedBlockMakesRoom)
{
    ViewBlockCache cache;
    for (uint32_t k = 0; k < ViewBlockCache::kBlocks; ++k) {
        uint8_t* slot = cache.slotFor(k);
        slot[0] = uint8_t(k);
        cache.commit(slot, 1);
    }
    size_t length = 0;
    ASSERT_NE(nullptr, cache.find(0, length));  // 0 used again: 1 is the oldest now
    uint8_t* slot = cache.slotFor(100);
    slot[0] = 100;
    cache.commit(slot, 1);
    EXPECT_EQ(nullptr, cache.find(1, length));
    for (uint32_t k : {0u, 2u, 3u, 100u}) {
        const uint8_t* found = cache.find(k, length);
        ASSERT_NE(nullptr, found) << k;
        EXPECT_EQ(uint8_t(k), found[0]);
    }
}

#include "memory/HugePages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

using kavlet::memory::BlockPool;
using kavlet::memory::HugePage;

struct alignas(64) Wide {
    char bytes[8320];
};

// Places of a pool that has grown from heap blocks into huge pages: each one whole and apart
// from the others, aligned as asked, and each one's bytes kept while others come and go;
// a place given back is taken again before the pool grows, and a pool given every place back
// starts again.
TEST(BlockPool, PlacesStayApartAlignedAndKeepTheirBytesThroughGrowthAndReuse) {
    for (const auto& shape : {std::pair<std::size_t, std::size_t>{56, 8}, {sizeof(Wide), 64}}) {
        // Named, not bound: the lambdas below capture it (clang before 16 cannot capture a
        // structured binding).
        const std::size_t size = shape.first;
        const std::size_t align = shape.second;
        BlockPool pool(size, align);
        // Enough for several huge-page blocks.
        const std::size_t count = 3 * HugePage / size + 1000;
        std::vector<unsigned char*> places;
        std::mt19937 random(static_cast<unsigned>(size));
        const auto fill = [&](std::size_t i) {
            std::memset(places[i], static_cast<int>(i % 251), size);
        };
        const auto intact = [&](std::size_t i) {
            for (std::size_t b = 0; b < size; ++b)
                if (places[i][b] != i % 251)
                    return false;
            return true;
        };
        for (std::size_t i = 0; i < count; ++i) {
            places.push_back(static_cast<unsigned char*>(pool.take()));
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(places[i]) % align, 0u) << i;
            fill(i);
        }
        // Half given back and taken again: the same places, none new.
        std::set<unsigned char*> given;
        for (std::size_t i = 0; i < count; i += 2) {
            pool.give(places[i]);
            given.insert(places[i]);
        }
        for (std::size_t i = 0; i < count; i += 2) {
            places[i] = static_cast<unsigned char*>(pool.take());
            ASSERT_EQ(given.erase(places[i]), 1u) << i;
            fill(i);
        }
        std::set<unsigned char*> apart;
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(intact(i)) << "place " << i << " of size " << size;
            apart.insert(places[i]);
        }
        ASSERT_EQ(apart.size(), count);
        // No two overlap: sorted, each ends before the next begins.
        const unsigned char* end = nullptr;
        for (unsigned char* place : apart) {
            ASSERT_LE(end, place);
            end = place + size;
        }
        // All given back, the pool gives its blocks back to the system and starts again:
        // places as many and as sound as before.
        ASSERT_GE(pool.held(), count * size);
        for (std::size_t i = 0; i + 1 < count; ++i)
            pool.give(places[i]);
        EXPECT_GE(pool.held(), 2 * HugePage) << "blocks given back while a place is taken";
        pool.give(places[count - 1]);
        EXPECT_EQ(pool.held(), 0u) << "blocks kept with every place free";
        EXPECT_EQ(pool.taken(), 0u);
        for (std::size_t i = 0; i < count; ++i) {
            places[i] = static_cast<unsigned char*>(pool.take());
            fill(i);
        }
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_TRUE(intact(i)) << "place " << i << " taken again, of size " << size;
    }
}

#if defined(KAVLET_CHECK_INVARIANTS)
// A broken invariant stops the program where it broke, naming it.
TEST(BlockPoolDeathTest, APlaceGivenBackTwiceStopsAtTheSecondGive) {
    const auto giveTwice = [] {
        BlockPool pool(32, 8);
        void* place = pool.take();
        pool.give(place);
        pool.give(place);
    };
    EXPECT_DEATH(giveTwice(), "invariant broken: taken_ > 0");
}
#endif

TEST(HugePages, AreAlignedZeroedAndWritable) {
    const std::size_t bytes = 2 * HugePage + 4096;
    char* pages = kavlet::memory::mapHugePages(bytes);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(pages) % HugePage, 0u);
    for (std::size_t i = 0; i < bytes; i += 4096) {
        ASSERT_EQ(pages[i], 0) << i;
        pages[i] = 1;
    }
    pages[bytes - 1] = 1;
    kavlet::memory::unmapHugePages(pages, bytes);
}

TEST(ReadiedPages, AreReadyAfterEnoughStepsAndMoveWhole) {
    kavlet::memory::ReadiedPages pages(HugePage + 1);
    ASSERT_EQ(pages.size(), 2 * HugePage);
    int steps = 0;
    while (!pages.ready()) {
        pages.readySome(8192);
        ++steps;
    }
    EXPECT_EQ(steps, static_cast<int>(2 * HugePage / 8192));
    char* const data = pages.data();
    for (std::size_t i = 0; i < pages.size(); i += 512)
        ASSERT_EQ(data[i], 0) << i;
    kavlet::memory::ReadiedPages moved = std::move(pages);
    EXPECT_EQ(moved.data(), data);
    EXPECT_TRUE(moved.ready());
    EXPECT_EQ(pages.data(), nullptr);
    EXPECT_EQ(pages.size(), 0u);
    data[pages.size()] = 1; // still mapped, now the moved one's
}

} // namespace

// The key watch's mirror against a std::map doing the same, through growth, removals while the
// table moves, and listings that make keys stale.

#include "dictionary/KeyMirror.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace kavlet::dictionary {
namespace {

QByteArray keyOf(unsigned number) {
    // Some keys are empty or long, and some differ only in their last byte.
    if (number % 97 == 0)
        return QByteArray(static_cast<qsizetype>(number % 300), 'k') + QByteArray::number(number);
    return "key:" + QByteArray::number(number);
}

struct Reference {
    std::map<QByteArray, std::pair<QByteArray, quint32>> entries; // value, generation
    quint32 generation = 0;

    qsizetype stale() const {
        qsizetype count = 0;
        for (const auto& [key, entry] : entries)
            count += entry.second != generation;
        return count;
    }
};

void expectSame(const KeyMirror& mirror, const Reference& reference) {
    ASSERT_EQ(mirror.size(), static_cast<qsizetype>(reference.entries.size()));
    ASSERT_EQ(mirror.staleCount(), reference.stale());
    std::set<QByteArray> stale;
    mirror.forEachStale([&](QByteArrayView key) {
        EXPECT_TRUE(stale.insert(key.toByteArray()).second) << "visited twice";
    });
    std::set<QByteArray> expected;
    for (const auto& [key, entry] : reference.entries) {
        if (entry.second != reference.generation)
            expected.insert(key);
    }
    ASSERT_EQ(stale, expected);
}

TEST(KeyMirror, FollowsAMapThroughGrowthRemovalsAndListings) {
    KeyMirror mirror;
    Reference reference;
    std::mt19937 random(17);
    for (int round = 0; round < 8; ++round) {
        // Grow past several table sizes, then shrink; a listing begins every other round.
        const bool growing = round % 2 == 0;
        if (round % 3 == 1) {
            ++reference.generation;
            mirror.beginGeneration(reference.generation);
        }
        for (int op = 0; op < 40000; ++op) {
            const unsigned number = random() % 30000;
            const QByteArray key = keyOf(number);
            if (random() % 100 < (growing ? 75u : 30u)) {
                // Values of the same length and of another, and the same value again.
                const QByteArray value =
                    random() % 4 == 0 ? QByteArray() : QByteArray::number(random() % 50, 36);
                const auto found = reference.entries.find(key);
                const bool news = found == reference.entries.end() || found->second.first != value;
                ASSERT_EQ(mirror.update(key, value, reference.generation), news) << key.data();
                reference.entries[key] = {value, reference.generation};
            } else {
                const auto found = reference.entries.find(key);
                const std::optional<QByteArray> last = mirror.remove(key);
                if (found == reference.entries.end()) {
                    ASSERT_FALSE(last) << key.data();
                } else {
                    ASSERT_TRUE(last) << key.data();
                    ASSERT_EQ(*last, found->second.first);
                    reference.entries.erase(found);
                }
            }
            ASSERT_EQ(mirror.contains(key), reference.entries.count(key) == 1) << key.data();
        }
        expectSame(mirror, reference);
        for (const auto& [key, entry] : reference.entries) {
            ASSERT_TRUE(mirror.contains(key)) << key.data();
            ASSERT_FALSE(mirror.update(key, entry.first, entry.second)) << key.data();
        }
    }
}

TEST(KeyMirror, ReserveKeepsWhatItHoldsAndTakesAListingWithoutGrowing) {
    KeyMirror mirror;
    for (unsigned i = 0; i < 1000; ++i)
        mirror.update(keyOf(i), "v", 1);
    mirror.beginGeneration(2);
    // Room for so many keys that the table is mapped on its own.
    mirror.reserve(300000);
    EXPECT_EQ(mirror.staleCount(), 1000);
    for (unsigned i = 500; i < 50000; ++i)
        mirror.update(keyOf(i), "v", 2);
    EXPECT_EQ(mirror.size(), 50000);
    EXPECT_EQ(mirror.staleCount(), 500);
    std::set<QByteArray> stale;
    mirror.forEachStale([&](QByteArrayView key) { stale.insert(key.toByteArray()); });
    EXPECT_EQ(stale.size(), 500u);
    EXPECT_TRUE(stale.count(keyOf(0)));
    EXPECT_FALSE(stale.count(keyOf(500)));
    for (unsigned i = 0; i < 50000; ++i)
        ASSERT_EQ(mirror.remove(keyOf(i)), std::optional<QByteArray>("v")) << i;
    EXPECT_EQ(mirror.size(), 0);
    EXPECT_EQ(mirror.staleCount(), 0);
}

// A queued mark stays with its key through growth, changes and listings, and goes with it.
TEST(KeyMirror, QueuedMarksFollowTheirKeys) {
    KeyMirror mirror;
    EXPECT_EQ(mirror.queue("unknown"), KeyMirror::Queued::NotHeld);
    EXPECT_FALSE(mirror.unqueue("unknown"));
    for (unsigned i = 0; i < 100; ++i)
        mirror.update(keyOf(i), "v", 1);
    for (unsigned i = 0; i < 100; i += 2)
        ASSERT_EQ(mirror.queue(keyOf(i)), KeyMirror::Queued::Now) << i;
    EXPECT_EQ(mirror.queue(keyOf(0)), KeyMirror::Queued::Already);
    // Many more keys: the table moves to larger ones, the marks with the keys.
    for (unsigned i = 100; i < 20000; ++i)
        mirror.update(keyOf(i), "v", 1);
    mirror.beginGeneration(2);
    for (unsigned i = 0; i < 100; ++i) {
        mirror.update(keyOf(i), "changed", 2);
        ASSERT_EQ(mirror.queue(keyOf(i)),
                  i % 2 == 0 ? KeyMirror::Queued::Already : KeyMirror::Queued::Now)
            << i;
    }
    EXPECT_EQ(mirror.staleCount(), 19900); // the mark is no listing
    EXPECT_TRUE(mirror.unqueue(keyOf(4)));
    EXPECT_FALSE(mirror.unqueue(keyOf(4)));
    EXPECT_EQ(mirror.queue(keyOf(4)), KeyMirror::Queued::Now);
    // A key taken out and added again comes back unmarked.
    mirror.remove(keyOf(6));
    mirror.update(keyOf(6), "v", 2);
    EXPECT_EQ(mirror.queue(keyOf(6)), KeyMirror::Queued::Now);
    mirror.unqueueAll();
    for (unsigned i = 0; i < 100; ++i)
        ASSERT_FALSE(mirror.unqueue(keyOf(i))) << i;
    EXPECT_EQ(mirror.remove(keyOf(8)), std::optional<QByteArray>("changed"));

    // The marks are counted (none: unqueueAll visits no cell): a single one left is cleared.
    EXPECT_EQ(mirror.queue(keyOf(10)), KeyMirror::Queued::Now);
    EXPECT_EQ(mirror.queue(keyOf(12)), KeyMirror::Queued::Now);
    EXPECT_EQ(mirror.queue(keyOf(14)), KeyMirror::Queued::Now);
    EXPECT_TRUE(mirror.unqueue(keyOf(12)));
    EXPECT_FALSE(mirror.unqueue(keyOf(12)));
    mirror.remove(keyOf(14)); // marked
    mirror.remove(keyOf(16)); // not marked
    mirror.unqueueAll();
    EXPECT_FALSE(mirror.isQueued(keyOf(10)));
}

// Tables large enough to be mapped are readied before they take keys, while the current one
// fills further (or, small at a listing's start, moves to larger ones): both when a listing
// reserves room for every key of an empty mirror and when the mirror grows by itself.
TEST(KeyMirror, HoldsEveryKeyWhileALargeTableIsReadied) {
    for (const bool reserved : {true, false}) {
        SCOPED_TRACE(reserved ? "reserved" : "grown");
        KeyMirror mirror;
        constexpr unsigned kKeys = 300000;
        if (reserved)
            mirror.reserve(kKeys);
        for (unsigned i = 0; i < kKeys; ++i) {
            ASSERT_TRUE(mirror.update(keyOf(i), QByteArray::number(i), 1)) << i;
            // Keys held since long ago, and the one just added, are found.
            ASSERT_TRUE(mirror.contains(keyOf(i / 2))) << i;
            if (i % 7 == 0) {
                ASSERT_EQ(mirror.queue(keyOf(i)), KeyMirror::Queued::Now) << i;
            }
        }
        EXPECT_EQ(mirror.size(), kKeys);
        for (unsigned i = 0; i < kKeys; ++i) {
            ASSERT_FALSE(mirror.update(keyOf(i), QByteArray::number(i), 1)) << i;
            ASSERT_EQ(mirror.isQueued(keyOf(i)), i % 7 == 0) << i;
        }
        // Values of other lengths move to records of other sizes; those given back are taken
        // again.
        for (unsigned i = 0; i < kKeys; i += 3)
            ASSERT_TRUE(mirror.update(keyOf(i), QByteArray(int(i % 40), 'v'), 1)) << i;
        for (unsigned i = 0; i < kKeys; ++i) {
            const std::optional<QByteArray> last = mirror.remove(keyOf(i));
            ASSERT_TRUE(last) << i;
            ASSERT_EQ(*last, i % 3 == 0 ? QByteArray(int(i % 40), 'v') : QByteArray::number(i));
        }
        EXPECT_EQ(mirror.size(), 0);
    }
}

} // namespace
} // namespace kavlet::dictionary

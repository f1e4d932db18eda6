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
    mirror.reserve(50000);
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

} // namespace
} // namespace kavlet::dictionary

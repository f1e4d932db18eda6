#include "toolkit/ListViewRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using ui::detail::ListRow;
using ui::detail::RowSequence;

ListRow* newRow(int number) {
    return new ListRow{QString::number(number), {}, nullptr, nullptr};
}

// Every row is where a plain vector says it is, seen from both sides.
void expectSame(const RowSequence& rows, const std::vector<ListRow*>& expected) {
    ASSERT_EQ(rows.size(), static_cast<int>(expected.size()));
    for (int i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows.at(i), expected[i]) << "at " << i;
        ASSERT_EQ(rows.positionOf(expected[i]), i) << "position of " << i;
    }
}

// Random insertions and removals anywhere, many thousand of them so chunks split and merge
// over and over, against a vector doing the same.
TEST(RowSequence, FollowsAVectorThroughRandomInsertionsAndRemovals) {
    RowSequence rows;
    std::vector<ListRow*> expected;
    std::mt19937 random(7);
    int next = 0;
    for (int round = 0; round < 6; ++round) {
        // Grow to a few thousand, then shrink to a handful.
        const bool growing = round % 2 == 0;
        for (int op = 0; op < 6000; ++op) {
            const bool insert = expected.empty() || (random() % 100) < (growing ? 80u : 20u);
            if (insert) {
                const int at = static_cast<int>(random() % (expected.size() + 1));
                ListRow* row = newRow(next++);
                rows.insert(at, row, row->text);
                expected.insert(expected.begin() + at, row);
            } else {
                const int at = static_cast<int>(random() % expected.size());
                ListRow* taken = rows.take(at);
                ASSERT_EQ(taken, expected[at]);
                EXPECT_EQ(taken->chunk, nullptr);
                delete taken;
                expected.erase(expected.begin() + at);
            }
        }
        expectSame(rows, expected);
    }
}

TEST(RowSequence, InsertsAtBothEndsAndEmptiesCompletely) {
    RowSequence rows;
    std::vector<ListRow*> expected;
    for (int i = 0; i < 2000; ++i) {
        ListRow* front = newRow(i);
        rows.insert(0, front, front->text);
        expected.insert(expected.begin(), front);
        ListRow* back = newRow(-i);
        rows.insert(rows.size(), back, back->text);
        expected.push_back(back);
    }
    expectSame(rows, expected);
    while (rows.size() > 0)
        delete rows.take(rows.size() / 2);
    EXPECT_EQ(rows.size(), 0);
    ListRow* again = newRow(1);
    rows.insert(0, again, again->text);
    expectSame(rows, {again});
}

TEST(RowSequence, PartitionPointFindsTheFirstRowThatFails) {
    RowSequence rows;
    for (int i = 0; i < 5000; ++i)
        rows.insert(i, newRow(i * 2), QString::number(i * 2)); // even numbers in order
    const auto below = [](int limit) {
        return [limit](QStringView key) { return key.toInt() < limit; };
    };
    EXPECT_EQ(rows.partitionPoint(below(-1)), 0);
    EXPECT_EQ(rows.partitionPoint(below(0)), 0);
    EXPECT_EQ(rows.partitionPoint(below(1)), 1);
    EXPECT_EQ(rows.partitionPoint(below(2)), 1);
    EXPECT_EQ(rows.partitionPoint(below(1023)), 512);
    EXPECT_EQ(rows.partitionPoint(below(6001)), 3001);
    EXPECT_EQ(rows.partitionPoint(below(9998)), 4999);
    EXPECT_EQ(rows.partitionPoint(below(100000)), 5000);
    RowSequence empty;
    EXPECT_EQ(empty.partitionPoint(below(3)), 0);
}

// A sorted list kept by searching the keys, against a sorted vector: the keys (and each
// chunk's first one) follow their rows through every split, merge and removal.
TEST(RowSequence, KeysStayWithTheirRowsThroughSplitsMergesAndRemovals) {
    const auto keyOf = [](int number) { return QString("%1").arg(number, 6, 10, QChar('0')); };
    const auto below = [&](int limit) {
        const QString bound = keyOf(limit);
        return [bound](QStringView key) { return key < QStringView(bound); };
    };
    RowSequence rows;
    std::vector<int> expected;
    std::mt19937 random(3);
    for (int op = 0; op < 30000; ++op) {
        const bool insert = expected.empty() || random() % 100 < (op < 15000 ? 75u : 30u);
        if (insert) {
            const int number = static_cast<int>(random() % 100000);
            const int at = rows.partitionPoint(below(number));
            const auto place = std::lower_bound(expected.begin(), expected.end(), number);
            ASSERT_EQ(at, place - expected.begin());
            rows.insert(at, newRow(number), keyOf(number));
            expected.insert(place, number);
        } else {
            const int at = static_cast<int>(random() % expected.size());
            delete rows.take(at);
            expected.erase(expected.begin() + at);
        }
        if (op % 1000 == 0) {
            for (int probe = 0; probe < 50; ++probe) {
                const int number = static_cast<int>(random() % 100000);
                const auto place = std::lower_bound(expected.begin(), expected.end(), number);
                ASSERT_EQ(rows.partitionPoint(below(number)), place - expected.begin());
            }
        }
    }
    for (int i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows.at(i)->text.toInt(), expected[i]);
}

TEST(RowSequence, TakeAllAndAssignKeepTheRowsAndTheirOrder) {
    RowSequence rows;
    std::vector<ListRow*> expected;
    for (int i = 0; i < 3000; ++i) {
        ListRow* row = newRow(i);
        rows.insert(i, row, row->text);
        expected.push_back(row);
    }
    std::vector<ListRow*> all = rows.takeAll();
    EXPECT_EQ(all, expected);
    EXPECT_EQ(rows.size(), 0);
    std::reverse(all.begin(), all.end());
    std::vector<QString> keys;
    for (const ListRow* row : all)
        keys.push_back(row->text);
    rows.assign(all, keys);
    expectSame(rows, all);
    // Still takes insertions everywhere after a rebuild.
    ListRow* middle = newRow(-1);
    rows.insert(1500, middle, middle->text);
    all.insert(all.begin() + 1500, middle);
    expectSame(rows, all);
}

} // namespace

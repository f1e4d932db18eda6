#include "toolkit/ListViewRows.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using ui::detail::ListRow;
using ui::detail::RowSequence;

ListRow* newRow(int number) {
    auto* row = new ListRow;
    row->texts.set(0, QString::number(number));
    return row;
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
// over and over, against a vector doing the same. Half of them come where a row's position was
// just asked for, as a removal of a found row does, and half elsewhere after such a question.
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
            int asked = -1;
            if (!expected.empty() && random() % 2) {
                asked = static_cast<int>(random() % expected.size());
                ASSERT_EQ(rows.positionOf(expected[asked]), asked);
            }
            const auto pick = [&](std::size_t count) {
                return asked >= 0 && random() % 2 ? asked : static_cast<int>(random() % count);
            };
            if (insert) {
                const int at = pick(expected.size() + 1);
                ListRow* row = newRow(next++);
                rows.insert(at, row);
                expected.insert(expected.begin() + at, row);
            } else {
                const int at = pick(expected.size());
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
        rows.insert(0, front);
        expected.insert(expected.begin(), front);
        ListRow* back = newRow(-i);
        rows.insert(rows.size(), back);
        expected.push_back(back);
    }
    expectSame(rows, expected);
    while (rows.size() > 0)
        delete rows.take(rows.size() / 2);
    EXPECT_EQ(rows.size(), 0);
    ListRow* again = newRow(1);
    rows.insert(0, again);
    expectSame(rows, {again});
}

TEST(RowSequence, PartitionPointFindsTheFirstRowThatFails) {
    RowSequence rows;
    for (int i = 0; i < 5000; ++i)
        rows.insert(i, newRow(i * 2)); // even numbers in order
    const auto below = [](int limit) {
        return [limit](QByteArrayView key) { return key.toInt() < limit; };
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
    const auto keyOf = [](int number) {
        return QString("%1").arg(number, 6, 10, QChar('0')).toLatin1();
    };
    const auto below = [&](int limit) {
        const QByteArray bound = keyOf(limit);
        return [bound](QByteArrayView key) { return key.toByteArray() < bound; };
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
            auto* row = new ListRow;
            row->texts.set(0, QString::fromLatin1(keyOf(number)));
            rows.insert(at, row);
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
        ASSERT_EQ(rows.at(i)->texts.text(0).toInt(), expected[i]);
}

TEST(RowSequence, TakeAllAndAssignKeepTheRowsAndTheirOrder) {
    RowSequence rows;
    std::vector<ListRow*> expected;
    for (int i = 0; i < 3000; ++i) {
        ListRow* row = newRow(i);
        rows.insert(i, row);
        expected.push_back(row);
    }
    std::vector<ListRow*> all = rows.takeAll();
    EXPECT_EQ(all, expected);
    EXPECT_EQ(rows.size(), 0);
    std::reverse(all.begin(), all.end());
    rows.assign(all);
    expectSame(rows, all);
    // Still takes insertions everywhere after a rebuild.
    ListRow* middle = newRow(-1);
    rows.insert(1500, middle);
    all.insert(all.begin() + 1500, middle);
    expectSame(rows, all);
}

// Rows filed and taken out at random, texts often shared, through many growths of the table
// and long runs of removals, against a plain count of each text's rows.
TEST(RowIndex, FindsEveryRowOfATextThroughGrowthAndChurn) {
    ui::detail::RowIndex index;
    std::vector<ListRow*> filed;
    std::mt19937 random(11);
    const auto rowsWith = [&](const QByteArray& text) {
        std::vector<ListRow*> found;
        index.forEachWithText(text, [&](ListRow* row) { found.push_back(row); });
        std::sort(found.begin(), found.end());
        return found;
    };
    // Small tables first, which rebuild every few changes, then large ones.
    for (int round = 0; round < 208; ++round) {
        const bool growing = round % 2 == 0;
        const int changes = round < 200 ? 40 : 20000;
        for (int op = 0; op < changes; ++op) {
            if (filed.empty() || random() % 100 < (growing ? 75u : 25u)) {
                filed.push_back(newRow(static_cast<int>(random() % 5000)));
                index.add(filed.back());
            } else {
                const std::size_t at = random() % filed.size();
                index.take(filed[at]);
                delete filed[at];
                filed.erase(filed.begin() + static_cast<std::ptrdiff_t>(at));
            }
            if (op % 997 == 0 || changes < 1000) {
                // A text filed as often as one that may not be.
                const QByteArray text =
                    !filed.empty() && random() % 2
                        ? filed[random() % filed.size()]->texts.packed(0).toByteArray()
                        : QByteArray::number(static_cast<int>(random() % 5000));
                std::vector<ListRow*> expected;
                for (ListRow* row : filed)
                    if (row->texts.packed(0) == text)
                        expected.push_back(row);
                std::sort(expected.begin(), expected.end());
                ASSERT_EQ(rowsWith(text), expected) << "round " << round << " op " << op;
            }
        }
    }
    for (ListRow* row : filed)
        ASSERT_EQ(rowsWith(row->texts.packed(0).toByteArray()).empty(), false);
    EXPECT_TRUE(rowsWith("no such text").empty());
    for (ListRow* row : filed)
        delete row;
}

// Hundreds of thousands of rows, so that the tables come to lie in huge pages, made ready while
// the table before them fills and then taking over from it, twice: every row is found
// throughout, with removals among the additions, and none that is gone.
TEST(RowIndex, FindsEveryRowThroughTablesInHugePages) {
    ui::detail::RowIndex index;
    std::vector<ListRow*> filed;
    std::vector<int> gone;
    std::mt19937 random(3);
    const auto found = [&](const QByteArray& text) {
        int count = 0;
        index.forEachWithText(text, [&](ListRow*) { ++count; });
        return count;
    };
    for (int number = 0; number < 480000; ++number) {
        filed.push_back(newRow(number));
        index.add(filed.back());
        if (random() % 8 == 0) {
            const std::size_t at = random() % filed.size();
            gone.push_back(filed[at]->texts.packed(0).toInt());
            index.take(filed[at]);
            delete filed[at];
            filed[at] = filed.back();
            filed.pop_back();
        }
        if (number % 4099 == 0) {
            ASSERT_EQ(found(filed[random() % filed.size()]->texts.packed(0).toByteArray()), 1)
                << number;
            if (!gone.empty()) {
                ASSERT_EQ(found(QByteArray::number(gone[random() % gone.size()])), 0) << number;
            }
        }
    }
    for (ListRow* row : filed)
        ASSERT_EQ(found(row->texts.packed(0).toByteArray()), 1);
    for (const int number : gone)
        ASSERT_EQ(found(QByteArray::number(number)), 0);
    for (ListRow* row : filed)
        delete row;
}

// Texts that meet every branch of the packing and of the comparisons: ASCII of both cases and
// the characters around the letters, letters beyond ASCII whose folding leads back into ASCII
// (the Kelvin sign folds to k), characters of two, three and four bytes, and lone surrogates.
const QStringList& trickyTexts() {
    static const QStringList texts = [] {
        QStringList all{"",    "a",  "A",  "ab",    "aB",     "Ab",
                        "abc", "b",  "Z",  "_",     "[",      "`",
                        "{",   "10", "9",  "key:1", "KEY:10", QString::fromUtf8("é"),
                        "E",   "f",  "k",  "K",     "ka",     QString(QChar(0x212A)),
                        "x",   "ß",  "ss", "SS",    "\xff",   QString::fromUtf8("\u00e9")};
        all << QString::fromUtf8("a\xc3\xa9") << QString::fromUtf8("\xe2\x82\xac")
            << QString::fromUtf8("\xf0\x9f\x98\x80") << QString::fromUtf8("a\xf0\x9f\x98\x80")
            << QString(QChar(0xD800)) << QString(QChar(0xDC00)) + "a" << QString(QChar(0xFFFF))
            << QString(QChar(0xE000));
        return all;
    }();
    return texts;
}

// A sorted list kept by keyPoint, against a vector kept by compareKeys: texts of every kind
// (case, non-ASCII, lone surrogates, zero bytes, long shared beginnings) so that the heads
// decide where they can and the keys where they cannot, in both orders and through splits,
// merges and removals. The first keys are numbered keys of one length, as a dictionary's
// often are, so that the chunks' first keys share a long beginning until the others come.
TEST(RowSequence, KeyPointOrdersAsCompareKeysDoes) {
    QStringList pool = trickyTexts();
    pool << QString("a") + QChar(0) + "b" << QString("a") + QChar(0) << "key:000000000001"
         << "KEY:000000000001"
         << "key:0000000000011"
         << "key:00000000001"
         << "Key:0000000001a";
    for (const bool descending : {false, true}) {
        const auto before = [&](const QByteArray& x, const QByteArray& y) {
            const int order = ui::detail::compareKeys(x, y);
            return descending ? order > 0 : order < 0;
        };
        RowSequence rows;
        std::vector<QByteArray> expected;
        std::mt19937 random(descending ? 5 : 9);
        for (int op = 0; op < 12000; ++op) {
            if (expected.empty() || random() % 100 < 70) {
                const QString base =
                    op < 6000 ? QString("key:%1").arg(random() % 100000, 9, 10, QChar('0'))
                              : pool[static_cast<int>(random() % pool.size())];
                const QString text = random() % 2 ? base : base + QString::number(random() % 50);
                const QByteArray key = ui::detail::packText(text).view().toByteArray();
                const auto low = std::lower_bound(expected.begin(), expected.end(), key, before);
                const auto high = std::upper_bound(expected.begin(), expected.end(), key, before);
                ASSERT_EQ(rows.keyPoint(key, descending, false), low - expected.begin()) << op;
                ASSERT_EQ(rows.keyPoint(key, descending, true), high - expected.begin()) << op;
                auto* row = new ListRow;
                row->texts.set(0, text);
                rows.insert(static_cast<int>(high - expected.begin()), row);
                expected.insert(high, key);
            } else {
                const std::size_t at = random() % expected.size();
                delete rows.take(static_cast<int>(at));
                expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
            }
        }
        for (int i = 0; i < rows.size(); ++i)
            ASSERT_EQ(rows.at(i)->texts.packed(0), expected[static_cast<std::size_t>(i)]);
    }
}

int sign(int value) {
    return (value > 0) - (value < 0);
}

TEST(PackedText, EveryTextComesBackAsItWas) {
    for (const QString& text : trickyTexts())
        EXPECT_EQ(ui::detail::unpackText(ui::detail::packText(text)), text) << text.toStdString();
    EXPECT_EQ(ui::detail::packText(QStringLiteral("key:1")).view(), "key:1"); // ASCII stays ASCII
}

// The packed forms order and match as the QStrings do, for every pair of texts.
TEST(PackedText, ComparesAndMatchesPrefixesAsQStringDoes) {
    for (const QString& x : trickyTexts()) {
        const QByteArray px = ui::detail::packText(x).view().toByteArray();
        for (const QString& y : trickyTexts()) {
            const QByteArray py = ui::detail::packText(y).view().toByteArray();
            const std::string pair = x.toStdString() + " / " + y.toStdString();
            for (const Qt::CaseSensitivity cs : {Qt::CaseSensitive, Qt::CaseInsensitive})
                ASSERT_EQ(ui::detail::comparePacked(px, py, cs), sign(x.compare(y, cs)))
                    << pair << " case " << cs;
            const int caseless = sign(x.compare(y, Qt::CaseInsensitive));
            ASSERT_EQ(ui::detail::compareKeys(px, py),
                      caseless != 0 ? caseless : sign(x.compare(y, Qt::CaseSensitive)))
                << pair;
            ASSERT_EQ(ui::detail::comparePackedPrefix(px, py) == 0,
                      x.startsWith(y, Qt::CaseInsensitive))
                << pair;
        }
    }
}

TEST(RowTexts, KeepsEachTextAtItsPlaceAndReadsMissingOnesAsEmpty) {
    ui::detail::RowTexts texts(QStringLiteral("key"));
    EXPECT_EQ(texts.count(), 1);
    texts.set(3, QStringLiteral("third"));
    EXPECT_EQ(texts.count(), 4);
    EXPECT_EQ(texts.text(0), "key");
    EXPECT_EQ(texts.text(1), "");
    EXPECT_EQ(texts.text(3), "third");
    EXPECT_EQ(texts.text(7), "");
    // Long texts have lengths of several bytes.
    const QString longText(5000, QChar('v'));
    texts.set(1, longText);
    texts.set(0, QString::fromUtf8("\xc3\xa9"));
    EXPECT_EQ(texts.text(1), longText);
    EXPECT_EQ(texts.text(0), QString::fromUtf8("\xc3\xa9"));
    EXPECT_EQ(texts.text(3), "third");
}

} // namespace

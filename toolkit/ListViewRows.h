#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <QVarLengthArray>
#include <QtGlobal>

#include "memory/HugePages.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace ui::detail {

// Text kept as UTF-8, with any lone surrogate of the UTF-16 encoded as its own code point
// would be: half the bytes of UTF-16 for most text, and every QString comes back as it was.
// Packed on the stack for texts of up to a few dozen characters, as keys and values mostly are.
struct PackedText {
    QVarLengthArray<char, 120> bytes;
    QByteArrayView view() const { return QByteArrayView(bytes.data(), bytes.size()); }
    operator QByteArrayView() const { return view(); }
};
PackedText packText(QStringView text);
QString unpackText(QByteArrayView packed);

// Packed texts compared as the QStrings they hold compare (QStringView::compare), without
// unpacking them where both are ASCII.
int comparePacked(QByteArrayView x, QByteArrayView y, Qt::CaseSensitivity cs);
// The order of a sorted list: ignoring case first, and texts equal but for case as
// comparePacked(..., Qt::CaseSensitive) orders them; in one pass where both are ASCII.
int compareKeys(QByteArrayView x, QByteArrayView y);
// Compares the first prefix.size() characters of text (all of it when shorter) with prefix,
// ignoring case: 0 when text starts with prefix as QString::startsWith sees it.
int comparePackedPrefix(QByteArrayView text, QByteArrayView prefix);

// The texts of one row, the item text (0) and its sub-items (1...), packed together: a key
// and a value of a few dozen bytes lie in the row itself, longer texts in one block.
class RowTexts {
public:
    RowTexts() = default;
    explicit RowTexts(QStringView text) { set(0, text); }
    RowTexts(const RowTexts&) = delete;
    RowTexts& operator=(const RowTexts&) = delete;
    ~RowTexts() { release(); }

    int count() const;
    // Text k packed; empty when the row has no text k.
    QByteArrayView packed(int k) const;
    QString text(int k) const { return unpackText(packed(k)); }
    // Sets text k; the texts before it that were never set read as empty.
    void set(int k, QStringView text);

private:
    static constexpr std::size_t InlineBytes = 39;
    // A count, then each text's length and bytes; counts and lengths take 7 bits a byte.
    const char* data() const;
    void release();

    bool onHeap_ = false;
    // The packed texts, or (on the heap) a pointer to them; empty reads as no texts.
    char storage_[InlineBytes] = {};
};

struct RowChunk;

// One item of a list view: 56 bytes with its texts, for a key and value of 16 bytes each. In huge
// pages, from a pool: a long list reads its rows in random order.
struct ListRow final : kavlet::memory::Pooled<ListRow> {
    RowChunk* chunk = nullptr;
    // Where in its chunk the row was last seen; rows coming and going before it move it a
    // little, so the search for it starts here.
    mutable quint16 slot = 0;
    quint32 textHash = 0; // of its text, as RowIndex files it
    RowTexts texts;
};

// Every row by its text (exactly, case counting), so that finding a text costs a probe or
// two of one table in a list of any length, where a search of the sorted rows reads a
// dozen scattered cache lines of a long list. Open addressing of one word a row: the row's
// address with 16 bits of its text's hash. A full table moves to one twice its size a few
// cells at every change, so no change waits for millions of rows to move.
class RowIndex {
public:
    RowIndex() = default;
    RowIndex(const RowIndex&) = delete;
    RowIndex& operator=(const RowIndex&) = delete;

    // Files the row under its text as it is now; the row keeps the hash for take().
    void add(ListRow* row);
    void take(const ListRow* row);
    void clear();
    // Each row whose text is exactly `text`, in no particular order.
    template <typename F> void forEachWithText(QByteArrayView text, F visit) const;

private:
    // A small table's cells come from the heap, zeroed by the system as they are first
    // touched: a table of a million cells is made without a stall. A larger one lies in huge
    // pages, as its cells are read in random order, readied while the table before it fills.
    struct FreeCells {
        void operator()(quintptr* cells) const { std::free(cells); }
    };
    struct Cells {
        Cells() = default;
        Cells(Cells&& other) noexcept { *this = std::move(other); }
        Cells& operator=(Cells&& other) noexcept {
            heap = std::move(other.heap);
            pages = std::move(other.pages);
            data = std::exchange(other.data, nullptr);
            count = std::exchange(other.count, 0);
            return *this;
        }
        std::size_t size() const { return count; }
        bool empty() const { return count == 0; }
        quintptr& operator[](std::size_t i) { return data[i]; }
        const quintptr& operator[](std::size_t i) const { return data[i]; }

        std::unique_ptr<quintptr[], FreeCells> heap;
        kavlet::memory::ReadiedPages pages;
        quintptr* data = nullptr;
        std::size_t count = 0;
    };
    static Cells heapCells(std::size_t count);
    static Cells pagedCells(std::size_t count);
    struct Table {
        Cells cells;          // 0 empty, Taken a row taken out (or moved on)
        std::size_t used = 0; // cells holding a row
        std::size_t taken = 0;
    };
    static constexpr quintptr Taken = 1;
    static constexpr int TagShift = 48; // user-space addresses fit in the bits below
    static quint32 hashOf(QByteArrayView text);
    static quintptr cellOf(const ListRow* row) {
        const auto address = reinterpret_cast<quintptr>(row);
        // The tag's bits must be free, and a cell must never read as empty or Taken.
        KAVLET_ASSERT((address >> TagShift) == 0);
        KAVLET_ASSERT(address != 0 && (address & Taken) == 0);
        return address | (quintptr(row->textHash >> 16) << TagShift);
    }
    static ListRow* rowIn(quintptr cell) {
        return reinterpret_cast<ListRow*>(cell & ((quintptr(1) << TagShift) - 1));
    }
    static void place(Table& table, quintptr cell, quint32 hash);
    static bool remove(Table& table, const ListRow* row);
    template <typename F>
    static void probe(const Table& table, quint32 hash, quintptr tag, F visit);
    void moveSome();
    void grow();
    void readySome();

    Table current_;
    Table old_;  // being moved into current_, from oldNext_ on
    Table next_; // in huge pages being readied, to take over from current_ when it is full
    std::size_t oldNext_ = 0;
    std::size_t cellsPerChange_ = 16;
};

template <typename F>
void RowIndex::probe(const Table& table, quint32 hash, quintptr tag, F visit) {
    const std::size_t mask = table.cells.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const quintptr cell = table.cells[at];
        if (cell == 0)
            return;
        if (cell != Taken && (cell >> TagShift) == tag)
            visit(rowIn(cell));
    }
}

template <typename F> void RowIndex::forEachWithText(QByteArrayView text, F visit) const {
    const quint32 hash = hashOf(text);
    const quintptr tag = hash >> 16;
    const auto matching = [&](ListRow* row) {
        if (row->textHash == hash && row->texts.packed(0) == text)
            visit(row);
    };
    for (const Table* table : {&current_, &old_})
        if (table->used)
            probe(*table, hash, tag, matching);
}

// A key as a number to compare first: up to eight bytes of it after the bytes that all the keys
// it is kept among begin with, lower case, and only while they are ASCII (1 to 127): two heads
// that differ there order their keys as compareKeys does; 0 bytes mean "read the key itself".
using KeyHead = quint64;

// Packed texts one after another in one buffer, so that a search among them reads few cache
// lines, where the texts of a million rows lie scattered over the heap; beside them each one's
// head after the bytes they all begin with, so that most steps of a search read eight bytes.
class PackedKeys {
public:
    std::size_t size() const { return ends_.size(); }
    QByteArrayView at(std::size_t i) const {
        return QByteArrayView(bytes_.data() + start(i), ends_[i] - start(i));
    }
    void insert(std::size_t i, QByteArrayView key);
    void erase(std::size_t i);
    void replace(std::size_t i, QByteArrayView key);
    void clear() {
        bytes_.clear();
        ends_.clear();
        heads_.clear();
        prefix_ = 0;
    }
    const KeyHead* heads() const { return heads_.data(); }
    // Bytes that every key begins with.
    qsizetype prefix() const { return prefix_; }
    // The first index whose key fails `pred`, which holds for a leading run of keys only.
    template <typename Pred> std::size_t partitionPoint(const Pred& pred) const {
        std::size_t low = 0;
        std::size_t high = size();
        while (low < high) {
            const std::size_t middle = (low + high) / 2;
            if (pred(at(middle)))
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }

private:
    std::size_t start(std::size_t i) const { return i ? ends_[i - 1] : 0; }
    void fileHead(std::size_t i);
    std::vector<char> bytes_;
    std::vector<quint32> ends_;  // the first keys of a list's chunks: far below 4 GiB
    std::vector<KeyHead> heads_; // in step with ends_
    qsizetype prefix_ = 0;
};

// A chunk's rows and their heads lie in the chunk itself, not in vectors of their own: a search
// finds the heads from the chunk's address without waiting for the chunk to be read, and a
// chunk takes no more memory than it may fill. A search of a chunk may run over all MaxRows
// places, known before the chunk's size is, and count those past its rows as after the key.
// In huge pages, as the rows are.
struct RowChunk final : kavlet::memory::Pooled<RowChunk> {
    static constexpr std::size_t MaxRows = 512; // a chunk splits above it; ListRow::slot holds it

    std::size_t size() const { return count; }
    ListRow* const* begin() const { return rows; }
    ListRow* const* end() const { return rows + count; }
    // A row comes at `at`, with a head of 0 until it is filed.
    void insert(std::size_t at, ListRow* row);
    void erase(std::size_t at);
    // The rows from `at` on move to the end of `into`.
    void moveTail(std::size_t at, RowChunk& into);

    std::size_t count = 0;
    qsizetype prefix = 0; // bytes that every key of the chunk begins with
    int id = 0;           // where the sequence keeps its place, for the chunk's life
    alignas(64) KeyHead heads[MaxRows + 1] = {}; // in step with rows; one more while it splits
    ListRow* rows[MaxRows + 1] = {};
};

// The rows of a list view in display order, each with its sort key. A list of a million items
// must take an insertion or a removal anywhere, and tell the position of a row, without a
// walk of the whole list: the rows lie in chunks of a few hundred, and a Fenwick tree over the
// chunks' sizes finds a position's chunk and a chunk's first position in O(log n); within a
// chunk, work is bounded by its size. A search by key reads the heads of each chunk's first key
// (its fence), in one array of all chunks, then the heads of one chunk's keys, and a key itself
// only where two heads cannot tell. Each row's key is one of its texts, the key text. Owns its
// rows.
class RowSequence {
public:
    RowSequence() = default;
    RowSequence(const RowSequence&) = delete;
    RowSequence& operator=(const RowSequence&) = delete;
    ~RowSequence() { clear(); }

    int size() const { return size_; }
    // 0-based positions; the caller keeps them in range.
    ListRow* at(int position) const;
    int positionOf(const ListRow* row) const;
    // False when the row lies surely outside positions first to last: a test of its chunk
    // against the few chunks there, without reading the chunk.
    bool mayLieBetween(const ListRow* row, int first, int last) const;
    // The text of each row that orders it (0 the item text, k sub-item k); set before the
    // rows come, or with assign().
    void setKeyText(int k) { keyText_ = k; }
    void insert(int position, ListRow* row);
    // Takes the row out; the caller owns it then.
    ListRow* take(int position);

    // The first position whose key fails `pred`, for a `pred` that holds for a leading run of
    // keys only (as "comes before x" does in a sorted list).
    template <typename Pred> int partitionPoint(const Pred& pred) const;
    // The first position whose key does not come before `key` in the order of compareKeys
    // (reversed when `descending`); with `pastEqual`, the first whose key comes after it.
    int keyPoint(QByteArrayView key, bool descending, bool pastEqual) const;

    // Every row, in order, for a re-sort; the sequence is empty after it.
    std::vector<ListRow*> takeAll();
    // Rows in order.
    void assign(const std::vector<ListRow*>& rows);
    // Deletes every row.
    void clear();

private:
    // A chunk splits above RowChunk::MaxRows rows and merges with a neighbour below MinChunk.
    static constexpr std::size_t MinChunk = 32;

    struct Place {
        int chunk;
        int offset;
    };
    Place locate(int position) const;
    // The place of a position a search or positionOf() last told: an insertion or a removal
    // there mostly follows, and finds its chunk without descending the tree again.
    struct Told {
        int position = -1;
        Place place{0, 0};
    };
    Place placeOf(int position, bool forInsertion) const;
    void tell(int position, Place place) const { told_ = {position, place}; }
    int firstPositionOf(int chunk) const;
    void addToCount(int chunk, int delta);
    void splitChunk(int chunk);
    void mergeChunks(int left);
    void removeChunk(int chunk);
    // A chunk comes or goes: the places of the chunks after it move, the chunks stay unread.
    void placeChunk(int at, std::unique_ptr<RowChunk> chunk);
    void dropChunk(int at);
    void renumber(int fromChunk);
    void forgetChunks();
    template <typename Edit> void editSizes(const Edit& edit);
    void refreshHeads(RowChunk& chunk) const;
    QByteArrayView keyOf(const ListRow* row) const { return row->texts.packed(keyText_); }

    std::vector<std::unique_ptr<RowChunk>> chunks_;
    PackedKeys fences_;     // each chunk's first key
    std::vector<int> tree_; // Fenwick tree of chunk sizes, 1-based
    // Each chunk's id, in step with chunks_; by id, its place in chunks_. A chunk that splits
    // renumbers the chunks after it here, not in thousands of chunks all over the heap.
    std::vector<int> ids_;
    std::vector<int> places_;
    std::vector<int> freeIds_;
    int size_ = 0;
    int keyText_ = 0;
    mutable Told told_; // forgotten at every change
};

template <typename Pred> int RowSequence::partitionPoint(const Pred& pred) const {
    // The point lies in the last chunk whose first key holds, or at the very start.
    const std::size_t chunksBefore = fences_.partitionPoint(pred);
    if (chunksBefore == 0)
        return 0;
    const int chunk = static_cast<int>(chunksBefore) - 1;
    const RowChunk& rows = *chunks_[chunk];
    const auto point = std::partition_point(rows.begin(), rows.end(),
                                            [&](const ListRow* row) { return pred(keyOf(row)); });
    return firstPositionOf(chunk) + static_cast<int>(point - rows.begin());
}

} // namespace ui::detail

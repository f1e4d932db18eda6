#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace ui::detail {

struct RowChunk;

// One item of a list view.
struct ListRow {
    QString text;
    QList<QString> subItems; // sub-item k is subItems[k - 1]; missing ones read as empty
    RowChunk* chunk = nullptr;
    ListRow* sameText = nullptr; // the next row with the same text, in no order
};

struct RowChunk {
    std::vector<ListRow*> rows;
    int ordinal = 0; // its place among the chunks
};

// The rows of a list view in display order. A list of a million items must take an insertion
// or a removal anywhere, and tell the position of a row, without a walk of the whole list:
// the rows lie in chunks of a few hundred, and a Fenwick tree over the chunks' sizes finds a
// position's chunk and a chunk's first position in O(log n); within a chunk, work is bounded
// by its size. Owns its rows.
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
    void insert(int position, ListRow* row);
    // Takes the row out; the caller owns it then.
    ListRow* take(int position);

    // The first position whose row fails `pred`, for a `pred` that holds for a leading run of
    // rows only (as "comes before x" does in a sorted list).
    template <typename Pred> int partitionPoint(const Pred& pred) const;

    // Every row, in order, for a re-sort; the sequence is empty after it.
    std::vector<ListRow*> takeAll();
    void assign(const std::vector<ListRow*>& rows);
    // Deletes every row.
    void clear();

private:
    // A chunk splits above MaxChunk rows and merges with a neighbour below MinChunk.
    static constexpr std::size_t MaxChunk = 512;
    static constexpr std::size_t MinChunk = 64;

    struct Place {
        int chunk;
        int offset;
    };
    Place locate(int position) const;
    int firstPositionOf(int chunk) const;
    void addToCount(int chunk, int delta);
    void splitChunk(int chunk);
    void mergeChunks(int left);
    void removeChunk(int chunk);
    void renumber(int fromChunk);

    std::vector<std::unique_ptr<RowChunk>> chunks_;
    std::vector<int> tree_; // Fenwick tree of chunk sizes, 1-based
    int size_ = 0;
};

template <typename Pred> int RowSequence::partitionPoint(const Pred& pred) const {
    // The first chunk whose last row fails decides; every earlier row holds.
    std::size_t low = 0;
    std::size_t high = chunks_.size();
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        if (pred(chunks_[middle]->rows.back()))
            low = middle + 1;
        else
            high = middle;
    }
    if (low == chunks_.size())
        return size_;
    const std::vector<ListRow*>& rows = chunks_[low]->rows;
    std::size_t first = 0;
    std::size_t last = rows.size();
    while (first < last) {
        const std::size_t middle = (first + last) / 2;
        if (pred(rows[middle]))
            first = middle + 1;
        else
            last = middle;
    }
    return firstPositionOf(static_cast<int>(low)) + static_cast<int>(first);
}

} // namespace ui::detail

#include "toolkit/ListViewRows.h"

#include <algorithm>

namespace ui::detail {

ListRow* RowSequence::at(int position) const {
    const Place place = locate(position);
    return chunks_[place.chunk]->rows[place.offset];
}

int RowSequence::positionOf(const ListRow* row) const {
    const std::vector<ListRow*>& rows = row->chunk->rows;
    const auto found = std::find(rows.begin(), rows.end(), row);
    return firstPositionOf(row->chunk->ordinal) + static_cast<int>(found - rows.begin());
}

void RowSequence::insert(int position, ListRow* row) {
    if (chunks_.empty()) {
        chunks_.push_back(std::make_unique<RowChunk>());
        tree_.assign(2, 0);
    }
    // The end of the list is the end of the last chunk; any other position is that of the row
    // that moves down to make room.
    Place place{static_cast<int>(chunks_.size()) - 1, 0};
    if (position < size_)
        place = locate(position);
    else
        place.offset = static_cast<int>(chunks_.back()->rows.size());
    RowChunk& chunk = *chunks_[place.chunk];
    chunk.rows.insert(chunk.rows.begin() + place.offset, row);
    row->chunk = &chunk;
    ++size_;
    addToCount(place.chunk, 1);
    if (chunk.rows.size() > MaxChunk)
        splitChunk(place.chunk);
}

ListRow* RowSequence::take(int position) {
    const Place place = locate(position);
    RowChunk& chunk = *chunks_[place.chunk];
    ListRow* row = chunk.rows[place.offset];
    chunk.rows.erase(chunk.rows.begin() + place.offset);
    row->chunk = nullptr;
    --size_;
    addToCount(place.chunk, -1);
    if (chunk.rows.empty()) {
        removeChunk(place.chunk);
    } else if (chunk.rows.size() < MinChunk && chunks_.size() > 1) {
        const int left =
            place.chunk + 1 < static_cast<int>(chunks_.size()) ? place.chunk : place.chunk - 1;
        if (chunks_[left]->rows.size() + chunks_[left + 1]->rows.size() <= MaxChunk)
            mergeChunks(left);
    }
    return row;
}

std::vector<ListRow*> RowSequence::takeAll() {
    std::vector<ListRow*> all;
    all.reserve(static_cast<std::size_t>(size_));
    for (const auto& chunk : chunks_)
        all.insert(all.end(), chunk->rows.begin(), chunk->rows.end());
    chunks_.clear();
    tree_.clear();
    size_ = 0;
    return all;
}

void RowSequence::assign(const std::vector<ListRow*>& rows) {
    clear();
    // Three quarters full, so the next insertions do not split every chunk at once.
    constexpr std::size_t fill = MaxChunk * 3 / 4;
    for (std::size_t first = 0; first < rows.size(); first += fill) {
        auto chunk = std::make_unique<RowChunk>();
        const std::size_t last = std::min(rows.size(), first + fill);
        chunk->rows.assign(rows.begin() + static_cast<std::ptrdiff_t>(first),
                           rows.begin() + static_cast<std::ptrdiff_t>(last));
        for (ListRow* row : chunk->rows)
            row->chunk = chunk.get();
        chunks_.push_back(std::move(chunk));
    }
    size_ = static_cast<int>(rows.size());
    renumber(0);
}

void RowSequence::clear() {
    for (const auto& chunk : chunks_)
        for (ListRow* row : chunk->rows)
            delete row;
    chunks_.clear();
    tree_.clear();
    size_ = 0;
}

RowSequence::Place RowSequence::locate(int position) const {
    // Descends the Fenwick tree: the last chunk whose first position is <= position.
    int chunk = 0;
    int remaining = position;
    const int count = static_cast<int>(chunks_.size());
    int step = 1;
    while (step * 2 <= count)
        step *= 2;
    for (; step > 0; step /= 2) {
        const int next = chunk + step;
        if (next <= count && tree_[next] <= remaining) {
            chunk = next;
            remaining -= tree_[next];
        }
    }
    return {chunk, remaining};
}

int RowSequence::firstPositionOf(int chunk) const {
    int sum = 0;
    for (int i = chunk; i > 0; i -= i & -i)
        sum += tree_[i];
    return sum;
}

void RowSequence::addToCount(int chunk, int delta) {
    const int count = static_cast<int>(chunks_.size());
    for (int i = chunk + 1; i <= count; i += i & -i)
        tree_[i] += delta;
}

void RowSequence::splitChunk(int chunk) {
    RowChunk& full = *chunks_[chunk];
    auto second = std::make_unique<RowChunk>();
    const auto half = full.rows.begin() + static_cast<std::ptrdiff_t>(full.rows.size() / 2);
    second->rows.assign(half, full.rows.end());
    full.rows.erase(half, full.rows.end());
    for (ListRow* row : second->rows)
        row->chunk = second.get();
    chunks_.insert(chunks_.begin() + chunk + 1, std::move(second));
    renumber(chunk + 1);
}

void RowSequence::mergeChunks(int left) {
    RowChunk& into = *chunks_[left];
    const RowChunk& from = *chunks_[left + 1];
    for (ListRow* row : from.rows)
        row->chunk = &into;
    into.rows.insert(into.rows.end(), from.rows.begin(), from.rows.end());
    chunks_.erase(chunks_.begin() + left + 1);
    renumber(left + 1);
}

void RowSequence::removeChunk(int chunk) {
    chunks_.erase(chunks_.begin() + chunk);
    renumber(chunk);
}

// Chunks come and go once per few hundred insertions or removals, so rebuilding the
// numbering and the tree in O(number of chunks) then costs little per row.
void RowSequence::renumber(int fromChunk) {
    const int count = static_cast<int>(chunks_.size());
    for (int i = fromChunk; i < count; ++i)
        chunks_[i]->ordinal = i;
    tree_.assign(static_cast<std::size_t>(count) + 1, 0);
    for (int i = 1; i <= count; ++i) {
        tree_[i] += static_cast<int>(chunks_[i - 1]->rows.size());
        const int parent = i + (i & -i);
        if (parent <= count)
            tree_[parent] += tree_[i];
    }
}

} // namespace ui::detail

#include "toolkit/ListViewRows.h"

#include <algorithm>

namespace ui::detail {

void PackedKeys::insert(std::size_t i, QStringView key) {
    const std::size_t at = start(i);
    chars_.insert(chars_.begin() + static_cast<std::ptrdiff_t>(at), key.begin(), key.end());
    ends_.insert(ends_.begin() + static_cast<std::ptrdiff_t>(i), at);
    for (std::size_t j = i; j < ends_.size(); ++j)
        ends_[j] += static_cast<std::size_t>(key.size());
}

void PackedKeys::erase(std::size_t i) {
    const std::size_t from = start(i);
    const std::size_t length = ends_[i] - from;
    chars_.erase(chars_.begin() + static_cast<std::ptrdiff_t>(from),
                 chars_.begin() + static_cast<std::ptrdiff_t>(from + length));
    ends_.erase(ends_.begin() + static_cast<std::ptrdiff_t>(i));
    for (std::size_t j = i; j < ends_.size(); ++j)
        ends_[j] -= length;
}

PackedKeys PackedKeys::splitOff(std::size_t first) {
    PackedKeys second;
    const std::size_t base = start(first);
    second.chars_.assign(chars_.begin() + static_cast<std::ptrdiff_t>(base), chars_.end());
    for (std::size_t j = first; j < ends_.size(); ++j)
        second.ends_.push_back(ends_[j] - base);
    chars_.resize(base);
    ends_.resize(first);
    return second;
}

void PackedKeys::append(const PackedKeys& other) {
    const std::size_t base = chars_.size();
    chars_.insert(chars_.end(), other.chars_.begin(), other.chars_.end());
    for (const std::size_t end : other.ends_)
        ends_.push_back(base + end);
}

ListRow* RowSequence::at(int position) const {
    const Place place = locate(position);
    return chunks_[place.chunk]->rows[place.offset];
}

int RowSequence::positionOf(const ListRow* row) const {
    // Outward from where the row was last seen, rather than a scan of its whole chunk: in a
    // long list the chunk is rarely in the cache.
    const std::vector<ListRow*>& rows = row->chunk->rows;
    const std::size_t count = rows.size();
    const std::size_t seen = std::min<std::size_t>(row->slot, count - 1);
    std::size_t found = seen;
    for (std::size_t distance = 0; distance < count; ++distance) {
        if (seen + distance < count && rows[seen + distance] == row) {
            found = seen + distance;
            break;
        }
        if (distance <= seen && rows[seen - distance] == row) {
            found = seen - distance;
            break;
        }
    }
    row->slot = static_cast<quint32>(found);
    return firstPositionOf(row->chunk->ordinal) + static_cast<int>(found);
}

void RowSequence::insert(int position, ListRow* row, QStringView key) {
    if (chunks_.empty()) {
        chunks_.push_back(std::make_unique<RowChunk>());
        fences_.insert(0, {});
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
    chunk.keys.insert(static_cast<std::size_t>(place.offset), key);
    if (place.offset == 0)
        fences_.replace(static_cast<std::size_t>(place.chunk), key);
    row->chunk = &chunk;
    row->slot = static_cast<quint32>(place.offset);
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
    chunk.keys.erase(static_cast<std::size_t>(place.offset));
    row->chunk = nullptr;
    --size_;
    addToCount(place.chunk, -1);
    if (chunk.rows.empty()) {
        removeChunk(place.chunk);
        return row;
    }
    if (place.offset == 0)
        fences_.replace(static_cast<std::size_t>(place.chunk), chunk.keys.at(0));
    if (chunk.rows.size() < MinChunk && chunks_.size() > 1) {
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
    fences_.clear();
    tree_.clear();
    size_ = 0;
    return all;
}

void RowSequence::assign(const std::vector<ListRow*>& rows, const std::vector<QString>& keys) {
    clear();
    // Three quarters full, so the next insertions do not split every chunk at once.
    constexpr std::size_t fill = MaxChunk * 3 / 4;
    for (std::size_t first = 0; first < rows.size(); first += fill) {
        auto chunk = std::make_unique<RowChunk>();
        const auto from = static_cast<std::ptrdiff_t>(first);
        const auto to = static_cast<std::ptrdiff_t>(std::min(rows.size(), first + fill));
        chunk->rows.assign(rows.begin() + from, rows.begin() + to);
        for (auto key = keys.begin() + from; key != keys.begin() + to; ++key)
            chunk->keys.insert(chunk->keys.size(), *key);
        for (std::size_t i = 0; i < chunk->rows.size(); ++i) {
            chunk->rows[i]->chunk = chunk.get();
            chunk->rows[i]->slot = static_cast<quint32>(i);
        }
        fences_.insert(fences_.size(), chunk->keys.at(0));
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
    fences_.clear();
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
    second->keys = full.keys.splitOff(full.rows.size());
    for (std::size_t i = 0; i < second->rows.size(); ++i) {
        second->rows[i]->chunk = second.get();
        second->rows[i]->slot = static_cast<quint32>(i);
    }
    fences_.insert(static_cast<std::size_t>(chunk) + 1, second->keys.at(0));
    chunks_.insert(chunks_.begin() + chunk + 1, std::move(second));
    renumber(chunk + 1);
}

void RowSequence::mergeChunks(int left) {
    RowChunk& into = *chunks_[left];
    const RowChunk& from = *chunks_[left + 1];
    for (std::size_t i = 0; i < from.rows.size(); ++i) {
        from.rows[i]->chunk = &into;
        from.rows[i]->slot = static_cast<quint32>(into.rows.size() + i);
    }
    into.rows.insert(into.rows.end(), from.rows.begin(), from.rows.end());
    into.keys.append(from.keys);
    fences_.erase(static_cast<std::size_t>(left) + 1);
    chunks_.erase(chunks_.begin() + left + 1);
    renumber(left + 1);
}

void RowSequence::removeChunk(int chunk) {
    fences_.erase(static_cast<std::size_t>(chunk));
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

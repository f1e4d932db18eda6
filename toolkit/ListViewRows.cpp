#include "toolkit/ListViewRows.h"

#include "memory/HugePages.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include <QHashFunctions>

namespace ui::detail {

PackedText packText(QStringView text) {
    const qsizetype size = text.size();
    const char16_t* units = text.utf16();
    qsizetype ascii = 0;
    while (ascii < size && units[ascii] < 0x80)
        ++ascii;
    PackedText packed;
    packed.bytes.resize(ascii);
    std::copy(units, units + ascii, packed.bytes.data());
    if (ascii == size)
        return packed;
    packed.bytes.reserve(ascii + 3 * (size - ascii));
    const auto append = [&](char32_t byte) { packed.bytes.append(static_cast<char>(byte)); };
    for (qsizetype i = ascii; i < size; ++i) {
        char32_t c = text[i].unicode();
        if (c < 0x80) {
            append(c);
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < size && text[i + 1].isLowSurrogate())
            c = QChar::surrogateToUcs4(static_cast<char16_t>(c), text[++i].unicode());
        if (c < 0x800) {
            append(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            append(0xE0 | (c >> 12));
            append(0x80 | ((c >> 6) & 0x3F));
        } else {
            append(0xF0 | (c >> 18));
            append(0x80 | ((c >> 12) & 0x3F));
            append(0x80 | ((c >> 6) & 0x3F));
        }
        append(0x80 | (c & 0x3F));
    }
    return packed;
}

// Reads only what packText writes.
QString unpackText(QByteArrayView packed) {
    QString text(packed.size(), Qt::Uninitialized);
    QChar* out = text.data();
    const auto* in = reinterpret_cast<const unsigned char*>(packed.data());
    const auto* end = in + packed.size();
    while (in < end) {
        const unsigned char lead = *in++;
        char32_t c = lead;
        if (lead >= 0xF0) {
            c = (char32_t(lead & 0x07) << 18) | (char32_t(in[0] & 0x3F) << 12) |
                (char32_t(in[1] & 0x3F) << 6) | char32_t(in[2] & 0x3F);
            in += 3;
            *out++ = QChar(QChar::highSurrogate(c));
            *out++ = QChar(QChar::lowSurrogate(c));
            continue;
        }
        if (lead >= 0xE0) {
            c = (char32_t(lead & 0x0F) << 12) | (char32_t(in[0] & 0x3F) << 6) |
                char32_t(in[1] & 0x3F);
            in += 2;
        } else if (lead >= 0xC0) {
            c = (char32_t(lead & 0x1F) << 6) | char32_t(in[0] & 0x3F);
            in += 1;
        }
        *out++ = QChar(static_cast<char16_t>(c));
    }
    text.truncate(out - text.constData());
    return text;
}

namespace {

// What QChar::toCaseFolded gives for ASCII.
unsigned char foldedAscii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

int sign(int value) {
    return (value > 0) - (value < 0);
}

} // namespace

int comparePacked(QByteArrayView x, QByteArrayView y, Qt::CaseSensitivity cs) {
    const qsizetype common = std::min(x.size(), y.size());
    for (qsizetype i = 0; i < common; ++i) {
        unsigned char a = static_cast<unsigned char>(x[i]);
        unsigned char b = static_cast<unsigned char>(y[i]);
        // Past ASCII, folding and the order of UTF-16 are QString's to tell.
        if ((a | b) & 0x80)
            return sign(unpackText(x.sliced(i)).compare(unpackText(y.sliced(i)), cs));
        if (cs == Qt::CaseInsensitive) {
            a = foldedAscii(a);
            b = foldedAscii(b);
        }
        if (a != b)
            return a < b ? -1 : 1;
    }
    return sign(static_cast<int>(x.size() > y.size()) - static_cast<int>(x.size() < y.size()));
}

int compareKeys(QByteArrayView x, QByteArrayView y) {
    const qsizetype common = std::min(x.size(), y.size());
    int exact = 0; // the first difference of case, should the texts be equal otherwise
    // Keys of one list often share long beginnings: equal bytes are skipped eight at a time.
    qsizetype i = 0;
    for (; i + 8 <= common; i += 8) {
        quint64 a = 0;
        quint64 b = 0;
        std::memcpy(&a, x.data() + i, 8);
        std::memcpy(&b, y.data() + i, 8);
        if (a != b)
            break;
    }
    for (; i < common; ++i) {
        const auto a = static_cast<unsigned char>(x[i]);
        const auto b = static_cast<unsigned char>(y[i]);
        if (a == b)
            continue;
        if ((a | b) & 0x80) {
            const int order = comparePacked(x, y, Qt::CaseInsensitive);
            return order != 0 ? order : comparePacked(x, y, Qt::CaseSensitive);
        }
        if (foldedAscii(a) != foldedAscii(b))
            return foldedAscii(a) < foldedAscii(b) ? -1 : 1;
        if (exact == 0)
            exact = a < b ? -1 : 1;
    }
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    return exact;
}

int comparePackedPrefix(QByteArrayView text, QByteArrayView prefix) {
    const qsizetype common = std::min(text.size(), prefix.size());
    for (qsizetype i = 0; i < common; ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if ((a | b) & 0x80) {
            const QString tail = unpackText(text.sliced(i));
            const QString wanted = unpackText(prefix.sliced(i));
            return sign(QStringView(tail).left(wanted.size()).compare(wanted, Qt::CaseInsensitive));
        }
        if (foldedAscii(a) != foldedAscii(b))
            return foldedAscii(a) < foldedAscii(b) ? -1 : 1;
    }
    return text.size() < prefix.size() ? -1 : 0;
}

namespace {

std::size_t readNumber(const char*& at) {
    std::size_t value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        value |= std::size_t(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return value;
    }
}

} // namespace

const char* RowTexts::data() const {
    if (!onHeap_)
        return storage_;
    const char* block = nullptr;
    std::memcpy(&block, storage_, sizeof block);
    return block;
}

void RowTexts::release() {
    if (onHeap_)
        delete[] data();
    onHeap_ = false;
}

int RowTexts::count() const {
    const char* at = data();
    return static_cast<int>(readNumber(at));
}

QByteArrayView RowTexts::packed(int k) const {
    const char* at = data();
    const int count = static_cast<int>(readNumber(at));
    if (k >= count)
        return {};
    for (int i = 0;; ++i) {
        const std::size_t length = readNumber(at);
        if (i == k)
            return QByteArrayView(at, static_cast<qsizetype>(length));
        at += length;
    }
}

void RowTexts::set(int k, QStringView text) {
    const PackedText packedText = packText(text);
    const int after = std::max(count(), k + 1);
    const auto partAt = [&](int i) { return i == k ? packedText.view() : packed(i); };
    const auto numberSize = [](std::size_t value) {
        std::size_t bytes = 1;
        for (; value >= 0x80; value >>= 7)
            ++bytes;
        return bytes;
    };
    std::size_t size = numberSize(static_cast<std::size_t>(after));
    for (int i = 0; i < after; ++i) {
        const auto length = static_cast<std::size_t>(partAt(i).size());
        size += numberSize(length) + length;
    }
    // Written aside first: the texts kept are read from the old storage.
    char local[InlineBytes];
    char* fresh = size <= InlineBytes ? local : new char[size];
    char* out = fresh;
    const auto writeNumber = [&](std::size_t value) {
        for (; value >= 0x80; value >>= 7)
            *out++ = static_cast<char>(0x80 | (value & 0x7F));
        *out++ = static_cast<char>(value);
    };
    writeNumber(static_cast<std::size_t>(after));
    for (int i = 0; i < after; ++i) {
        const QByteArrayView part = partAt(i);
        writeNumber(static_cast<std::size_t>(part.size()));
        if (!part.isEmpty())
            std::memcpy(out, part.data(), static_cast<std::size_t>(part.size()));
        out += part.size();
    }
    release();
    if (fresh == local) {
        std::memcpy(storage_, local, size);
        return;
    }
    std::memcpy(storage_, &fresh, sizeof fresh);
    onHeap_ = true;
}

namespace {

qsizetype commonPrefix(QByteArrayView x, QByteArrayView y) {
    const qsizetype common = std::min(x.size(), y.size());
    qsizetype i = 0;
    while (i < common && x[i] == y[i])
        ++i;
    return i;
}

KeyHead headOf(QByteArrayView key, qsizetype prefix) {
    KeyHead head = 0;
    int shift = 56;
    for (qsizetype i = prefix; i < key.size() && shift >= 0; ++i, shift -= 8) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (c == 0 || c >= 0x80)
            break;
        head |= KeyHead(foldedAscii(c)) << shift;
    }
    return head;
}

// Where the heads differ first, both bytes ASCII letters folded or other ASCII: compareKeys
// would decide there too, having passed equal bytes and differences of case only. 0: the keys
// must be compared.
int compareHeads(KeyHead x, KeyHead y) {
    if (x == y)
        return 0;
    const int shift = 56 - (std::countl_zero(x ^ y) / 8) * 8;
    const auto a = static_cast<unsigned>((x >> shift) & 0xFF);
    const auto b = static_cast<unsigned>((y >> shift) & 0xFF);
    if (a == 0 || b == 0)
        return 0;
    return a < b ? -1 : 1;
}

// The first of positions 0 to count - 1 at which `before` fails, for one that holds for a
// leading run. Each step of a binary search waits for the cache line the last one chose, and a
// long list's heads are rarely in the cache: the places two steps on are fetched meanwhile
// (all four it may come to), so the search waits for about every other step. Which half a step
// keeps is taken as data, not branched on: a branch there is mispredicted every other step.
template <typename Before>
std::size_t searchHeads(const KeyHead* heads, std::size_t count, const Before& before) {
    if (count == 0)
        return 0;
    std::size_t low = 0; // the point lies in low to low + length
    std::size_t length = count;
    while (length > 1) {
        const std::size_t eighth = length / 8;
        for (std::size_t k = 1; k < 8 && eighth; k += 2)
            __builtin_prefetch(heads + low + k * eighth - 1);
        const std::size_t half = length / 2;
        low += before(low + half - 1) ? half : 0;
        length -= half;
    }
    return low + (before(low) ? 1 : 0);
}

// Keeps heads[i] true after key i of `count` came, with `shared` the bytes it has in common
// with the others (its own length when it is alone). A key that shares less than all the
// others do makes every head anew; a list meets such keys among its first few only.
template <typename KeyAt>
void fileHeadAmong(KeyHead* heads, qsizetype& prefix, std::size_t count, std::size_t i,
                   qsizetype shared, const KeyAt& keyAt) {
    if (count == 1 || shared < prefix) {
        prefix = shared;
        for (std::size_t j = 0; j < count; ++j)
            heads[j] = headOf(keyAt(j), prefix);
    } else {
        heads[i] = headOf(keyAt(i), prefix);
    }
}

} // namespace

void PackedKeys::insert(std::size_t i, QByteArrayView key) {
    const std::size_t at = start(i);
    bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(at), key.begin(), key.end());
    ends_.insert(ends_.begin() + static_cast<std::ptrdiff_t>(i), static_cast<quint32>(at));
    for (std::size_t j = i; j < ends_.size(); ++j)
        ends_[j] += static_cast<quint32>(key.size());
    heads_.insert(heads_.begin() + static_cast<std::ptrdiff_t>(i), 0);
    fileHead(i);
}

// A list's chunks share their first keys' lengths, mostly: a key of the same length is written
// over the old one, where moving all the keys after it would cost as much as the whole array.
void PackedKeys::replace(std::size_t i, QByteArrayView key) {
    const std::size_t from = start(i);
    if (ends_[i] - from != static_cast<std::size_t>(key.size())) {
        erase(i);
        insert(i, key);
        return;
    }
    std::copy(key.begin(), key.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(from));
    fileHead(i);
}

void PackedKeys::fileHead(std::size_t i) {
    const QByteArrayView key = at(i);
    const qsizetype shared = size() == 1 ? key.size() : commonPrefix(key, at(i == 0 ? 1 : 0));
    fileHeadAmong(heads_.data(), prefix_, size(), i, shared,
                  [this](std::size_t j) { return at(j); });
}

void PackedKeys::erase(std::size_t i) {
    const std::size_t from = start(i);
    const std::size_t length = ends_[i] - from;
    bytes_.erase(bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(from + length));
    ends_.erase(ends_.begin() + static_cast<std::ptrdiff_t>(i));
    for (std::size_t j = i; j < ends_.size(); ++j)
        ends_[j] -= static_cast<quint32>(length);
    heads_.erase(heads_.begin() + static_cast<std::ptrdiff_t>(i));
}

void RowChunk::insert(std::size_t at, ListRow* row) {
    std::memmove(rows + at + 1, rows + at, (count - at) * sizeof *rows);
    std::memmove(heads + at + 1, heads + at, (count - at) * sizeof *heads);
    rows[at] = row;
    heads[at] = 0;
    ++count;
}

void RowChunk::erase(std::size_t at) {
    std::memmove(rows + at, rows + at + 1, (count - at - 1) * sizeof *rows);
    std::memmove(heads + at, heads + at + 1, (count - at - 1) * sizeof *heads);
    --count;
}

void RowChunk::moveTail(std::size_t at, RowChunk& into) {
    const std::size_t moving = count - at;
    std::memcpy(into.rows + into.count, rows + at, moving * sizeof *rows);
    std::memcpy(into.heads + into.count, heads + at, moving * sizeof *heads);
    for (std::size_t i = into.count; i < into.count + moving; ++i) {
        into.rows[i]->chunk = &into;
        into.rows[i]->slot = static_cast<quint16>(i);
    }
    into.count += moving;
    count = at;
}

ListRow* RowSequence::at(int position) const {
    const Place place = locate(position);
    return chunks_[place.chunk]->rows[place.offset];
}

int RowSequence::positionOf(const ListRow* row) const {
    // Outward from where the row was last seen, rather than a scan of its whole chunk: in a
    // long list the chunk is rarely in the cache.
    const RowChunk& chunk = *row->chunk;
    ListRow* const* rows = chunk.rows;
    const std::size_t count = chunk.size();
    const std::size_t seen = std::min<std::size_t>(row->slot, count - 1);
    // A removal of the row mostly follows, which moves the heads from its place on.
    __builtin_prefetch(chunk.heads + seen);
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
    const int place = places_[static_cast<std::size_t>(chunk.id)];
    const int position = firstPositionOf(place) + static_cast<int>(found);
    tell(position, {place, static_cast<int>(found)});
    return position;
}

bool RowSequence::mayLieBetween(const ListRow* row, int first, int last) const {
    first = std::max(first, 0);
    last = std::min(last, size_ - 1);
    if (first > last)
        return false;
    if (first == 0 && last == size_ - 1)
        return true;
    const int end = locate(last).chunk;
    for (int chunk = locate(first).chunk; chunk <= end; ++chunk)
        if (chunks_[chunk].get() == row->chunk)
            return true;
    return false;
}

void RowSequence::placeChunk(int at, std::unique_ptr<RowChunk> chunk) {
    if (freeIds_.empty()) {
        chunk->id = static_cast<int>(places_.size());
        places_.push_back(0);
    } else {
        chunk->id = freeIds_.back();
        freeIds_.pop_back();
    }
    ids_.insert(ids_.begin() + at, chunk->id);
    chunks_.insert(chunks_.begin() + at, std::move(chunk));
    renumber(at);
}

void RowSequence::dropChunk(int at) {
    freeIds_.push_back(ids_[static_cast<std::size_t>(at)]);
    ids_.erase(ids_.begin() + at);
    chunks_.erase(chunks_.begin() + at);
    renumber(at);
}

// Chunks come and go once per few hundred insertions or removals, so renumbering the chunks
// after one in O(number of chunks), in two arrays of ints, costs little per row.
void RowSequence::renumber(int fromChunk) {
    for (std::size_t i = static_cast<std::size_t>(fromChunk); i < ids_.size(); ++i)
        places_[static_cast<std::size_t>(ids_[i])] = static_cast<int>(i);
}

void RowSequence::forgetChunks() {
    told_ = {};
    chunks_.clear();
    ids_.clear();
    places_.clear();
    freeIds_.clear();
    fences_.clear();
    tree_.clear();
    size_ = 0;
}

// `edit` changes the chunks' sizes, of[i] that of chunk i - 1 (of[0] unused), and the tree is
// built again from them: as the tree is turned into the sizes and back in place, no chunk is
// read.
template <typename Edit> void RowSequence::editSizes(const Edit& edit) {
    const auto parentOf = [](std::size_t i) { return i + (i & (~i + 1)); };
    for (std::size_t i = tree_.size(); i-- > 1;)
        if (parentOf(i) < tree_.size())
            tree_[parentOf(i)] -= tree_[i];
    edit(tree_);
    for (std::size_t i = 1; i < tree_.size(); ++i)
        if (parentOf(i) < tree_.size())
            tree_[parentOf(i)] += tree_[i];
}

void RowSequence::insert(int position, ListRow* row) {
    if (chunks_.empty()) {
        placeChunk(0, std::make_unique<RowChunk>());
        fences_.insert(0, {});
        tree_.assign(2, 0);
    }
    // The end of the list is the end of the last chunk; any other position is that of the row
    // that moves down to make room.
    Place place{static_cast<int>(chunks_.size()) - 1, 0};
    if (position < size_)
        place = placeOf(position, true);
    else
        place.offset = static_cast<int>(chunks_.back()->size());
    told_ = {};
    RowChunk& chunk = *chunks_[place.chunk];
    const QByteArrayView key = keyOf(row);
    chunk.insert(static_cast<std::size_t>(place.offset), row);
    const qsizetype shared =
        chunk.size() == 1 ? key.size()
                          : commonPrefix(key, fences_.at(static_cast<std::size_t>(place.chunk)));
    fileHeadAmong(chunk.heads, chunk.prefix, chunk.size(), static_cast<std::size_t>(place.offset),
                  shared, [&](std::size_t j) { return keyOf(chunk.rows[j]); });
    if (place.offset == 0)
        fences_.replace(static_cast<std::size_t>(place.chunk), key);
    row->chunk = &chunk;
    row->slot = static_cast<quint32>(place.offset);
    ++size_;
    addToCount(place.chunk, 1);
    if (chunk.size() > RowChunk::MaxRows)
        splitChunk(place.chunk);
}

ListRow* RowSequence::take(int position) {
    const Place place = placeOf(position, false);
    told_ = {};
    RowChunk& chunk = *chunks_[place.chunk];
    ListRow* row = chunk.rows[place.offset];
    chunk.erase(static_cast<std::size_t>(place.offset));
    row->chunk = nullptr;
    --size_;
    addToCount(place.chunk, -1);
    if (chunk.size() == 0) {
        removeChunk(place.chunk);
        return row;
    }
    if (place.offset == 0)
        fences_.replace(static_cast<std::size_t>(place.chunk), keyOf(chunk.rows[0]));
    if (chunk.size() < MinChunk && chunks_.size() > 1) {
        const int left =
            place.chunk + 1 < static_cast<int>(chunks_.size()) ? place.chunk : place.chunk - 1;
        if (chunks_[left]->size() + chunks_[left + 1]->size() <= RowChunk::MaxRows)
            mergeChunks(left);
    }
    return row;
}

std::vector<ListRow*> RowSequence::takeAll() {
    std::vector<ListRow*> all;
    all.reserve(static_cast<std::size_t>(size_));
    for (const auto& chunk : chunks_)
        all.insert(all.end(), chunk->begin(), chunk->end());
    forgetChunks();
    return all;
}

void RowSequence::assign(const std::vector<ListRow*>& rows) {
    clear();
    // Three quarters full, so the next insertions do not split every chunk at once.
    constexpr std::size_t fill = RowChunk::MaxRows * 3 / 4;
    for (std::size_t first = 0; first < rows.size(); first += fill) {
        auto chunk = std::make_unique<RowChunk>();
        for (std::size_t i = first; i < std::min(rows.size(), first + fill); ++i) {
            rows[i]->chunk = chunk.get();
            rows[i]->slot = static_cast<quint16>(chunk->size());
            chunk->insert(chunk->size(), rows[i]);
        }
        chunk->prefix = keyOf(chunk->rows[0]).size();
        for (const ListRow* row : *chunk)
            chunk->prefix =
                std::min(chunk->prefix, commonPrefix(keyOf(row), keyOf(chunk->rows[0])));
        refreshHeads(*chunk);
        fences_.insert(fences_.size(), keyOf(chunk->rows[0]));
        placeChunk(static_cast<int>(chunks_.size()), std::move(chunk));
    }
    size_ = static_cast<int>(rows.size());
    tree_.assign(1, 0);
    editSizes([this](std::vector<int>& sizes) {
        for (const auto& chunk : chunks_)
            sizes.push_back(static_cast<int>(chunk->size()));
    });
}

void RowSequence::clear() {
    for (const auto& chunk : chunks_)
        for (ListRow* row : *chunk)
            delete row;
    forgetChunks();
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

// The place told is also one for an insertion when it lies just past its chunk's last row.
RowSequence::Place RowSequence::placeOf(int position, bool forInsertion) const {
    if (position != told_.position)
        return locate(position);
    const std::size_t rows = chunks_[static_cast<std::size_t>(told_.place.chunk)]->size();
    const auto offset = static_cast<std::size_t>(told_.place.offset);
    return offset < rows || (forInsertion && offset == rows) ? told_.place : locate(position);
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
    full.moveTail(full.size() / 2, *second);
    second->prefix = full.prefix;
    fences_.insert(static_cast<std::size_t>(chunk) + 1, keyOf(second->rows[0]));
    const auto sizes = std::pair(static_cast<int>(full.size()), static_cast<int>(second->size()));
    placeChunk(chunk + 1, std::move(second));
    editSizes([&](std::vector<int>& of) {
        of[static_cast<std::size_t>(chunk) + 1] = sizes.first;
        of.insert(of.begin() + chunk + 2, sizes.second);
    });
}

void RowSequence::mergeChunks(int left) {
    RowChunk& into = *chunks_[left];
    RowChunk& from = *chunks_[left + 1];
    const qsizetype fromPrefix = from.prefix;
    from.moveTail(0, into);
    const qsizetype shared =
        std::min({into.prefix, fromPrefix,
                  commonPrefix(fences_.at(static_cast<std::size_t>(left)),
                               fences_.at(static_cast<std::size_t>(left) + 1))});
    if (shared != into.prefix || shared != fromPrefix) {
        into.prefix = shared;
        refreshHeads(into);
    }
    fences_.erase(static_cast<std::size_t>(left) + 1);
    dropChunk(left + 1);
    editSizes([left](std::vector<int>& of) {
        of[static_cast<std::size_t>(left) + 1] += of[static_cast<std::size_t>(left) + 2];
        of.erase(of.begin() + left + 2);
    });
}

void RowSequence::removeChunk(int chunk) {
    fences_.erase(static_cast<std::size_t>(chunk));
    dropChunk(chunk);
    editSizes([chunk](std::vector<int>& of) { of.erase(of.begin() + chunk + 1); });
}

int RowSequence::keyPoint(QByteArrayView key, bool descending, bool pastEqual) const {
    if (chunks_.empty())
        return 0;
    const auto before = [&](int order) {
        if (descending)
            order = -order;
        return pastEqual ? order <= 0 : order < 0;
    };
    // Heads tell only keys that begin as all the keys they stand for do. Places from `count` on
    // are past the keys searched.
    const auto beforeByHeads = [&](const KeyHead* heads, qsizetype prefix, QByteArrayView sample,
                                   std::size_t count, auto keyAt) {
        const bool sameStart = commonPrefix(sample, key) >= prefix;
        const KeyHead head = sameStart ? headOf(key, prefix) : 0;
        return [=, &before](std::size_t i) {
            const bool among = i < count;
            int order = sameStart ? compareHeads(heads[i], head) : 0;
            if (order == 0)
                order = among ? compareKeys(keyAt(i), key) : 1;
            return among & before(order);
        };
    };
    const std::size_t chunksBefore =
        searchHeads(fences_.heads(), fences_.size(),
                    beforeByHeads(fences_.heads(), fences_.prefix(), fences_.at(0), fences_.size(),
                                  [this](std::size_t i) { return fences_.at(i); }));
    if (chunksBefore == 0) {
        tell(0, {0, 0});
        return 0;
    }
    const int chunk = static_cast<int>(chunksBefore) - 1;
    const RowChunk& rows = *chunks_[chunk];
    // All of the chunk's heads are fetched at once, so that the search waits for memory about once,
    // not at every other step: a search by key mostly comes before an insertion there, which
    // reads the heads after its place anyway, and the rows' end it moves from.
    for (std::size_t i = 7; i < RowChunk::MaxRows; i += 8)
        __builtin_prefetch(rows.heads + i);
    if (rows.size() > 0)
        __builtin_prefetch(&rows.rows[rows.size() - 1]);
    const std::size_t low =
        searchHeads(rows.heads, RowChunk::MaxRows,
                    beforeByHeads(rows.heads, rows.prefix, fences_.at(chunksBefore - 1),
                                  rows.size(), [&](std::size_t i) { return keyOf(rows.rows[i]); }));
    const int position = firstPositionOf(chunk) + static_cast<int>(low);
    tell(position, {chunk, static_cast<int>(low)});
    return position;
}

void RowSequence::refreshHeads(RowChunk& chunk) const {
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk.heads[i] = headOf(keyOf(chunk.rows[i]), chunk.prefix);
}

quint32 RowIndex::hashOf(QByteArrayView text) {
    // Seeded per process: texts a server sends cannot be chosen to collide.
    return static_cast<quint32>(qHash(text, QHashSeed::globalSeed()));
}

namespace {

// Tables of this size or more lie in huge pages.
constexpr std::size_t PagedTableBytes = 2 * kavlet::memory::HugePage;
// A table being readied is touched this much at every change: it is ready long before the
// table it takes over from fills (from five eighths full to three quarters, a table of n cells
// takes n / 8 rows; readying its successor, of 2n cells, takes n / 512 changes).
constexpr std::size_t ReadyStep = 8 * 1024;

// Cells for `used` rows at most half full.
std::size_t cellsFor(std::size_t used) {
    std::size_t size = 16;
    while (size < (used + 1) * 2)
        size *= 2;
    return size;
}

} // namespace

RowIndex::Cells RowIndex::heapCells(std::size_t count) {
    Cells cells;
    cells.heap.reset(static_cast<quintptr*>(std::calloc(count, sizeof(quintptr))));
    if (!cells.heap)
        throw std::bad_alloc();
    cells.data = cells.heap.get();
    cells.count = count;
    return cells;
}

RowIndex::Cells RowIndex::pagedCells(std::size_t count) {
    Cells cells;
    cells.pages = kavlet::memory::ReadiedPages(count * sizeof(quintptr));
    cells.data = reinterpret_cast<quintptr*>(cells.pages.data());
    cells.count = count;
    return cells;
}

void RowIndex::add(ListRow* row) {
    row->textHash = hashOf(row->texts.packed(0));
    moveSome();
    readySome();
    const std::size_t capacity = current_.cells.size();
    const std::size_t load = current_.used + current_.taken + 1;
    if (load * 4 > capacity * 3) {
        grow();
    } else if (load * 8 > capacity * 5 && next_.cells.empty()) {
        // As many rows as the current table may take yet, all kept.
        const std::size_t size = cellsFor(current_.used + capacity * 3 / 4 - load + 1);
        if (size * sizeof(quintptr) >= PagedTableBytes)
            next_ = Table{pagedCells(size), 0, 0};
    }
    place(current_, cellOf(row), row->textHash);
}

void RowIndex::grow() {
    // Still moving into the full table: the rest moves now, so only one table drains.
    while (old_.used)
        moveSome();
    old_ = std::move(current_);
    oldNext_ = 0;
    const std::size_t size = cellsFor(old_.used);
    if (next_.cells.size() >= size) {
        next_.cells.pages.readySome(next_.cells.pages.size());
        current_ = std::move(next_);
    } else {
        current_ = Table{heapCells(size), 0, 0};
    }
    next_ = {};
    // Every cell of the old table has moved well before this one fills.
    const std::size_t room = current_.cells.size() * 3 / 4 - old_.used;
    cellsPerChange_ =
        std::max<std::size_t>(16, 2 * old_.cells.size() / std::max<std::size_t>(1, room));
}

void RowIndex::readySome() {
    if (!next_.cells.empty() && !next_.cells.pages.ready())
        next_.cells.pages.readySome(ReadyStep);
}

void RowIndex::take(const ListRow* row) {
    moveSome();
    readySome();
    // Every row taken was filed, under the hash it keeps: one not found would stay in the
    // index after it is gone.
    const bool found = remove(current_, row) || remove(old_, row);
    KAVLET_ASSERT(found);
}

void RowIndex::clear() {
    current_ = {};
    old_ = {};
    next_ = {};
    oldNext_ = 0;
}

void RowIndex::place(Table& table, quintptr cell, quint32 hash) {
    // A free cell is left (else the probe below would never end), in a table of 2^k cells.
    KAVLET_ASSERT(table.used + table.taken < table.cells.size());
    KAVLET_ASSERT((table.cells.size() & (table.cells.size() - 1)) == 0);
    KAVLET_ASSERT(rowIn(cell)->textHash == hash && (cell >> TagShift) == (hash >> 16));
    const std::size_t mask = table.cells.size() - 1;
    std::size_t at = hash & mask;
    while (table.cells[at] != 0 && table.cells[at] != Taken)
        at = (at + 1) & mask;
    if (table.cells[at] == Taken)
        --table.taken;
    table.cells[at] = cell;
    ++table.used;
}

bool RowIndex::remove(Table& table, const ListRow* row) {
    if (table.used == 0)
        return false;
    const quintptr cell = cellOf(row);
    const std::size_t mask = table.cells.size() - 1;
    for (std::size_t at = row->textHash & mask; table.cells[at] != 0; at = (at + 1) & mask) {
        if (table.cells[at] == cell) {
            // Marked, not emptied: the rows filed after it in its run must still be found.
            table.cells[at] = Taken;
            --table.used;
            ++table.taken;
            return true;
        }
    }
    return false;
}

void RowIndex::moveSome() {
    if (old_.used == 0) {
        if (!old_.cells.empty())
            old_ = {};
        return;
    }
    const std::size_t end = std::min(old_.cells.size(), oldNext_ + cellsPerChange_);
    for (; oldNext_ < end; ++oldNext_) {
        quintptr& cell = old_.cells[oldNext_];
        if (cell != 0 && cell != Taken) {
            place(current_, cell, rowIn(cell)->textHash);
            --old_.used;
            cell = Taken; // an empty cell stays empty: it ends the runs that reach it
        }
    }
    if (old_.used == 0)
        old_ = {};
}

} // namespace ui::detail

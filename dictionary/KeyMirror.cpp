#include "dictionary/KeyMirror.h"

#include "memory/HugePages.h"

#include <QHashFunctions>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace kavlet::dictionary {

namespace {

// A table holds at most this share of its cells: probes stay short.
constexpr double kMaxLoad = 0.85;
// Slots of the old table moved on at every change while the table grows.
constexpr qsizetype kMoveStep = 64;
constexpr qsizetype kSmallest = 64;
constexpr qsizetype kPrefetchedKeyMax = 256;
// Tables from this size on are mapped on their own, in whole huge pages. The system clears (and
// may gather memory for) a huge page at its first touch: 0.1 to 3 ms a page, a quarter of a
// second for the table of ten million keys if a listing touched all of it at once.
constexpr std::size_t kMappedBytes = 4 * 1024 * 1024;
constexpr std::size_t kHugePage = kavlet::memory::HugePage;
// Bytes of a new mapped table touched at every change: a huge page every 256 changes, so a
// turn of the event loop (a few thousand changes) meets a few of them at most. Meanwhile the
// current table fills beyond its usual load, by a 256th of its cells at most (the new one is at
// least twice as large), up to kReadyingLoad.
constexpr std::size_t kReadyStep = kHugePage / 256;
constexpr double kReadyingLoad = 0.95;

} // namespace

struct KeyMirror::Record {
    quint32 keyLength;
    quint32 valueLength;
    // The key's bytes, then the value's, follow.
};

KeyMirror::Record* const KeyMirror::kTombstone =
    reinterpret_cast<KeyMirror::Record*>(alignof(KeyMirror::Record));

void* KeyMirror::Records::take(std::size_t bytes) {
    const std::size_t steps = stepsOf(bytes);
    if (steps > kSizes) {
        void* block = std::malloc(bytes);
        if (!block)
            throw std::bad_alloc();
        ++long_;
        return block;
    }
    std::unique_ptr<kavlet::memory::BlockPool>& pool = pools_[steps];
    if (!pool)
        pool = std::make_unique<kavlet::memory::BlockPool>(steps * kStep, alignof(Record));
    return pool->take();
}

void KeyMirror::Records::give(void* record, std::size_t bytes) {
    const std::size_t steps = stepsOf(bytes);
    if (steps > kSizes) {
        KAVLET_ASSERT(long_ > 0);
        std::free(record);
        --long_;
        return;
    }
    KAVLET_ASSERT(pools_[steps]);
    pools_[steps]->give(record);
}

void KeyMirror::Records::clear() {
    KAVLET_ASSERT(long_ == 0);
    for (auto& pool : pools_)
        pool.reset();
}

KeyMirror::~KeyMirror() {
    clear();
}

void KeyMirror::clear() {
    // Only records in blocks of their own need a visit; the others go with their pools.
    for (const Table* table : {&old_, &current_}) {
        for (qsizetype i = 0; i < table->capacity && records_.hasLong(); ++i) {
            if (live(table->cells[i]))
                freeRecord(table->cells[i].record);
        }
    }
    records_.clear();
    current_ = Table{};
    old_ = Table{};
    next_ = Table{};
    oldNext_ = 0;
    size_ = 0;
    stale_ = 0;
    queued_ = 0;
}

QByteArrayView KeyMirror::keyOf(const Record* record) {
    return QByteArrayView(reinterpret_cast<const char*>(record + 1), record->keyLength);
}

QByteArrayView KeyMirror::valueOf(const Record* record) {
    return QByteArrayView(reinterpret_cast<const char*>(record + 1) + record->keyLength,
                          record->valueLength);
}

std::size_t KeyMirror::bytesOf(const Record* record) {
    return sizeof(Record) + record->keyLength + record->valueLength;
}

KeyMirror::Record* KeyMirror::makeRecord(QByteArrayView key, QByteArrayView value) {
    KAVLET_ASSERT(static_cast<quint64>(key.size()) + static_cast<quint64>(value.size()) <
                  std::numeric_limits<quint32>::max());
    auto* record = static_cast<Record*>(
        records_.take(sizeof(Record) + static_cast<std::size_t>(key.size() + value.size())));
    record->keyLength = static_cast<quint32>(key.size());
    record->valueLength = static_cast<quint32>(value.size());
    char* bytes = reinterpret_cast<char*>(record + 1);
    if (!key.isEmpty())
        std::memcpy(bytes, key.data(), static_cast<std::size_t>(key.size()));
    if (!value.isEmpty())
        std::memcpy(bytes + key.size(), value.data(), static_cast<std::size_t>(value.size()));
    return record;
}

void KeyMirror::freeRecord(Record* record) {
    records_.give(record, bytesOf(record));
}

quint64 KeyMirror::hashOf(QByteArrayView key) {
    // Seeded once per process, as QHash is: keys a server sends cannot be chosen to collide.
    static const size_t seed = QRandomGenerator::system()->generate64();
    const quint64 full = qHash(key, seed);
    return static_cast<quint32>(full ^ (full >> 32));
}

// Multiplying maps a hash onto any table size evenly, so sizes need not be powers of two.
qsizetype KeyMirror::home(const Table& table, quint64 hash) {
    return static_cast<qsizetype>((hash * static_cast<quint64>(table.capacity)) >> 32);
}

KeyMirror::Slot* KeyMirror::findIn(const Table& table, QByteArrayView key, quint64 hash,
                                   qsizetype from) const {
    if (table.capacity <= from)
        return nullptr;
    // Cells before `from` have been moved out (and emptied), which would cut the runs across
    // them short: they are stepped over, and the probe wraps round to `from`.
    qsizetype i = std::max(home(table, hash), from);
    for (qsizetype left = table.capacity - from; left > 0; --left) {
        Slot& slot = table.cells[i];
        if (!slot.record)
            return nullptr;
        if (live(slot) && slot.hash == hash && keyOf(slot.record) == key)
            return &slot;
        i = i + 1 == table.capacity ? from : i + 1;
    }
    return nullptr;
}

KeyMirror::Slot* KeyMirror::find(QByteArrayView key) const {
    const quint64 hash = hashOf(key);
    if (Slot* slot = findIn(current_, key, hash, 0))
        return slot;
    return findIn(old_, key, hash, oldNext_);
}

void KeyMirror::prefetch(QByteArrayView key, Ahead what) const {
    // The current table only: the old one, while it is being emptied, is a hint's miss. A long
    // key's hash costs more than the memory it would bring.
    if (current_.capacity == 0 || key.size() > kPrefetchedKeyMax)
        return;
    const quint64 hash = hashOf(key);
    const Slot& slot = current_.cells[home(current_, hash)];
    if (what == Ahead::Cell)
        __builtin_prefetch(&slot);
    else if (live(slot) && slot.hash == hash)
        __builtin_prefetch(slot.record);
}

void KeyMirror::insert(const Slot& slot, quint64 hash) {
    KAVLET_ASSERT(live(slot));
    KAVLET_ASSERT(current_.used < current_.capacity); // else the probe below would never end
    qsizetype i = home(current_, hash);
    while (current_.cells[i].record)
        i = i + 1 == current_.capacity ? 0 : i + 1;
    current_.cells[i] = slot;
    ++current_.used;
}

// Linear probing without tombstones: the entries after the gap that would no longer be found
// from their home slot move back into it.
void KeyMirror::eraseFromCurrent(qsizetype at) {
    Slot* cells = current_.cells.get();
    const qsizetype capacity = current_.capacity;
    cells[at] = Slot{};
    --current_.used;
    qsizetype gap = at;
    for (qsizetype j = gap + 1 == capacity ? 0 : gap + 1; cells[j].record;
         j = j + 1 == capacity ? 0 : j + 1) {
        const qsizetype want = home(current_, cells[j].hash);
        const bool stays = gap <= j ? (gap < want && want <= j) : (gap < want || want <= j);
        if (stays)
            continue;
        cells[gap] = cells[j];
        cells[j] = Slot{};
        gap = j;
    }
}

KeyMirror::Cells KeyMirror::allocateCells(qsizetype count, bool mayMap) {
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(Slot);
    Cells cells;
    if (bytes < kMappedBytes || !mayMap) {
        // Zeroed pages from the system cost nothing until they are touched: a large table is
        // ready at once.
        cells.heap.reset(
            static_cast<Slot*>(std::calloc(static_cast<std::size_t>(count), sizeof(Slot))));
        if (!cells.heap)
            throw std::bad_alloc();
        cells.data = cells.heap.get();
    } else {
        cells.pages = kavlet::memory::ReadiedPages(bytes);
        cells.data = reinterpret_cast<Slot*>(cells.pages.data());
    }
    return cells;
}

void KeyMirror::reserve(qsizetype count) {
    const auto wanted = static_cast<qsizetype>(static_cast<double>(count) / kMaxLoad) + 1;
    if (wanted <= current_.capacity || wanted <= next_.capacity)
        return;
    Table table;
    table.cells = allocateCells(wanted, true);
    table.capacity = wanted;
    if (!table.cells.mapped()) {
        next_ = Table{};
        moveTo(std::move(table));
        return;
    }
    next_ = std::move(table);
}

void KeyMirror::moveTo(Table table) {
    finishMoving();
    old_ = std::move(current_);
    oldNext_ = 0;
    current_ = std::move(table);
    if (old_.used == 0)
        old_ = Table{};
}

void KeyMirror::readySome() {
    if (next_.capacity == 0)
        return;
    next_.cells.pages.readySome(kReadyStep);
    if (next_.cells.pages.ready())
        moveTo(std::exchange(next_, Table{}));
}

void KeyMirror::makeRoom(qsizetype wanted) {
    const double used = static_cast<double>(current_.used + 1);
    const double capacity = static_cast<double>(current_.capacity);
    if (used <= kMaxLoad * capacity)
        return;
    // A table being readied that will hold the keys wanted is waited for.
    if (next_.capacity == 0 || static_cast<double>(wanted) > kMaxLoad * next_.capacity)
        reserve(std::max({kSmallest, wanted, 2 * size_}));
    // A table being readied takes the keys once it is: till then the current one fills further,
    // or (a small one, at a listing's start) moves to a larger one in the heap.
    if (next_.capacity != 0 && used > kReadyingLoad * capacity) {
        Table table;
        table.capacity =
            static_cast<qsizetype>(static_cast<double>(2 * size_) / kMaxLoad) + kSmallest;
        table.cells = allocateCells(table.capacity, false);
        moveTo(std::move(table));
    }
    moveSome();
}

void KeyMirror::moveSome() {
    if (old_.capacity == 0)
        return;
    const qsizetype end = std::min(old_.capacity, oldNext_ + kMoveStep);
    for (; oldNext_ < end; ++oldNext_) {
        Slot& slot = old_.cells[oldNext_];
        if (live(slot)) {
            insert(slot, slot.hash);
            --old_.used;
        }
        slot = Slot{};
    }
    if (oldNext_ == old_.capacity)
        old_ = Table{};
}

void KeyMirror::finishMoving() {
    while (old_.capacity != 0)
        moveSome();
}

// What every change keeps: each key in one table, counted once; the stale and the queued among
// them.
void KeyMirror::checkCounts() const {
    KAVLET_ASSERT(size_ == current_.used + old_.used);
    KAVLET_ASSERT(0 <= stale_ && stale_ <= size_);
    KAVLET_ASSERT(0 <= queued_ && queued_ <= size_);
    KAVLET_ASSERT(old_.capacity == 0 || oldNext_ < old_.capacity); // emptied: dropped
}

bool KeyMirror::update(QByteArrayView key, QByteArrayView value, quint32 generation) {
    // Not inside moveSome(): a table readied while another is being emptied would take the place
    // of the one that is being filled.
    readySome();
    moveSome();
    const quint64 hash = hashOf(key);
    Slot* slot = findIn(current_, key, hash, 0);
    if (!slot)
        slot = findIn(old_, key, hash, oldNext_);
    if (slot) {
        if (slot->listing() != generation_ && generation == generation_)
            --stale_;
        slot->generation = generation | (slot->generation & kQueued);
        Record* record = slot->record;
        if (valueOf(record) == value) {
            checkCounts();
            return false;
        }
        if (record->valueLength == static_cast<quint32>(value.size())) {
            std::memcpy(reinterpret_cast<char*>(record + 1) + record->keyLength, value.data(),
                        static_cast<std::size_t>(value.size()));
        } else {
            slot->record = makeRecord(key, value);
            freeRecord(record);
        }
        checkCounts();
        return true;
    }
    makeRoom(size_ + 1);
    insert(Slot{makeRecord(key, value), static_cast<quint32>(hash), generation}, hash);
    ++size_;
    if (generation != generation_)
        ++stale_;
    checkCounts();
    return true;
}

std::optional<QByteArray> KeyMirror::remove(QByteArrayView key) {
    readySome();
    moveSome();
    const quint64 hash = hashOf(key);
    Slot* slot = findIn(current_, key, hash, 0);
    const bool inCurrent = slot != nullptr;
    if (!slot)
        slot = findIn(old_, key, hash, oldNext_);
    if (!slot)
        return std::nullopt;
    Record* record = slot->record;
    QByteArray value = valueOf(record).toByteArray();
    if (slot->listing() != generation_)
        --stale_;
    if (slot->generation & kQueued)
        --queued_;
    freeRecord(record);
    --size_;
    if (inCurrent) {
        eraseFromCurrent(slot - current_.cells.get());
    } else {
        slot->record = kTombstone;
        --old_.used;
    }
    checkCounts();
    return value;
}

KeyMirror::Queued KeyMirror::queue(QByteArrayView key) {
    Slot* slot = find(key);
    if (!slot)
        return Queued::NotHeld;
    if (slot->generation & kQueued)
        return Queued::Already;
    slot->generation |= kQueued;
    ++queued_;
    return Queued::Now;
}

bool KeyMirror::isQueued(QByteArrayView key) const {
    const Slot* slot = find(key);
    return slot && (slot->generation & kQueued);
}

bool KeyMirror::unqueue(QByteArrayView key) {
    Slot* slot = find(key);
    if (!slot || !(slot->generation & kQueued))
        return false;
    slot->generation &= ~kQueued;
    --queued_;
    return true;
}

void KeyMirror::unqueueAll() {
    // At ten million keys a visit of every cell takes longer than a frame.
    if (queued_ == 0)
        return;
    queued_ = 0;
    for (Table* table : {&old_, &current_}) {
        for (qsizetype i = 0; i < table->capacity; ++i)
            table->cells[i].generation &= ~kQueued;
    }
}

void KeyMirror::beginGeneration(quint32 generation) {
    generation_ = generation;
    stale_ = size_;
}

} // namespace kavlet::dictionary

#include "dictionary/KeyMirror.h"

#include <QHashFunctions>
#include <QRandomGenerator>

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace kavlet::dictionary {

namespace {

// A table holds at most this share of its cells: probes stay short.
constexpr double kMaxLoad = 0.85;
// Slots of the old table moved on at every change while the table grows.
constexpr qsizetype kMoveStep = 64;
constexpr qsizetype kSmallest = 64;
constexpr qsizetype kPrefetchedKeyMax = 256;
// Tables of these sizes are mapped on their own, in whole huge pages. The system clears (and
// may compact memory for) a huge page at its first touch, and a listing touches them all at
// once: 20 to 30 ms for a million keys' table, a quarter of a second for ten million's.
constexpr std::size_t kMappedBytes = 4 * 1024 * 1024;
constexpr std::size_t kMappedBytesMax = 32 * 1024 * 1024;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

} // namespace

struct KeyMirror::Record {
    quint32 keyLength;
    quint32 valueLength;
    // The key's bytes, then the value's, follow.
};

KeyMirror::Record* const KeyMirror::kTombstone =
    reinterpret_cast<KeyMirror::Record*>(alignof(KeyMirror::Record));

KeyMirror::~KeyMirror() {
    clear();
}

void KeyMirror::clear() {
    for (const Table* table : {&old_, &current_}) {
        for (qsizetype i = 0; i < table->capacity; ++i) {
            if (live(table->cells[i]))
                std::free(table->cells[i].record);
        }
    }
    current_ = Table{};
    old_ = Table{};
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

KeyMirror::Record* KeyMirror::makeRecord(QByteArrayView key, QByteArrayView value) {
    void* block = std::malloc(sizeof(Record) + static_cast<std::size_t>(key.size() + value.size()));
    if (!block)
        throw std::bad_alloc();
    auto* record = static_cast<Record*>(block);
    record->keyLength = static_cast<quint32>(key.size());
    record->valueLength = static_cast<quint32>(value.size());
    char* bytes = reinterpret_cast<char*>(record + 1);
    if (!key.isEmpty())
        std::memcpy(bytes, key.data(), static_cast<std::size_t>(key.size()));
    if (!value.isEmpty())
        std::memcpy(bytes + key.size(), value.data(), static_cast<std::size_t>(value.size()));
    return record;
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

KeyMirror::Slot* KeyMirror::findIn(const Table& table, QByteArrayView key, quint64 hash) const {
    if (table.capacity == 0)
        return nullptr;
    for (qsizetype i = home(table, hash);; i = i + 1 == table.capacity ? 0 : i + 1) {
        Slot& slot = table.cells[i];
        if (!slot.record)
            return nullptr;
        if (live(slot) && slot.hash == hash && keyOf(slot.record) == key)
            return &slot;
    }
}

KeyMirror::Slot* KeyMirror::find(QByteArrayView key) const {
    const quint64 hash = hashOf(key);
    if (Slot* slot = findIn(current_, key, hash))
        return slot;
    return findIn(old_, key, hash);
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

void KeyMirror::FreeSlots::operator()(Slot* cells) const {
    if (mapped != 0)
        munmap(cells, mapped);
    else
        std::free(cells);
}

KeyMirror::Cells KeyMirror::allocateCells(qsizetype count) {
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(Slot);
    if (bytes < kMappedBytes || bytes > kMappedBytesMax) {
        // Zeroed pages from the system cost nothing until they are touched: a large table is
        // ready at once.
        auto* cells =
            static_cast<Slot*>(std::calloc(static_cast<std::size_t>(count), sizeof(Slot)));
        if (!cells)
            throw std::bad_alloc();
        return Cells(cells);
    }
    const std::size_t mapped = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* cells = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (cells == MAP_FAILED)
        throw std::bad_alloc();
    madvise(cells, mapped, MADV_HUGEPAGE); // a hint: without huge pages the table works as well
    return Cells(static_cast<Slot*>(cells), FreeSlots{mapped});
}

void KeyMirror::reserve(qsizetype count) {
    const auto wanted = static_cast<qsizetype>(static_cast<double>(count) / kMaxLoad) + 1;
    if (wanted <= current_.capacity)
        return;
    finishMoving();
    old_ = std::move(current_);
    oldNext_ = 0;
    current_ = Table{};
    current_.cells = allocateCells(wanted);
    current_.capacity = wanted;
    if (old_.used == 0)
        old_ = Table{};
}

void KeyMirror::makeRoom(qsizetype wanted) {
    if (static_cast<double>(current_.used + 1) <= kMaxLoad * static_cast<double>(current_.capacity))
        return;
    reserve(std::max({kSmallest, wanted, 2 * size_}));
    moveSome();
}

void KeyMirror::moveSome() {
    if (old_.capacity == 0)
        return;
    const qsizetype end = std::min(old_.capacity, oldNext_ + kMoveStep);
    for (; oldNext_ < end; ++oldNext_) {
        Slot& slot = old_.cells[oldNext_];
        if (live(slot))
            insert(slot, slot.hash);
        slot = Slot{};
    }
    if (oldNext_ == old_.capacity)
        old_ = Table{};
}

void KeyMirror::finishMoving() {
    while (old_.capacity != 0)
        moveSome();
}

bool KeyMirror::update(QByteArrayView key, QByteArrayView value, quint32 generation) {
    moveSome();
    const quint64 hash = hashOf(key);
    Slot* slot = findIn(current_, key, hash);
    if (!slot)
        slot = findIn(old_, key, hash);
    if (slot) {
        if (slot->listing() != generation_ && generation == generation_)
            --stale_;
        slot->generation = generation | (slot->generation & kQueued);
        Record* record = slot->record;
        if (valueOf(record) == value)
            return false;
        if (record->valueLength == static_cast<quint32>(value.size())) {
            std::memcpy(reinterpret_cast<char*>(record + 1) + record->keyLength, value.data(),
                        static_cast<std::size_t>(value.size()));
        } else {
            slot->record = makeRecord(key, value);
            std::free(record);
        }
        return true;
    }
    makeRoom(size_ + 1);
    insert(Slot{makeRecord(key, value), static_cast<quint32>(hash), generation}, hash);
    ++size_;
    if (generation != generation_)
        ++stale_;
    return true;
}

std::optional<QByteArray> KeyMirror::remove(QByteArrayView key) {
    moveSome();
    const quint64 hash = hashOf(key);
    Slot* slot = findIn(current_, key, hash);
    const bool inCurrent = slot != nullptr;
    if (!slot)
        slot = findIn(old_, key, hash);
    if (!slot)
        return std::nullopt;
    Record* record = slot->record;
    QByteArray value = valueOf(record).toByteArray();
    if (slot->listing() != generation_)
        --stale_;
    if (slot->generation & kQueued)
        --queued_;
    std::free(record);
    --size_;
    if (inCurrent) {
        eraseFromCurrent(slot - current_.cells.get());
    } else {
        slot->record = kTombstone;
        --old_.used;
    }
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

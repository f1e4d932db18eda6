#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include "memory/HugePages.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

namespace kavlet::dictionary {

// What a key watch last reported of each key: its value's display text, as UTF-8, and the
// listing in which the key was last read.
//
// Built for tens of millions of keys on the UI thread: each key and its value lie in one
// record, in pools of records of its size, found through an open-addressing table of 16-byte
// cells; and the table never grows at once. A full table moves to a larger one a few cells at
// every change, so no call takes longer with ten million keys than with ten.
class KeyMirror {
public:
    KeyMirror() = default;
    KeyMirror(const KeyMirror&) = delete;
    KeyMirror& operator=(const KeyMirror&) = delete;
    ~KeyMirror();

    qsizetype size() const { return size_; }
    // Room for `count` keys, so that a listing of that many keys fills it without moving.
    void reserve(qsizetype count);
    bool contains(QByteArrayView key) const { return find(key) != nullptr; }
    bool isEmpty() const { return size_ == 0; }

    // A read of the key in listing `generation` found `value`: true when that is news, the key
    // new or its value another.
    bool update(QByteArrayView key, QByteArrayView value, quint32 generation);
    // Takes the key out: its last value, or none when it was not there.
    std::optional<QByteArray> remove(QByteArrayView key);

    // Keys waiting to be read, marked in the mirror itself: a burst that names every key of
    // a large mirror needs no second table of them. Queued::NotHeld leaves an unknown key to
    // the caller.
    enum class Queued { NotHeld, Already, Now };
    Queued queue(QByteArrayView key);
    bool isQueued(QByteArrayView key) const;
    // The key is being read: true when it was marked.
    bool unqueue(QByteArrayView key);
    void unqueueAll();

    // For a caller that knows the keys it comes to next: their memory is fetched while it works
    // on others, so that a lookup does not wait for it. Some keys ahead their cells
    // (Ahead::Cell), fewer keys ahead the blocks of the keys found there (Ahead::Record).
    enum class Ahead { Cell, Record };
    void prefetch(QByteArrayView key, Ahead what) const;

    // A new listing: every key held is stale until a read in it finds the key again.
    void beginGeneration(quint32 generation);
    qsizetype staleCount() const { return stale_; }
    // Each stale key, to be read again.
    template <typename F> void forEachStale(F visit) const;
    // Each key held, with its value, in no particular order.
    template <typename F> void forEach(F visit) const;
    // Holds no key afterwards.
    void clear();

private:
    struct Record; // the key's and value's lengths, then their bytes
    struct Slot {
        Record* record = nullptr; // null: empty; kTombstone: taken out of a table being emptied
        quint32 hash = 0;
        quint32 generation = 0; // and kQueued
        quint32 listing() const { return generation & ~kQueued; }
    };
    static constexpr quint32 kQueued = 0x80000000u;
    // A large table is mapped on its own, in huge pages where the system has them: lookups all
    // over it would otherwise miss the address translation's cache as well.
    struct FreeHeap {
        void operator()(Slot* cells) const { std::free(cells); }
    };
    struct Cells {
        Slot* get() const { return data; }
        Slot& operator[](qsizetype i) const { return data[i]; }
        bool mapped() const { return pages.data() != nullptr; }

        std::unique_ptr<Slot[], FreeHeap> heap;
        kavlet::memory::ReadiedPages pages;
        Slot* data = nullptr;
    };
    static Cells allocateCells(qsizetype count, bool mayMap);
    struct Table {
        Cells cells;
        qsizetype capacity = 0;
        qsizetype used = 0; // records it holds
    };

    // The records lie in pools by size in steps of 8 bytes (memory::BlockPool), whose blocks
    // grow to huge pages, where a lookup that lands on a record misses no address translation
    // either. A rare long record has a block of its own.
    class Records {
    public:
        Records() = default;
        Records(const Records&) = delete;
        Records& operator=(const Records&) = delete;
        ~Records() { clear(); }
        void* take(std::size_t bytes);
        void give(void* record, std::size_t bytes);
        // Every record given back at once, but for the long ones, which must be given back
        // each first.
        void clear();
        bool hasLong() const { return long_ != 0; }

    private:
        static constexpr std::size_t kStep = 8;
        static constexpr std::size_t kSizes = 128; // records up to 1 KB lie in the pools
        static std::size_t stepsOf(std::size_t bytes) { return (bytes + kStep - 1) / kStep; }
        // By size in steps, each made at its first record.
        std::array<std::unique_ptr<kavlet::memory::BlockPool>, kSizes + 1> pools_;
        std::size_t long_ = 0; // records in blocks of their own
    };

    static Record* const kTombstone;
    static QByteArrayView keyOf(const Record* record);
    static QByteArrayView valueOf(const Record* record);
    static std::size_t bytesOf(const Record* record);
    Record* makeRecord(QByteArrayView key, QByteArrayView value);
    void freeRecord(Record* record);
    static quint64 hashOf(QByteArrayView key);
    static qsizetype home(const Table& table, quint64 hash);
    static bool live(const Slot& slot) { return slot.record && slot.record != kTombstone; }

    void checkCounts() const;
    Slot* find(QByteArrayView key) const;
    // From cell `from` on: the old table's cells before oldNext_ have been moved.
    Slot* findIn(const Table& table, QByteArrayView key, quint64 hash, qsizetype from) const;
    void insert(const Slot& slot, quint64 hash);
    void eraseFromCurrent(qsizetype at);
    // Room for one more key: starts moving to a larger table when the current one is full.
    void makeRoom(qsizetype wanted);
    // The current table becomes the old one, being emptied into `table` from now on.
    void moveTo(Table table);
    void moveSome();
    void finishMoving();
    // A mapped table is touched a little at every change before it takes keys: the system
    // clears (and may first have to gather) each huge page at its first touch, and keys all
    // over a new table would touch every page of it at once.
    void readySome();

    Table current_;
    Table old_; // being emptied into current_, from oldNext_ on
    qsizetype oldNext_ = 0;
    Table next_; // mapped and being readied; then current_
    Records records_;
    qsizetype size_ = 0;
    qsizetype stale_ = 0;
    qsizetype queued_ = 0; // keys marked kQueued: none, and unqueueAll need not visit them all
    quint32 generation_ = 0;
};

template <typename F> void KeyMirror::forEachStale(F visit) const {
    if (stale_ == 0)
        return;
    for (const Table* table : {&old_, &current_}) {
        for (qsizetype i = 0; i < table->capacity; ++i) {
            const Slot& slot = table->cells[i];
            if (live(slot) && slot.listing() != generation_)
                visit(keyOf(slot.record));
        }
    }
}

template <typename F> void KeyMirror::forEach(F visit) const {
    for (const Table* table : {&old_, &current_}) {
        for (qsizetype i = 0; i < table->capacity; ++i) {
            const Slot& slot = table->cells[i];
            if (live(slot))
                visit(keyOf(slot.record), valueOf(slot.record));
        }
    }
}

} // namespace kavlet::dictionary

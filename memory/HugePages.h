#pragma once

#include "memory/Invariant.h"

#include <cstddef>
#include <type_traits>

namespace kavlet::memory {

constexpr std::size_t HugePage = 2 * 1024 * 1024;

// Whole huge pages, aligned to them, zeroed, that the system is asked to back with huge pages
// (a hint: without them the memory works as well). Throws std::bad_alloc.
char* mapHugePages(std::size_t bytes);
void unmapHugePages(char* pages, std::size_t bytes);

// Huge pages owned, readied a step at a time before they are used: the system clears a huge
// page at its first touch (0.1 to 3 ms), and a table whose cells lie all over it would touch
// every page at once (a quarter of a second for a table of ten million keys).
class ReadiedPages {
public:
    ReadiedPages() = default;
    explicit ReadiedPages(std::size_t bytes); // whole huge pages, none touched yet
    ReadiedPages(ReadiedPages&& other) noexcept;
    ReadiedPages& operator=(ReadiedPages&& other) noexcept;
    ~ReadiedPages();

    char* data() const { return data_; }
    std::size_t size() const { return bytes_; }
    bool ready() const { return readied_ >= bytes_; }
    // Touches the next `bytes` of them, each small page; the whole of them with size().
    void readySome(std::size_t bytes);

private:
    char* data_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t readied_ = 0;
};

// Places of one size for objects made and freed one at a time, of which a program may hold
// millions and read them in random order: such reads miss the processor's table of pages
// (its TLB) at nearly every object where the objects lie in small pages all over the heap,
// and far less often in huge pages. The first blocks come from the heap, growing, so a few
// objects take no huge page; from HugePage on, the blocks are huge pages. A freed place is
// used again before a new one; once every place is free, the blocks go back to the system, and
// places come in order again. Not thread-safe.
class BlockPool {
public:
    // `size` and `align`: those of the objects; `align` a power of two up to 64.
    BlockPool(std::size_t size, std::size_t align);
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool();

    void* take();
    void give(void* place);
    // Bytes of blocks held, given back to the system once every place is free.
    std::size_t held() const { return held_; }
    std::size_t taken() const { return taken_; }

private:
    struct Block;
    void grow();
    void release();

    std::size_t step_;
    Block* blocks_ = nullptr;
    char* next_ = nullptr; // the first unused place of the newest block
    char* end_ = nullptr;
    void* given_ = nullptr; // freed places, each holding the next one
    std::size_t nextBlock_;
    std::size_t taken_ = 0;
    std::size_t held_ = 0;
};

// A base whose class's objects all come from one pool of their own, made and freed on one
// thread. The pool is never destroyed: an object may be deleted after the statics are. Its
// places are sizeof(T): T must be final, as a class derived from it would overrun its place.
template <typename T> struct Pooled {
    static void* operator new(std::size_t size) {
        static_assert(std::is_final_v<T>, "a pooled class must be final: its places fit it alone");
        KAVLET_ASSERT(size == sizeof(T));
        return pool().take();
    }
    static void operator delete(void* object) {
        if (object)
            pool().give(object);
    }

private:
    static BlockPool& pool() {
        static auto* const pool = new BlockPool(sizeof(T), alignof(T));
        return *pool;
    }
};

} // namespace kavlet::memory

/*
 * Maps memory in aligned huge pages and hands out places of one size from blocks, which come from
 * the heap while small and from huge pages once they reach that size. A pool's take() reuses freed
 * places before it cuts new ones from the newest block, calling grow() when that is used up;
 * give() chains a place for reuse and, at the last one, frees the blocks through release().
 * ReadiedPages owns one mapping and touches it in steps.
 */
#include "memory/HugePages.h"

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KAVLET_POISON(place, bytes) ASAN_POISON_MEMORY_REGION(place, bytes)
#define KAVLET_UNPOISON(place, bytes) ASAN_UNPOISON_MEMORY_REGION(place, bytes)
#else
#define KAVLET_POISON(place, bytes) ((void)(place), (void)(bytes))
#define KAVLET_UNPOISON(place, bytes) ((void)(place), (void)(bytes))
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace kavlet::memory {

namespace {

constexpr std::size_t FirstBlock = 64 * 1024;
constexpr std::size_t SmallPage = 4096;
constexpr std::size_t BlockAlign = 64;

} // namespace

char* mapHugePages(std::size_t bytes) {
    // One huge page more than asked ensures an aligned start inside. If the mapping begins 1 MiB
    // past a 2 MiB boundary, 1 MiB is cut off in front and 1 MiB behind.
    const std::size_t span = bytes + HugePage;
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    char* const start = static_cast<char*>(mapped);
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    // The outer remainder gives 0, not a whole page, where the start is already aligned.
    char* const aligned = start + ((HugePage - at % HugePage) % HugePage);
    if (aligned != start)
        munmap(start, static_cast<std::size_t>(aligned - start));
    if (const auto tail = static_cast<std::size_t>(start + span - (aligned + bytes)))
        munmap(aligned + bytes, tail);
    madvise(aligned, bytes, MADV_HUGEPAGE);
    return aligned;
}

void unmapHugePages(char* pages, std::size_t bytes) {
    munmap(pages, bytes);
}

ReadiedPages::ReadiedPages(std::size_t bytes)
    : data_(mapHugePages((bytes + HugePage - 1) / HugePage * HugePage))
    , bytes_((bytes + HugePage - 1) / HugePage * HugePage) {}

// The emptied source has a null data_, so its destructor unmaps nothing.
ReadiedPages::ReadiedPages(ReadiedPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr))
    , bytes_(std::exchange(other.bytes_, 0))
    , readied_(std::exchange(other.readied_, 0)) {}

ReadiedPages& ReadiedPages::operator=(ReadiedPages&& other) noexcept {
    if (this != &other) {
        if (data_)
            unmapHugePages(data_, bytes_);
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        readied_ = std::exchange(other.readied_, 0);
    }
    return *this;
}

ReadiedPages::~ReadiedPages() {
    if (data_)
        unmapHugePages(data_, bytes_);
}

void ReadiedPages::readySome(std::size_t bytes) {
    // A write to each small page: a huge page is cleared at the first, small ones one by one
    // where the system has no huge page to give.
    auto* const pages = reinterpret_cast<volatile char*>(data_);
    // Steps are whole small pages: from 0, readySome(5000) writes at 0 and 4096 and leaves
    // readied_ at 8192. As it writes zeros, data must not be stored in pages still to be readied.
    const std::size_t end = std::min(bytes_, readied_ + bytes);
    for (; readied_ < end; readied_ += SmallPage)
        pages[readied_] = 0;
}

// Each block begins with this, then its places.
struct BlockPool::Block {
    Block* older;
    std::size_t bytes;
};

// A place must hold a pointer while it is free, and step_ is a multiple of align: size 20 with
// align 8 gives 24.
BlockPool::BlockPool(std::size_t size, std::size_t align)
    : step_((std::max(size, sizeof(void*)) + align - 1) / align * align)
    , nextBlock_(FirstBlock) {}

BlockPool::~BlockPool() {
    release();
}

void BlockPool::release() {
    while (blocks_) {
        Block* const block = blocks_;
        KAVLET_UNPOISON(block, block->bytes);
        // The header is read before the block that holds it is freed.
        blocks_ = block->older;
        held_ -= block->bytes;
        // The same bound as in grow(), so each block goes back the way it came.
        if (block->bytes >= HugePage)
            unmapHugePages(reinterpret_cast<char*>(block), block->bytes);
        else
            std::free(block);
    }
    KAVLET_ASSERT(held_ == 0);
    next_ = end_ = nullptr;
    given_ = nullptr;
    nextBlock_ = FirstBlock;
}

void* BlockPool::take() {
    ++taken_;
    if (given_) {
        void* const place = given_;
        // The link lies in the freed place itself, so it must be readable first.
        KAVLET_UNPOISON(place, step_);
        given_ = *static_cast<void**>(place);
        return place;
    }
    if (next_ == nullptr || step_ > static_cast<std::size_t>(end_ - next_))
        grow();
    KAVLET_ASSERT(blocks_ && next_ + step_ <= end_);
    void* const place = next_;
    next_ += step_;
    KAVLET_UNPOISON(place, step_);
    return place;
}

// Under the address sanitizer a freed place reads as freed until it is taken again.
void BlockPool::give(void* place) {
    KAVLET_ASSERT(place != nullptr);
    KAVLET_ASSERT(taken_ > 0); // more given back than taken: a place given twice, or a stranger
    *static_cast<void**>(place) = given_;
    // The place freed last is the first to be taken again.
    given_ = place;
    KAVLET_POISON(place, step_);
    if (--taken_ == 0)
        release();
}

void BlockPool::grow() {
    // An object too large for the next block gets one of its own size, rounded up to 64 as
    // aligned_alloc wants: a step of 100000 gives 100096.
    const std::size_t bytes =
        std::max(nextBlock_, (BlockAlign + step_ + BlockAlign - 1) / BlockAlign * BlockAlign);
    void* memory = bytes >= HugePage ? mapHugePages(bytes) : std::aligned_alloc(BlockAlign, bytes);
    if (!memory)
        throw std::bad_alloc();
    auto* const block = static_cast<Block*>(memory);
    block->older = blocks_;
    block->bytes = bytes;
    blocks_ = block;
    held_ += bytes;
    // The places begin at the block's second cache line, so each keeps the objects' alignment.
    next_ = static_cast<char*>(memory) + BlockAlign;
    end_ = static_cast<char*>(memory) + bytes;
    KAVLET_POISON(next_, bytes - BlockAlign);
    // Blocks double from 64 KiB, so the sixth is the first huge page.
    nextBlock_ = std::min(bytes * 2, HugePage);
}

} // namespace kavlet::memory

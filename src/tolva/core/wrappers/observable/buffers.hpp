// tolva/core/wrappers/observable/buffers.hpp: the allocator of the term store's large arrays.
//
// A store of 10^4 terms or more holds arrays of hundreds of kilobytes. Fresh from malloc, such a block is
// new pages at the top of the heap or a new mapping, and the first touch of every 4 KB page is a kernel
// page fault; freed, it goes back to the system, and the next store pays the faults again. Products, sums
// and copies of large observables spent a tenth of their time and more there. So a large block that a
// store lets go of is kept for the next one (a few blocks, within a budget), its pages still mapped.
// A block of 4 MB or more asks for huge pages, as numpy does for its arrays of that size: a million-term
// store then takes some 30 faults per array instead of some 30,000, and is built and freed two to
// four times faster. The first huge pages a process touches can be slow to come (the system finds or
// makes them); numpy's arrays pay that the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace tolva::buffers {

constexpr size_t kSmallest = size_t(64) << 10;  // smaller blocks are malloc's business alone
constexpr size_t kBudget = size_t(32) << 20;    // the most the kept blocks hold in all
constexpr size_t kKept = 8;
constexpr size_t kHuge = size_t(4) << 20;  // numpy's threshold for the same advice

struct Cache {
    struct Block {
        void* address;
        size_t bytes;
    };
    std::mutex lock;  // stores are used under the GIL, but nothing here should depend on it
    Block blocks[kKept] = {};
    size_t count = 0, held = 0;

    /// A kept block of at least `bytes` (and at most twice that, so a small request does not take a
    /// large block), or null.
    void* take(size_t bytes) {
        std::lock_guard<std::mutex> guard(lock);
        size_t best = count;
        for (size_t i = 0; i < count; ++i)
            if (blocks[i].bytes >= bytes && blocks[i].bytes / 2 <= bytes && (best == count || blocks[i].bytes < blocks[best].bytes))
                best = i;
        if (best == count) return nullptr;
        void* address = blocks[best].address;
        held -= blocks[best].bytes;
        blocks[best] = blocks[--count];
        return address;
    }
    /// Keeps the block, letting go of the oldest kept ones to stay within the budget; false when it is
    /// too large to keep.
    bool keep(void* address, size_t bytes) {
        if (bytes > kBudget / 2) return false;
        std::lock_guard<std::mutex> guard(lock);
        while (count == kKept || held + bytes > kBudget) {
            std::free(blocks[0].address);
            held -= blocks[0].bytes;
            for (size_t i = 1; i < count; ++i) blocks[i - 1] = blocks[i];
            --count;
        }
        blocks[count++] = Block{address, bytes};
        held += bytes;
        return true;
    }
    /// Lets go of every kept block; the bytes they held.
    size_t release() {
        std::lock_guard<std::mutex> guard(lock);
        const size_t freed = held;
        for (size_t i = 0; i < count; ++i) std::free(blocks[i].address);
        count = held = 0;
        return freed;
    }
};

/// One cache for the process: never destroyed, so no store freed late at exit meets a dead one.
inline Cache& cache() {
    static Cache* instance = new Cache();
    return *instance;
}

/// Asks for huge pages behind the whole pages of [address, address + bytes); advice only, so a refusal
/// changes nothing.
inline void advise_huge(void* address, size_t bytes) {
#ifdef MADV_HUGEPAGE
    const uintptr_t page = 4096, begin = (reinterpret_cast<uintptr_t>(address) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + bytes) & ~(page - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)address;
    (void)bytes;
#endif
}

/// std::allocator, except that large blocks go through the cache.
template <class T>
struct Recycling {
    using value_type = T;
    Recycling() noexcept = default;
    template <class U>
    Recycling(const Recycling<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
        const size_t bytes = n * sizeof(T);
        if (bytes >= kSmallest)
            if (void* kept = cache().take(bytes)) return static_cast<T*>(kept);
        void* address = std::malloc(bytes);
        if (address == nullptr) throw std::bad_alloc();
        if (bytes >= kHuge) advise_huge(address, bytes);
        return static_cast<T*>(address);
    }
    void deallocate(T* address, size_t n) noexcept {
        // The block may be larger than n elements (a kept one): recorded as n, it is only offered for
        // requests it can hold.
        const size_t bytes = n * sizeof(T);
        if (bytes >= kSmallest && cache().keep(address, bytes)) return;
        std::free(address);
    }
    /// A new element with no value given is default-initialised: a word or a slot is left unwritten
    /// (every caller writes it next), so growing an array by a run of them costs no pass of zeros.
    template <class U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const Recycling<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const Recycling<U>&) const noexcept { return false; }
};

/// The store's arrays.
template <class T>
using Buffer = std::vector<T, Recycling<T>>;

}  // namespace tolva::buffers

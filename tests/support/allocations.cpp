/*
 * Replaces the program's global allocation operators so that, while an AllocationWatch lives,
 * requests above its limit throw std::bad_alloc. The watch's state is shared by all threads, so
 * watches must not overlap.
 */
#include "tests/support/allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> cap{0};  // 0: no watch
std::atomic<std::size_t> largestSeen{0};

}  // namespace

void *operator new(std::size_t size)
{
    if (cap.load() != 0) {
        std::size_t seen = largestSeen.load();
        // A failed exchange reloads `seen`, so the loop ends once another thread has stored a size
        // at least as large.
        while (size > seen && !largestSeen.compare_exchange_weak(seen, size)) {
        }
        // Recorded above even when refused here; a request of exactly the limit passes.
        if (size > cap.load()) {
            throw std::bad_alloc();
        }
    }
    // malloc(0) may return null, which would look like exhaustion.
    if (void *p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void *operator new[](std::size_t size)
{
    return operator new(size);
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete[](void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}

namespace shotlink::test {

AllocationWatch::AllocationWatch(std::size_t limit)
{
    // Cleared before the cap switches recording on, so no watched request is wiped.
    largestSeen = 0;
    cap = limit;
}

AllocationWatch::~AllocationWatch()
{
    cap = 0;
}

std::size_t AllocationWatch::largest() const
{
    return largestSeen.load();
}

}  // namespace shotlink::test

#pragma once
// The allocations of a test program, watched: linked into a test, allocations.cpp replaces the
// global operator new and delete. While an AllocationWatch lives, the largest single allocation
// asked for is kept, and one beyond its cap is refused with std::bad_alloc rather than made: a
// buffer sized by what a hostile card claims fails the test at once instead of taking
// gigabytes.
#include <cstddef>

namespace shotlink::test {

class AllocationWatch {
public:
    explicit AllocationWatch(std::size_t cap);
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch &) = delete;
    AllocationWatch &operator=(const AllocationWatch &) = delete;

    // The largest allocation asked for since the watch began, refused ones included.
    std::size_t largest() const;
};

}  // namespace shotlink::test

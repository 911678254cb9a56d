/*
 * Counts heap allocations per thread by replacing the C allocation functions and every global
 * operator new and delete. The replacements bump a thread-local tally and hand the work to glibc's
 * __libc_* entry points. ScopedAllocationCounter turns counting on for its lifetime and remembers
 * the flag and tally it found, so counters nest and count() reports only the calls made since it
 * was built. Each malloc, calloc, realloc or new counts once whatever its size, and frees never
 * count.
 */
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

// These are glibc's own allocator entry points; calling them instead of malloc keeps the
// replacements below from recursing into themselves.
extern "C"
{
    void* __libc_malloc(std::size_t);
    void* __libc_calloc(std::size_t, std::size_t);
    void* __libc_realloc(void*, std::size_t);
    void* __libc_memalign(std::size_t, std::size_t);
    void __libc_free(void*);
}

namespace
{
// Plain thread-locals: initial-exec TLS in the executable, so reading them never allocates.
thread_local bool counting = false;
thread_local std::uint64_t allocations = 0;

inline void noteAllocation() noexcept
{
    if (counting)
        ++allocations;
}

void* allocateOrThrow(std::size_t size)
{
    // The count comes before the attempt, so an allocation that fails and throws still counts.
    noteAllocation();
    // Size zero becomes one, so new(0) returns a distinct non-null pointer.
    if (void* p = __libc_malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment)
{
    noteAllocation();
    // Memory from __libc_memalign is released by __libc_free, so the aligned deletes below share
    // the plain path.
    if (void* p = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

namespace ombrix::test
{

// Starts from the current tally instead of zeroing it, so an enclosing counter's total stays
// intact.
ScopedAllocationCounter::ScopedAllocationCounter() noexcept
    : startCount(allocations)
    , wasCounting(counting)
{
    counting = true;
}

ScopedAllocationCounter::~ScopedAllocationCounter()
{
    // The flag is restored, not cleared: an inner counter that ends inside an outer one leaves the
    // outer still counting.
    counting = wasCounting;
}

std::uint64_t ScopedAllocationCounter::count() const noexcept
{
    return allocations - startCount;
}

} // namespace ombrix::test

extern "C"
{
    void* malloc(std::size_t size)
    {
        noteAllocation();
        return __libc_malloc(size);
    }

    void* calloc(std::size_t n, std::size_t size)
    {
        noteAllocation();
        return __libc_calloc(n, size);
    }

    void* realloc(void* p, std::size_t size)
    {
        // Counts every call, including a null pointer or a size of zero.
        noteAllocation();
        return __libc_realloc(p, size);
    }

    void free(void* p)
    {
        __libc_free(p);
    }
}

void* operator new(std::size_t size)
{
    return allocateOrThrow(size);
}
void* operator new[](std::size_t size)
{
    return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    // Nothrow form: a null result from __libc_malloc is returned as it is.
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocateAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocateAlignedOrThrow(size, alignment);
}
void operator delete(void* p) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    __libc_free(p);
}

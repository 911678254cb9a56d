#include "AllocationCounter.h"

// Counts nothing: under the sanitizers the allocator is theirs.
namespace ombrix::test
{

ScopedAllocationCounter::ScopedAllocationCounter() noexcept
    : startCount(0)
    , wasCounting(false)
{
}

ScopedAllocationCounter::~ScopedAllocationCounter() = default;

std::uint64_t ScopedAllocationCounter::count() const noexcept
{
    return 0;
}

} // namespace ombrix::test

#pragma once

#include <cstdint>

// Counts heap allocations (operator new and malloc family) made by the calling thread while a
// ScopedAllocationCounter is alive. Link the counter's object library into the test executable
// and give it ENABLE_EXPORTS so that a dlopen'ed module allocates through the same hooks.
namespace ombrix::test
{

class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter() noexcept;
    ~ScopedAllocationCounter();
    ScopedAllocationCounter(const ScopedAllocationCounter&) = delete;
    ScopedAllocationCounter& operator=(const ScopedAllocationCounter&) = delete;

    std::uint64_t count() const noexcept;

private:
    // The sanitizer builds' stand-in counts nothing and leaves them unused.
    [[maybe_unused]] std::uint64_t startCount;
    [[maybe_unused]] bool wasCounting;
};

} // namespace ombrix::test

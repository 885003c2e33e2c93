#pragma once
// Heap allocations as a program makes them, for the tests and benchmarks
// that show a path allocates nothing, or how much. The counts are live only
// in a program that links the target ostrel_counting_new: it replaces the
// global operator new and delete with malloc and free and counts every
// allocation; under AddressSanitizer, which keeps its own allocator, the
// sanitizer's allocation hook counts instead (malloc's calls included).

#include <cstddef>
#include <cstdint>

namespace ostrel_test_support::heap {

// Allocations by every thread since the program started.
std::uint64_t allocations();

// The calling thread's allocations since it started.
std::uint64_t thread_allocations();

// The largest single request of the calling thread since it started or
// since its last reset.
std::size_t thread_largest_request();
void reset_thread_largest_request();

// While on, the next allocation of any thread traps: run under a debugger
// to see where a path that should not allocate does.
void trap(bool on);

}  // namespace ostrel_test_support::heap

#pragma once
// Replaces the global operator new and delete with malloc and free and counts
// every allocation. Include it from exactly one file of a program.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// The replacements pair malloc with free; the compiler cannot see that
// through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel_physics::testing {

inline std::atomic<std::uint64_t> heap_allocations{0};

}  // namespace ostrel_physics::testing

void* operator new(std::size_t n) {
  ostrel_physics::testing::heap_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

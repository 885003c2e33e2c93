// Linked as an object of its own (the target ostrel_counting_new), never
// from the archive: a replaced operator new in a static library would be
// taken by every program that links the library.

#include "ostrel_test_support/counting_new.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_HEAP_HOOKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_HEAP_HOOKED 1
#endif
#endif

namespace ostrel_test_support::heap {
namespace {

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<bool> g_trap{false};
thread_local std::uint64_t t_allocations = 0;
thread_local std::size_t t_largest = 0;

void note(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  t_largest = std::max(t_largest, size);
  if (g_trap.load(std::memory_order_relaxed)) __builtin_trap();
}

}  // namespace

std::uint64_t allocations() {
  return g_allocations.load(std::memory_order_relaxed);
}
std::uint64_t thread_allocations() {
  return t_allocations;
}
std::size_t thread_largest_request() {
  return t_largest;
}
void reset_thread_largest_request() {
  t_largest = 0;
}
void trap(bool on) {
  g_trap.store(on, std::memory_order_relaxed);
}

}  // namespace ostrel_test_support::heap

#if defined(OSTREL_HEAP_HOOKED)
// The sanitizer runtime's hook, declared here: g++ ships no header for it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void on_malloc(const volatile void*, std::size_t size) {
  ostrel_test_support::heap::note(size);
}
void on_free(const volatile void*) {}
// The runtime takes the pair or nothing.
[[maybe_unused]] const int g_hooked = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
}  // namespace
#else
// The replacements pair malloc with free; the compiler cannot see that
// through inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  ostrel_test_support::heap::note(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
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
#endif

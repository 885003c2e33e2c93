// Every claim that a path allocates nothing rests on these counts seeing the
// allocations there are.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "ostrel_test_support/counting_new.hpp"

namespace {

namespace heap = ostrel_test_support::heap;

// Where the allocations go, so that the compiler cannot drop a new and its
// delete as a pair.
void* volatile g_sink = nullptr;

TEST(CountingNew, CountsEachAllocationOfEveryForm) {
  struct Case {
    const char* what;
    void (*allocate)();
  };
  const Case cases[] = {
      {"new",
       [] {
         g_sink = new int(1);
         delete static_cast<int*>(g_sink);
       }},
      {"new[]",
       [] {
         g_sink = new int[3];
         delete[] static_cast<int*>(g_sink);
       }},
      {"a vector",
       [] {
         std::vector<int> v(100);
         g_sink = v.data();
       }},
  };
  for (const Case& c : cases) {
    // The counts run from program start, so each case is judged by its difference from these
    // readings.
    const std::uint64_t all = heap::allocations();
    const std::uint64_t mine = heap::thread_allocations();
    c.allocate();
    // Lower bounds, since one case may allocate more than once and other threads add to the first
    // count.
    EXPECT_GE(heap::allocations() - all, 1u) << c.what;
    EXPECT_GE(heap::thread_allocations() - mine, 1u) << c.what;
  }
}

TEST(CountingNew, AnotherThreadCountsForAllButNotForThisThread) {
  std::thread other([] {});  // its start-up allocations are its own
  other.join();
  const std::uint64_t all = heap::allocations();
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::thread worker([&] {
    // Read on the worker itself because the count is per thread; the two readings enclose just the
    // loop, leaving out the thread's start-up.
    before = heap::thread_allocations();
    for (int i = 0; i < 10; ++i) {
      g_sink = new int(i);
      delete static_cast<int*>(g_sink);
    }
    after = heap::thread_allocations();
  });
  // Taken once the worker is constructed, as std::thread may allocate its state on the
  // constructing thread.
  const std::uint64_t mine = heap::thread_allocations();
  worker.join();
  EXPECT_EQ(after - before, 10u);
  // Not an exact 10: the total also takes in what starting the worker allocated after the first
  // reading.
  EXPECT_GE(heap::allocations() - all, 10u);
  EXPECT_EQ(heap::thread_allocations(), mine);
}

TEST(CountingNew, LargestRequestIsTheCallingThreadsSinceItsReset) {
  // 1 << 20 is 1048576 bytes, made before the reset and still held, so the last check fails if the
  // reset leaves the old maximum standing.
  auto big = std::make_unique<char[]>(1 << 20);
  g_sink = big.get();
  heap::reset_thread_largest_request();
  EXPECT_EQ(heap::thread_largest_request(), 0u);
  auto small = std::make_unique<char[]>(300);
  auto medium = std::make_unique<char[]>(5000);
  g_sink = small.get();
  g_sink = medium.get();
  // After the reset the requests are 300 and 5000, so the maximum must reach 5000 yet stay below
  // the earlier 1048576.
  EXPECT_GE(heap::thread_largest_request(), 5000u);
  EXPECT_LT(heap::thread_largest_request(), std::size_t{1} << 20);
}

}  // namespace

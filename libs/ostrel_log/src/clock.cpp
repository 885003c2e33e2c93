/*
 * Gives seconds from the installed source or, without one, from steady_clock since its first use
 * here; source_lock guards the shared source_slot.
 */
#include "ostrel_log/clock.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace ostrel_log::clock {
namespace {

std::shared_mutex source_lock;
TimeSource source_slot = nullptr;

std::chrono::steady_clock::time_point start() {
  // Thread-safe one-time initialisation: the first reading fixes the start.
  static const auto instant = std::chrono::steady_clock::now();
  return instant;
}

}  // namespace

double now() {
  TimeSource source;
  {
    std::shared_lock lock(source_lock);
    source = source_slot;
  }
  // Called after the lock is released, so a source may itself call set_time_source without
  // deadlock. This path does not fix the start.
  if (source) return source() / 1000.0;
  auto begin = start();
  auto elapsed = std::chrono::steady_clock::now() - begin;
  if (elapsed.count() < 0) return 0.0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Whole seconds and remainder convert separately: 1500000000 ns gives 1 + 0.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

void set_time_source(TimeSource source) {
  std::unique_lock lock(source_lock);
  source_slot = source;
}

}  // namespace ostrel_log::clock

#pragma once
// The one float-to-integer conversion of the audio code: truncates towards
// zero, saturates at the integer's limits, and takes NaN to 0, so a bad
// number can never index outside a sound or wrap a sample.

#include <cmath>
#include <cstdint>
#include <limits>

namespace ostrel_audio {

template <class I>
I saturate(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  if (value <= lo) return std::numeric_limits<I>::min();
  // hi may round up past the largest value (2^64 - 1 becomes 2^64).
  if (value >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

}  // namespace ostrel_audio

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ostrel_log/format.hpp"

// The one shortest-digit writer: the JSON writer and the formatter both
// write floats through it, so their digits cannot drift apart.

namespace ostrel_log {
namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr auto kPow5 = [] {
  std::array<unsigned __int128, 23> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 5;
  return p;
}();

// Writes `digits` with `decimals` of them after the point ("0.00ddd" when
// there are fewer digits than decimals).
std::size_t write_decimal(char* out, bool negative, std::uint64_t digits, int decimals) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  while (digits >= 100) {
    unsigned pair = static_cast<unsigned>(digits % 100) * 2;
    digits /= 100;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  }
  if (digits >= 10) {
    unsigned pair = static_cast<unsigned>(digits) * 2;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  } else {
    *--p = static_cast<char>('0' + digits);
  }
  int count = static_cast<int>(end - p);
  char* o = out;
  if (negative) *o++ = '-';
  if (count > decimals) {
    std::memcpy(o, p, static_cast<std::size_t>(count - decimals));
    o += count - decimals;
    *o++ = '.';
    std::memcpy(o, end - decimals, static_cast<std::size_t>(decimals));
    o += decimals;
  } else {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(decimals - count));
    o += decimals - count;
    std::memcpy(o, p, static_cast<std::size_t>(count));
    o += count;
  }
  return static_cast<std::size_t>(o - out);
}

template <class F>
struct FloatTraits;
template <>
struct FloatTraits<float> {
  using Bits = std::uint32_t;
  // 4m x 5^p stays below 2^61 for every p the search can need.
  using Wide = std::uint64_t;
  static constexpr int kMantissaBits = 23;
  static constexpr int kBias = 127;
  static constexpr int kMinExponent = -40;  // |f| from about 2^-17
  static constexpr int kDigits = 9;         // always enough to read back
};
template <>
struct FloatTraits<double> {
  using Bits = std::uint64_t;
  using Wide = unsigned __int128;
  static constexpr int kMantissaBits = 52;
  static constexpr int kBias = 1023;
  static constexpr int kMinExponent = -70;  // |x| from about 2^-18
  static constexpr int kDigits = 17;
};

// The shortest decimal text that reads back as `value`, nearest to it
// among texts of that length (even last digit on a tie), for normal values
// that are neither whole nor tiny: nearly every value a scene holds. A
// candidate of p decimals is c x 10^-p; all comparisons are exact integer
// arithmetic. Returns 0 outside that range (the caller falls back).
template <class F>
std::size_t write_short_fraction(char* out, F value) {
  using T = FloatTraits<F>;
  using W = typename T::Wide;
  auto bits = std::bit_cast<typename T::Bits>(value);
  int biased =
      static_cast<int>((bits >> T::kMantissaBits) & ((1u << (sizeof(F) * 8 - 1 - T::kMantissaBits)) - 1));
  if (biased == 0 || biased == 2 * T::kBias + 1) return 0;
  std::uint64_t m =
      (bits & ((typename T::Bits{1} << T::kMantissaBits) - 1)) | (std::uint64_t{1} << T::kMantissaBits);
  int e = biased - T::kBias - T::kMantissaBits;  // value = m x 2^e
  if (e >= 0 || e < T::kMinExponent) return 0;
  bool negative = (bits >> (sizeof(F) * 8 - 1)) != 0;

  // In units of 2^(e-2): the value is 4m, the midpoints to its neighbours
  // 4m - low and 4m + 2 (the gap below is half as wide at a power of two).
  W m4 = W{m} * 4;
  W low = (m == (std::uint64_t{1} << T::kMantissaBits) && biased > 1) ? 1 : 2;
  bool inclusive = m % 2 == 0;  // a midpoint reads as the even neighbour

  // kDigits significant digits always read back, which bounds the decimals.
  double magnitude = std::fabs(static_cast<double>(value));
  int int_digits = 0;
  if (magnitude >= 1) {
    while (int_digits < 22 && magnitude >= kPow10[int_digits + 1]) ++int_digits;
    ++int_digits;
  } else {
    while (int_digits > -21 && magnitude * kPow10[1 - int_digits] < 1) --int_digits;
  }
  int max_p = std::min({22, 2 - e, T::kDigits + 1 - int_digits});
  if (max_p < 1) return 0;

  // Candidates c x 2^(2-e-p) compared with bounds b x 5^p; only the two
  // integers around the value can be the nearest inside the bounds.
  auto best_at = [&](int p, std::uint64_t& best) {
    unsigned shift = static_cast<unsigned>(2 - e - p);
    W five = static_cast<W>(kPow5[p]);
    W center = m4 * five;
    W lo = (m4 - low) * five;
    W hi = (m4 + 2) * five;
    W below = center >> shift;
    bool found = false;
    W best_distance = 0;
    for (W c = below; c <= below + 1; ++c) {
      W x = c << shift;
      bool inside = inclusive ? (lo <= x && x <= hi) : (lo < x && x < hi);
      if (!inside || c == 0) continue;
      W distance = x > center ? x - center : center - x;
      if (!found || distance < best_distance || (distance == best_distance && c % 2 == 0)) {
        found = true;
        best = static_cast<std::uint64_t>(c);
        best_distance = distance;
      }
    }
    return found;
  };

  // Reading back works from some number of decimals on (a text that works
  // still works with a zero appended): search for the fewest. No whole
  // number reads back as a value that is not whole, so 0 never works.
  int bad = 0;
  int good = max_p;
  std::uint64_t best = 0;
  bool have_best = false;
  while (good - bad > 1) {
    int mid = (good + bad) / 2;
    std::uint64_t c;
    if (best_at(mid, c)) {
      good = mid;
      best = c;
      have_best = true;
    } else {
      bad = mid;
    }
  }
  if (!have_best && !best_at(good, best)) return 0;
  return write_decimal(out, negative, best, good);
}

// Lays out the digits of a shortest scientific text ("d.ddde[+-]x")
// positionally; returns the length written to `out`.
std::size_t layout_positional(char* out, const char* first, const char* last) {
  char* o = out;
  if (*first == '-') {
    *o++ = '-';
    ++first;
  }
  char digits[32];
  int count = 0;
  const char* p = first;
  for (; p != last && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  if (p != last) std::from_chars(p + 1 + (p[1] == '+'), last, exponent);
  // The value is 0.d1d2d3... x 10^(exponent + 1).
  const int point = exponent + 1;
  if (point <= 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(-point));
    o += -point;
    std::memcpy(o, digits, static_cast<std::size_t>(count));
    o += count;
  } else if (point >= count) {
    std::memcpy(o, digits, static_cast<std::size_t>(count));
    o += count;
    std::memset(o, '0', static_cast<std::size_t>(point - count));
    o += point - count;
  } else {
    std::memcpy(o, digits, static_cast<std::size_t>(point));
    o += point;
    *o++ = '.';
    std::memcpy(o, digits + point, static_cast<std::size_t>(count - point));
    o += count - point;
  }
  return static_cast<std::size_t>(o - out);
}

std::size_t put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return text.size();
}

template <class F>
std::size_t shortest(char* out, F value) {
  if (std::isnan(value)) return put(out, "NaN");
  if (std::isinf(value)) return put(out, value < 0 ? "-inf" : "inf");
  if (value == 0) return put(out, std::signbit(value) ? "-0" : "0");
  // Nearly every value that is not whole takes the exact integer search;
  // the rest take the standard conversion's digits.
  if (std::trunc(value) != value) {
    if (std::size_t n = write_short_fraction(out, value)) return n;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return layout_positional(out, buf, end);
}

}  // namespace

std::size_t write_shortest(char* out, double value) {
  return shortest(out, value);
}
std::size_t write_shortest(char* out, float value) {
  return shortest(out, value);
}

void write_shortest(std::string& out, double value) {
  char buf[kShortestMax];
  out.append(buf, shortest(buf, value));
}

void write_shortest(std::string& out, float value) {
  char buf[kShortestMax];
  out.append(buf, shortest(buf, value));
}

}  // namespace ostrel_log

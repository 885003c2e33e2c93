#include "ostrel_json/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "ostrel_log/format.hpp"

namespace ostrel_json {

// The word-at-a-time scans take the first byte in memory as the lowest.
static_assert(std::endian::native == std::endian::little);

Json::Json(const Json& other) : kind_(other.kind_) {
  switch (kind_) {
    case Kind::Null:
      number_ = 0;
      break;
    case Kind::Bool:
      bool_ = other.bool_;
      break;
    case Kind::Number:
      number_ = other.number_;
      break;
    case Kind::String:
      new (&string_) std::string(other.string_);
      break;
    case Kind::Array:
      new (&array_) Array(other.array_);
      break;
    case Kind::Object:
      new (&object_) Object(other.object_);
      break;
  }
}

Json& Json::operator=(const Json& other) {
  if (this != &other) {
    // Copy first: `other` may live inside this value's tree.
    Json copy(other);
    *this = std::move(copy);
  }
  return *this;
}

namespace {

// Starts loading a value's own storage, so that a walk over a large tree
// waits for memory once per container rather than once per child.
inline void prefetch_bytes(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  std::size_t n = std::min<std::size_t>(size, 512);
  for (std::size_t at = 0; at < n; at += 64) __builtin_prefetch(p + at);
}

inline void prefetch(const Json& v) {
  if (const Json::Array* a = v.as_array()) {
    prefetch_bytes(a->data(), a->size() * sizeof(Json));
  } else if (const Json::Object* o = v.as_object()) {
    prefetch_bytes(o->data(), o->size() * sizeof(Json::Member));
  } else if (const std::string* s = v.as_string()) {
    __builtin_prefetch(s->data());
  }
}

constexpr std::size_t kPrefetchAhead = 8;

template <class List, class Get>
inline void prefetch_from(const List& list, std::size_t i, Get get) {
  if (i < list.size()) prefetch(get(list[i]));
}

}  // namespace

void Json::destroy_list() noexcept {
  // Children are released front to back with their storage loaded ahead;
  // the list itself then holds only nulls.
  if (kind_ == Kind::Array) {
    auto item_of = [](const Json& j) -> const Json& { return j; };
    for (std::size_t i = 0; i < kPrefetchAhead; ++i) prefetch_from(array_, i, item_of);
    for (std::size_t i = 0; i < array_.size(); ++i) {
      prefetch_from(array_, i + kPrefetchAhead, item_of);
      Json& item = array_[i];
      if (item.kind_ >= Kind::String) {
        item.destroy();
        item.kind_ = Kind::Null;
      }
    }
    array_.~Array();
  } else {
    auto value_of = [](const Member& m) -> const Json& { return m.second; };
    for (std::size_t i = 0; i < kPrefetchAhead; ++i) prefetch_from(object_, i, value_of);
    for (std::size_t i = 0; i < object_.size(); ++i) {
      prefetch_from(object_, i + kPrefetchAhead, value_of);
      Json& value = object_[i].second;
      if (value.kind_ >= Kind::String) {
        value.destroy();
        value.kind_ = Kind::Null;
      }
    }
    object_.~Object();
  }
}

const Json* Json::get(std::string_view key) const noexcept {
  if (kind_ != Kind::Object) return nullptr;
  for (const Member& m : object_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Json* Json::get(std::string_view key) noexcept {
  return const_cast<Json*>(static_cast<const Json*>(this)->get(key));
}

void Json::set(std::string_view key, Json value) {
  if (kind_ != Kind::Object) {
    // `value` is already a separate value, so releasing this one is safe.
    *this = object();
  }
  for (Member& m : object_) {
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  }
  object_.emplace_back(std::string(key), std::move(value));
}

Json::U64 Json::as_u64() const noexcept {
  if (kind_ != Kind::Number) return {false, 0};
  double x = number_;
  if (!(x >= 0)) return {false, 0};  // negative or NaN
  constexpr double two64 = 18446744073709551616.0;
  if (x >= two64) return {x == two64, UINT64_MAX};
  return {std::trunc(x) == x, static_cast<std::uint64_t>(x)};
}

bool operator==(const Json& a, const Json& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.bool_ == b.bool_;
    case Kind::Number:
      return a.number_ == b.number_;
    case Kind::String:
      return a.string_ == b.string_;
    case Kind::Array:
      return a.array_ == b.array_;
    case Kind::Object:
      return a.object_ == b.object_;
  }
  return false;
}

std::string Json::to_string(bool pretty) const {
  std::string out;
  write(out, pretty, 0);
  return out;
}

namespace {

// Appends to the caller's text through a cursor into its own buffer: the
// text is grown ahead and cut back to what was written at the end, so that
// the many small pieces need no bounds check of their own each.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), start_(out.size()), pos_(out.size()) {}
  ~Writer() { out_.resize(pos_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // At least `n` writable bytes at the cursor.
  char* room(std::size_t n) {
    if (out_.size() - pos_ < n) grow(n);
    return out_.data() + pos_;
  }
  void advance(std::size_t n) { pos_ += n; }
  void put(char c) {
    *room(1) = c;
    ++pos_;
  }
  void put(const char* text, std::size_t n) {
    std::memcpy(room(n), text, n);
    pos_ += n;
  }
  template <std::size_t N>
  void put(const char (&text)[N]) {
    put(text, N - 1);
  }
  void spaces(std::size_t n) {
    std::memset(room(n), ' ', n);
    pos_ += n;
  }

  void value(const Json& v, bool pretty, unsigned depth);
  void string(std::string_view text);
  void number(double x);

 private:
  // Room ahead in proportion to what this writer has written, never to
  // what the caller's text held before: appending a small value to a large
  // text stays cheap.
  void grow(std::size_t n) { out_.resize(pos_ + std::max({n, pos_ - start_, std::size_t{256}})); }

  std::string& out_;
  std::size_t start_;
  std::size_t pos_;
};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// |value| < 10^15: at most 16 characters with the sign.
std::size_t write_integer(char* out, std::int64_t value) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  std::uint64_t v = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  while (v >= 100) {
    unsigned pair = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  }
  if (v >= 10) {
    unsigned pair = static_cast<unsigned>(v) * 2;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  } else {
    *--p = static_cast<char>('0' + v);
  }
  if (value < 0) *--p = '-';
  std::size_t n = static_cast<std::size_t>(end - p);
  std::memcpy(out, p, n);
  return n;
}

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

void Writer::number(double x) {
  if (!std::isfinite(x)) {
    put("null");
    return;
  }
  if (std::trunc(x) == x) {
    if (std::fabs(x) < 1e15) {
      advance(write_integer(room(24), static_cast<std::int64_t>(x)));  // -0.0 writes 0
      return;
    }
    // Large whole numbers (entity values among them) must read back as the
    // same 64-bit value, so they never take the 32-bit digits.
    std::string digits;
    ostrel_log::write_shortest(digits, x);
    put(digits.data(), digits.size());
    return;
  }
  // Not whole, so |x| < 2^52 and the conversion to float is in range. For
  // a value that is not whole, the shortest fixed-notation text is the
  // shortest digits laid out positionally (an integer text would read as an
  // integer), so the standard conversion is the fallback.
  constexpr std::size_t kLongest = 400;  // "0.", 323 zeros, 17 digits, sign
  char* at = room(kLongest);
  float f = static_cast<float>(x);
  std::size_t n;
  if (static_cast<double>(f) == x) {
    n = write_short_fraction(at, f);
    if (n == 0)
      n = static_cast<std::size_t>(std::to_chars(at, at + kLongest, f, std::chars_format::fixed).ptr - at);
  } else {
    n = write_short_fraction(at, x);
    if (n == 0)
      n = static_cast<std::size_t>(std::to_chars(at, at + kLongest, x, std::chars_format::fixed).ptr - at);
  }
  advance(n);
}

bool one_line(const Json::Array& items) {
  if (items.size() > 16) return false;
  for (const Json& item : items) {
    if (static_cast<std::uint8_t>(item.kind()) > static_cast<std::uint8_t>(Kind::Number)) return false;
  }
  return true;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Bit 7 of a byte is set where `w` holds a byte that a JSON string must
// escape: '"', '\\' or a control byte. Only the lowest set bit is exact; it
// is the only one used.
inline std::uint64_t escape_mask(std::uint64_t w) {
  std::uint64_t quote = w ^ (kOnes * '"');
  std::uint64_t slash = w ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) & kHighs;
}

inline bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// The first byte at or after `p` that must be escaped, or `end`.
inline const char* find_escape(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (std::uint64_t m = escape_mask(w)) return p + std::countr_zero(m) / 8;
    p += 8;
  }
  while (p != end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

void Writer::string(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  // Plain runs are copied as blocks.
  put('"');
  for (;;) {
    const char* stop = find_escape(p, end);
    put(p, static_cast<std::size_t>(stop - p));
    if (stop == end) break;
    unsigned char c = static_cast<unsigned char>(*stop);
    p = stop + 1;
    switch (c) {
      case '"':
        put("\\\"");
        break;
      case '\\':
        put("\\\\");
        break;
      case '\t':
        put("\\t");
        break;
      case '\n':
        put("\\n");
        break;
      case '\r':
        put("\\r");
        break;
      default: {
        constexpr char hex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        put(esc, 6);
      }
    }
  }
  put('"');
}

void Writer::value(const Json& v, bool pretty, unsigned depth) {
  switch (v.kind()) {
    case Kind::Null:
      put("null");
      return;
    case Kind::Bool:
      if (*v.as_bool()) {
        put("true");
      } else {
        put("false");
      }
      return;
    case Kind::Number:
      number(*v.as_number());
      return;
    case Kind::String:
      string(*v.as_string());
      return;
    case Kind::Array: {
      const Json::Array& items = *v.as_array();
      if (items.empty()) {
        put("[]");
        return;
      }
      auto item_of = [](const Json& j) -> const Json& { return j; };
      for (std::size_t i = 0; i < kPrefetchAhead; ++i) prefetch_from(items, i, item_of);
      put('[');
      bool lines = pretty && !one_line(items);
      for (std::size_t i = 0; i < items.size(); ++i) {
        prefetch_from(items, i + kPrefetchAhead, item_of);
        if (lines) {
          if (i == 0) {
            put('\n');
          } else {
            put(",\n");
          }
          spaces(std::size_t{2} * (depth + 1));
        } else if (i != 0) {
          if (pretty) {
            put(", ");
          } else {
            put(',');
          }
        }
        value(items[i], pretty, depth + 1);
      }
      if (lines) {
        put('\n');
        spaces(std::size_t{2} * depth);
      }
      put(']');
      return;
    }
    case Kind::Object: {
      const Json::Object& members = *v.as_object();
      if (members.empty()) {
        put("{}");
        return;
      }
      auto value_of = [](const Json::Member& m) -> const Json& { return m.second; };
      for (std::size_t i = 0; i < kPrefetchAhead; ++i) prefetch_from(members, i, value_of);
      put('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        prefetch_from(members, i + kPrefetchAhead, value_of);
        const Json::Member& m = members[i];
        if (pretty) {
          if (i == 0) {
            put('\n');
          } else {
            put(",\n");
          }
          spaces(std::size_t{2} * (depth + 1));
        } else if (i != 0) {
          put(',');
        }
        string(m.first);
        if (pretty) {
          put(": ");
        } else {
          put(':');
        }
        value(m.second, pretty, depth + 1);
      }
      if (pretty) {
        put('\n');
        spaces(std::size_t{2} * depth);
      }
      put('}');
      return;
    }
  }
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  // Growing `out` would move text that is a part of it.
  std::less<const char*> before;
  if (!before(text.data(), out.data()) && before(text.data(), out.data() + out.capacity())) {
    std::string copy(text);
    Writer writer(out);
    writer.string(copy);
    return;
  }
  Writer writer(out);
  writer.string(text);
}

void Json::write(std::string& out, bool pretty, unsigned depth) const {
  Writer writer(out);
  writer.value(*this, pretty, depth);
}

}  // namespace ostrel_json

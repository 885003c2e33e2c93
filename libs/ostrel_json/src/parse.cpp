#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "arena.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/format.hpp"

namespace ostrel_json {

namespace detail {

// Builds the residents of a document straight into its arena, over a
// resident (which needs no destruction) or a fresh null.
struct Builder {
  static void scalar(Json& place, Arena* arena, const Json& value) {
    place.kind_ = value.kind_;
    place.resident_ = true;
    new (&place.scalar_) Json::Scalar(value.scalar_, arena);
  }

  static void number(Json& place, Arena* arena, double value) {
    place.kind_ = Kind::Number;
    place.resident_ = true;
    new (&place.scalar_) Json::Scalar();
    place.scalar_.number = value;
    place.scalar_.arena = arena;
  }

  // Text inline or in the arena; the whole input is shorter than 4 GiB.
  static void text(String& s, Arena* arena, std::string_view text) {
    s.home_ = String::home_bits(arena);
    const std::size_t n = text.size();
    if (n <= String::kLocal) {
      std::memcpy(s.storage_.local, text.data(), n);
      s.set_size(n);
      return;
    }
    char* data = static_cast<char*>(arena->take(n + 1, 1));
    std::memcpy(data, text.data(), n);
    data[n] = '\0';
    s.storage_.outside = {data, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n)};
    s.home_ &= String::kAddress;
  }

  static void string(Json& place, Arena* arena, std::string_view value) {
    place.kind_ = Kind::String;
    place.resident_ = true;
    text(*new (&place.string_) String(), arena, value);
  }

  // A member named `key` with a resident null.
  static void member(Member* place, Arena* arena, std::string_view key) {
    new (place) Member(At{arena}, std::string_view());
    text(place->first, arena, key);
  }

  // A list of `n` residents taken from `items`.
  template <class T>
  static void list(Json& place, Arena* arena, Kind kind, T* items, std::size_t n) {
    place.kind_ = kind;
    place.resident_ = true;
    List<T>& list = *new (kind == Kind::Array ? static_cast<void*>(&place.array_)
                                              : static_cast<void*>(&place.object_)) List<T>();
    list.arena_ = arena;
    if (n != 0) {
      list.data_ = static_cast<T*>(arena->take(n * sizeof(T), alignof(T)));
      for (std::size_t i = 0; i < n; ++i) new (list.data_ + i) T(At{arena}, std::move(items[i]));
      list.size_ = list.capacity_ = static_cast<std::uint32_t>(n);
    }
  }

  // The document's top value, owning the arena (none when no list or long
  // string needed one). A small document is copied into a block of just its
  // size: kept by the thousand (one per component, per message), each would
  // otherwise hold a mostly empty chunk.
  static Json top(Arena* arena, Json& resident) {
    Json v;
    v.take(resident);
    if (arena == nullptr) return v;
    if (v.kind_ < Kind::String) {
      v.scalar_.arena = nullptr;
      release(arena);
    } else if (arena->used() <= kCompacted && arena->loose()) {
      return Json(v);
    }
    return v;
  }

  static constexpr std::size_t kCompacted = 4096;
};

}  // namespace detail

// The word-at-a-time scans take the first byte in memory as the lowest.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr unsigned kMaxDepth = 128;

// Objects with more members than this get a hash index of their keys, so
// that a document full of repeated keys cannot make reading quadratic.
constexpr std::size_t kIndexedObject = 16;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline bool is_digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}
inline bool in_number_run(char c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Bit 7 of a byte is set where `w` holds a byte that ends a plain ASCII run
// of a string: '"', '\\', a control byte or a byte of 0x80 and above. Only
// the lowest set bit is exact; it is the only one used.
inline std::uint64_t string_stop_mask(std::uint64_t w) {
  std::uint64_t quote = w ^ (kOnes * '"');
  std::uint64_t slash = w ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w) | w) & kHighs;
}

// Length of the well-formed UTF-8 sequence at `p` (lead byte 0x80 or above),
// or 0 when it is ill-formed.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Bit 7 of a byte is set where `w` holds a byte that is not an ASCII digit
// (below '0', above '9', or 0x80 and above). Only the lowest set bit is
// exact; it is the only one used.
inline std::uint64_t non_digit_mask(std::uint64_t w) {
  return ((w + kOnes * (0x80 - 0x3A)) | (w - kOnes * '0') | w) & kHighs;
}

constexpr std::uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The value of eight ASCII digits, the first in the lowest byte.
inline std::uint32_t eight_digit_value(std::uint64_t w) {
  w -= kOnes * '0';
  w = (w * 10) + (w >> 8);
  w = (((w & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((w >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  return static_cast<std::uint32_t>(w);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

using U128 = unsigned __int128;

// floor(2^shift / 10^k) for k = 1 to 22, with shift chosen so that it lies
// in [2^127, 2^128): the reciprocal that lets m / 10^k be rounded from one
// multiplication.
struct Reciprocal {
  U128 value;
  int shift;
};

constexpr auto kReciprocals = [] {
  std::array<Reciprocal, 23> table{};
  U128 power = 1;
  for (int k = 1; k <= 22; ++k) {
    power *= 10;
    int bits = 0;
    for (U128 p = power; p != 0; p >>= 1) ++bits;
    const int shift = 127 + bits;
    // Long division of 2^shift by 10^k, one bit at a time.
    U128 quotient = 0;
    U128 remainder = 1;
    for (int i = 0; i < shift; ++i) {
      remainder <<= 1;
      quotient <<= 1;
      if (remainder >= power) {
        remainder -= power;
        quotient |= 1;
      }
    }
    table[static_cast<std::size_t>(k)] = {quotient, shift};
  }
  return table;
}();

// m / 10^k correctly rounded (m from 1 to 2^53, k from 1 to 22) without a
// division. With R = floor(2^s / 10^k), the exact m * 2^s / 10^k lies in
// [m R, m R + m); it is never exactly halfway between two doubles (such a
// quotient would be a multiple of 5^k over 2^k, which is a double itself),
// so the rounding is fixed unless m R lies within m below the halfway
// point, one case in about 2^20: then none is returned and the caller
// divides.
std::optional<double> divide_by_power_of_ten(std::uint64_t m, int k) {
  const Reciprocal& r = kReciprocals[static_cast<std::size_t>(k)];
  const U128 low = static_cast<U128>(m) * static_cast<std::uint64_t>(r.value);
  const U128 high = static_cast<U128>(m) * static_cast<std::uint64_t>(r.value >> 64) + (low >> 64);
  // The product is high * 2^64 + (low mod 2^64), of 128 to 181 bits.
  const auto top = static_cast<std::uint64_t>(high >> 64);
  const int length = top != 0 ? 192 - std::countl_zero(top) : 128;
  const int dropped = length - 53;                                    // 75 to 128
  const U128 below = (high << 64) | static_cast<std::uint64_t>(low);  // the product's low 128 bits
  const U128 rest = dropped == 128 ? below : below & ((U128{1} << dropped) - 1);
  const U128 half = U128{1} << (dropped - 1);
  if (rest <= half && rest + m > half) return std::nullopt;
  std::uint64_t mantissa = static_cast<std::uint64_t>(high >> (dropped - 64)) + (rest > half ? 1 : 0);
  int exponent = 52 + dropped - r.shift;
  if (mantissa == std::uint64_t{1} << 53) {
    mantissa >>= 1;
    ++exponent;
  }
  const std::uint64_t bits =
      static_cast<std::uint64_t>(exponent + 1023) << 52 | (mantissa & ((std::uint64_t{1} << 52) - 1));
  return std::bit_cast<double>(bits);
}

// The per-process seed of the key hash, so that colliding keys cannot be
// prepared in advance.
std::uint64_t hash_seed() {
  static const std::uint64_t seed = [] {
    std::uint64_t s = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    s ^= reinterpret_cast<std::uintptr_t>(&s) * 0x9E3779B97F4A7C15ull;
    return s | 1;
  }();
  return seed;
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t hash_key(std::string_view key, std::uint64_t seed) {
  constexpr std::uint64_t k1 = 0xA0761D6478BD642Full, k2 = 0xE7037ED1A0B428DBull;
  std::uint64_t h = seed ^ (key.size() * k1);
  const char* p = key.data();
  std::size_t n = key.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(w ^ k1, h ^ k2);
    p += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  return mix(tail ^ k2 ^ n, h ^ k1);
}

// An open-addressing index of the members of one large object under
// construction: slots hold member positions plus one, 0 when empty.
class KeyIndex {
 public:
  explicit KeyIndex(std::uint64_t seed) : seed_(seed) {}

  // The position of the member named `key` among `members[base..]`, or
  // none; when none, `slot_` remembers where to insert it.
  template <class Members>
  std::optional<std::size_t> find(const Members& members, std::size_t base, std::string_view key) {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = hash_key(key, seed_) & mask;
    while (std::uint32_t s = slots_[i]) {
      if (members[base + s - 1].first == key) return s - 1;
      i = (i + 1) & mask;
    }
    slot_ = i;
    return std::nullopt;
  }

  // Records member `pos` at the slot the last failed find chose.
  void insert_found(std::size_t pos) { slots_[slot_] = static_cast<std::uint32_t>(pos + 1); }

  // Makes room for one more member, rebuilding the index over the `count`
  // members there are when it would be more than half full.
  template <class Members>
  void reserve(const Members& members, std::size_t base, std::size_t count) {
    if ((count + 1) * 2 <= slots_.size()) return;
    std::size_t size = slots_.empty() ? 64 : slots_.size() * 2;
    while (size < (count + 1) * 2) size *= 2;
    slots_.assign(size, 0);
    std::size_t mask = size - 1;
    for (std::size_t pos = 0; pos < count; ++pos) {
      std::size_t i = hash_key(members[base + pos].first, seed_) & mask;
      while (slots_[i]) i = (i + 1) & mask;
      slots_[i] = static_cast<std::uint32_t>(pos + 1);
    }
  }

 private:
  std::uint64_t seed_;
  std::vector<std::uint32_t> slots_;
  std::size_t slot_ = 0;
};

// Residents of the lists being read, so that each finished list is made
// once, at its final size. They need no destruction: the arena holds
// everything they own. The first `N` are held here, so that a small
// document leaves no scratch blocks behind between its arena's blocks.
template <class T, std::size_t N>
class Stack {
 public:
  // `arena` is the reader's, made when the first list opens.
  explicit Stack(detail::Arena* const& arena) : arena_(arena) {}
  ~Stack() {
    if (data_ != local()) ::operator delete(data_);
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  std::size_t size() const { return size_; }
  T* data() { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  void shrink(std::size_t size) { size_ = size; }

  // Room for one more at the end, not yet built.
  T* add() {
    if (size_ == capacity_) grow();
    return data_ + size_++;
  }

 private:
  T* local() { return reinterpret_cast<T*>(local_); }

  void grow() {
    std::size_t capacity = capacity_ * 4;
    T* items = static_cast<T*>(::operator new(capacity * sizeof(T)));
    for (std::size_t i = 0; i < size_; ++i) new (items + i) T(detail::At{arena_}, std::move(data_[i]));
    if (data_ != local()) ::operator delete(data_);
    data_ = items;
    capacity_ = capacity;
  }

  detail::Arena* const& arena_;
  alignas(T) unsigned char local_[N * sizeof(T)];
  T* data_ = local();
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
};

class Reader {
 public:
  explicit Reader(std::string_view input)
      : begin_(input.data()),
        p_(input.data()),
        end_(input.data() + input.size()),
        values_(arena_),
        members_(arena_) {}

  std::expected<Json, JsonError> run() {
    std::string_view input(begin_, static_cast<std::size_t>(end_ - begin_));
    if (input.size() > 2 && input.substr(0, 3) == "\xEF\xBB\xBF") p_ += 3;
    skip_space();
    // Lists need the arena; a number or a short string at the top needs none.
    if (p_ != end_ && (*p_ == '[' || *p_ == '{')) arena();
    if (!parse_value(kPush)) return failed(JsonError::at(input, error_, offset(error_at_)));
    skip_space();
    if (p_ != end_) {
      return failed(JsonError::at(input, "unexpected text after the end of the JSON value", offset(p_)));
    }
    return detail::Builder::top(arena_, values_[0]);
  }

 private:
  std::size_t offset(const char* at) const { return static_cast<std::size_t>(at - begin_); }

  // The arena, made for the first list or long string: a document that is
  // one number or one short string needs none.
  detail::Arena* arena() {
    if (arena_ == nullptr) {
      // About the size a tree of numbers takes for its text.
      arena_ = detail::Arena::create(static_cast<std::size_t>(end_ - begin_) * 2 + 256);
    }
    return arena_;
  }

  std::unexpected<JsonError> failed(JsonError error) {
    if (arena_ != nullptr) detail::release(arena_);
    return std::unexpected(std::move(error));
  }

  bool fail(const char* message, const char* at) {
    error_ = message;
    error_at_ = at;
    return false;
  }

  void skip_space() {
    const char* p = p_;
    while (p != end_) {
      char c = *p;
      if (c == ' ') {
        // Indentation comes in long runs of spaces: eight at a time.
        if (end_ - p >= 8) {
          std::uint64_t w;
          std::memcpy(&w, p, 8);
          std::uint64_t other = w ^ (kOnes * ' ');
          p += other == 0 ? 8 : std::countr_zero(other) / 8;
        } else {
          ++p;
        }
      } else if (c == '\n' || c == '\r' || c == '\t') {
        ++p;
      } else {
        break;
      }
    }
    p_ = p;
  }

  // Where a value read goes: pushed on `values_` (for an array element or
  // the top level), or straight into the member at that index of
  // `members_`.
  static constexpr std::size_t kPush = static_cast<std::size_t>(-1);

  // The place of a value read for `slot`: a new null on the stack, or the
  // member's value (a resident, so overwritten without destruction).
  Json& place(std::size_t slot) {
    if (slot == kPush) return *new (values_.add()) Json();
    return members_[slot].second;
  }

  // Reads one value and puts it at `slot`.
  bool parse_value(std::size_t slot) {
    if (p_ == end_) return fail("unexpected end of text", p_);
    char c = *p_;
    if (c == '-' || is_digit(c)) {
      double number;
      if (!parse_number(number)) return false;
      detail::Builder::number(place(slot), arena_, number);
      return true;
    }
    switch (c) {
      case '"': {
        std::string_view text;
        if (!parse_string(text)) return false;
        // Inside a list the arena is there; at the top a short string needs
        // none.
        detail::Builder::string(place(slot), depth_ == 0 && text.size() > String::kLocal ? arena() : arena_,
                                text);
        return true;
      }
      case '[':
        return parse_array(slot);
      case '{':
        return parse_object(slot);
      case 'n':
        return parse_literal("null", Json(), slot);
      case 't':
        return parse_literal("true", Json(true), slot);
      case 'f':
        return parse_literal("false", Json(false), slot);
      default:
        return fail("expected a value", p_);
    }
  }

  bool parse_literal(std::string_view word, Json value, std::size_t slot) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail("expected a value", p_);
    }
    p_ += word.size();
    detail::Builder::scalar(place(slot), arena_, value);
    return true;
  }

  bool parse_number(double& out) {
    const char* start = p_;
    const char* p = p_;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    // Up to 19 digits fit a 64-bit mantissa exactly.
    std::uint64_t mantissa = 0;
    const char* int_first = p;
    p = read_digits(p, mantissa);
    const char* int_last = p;
    const char* frac_first = p;
    const char* frac_last = p;
    if (p != end_ && *p == '.') {
      frac_first = ++p;
      p = read_digits(p, mantissa);
      frac_last = p;
    }
    if (int_first == int_last && frac_first == frac_last) return malformed(start);
    std::int64_t exponent = 0;
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      bool exponent_negative = false;
      if (p != end_ && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
      const char* exp_first = p;
      while (p != end_ && is_digit(*p)) {
        // Saturates far beyond any double's range.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
        ++p;
      }
      if (p == exp_first) return malformed(start);
      if (exponent_negative) exponent = -exponent;
    }
    if (p != end_ && in_number_run(*p)) return malformed(start);
    p_ = p;

    constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
    std::ptrdiff_t digits = (int_last - int_first) + (frac_last - frac_first);
    std::int64_t power = exponent - (frac_last - frac_first);
    if (digits <= 19 && mantissa <= kExact && power >= -22 && power <= 22) {
      // Both operands are exact, so one IEEE operation rounds correctly; a
      // quotient is made by a multiplication where that is sure.
      double value = static_cast<double>(mantissa);
      if (power < 0) {
        std::optional<double> quotient;
        if (mantissa != 0) quotient = divide_by_power_of_ten(mantissa, static_cast<int>(-power));
        value = quotient ? *quotient : value / kPow10[-power];
      } else {
        value = value * kPow10[power];
      }
      out = negative ? -value : value;
      return true;
    }
    out = slow_number(negative, int_first, int_last, frac_first, frac_last, exponent);
    return true;
  }

  // Moves over a run of digits, adding them to `mantissa` (which wraps
  // beyond 19 digits; the caller counts them). Up to eight at a time.
  const char* read_digits(const char* p, std::uint64_t& mantissa) const {
    while (end_ - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      std::uint64_t stop = non_digit_mask(w);
      if (stop == 0) {
        mantissa = mantissa * 100000000 + eight_digit_value(w);
        p += 8;
        continue;
      }
      unsigned n = static_cast<unsigned>(std::countr_zero(stop)) / 8;
      if (n != 0) {
        // The n digits moved to the end of the word behind '0' bytes.
        std::uint64_t digits = (w << (8 * (8 - n))) | ((kOnes * '0') >> (8 * n));
        mantissa = mantissa * kPow10Int[n] + eight_digit_value(digits);
        p += n;
      }
      return p;
    }
    while (p != end_ && is_digit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
    return p;
  }

  bool malformed(const char* start) {
    p_ = start;
    return fail("malformed number", start);
  }

  // Correctly rounded conversion of any number the grammar accepts.
  static double slow_number(bool negative, const char* int_first, const char* int_last,
                            const char* frac_first, const char* frac_last, std::int64_t exponent) {
    std::string text;
    text.reserve(static_cast<std::size_t>((int_last - int_first) + (frac_last - frac_first)) + 16);
    if (negative) text += '-';
    if (int_first == int_last) {
      text += '0';
    } else {
      text.append(int_first, int_last);
    }
    if (frac_first != frac_last) {
      text += '.';
      text.append(frac_first, frac_last);
    }
    text += 'e';
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, exponent);
    (void)ec;
    text.append(buf, end);
    double value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
      // Too large or too small for the 64-bit range: infinity or zero of
      // that sign, judged by where the first non-zero digit stands.
      std::int64_t lead = exponent;
      const char* q = int_first;
      while (q != int_last && *q == '0') ++q;
      if (q != int_last) {
        lead += int_last - q;
      } else {
        q = frac_first;
        while (q != frac_last && *q == '0') ++q;
        lead -= q - frac_first;
      }
      value = lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) value = -value;
    }
    return value;
  }

  // Moves `p` over the plain bytes of a string (up to '"', '\\', a control
  // byte or the end). The run must be well-formed UTF-8; when it is not, the
  // error stands where the run ends.
  bool scan_plain(const char*& p) {
    bool valid = true;
    for (;;) {
      while (end_ - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (std::uint64_t m = string_stop_mask(w)) {
          p += std::countr_zero(m) / 8;
          break;
        }
        p += 8;
      }
      if (p == end_) break;
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++p;
        continue;
      }
      std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                    reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        valid = false;
        ++p;
      } else {
        p += n;
      }
    }
    if (!valid) return fail("invalid UTF-8", p);
    return true;
  }

  // The text of the string literal at p_: a view of the input when it holds
  // no escapes, else of `scratch_`, valid until the next string is read.
  bool parse_string(std::string_view& out) {
    ++p_;  // the opening quote
    const char* p = p_;
    if (!scan_plain(p)) return false;
    if (p != end_ && *p == '"') {
      out = std::string_view(p_, static_cast<std::size_t>(p - p_));
      p_ = p + 1;
      return true;
    }
    scratch_.assign(p_, p);
    for (;;) {
      if (p == end_) return fail("unterminated string", p);
      char c = *p;
      if (c == '"') {
        p_ = p + 1;
        out = scratch_;
        return true;
      }
      if (c != '\\') return fail("control character in string", p);
      if (end_ - p < 2) return fail("unexpected end of text", end_);
      char letter = p[1];
      p += 2;
      switch (letter) {
        case '"':
          scratch_ += '"';
          break;
        case '\\':
          scratch_ += '\\';
          break;
        case '/':
          scratch_ += '/';
          break;
        case 'b':
          scratch_ += '\b';
          break;
        case 'f':
          scratch_ += '\f';
          break;
        case 'n':
          scratch_ += '\n';
          break;
        case 'r':
          scratch_ += '\r';
          break;
        case 't':
          scratch_ += '\t';
          break;
        case 'u':
          if (!parse_unicode_escape(p)) return false;
          break;
        default:
          return fail("unknown escape in string", p);
      }
      const char* run = p;
      if (!scan_plain(p)) return false;
      scratch_.append(run, p);
    }
  }

  // Four hexadecimal digits at `p` into `unit`.
  bool read_code_unit(const char*& p, std::uint32_t& unit) {
    if (end_ - p < 4) return fail("short \\u escape", p);
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      int v = hex_value(p[i]);
      if (v < 0) return fail("bad \\u escape", p);
      unit = unit * 16 + static_cast<std::uint32_t>(v);
    }
    p += 4;
    return true;
  }

  // `p` is just after "\u".
  bool parse_unicode_escape(const char*& p) {
    std::uint32_t unit;
    if (!read_code_unit(p, unit)) return false;
    for (;;) {
      if (unit >= 0xD800 && unit <= 0xDBFF && end_ - p >= 2 && p[0] == '\\' && p[1] == 'u') {
        p += 2;
        std::uint32_t low;
        if (!read_code_unit(p, low)) return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append_utf8(scratch_, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          return true;
        }
        // An unpaired high surrogate; the next escape stands on its own.
        append_utf8(scratch_, 0xFFFD);
        unit = low;
        continue;
      }
      append_utf8(scratch_, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
      return true;
    }
  }

  bool parse_array(std::size_t slot) {
    if (++depth_ > kMaxDepth) return fail("nested too deeply", p_);
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      detail::Builder::list<Json>(place(slot), arena_, Kind::Array, nullptr, 0);
      return true;
    }
    std::size_t base = values_.size();
    for (;;) {
      skip_space();
      if (!parse_value(kPush)) return false;
      skip_space();
      if (p_ == end_ || (*p_ != ',' && *p_ != ']')) return fail("expected ',' or ']'", p_);
      if (*p_++ == ']') break;
    }
    // The stack may move when `place` grows it: the items are taken first.
    Json items;
    detail::Builder::list(items, arena_, Kind::Array, values_.data() + base, values_.size() - base);
    values_.shrink(base);
    Json& to = place(slot);
    new (&to) Json(detail::At{arena_}, std::move(items));
    --depth_;
    return true;
  }

  bool parse_object(std::size_t slot) {
    if (++depth_ > kMaxDepth) return fail("nested too deeply", p_);
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      detail::Builder::list<Json::Member>(place(slot), arena_, Kind::Object, nullptr, 0);
      return true;
    }
    std::size_t base = members_.size();
    std::optional<KeyIndex> index;
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return fail("expected a key in quotes", p_);
      std::string_view key;
      if (!parse_string(key)) return false;

      // A repeated key replaces the earlier value in its place; the key
      // read last is dropped.
      std::size_t count = members_.size() - base;
      std::size_t member = members_.size();
      if (count < kIndexedObject) {
        for (std::size_t i = base; i < members_.size(); ++i) {
          if (members_[i].first.view() == key) {
            member = i;
            break;
          }
        }
      } else {
        if (!index) index.emplace(hash_seed());
        index->reserve(members_, base, count);
        if (auto found = index->find(members_, base, key)) {
          member = base + *found;
        } else {
          index->insert_found(count);
        }
      }
      if (member == members_.size()) {
        detail::Builder::member(members_.add(), arena_, key);
      }

      skip_space();
      if (p_ == end_ || *p_ != ':') return fail("expected ':'", p_);
      ++p_;
      skip_space();
      if (!parse_value(member)) return false;

      skip_space();
      if (p_ == end_ || (*p_ != ',' && *p_ != '}')) return fail("expected ',' or '}'", p_);
      if (*p_++ == '}') break;
    }
    Json members;
    detail::Builder::list(members, arena_, Kind::Object, members_.data() + base, members_.size() - base);
    members_.shrink(base);
    Json& to = place(slot);
    new (&to) Json(detail::At{arena_}, std::move(members));
    --depth_;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  unsigned depth_ = 0;
  detail::Arena* arena_ = nullptr;
  Stack<Json, 32> values_;
  Stack<Json::Member, 16> members_;
  std::string scratch_;
  const char* error_ = "";
  const char* error_at_ = nullptr;
};

// Characters in `text` as UTF-8, each ill-formed sequence (a maximal
// subpart of a valid one, or a lone bad byte) counting as one.
std::size_t count_characters(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::size_t count = 0;
  while (p != end) {
    unsigned char c = *p;
    ++count;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      ++p;  // never a lead byte
      continue;
    }
    ++p;
    for (std::size_t i = 1; i < n && p != end; ++i) {
      if (*p < lo || *p > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++p;
    }
  }
  return count;
}

}  // namespace

JsonError JsonError::at(std::string_view input, std::string message, std::size_t pos) {
  if (pos > input.size()) pos = input.size();
  std::string_view before = input.substr(0, pos);
  std::size_t lines = 0;
  for (char c : before) lines += c == '\n';
  std::size_t last_feed = before.rfind('\n');
  std::string_view line_text = last_feed == std::string_view::npos ? before : before.substr(last_feed + 1);
  auto clamp32 = [](std::size_t v) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max()));
  };
  return JsonError{std::move(message), clamp32(1 + lines), clamp32(1 + count_characters(line_text))};
}

void JsonError::fmt(std::string& out) const {
  ostrel_log::format_to(out, "line {}, column {}: {}", line, column, message);
}

std::expected<Json, JsonError> parse(std::string_view bytes) {
  // Sizes inside a document are held in 32 bits.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(JsonError{"the text is longer than 4294967295 bytes", 1, 1});
  }
  return Reader(bytes).run();
}

}  // namespace ostrel_json

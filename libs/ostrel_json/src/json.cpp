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

void Writer::number(double x) {
  if (!std::isfinite(x)) {
    put("null");
    return;
  }
  const bool whole = std::trunc(x) == x;
  if (whole && std::fabs(x) < 1e15) {
    advance(write_integer(room(24), static_cast<std::int64_t>(x)));  // -0.0 writes 0
    return;
  }
  // A value that is not whole and is a float takes the float's (shorter)
  // digits; large whole numbers (entity values among them) must read back as
  // the same 64-bit value, so they never do.
  char* at = room(ostrel_log::kShortestMax);
  if (!whole) {
    float f = static_cast<float>(x);  // not whole, so |x| < 2^52: in range
    if (static_cast<double>(f) == x) {
      advance(ostrel_log::write_shortest(at, f));
      return;
    }
  }
  advance(ostrel_log::write_shortest(at, x));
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

#include "ostrel_json/json.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "ostrel_log/format.hpp"

namespace ostrel_json {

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

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// |value| < 10^15, so at most 16 characters with the sign.
void write_integer(std::string& out, std::int64_t value) {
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
  out.append(p, static_cast<std::size_t>(end - p));
}

void write_number(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (std::trunc(x) == x) {
    if (std::fabs(x) < 1e15) {
      write_integer(out, static_cast<std::int64_t>(x));  // -0.0 becomes 0
    } else {
      // Large whole numbers (entity values among them) must read back as
      // the same 64-bit value, so they never take the 32-bit digits.
      ostrel_log::write_shortest(out, x);
    }
    return;
  }
  // Not whole, so |x| < 2^52 and the conversion to float is in range.
  float f = static_cast<float>(x);
  if (static_cast<double>(f) == x) {
    ostrel_log::write_shortest(out, f);
  } else {
    ostrel_log::write_shortest(out, x);
  }
}

void indent(std::string& out, unsigned depth) {
  out.append(std::size_t{2} * depth, ' ');
}

bool one_line(const Json::Array& items) {
  if (items.size() > 16) return false;
  for (const Json& item : items) {
    if (static_cast<std::uint8_t>(item.kind()) > static_cast<std::uint8_t>(Kind::Number)) return false;
  }
  return true;
}

// Bit 7 of each byte of the result is set where `w` holds a byte that a JSON
// string must escape: '"', '\\' or a control byte. Only the lowest set bit is
// exact; it is the only one used.
inline std::uint64_t escape_mask(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  std::uint64_t quote = w ^ (ones * '"');
  std::uint64_t slash = w ^ (ones * '\\');
  std::uint64_t m = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w);
  return m & highs;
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

}  // namespace

void write_string(std::string_view text, std::string& out) {
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* stop = find_escape(p, end);
    out.append(p, static_cast<std::size_t>(stop - p));
    if (stop == end) break;
    unsigned char c = static_cast<unsigned char>(*stop);
    p = stop + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        constexpr char hex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out += '"';
}

void Json::write(std::string& out, bool pretty, unsigned depth) const {
  switch (kind_) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += bool_ ? "true" : "false";
      return;
    case Kind::Number:
      write_number(out, number_);
      return;
    case Kind::String:
      write_string(string_, out);
      return;
    case Kind::Array: {
      if (array_.empty()) {
        out += "[]";
        return;
      }
      if (!pretty) {
        out += '[';
        bool first = true;
        for (const Json& item : array_) {
          if (!first) out += ',';
          first = false;
          item.write(out, false, 0);
        }
        out += ']';
        return;
      }
      if (one_line(array_)) {
        out += '[';
        bool first = true;
        for (const Json& item : array_) {
          if (!first) out += ", ";
          first = false;
          item.write(out, true, depth + 1);
        }
        out += ']';
        return;
      }
      out += "[\n";
      bool first = true;
      for (const Json& item : array_) {
        if (!first) out += ",\n";
        first = false;
        indent(out, depth + 1);
        item.write(out, true, depth + 1);
      }
      out += '\n';
      indent(out, depth);
      out += ']';
      return;
    }
    case Kind::Object: {
      if (object_.empty()) {
        out += "{}";
        return;
      }
      out += pretty ? "{\n" : "{";
      bool first = true;
      for (const Member& m : object_) {
        if (!first) out += pretty ? ",\n" : ",";
        first = false;
        if (pretty) indent(out, depth + 1);
        write_string(m.first, out);
        out += pretty ? ": " : ":";
        m.second.write(out, pretty, depth + 1);
      }
      if (pretty) {
        out += '\n';
        indent(out, depth);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace ostrel_json

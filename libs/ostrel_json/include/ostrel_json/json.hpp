#pragma once
// The JSON value, its writer and its reader.
//
// A Json owns its whole tree: copying copies everything, nothing is shared.
// Numbers are 64-bit floats; there is no separate integer kind. Objects are
// ordered member lists, kept in insertion order and written in that order.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel_json {

// Numbered as stored; the pretty writer's one-line rule for arrays tests for
// kinds Null to Number.
enum class Kind : std::uint8_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

class Json {
 public:
  using Array = std::vector<Json>;
  using Member = std::pair<std::string, Json>;
  using Object = std::vector<Member>;

  Json() noexcept : kind_(Kind::Null), number_(0) {}
  Json(std::nullptr_t) noexcept : Json() {}
  Json(bool value) noexcept : kind_(Kind::Bool), bool_(value) {}
  // Every integer and floating type becomes a 64-bit float.
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) Json(T value)
  noexcept : kind_(Kind::Number), number_(static_cast<double>(value)) {}
  Json(std::string value) noexcept : kind_(Kind::String) { new (&string_) std::string(std::move(value)); }
  Json(std::string_view value) : kind_(Kind::String) { new (&string_) std::string(value); }
  Json(const char* value) : Json(std::string_view(value)) {}
  Json(Array value) noexcept : kind_(Kind::Array) { new (&array_) Array(std::move(value)); }
  Json(Object value) noexcept : kind_(Kind::Object) { new (&object_) Object(std::move(value)); }
  // Any other pointer would silently become a Bool.
  Json(const void*) = delete;

  static Json array() { return Json(Array{}); }
  static Json array(std::initializer_list<Json> items) { return Json(Array(items)); }
  static Json object() { return Json(Object{}); }
  static Json object(std::initializer_list<Member> members) { return Json(Object(members)); }

  Json(const Json& other);
  Json(Json&& other) noexcept : kind_(other.kind_) { move_from(std::move(other)); }
  Json& operator=(const Json& other);
  Json& operator=(Json&& other) noexcept {
    if (this != &other) {
      // Taken out first: `other` may live inside this value's tree.
      Json taken(std::move(other));
      destroy();
      kind_ = taken.kind_;
      move_from(std::move(taken));
    }
    return *this;
  }
  ~Json() { destroy(); }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_number() const noexcept { return kind_ == Kind::Number; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Typed access: empty or null for a value of another kind.
  std::optional<bool> as_bool() const noexcept {
    if (kind_ != Kind::Bool) return std::nullopt;
    return bool_;
  }
  std::optional<double> as_number() const noexcept {
    if (kind_ != Kind::Number) return std::nullopt;
    return number_;
  }
  const std::string* as_string() const noexcept { return kind_ == Kind::String ? &string_ : nullptr; }
  std::string* as_string() noexcept { return kind_ == Kind::String ? &string_ : nullptr; }
  const Array* as_array() const noexcept { return kind_ == Kind::Array ? &array_ : nullptr; }
  Array* as_array() noexcept { return kind_ == Kind::Array ? &array_ : nullptr; }
  const Object* as_object() const noexcept { return kind_ == Kind::Object ? &object_ : nullptr; }
  Object* as_object() noexcept { return kind_ == Kind::Object ? &object_ : nullptr; }

  // The value of the first member named `key` (compared byte for byte);
  // null when there is none or this is not an object.
  const Json* get(std::string_view key) const noexcept;
  Json* get(std::string_view key) noexcept;

  // Replaces the value of the first member named `key` in place, or appends
  // a new member. A value that is not an object becomes an empty object
  // first.
  void set(std::string_view key, Json value);

  // `whole`: a Number that is 0 or above, has no fractional part and is at
  // most 2^64. `value`: the number converted toward zero, saturated to the
  // 64-bit range (negative and NaN give 0). (false, 0) for other kinds.
  struct U64 {
    bool whole;
    std::uint64_t value;
  };
  U64 as_u64() const noexcept;

  // Appends the value's text to `out`: compact (one line, no spaces) or
  // pretty (two-space indentation). `depth` is the nesting level of this
  // value, 0 at the top. No line end is added.
  void write(std::string& out, bool pretty, unsigned depth = 0) const;
  std::string to_string(bool pretty = false) const;

  // Display form for the formatter: the compact text.
  void fmt(std::string& out) const { write(out, false, 0); }

  // Structural; numbers compare by ==, object members in order.
  friend bool operator==(const Json& a, const Json& b) noexcept;

 private:
  void move_from(Json&& other) noexcept {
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
        new (&string_) std::string(std::move(other.string_));
        break;
      case Kind::Array:
        new (&array_) Array(std::move(other.array_));
        break;
      case Kind::Object:
        new (&object_) Object(std::move(other.object_));
        break;
    }
  }
  void destroy() noexcept {
    if (kind_ == Kind::String) {
      string_.~basic_string();
    } else if (kind_ >= Kind::Array) {
      destroy_list();
    }
  }
  void destroy_list() noexcept;

  Kind kind_;
  union {
    bool bool_;
    double number_;
    std::string string_;
    Array array_;
    Object object_;
  };
};

// A reading failure: where (line and column, both from 1) and what.
struct JsonError {
  std::string message;
  std::uint32_t line = 1;
  std::uint32_t column = 1;

  // Builds the error for byte position `pos` of `input` (clamped to its
  // length); the column counts UTF-8 characters, an ill-formed sequence as
  // one.
  static JsonError at(std::string_view input, std::string message, std::size_t pos);

  // "line {}, column {}: {}"
  void fmt(std::string& out) const;
};

// Reads one JSON value from `bytes` (a UTF-8 byte-order mark at the start is
// skipped). Nesting deeper than 128 arrays or objects is refused.
std::expected<Json, JsonError> parse(std::string_view bytes);

// Appends `text` as a quoted, escaped JSON string.
void write_string(std::string_view text, std::string& out);

}  // namespace ostrel_json

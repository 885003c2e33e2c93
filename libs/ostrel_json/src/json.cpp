#include "ostrel_json/json.hpp"

#include <cmath>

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

void Json::write(std::string& out, bool pretty, unsigned depth) const {
  (void)out;
  (void)pretty;
  (void)depth;
}

void write_string(std::string_view text, std::string& out) {
  (void)text, (void)out;
}

}  // namespace ostrel_json

#pragma once
// The JSON value, its writer and its reader.
//
// A Json owns its whole tree: copying copies everything, nothing is shared.
// Numbers are 64-bit floats; there is no separate integer kind. Objects are
// ordered member lists, kept in insertion order and written in that order.
//
// Memory. A value built by code keeps each string and list in storage of its
// own. A value read by `parse` keeps its whole tree in one arena that the
// top value owns: reading allocates a few large blocks, and releasing the
// document releases those blocks without visiting the tree. Values inside
// such a document ("resident" ones) stay ordinary values to their users:
// edits write into the arena, and a part moved or copied out is copied, so
// that nothing outside ever refers to the arena. The top value itself moves
// without a copy, and a copy of it is a document of its own, in one block.

#include <cmath>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ostrel_json {

class Json;
struct Member;

// A 64-bit number rounded to a 32-bit float; empty when the rounding is
// infinite or NaN.
inline std::optional<float> finite_f32(double value) noexcept {
  float f = static_cast<float>(value);
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

// Numbered as stored; the pretty writer's one-line rule for arrays tests for
// kinds Null to Number.
enum class Kind : std::uint8_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

namespace detail {

// A document's memory: handed out in order, released all at once.
struct Arena;

// Where a value is built: in that arena, or in storage of its own when
// null.
struct At {
  Arena* arena;
};

// Bytes from the arena, or from the heap when it is null.
void* allocate(Arena* arena, std::size_t bytes, std::size_t align);
// Gives heap bytes back; arena bytes go with their arena.
inline void deallocate(Arena* arena, void* p) noexcept {
  if (arena == nullptr) ::operator delete(p);
}
void release(Arena* arena) noexcept;

// Sizes are held in 32 bits; a larger string or list is a broken invariant.
std::uint32_t checked_size(std::size_t n);
[[noreturn]] void out_of_range(std::size_t i, std::size_t size) noexcept;

struct Builder;

}  // namespace detail

// Owned UTF-8 text, always followed by a zero byte. Up to 15 bytes are held
// inline (most keys and names), longer text in storage of its own or in the
// arena.
class String {
 public:
  using value_type = char;
  using size_type = std::size_t;
  using iterator = const char*;
  using const_iterator = const char*;

  String() noexcept = default;
  String(std::string_view text) : String(detail::At{nullptr}, text) {}
  String(const char* text) : String(std::string_view(text)) {}
  String(const std::string& text) : String(std::string_view(text)) {}
  String(const String& other) : String(detail::At{nullptr}, other.view()) {}
  String(String&& other) noexcept : String(detail::At{nullptr}, std::move(other)) {}
  String(detail::At at, std::string_view text) : home_(home_bits(at.arena)) {
    if (text.size() <= kLocal) {
      if (!text.empty()) std::memcpy(storage_.local, text.data(), text.size());
      set_size(text.size());
    } else {
      make_outside(text, text.size());
    }
  }
  String(detail::At at, String&& other) noexcept : home_(home_bits(at.arena)) {
    if (other.arena() == at.arena) {
      steal(other);
    } else {
      assign(other.view());
    }
  }
  ~String() { free_own(); }

  // Assignment keeps this string's storage home.
  String& operator=(std::string_view text) { return assign(text); }
  String& operator=(const char* text) { return assign(std::string_view(text)); }
  String& operator=(const std::string& text) { return assign(std::string_view(text)); }
  String& operator=(const String& other) { return assign(other.view()); }
  String& operator=(String&& other) noexcept;
  String& assign(std::string_view text);
  String& append(std::string_view text);
  String& operator+=(std::string_view text) { return append(text); }
  String& operator+=(char c) { return append(std::string_view(&c, 1)); }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  void clear() noexcept { set_size(0); }

  std::size_t size() const noexcept { return is_local() ? local_size() : storage_.outside.size; }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept { return is_local() ? storage_.local : storage_.outside.data; }
  const char* c_str() const noexcept { return data(); }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](std::size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }

  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(view()); }
  std::string str() const { return std::string(view()); }
  bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
  bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
  std::size_t find(std::string_view text, std::size_t from = 0) const noexcept {
    return view().find(text, from);
  }
  std::size_t find(char c, std::size_t from = 0) const noexcept { return view().find(c, from); }
  std::string_view substr(std::size_t from, std::size_t n = std::string_view::npos) const {
    return view().substr(from, n);
  }

  // The longest text held inline.
  static constexpr std::size_t kLocal = 15;

  friend bool operator==(const String& a, const String& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const String& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const String& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend bool operator==(const String& a, const std::string& b) noexcept { return a.view() == b; }
  friend auto operator<=>(const String& a, const String& b) noexcept { return a.view() <=> b.view(); }
  friend auto operator<=>(const String& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::string operator+(const String& a, std::string_view b) {
    std::string out(a.view());
    out += b;
    return out;
  }
  friend std::string operator+(std::string_view a, const String& b) {
    std::string out(a);
    out += b.view();
    return out;
  }

 private:
  friend class Json;
  friend struct detail::Builder;

  // The top byte of `home_` tells the two forms apart: user-space addresses
  // leave it zero, so the arena's address fits beside it.
  static constexpr int kTagShift = 56;
  static constexpr std::uintptr_t kAddress = (std::uintptr_t{1} << kTagShift) - 1;
  static constexpr std::uintptr_t kLocalTag = std::uintptr_t{0x80} << kTagShift;
  static_assert(sizeof(std::uintptr_t) == 8, "the arena's address shares a word with the tag");

  static std::uintptr_t home_bits(detail::Arena* arena) noexcept {
    return reinterpret_cast<std::uintptr_t>(arena) | kLocalTag;
  }
  detail::Arena* arena() const noexcept { return reinterpret_cast<detail::Arena*>(home_ & kAddress); }
  bool is_local() const noexcept { return (home_ & kLocalTag) != 0; }
  std::size_t local_size() const noexcept { return (home_ >> kTagShift) & 0x7F; }
  // Gives back outside storage of its own (arena storage goes with the arena).
  void free_own() noexcept {
    if (!is_local() && arena() == nullptr) ::operator delete(storage_.outside.data);
  }
  char* bytes() noexcept { return is_local() ? storage_.local : storage_.outside.data; }
  std::size_t capacity() const noexcept { return is_local() ? kLocal : storage_.outside.capacity; }
  void set_size(std::size_t n) noexcept {
    if (is_local()) {
      home_ = (home_ & kAddress) | kLocalTag | (std::uintptr_t{n} << kTagShift);
    } else {
      storage_.outside.size = static_cast<std::uint32_t>(n);
    }
    bytes()[n] = '\0';
  }
  // Outside storage of `capacity` bytes (and the zero), holding `text`.
  void make_outside(std::string_view text, std::size_t capacity);
  // Takes `other`'s text, which must be inline or in this string's arena;
  // `other` is left empty.
  void steal(String& other) noexcept {
    storage_ = other.storage_;
    home_ = (home_ & kAddress) | (other.home_ & ~kAddress);
    other.storage_.local[0] = '\0';
    other.home_ = (other.home_ & kAddress) | kLocalTag;
  }

  struct Outside {
    char* data;
    std::uint32_t size;
    std::uint32_t capacity;
  };
  union Storage {
    char local[16];
    Outside outside;
  };
  Storage storage_{.local = {}};
  std::uintptr_t home_ = kLocalTag;
};

// An ordered list of values or members, held where its owner is.
template <class T>
class List {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  List() noexcept = default;
  List(std::initializer_list<T> items) : List(detail::At{nullptr}, items.begin(), items.size()) {}
  List(std::size_t n, const T& item) {
    reserve(n);
    for (std::size_t i = 0; i < n; ++i) emplace_back(item);
  }
  template <std::input_iterator It>
  List(It first, It last) {
    for (; first != last; ++first) emplace_back(*first);
  }
  List(const List& other) : List(detail::At{nullptr}, other.data_, other.size_) {}
  List(List&& other) noexcept : List(detail::At{nullptr}, std::move(other)) {}
  List(detail::At at, const T* items, std::size_t n);
  List(detail::At at, List&& other) noexcept : arena_(at.arena) {
    if (other.arena_ == at.arena) {
      steal(other);
    } else {
      copy_in(other.data_, other.size_);
    }
  }
  ~List() { destroy(); }

  // Assignment keeps this list's storage home.
  List& operator=(const List& other);
  List& operator=(List&& other) noexcept;
  List& operator=(std::initializer_list<T> items) { return *this = List(items); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  const T* cbegin() const noexcept { return data_; }
  const T* cend() const noexcept { return data_ + size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  // Checked: a position past the end is a broken invariant.
  T& at(std::size_t i) noexcept {
    if (i >= size_) detail::out_of_range(i, size_);
    return data_[i];
  }
  const T& at(std::size_t i) const noexcept {
    if (i >= size_) detail::out_of_range(i, size_);
    return data_[i];
  }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  void reserve(std::size_t n) {
    if (n > capacity_) grow_to(n);
  }
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  template <class... A>
  T& emplace_back(A&&... args);
  void pop_back() noexcept {
    --size_;
    if (arena_ == nullptr) data_[size_].~T();
  }
  void clear() noexcept;
  void resize(std::size_t n) {
    while (size_ > n) pop_back();
    reserve(n);
    while (size_ < n) emplace_back();
  }
  T* insert(const T* pos, T item);
  T* erase(const T* pos) { return erase(pos, pos + 1); }
  T* erase(const T* first, const T* last);

  friend bool operator==(const List& a, const List& b) noexcept {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a.data_[i] == b.data_[i])) return false;
    }
    return true;
  }

 private:
  friend class Json;
  friend struct detail::Builder;
  // Takes `other`'s storage, which must be in this list's arena.
  void steal(List& other) noexcept {
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  void grow_to(std::size_t n);
  void copy_in(const T* items, std::size_t n);
  // An arena's residents go with the arena; only storage of its own is
  // given back, element by element.
  void destroy() noexcept {
    if (data_ != nullptr && arena_ == nullptr) destroy_own();
  }
  void destroy_own() noexcept;

  T* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  detail::Arena* arena_ = nullptr;
};

class Json {
 public:
  using String = ostrel_json::String;
  using Array = List<Json>;
  using Member = ostrel_json::Member;
  using Object = List<Member>;

  Json() noexcept : scalar_{} {}
  Json(std::nullptr_t) noexcept : Json() {}
  Json(bool value) noexcept : scalar_{}, kind_(Kind::Bool) { scalar_.boolean = value; }
  // Every integer and floating type becomes a 64-bit float.
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) Json(T value)
  noexcept : scalar_{}, kind_(Kind::Number) { scalar_.number = static_cast<double>(value); }
  Json(std::string_view value) : kind_(Kind::String) { new (&string_) String(value); }
  Json(const std::string& value) : Json(std::string_view(value)) {}
  Json(const char* value) : Json(std::string_view(value)) {}
  Json(String value) noexcept : kind_(Kind::String) { new (&string_) String(std::move(value)); }
  Json(Array value) noexcept : kind_(Kind::Array) { new (&array_) Array(std::move(value)); }
  Json(Object value) noexcept : kind_(Kind::Object) { new (&object_) Object(std::move(value)); }
  // Any other pointer would silently become a Bool.
  Json(const void*) = delete;

  static Json array() { return Json(Array{}); }
  static Json array(std::initializer_list<Json> items) { return Json(Array(items)); }
  static Json object() { return Json(Object{}); }
  static Json object(std::initializer_list<Member> members);

  Json(const Json& other) : Json(detail::At{nullptr}, other) {}
  Json(Json&& other) noexcept : Json(detail::At{nullptr}, std::move(other)) {}
  // Built at `at`: a resident of that arena, or a value of its own.
  Json(detail::At at, const Json& other);
  Json(detail::At at, Json&& other) noexcept : kind_(other.kind_), resident_(at.arena != nullptr) {
    if (kind_ < Kind::String) {
      new (&scalar_) Scalar(other.scalar_, at.arena);
    } else if (other.storage_arena() == at.arena && (other.resident_ || at.arena == nullptr)) {
      // A resident within its arena, or a value of its own into another
      // place of its own: taken as it is.
      steal_payload(other);
    } else {
      move_across(at, other);
    }
  }
  // Assignment keeps this value's home: into a document it writes there.
  Json& operator=(const Json& other);
  Json& operator=(Json&& other) noexcept;
  ~Json() { destroy(); }

  Kind kind() const noexcept;
  bool is_null() const noexcept;
  bool is_bool() const noexcept;
  bool is_number() const noexcept;
  bool is_string() const noexcept;
  bool is_array() const noexcept;
  bool is_object() const noexcept;

  // Typed access: empty or null for a value of another kind.
  std::optional<bool> as_bool() const noexcept;
  std::optional<double> as_number() const noexcept;
  // The number rounded to a 32-bit float, the one reading of every float
  // field; empty for another kind, or when the rounding is not finite
  // (1e39 as well as 1e999).
  std::optional<float> as_f32() const noexcept;
  const String* as_string() const noexcept;
  String* as_string() noexcept;
  const Array* as_array() const noexcept;
  Array* as_array() noexcept;
  const Object* as_object() const noexcept;
  Object* as_object() noexcept;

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

  // Each place keeps its home.
  friend void swap(Json& a, Json& b) noexcept {
    Json held(detail::At{a.home()}, std::move(a));
    a = std::move(b);
    b = std::move(held);
  }

 private:
  friend struct detail::Builder;

  // The arena this value's storage is in, or null.
  detail::Arena* storage_arena() const noexcept;
  // Where edits of this value are built.
  detail::Arena* home() const noexcept { return resident_ ? storage_arena() : nullptr; }
  // Takes `other`'s payload as it stands, keeping this value's residence;
  // `other` becomes null in its own home.
  void take(Json& other) noexcept;
  void destroy() noexcept {
    if (resident_ || kind_ < Kind::String) return;
    destroy_payload();
  }
  void destroy_payload() noexcept;
  void copy_payload(detail::At at, const Json& other);
  void move_across(detail::At at, Json& other) noexcept;
  // Takes `other`'s payload of this value's kind, stored where this
  // value's will be.
  void steal_payload(Json& other) noexcept {
    switch (kind_) {
      case Kind::String:
        new (&string_) String(detail::At{other.string_.arena()}, std::string_view());
        string_.steal(other.string_);
        break;
      case Kind::Array:
        new (&array_) Array();
        array_.arena_ = other.array_.arena_;
        array_.steal(other.array_);
        break;
      default:
        new (&object_) Object();
        object_.arena_ = other.object_.arena_;
        object_.steal(other.object_);
        break;
    }
  }

  // A scalar's arena is the home of a resident null, boolean or number.
  struct Scalar {
    double number = 0;
    bool boolean = false;
    detail::Arena* arena = nullptr;

    // Field by field: a value just built on the stack is read back at the
    // widths it was written, which the processor forwards without a stall.
    Scalar(const Scalar& other, detail::Arena* home) noexcept
        : number(other.number), boolean(other.boolean), arena(home) {}
    Scalar() noexcept = default;
  };
  union {
    Scalar scalar_;
    String string_;
    Array array_;
    Object object_;
  };
  Kind kind_ = Kind{};
  // Stored inside an arena's block and owned by the document's top value;
  // such a value's storage is always in that same arena.
  bool resident_ = false;
};

inline Kind Json::kind() const noexcept {
  return kind_;
}
inline bool Json::is_null() const noexcept {
  return kind_ == Kind::Null;
}
inline bool Json::is_bool() const noexcept {
  return kind_ == Kind::Bool;
}
inline bool Json::is_number() const noexcept {
  return kind_ == Kind::Number;
}
inline bool Json::is_string() const noexcept {
  return kind_ == Kind::String;
}
inline bool Json::is_array() const noexcept {
  return kind_ == Kind::Array;
}
inline bool Json::is_object() const noexcept {
  return kind_ == Kind::Object;
}
inline std::optional<bool> Json::as_bool() const noexcept {
  if (kind_ != Kind::Bool) return std::nullopt;
  return scalar_.boolean;
}
inline std::optional<double> Json::as_number() const noexcept {
  if (kind_ != Kind::Number) return std::nullopt;
  return scalar_.number;
}
inline std::optional<float> Json::as_f32() const noexcept {
  if (kind_ != Kind::Number) return std::nullopt;
  return finite_f32(scalar_.number);
}
inline const String* Json::as_string() const noexcept {
  return kind_ == Kind::String ? &string_ : nullptr;
}
inline String* Json::as_string() noexcept {
  return kind_ == Kind::String ? &string_ : nullptr;
}
inline const Json::Array* Json::as_array() const noexcept {
  return kind_ == Kind::Array ? &array_ : nullptr;
}
inline Json::Array* Json::as_array() noexcept {
  return kind_ == Kind::Array ? &array_ : nullptr;
}
inline const Json::Object* Json::as_object() const noexcept {
  return kind_ == Kind::Object ? &object_ : nullptr;
}
inline Json::Object* Json::as_object() noexcept {
  return kind_ == Kind::Object ? &object_ : nullptr;
}

inline detail::Arena* Json::storage_arena() const noexcept {
  switch (kind_) {
    case Kind::String:
      return string_.arena();
    case Kind::Array:
      return array_.arena_;
    case Kind::Object:
      return object_.arena_;
    default:
      return scalar_.arena;
  }
}

// One member of an object: its key and its value.
struct Member {
  String first;
  Json second;

  template <class K, class V>
  requires(std::is_constructible_v<String, K&&>&& std::is_constructible_v<Json, V&&>)
      Member(K&& key, V&& value)
      : first(std::forward<K>(key)), second(std::forward<V>(value)) {}
  Member() = default;
  Member(const Member& other) = default;
  Member(Member&& other) noexcept = default;
  Member(detail::At at, std::string_view key, Json&& value) : first(at, key), second(at, std::move(value)) {}
  // A resident key with a null value.
  Member(detail::At at, std::string_view key) : first(at, key), second(at, Json()) {}
  Member(detail::At at, const Member& other) : first(at, other.first.view()), second(at, other.second) {}
  Member(detail::At at, Member&& other) noexcept
      : first(at, std::move(other.first)), second(at, std::move(other.second)) {}
  Member& operator=(const Member& other) = default;
  Member& operator=(Member&& other) noexcept = default;

  friend bool operator==(const Member& a, const Member& b) noexcept {
    return a.first == b.first && a.second == b.second;
  }
};

inline Json Json::object(std::initializer_list<Member> members) {
  return Json(Object(members));
}

template <class T>
template <class... A>
T& List<T>::emplace_back(A&&... args) {
  // Built where it lives when the arguments say so (a value of this type,
  // or a member's key and value), else made and then moved in.
  constexpr bool kDirect = std::is_constructible_v<T, detail::At, A&&...>;
  auto make = [&] {
    if constexpr (kDirect) {
      return T(detail::At{arena_}, std::forward<A>(args)...);
    } else {
      return T(detail::At{arena_}, T(std::forward<A>(args)...));
    }
  };
  if (size_ == capacity_) {
    // Built before growing: the arguments may lie in this list.
    T item = make();
    grow_to(std::size_t{size_} + 1);
    new (data_ + size_) T(detail::At{arena_}, std::move(item));
  } else if constexpr (kDirect) {
    new (data_ + size_) T(detail::At{arena_}, std::forward<A>(args)...);
  } else {
    new (data_ + size_) T(detail::At{arena_}, T(std::forward<A>(args)...));
  }
  return data_[size_++];
}

extern template class List<Json>;
extern template class List<Member>;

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

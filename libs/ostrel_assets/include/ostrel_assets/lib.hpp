#pragma once
// Decoded images, the image format dispatch and the path helpers used for
// paths written inside asset files.

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel_log/result.hpp"

namespace ostrel_assets {

using ostrel_log::Result;

// The largest width or height a decoder accepts.
inline constexpr std::uint32_t kMaxImageSide = 16384;

// An allocator whose new elements are left unwritten (default-initialised):
// a decoder writes every byte it keeps, so zero-filling first would only
// touch the memory twice.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

// Decoded bytes: a std::vector whose resize does not zero-fill.
using ByteBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// RGBA8, not premultiplied, rows from the top without gaps.
struct Image {
  ByteBuffer pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

namespace image {

// PNG or JPEG by their first bytes; failures carry "PNG: " or "JPEG: ".
Result<Image> decode(std::span<const std::uint8_t> bytes);

}  // namespace image

// Everything before the last "/" or "\"; empty when there is none.
std::string parent_dir(std::string_view path);

// base joined with relative (relative alone when base is empty or relative
// begins with "/"), split at "/" and "\", with empty and "." segments dropped
// and ".." removing the previous segment (never climbing above the start).
std::string resolve_path(std::string_view base, std::string_view relative);

}  // namespace ostrel_assets

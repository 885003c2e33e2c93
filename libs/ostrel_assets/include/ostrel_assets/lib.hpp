#pragma once
// Decoded images, the image format dispatch and the path helpers used for
// paths written inside asset files.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_log/result.hpp"

namespace ostrel_assets {

using ostrel_log::Result;

// The largest width or height a decoder accepts.
inline constexpr std::uint32_t kMaxImageSide = 16384;

// RGBA8, not premultiplied, rows from the top without gaps.
struct Image {
  std::vector<std::uint8_t> pixels;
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

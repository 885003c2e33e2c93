#pragma once
// PNG images of every colour type and bit depth, with tRNS and Adam7, to RGBA8.

#include <cstdint>
#include <span>

#include "ostrel_assets/lib.hpp"

namespace ostrel_assets::png {

// Failures are bare texts; image::decode adds "PNG: ".
Result<Image> decode(std::span<const std::uint8_t> bytes);

}  // namespace ostrel_assets::png

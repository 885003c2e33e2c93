// Arbitrary bytes through the image dispatch, mostly as PNG files.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common.hpp"
#include "ostrel_assets/lib.hpp"

// Feeds raw bytes to image::decode; success must give a picture of at least one pixel with exactly
// four bytes per pixel, and failure must give a message check_message accepts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = ostrel_assets::image::decode(std::span<const std::uint8_t>(data, size));
  if (result) {
    if (result->width < 1 || result->height < 1) std::abort();
    if (result->pixels.size() != std::size_t{result->width} * result->height * 4) std::abort();
  } else {
    assets_fuzz::check_message(result.error());
  }
  return 0;
}

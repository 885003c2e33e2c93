// Arbitrary bytes as JPEG files. Frames of more than 4 megapixels are left
// out: they are valid, and only their size (not their bytes) makes them slow.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common.hpp"
#include "ostrel_assets/jpeg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i + 9 <= size; ++i) {
    if (data[i] == 0xFF && data[i + 1] >= 0xC0 && data[i + 1] <= 0xC2) {
      std::uint32_t height = std::uint32_t{data[i + 5]} << 8 | data[i + 6];
      std::uint32_t width = std::uint32_t{data[i + 7]} << 8 | data[i + 8];
      if (std::uint64_t{width} * height > (1u << 22)) return 0;
    }
  }
  auto result = ostrel_assets::jpeg::decode(std::span<const std::uint8_t>(data, size));
  if (result) {
    if (result->pixels.size() != std::size_t{result->width} * result->height * 4) std::abort();
  } else {
    assets_fuzz::check_message(result.error());
  }
  return 0;
}

// Arbitrary zlib streams: never a crash, never more than the expected size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common.hpp"
#include "ostrel_assets/inflate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the expected size (up to 16 MiB).
  std::size_t expected = (std::size_t{data[0]} << 16 | std::size_t{data[1]} << 8) + 1;
  auto result =
      ostrel_assets::inflate::zlib_decompress(std::span<const std::uint8_t>(data + 2, size - 2), expected);
  if (result) {
    if (result->size() > expected) std::abort();
  } else {
    assets_fuzz::check_message(result.error());
  }
  return 0;
}

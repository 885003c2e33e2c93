// Arbitrary bytes as JPEG files, large frames included: a header alone costs
// nothing and scans are capped per file, so only the run's own limits bound
// the time and memory of a valid large picture (-timeout, -rss_limit_mb).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common.hpp"
#include "ostrel_assets/jpeg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = ostrel_assets::jpeg::decode(std::span<const std::uint8_t>(data, size));
  if (result) {
    if (result->pixels.size() != std::size_t{result->width} * result->height * 4) std::abort();
  } else {
    assets_fuzz::check_message(result.error());
  }
  return 0;
}

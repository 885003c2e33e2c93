#pragma once
// Test-only decodes with the reference libraries, to compare against.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_assets/lib.hpp"

namespace assets_test {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// libpng's classic API: expand, strip 16 bits by truncation, grey to RGB, add
// opaque alpha, no gamma. None when libpng rejects the file.
std::optional<ostrel_assets::Image> libpng_decode(const std::vector<std::uint8_t>& bytes);

// libjpeg to RGBA (JCS_EXT_RGBA), without fancy upsampling (like djpeg
// -nosmooth). None when libjpeg rejects the file.
std::optional<ostrel_assets::Image> libjpeg_decode(const std::vector<std::uint8_t>& bytes);

// zlib's compress2 at a level, with a strategy (Z_DEFAULT_STRATEGY etc.).
std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& data, int level, int strategy);

// A PNG file written by libpng from rows given in the file's own format;
// palette images get up to 16 entries (i * 16, 3, 200).
std::vector<std::uint8_t> libpng_encode(std::uint32_t width, std::uint32_t height, int bit_depth,
                                        int colour_type, bool interlaced,
                                        const std::vector<std::uint8_t>& raw_rows);

}  // namespace assets_test

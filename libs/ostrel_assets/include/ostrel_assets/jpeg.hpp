#pragma once
// JPEG images (baseline, extended sequential 8-bit and progressive Huffman
// coding; one or three components) to RGBA8.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ostrel_assets/lib.hpp"

namespace ostrel_assets::jpeg {

// Failures are bare texts; image::decode adds "JPEG: ".
Result<Image> decode(std::span<const std::uint8_t> bytes);

// ---- reconstruction from decoded coefficients ----

struct JpegComponent {
  // 64 per block in natural order, blocks_across x blocks_down blocks.
  std::vector<std::int16_t> coefficients;
  std::uint32_t h = 1;
  std::uint32_t v = 1;
  std::uint32_t quant_table = 0;
  std::uint32_t blocks_across = 0;
  std::uint32_t blocks_down = 0;
  std::int32_t dc_prediction = 0;
  std::uint8_t id = 0;
};

struct JpegFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t h_max = 1;
  std::uint32_t v_max = 1;
  std::uint32_t mcus_across = 0;
  std::uint32_t mcus_down = 0;
  bool progressive = false;
  std::vector<JpegComponent> components;
};

using QuantTable = std::array<std::uint16_t, 64>;  // natural order

// The samples of one component: blocks_across * 8 columns by blocks_down * 8
// rows, padding blocks included.
std::vector<std::uint8_t> idct_component(const JpegComponent& component, const QuantTable& quant);

// The picture of a frame: grey for one component; for three, RGB when an Adobe
// segment says transform 0 or the identifiers spell R, G, B, else YCbCr.
Image reconstruct(const JpegFrame& frame, const std::array<QuantTable, 4>& quant, bool adobe_seen,
                  std::uint8_t adobe_transform);

}  // namespace ostrel_assets::jpeg

#pragma once
// Reconstruction one row of MCUs at a time: `reconstruct` feeds it from the
// whole frame's coefficients, the decoder straight from a baseline scan.

#include <array>
#include <cstdint>
#include <vector>

#include "ostrel_assets/jpeg.hpp"

namespace ostrel_assets::jpeg {

class Reconstruction {
 public:
  // The frame (its components' sampling and identifiers) must outlive this.
  Reconstruction(const JpegFrame& frame, const std::array<QuantTable, 4>& quant, bool adobe_seen,
                 std::uint8_t adobe_transform);

  // MCU row `my`: for each component i, its v rows of blocks_across blocks
  // (64 coefficients each, natural order), row by row from rows[i].
  void mcu_row(std::uint32_t my, const std::int16_t* const* rows);

  Image take() { return std::move(image_); }

 private:
  enum class Mode { Grey, Rgb, YCbCr };
  struct Plane {
    const JpegComponent* component;
    alignas(16) float quant[64];
    std::size_t stride;
    std::vector<std::uint8_t> strip;
    std::vector<std::uint32_t> columns;  // pixel column -> plane column, when subsampled
    std::uint32_t shift;                 // 0: full width, 1: half width, else use `columns`
  };

  const JpegFrame& frame_;
  Mode mode_ = Mode::Grey;
  std::vector<Plane> planes_;
  Image image_;
};

}  // namespace ostrel_assets::jpeg

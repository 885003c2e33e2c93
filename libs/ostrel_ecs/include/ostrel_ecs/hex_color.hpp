#pragma once
// Hex colour texts ("#ff8800"), the one reader of every file that writes a
// colour so: any number of leading "#", then a base-16 number of at most 32
// bits (one leading "+" allowed), whose digit count gives its form. Red,
// green and blue are sRGB bytes, turned linear; alpha is taken as it is.

#include <cstdint>
#include <string_view>

#include "ostrel_log/result.hpp"
#include "ostrel_math/math.hpp"

namespace ostrel_ecs::component {

// The digit counts a reader takes: 6 (rgb) and 8 (rgba), and with
// ShortToo also 3 (one digit per channel, d giving d * 17).
enum class HexForms : std::uint8_t { SixOrEight, ShortToo };

// Failures quote the whole text: "'{}' is not a hex colour", or "'{}' is not
// a hex colour like #ff8800" for a count of digits no form has.
ostrel_log::Result<ostrel_math::Color> read_hex_color(std::string_view text,
                                                      HexForms forms = HexForms::SixOrEight);

}  // namespace ostrel_ecs::component

// The findings' message text: numbers read back exactly and never with an
// exponent, flags in hexadecimal, literal braces.

#include <gtest/gtest.h>

#include <limits>

#include "text.hpp"

namespace d3d11_standin {
namespace {

// Each entry formats while the table is built, then the text is compared. The float rows need the
// shortest digits that still read back: 0.1f gives 0.1, and 1e-7f gives 0.0000001 with no
// exponent. Negative zero keeps its sign, and doubled braces come out single.
TEST(MessageText, ArgumentsAreWrittenInPlace) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {format("MinLOD {} is above MaxLOD {}", 2.5f, 0.1f), "MinLOD 2.5 is above MaxLOD 0.1"},
      {format("depth range {}..{}", -0.0f, 1e-7f), "depth range -0..0.0000001"},
      {format("{} {}", 1e20, std::numeric_limits<float>::quiet_NaN()), "100000000000000000000 NaN"},
      {format("{} {}", std::numeric_limits<float>::infinity(), -std::numeric_limits<double>::infinity()),
       "inf -inf"},
      {format("flags 0x{:x} ({})", 0x2au, 42u), "flags 0x2a (42)"},
      {format("{} #{}: {}", "ID3D11Buffer", std::uint64_t{12}, std::string("bound")),
       "ID3D11Buffer #12: bound"},
      {format("{{literal}} {}", 'c'), "{literal} c"},
      {format("no arguments"), "no arguments"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Both calls have to end the process with this text on stderr. The first template has two
// placeholders for one argument; the second uses a width spec, which is refused.
TEST(MessageTextDeath, AMissingArgumentIsABrokenInvariant) {
  EXPECT_DEATH((void)format("{} and {}", 1), "bad message template");
  EXPECT_DEATH((void)format("{:08x}", 1), "bad message template");
}

}  // namespace
}  // namespace d3d11_standin

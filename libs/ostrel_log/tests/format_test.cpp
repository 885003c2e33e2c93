/*
 * Checks the text that formatting, shortest float output, error results and fatal exits produce.
 * Most cases sit in tables of actual against expected strings, so a new case is one more row.
 * Misuse that ends the process is checked with death tests.
 */
#include "ostrel_log/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel_log/fatal.hpp"
#include "ostrel_log/result.hpp"

namespace ostrel_log {
namespace {

// Shows that a type with a fmt member can be an argument for "{}"; its own format_to call appends
// to the same output.
struct Point {
  int x, y;
  void fmt(std::string& out) const { format_to(out, "({}, {})", x, y); }
};

TEST(Format, Placeholders) {
  struct Case {
    std::string got, want;
  };
  // The rows are formatted while the table is built, so a fatal format call would end the test
  // before any comparison. Numbers align right by default and text left, and zero padding goes
  // after the sign: -42 in width 5 gives "-0042".
  const Case cases[] = {
      {format("plain"), "plain"},
      {format("{} and {}", 1, "two"), "1 and two"},
      {format("{{}} {}", 3), "{} 3"},
      {format("{:08x}", 0xbeefu), "0000beef"},
      {format("{:08x}", 0x887A0005u), "887a0005"},
      {format("{:X}", 255), "FF"},
      {format("{:5}|{:<5}|{:^5}", 42, 42, "ab"), "   42|42   | ab  "},
      {format("{:05}", -42), "-0042"},
      {format("{:.2}", 3.14159), "3.14"},
      {format("{:.0}", 59.6f), "60"},
      {format("{} {}", true, 'c'), "true c"},
      {format("{}", std::string("owned")), "owned"},
      {format("{}", Point{1, -2}), "(1, -2)"},
      {format("{}", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {format("{}", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ShortestFloats) {
  struct Case {
    double value;
    // Picks the float overload. 0.1f needs only "0.1" to read back as a float, but widened to
    // double the same value takes 17 digits.
    bool as_float;
    std::string want;
  };
  const Case cases[] = {
      {0.1, false, "0.1"},
      {0.1f, true, "0.1"},
      {0.1f, false, "0.10000000149011612"},
      {1.0 / 3.0, false, "0.3333333333333333"},
      {1e-7, false, "0.0000001"},
      {1e21, false, "1000000000000000000000"},
      {1e39, false, "1000000000000000000000000000000000000000"},
      {-2.5, false, "-2.5"},
      {123456.0f, true, "123456"},
      {0.0, false, "0"},
      {-0.0, false, "-0"},
      {std::numeric_limits<double>::infinity(), false, "inf"},
      {-std::numeric_limits<double>::infinity(), false, "-inf"},
      {std::nan(""), false, "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    if (c.as_float) {
      write_shortest(out, static_cast<float>(c.value));
    } else {
      write_shortest(out, c.value);
    }
    EXPECT_EQ(out, c.want) << c.value;
  }
}

// EXPECT_DEATH runs the call in a child process and matches its stderr, so the abort does not end
// the test run.
TEST(Format, ArgumentMismatchIsFatal) {
  EXPECT_DEATH(format("{} {}", 1), "more placeholders than arguments");
  EXPECT_DEATH(format("{", 1), "unmatched");
}

TEST(Result, FailAndPrefix) {
  Result<int> r = fail("bad {} of {}", 3, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad 3 of x");
  // A fixed text is taken as it stands, braces and all.
  Result<int> literal = fail(std::string("expected '{}'"));
  EXPECT_EQ(literal.error(), "expected '{}'");
  // The context goes in front of the existing error, joined by ": ".
  auto passed_on = with_context("scenes/a.json", r);
  EXPECT_EQ(passed_on.error(), "scenes/a.json: bad 3 of x");
}

// The anchors require the message and its newline to be the whole of stderr.
TEST(Fatal, PrintsAndAborts) { EXPECT_DEATH(fatal("{} is broken", "World"), "^World is broken\n$"); }

}  // namespace
}  // namespace ostrel_log

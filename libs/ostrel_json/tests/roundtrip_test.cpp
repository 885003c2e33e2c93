/*
 * Writes numbers with Json's to_string() and checks them in two ways: parse() must read the text
 * back as the same value, and the digits must match a second converter, std::to_chars or the log
 * formatter. A fractional double that equals a float is written with the float's shorter digits,
 * so tests on doubles skip such values or expect those digits. Random numbers come from fixed
 * seeds, so a failure repeats.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "ostrel_json/json.hpp"
#include "ostrel_log/format.hpp"

namespace ostrel_json {
namespace {

double read_number(const std::string& text) {
  auto result = parse(text);
  if (!result || !result->is_number()) {
    ADD_FAILURE() << "not read as a number: " << text;
    return 0;
  }
  return *result->as_number();
}

bool positional(const std::string& text) {
  return text.find_first_of("eE") == std::string::npos;
}

TEST(JsonRoundTrip, EveryFloatReadsBackAsTheSameFloat) {
  std::mt19937_64 random(12345);
  int checked = 0;
  while (checked < 300000) {
    // A random bit pattern spreads the values over all exponents, tiny ones included. Infinities
    // and NaN are skipped without being counted.
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    if (!std::isfinite(f)) continue;
    ++checked;
    std::string text = Json(f).to_string();
    ASSERT_TRUE(positional(text)) << text;
    // The text holds just enough digits for a float: 0.1f is written 0.1, which reads as a
    // different double, so the result is narrowed before it is compared.
    ASSERT_EQ(static_cast<float>(read_number(text)), f) << text;
  }
}

// The writer's own shortest-digit search for 32-bit values must give the
// same text as the standard shortest conversion, whole binades at a time
// where values are common and by sampling elsewhere.
template <class F>
std::string reference(F f) {
  // Without an exponent the smallest doubles need more than 320 places after the point, so the
  // buffer has to be this wide.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

TEST(JsonRoundTrip, FloatDigitsMatchTheStandardShortest) {
  auto check = [](float f) {
    if (std::trunc(f) == f) return;  // whole numbers take the integer path
    ASSERT_EQ(Json(f).to_string(), reference(f)) << std::hexfloat << f;
  };
  for (float start : {0.5f, 1.0f, 64.0f, 0.0009765625f}) {
    std::uint32_t first = std::bit_cast<std::uint32_t>(start);
    // 2^23 patterns share one exponent, so this runs from start to just under twice start. The
    // step of 17 is odd, so the low bits vary.
    for (std::uint32_t bits = first; bits < first + (1u << 23); bits += 17) {
      check(std::bit_cast<float>(bits));
      check(-std::bit_cast<float>(bits));
    }
  }
  std::mt19937_64 random(99);
  for (int i = 0; i < 300000; ++i) {
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    if (std::isfinite(f)) check(f);
  }
}

TEST(JsonRoundTrip, DoubleDigitsMatchTheStandardShortest) {
  auto check = [](double x) {
    // Doubles equal to a float are left out because Json writes the float's digits: 0.1f held as a
    // double gives 0.1, but to_chars gives 0.10000000149011612.
    if (!std::isfinite(x) || std::trunc(x) == x || static_cast<double>(static_cast<float>(x)) == x) return;
    ASSERT_EQ(Json(x).to_string(), reference(x)) << std::hexfloat << x;
  };
  std::mt19937_64 random(123);
  for (int i = 0; i < 300000; ++i) {
    check(std::bit_cast<double>(random()));
    // Values of the size scenes hold, and short decimals read from text.
    check(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 80) - 90));
    check(static_cast<double>(random() % 2000000) / 1000.0 - 1000.0);
    check(static_cast<double>(static_cast<std::int64_t>(random() % 100000000)) * 1e-7);
  }
}

TEST(JsonRoundTrip, DigitsMatchTheLogFormatter) {
  std::mt19937_64 random(2024);
  for (int i = 0; i < 100000; ++i) {
    double x = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 100) - 80);
    if (random() & 1) x = -x;
    std::string expected;
    // A random 53-bit x is hardly ever a float, so the float digits are tested mainly by the
    // second check below, which writes f itself.
    float f = static_cast<float>(x);
    if (std::trunc(x) == x && std::fabs(x) < 1e15) {
      continue;  // written as an integer
    } else if (std::trunc(x) != x && static_cast<double>(f) == x) {
      ostrel_log::write_shortest(expected, f);
    } else {
      ostrel_log::write_shortest(expected, x);
    }
    ASSERT_EQ(Json(x).to_string(), expected) << std::hexfloat << x;
    std::string expected_float;
    ostrel_log::write_shortest(expected_float, f);
    if (std::isfinite(f) && std::trunc(f) != f) {
      ASSERT_EQ(Json(f).to_string(), expected_float) << f;
    }
  }
}

TEST(JsonRoundTrip, DoublesThatAreNotFloatsReadBackExactly) {
  std::mt19937_64 random(67890);
  int checked = 0;
  while (checked < 300000) {
    double x = std::bit_cast<double>(random());
    // A double equal to a float must be skipped: it is written with the float's digits, which need
    // not read back as the same double.
    if (!std::isfinite(x) || static_cast<double>(static_cast<float>(x)) == x) continue;
    ++checked;
    std::string text = Json(x).to_string();
    ASSERT_TRUE(positional(text)) << text;
    ASSERT_EQ(read_number(text), x) << text;
  }
}

TEST(JsonRoundTrip, WholeNumbersAndEntityValuesReadBackExactly) {
  std::mt19937_64 random(555);
  for (int i = 0; i < 100000; ++i) {
    // index + generation x 2^32, the way entities are stored as one number.
    std::uint64_t index = random() & 0xFFFFFFFF;
    std::uint64_t generation = random() & 0x1FFFFF;
    // 32 bits of index and 21 of generation make 53, the widest whole number a double always holds
    // exactly.
    double entity = static_cast<double>(index + (generation << 32));
    ASSERT_EQ(read_number(Json(entity).to_string()), entity);
    double whole =
        std::trunc(std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 64)));
    ASSERT_EQ(read_number(Json(whole).to_string()), whole);
    ASSERT_EQ(read_number(Json(-whole).to_string()), -whole);
  }
}

TEST(JsonRoundTrip, ShortDecimalsTakeTheFastPathCorrectly) {
  // Texts such as "12.345" read through the exact fast path; they must agree
  // with correctly rounded conversion.
  std::mt19937_64 random(4242);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t mantissa = random() % 10000000000000000ull;
    int decimals = static_cast<int>(random() % 23);
    std::string digits = std::to_string(mantissa);
    // Pads so that one digit stays before the point: 12 with 5 decimals becomes 000012, then
    // 0.00012. With 0 decimals the text ends in a point, which parse() accepts.
    if (static_cast<int>(digits.size()) <= decimals) digits.insert(0, decimals - digits.size() + 1, '0');
    std::string text =
        digits.substr(0, digits.size() - decimals) + "." + digits.substr(digits.size() - decimals);
    ASSERT_EQ(read_number(text), std::strtod(text.c_str(), nullptr)) << text;
    std::string exp = std::to_string(mantissa) + "e" + std::to_string(static_cast<int>(random() % 60) - 30);
    ASSERT_EQ(read_number(exp), std::strtod(exp.c_str(), nullptr)) << exp;
  }
}

TEST(JsonRoundTrip, DocumentsReadBackEqual) {
  Json doc;
  doc.set("name", "tab\there \"quoted\" \xc3\xa9 \x01");
  doc.set("numbers", Json::array({0.1f, 1.0 / 3.0, -0.0, 1e-300, 123456789.0, 9007199254740993.0}));
  doc.set("nested", Json::array({Json::object({{"a", Json::array()}, {"b", Json()}}), true}));
  for (bool pretty : {false, true}) {
    auto back = parse(doc.to_string(pretty));
    ASSERT_TRUE(back.has_value());
    // Texts are compared, not values: 0.1f is written 0.1 and reads back as the double nearest
    // 0.1, which is not 0.1f.
    EXPECT_EQ(back->to_string(), doc.to_string());
  }
}

}  // namespace
}  // namespace ostrel_json

/*
 * Feeds texts to parse() and checks either the value read or the exact message, line and column of
 * the error. Most tests run a table of inputs through one of two helpers: error_text() turns a
 * failure into one line to compare, and read() hands back the value. Others build large, deeply
 * nested or random texts in code, and take the expected number from strtod or from_chars where
 * rounding matters.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "ostrel_json/json.hpp"
#include "ostrel_log/format.hpp"

namespace ostrel_json {
namespace {

// Accepted input gives a text starting with "no error", so a row that expects an error fails and
// shows what was read.
std::string error_text(std::string_view input) {
  auto result = parse(input);
  if (result) return "no error, read " + result->to_string();
  return ostrel_log::format("{}", result.error());
}

Json read(std::string_view input) {
  auto result = parse(input);
  // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. After a refusal
  // the test goes on with a null value.
  EXPECT_TRUE(result.has_value()) << error_text(input);
  return result ? *result : Json();
}

TEST(JsonParse, Errors) {
  struct Case {
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {"", "line 1, column 1: unexpected end of text"},
      {"   ", "line 1, column 4: unexpected end of text"},
      {"\n\n", "line 3, column 1: unexpected end of text"},
      {"  true false", "line 1, column 8: unexpected text after the end of the JSON value"},
      {"nullx", "line 1, column 5: unexpected text after the end of the JSON value"},
      {"{} {}", "line 1, column 4: unexpected text after the end of the JSON value"},
      {"nul", "line 1, column 1: expected a value"},
      {"[tru]", "line 1, column 2: expected a value"},
      {"[1,fals", "line 1, column 4: expected a value"},
      {"@", "line 1, column 1: expected a value"},
      {"+1", "line 1, column 1: expected a value"},
      {".5", "line 1, column 1: expected a value"},
      {"[1,]", "line 1, column 4: expected a value"},
      {"[1 2]", "line 1, column 4: expected ',' or ']'"},
      {"[1", "line 1, column 3: expected ',' or ']'"},
      {"[", "line 1, column 2: unexpected end of text"},
      {"{\"a\":1,}", "line 1, column 8: expected a key in quotes"},
      {"{\"a\":1 \"b\":2}", "line 1, column 8: expected ',' or '}'"},
      {"{\"a\":1", "line 1, column 7: expected ',' or '}'"},
      {"{a:1}", "line 1, column 2: expected a key in quotes"},
      {"{", "line 1, column 2: expected a key in quotes"},
      {"{\"a\" 1}", "line 1, column 6: expected ':'"},
      {"{\"a\"", "line 1, column 5: expected ':'"},
      {"{\"a\":}", "line 1, column 6: expected a value"},
      {"1-2", "line 1, column 1: malformed number"},
      {"-.", "line 1, column 1: malformed number"},
      {"-", "line 1, column 1: malformed number"},
      {"1e", "line 1, column 1: malformed number"},
      {"1.2.3", "line 1, column 1: malformed number"},
      {"--1", "line 1, column 1: malformed number"},
      {"1e+", "line 1, column 1: malformed number"},
      {"[0, 1ee]", "line 1, column 5: malformed number"},
      {"\"abc", "line 1, column 5: unterminated string"},
      {"\"abc\\", "line 1, column 6: unexpected end of text"},
      {"\"a\tb\"", "line 1, column 3: control character in string"},
      {"\"a\nb\"", "line 1, column 3: control character in string"},
      {"\"\\x\"", "line 1, column 4: unknown escape in string"},
      {"\"\\u12\"", "line 1, column 4: short \\u escape"},
      {"\"\\u12\" ", "line 1, column 4: bad \\u escape"},
      {"\"\\u12", "line 1, column 4: short \\u escape"},
      {"\"\\uzzzz\"", "line 1, column 4: bad \\u escape"},
      {"\"\\ud83d\\u12\"", "line 1, column 10: short \\u escape"},
      {"\"\\ud83d\\u12x\"", "line 1, column 10: bad \\u escape"},
      {"\"\\ud83d\\u", "line 1, column 10: short \\u escape"},
      // Line and column: after "\r\n" the column counts from the byte after
      // the line feed; a two-byte character is one column.
      {"[1,\r\n2,]", "line 2, column 3: expected a value"},
      {"[\"\xc3\xa9\", x]", "line 1, column 7: expected a value"},
      {"{\n  \"a\": 1,\n  \"b\": 2 3", "line 3, column 10: expected ',' or '}'"},
      // A carriage return is a character of its line.
      {"\r\r@", "line 1, column 3: expected a value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.input), c.error) << "input: " << c.input;
  }
}

TEST(JsonParse, ErrorFields) {
  auto result = parse("{\n\"a\":1,\n\"b\" 2}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "expected ':'");
  EXPECT_EQ(result.error().line, 3u);
  EXPECT_EQ(result.error().column, 5u);
}

// In the first row the quote, a, b, the bad byte, c and d take columns 1 to 6, so the error lands
// on the closing quote at 7. In the overlong pair c0 can start no sequence and af is left alone,
// so they count as two.
TEST(JsonParse, InvalidUtf8) {
  struct Case {
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      // Reported where the plain run ends, not at the bad byte; the column
      // counts each ill-formed sequence before it as one character.
      {"\"ab\xff"
       "cd\"",
       "line 1, column 7: invalid UTF-8"},
      {"\"\x80\"", "line 1, column 3: invalid UTF-8"},
      {"\"\xc3\"", "line 1, column 3: invalid UTF-8"},
      {"\"\xc0\xaf\"", "line 1, column 4: invalid UTF-8"},          // overlong
      {"\"\xe0\x80\xaf\"", "line 1, column 5: invalid UTF-8"},      // overlong
      {"\"\xed\xa0\x80\"", "line 1, column 5: invalid UTF-8"},      // a surrogate
      {"\"\xf4\x90\x80\x80\"", "line 1, column 6: invalid UTF-8"},  // above U+10FFFF
      {"\"\xf8\x88\x80\x80\x80\"", "line 1, column 7: invalid UTF-8"},
      {"\"0123456789\xff"
       "0123456789\\n\"",
       "line 1, column 23: invalid UTF-8"},
      {"\"a\\n\xe2\x82\"", "line 1, column 6: invalid UTF-8"},
      // Cut short by the end of the input.
      {"\"\xe2\x82", "line 1, column 3: invalid UTF-8"},
      // Outside a string a non-ASCII byte cannot start a value.
      {"\xc3\xa9", "line 1, column 1: expected a value"},
      {"[\xff]", "line 1, column 2: expected a value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.input), c.error) << "input: " << c.input;
  }
  // Well-formed sequences of every length are accepted as they stand.
  std::string text = "\"\x7f \xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf\"";
  // The string holds U+007F and the first and last characters of two, three and four bytes, so a
  // wrong bound in the UTF-8 check shows here. substr drops the two quotes.
  EXPECT_EQ(*read(text).as_string(), text.substr(1, text.size() - 2));
}

TEST(JsonParse, ColumnCountsIllFormedSequencesAsOne) {
  // Each ill-formed sequence counts as one character, the way decoding with
  // replacement characters does: "\xe2\x82" is one, "\xff" one, "\xc3\xa9" one.
  EXPECT_EQ(error_text("\"\xe2\x82\xff\xc3\xa9\" x"), "line 1, column 5: invalid UTF-8");
  EXPECT_EQ(JsonError::at("\xe2\x82\xff\xc3\xa9x", "m", 5).column, 4u);
  EXPECT_EQ(JsonError::at("\xf0\x9f\x98\x80x", "m", 5).column, 3u);
  EXPECT_EQ(JsonError::at("\xf0\x9f\x98", "m", 3).column, 2u);
  // A surrogate written in UTF-8 breaks into three ill-formed sequences, since a0 may not follow
  // ed; hence column 4.
  EXPECT_EQ(JsonError::at("\xed\xa0\x80", "m", 3).column, 4u);
  // An offset past the end is taken as the end: two characters, then column 3.
  EXPECT_EQ(JsonError::at("ab", "m", 99).column, 3u);
  EXPECT_EQ(JsonError::at("a\nb", "m", 2).line, 2u);
  EXPECT_EQ(JsonError::at("a\nb", "m", 2).column, 1u);
}

// A byte order mark is skipped at the very start of the text alone, but it still takes up column 1
// in error positions. After a space, after a value or cut short it is an error, and inside a
// string it is kept as content.
TEST(JsonParse, ByteOrderMark) {
  EXPECT_EQ(read("\xEF\xBB\xBF{}"), Json::object());
  EXPECT_EQ(read("\xEF\xBB\xBF 1"), Json(1));
  EXPECT_EQ(error_text(" \xEF\xBB\xBF{}"), "line 1, column 2: expected a value");
  EXPECT_EQ(error_text("\xEF\xBB\xBF"), "line 1, column 2: unexpected end of text");
  EXPECT_EQ(error_text("\xEF\xBB"), "line 1, column 1: expected a value");
  EXPECT_EQ(error_text("{}\xEF\xBB\xBF"),
            "line 1, column 3: unexpected text after the end of the JSON value");
  EXPECT_EQ(*read("\"\xEF\xBB\xBF\"").as_string(), "\xEF\xBB\xBF");
}

TEST(JsonParse, NestingLimit) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok).has_value());
  EXPECT_EQ(error_text(std::string(129, '[') + std::string(129, ']')),
            "line 1, column 129: nested too deeply");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse(objects + "1" + std::string(128, '}')).has_value());
  // Each opening {"a": takes 5 columns, so 128 of them fill 640 and the next brace stands at 641.
  // An empty object counts as a level too.
  EXPECT_EQ(error_text(objects + "{}" + std::string(128, '}')), "line 1, column 641: nested too deeply");
  // Siblings do not add up.
  std::string siblings = "[" + std::string(127, '[') + std::string(127, ']') + "," + std::string(127, '[') +
                         std::string(127, ']') + "]";
  // Both branches reach depth 128, one outer bracket plus 127, so the depth must go down again
  // when a list closes.
  EXPECT_TRUE(parse(siblings).has_value());
  // A hostile run of brackets is refused without deep recursion.
  EXPECT_EQ(error_text(std::string(10'000'000, '[')), "line 1, column 129: nested too deeply");
  // A second brace stands where a key must be, so this fails at column 2 before depth matters.
  EXPECT_EQ(error_text(std::string(5'000'000, '{')), "line 1, column 2: expected a key in quotes");
}

TEST(JsonParse, Values) {
  EXPECT_EQ(read("null"), Json());
  EXPECT_EQ(read(" true "), Json(true));
  EXPECT_EQ(read("\t\r\nfalse\n"), Json(false));
  EXPECT_EQ(read("[]"), Json::array());
  EXPECT_EQ(read("[ ]"), Json::array());
  EXPECT_EQ(read("{ }"), Json::object());
  EXPECT_EQ(read(R"( [ 1 , "a" , [ ] , { "k" : null } ] )"),
            Json::array({1, "a", Json::array(), Json::object({{"k", Json()}})}));
  Json doc = read(R"({"name":"box","size":[1,2.5,-3],"tags":{"a":true}})");
  EXPECT_EQ(doc.to_string(), R"({"name":"box","size":[1,2.5,-3],"tags":{"a":true}})");
  // A large document reads back to the same text.
  std::string big = "[";
  for (int i = 0; i < 3000; ++i) {
    if (i) big += ',';
    big += ostrel_log::format(R"({{"id":{},"v":[{},0.5,"s{}"]}})", i, -i, i);
  }
  big += ']';
  EXPECT_EQ(read(big).to_string(), big);
}

TEST(JsonParse, RepeatedKeys) {
  EXPECT_EQ(read(R"({"a":1,"a":2})").to_string(), R"({"a":2})");
  EXPECT_EQ(read(R"({"a":1,"b":2,"a":3})").to_string(), R"({"a":3,"b":2})");
  EXPECT_EQ(read(R"({"a":1,"\u0061":[2]})").to_string(), R"({"a":[2]})");
  EXPECT_EQ(read(R"({"a":{"a":1,"a":2},"a":{"b":3}})").to_string(), R"({"a":{"b":3}})");
  EXPECT_EQ(read(R"({"a":1,"a\u0000":2})").as_object()->size(), 2u);

  // Large objects are indexed; the rule is the same.
  std::string text = "{";
  std::string expected = "{";
  for (int i = 0; i < 1000; ++i) {
    text += ostrel_log::format(R"("k{}":{},)", i, i);
    expected += ostrel_log::format(R"("k{}":{}{})", i, i % 7 == 0 ? i + 5000 : i, i == 999 ? "" : ",");
  }
  // Every seventh key comes again with 5000 added: k7 first holds 7 and ends as 5007, still in its
  // first place. k999 is written again with its own value to close the text without a trailing
  // comma.
  for (int i = 0; i < 1000; i += 7) text += ostrel_log::format(R"("k{}":{},)", i, i + 5000);
  text += R"("k999":999})";
  expected += "}";
  EXPECT_EQ(read(text).to_string(), expected);
  // Nested large objects keep their own indexes.
  std::string nested = "{";
  for (int i = 0; i < 40; ++i) nested += ostrel_log::format(R"("o{}":{{"x":1,"x":{}}},)", i, i);
  nested += R"("o0":0})";
  Json n = read(nested);
  EXPECT_EQ(n.as_object()->size(), 40u);
  EXPECT_EQ(n.get("o0")->to_string(), "0");
  EXPECT_EQ(n.get("o39")->to_string(), R"({"x":39})");
}

TEST(JsonParse, HostileDocumentsStayLinear) {
  // Each of these would take minutes if any step were quadratic.
  std::string keys = "{";
  for (int i = 0; i < 200000; ++i) keys += "\"a\":1,";
  keys += "\"a\":2}";
  EXPECT_EQ(read(keys).to_string(), R"({"a":2})");

  std::string distinct = "{";
  for (int i = 0; i < 200000; ++i) distinct += ostrel_log::format(R"("{}":{},)", i, i);
  // The second pass gives each key the value 0, so 200000 lookups hit an object that already holds
  // 200000 members; with "end" the size is 200001.
  for (int i = 0; i < 200000; ++i) distinct += ostrel_log::format(R"("{}":0,)", i);
  distinct += "\"end\":0}";
  Json d = read(distinct);
  EXPECT_EQ(d.as_object()->size(), 200001u);
  EXPECT_EQ(d.get("199999")->to_string(), "0");

  std::string huge(20'000'000, 'x');
  EXPECT_EQ(read("\"" + huge + "\"").as_string()->size(), huge.size());
  std::string digits(5'000'000, '1');
  EXPECT_EQ(read(digits).as_number(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(read("0." + digits).as_number(), 0.11111111111111111);
}

TEST(JsonParse, Strings) {
  struct Case {
    std::string input;
    std::string text;
  };
  // A surrogate pair joins into one character: d83d and de00 give U+1F600. A surrogate without its
  // partner becomes U+FFFD, and what follows is read on its own, so in d83d d83d de00 the first is
  // replaced and the other two still pair up. The zero byte is built with a count because a plain
  // literal would end there.
  const Case cases[] = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\n")", "\xef\xbf\xbd\n"},
      {"\"\x7f\"", "\x7f"},
      {"\"long plain run with \\n one escape and \xc3\xa9 after it, then more text\"",
       "long plain run with \n one escape and \xc3\xa9 after it, then more text"},
  };
  for (const Case& c : cases) {
    Json v = read(c.input);
    ASSERT_TRUE(v.is_string()) << c.input;
    EXPECT_EQ(*v.as_string(), c.text) << c.input;
  }
}

TEST(JsonParse, Numbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* input;
    double value;
  };
  // The reader takes more than strict JSON here: leading zeros, "1." and "-.5". 9007199254740993
  // is 2^53 + 1, halfway between two doubles, and goes to the one with the even mantissa,
  // 9007199254740992. Too large gives infinity and too small gives zero, neither of them an error.
  const Case cases[] = {
      {"0", 0.0},
      {"7", 7.0},
      {"-3", -3.0},
      {"007", 7.0},
      {"1.", 1.0},
      {"-.5", -0.5},
      {"1E+2", 100.0},
      {"1e2", 100.0},
      {"1e-2", 0.01},
      {"2.5e-3", 0.0025},
      {"0.1", 0.1},
      {"0.3333333333333333", 1.0 / 3.0},
      {"123456789012345678", 123456789012345678.0},
      {"9007199254740993", 9007199254740992.0},  // ties to even
      {"9007199254740995", 9007199254740996.0},
      {"18446744073709551615", 18446744073709551616.0},
      {"0.000000000000000000000000000001", 1e-30},
      {"1e22", 1e22},
      {"1e23", 1e23},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e99999999999999999999", inf},
      {"123e-400", 0.0},
      {"0e99999999999", 0.0},
      {"1.5e+0", 1.5},
      {"-0.0", -0.0},
      {"-.0e5", -0.0},
  };
  for (const Case& c : cases) {
    Json v = read(c.input);
    ASSERT_TRUE(v.is_number()) << c.input;
    double got = *v.as_number();
    EXPECT_EQ(got, c.value) << c.input;
    // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.input;
  }
  // Digit runs of every length, at every offset, with every kind of end.
  const std::string digits = "9876543210123456789012345";
  // Up to 19 of these digits fit in 64 bits and 20 or more do not, so the lengths 1 to 25 cross
  // that line. The padding of 0 to 7 spaces shifts where the number starts in the text.
  for (std::size_t length = 1; length <= digits.size(); ++length) {
    for (const char* after : {"]", ",0]", " ]", "e1]", ".25]", "\n]"}) {
      for (std::size_t pad = 0; pad < 8; ++pad) {
        std::string number = digits.substr(0, length) + after;
        std::string text = "[" + std::string(pad, ' ') + number;
        Json v = read(text);
        ASSERT_TRUE(v.is_array()) << text;
        // strtod stops at the first character that is not part of the number, so it can be given
        // the tail as well: 98e1] reads as 980.
        EXPECT_EQ((*v.as_array())[0].as_number(), std::strtod(number.c_str(), nullptr)) << text;
      }
    }
  }

  Json small = read("-1e-400");
  EXPECT_EQ(*small.as_number(), 0.0);
  EXPECT_TRUE(std::signbit(*small.as_number()));
  // Written back, a non-finite number is null, and null reads as Null.
  EXPECT_EQ(read(read("[1e400]").to_string()), Json::array({Json()}));
}

TEST(JsonParse, NumbersAs32BitFloatsMustStayFinite) {
  const float most = std::numeric_limits<float>::max();
  struct Case {
    const char* input;
    std::optional<float> value;
  };
  // 1e39 is a finite double but too large for a float, so as_f32() gives nothing; 1e999 is already
  // infinite as a double. A string holding a number is still no number.
  const Case cases[] = {
      {"0.5", 0.5f},
      {"-2", -2.0f},
      {"3.4028234e38", most},  // rounds down to the largest float
      {"-3.4028234e38", -most},
      {"1e-50", 0.0f},  // underflow is a value, not an error
      {"3.5e38", std::nullopt},
      {"1e39", std::nullopt},
      {"-1e39", std::nullopt},
      {"1e999", std::nullopt},
      {"-1e999", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.input).as_f32(), c.value) << c.input;
  }
  // JSON text has no way to write NaN, so the conversion is called directly.
  EXPECT_EQ(finite_f32(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

}  // namespace
}  // namespace ostrel_json

namespace {

// Quotients m / 10^k are rounded from a multiplication; they must be the
// correctly rounded doubles the standard reader gives, for every size of m
// and k, with and without a fractional part written out.
TEST(JsonParse, ShortNumbersRoundCorrectly) {
  std::mt19937_64 random(9);
  for (int i = 0; i < 300000; ++i) {
    const int bits = 1 + static_cast<int>(random() % 53);
    // bits is 1 to 53, so the shift is at most 63 and m fits a double exactly. Setting the lowest
    // bit keeps m from being zero.
    std::uint64_t m = (random() >> (64 - bits)) | 1;
    if (i % 7 == 0) m = (std::uint64_t{1} << 53) - (random() % 1000);  // the largest mantissas
    // 10^22 is the largest power of ten that a double holds exactly, so up to here m / 10^k
    // divides two exact numbers and is rounded once.
    const int k = 1 + static_cast<int>(random() % 22);
    std::string text = std::to_string(m);
    // For m = 12345 and k = 2 the text is 12345e-2 or 123.45. For m = 12 and k = 5 there are too
    // few digits to put a point among them, so three zeros are added: 0.00012.
    if (i % 2 == 0) {
      text += "e-" + std::to_string(k);
    } else if (static_cast<std::size_t>(k) < text.size()) {
      text.insert(text.size() - static_cast<std::size_t>(k), ".");
    } else {
      text = "0." + std::string(static_cast<std::size_t>(k) - text.size(), '0') + text;
    }
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    auto parsed = ostrel_json::parse(text);
    ASSERT_TRUE(parsed) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*parsed->as_number()), std::bit_cast<std::uint64_t>(expected))
        << text;
  }
}

}  // namespace

/*
 * Checks the text that Json writes and how its values are read, changed and compared. The
 * JsonWrite tests build values, turn them into text with to_string, write, fmt or write_string and
 * compare it in full, in the compact and the pretty layout. The JsonValue tests work through get,
 * set and the as_ functions, and often compare the written text to see the effect of a change, so
 * they rely on the writer too. The tests share no state: sample() builds a fresh value at each
 * call.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ostrel_json/json.hpp"
#include "ostrel_log/format.hpp"

namespace ostrel_json {
namespace {

struct NumberCase {
  double value;
  const char* text;
};

// A fraction that is exactly a float gets the shorter float digits: 0.1f widened to double must
// give "0.1", not "0.10000000149011612". Large whole numbers differ: 2^60 is exactly a float too,
// but keeps the double's digits and ends in zeros. Both zeros give "0"; infinities and NaN have no
// JSON number, so they give null.
TEST(JsonWrite, NumberTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-2.0, "-2"},
      {5.0, "5"},
      {-3.0, "-3"},
      {0.5, "0.5"},
      {-0.5, "-0.5"},
      {999999999999999.0, "999999999999999"},
      {-999999999999999.0, "-999999999999999"},
      {1000000000000000.5, "1000000000000000.5"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {static_cast<double>(0.1f), "0.1"},
      {static_cast<double>(1.0f / 3.0f), "0.33333334"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {std::ldexp(1.0, -30), "0.0000000009313226"},
      {1e21, "1000000000000000000000"},
      {1.5, "1.5"},
      {123.25, "123.25"},
      {-0.000123, "-0.000123"},
      // Large whole numbers keep all their 64-bit digits: entity values
      // (index + generation x 2^32) must read back as the same entity.
      {9007199254740992.0, "9007199254740992"},
      {4294967296.0 * 7 + 12, "30064771084"},
      {4294967296.0 * 300000 + 5, "1288490188800005"},
      {std::ldexp(1.0, 60), "1152921504606847000"},
      {1e20, "100000000000000000000"},
      {inf, "null"},
      {-inf, "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const NumberCase& c : cases) {
    // The streamed value tells which row failed, since the rows share this one check.
    EXPECT_EQ(Json(c.value).to_string(), c.text) << "value " << c.value;
  }
}

TEST(JsonWrite, LargeNumbersArePositional) {
  EXPECT_EQ(Json(1e300).to_string(), "1" + std::string(300, '0'));
  // The largest double: its shortest digits, then zeros, no exponent.
  std::string max = Json(std::numeric_limits<double>::max()).to_string();
  // 17 digits and 292 zeros make up the 309 digits of a number near 1.8e308.
  EXPECT_EQ(max, "17976931348623157" + std::string(292, '0'));
  // The smallest subnormal.
  std::string min = Json(std::numeric_limits<double>::denorm_min()).to_string();
  // The value is about 4.94e-324; a single 5 in decimal place 324 is enough to read it back.
  EXPECT_EQ(min, "0." + std::string(323, '0') + "5");
}

TEST(JsonWrite, Scalars) {
  EXPECT_EQ(Json().to_string(), "null");
  EXPECT_EQ(Json(nullptr).to_string(), "null");
  EXPECT_EQ(Json(true).to_string(), "true");
  EXPECT_EQ(Json(false).to_string(), "false");
  EXPECT_EQ(Json(42).to_string(), "42");
  EXPECT_EQ(Json(std::uint64_t{7}).to_string(), "7");
  EXPECT_EQ(Json(0.25f).to_string(), "0.25");
  // A string literal decays to a pointer, which C++ converts to bool in preference to a string
  // class, so this guards against text becoming true.
  EXPECT_EQ(Json("hi").to_string(), "\"hi\"");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string text;
    const char* written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a/b", R"("a/b")"},
      {"\t\n\r", R"("\t\n\r")"},
      {"\b", R"("\u0008")"},
      {"\f", R"("\u000c")"},
      {"\x1f", R"("\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"tab\there, feed\f, \xc3\xa9", "\"tab\\there, feed\\u000c, \xc3\xa9\""},
      // Escapes at every offset of the eight-byte blocks.
      {"0123456\"89abcdef\\", R"("0123456\"89abcdef\\")"},
      {"01234567\n", R"("01234567\n")"},
      {"0123456789abcdefghijklmnop", R"("0123456789abcdefghijklmnop")"},
      {"\xf0\x9f\x98\x80 smile", "\"\xf0\x9f\x98\x80 smile\""},
  };
  for (const Case& c : cases) {
    // Starting with text in the buffer shows that write_string appends and does not overwrite.
    std::string out = "prefix";
    write_string(c.text, out);
    EXPECT_EQ(out, std::string("prefix") + c.written);
  }
}

TEST(JsonWrite, StringEscapesAnyControlByteAnywhere) {
  for (int byte = 0; byte < 0x20; ++byte) {
    // Twenty characters are two full blocks of eight and a tail of four, so the control byte
    // visits both the blocks and the remainder.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'x');
      text[at] = static_cast<char>(byte);
      std::string out;
      write_string(text, out);
      std::string escaped = byte == '\t'   ? "\\t"
                            : byte == '\n' ? "\\n"
                            : byte == '\r' ? "\\r"
                                           : ostrel_log::format("\\u{:04x}", byte);
      EXPECT_EQ(out, "\"" + std::string(at, 'x') + escaped + std::string(19 - at, 'x') + "\"");
    }
  }
}

// Builds {"a":1,"b":[1,2],"c":{"d":[]}}, with a nested object and an empty array for the layout
// tests. The first set on v, a null value, turns it into an object.
Json sample() {
  Json c = Json::object();
  c.set("d", Json::array());
  Json v;
  v.set("a", 1);
  v.set("b", Json::array({1, 2}));
  v.set("c", std::move(c));
  return v;
}

TEST(JsonWrite, CompactLayout) {
  EXPECT_EQ(sample().to_string(), R"({"a":1,"b":[1,2],"c":{"d":[]}})");
  EXPECT_EQ(Json::array({Json(), true, "x", Json::object()}).to_string(), R"([null,true,"x",{}])");
  std::string out;
  sample().fmt(out);
  EXPECT_EQ(out, R"({"a":1,"b":[1,2],"c":{"d":[]}})");
  EXPECT_EQ(ostrel_log::format("got {}", Json::array({1, 2})), "got [1,2]");
  // A string value keeps its quotes here, because format prints the JSON text and not the bare
  // string.
  EXPECT_EQ(ostrel_log::format("got {}", Json("s")), "got \"s\"");
}

// Pretty text indents by two spaces a level. Short arrays of numbers, booleans and nulls stay on
// one line; a string, object or array among the elements puts each element on its own line. Empty
// containers stay closed.
TEST(JsonWrite, PrettyLayout) {
  EXPECT_EQ(sample().to_string(true),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [1, 2],\n"
            "  \"c\": {\n"
            "    \"d\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(Json::array({1, 2, 3}).to_string(true), "[1, 2, 3]");
  EXPECT_EQ(Json::array({Json(), false, 0.5}).to_string(true), "[null, false, 0.5]");
  EXPECT_EQ(Json::array({1, "a"}).to_string(true), "[\n  1,\n  \"a\"\n]");
  EXPECT_EQ(Json::array({Json::array({1})}).to_string(true), "[\n  [1]\n]");
  EXPECT_EQ(Json::array({Json::object()}).to_string(true), "[\n  {}\n]");
  EXPECT_EQ(Json::array().to_string(true), "[]");
  EXPECT_EQ(Json::object().to_string(true), "{}");

  // Sixteen elements is the longest array kept on one line; the seventeenth breaks it up.
  Json::Array sixteen(16, Json(7));
  std::string line = "[7";
  for (int i = 1; i < 16; ++i) line += ", 7";
  EXPECT_EQ(Json(sixteen).to_string(true), line + "]");
  Json::Array seventeen(17, Json(7));
  std::string lines = "[\n  7";
  for (int i = 1; i < 17; ++i) lines += ",\n  7";
  EXPECT_EQ(Json(seventeen).to_string(true), lines + "\n]");
}

TEST(JsonWrite, AppendsToTheCallersText) {
  std::string out = "[";
  Json::array({1, "a"}).write(out, false);
  out += ',';
  write_string("b", out);
  EXPECT_EQ(out, R"([[1,"a"],"b")");
  // The text may be a part of the buffer it is appended to.
  std::string self = "abc\"";
  self.reserve(4);
  // Source and destination are the same string: the result is its original four characters
  // followed by their quoted and escaped form.
  write_string(self, self);
  EXPECT_EQ(self, "abc\"\"abc\\\"\"");
  // Many small values appended to one large text: each append costs its
  // own size, not the text's (this would take minutes otherwise).
  std::string big(1 << 20, ' ');
  for (int i = 0; i < 200000; ++i) Json(i).write(big, false);
  // Digits written for 0 to 199999: 10 + 180 + 2700 + 36000 + 450000 + 600000 = 1088890.
  EXPECT_EQ(big.size(), (1u << 20) + 1088890u);
  EXPECT_EQ(big.substr(big.size() - 6), "199999");
}

TEST(JsonWrite, PrettyNestedDepth) {
  Json inner;
  inner.set("k", Json::array({"x", Json::array({1, 2})}));
  Json outer = Json::array({inner});
  EXPECT_EQ(outer.to_string(true),
            "[\n"
            "  {\n"
            "    \"k\": [\n"
            "      \"x\",\n"
            "      [1, 2]\n"
            "    ]\n"
            "  }\n"
            "]");
  // A caller writing a nested value passes its depth.
  std::string out;
  // At depth 2 the element is indented by (2 + 1) x 2 = 6 spaces and the closing bracket by 4. The
  // opening bracket gets no indent, as the caller has already placed it.
  Json::array({"x"}).write(out, true, 2);
  EXPECT_EQ(out, "[\n      \"x\"\n    ]");
}

TEST(JsonValue, SetAndGet) {
  Json v;
  v.set("a", 1);
  EXPECT_EQ(v.to_string(), R"({"a":1})");
  v.set("b", 2);
  // Setting an existing key replaces its value in place, so "a" stays ahead of "b".
  v.set("a", "again");
  EXPECT_EQ(v.to_string(), R"({"a":"again","b":2})");
  // ASSERT ends the test on a null pointer, which the lines below would dereference.
  ASSERT_NE(v.get("b"), nullptr);
  EXPECT_EQ(v.get("b")->as_number(), 2.0);
  EXPECT_EQ(v.get("c"), nullptr);
  EXPECT_EQ(v.get(""), nullptr);
  *v.get("b") = true;
  EXPECT_EQ(v.to_string(), R"({"a":"again","b":true})");

  // Lookup returns the first of two members that share a key.
  Json dup(Json::Object{{"k", 1}, {"k", 2}});
  EXPECT_EQ(dup.get("k")->as_number(), 1.0);
  // Only the first "k" changes; the second stays in the object.
  dup.set("k", 3);
  EXPECT_EQ(dup.to_string(), R"({"k":3,"k":2})");

  // Keys compare byte for byte.
  Json keys;
  // The explicit length keeps the NUL inside the key; without it the key would end after "a".
  keys.set(std::string_view("a\0b", 3), 1);
  EXPECT_EQ(keys.get("a"), nullptr);
  EXPECT_NE(keys.get(std::string_view("a\0b", 3)), nullptr);

  // Non-objects: get finds nothing, set replaces the value by an object.
  for (Json other : {Json(), Json(5), Json("s"), Json::array({1, 2}), Json(true)}) {
    EXPECT_EQ(other.get("a"), nullptr);
    other.set("a", 9);
    EXPECT_EQ(other.to_string(), R"({"a":9})");
  }
}

TEST(JsonValue, SetWithValueFromItself) {
  Json v;
  v.set("a", Json::array({1, 2}));
  // The new value comes from inside v, whose members may move when "b" is added; it must arrive as
  // it was before the call.
  v.set("b", *v.get("a"));
  EXPECT_EQ(v.to_string(), R"({"a":[1,2],"b":[1,2]})");
  Json arr = Json::array({Json::array({3})});
  // set turns the array into an object, yet "x" must hold the old array.
  arr.set("x", arr);
  EXPECT_EQ(arr.to_string(), R"({"x":[[3]]})");
  Json self = Json::array({Json::array({4})});
  // The source is an element of the array being replaced, so it must be taken before that array is
  // released.
  self = (*self.as_array())[0];
  EXPECT_EQ(self.to_string(), "[4]");
  // Moving a part of a value over the whole value.
  Json tree;
  tree.set("keep", Json::array({"deep", Json::object({{"x", 1}})}));
  tree = std::move(*tree.get("keep"));
  EXPECT_EQ(tree.to_string(), R"(["deep",{"x":1}])");
}

// whole tells whether the number is exactly value. Otherwise value is the nearest usable result:
// fractions are cut (3.5 gives 3), negatives, NaN and non-numbers give 0, and too large numbers
// give UINT64_MAX. 2^64 itself counts as whole, matching UINT64_MAX rounded to a double.
// 18446744073709549568 is 2^64 - 2048, the largest double below it.
TEST(JsonValue, AsU64) {
  struct Case {
    Json value;
    bool whole;
    std::uint64_t number;
  };
  const double two64 = 18446744073709551616.0;
  const Case cases[] = {
      {Json(3.0), true, 3},
      {Json(3.5), false, 3},
      {Json(0.0), true, 0},
      {Json(-0.0), true, 0},
      {Json(-1.0), false, 0},
      {Json(-0.5), false, 0},
      {Json(0.999), false, 0},
      {Json("3"), false, 0},
      {Json(), false, 0},
      {Json(true), false, 0},
      {Json::array({1}), false, 0},
      {Json(two64), true, UINT64_MAX},
      {Json(two64 * 2), false, UINT64_MAX},
      {Json(std::numeric_limits<double>::infinity()), false, UINT64_MAX},
      {Json(-std::numeric_limits<double>::infinity()), false, 0},
      {Json(std::numeric_limits<double>::quiet_NaN()), false, 0},
      {Json(18446744073709549568.0), true, 18446744073709549568ull},
      {Json(4294967296.0 * 3 + 1), true, (std::uint64_t{3} << 32) + 1},
  };
  for (const Case& c : cases) {
    Json::U64 r = c.value.as_u64();
    EXPECT_EQ(r.whole, c.whole) << c.value.to_string();
    EXPECT_EQ(r.value, c.number) << c.value.to_string();
  }
}

TEST(JsonValue, KindsAccessAndEquality) {
  EXPECT_EQ(Json().kind(), Kind::Null);
  // Pins the numeric value of the kind, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(Json::object().kind()), 5);
  EXPECT_EQ(Json(true).as_bool(), true);
  // The as_ functions don't convert between kinds: a mismatch gives nullopt or a null pointer.
  EXPECT_EQ(Json(1).as_bool(), std::nullopt);
  EXPECT_EQ(Json("1").as_number(), std::nullopt);
  EXPECT_EQ(Json(1).as_string(), nullptr);
  EXPECT_EQ(Json(1).as_array(), nullptr);
  EXPECT_EQ(Json::array().as_object(), nullptr);
  EXPECT_EQ(*Json(std::string("abc")).as_string(), "abc");
  EXPECT_EQ(*Json(std::string_view("abc")).as_string(), "abc");

  Json a = sample();
  Json b = a;  // a deep copy
  EXPECT_EQ(a, b);
  // Changes the nested object of the copy; a must keep its own.
  b.get("c")->set("d", 1);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.get("c")->to_string(), R"({"d":[]})");
  EXPECT_NE(Json(1), Json("1"));
  // Numbers compare as doubles do: NaN differs from itself and the two zeros are equal. Objects
  // also compare by member order, as the last check shows.
  EXPECT_NE(Json(std::nan("")), Json(std::nan("")));
  EXPECT_EQ(Json(0.0), Json(-0.0));
  EXPECT_NE(Json(Json::Object{{"a", 1}, {"b", 2}}), Json(Json::Object{{"b", 2}, {"a", 1}}));

  Json moved = std::move(a);
  // "c" in b is still an object after the set above, so the moved value is compared with a fresh
  // sample().
  EXPECT_EQ(moved, b.get("c")->is_object() ? sample() : Json());
}

}  // namespace
}  // namespace ostrel_json

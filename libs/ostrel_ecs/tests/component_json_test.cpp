// Components to and from JSON: the value readers, the component reader and
// the registry's to_json / apply_json / remove.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "ostrel_ecs/component.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/log.hpp"
#include "test_types.hpp"

namespace ecs_test {

using ostrel_ecs::Entity;
using ostrel_math::Color;
using ostrel_math::Quat;
using ostrel_math::Vec2;
using ostrel_math::Vec3;
using ostrel_math::Vec4;

// The defaults of 10 let the tests tell a freshly inserted Lamp from one that was edited in place.
struct Lamp {
  Color color;
  float intensity = 10;
  float range = 10;
};

// Has a field for each FieldKind, declared in the order of the enum. EveryKindRoundTrips relies on
// that order when it compares the registered kinds.
struct Every {
  bool b = false;
  std::int32_t i = 0;
  std::uint32_t u = 0;
  float f = 0;
  Vec2 v2;
  Vec3 v3;
  Vec4 v4;
  Quat q;
  Color c;
  std::string s;
  Entity e;
};

// No fields, but a default of its own.
struct Marker {
  int mesh = 7;
};

// Written by its own writer.
struct Shape {
  float radius = 1;
};

}  // namespace ecs_test

using ostrel_ecs::field;

template <>
struct ostrel_ecs::Component<ecs_test::Lamp> {
  // The component's name is the last part of the path: the tests look this one up as 'Lamp',
  // without 'lights'.
  static constexpr std::string_view path = "ecs_test::lights::Lamp";
  static constexpr bool saved = true;
  static constexpr Field<ecs_test::Lamp> fields[] = {
      field<&ecs_test::Lamp::color>("color"),
      field<&ecs_test::Lamp::intensity>("intensity"),
      field<&ecs_test::Lamp::range>("range"),
  };
};
template <>
struct ostrel_ecs::Component<ecs_test::Every> {
  static constexpr std::string_view path = "ecs_test::Every";
  static constexpr bool saved = true;
  static constexpr Field<ecs_test::Every> fields[] = {
      field<&ecs_test::Every::b>("b"),   field<&ecs_test::Every::i>("i"),   field<&ecs_test::Every::u>("u"),
      field<&ecs_test::Every::f>("f"),   field<&ecs_test::Every::v2>("v2"), field<&ecs_test::Every::v3>("v3"),
      field<&ecs_test::Every::v4>("v4"), field<&ecs_test::Every::q>("q"),   field<&ecs_test::Every::c>("c"),
      field<&ecs_test::Every::s>("s"),   field<&ecs_test::Every::e>("e"),
  };
};
template <>
struct ostrel_ecs::Component<ecs_test::Marker> {
  static constexpr std::string_view path = "ecs_test::Marker";
  static constexpr bool saved = false;
  // Gives mesh the value 0, while a plain Marker{} has 7, so the two ways of making a default can
  // be told apart.
  static ecs_test::Marker make_default() { return {0}; }
};
template <>
struct ostrel_ecs::Component<ecs_test::Shape> {
  static constexpr std::string_view path = "ecs_test::Shape";
  static constexpr bool saved = true;
  static constexpr Field<ecs_test::Shape> fields[] = {field<&ecs_test::Shape::radius>("radius")};
  // Writes 'sphere' although the field is called 'radius', so the output shows which writer ran.
  // Reading still goes through the field table and expects 'radius'.
  static ostrel_ecs::Json to_json(const ecs_test::Shape& s, const ostrel_ecs::EntityIdMap*) {
    return ostrel_ecs::Json::object({{"sphere", ostrel_ecs::Json(s.radius)}});
  }
};

namespace {

using namespace ecs_test;
using ostrel_ecs::EntityIdMap;
using ostrel_ecs::FieldKind;
using ostrel_ecs::Json;
using ostrel_ecs::World;
namespace component = ostrel_ecs::component;

// Text that does not parse marks the test as failed and yields a null value, so the rest of the
// test still runs.
Json J(std::string_view text) {
  auto parsed = ostrel_json::parse(text);
  if (!parsed) ADD_FAILURE() << "bad test JSON: " << text;
  return parsed ? *parsed : Json();
}

// Makes any Result comparable with an expected message. An unexpected success then shows up as
// '(success)' in the failure output.
template <class T>
std::string error_of(const ostrel_log::Result<T>& r) {
  return r ? std::string("(success)") : r.error();
}

// ---- plain kinds ----

struct PlainCase {
  const char* json;
  const char* error;  // null: accepted
};

// Checks only whether each case is accepted or which message it gets. The values that come out are
// compared separately by the tests.
template <class Reader>
void expect_cases(Reader read, std::span<const PlainCase> cases) {
  for (const auto& c : cases) {
    auto r = read(J(c.json));
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.json;
    } else {
      EXPECT_TRUE(r) << c.json << ": " << error_of(r);
    }
  }
}

TEST(PlainReaders, F32) {
  // 1e39 is a valid double but lies above the largest float, about 3.4e38, and the message writes
  // it out in full. 1e400 is too large even for a double and has become infinity by the time the
  // reader sees it, hence 'got inf'.
  const PlainCase cases[] = {
      {"1.5", nullptr},
      {"-0", nullptr},
      {"3.4028235e38", nullptr},
      {"\"1\"", "expected a number, got a string"},
      {"null", "expected a number, got null"},
      {"true", "expected a number, got a boolean"},
      {"[1]", "expected a number, got an array"},
      {"{}", "expected a number, got an object"},
      {"1e39",
       "expected a number within the 32-bit float range, got 1000000000000000000000000000000000000000"},
      {"-1e39",
       "expected a number within the 32-bit float range, got -1000000000000000000000000000000000000000"},
      {"1e400", "expected a number within the 32-bit float range, got inf"},
  };
  expect_cases(component::read_f32, cases);
  // 0.1 has no exact binary form, so the reader must round the parsed double to the nearest float,
  // which is what the literal 0.1f holds.
  EXPECT_EQ(*component::read_f32(J("0.1")), 0.1f);
  EXPECT_EQ(*component::read_f32(J("3.4028235e38")), 3.4028235e38f);
}

TEST(PlainReaders, U32AndI32) {
  // The value counts, not the spelling: 7.0 is whole and -0 reads as 0. 4294967296 is one past the
  // largest 32-bit value. Unlike read_f32, this reader uses the same message for a wrong type and
  // a wrong number, and quotes the value itself.
  const PlainCase u32[] = {
      {"0", nullptr},
      {"7", nullptr},
      {"7.0", nullptr},
      {"4294967295", nullptr},
      {"-0", nullptr},
      {"4294967296", "expected a whole number 0 or above, got 4294967296"},
      {"-1", "expected a whole number 0 or above, got -1"},
      {"1.5", "expected a whole number 0 or above, got 1.5"},
      {"\"7\"", "expected a whole number 0 or above, got \"7\""},
      {"true", "expected a whole number 0 or above, got true"},
  };
  expect_cases(component::read_u32, u32);
  EXPECT_EQ(*component::read_u32(J("4294967295")), 4294967295u);
  EXPECT_EQ(*component::read_u32(J("-0")), 0u);

  const PlainCase i32[] = {
      {"-2147483648", nullptr},
      {"2147483647", nullptr},
      {"2147483648", "expected a whole number from -2147483648 to 2147483647, got 2147483648"},
      {"-0.5", "expected a whole number from -2147483648 to 2147483647, got -0.5"},
      {"null", "expected a whole number from -2147483648 to 2147483647, got null"},
  };
  expect_cases(component::read_i32, i32);
  // Written as a subtraction because 2147483648 does not fit in an int, so negating that literal
  // would give a wider type.
  EXPECT_EQ(*component::read_i32(J("-2147483648")), -2147483647 - 1);
}

TEST(PlainReaders, BoolAndString) {
  EXPECT_EQ(*component::read_bool(J("true")), true);
  EXPECT_EQ(*component::read_bool(J("false")), false);
  // Nothing is converted: neither 1 nor the string "true" counts as a boolean.
  EXPECT_EQ(error_of(component::read_bool(J("1"))), "expected true or false, got a number");
  EXPECT_EQ(error_of(component::read_bool(J("\"true\""))), "expected true or false, got a string");
  EXPECT_EQ(*component::read_string(J("\"a b\"")), "a b");
  EXPECT_EQ(error_of(component::read_string(J("3"))), "expected a string, got a number");
  EXPECT_EQ(error_of(component::read_string(J("null"))), "expected a string, got null");
}

// ---- vectors, rotations, colours, entities ----

TEST(ValueReaders, Vectors) {
  EXPECT_EQ(*component::read_vec2(J("[1, 2]")), (Vec2{1, 2}));
  EXPECT_EQ(*component::read_vec3(J("[1, 2, 3]")), (Vec3{1, 2, 3}));
  EXPECT_EQ(*component::read_vec4(J("[1, 2, 3, 0.1]")), (Vec4{1, 2, 3, 0.1f}));
  // n picks the reader in the loop below. Elements are read from the left and the first bad one is
  // reported, so [1, null, true] names the null and not the boolean.
  const struct {
    int n;
    const char* json;
    const char* error;
  } cases[] = {
      {3, "[1, 2]", "expected 3 numbers, got 2"},
      {3, "\"1,2,3\"", "expected an array of 3 numbers, got a string"},
      {3, "[1, \"2\", 3]", "expected a number, got a string"},
      {3, "[1, null, true]", "expected a number, got null"},
      {2, "{}", "expected an array of 2 numbers, got an object"},
      {2, "[1, 2, 3]", "expected 2 numbers, got 3"},
      {4, "[]", "expected 4 numbers, got 0"},
      {4, "[1, 2, 3, [4]]", "expected a number, got an array"},
      {3, "[1, 1e39, 3]",
       "expected a number within the 32-bit float range, got 1000000000000000000000000000000000000000"},
      {2, "[1e400, 0]", "expected a number within the 32-bit float range, got inf"},
  };
  for (const auto& c : cases) {
    Json v = J(c.json);
    std::string got = c.n == 2   ? error_of(component::read_vec2(v))
                      : c.n == 3 ? error_of(component::read_vec3(v))
                                 : error_of(component::read_vec4(v));
    EXPECT_EQ(got, c.error) << c.json;
  }
}

TEST(ValueReaders, Rotation) {
  // The sine and cosine of 45 degrees. A quaternion holds half the angle, so a turn of 90 degrees
  // about y is (0, h, 0, h).
  const float h = 0.70710677f;
  // Three numbers are yaw, pitch and roll in degrees, about y, x and z. Four are a quaternion,
  // which is normalised: [0, 0, 0, 5] becomes (0, 0, 0, 1). In the last two rows the squares, such
  // as 1e40 for 1e20, exceed the float range, so a length computed purely in floats would overflow
  // and spoil the result.
  const struct {
    const char* json;
    Quat q;
  } good[] = {
      {"[90, 0, 0]", {0, h, 0, h}},      {"[0, 90, 0]", {h, 0, 0, h}},
      {"[0, 0, 90]", {0, 0, h, h}},      {"[0, 0, 0]", {0, 0, 0, 1}},
      {"[0, 0, 0, 5]", {0, 0, 0, 1}},    {"[0, 0, 0, 2]", {0, 0, 0, 1}},
      {"[1e20, 0, 0, 0]", {1, 0, 0, 0}}, {"[-3e38, 3e38, 0, 0]", {-h, h, 0, 0}},
  };
  for (const auto& c : good) {
    auto r = component::read_rotation(J(c.json));
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    // Compared exactly, unlike the composed rotation further down, where rounding may differ in
    // the last digits.
    EXPECT_EQ(r->x, c.q.x) << c.json;
    EXPECT_EQ(r->y, c.q.y) << c.json;
    EXPECT_EQ(r->z, c.q.z) << c.json;
    EXPECT_EQ(r->w, c.q.w) << c.json;
  }
  // Yaw, pitch and roll compose as yaw * pitch * roll, unnormalised.
  Quat ypr = *component::read_rotation(J("[30, 20, 10]"));
  // Rotations do not commute, so the order of these three factors is part of what is tested. The
  // angles are scaled from degrees to radians first.
  Quat expect = Quat::from_axis_angle({0, 1, 0}, 30 * 0.017453292f) *
                Quat::from_axis_angle({1, 0, 0}, 20 * 0.017453292f) *
                Quat::from_axis_angle({0, 0, 1}, 10 * 0.017453292f);
  EXPECT_NEAR(ypr.x, expect.x, 1e-6f);
  EXPECT_NEAR(ypr.y, expect.y, 1e-6f);
  EXPECT_NEAR(ypr.z, expect.z, 1e-6f);
  EXPECT_NEAR(ypr.w, expect.w, 1e-6f);

  // A length as small as 1e-30 is refused as zero although x is not zero. The number of elements
  // decides how a bad one is reported: in an array of three the element itself is named, while an
  // array of four is quoted whole with both accepted forms.
  const struct {
    const char* json;
    const char* error;
  } bad[] = {
      {"[0, 0, 0, 0]", "rotation has zero length"},
      {"[1e-30, 0, 0, 0]", "rotation has zero length"},
      {"[1, 2]", "expected [x, y, z, w] or [yaw, pitch, roll] in degrees, got [1,2]"},
      {"\"up\"", "expected [x, y, z, w] or [yaw, pitch, roll] in degrees, got \"up\""},
      {"[1, 2, 3, \"4\"]", "expected [x, y, z, w] or [yaw, pitch, roll] in degrees, got [1,2,3,\"4\"]"},
      {"[1, \"2\", 3]", "expected a number, got a string"},
      {"[1e39, 0, 0]",
       "expected a number within the 32-bit float range, got 1000000000000000000000000000000000000000"},
      {"[1e39, 0, 0, 0]",
       "expected [x, y, z, w] or [yaw, pitch, roll] in degrees, got "
       "[1000000000000000000000000000000000000000,0,0,0]"},
  };
  for (const auto& c : bad) EXPECT_EQ(error_of(component::read_rotation(J(c.json))), c.error) << c.json;
}

TEST(ValueReaders, Colour) {
  // In hex text red, green and blue are sRGB: 0x88 is 136, 136 / 255 is about 0.533, and the curve
  // brings that down to 0.2462. Alpha skips the curve, so 0x80 stays 128 / 255. Numbers in an
  // array are taken as linear already, which is why 0.5 comes back as 0.5. The rows 0a and 0b lie
  // on either side of the curve's threshold: 10 / 255 is about 0.0392 and 11 / 255 about 0.0431,
  // with the switch at 0.04045.
  const struct {
    const char* json;
    Color c;
  } good[] = {
      {"\"#ff8800\"", {1, 0.2462f, 0, 1}},
      {"\"ff8800\"", {1, 0.2462f, 0, 1}},
      {"\"##ff8800\"", {1, 0.2462f, 0, 1}},
      {"\"#FF8800\"", {1, 0.2462f, 0, 1}},
      {"\"+ff8800\"", {1, 0.2462f, 0, 1}},  // the number's one leading plus
      {"\"#+ff8800\"", {1, 0.2462f, 0, 1}},
      {"\"##+ff880080\"", {1, 0.2462f, 0, 128.0f / 255.0f}},
      {"\"#ff880080\"", {1, 0.2462f, 0, 128.0f / 255.0f}},
      {"\"#0a0a0a\"", {0.0030353f, 0.0030353f, 0.0030353f, 1}},
      {"\"#0b0b0b\"", {0.0033465f, 0.0033465f, 0.0033465f, 1}},
      {"[1, 0.5, 0]", {1, 0.5f, 0, 1}},
      {"[1, 0.5, 0, 0.25]", {1, 0.5f, 0, 0.25f}},
  };
  for (const auto& c : good) {
    auto r = component::read_color(J(c.json));
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    // The expected colours are written with few decimals, so the tolerance is wider here than for
    // alpha.
    EXPECT_NEAR(r->r, c.c.r, 1e-4f) << c.json;
    EXPECT_NEAR(r->g, c.c.g, 1e-4f) << c.json;
    EXPECT_NEAR(r->b, c.c.b, 1e-4f) << c.json;
    EXPECT_NEAR(r->a, c.c.a, 1e-6f) << c.json;
  }
  // The linear branch is c / 12.92 exactly.
  EXPECT_EQ(component::read_color(J("\"#0a0a0a\""))->r, (10.0f / 255.0f) / 12.92f);

  // The message tells which check refused the text. Without 'like #ff8800' there was a bad digit,
  // no digit at all, or a value above 32 bits; with it the digits were fine but their count was
  // not. Both nine-digit rows show this: 1ff8800ff is too large, while 000ff8800 fits thanks to
  // its leading zeros and only fails on length. The short form '#fff' is refused here, as
  // read_color takes only the long ones.
  const struct {
    const char* json;
    const char* error;
  } bad[] = {
      {"\"#fff\"", "'#fff' is not a hex colour like #ff8800"},
      {"\"#\"", "'#' is not a hex colour"},
      {"\"\"", "'' is not a hex colour"},
      {"\"#gg0000\"", "'#gg0000' is not a hex colour"},
      {"\"#+\"", "'#+' is not a hex colour"},
      {"\"++ff8800\"", "'++ff8800' is not a hex colour"},
      {"\"+#ff8800\"", "'+#ff8800' is not a hex colour"},
      {"\"-ff8800\"", "'-ff8800' is not a hex colour"},
      {"\"+fff\"", "'+fff' is not a hex colour like #ff8800"},
      {"\"#1ff8800ff\"", "'#1ff8800ff' is not a hex colour"},
      {"\"#000ff8800\"", "'#000ff8800' is not a hex colour like #ff8800"},
      {"5", "expected [r, g, b, a] or \"#rrggbb\", got 5"},
      {"[1, 2]", "expected [r, g, b, a] or \"#rrggbb\", got [1,2]"},
      {"null", "expected [r, g, b, a] or \"#rrggbb\", got null"},
      {"[1, \"x\", 0]", "expected a number, got a string"},
      {"[1, 1e39, 0]",
       "expected a number within the 32-bit float range, got 1000000000000000000000000000000000000000"},
      {"[1, 1e39, 0, 1]",
       "expected [r, g, b, a] or \"#rrggbb\", got [1,1000000000000000000000000000000000000000,0,1]"},
  };
  for (const auto& c : bad) EXPECT_EQ(error_of(component::read_color(J(c.json))), c.error) << c.json;
}

TEST(ValueReaders, RefusalsQuoteAtMostAHundredBytesOfTheValue) {
  struct Case {
    std::string value;  // JSON
    std::string quoted;
  };
  const std::string long_text(300, 'x');
  // A two-byte character across the cut is left out whole.
  const std::string accented = std::string(98, 'a') + "\xc3\xa9" + "tail";
  // The opening quote of a JSON string counts towards the hundred bytes, which leaves room for 99
  // of the x's. In the last row the quote and 98 letters make 99 bytes, and the accented character
  // would take bytes 100 and 101. It is dropped whole, because half of it would be invalid UTF-8.
  const Case cases[] = {
      {"[1,2]", "[1,2]"},
      {"\"" + long_text + "\"", "\"" + std::string(99, 'x') + "..."},
      {"\"" + accented + "\"", "\"" + std::string(98, 'a') + "..."},
  };
  for (const Case& c : cases) {
    auto value = ostrel_json::parse(c.value);
    ASSERT_TRUE(value) << c.value;
    EXPECT_EQ(component::quoted(*value), c.quoted) << c.value;
    auto refused = component::read_entity(*value, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "expected an entity id, got " + c.quoted);
  }
  // Plain text has no opening quote, so all hundred bytes go to the x's.
  EXPECT_EQ(component::quoted(std::string_view(long_text)), std::string(100, 'x') + "...");
}

TEST(ValueReaders, EntitiesWithAndWithoutAMap) {
  EXPECT_EQ(*component::read_entity(J("null"), nullptr), Entity::NONE);
  // Without a map the id is the entity's own bits, with the generation in the upper half and the
  // index in the lower: 4294967301 is 1 * 2^32 + 5, so index 5 and generation 1.
  EXPECT_EQ(*component::read_entity(J("4294967301"), nullptr), (Entity{5, 1}));
  EXPECT_EQ(*component::read_entity(J("0"), nullptr), (Entity{0, 0}));
  for (const char* bad : {"-1", "1.5", "\"a\"", "true", "[1]"}) {
    EXPECT_EQ(error_of(component::read_entity(J(bad), nullptr)),
              std::string("expected an entity id, got ") + J(bad).to_string())
        << bad;
  }
  EXPECT_EQ(component::write_entity(Entity{5, 1}, nullptr), Json(4294967301.0));
  EXPECT_EQ(component::write_entity(Entity::NONE, nullptr), Json());

  EntityIdMap ids;
  ids.add(3, Entity{9, 2});
  EXPECT_EQ(*component::read_entity(J("3"), &ids), (Entity{9, 2}));
  EXPECT_EQ(*component::read_entity(J("null"), &ids), Entity::NONE);
  EXPECT_EQ(error_of(component::read_entity(J("7"), &ids)), "no entity with id 7 in this scene");
  // An empty map is not the same as no map: 7 is looked up and refused here, whereas a null
  // pointer would make it raw bits.
  const EntityIdMap empty;
  EXPECT_EQ(error_of(component::read_entity(J("7"), &empty)), "no entity with id 7 in this scene");
  EXPECT_EQ(error_of(component::read_entity(J("\"3\""), &ids)), "expected an entity id, got \"3\"");
  EXPECT_EQ(component::write_entity(Entity{9, 2}, &ids), Json(3));
  // The generation is part of the lookup. Entity{9, 3} shares its index with the mapped Entity{9,
  // 2} but is another entity, so it is written as null.
  EXPECT_EQ(component::write_entity(Entity{9, 3}, &ids), Json());
  EXPECT_EQ(component::write_entity(Entity::NONE, &ids), Json());
}

// ---- the component reader and the registry operations ----

struct Captured {
  // Holds its own copies of the record's text, so the entries can be read after the hook has
  // returned.
  ostrel_log::LogLevel level;
  std::string target, file, message;
  std::uint32_t line;
};
// A global, so that the hook can reach it without a capture. SetUp empties it, or a test would see
// the records of the one before.
std::vector<Captured> g_logged;

struct ComponentJson : ::testing::Test {
  World w;
  void SetUp() override {
    g_logged.clear();
    ostrel_log::log::set_hook([](const ostrel_log::LogRecord& r) {
      g_logged.push_back(
          {r.level, std::string(r.target), std::string(r.file), std::string(r.message), r.line});
    });
  }
  // Takes the hook off again, so that later logging no longer lands in g_logged.
  void TearDown() override { ostrel_log::log::set_hook(nullptr); }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& c : g_logged) out.push_back(c.message);
    return out;
  }
  // Without ids, entity fields in the JSON are read as raw entity bits.
  ostrel_log::Result<> apply(Entity e, std::string_view name, std::string_view json,
                             const EntityIdMap* ids = nullptr) {
    return w.apply_component_json(e, name, J(json), ids);
  }
};

TEST_F(ComponentJson, EveryKindRoundTrips) {
  Entity e = w.spawn();
  Entity target = w.spawn();
  w.register_component<Every>();
  const auto& fields = w.find_component("Every")->fields;
  std::vector<FieldKind> kinds;
  for (const auto& f : fields) kinds.push_back(f.kind);
  EXPECT_THAT(kinds,
              ::testing::ElementsAre(FieldKind::Bool, FieldKind::I32, FieldKind::U32, FieldKind::F32,
                                     FieldKind::Vec2, FieldKind::Vec3, FieldKind::Vec4, FieldKind::Quat,
                                     FieldKind::Color, FieldKind::String, FieldKind::Entity));
  // Doubled braces are the formatter's way of writing a literal brace. The single pair at the end
  // takes the target's bits.
  std::string json = ostrel_log::format(
      R"({{"b": true, "i": -3, "u": 7, "f": 0.1, "v2": [1, 2], "v3": [1, 2, 3], "v4": [1, 2, 3, 4],
          "q": [0, 0, 0, 2], "c": [0.5, 0.25, 1], "s": "text", "e": {}}})",
      target.to_bits());
  ASSERT_TRUE(apply(e, "Every", json));
  std::optional<Json> out = w.find_component("Every")->to_json(w, e, nullptr);
  ASSERT_TRUE(out);
  // The text differs from the input in two places: the rotation [0, 0, 0, 2] comes back
  // normalised, and the colour gains the alpha of 1 that it left out. The float 0.1 must print as
  // 0.1 and not as the digits of its widened double, 0.10000000149011612.
  EXPECT_EQ(out->to_string(),
            ostrel_log::format(R"({{"b":true,"i":-3,"u":7,"f":0.1,"v2":[1,2],"v3":[1,2,3],)"
                               R"("v4":[1,2,3,4],"q":[0,0,0,1],"c":[0.5,0.25,1,1],"s":"text","e":{}}})",
                               target.to_bits()));
  EXPECT_TRUE(g_logged.empty());
}

TEST_F(ComponentJson, FieldKindNames) {
  const char* names[] = {"Bool", "I32",  "U32",   "F32",    "Vec2",  "Vec3",
                         "Vec4", "Quat", "Color", "String", "Entity"};
  // Goes through the enum by number, so a kind that is inserted or moved without its name shows up
  // here.
  for (int k = 0; k <= 10; ++k) EXPECT_EQ(ostrel_ecs::name(static_cast<FieldKind>(k)), names[k]);
}

TEST_F(ComponentJson, ApplyInPlaceAndByDefault) {
  w.register_component<Lamp>();
  Entity existing = w.spawn();
  // Every value differs from Lamp's defaults, so the checks below can tell an edit in place from a
  // start at the defaults.
  w.insert(existing, Lamp{{0.5f, 0.5f, 0.5f, 1}, 3, 4});
  Entity fresh = w.spawn();

  // Empty object: nothing changes / the default goes in.
  ASSERT_TRUE(apply(existing, "Lamp", "{}"));
  EXPECT_EQ(w.get<Lamp>(existing)->intensity, 3.0f);
  ASSERT_TRUE(apply(fresh, "Lamp", "{}"));
  EXPECT_EQ(w.get<Lamp>(fresh)->range, 10.0f);
  // Takes the Lamp off again so that the next apply to fresh goes through the insert path once
  // more.
  w.remove<Lamp>(fresh);

  // Only the named field changes.
  ASSERT_TRUE(apply(existing, "Lamp", R"({"intensity": 5})"));
  EXPECT_EQ(w.get<Lamp>(existing)->intensity, 5.0f);
  EXPECT_EQ(w.get<Lamp>(existing)->range, 4.0f);
  EXPECT_EQ(w.get<Lamp>(existing)->color, (Color{0.5f, 0.5f, 0.5f, 1}));
  ASSERT_TRUE(apply(fresh, "Lamp", R"({"intensity": 5})"));
  EXPECT_EQ(w.get<Lamp>(fresh)->color, (Color{1, 1, 1, 1}));
  EXPECT_EQ(w.get<Lamp>(fresh)->intensity, 5.0f);
  EXPECT_EQ(w.get<Lamp>(fresh)->range, 10.0f);
  w.remove<Lamp>(fresh);

  // A refused value stops the walk; earlier fields stay set in place, and
  // nothing is inserted on the default path.
  const char* failing = R"({"range": 2, "intensity": "x", "color": [1, 0, 0, 1]})";
  // Fields are applied in the order of the JSON, not of the field table. range is set to 2,
  // intensity is refused, and color is never reached, so it keeps its 0.5 grey.
  EXPECT_EQ(error_of(apply(existing, "Lamp", failing)), "Lamp.intensity: expected a number, got a string");
  EXPECT_EQ(w.get<Lamp>(existing)->range, 2.0f);
  EXPECT_EQ(w.get<Lamp>(existing)->color, (Color{0.5f, 0.5f, 0.5f, 1}));
  EXPECT_EQ(error_of(apply(fresh, "Lamp", failing)), "Lamp.intensity: expected a number, got a string");
  EXPECT_FALSE(w.has<Lamp>(fresh));
  // fresh is still in the archetype without types, so the refusal did not move it.
  EXPECT_EQ(w.location(fresh)->archetype, 0u);

  // A key given twice by code is applied twice, in order.
  Json twice(Json::Object{{"range", Json(1)}, {"range", Json(6)}});
  ASSERT_TRUE(w.apply_component_json(existing, "Lamp", twice, nullptr));
  EXPECT_EQ(w.get<Lamp>(existing)->range, 6.0f);
  EXPECT_TRUE(g_logged.empty());
}

// The whole-value form: a refusal anywhere leaves the stored bits as they
// were, even fields a reread would change (a rotation that is not quite of
// unit length is normalised by any read).
TEST_F(ComponentJson, AWholeApplyRefusedLeavesTheBitsAndOneAcceptedStoresAll) {
  w.register_component<Every>();
  w.register_component<Lamp>();
  const ostrel_ecs::ComponentInfo& every = *w.find_component("Every");
  Entity e = w.spawn();
  Every stored;
  // The squares add up to 0.95, so normalising this rotation changes its components. That makes a
  // stray write visible even when the JSON repeats the same numbers.
  stored.q = Quat{0.1f, 0.2f, 0.3f, 0.9f};
  stored.f = 0.1f;
  stored.s = "before";
  w.insert(e, stored);
  // Copies the component out in one statement, so the guard is gone before the next apply needs
  // the column for itself.
  auto bits = [&] {
    Every now = *w.get<Every>(e);
    return std::vector<float>{now.q.x, now.q.y, now.q.z, now.q.w, now.f};
  };
  const std::vector<float> before = bits();
  // In the first row b, q and f are all acceptable and only s fails, so writing field by field
  // would have left b true and f at 2. The second repeats the stored rotation, which would come
  // back normalised, and fails on the entity id. The last is no object at all.
  const char* refused[] = {
      R"({"b": true, "q": [0, 0, 0, 1], "f": 2, "s": 7})",
      R"({"q": [0.1, 0.2, 0.3, 0.9], "s": "x", "e": -1})",
      R"({"f": "bad"})",
      R"("bad")",
  };
  for (const char* json : refused) {
    EXPECT_FALSE(every.apply_json_whole(w, e, J(json), nullptr)) << json;
    EXPECT_EQ(bits(), before) << json;
    EXPECT_FALSE(w.get<Every>(e)->b) << json;
    EXPECT_EQ(w.get<Every>(e)->s, "before") << json;
  }
  // The in-place form would have changed the rotation on the same refusal.
  EXPECT_FALSE(every.apply_json(w, e, J(R"({"q": [0.1, 0.2, 0.3, 0.9], "s": 7})"), nullptr));
  EXPECT_NE(bits(), before);

  ASSERT_TRUE(every.apply_json_whole(w, e, J(R"({"b": true, "s": "after", "u": 3})"), nullptr));
  EXPECT_TRUE(w.get<Every>(e)->b);
  EXPECT_EQ(w.get<Every>(e)->s, "after");
  EXPECT_EQ(w.get<Every>(e)->u, 3u);

  // Without the component: inserted only whole, onto the defaults.
  Entity fresh = w.spawn();
  const ostrel_ecs::ComponentInfo& lamp = *w.find_component("Lamp");
  // range is fine on its own, but the refused intensity must keep the whole component from being
  // inserted.
  EXPECT_FALSE(lamp.apply_json_whole(w, fresh, J(R"({"range": 2, "intensity": "x"})"), nullptr));
  EXPECT_FALSE(w.has<Lamp>(fresh));
  ASSERT_TRUE(lamp.apply_json_whole(w, fresh, J(R"({"range": 2})"), nullptr));
  EXPECT_EQ(w.get<Lamp>(fresh)->range, 2.0f);
  EXPECT_EQ(w.get<Lamp>(fresh)->intensity, 10.0f);
  // The third spawn in this world, so it has index 2 and generation 0, as the message below
  // expects.
  Entity dead = w.spawn();
  w.despawn(dead);
  EXPECT_EQ(error_of(lamp.apply_json_whole(w, dead, J("{}"), nullptr)), "Entity(2v0) is not alive");
}

TEST_F(ComponentJson, MessagesOfTheReader) {
  w.register_component<Lamp>();
  w.register_component<Every>();
  Entity e = w.spawn();
  // A refused value is reported as component, dot, field and then the value reader's own message.
  // If the JSON is not an object, only the component is named. Names are matched exactly, so
  // 'lamp' does not find Lamp.
  const struct {
    const char* name;
    const char* json;
    const char* error;
  } cases[] = {
      {"Lamp", "[]", "Lamp expects an object, got an array"},
      {"Lamp", "null", "Lamp expects an object, got null"},
      {"Lamp", "true", "Lamp expects an object, got a boolean"},
      {"Lamp", "1", "Lamp expects an object, got a number"},
      {"Lamp", "\"x\"", "Lamp expects an object, got a string"},
      {"Lamp", R"({"range": 1e39})",
       "Lamp.range: expected a number within the 32-bit float range, got "
       "1000000000000000000000000000000000000000"},
      {"Lamp", R"({"color": "#fff"})", "Lamp.color: '#fff' is not a hex colour like #ff8800"},
      {"Every", R"({"b": 1})", "Every.b: expected true or false, got a number"},
      {"Every", R"({"u": -1})", "Every.u: expected a whole number 0 or above, got -1"},
      {"Every", R"({"i": 0.5})", "Every.i: expected a whole number from -2147483648 to 2147483647, got 0.5"},
      {"Every", R"({"s": 3})", "Every.s: expected a string, got a number"},
      {"Every", R"({"v3": [1, 2]})", "Every.v3: expected 3 numbers, got 2"},
      {"Every", R"({"q": [0, 0, 0, 0]})", "Every.q: rotation has zero length"},
      {"Every", R"({"e": -1})", "Every.e: expected an entity id, got -1"},
      {"Nope", "{}", "unknown component 'Nope'"},
      {"lamp", "{}", "unknown component 'lamp'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(apply(e, c.name, c.json)), c.error) << c.json;
  // Each case above was refused, so none of them may have left a default component behind.
  EXPECT_TRUE(w.components_of(e).empty());
}

TEST_F(ComponentJson, DeadEntities) {
  w.register_component<Lamp>();
  Entity e = w.spawn();
  w.despawn(e);
  EXPECT_EQ(error_of(apply(e, "Lamp", "{}")), "Entity(0v0) is not alive");
  // This index was never handed out in the world, which must give the same kind of error as a
  // despawned entity.
  EXPECT_EQ(error_of(apply(Entity{3, 1}, "Lamp", R"({"range": 1})")), "Entity(3v1) is not alive");
  EXPECT_EQ(error_of(apply(Entity::NONE, "Lamp", "{}")), "Entity(none) is not alive");
  // A refused value is reported first.
  EXPECT_EQ(error_of(apply(e, "Lamp", R"({"range": true})")), "Lamp.range: expected a number, got a boolean");
  EXPECT_EQ(w.live(), 0u);
}

TEST_F(ComponentJson, EntityFieldsThroughTheIdMap) {
  w.register_component<Every>();
  Entity e = w.spawn();
  Entity other = w.spawn();
  EntityIdMap reading;
  reading.add(12, other);
  ASSERT_TRUE(apply(e, "Every", R"({"e": 12})", &reading));
  EXPECT_EQ(w.get<Every>(e)->e, other);
  EXPECT_EQ(error_of(apply(e, "Every", R"({"e": 13})", &reading)),
            "Every.e: no entity with id 13 in this scene");
  // The refused id 13 leaves the reference that was read before it.
  EXPECT_EQ(w.get<Every>(e)->e, other);

  const auto* info = w.find_component("Every");
  EXPECT_EQ(*info->to_json(w, e, &reading)->get("e"), Json(12));
  // The same stored entity is written in three ways: as its id 12 through the map that knows it,
  // as null through a map that does not, and as its raw bits without a map.
  const EntityIdMap empty;
  EXPECT_EQ(*info->to_json(w, e, &empty)->get("e"), Json());
  EXPECT_EQ(*info->to_json(w, e, nullptr)->get("e"), Json(static_cast<double>(other.to_bits())));
  ASSERT_TRUE(apply(e, "Every", R"({"e": null})", &reading));
  EXPECT_EQ(*info->to_json(w, e, &reading)->get("e"), Json());
}

TEST_F(ComponentJson, ToJsonAndRemove) {
  Entity e = w.spawn();
  w.insert(e, Lamp{});
  w.insert(e, Marker{});
  w.insert(e, Shape{2.5f});
  EXPECT_EQ(w.find_component("Lamp")->to_json(w, e, nullptr)->to_string(),
            R"({"color":[1,1,1,1],"intensity":10,"range":10})");
  // No fields: the empty object, not nothing.
  EXPECT_EQ(w.find_component("Marker")->to_json(w, e, nullptr)->to_string(), "{}");
  // Its own writer.
  EXPECT_EQ(w.find_component("Shape")->to_json(w, e, nullptr)->to_string(), R"({"sphere":2.5})");
  // The reader takes 'radius' from the field table although the writer used 'sphere'. Equality
  // with an empty Result means that the read succeeded.
  EXPECT_EQ(component::from_json<Shape>(*w.get_mut<Shape>(e), J(R"({"radius": 1})"), nullptr),
            ostrel_log::Result<>());

  const auto* lamp = w.find_component("Lamp");
  std::size_t archetypes = w.archetypes().size();
  EXPECT_TRUE(lamp->remove(w, e));
  EXPECT_FALSE(lamp->remove(w, e));
  // A missing component gives no value at all, unlike Marker, which is present and gives an empty
  // object.
  EXPECT_FALSE(lamp->to_json(w, e, nullptr));
  // Taking Lamp away may have created the archetype {Marker, Shape}, so the count is taken afresh.
  // Only from here on must it stand still.
  std::size_t after = w.archetypes().size();
  EXPECT_GE(after, archetypes);
  // Lacking it: no archetype, no edge.
  EXPECT_FALSE(lamp->remove(w, e));
  EXPECT_EQ(w.archetypes().size(), after);

  w.despawn(e);
  // A despawned entity is treated like one that lacks the component: there is no value and nothing
  // to remove, and the process does not die.
  EXPECT_FALSE(w.find_component("Marker")->to_json(w, e, nullptr));
  EXPECT_FALSE(w.find_component("Marker")->remove(w, e));
}

TEST_F(ComponentJson, FieldsToJsonKeepsNullMembers) {
  Every value;
  value.e = Entity::NONE;
  Json::Object members =
      component::fields_to_json<Every>(value, ostrel_ecs::ComponentDesc<Every>::fields(), nullptr);
  // A reference to no entity becomes a null member and is not left out, so the count matches the
  // field table. The members keep the table's order, which puts 'e' last.
  ASSERT_EQ(members.size(), 11u);
  EXPECT_EQ(members.back().first, "e");
  EXPECT_EQ(members.back().second, Json());
}

}  // namespace

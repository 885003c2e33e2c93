/*
 * Feeds JSON text to the readers of particle effects and checks the emitter definitions that come
 * out. A whole effect goes through read_effect, which refuses a document without an emitters list
 * or with too many entries; single members go through read_emitter, which replaces or drops what
 * it cannot use and still returns an emitter. Colour strings are also tested alone through
 * parse_hex_color.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ostrel_json/json.hpp"
#include "ostrel_scene/particles.hpp"

namespace ostrel_scene::particles {
namespace {

using ostrel_json::Json;

// Bad JSON marks the test as failed but still returns an empty value, so the caller can go on
// without reading a missing result.
Json parse(std::string_view text) {
  auto value = ostrel_json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : Json();
}

// Takes the members without their braces, as in "rate": 3. An empty text becomes {}, an emitter
// with nothing set.
EmitterDef emitter(std::string_view members) {
  return read_emitter(parse(std::string("{") + std::string(members) + "}"));
}

TEST(ParticleEffectFiles, AnythingButAnObjectGivesEveryDefault) {
  // The number 5 stands where an emitter object belongs. It still yields one emitter, made of
  // defaults.
  auto effect = read_effect(parse(R"({"emitters":[5]})"));
  ASSERT_TRUE(effect);
  ASSERT_EQ(effect->size(), 1u);
  const EmitterDef& d = (*effect)[0];
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.shape, "point");
  EXPECT_EQ(d.rate, 40.0f);
  EXPECT_EQ(d.lifetime.min, 0.6f);
  EXPECT_EQ(d.lifetime.max, 1.2f);
  EXPECT_EQ(d.speed.min, 40.0f);
  EXPECT_EQ(d.speed.max, 90.0f);
  EXPECT_EQ(d.angle, -90.0f);
  EXPECT_EQ(d.spread, 20.0f);
  EXPECT_EQ(d.size.min, 10.0f);
  EXPECT_EQ(d.size.max, 16.0f);
  // The default keys shrink a particle to 0.3 of its size and fade its alpha to 0 by the last key.
  ASSERT_EQ(d.size_over_life.size(), 2u);
  EXPECT_EQ(d.size_over_life[1].value, 0.3f);
  ASSERT_EQ(d.color.size(), 2u);
  EXPECT_EQ(d.color[1].color.a, 0.0f);
  EXPECT_EQ(d.texture, "soft");
  EXPECT_TRUE(d.additive);
  EXPECT_EQ(d.max, 600u);
  EXPECT_EQ(d.motion_type, "none");
  EXPECT_EQ(d.motion_radius, 60.0f);
  // An empty list is a valid effect with no emitters, unlike a missing list or one of the wrong
  // type.
  EXPECT_TRUE(read_effect(parse(R"({"emitters":[]})"))->empty());
  for (const char* bad : {R"([])", R"({"emitters":{}})", R"({"other":[]})", "3"}) {
    auto read = read_effect(parse(bad));
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error(), "a .particles file needs \"emitters\"");
  }
}

TEST(ParticleEffectFiles, AnEffectOfTooManyEmittersIsRefused) {
  // Builds an effect of n empty emitters; for 2 the text is {"emitters":[{},{}]}.
  auto listing = [](std::size_t n) {
    std::string text = R"({"emitters":[)";
    for (std::size_t k = 0; k < n; ++k) text += k == 0 ? "{}" : ",{}";
    return text + "]}";
  };
  // The limit itself is allowed. One more refuses the whole file; the list is not shortened to
  // fit.
  auto most = read_effect(parse(listing(kMaxEmittersPerEffect)));
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), kMaxEmittersPerEffect);
  auto more = read_effect(parse(listing(kMaxEmittersPerEffect + 1)));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "257 emitters, more than the 256 an effect may have");
}

TEST(ParticleEffectFiles, ValueForms) {
  struct RangeCase {
    const char* members;
    float min;
    float max;
  };
  // One number sets both ends of a range. An array needs at least two elements, a bad element
  // takes the default for its own end, and elements past the second are ignored.
  const RangeCase lifetimes[] = {
      {R"("lifetime": 2)", 2, 2},
      {R"("lifetime": [1])", 0.6f, 1.2f},
      {R"("lifetime": [1, "x"])", 1, 1.2f},
      {R"("lifetime": [3, 4, 5])", 3, 4},
      {R"("lifetime": "long")", 0.6f, 1.2f},
  };
  for (const RangeCase& c : lifetimes) {
    EmitterDef d = emitter(c.members);
    EXPECT_EQ(d.lifetime.min, c.min) << c.members;
    EXPECT_EQ(d.lifetime.max, c.max) << c.members;
  }
  struct BlendCase {
    const char* members;
    bool additive;
  };
  // Any string other than exactly "add" turns additive blending off, while a value that is not a
  // string leaves the default on.
  for (const BlendCase& c :
       {BlendCase{R"("blend": "alpha")", false}, BlendCase{R"("blend": "ADD")", false},
        BlendCase{R"("blend": 5)", true}, BlendCase{"", true}, BlendCase{R"("blend": "add")", true}}) {
    EXPECT_EQ(emitter(c.members).additive, c.additive) << c.members;
  }
  struct MaxCase {
    const char* members;
    std::uint64_t max;
  };
  // The fraction is cut off and the result held between 1 and the emitter limit: 2.9 gives 2, and
  // 0.5 gives 0, which is raised to 1.
  for (const MaxCase& c : {MaxCase{R"("max": 0)", 1}, MaxCase{R"("max": -5)", 1}, MaxCase{R"("max": 0.5)", 1},
                           MaxCase{R"("max": 2.9)", 2}, MaxCase{R"("max": "many")", 600},
                           MaxCase{R"("max": 1e30)", kMaxParticlesPerEmitter}}) {
    EXPECT_EQ(emitter(c.members).max, c.max) << c.members;
  }
  // A burst that is not an object keeps its place with the defaults, time 0 and count 10. Counts
  // lose their fraction, negative ones become 0, and 1e20 stops at the largest 32-bit value.
  auto bursts =
      emitter(R"("bursts": [3, {"count": -3}, {"count": 2.9, "at": 1.5}, {"at": "x"}, {"count": 1e20}])")
          .bursts;
  ASSERT_EQ(bursts.size(), 5u);
  EXPECT_EQ(bursts[0].at, 0.0f);
  EXPECT_EQ(bursts[0].count, 10u);
  EXPECT_EQ(bursts[1].count, 0u);
  EXPECT_EQ(bursts[2].count, 2u);
  EXPECT_EQ(bursts[2].at, 1.5f);
  EXPECT_EQ(bursts[3].at, 0.0f);
  EXPECT_EQ(bursts[3].count, 10u);
  EXPECT_EQ(bursts[4].count, 4294967295u);
  EXPECT_TRUE(emitter(R"("bursts": 4)").bursts.empty());

  // An empty list is kept as a choice of no keys, but a value that is no list brings back the two
  // default keys.
  EXPECT_TRUE(emitter(R"("sizeOverLife": [])").size_over_life.empty());
  EXPECT_EQ(emitter(R"("sizeOverLife": 1)").size_over_life.size(), 2u);
  // Entries that are not pairs are skipped: [1] and "x" go, and [0.5, 3, 9] counts by its first
  // two elements.
  EXPECT_EQ(emitter(R"("sizeOverLife": [[0, 2], [1], "x", [0.5, 3, 9]])").size_over_life.size(), 2u);
  // A list whose entries are all unusable ends up empty. The defaults do not return.
  EXPECT_TRUE(emitter(R"("color": [[0, "#zzz"]])").color.empty());
  auto colors = emitter(R"("color": [[0, "#fff"], [0.5, 7], [1, "#000"]])").color;
  ASSERT_EQ(colors.size(), 2u);
  EXPECT_EQ(colors[1].t, 1.0f);
  EXPECT_EQ(emitter(R"("palette": ["#f00", 3, "nope", "00ff00"])").palette.size(), 2u);

  // A vector needs two elements before any is used, so the 3 is lost here. In the next case just
  // the bad element falls back to 0.
  EXPECT_EQ(emitter(R"("offset": [3])").offset, (Vec2{0, 0}));
  EXPECT_EQ(emitter(R"("offset": [3, "x", 7])").offset, (Vec2{3, 0}));
  EXPECT_EQ(emitter(R"("gravity": [1, 2])").gravity, (Vec2{1, 2}));
  EmitterDef moving = emitter(R"("motion": {"type": "circle", "speed": 2})");
  EXPECT_EQ(moving.motion_type, "circle");
  EXPECT_EQ(moving.motion_speed, 2.0f);
  // Members of the motion object default one by one, so the radius stays 60 although the type and
  // speed are given.
  EXPECT_EQ(moving.motion_radius, 60.0f);
  EXPECT_EQ(emitter(R"("motion": "circle")").motion_type, "none");
  EXPECT_EQ(emitter(R"("shape": 4, "texture": "star", "direction": "outward")").shape, "point");
}

// A number whose 32-bit value is not finite is no number: every form falls
// back as it does for a string.
TEST(ParticleEffectFiles, NumbersPastTheFloatRangeTakeTheDefault) {
  // 1e39 fits a double but not a float, whose largest value is about 3.4e38; 1e999 is too large
  // for both. The two reach the reader in different ways and must end alike.
  for (const char* huge : {"1e39", "-1e39", "1e999", "-1e999"}) {
    // Puts the huge number in place of each N and reads the result as an emitter. The number has
    // no N in it, so the loop ends.
    auto with = [&](std::string_view format) {
      std::string text(format);
      for (std::size_t at; (at = text.find('N')) != std::string::npos;) text.replace(at, 1, huge);
      return emitter(text);
    };
    EXPECT_EQ(with(R"("rate": N)").rate, 40.0f) << huge;
    EXPECT_EQ(with(R"("motion": {"radius": N})").motion_radius, 60.0f) << huge;
    EmitterDef lifetime = with(R"("lifetime": N)");
    EXPECT_EQ(lifetime.lifetime.min, 0.6f) << huge;
    EXPECT_EQ(lifetime.lifetime.max, 1.2f) << huge;
    EXPECT_EQ(with(R"("size": [N, 3])").size.min, 10.0f) << huge;
    EXPECT_EQ(with(R"("gravity": [N, 2])").gravity, (Vec2{0, 2})) << huge;
    EXPECT_EQ(with(R"("max": N)").max, 600u) << huge;
    EXPECT_EQ(with(R"("bursts": [{"at": N, "count": N}])").bursts[0].count, 10u) << huge;
    EXPECT_EQ(with(R"("bursts": [{"at": N}])").bursts[0].at, 0.0f) << huge;
    // A key with a bad value and a key with a bad time are both dropped, which leaves [1, 2].
    EXPECT_EQ(with(R"("sizeOverLife": [[0, N], [N, 1], [1, 2]])").size_over_life.size(), 1u) << huge;
    EXPECT_EQ(with(R"("color": [[N, "#fff"], [1, "#000"]])").color.size(), 1u) << huge;
  }
  // The largest float is still a number.
  EXPECT_EQ(emitter(R"("rate": 3.4028234e38)").rate, std::numeric_limits<float>::max());
}

TEST(ParticleEffectFiles, HexColours) {
  struct Case {
    const char* text;
    std::optional<Color> color;
  };
  const Color white{1, 1, 1, 1};
  // Three, six or eight digits are accepted, with eight including alpha; other lengths give no
  // colour. Leading # signs are optional and may repeat, and blanks around the text are ignored.
  const Case cases[] = {
      {"#FFF", white},
      {"#ffffff", white},
      {"fff", white},
      {"##fff", white},
      {"  #fff \t", white},
      {"#ffff", std::nullopt},
      {"#fffffff", std::nullopt},
      {"#ggg", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"#000", Color{0, 0, 0, 1}},
      // One plus sign, as the number reader takes it; the digits after it
      // choose the form.
      {"+fff", white},
      {"#+ffffff", white},
      {"+ffffffff", white},
      {"+ffff", std::nullopt},
      {"+", std::nullopt},
      {"++fff", std::nullopt},
      {"-fff", std::nullopt},
  };
  for (const Case& c : cases) {
    // The presence of a result is compared first, as neither side may be dereferenced without it.
    auto got = parse_hex_color(c.text);
    ASSERT_EQ(got.has_value(), c.color.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.color) << c.text;
    }
  }
  // 0x80 is 128, and 128 / 255 is about 0.502. Red, green and blue then go through the sRGB curve
  // to about 0.216, while alpha is kept as it is.
  auto grey = parse_hex_color("#80808080");
  ASSERT_TRUE(grey);
  EXPECT_NEAR(grey->r, 0.2158605f, 1e-6f);
  EXPECT_NEAR(grey->g, 0.2158605f, 1e-6f);
  EXPECT_NEAR(grey->a, 0.5019608f, 1e-6f);
  auto low = parse_hex_color("#0a0000");  // 10 / 255 is below the sRGB knee: divided by 12.92
  EXPECT_NEAR(low->r, 10.0f / 255.0f / 12.92f, 1e-7f);
}

}  // namespace
}  // namespace ostrel_scene::particles

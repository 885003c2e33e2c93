// Real pixels: whole frames drawn by the stand-in's OpenGL executor at
// 160 x 90 and read back from the swap chain.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "d3d11_native.hpp"
#include "ostrel_assets/lib.hpp"
#include "render_support.hpp"

namespace ostrel_render::testing {
namespace {

using ostrel_math::Vec4;

// Passed as the last colour of a draw so that it adds nothing and the expected bytes follow from
// base colour, tint and light alone.
constexpr Color kNoGlow{0, 0, 0, 0};
constexpr int kW = 160;
constexpr int kH = 90;

// Gives each test a one-sample renderer, three meshes and a black frame. A test fills frame_,
// calls draw() for an image and compares channels at chosen pixels. frame_ lives through the whole
// test, so a second draw() repeats the scene with only the fields changed in between.
class Pixels : public RendererTest {
 protected:
  st::Executor executor() const override { return st::Executor::Auto; }
  void SetUp() override {
    RendererTest::SetUp();
    renderer_.emplace(make(kW, kH, 1));
    // FAIL and GTEST_SKIP both return from here. The test body is then not run, but TearDown still
    // is, and it copes because only the renderer has been made.
    if (st::active_executor() != st::Executor::Gl) {
      // CI has EGL and llvmpipe: there a missing executor is a fault, not a reason to skip.
      if (std::getenv("CI") != nullptr) FAIL() << "no OpenGL executor";
      GTEST_SKIP() << "no OpenGL executor here";
    }
    Renderer& r = *renderer_;
    MeshData quad;
    push_quad(quad, {0, 0, 0}, {5, 0, 0}, {0, 5, 0}, {0, 0, 1});
    quad_ = r.add_mesh(quad);
    ground_ = r.add_mesh(meshgen::height_grid(2, 2, {}, 40.0f, 40.0f));
    cube_ = r.add_mesh(meshgen::cube(1.0f));
    // A frame that shows only what a test adds: no sun, no ambient, no bloom.
    frame_.camera.position = {0, 0, 3};
    frame_.camera.target = {0, 0, 0};
    frame_.clear_color = {0, 0, 0, 1};
    frame_.sun_intensity = 0.0f;
    frame_.sky_color = {0, 0, 0, 1};
    frame_.ground_color = {0, 0, 0, 1};
    frame_.bloom_strength = 0.0f;
  }
  void TearDown() override {
    // The renderer goes first, so that its device objects are released before the base fixture
    // tears down.
    renderer_.reset();
    RendererTest::TearDown();
  }

  // Renders frame_ with the fixture's renderer and returns what was presented, keeping it as a
  // PNG. The name is the file name, so using one twice overwrites the earlier picture. An empty
  // image comes back when nothing was presented.
  st::Image draw(const std::string& name) {
    renderer_->render(frame_);
    auto image = st::presented();
    EXPECT_TRUE(image.has_value());
    if (!image) return {};
    st::write_png(image_path(name + ".png"), *image);
    // A four times larger copy to look at.
    st::Image big{image->width * 4, image->height * 4, {}};
    big.rgba.resize(std::size_t{big.width} * big.height * 4);
    for (std::uint32_t y = 0; y < big.height; ++y) {
      for (std::uint32_t x = 0; x < big.width; ++x) {
        // Integer division repeats each source pixel in a 4 x 4 block without filtering, so single
        // pixels stay recognisable.
        for (int c = 0; c < 4; ++c)
          big.rgba[(std::size_t{y} * big.width + x) * 4 + c] = image->at(x / 4, y / 4, c);
      }
    }
    st::write_png(image_path(name + "_x4.png"), big);
    return *image;
  }

  // Where a world point lands in the window.
  std::pair<int, int> pixel_of(Vec3 p) const {
    // Uses the renderer's own projection and the camera as it is now, so call this after placing
    // the camera. The point must be in front of the camera and inside the view, as neither is
    // checked.
    const Mat4 vp = renderer::view_projection(frame_.camera, static_cast<float>(kW) / kH);
    const Vec4 c = vp * Vec4{p.x, p.y, p.z, 1.0f};
    // Clip space runs from -1 to 1 with y up, while pixels start at the top left, so y is flipped.
    // The middle (0, 0) gives (80, 45) and y = 1 gives row 0. The cast picks the pixel that
    // contains the point.
    return {static_cast<int>((c.x / c.w * 0.5f + 0.5f) * kW),
            static_cast<int>((0.5f - c.y / c.w * 0.5f) * kH)};
  }

  std::optional<Renderer> renderer_;
  RenderFrame frame_;
  MeshId quad_ = 0, ground_ = 0, cube_ = 0;
};

// The coordinates must lie inside the image: a negative one would turn into a huge unsigned index.
int channel(const st::Image& image, std::pair<int, int> at, int c) {
  return image.at(static_cast<std::uint32_t>(at.first), static_cast<std::uint32_t>(at.second), c);
}

// The standard sRGB curve: a straight part near black, a power above it. For example 0.5 becomes
// about 0.735.
float srgb_encode(float x) {
  return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

// Follows a linear colour to the stored byte: tone curve first, then the sRGB encode, then
// rounding to 0..255. Swapping the first two would give other bytes.
int expected_byte(float linear) {
  return static_cast<int>(std::lround(srgb_encode(renderer::tonemap(linear)) * 255.0f));
}

// The committed reference image `name`.png, compared loosely: rasterisers
// may differ by a step at edges, so only a few channels may differ much.
void expect_reference(const st::Image& image, const std::string& name) {
  const std::string reference = std::string(OSTREL_TEST_FIXTURES) + "/" + name + ".png";
  std::ifstream in(reference, std::ios::binary);
  ASSERT_TRUE(in.good()) << "no reference image; this frame is at " << image_path(name + ".png");
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  auto want = ostrel_assets::image::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  ASSERT_TRUE(want.has_value()) << want.error();
  // Equal sizes have to be established before the loop, which uses one index for both pixel
  // arrays.
  ASSERT_EQ(want->width, image.width);
  ASSERT_EQ(want->height, image.height);
  std::size_t far = 0;
  for (std::size_t i = 0; i < image.rgba.size(); ++i) {
    if (std::abs(int{image.rgba[i]} - int{want->pixels[i]}) > 8) ++far;
  }
  // A 160 x 90 image has 57600 channels, so fewer than 576 may differ by more than 8. Small
  // differences are not counted at all, however many there are.
  EXPECT_LT(far, image.rgba.size() / 100) << name << ": more than 1% of the channels differ by over 8";
}

TEST_F(Pixels, AnUnlitQuadIsBaseTimesTintThroughTheCurveAndTheSrgbEncode) {
  MaterialDesc unlit;
  unlit.unlit = true;
  unlit.base_color = {0.5f, 0.25f, 1.0f, 1.0f};
  MaterialId m = renderer_->create_material(unlit);
  // The tint halves blue only, so the three channels expect 0.5 * 1, 0.25 * 1 and 1 * 0.5. Leaving
  // out either the base colour or the tint would show in at least one of them.
  frame_.draw(quad_, m, Mat4{}, {1.0f, 1.0f, 0.5f, 1.0f}, kNoGlow);
  st::Image image = draw("render_unlit");
  const std::pair<int, int> centre{kW / 2, kH / 2};
  EXPECT_NEAR(channel(image, centre, 0), expected_byte(0.5f), 1);
  EXPECT_NEAR(channel(image, centre, 1), expected_byte(0.25f), 1);
  EXPECT_NEAR(channel(image, centre, 2), expected_byte(0.5f), 1);
  EXPECT_EQ(channel(image, centre, 3), 255);
}

TEST_F(Pixels, AMaterialSamplesItsBaseColourTexture) {
  // Four 4 x 4 blocks, red, green / blue, white: filtering within a block
  // (bilinear, anisotropic, across mips) keeps its colour.
  std::vector<std::uint8_t> texels;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Numbers the blocks row by row: texel x = 5, y = 2 gives 0 * 2 + 1 = 1, the green one.
      const int block = (y / 4) * 2 + x / 4;
      const std::uint8_t r = block == 0 || block == 3 ? 255 : 0;
      const std::uint8_t g = block == 1 || block == 3 ? 255 : 0;
      const std::uint8_t b = block >= 2 ? 255 : 0;
      texels.insert(texels.end(), {r, g, b, 255});
    }
  }
  // The texels are only 0 or 255, which an sRGB decode leaves at 0 and 1, so full channels can be
  // compared with expected_byte(1).
  TextureId t = *renderer_->create_texture(8, 8, texels, true);
  MaterialDesc unlit;
  unlit.unlit = true;
  unlit.base_color_texture = t;
  MaterialId m = renderer_->create_material(unlit);
  MeshData small;
  push_quad(small, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  frame_.draw(renderer_->add_mesh(small), m, Mat4{}, {1, 1, 1, 1}, kNoGlow);
  st::Image image = draw("render_texture");
  const int full = expected_byte(1.0f);
  struct Want {
    Vec3 at;
    int r, g, b;
  };
  // The points are the middles of the four blocks, away from the seams where filtering mixes
  // colours. Red at the upper left also shows that the first texel row is the top of the image.
  const Want want[] = {{{-0.5f, 0.5f, 0}, full, 0, 0},
                       {{0.5f, 0.5f, 0}, 0, full, 0},
                       {{-0.5f, -0.5f, 0}, 0, 0, full},
                       {{0.5f, -0.5f, 0}, full, full, full}};
  for (const Want& w : want) {
    const auto p = pixel_of(w.at);
    EXPECT_NEAR(channel(image, p, 0), w.r, 2) << w.at.x << "," << w.at.y;
    EXPECT_NEAR(channel(image, p, 1), w.g, 2) << w.at.x << "," << w.at.y;
    EXPECT_NEAR(channel(image, p, 2), w.b, 2) << w.at.x << "," << w.at.y;
  }
}

TEST_F(Pixels, AFlatNormalMapChangesNothingAndATiltedOneTurnsTheLight) {
  // Every texel is the same, so filtering and mip levels cannot change the normal that the shader
  // reads.
  auto normal_texture = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> px;
    for (int i = 0; i < 16; ++i) px.insert(px.end(), {r, g, b, 255});
    return *renderer_->create_texture(4, 4, px, false);
  };
  MaterialDesc plain;
  plain.roughness = 1.0f;
  MaterialDesc flat = plain;
  // A byte b stands for b / 255 * 2 - 1, so 128 is about 0.004 and not exactly 0. The tolerance of
  // 2 below leaves room for that.
  flat.normal_texture = normal_texture(128, 128, 255);
  MaterialDesc right = plain;
  // 230 decodes to about 0.80 and 180 to about 0.41, a normal leaning some 63 degrees from the
  // surface's own.
  right.normal_texture = normal_texture(230, 128, 180);  // towards +u: the quad's +x
  MaterialDesc up = plain;
  up.normal_texture = normal_texture(128, 230, 180);  // glTF's +Y: up the image, the quad's +y
  const std::pair<int, int> centre{kW / 2, kH / 2};
  // One light from +x and one from +y, so a swapped or mirrored tangent axis fails for at least
  // one of them.
  for (Vec3 light : {Vec3{3, 0, 1}, Vec3{0, 3, 1}}) {
    Light l;
    l.position = light;
    l.range = 10.0f;
    l.intensity = 10.0f;
    frame_.lights = {l};
    std::vector<st::Image> images;
    for (const MaterialDesc& d : {plain, flat, right, up}) {
      // Only these two lists are emptied. clear_lists() would remove the light as well, and
      // without clearing, the earlier quads would be drawn again in the same place.
      frame_.instances.clear();
      frame_.draws.clear();
      frame_.draw(quad_, renderer_->create_material(d), Mat4{}, {1, 1, 1, 1}, kNoGlow);
      images.push_back(draw("render_normal_" + std::to_string(images.size())));
    }
    const int none = channel(images[0], centre, 0);
    EXPECT_NEAR(channel(images[1], centre, 0), none, 2) << "a flat normal map changes nothing";
    // The images follow the order plain, flat, right, up. For the light at +x the right-leaning
    // map is image 2 and faces it, while for the light at +y it is image 3.
    const int towards = channel(images[light.x > 0 ? 2 : 3], centre, 0);
    const int across = channel(images[light.x > 0 ? 3 : 2], centre, 0);
    EXPECT_GT(towards, none + 10) << "the normal turned towards the light at " << light.x << "," << light.y;
    EXPECT_LT(across, towards) << "turned across it";
  }
}

TEST_F(Pixels, FourSamplesResolveIntoTheSameColours) {
  Renderer msaa = make(kW, kH, 4);
  // Without this check a renderer that fell back to one sample would pass and prove nothing about
  // the resolve.
  ASSERT_EQ(msaa.samples, 4u);
  MaterialDesc unlit;
  unlit.unlit = true;
  unlit.base_color = {0.5f, 0.25f, 1.0f, 1.0f};
  MeshData quad;
  // The mesh is added again because the ids in the fixture belong to the other renderer. For the
  // same reason the frame is rendered directly and not through draw().
  push_quad(quad, {0, 0, 0}, {5, 0, 0}, {0, 5, 0}, {0, 0, 1});
  frame_.draw(msaa.add_mesh(quad), msaa.create_material(unlit), Mat4{}, {1, 1, 1, 1}, kNoGlow);
  msaa.render(frame_);
  auto image = st::presented();
  ASSERT_TRUE(image.has_value());
  st::write_png(image_path("render_msaa.png"), *image);
  const std::pair<int, int> centre{kW / 2, kH / 2};
  EXPECT_NEAR(channel(*image, centre, 0), expected_byte(0.5f), 1);
  EXPECT_NEAR(channel(*image, centre, 1), expected_byte(0.25f), 1);
  EXPECT_NEAR(channel(*image, centre, 2), expected_byte(1.0f), 1);
}

TEST_F(Pixels, ALightAtItsRangeAddsNothing) {
  MaterialDesc lit;
  lit.roughness = 1.0f;
  MaterialId m = renderer_->create_material(lit);
  frame_.draw(quad_, m, Mat4{}, {1, 1, 1, 1}, kNoGlow);
  st::Image dark = draw("render_light_none");
  Light l;
  l.position = {0, 0, 2};
  // The light hangs 2 above the quad, so the nearest point lies exactly at the range and all
  // others beyond it. That is why the whole image must equal the dark one, byte for byte.
  l.range = 2.0f;
  l.intensity = 20.0f;
  frame_.lights = {l};
  st::Image edge = draw("render_light_at_range");
  EXPECT_EQ(dark.rgba, edge.rgba);
  // Doubling the range brings the centre well inside, which shows that the light was placed and
  // aimed correctly before.
  frame_.lights[0].range = 4.0f;
  st::Image near = draw("render_light_inside");
  EXPECT_GT(channel(near, {kW / 2, kH / 2}, 0), channel(dark, {kW / 2, kH / 2}, 0) + 20);
}

TEST_F(Pixels, ABoxCastsItsShadowWhereTheSunSays) {
  MaterialDesc matte;
  matte.roughness = 1.0f;
  matte.base_color = {0.8f, 0.8f, 0.8f, 1.0f};
  MaterialId m = renderer_->create_material(matte);
  frame_.camera.position = {0, 6, 5};
  frame_.camera.target = {0.5f, 0, 0};
  frame_.sky_color = {0.1f, 0.1f, 0.1f, 1};
  frame_.ground_color = {0.1f, 0.1f, 0.1f, 1};
  frame_.draw(ground_, m, Mat4{}, {1, 1, 1, 1}, kNoGlow);
  // Raised by half its size so that the cube stands on the ground, and its shadow starts at its
  // foot.
  frame_.draw(cube_, m, Mat4::from_translation({0, 0.5f, 0}), {1, 1, 1, 1}, kNoGlow);
  // Light travels along +x and down at 45 degrees: the unit box's shadow
  // covers the ground from x = 0.5 to 1.5.
  frame_.sun_direction = {1, -1, 0};
  frame_.sun_intensity = 1.0f;
  st::Image shadowed = draw("render_shadow");
  // The same scene twice more: first without shadows, then without the sun. These give the two
  // levels that a ground pixel can have, fully lit and ambient only.
  frame_.shadows = false;
  st::Image unshadowed = draw("render_shadow_off");
  frame_.sun_intensity = 0.0f;
  st::Image ambient = draw("render_shadow_ambient");

  // The middle of the shadow, a point past its far end at 1.5 and one on the sun's side of the
  // box. All keep a distance from the edges, where filtering may blend.
  const auto in_shadow = pixel_of({1.0f, 0, 0.0f});
  const auto beyond = pixel_of({2.5f, 0, 0.0f});
  const auto before = pixel_of({-1.5f, 0, 0.0f});
  for (int c = 0; c < 3; ++c) {
    // In the shadow only the ambient light is left; outside it the sun lights the ground as without shadows.
    EXPECT_NEAR(channel(shadowed, in_shadow, c), channel(ambient, in_shadow, c), 3) << c;
    EXPECT_NEAR(channel(shadowed, beyond, c), channel(unshadowed, beyond, c), 3) << c;
    EXPECT_NEAR(channel(shadowed, before, c), channel(unshadowed, before, c), 3) << c;
    // Guards against both levels being nearly equal, in which case the comparisons above would
    // pass without any shadow.
    EXPECT_LT(channel(shadowed, in_shadow, c) + 40, channel(shadowed, beyond, c)) << c;
  }
}

TEST_F(Pixels, APointLightsShadowComesFromItsAtlasTiles) {
  MaterialDesc matte;
  matte.roughness = 1.0f;
  MaterialId m = renderer_->create_material(matte);
  frame_.camera.position = {0, 8, 6};
  frame_.camera.target = {0.5f, 0, 0.5f};
  frame_.draw(ground_, m, Mat4{}, {1, 1, 1, 1}, kNoGlow);
  frame_.draw(cube_, m, Mat4::from_translation({0, 0.5f, 0}), {1, 1, 1, 1}, kNoGlow);
  Light l;
  // From (-2, 2), the ray over the box's far top edge at (0.5, 1) meets the ground at x = 3, so
  // the shadow covers x = 0.5 to 3 behind the box.
  l.position = {-2, 2, 0};
  l.range = 10.0f;
  l.intensity = 30.0f;
  l.shadow = 1.0f;
  frame_.lights = {l};
  st::Image shadowed = draw("render_point_shadow");
  // A point light shines in all directions and takes one tile for each of the six cube faces.
  EXPECT_EQ(renderer_->shadow_tiles_used(), 6u);
  frame_.lights[0].shadow = 0.0f;
  st::Image open = draw("render_point_shadow_off");
  // Behind the box as seen from the light, and off to the side of it.
  const auto behind = pixel_of({1.5f, 0, 0});
  // The ray to this point passes height 1 at z = 1, outside the box, which ends at z = 0.5.
  const auto aside = pixel_of({1.5f, 0, 2.0f});
  // Compared as a ratio: the shadowed pixel must have less than half the value of the open one.
  EXPECT_LT(channel(shadowed, behind, 0) * 2, channel(open, behind, 0));
  EXPECT_NEAR(channel(shadowed, aside, 0), channel(open, aside, 0), 3);
  EXPECT_GT(channel(open, behind, 0), 40) << "the light reaches there without shadows";
}

TEST_F(Pixels, ASpotLightIsFullInsideItsInnerConeAndNothingOutsideItsOuter) {
  MaterialDesc matte;
  matte.roughness = 1.0f;
  MaterialId m = renderer_->create_material(matte);
  frame_.camera.position = {0, 6, 4};
  frame_.camera.target = {0, 0, 0};
  frame_.draw(ground_, m, Mat4{}, {1, 1, 1, 1}, kNoGlow);
  Light spot;
  spot.kind = kSpotLight;
  spot.position = {0, 3, 0};
  spot.direction = {0, -1, 0};
  // The cone angles are radians measured from the axis. At height 3 the inner cone reaches about
  // 0.93 from the centre and the outer about 1.64.
  spot.inner = 0.3f;
  spot.outer = 0.5f;
  spot.range = 10.0f;
  spot.intensity = 20.0f;
  frame_.lights = {spot};
  st::Image cone = draw("render_spot");
  // The same light as a point light gives the reference, since distance and surface angle dim both
  // alike and only the cone can make a difference.
  frame_.lights[0].kind = kPointLight;
  st::Image point = draw("render_spot_as_point");
  // 0.2 radians lies inside the inner angle and 0.6 outside the outer one: about 0.61 and 2.05
  // from the centre on the ground.
  const auto inside = pixel_of({3.0f * std::tan(0.2f), 0, 0});
  const auto outside = pixel_of({3.0f * std::tan(0.6f), 0, 0});
  EXPECT_GT(channel(point, inside, 0), 40);
  EXPECT_NEAR(channel(cone, inside, 0), channel(point, inside, 0), 2)
      << "full strength inside the inner cone";
  EXPECT_EQ(channel(cone, outside, 0), 0) << "no light outside the outer cone";
  // Without this, the zero above could also mean that the light is too weak to reach that point.
  EXPECT_GT(channel(point, outside, 0), 20);
}

TEST_F(Pixels, BloomSpreadsABrightSpotOnlyWhenOn) {
  MaterialDesc glow;
  glow.unlit = true;
  // Far above both white and the default bloom threshold of 1, so the spot itself clips to 255
  // while plenty is left to spread.
  glow.base_color = {40.0f, 40.0f, 40.0f, 1.0f};
  MaterialId m = renderer_->create_material(glow);
  frame_.draw(quad_, m, Mat4::from_scale({0.03f, 0.03f, 1.0f}), {1, 1, 1, 1}, kNoGlow);
  st::Image off = draw("render_bloom_off");
  frame_.bloom_strength = 0.5f;
  st::Image on = draw("render_bloom_on");
  const std::pair<int, int> centre{kW / 2, kH / 2};
  EXPECT_EQ(channel(off, centre, 0), 255);
  // Six pixels from the centre is already outside the small quad, as the 0 without bloom confirms,
  // so any light there comes from the spread.
  const std::pair<int, int> aside{kW / 2 + 6, kH / 2};
  EXPECT_EQ(channel(off, aside, 0), 0) << "no glow without bloom";
  EXPECT_GT(channel(on, aside, 0), 20) << "bloom spreads the bright pixels";
  // The glow has to fall off with distance; an even brightening of the whole frame would fail
  // here.
  EXPECT_GT(channel(on, aside, 0), channel(on, {kW / 2 + 20, kH / 2}, 0));
  expect_reference(on, "render_bloom_on");
}

TEST_F(Pixels, DebugLinesAreDepthTestedAgainstTheScene) {
  MaterialDesc unlit;
  unlit.unlit = true;
  // The quad has no red and no green, so either channel at a tested pixel can come only from a
  // line.
  unlit.base_color = {0, 0, 0.2f, 1};
  frame_.draw(quad_, renderer_->create_material(unlit), Mat4{}, {1, 1, 1, 1}, kNoGlow);
  // Two consecutive entries form one line. The camera stands at z = 3, so z = 1 is nearer than the
  // quad at 0 and z = -1 lies behind it.
  frame_.debug_lines.push_back({{-2, 0.5f, 1}, {1, 0, 0, 1}});  // in front of the quad
  frame_.debug_lines.push_back({{2, 0.5f, 1}, {1, 0, 0, 1}});
  frame_.debug_lines.push_back({{-2, -0.5f, -1}, {0, 1, 0, 1}});  // behind it
  frame_.debug_lines.push_back({{2, -0.5f, -1}, {0, 1, 0, 1}});
  st::Image image = draw("render_debug_lines");
  const auto front = pixel_of({0, 0.5f, 1});
  const auto back = pixel_of({0, -0.5f, -1});
  EXPECT_GT(channel(image, front, 0), 100) << "the red line in front is drawn";
  EXPECT_EQ(channel(image, back, 1), 0) << "the green line behind the quad is hidden";
  // Four vertices are two lines, and each line counts as one instance.
  EXPECT_EQ(renderer_->stats.passes[kDebugPass].instances, 2u);
}

TEST_F(Pixels, OverlayRoundedRectangleAndClip) {
  frame_.clear_color = {0, 0, 0, 1};
  // Rectangles are position and size, clips are two corners. This one covers x from 20 to 80 and
  // is cut at 50, so (60, 40) is inside the rectangle yet stays black.
  frame_.overlay_quad(std::nullopt, {20, 20, 60, 40}, {0, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 50, 90}, 10);
  frame_.overlay_outline({90, 20, 60, 40}, {0, 1, 0, 1}, {0, 0, 160, 90}, 20, 2);
  st::Image image = draw("render_overlay");
  EXPECT_EQ(channel(image, {40, 40}, 0), 255) << "inside";
  // The corner's circle is centred at (30, 30) with radius 10, and this pixel is about 12 away
  // from it.
  EXPECT_EQ(channel(image, {21, 21}, 0), 0) << "outside the rounded corner";
  EXPECT_EQ(channel(image, {60, 40}, 0), 0) << "clipped";
  // The ring is 2 wide and starts at y = 20, so row 21 lies on it.
  EXPECT_EQ(channel(image, {120, 21}, 1), 255) << "on the ring";
  EXPECT_EQ(channel(image, {120, 40}, 1), 0) << "inside the ring";
  expect_reference(image, "render_overlay");
}

TEST_F(Pixels, SpritesAlphaAndAdditive) {
  frame_.clear_color = {0.2f, 0.2f, 0.2f, 1};
  frame_.exposure = 1.0f;
  // Both sprites are red at half opacity over a grey of 0.2 and differ only in their blend mode.
  Sprite alpha{std::nullopt, {-1, 0, 0}, 1, 1, 0, {0, 0, 1, 1}, {1, 0, 0, 0.5f}, kBlendAlpha};
  Sprite add{std::nullopt, {1, 0, 0}, 1, 1, 0, {0, 0, 1, 1}, {1, 0, 0, 0.5f}, kBlendAdditive};
  frame_.sprites = {alpha, add};
  st::Image image = draw("render_sprites");
  const auto a = pixel_of({-1, 0, 0});
  const auto b = pixel_of({1, 0, 0});
  // Alpha blending weighs both sides: red 1 * 0.5 + 0.2 * 0.5 = 0.6, green 0 + 0.2 * 0.5 = 0.1.
  EXPECT_NEAR(channel(image, a, 0), expected_byte(0.6f), 2);
  EXPECT_NEAR(channel(image, a, 1), expected_byte(0.1f), 2);
  // Additive blending keeps the background whole: red 0.2 + 1 * 0.5 = 0.7, and green stays 0.2.
  EXPECT_NEAR(channel(image, b, 0), expected_byte(0.7f), 2);
  EXPECT_NEAR(channel(image, b, 1), expected_byte(0.2f), 2);
}

// A whole scene against its committed reference image.
TEST_F(Pixels, ASceneMatchesItsReferenceImage) {
  MaterialDesc red;
  red.base_color = {0.8f, 0.1f, 0.1f, 1};
  red.roughness = 0.4f;
  MaterialDesc grid;
  grid.grid_cells = 16.0f;
  grid.base_color = {0.35f, 0.45f, 0.3f, 1};
  MaterialDesc glass;
  glass.alpha_mode = AlphaMode::Blend;
  glass.base_color = {0.2f, 0.4f, 1.0f, 0.5f};
  Renderer& r = *renderer_;
  MaterialId mr = r.create_material(red);
  MaterialId mg = r.create_material(grid);
  MaterialId mb = r.create_material(glass);
  MeshId ball = r.add_mesh(meshgen::sphere(0.5f, 24, 12));
  // A fresh frame instead of the fixture's black one, so the default sky, ground and bloom values
  // also go into the picture. Changing one of those defaults can therefore call for a new
  // reference image.
  RenderFrame f;
  f.camera.position = {0, 3, 6};
  f.camera.target = {0, 0.5f, 0};
  f.sun_intensity = 1.2f;
  f.sun_color = {1.0f, 0.95f, 0.85f, 1};
  f.draw(ground_, mg, Mat4{}, {1, 1, 1, 1}, kNoGlow);
  f.draw(cube_, mr, Mat4::from_translation({-1.2f, 0.5f, 0}), {1, 1, 1, 1}, kNoGlow);
  f.draw(ball, 0, Mat4::from_translation({0.3f, 0.5f, 0.5f}), {1, 1, 1, 1}, kNoGlow);
  f.draw(cube_, mb, Mat4::from_translation({1.5f, 0.5f, 0.3f}), {1, 1, 1, 1}, kNoGlow);
  Light l;
  l.position = {0.5f, 1.5f, 1.5f};
  l.color = {1.0f, 0.7f, 0.3f, 1};
  l.intensity = 4.0f;
  l.range = 5.0f;
  l.shadow = 1.0f;
  f.lights.push_back(l);
  // Slightly larger than the cube it surrounds, so that the lines are not hidden by its faces in
  // the depth test.
  f.debug_box({-1.2f, 0.5f, 0}, {}, {0.55f, 0.55f, 0.55f}, {0, 1, 0, 1});
  f.overlay_quad(std::nullopt, {4, 4, 50, 14}, {0, 0, 1, 1}, {0, 0, 0, 0.6f}, {0, 0, 160, 90}, 4);
  // draw() renders frame_, so the finished scene has to be copied there first.
  frame_ = f;
  st::Image image = draw("render_scene");

  expect_reference(image, "render_scene");
}

}  // namespace
}  // namespace ostrel_render::testing

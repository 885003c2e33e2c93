/*
 * Checks the passes that turn a world's components into a RenderFrame: renderables fills the draws
 * and their instances, then point_lights and spot_lights append to one shared light list. Matrices
 * come from a TransformCache, which has to be updated after the entities are placed and before the
 * passes run; an entity it does not know is treated as standing at the identity. The cases cover
 * which tint wins, how light values are clamped, and where a light points when its transform gives
 * no direction.
 */
#include "ostrel_scene/extract.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "ostrel_scene/components.hpp"

namespace ostrel_scene::extract {
namespace {

using ostrel_ecs::Entity;
using ostrel_math::Color;
using ostrel_math::Mat4;
using ostrel_math::Quat;
using ostrel_math::Vec3;
using ostrel_math::transform::Transform;
using ostrel_render::RenderFrame;
using namespace ostrel_scene::components;

// gtest builds a new fixture for each test, so neither entities nor cached matrices carry over
// from one test to the next.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override { register_components(world); }

  Entity at(Vec3 position, Vec3 scale = {1, 1, 1}) {
    Entity e = world.spawn();
    Transform t;
    t.position = position;
    t.scale = scale;
    world.insert(e, t);
    return e;
  }

  // Propagates the transforms and runs the three passes in their order.
  RenderFrame extract_all() {
    cache.update(world, 1.0f);
    RenderFrame frame;
    renderables(world, cache, frame);
    point_lights(world, cache, frame);
    spot_lights(world, cache, frame);
    return frame;
  }

  ostrel_ecs::World world;
  transforms::TransformCache cache;
};

// Tint is resolved in steps: the entity's own Tint, then that of the model its ModelPart names,
// then white with a black glow. Each entity uses a different mesh number so that its draw can be
// found again.
TEST_F(ExtractTest, DrawsTakeTheirMatrixAndTheNearestTint) {
  Entity placed = at({1, 2, 3});
  world.insert(placed, Renderable{7, 2});
  world.insert(placed, Tint{Color{1, 0, 0, 1}, Color{0, 0, 1, 1}});
  Entity loose = world.spawn();  // never had a Transform: the identity
  world.insert(loose, Renderable{1, 0});
  Entity model = at({0, 0, 0});
  world.insert(model, Tint{Color{0, 1, 0, 1}, Color{0, 0, 0, 1}});
  Entity part = at({0, 0, 0});
  world.insert(part, Renderable{3, 0});
  world.insert(part, ModelPart{model});
  Entity own = at({0, 0, 0});  // a part with its own Tint keeps it
  world.insert(own, Renderable{4, 0});
  world.insert(own, ModelPart{model});
  world.insert(own, Tint{Color{0, 0, 1, 1}, Color{0, 0, 0, 1}});
  Entity bare = at({0, 0, 0});  // a part whose model has no Tint: white
  world.insert(bare, Renderable{5, 0});
  world.insert(bare, ModelPart{loose});

  RenderFrame frame = extract_all();
  ASSERT_EQ(frame.draws.size(), 5u);
  // Draws and instances are parallel lists: instance i belongs to draw i. Searching by mesh keeps
  // the test independent of the order in which entities are visited.
  auto instance_of = [&](ostrel_render::MeshId mesh) -> const ostrel_render::Instance& {
    for (std::size_t i = 0; i < frame.draws.size(); ++i) {
      if (frame.draws[i].mesh == mesh) return frame.instances[i];
    }
    // The lambda has to return a reference, so after recording the failure it hands back the first
    // instance.
    ADD_FAILURE() << "no draw of mesh " << mesh;
    return frame.instances[0];
  };
  const auto& first = instance_of(7);
  // Matrices are indexed column first; column 3 holds the translation, so [3][0] is x = 1 and
  // [3][2] is z = 3.
  EXPECT_EQ(first.model[3][0], 1.0f);
  EXPECT_EQ(first.model[3][2], 3.0f);
  EXPECT_EQ(first.tint[0], 1.0f);
  EXPECT_EQ(first.glow[2], 1.0f);
  const auto& identity = instance_of(1);
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) EXPECT_EQ(identity.model[c][r], c == r ? 1.0f : 0.0f);
  }
  EXPECT_EQ(instance_of(3).tint[1], 1.0f);
  EXPECT_EQ(instance_of(3).tint[0], 0.0f);
  EXPECT_EQ(instance_of(4).tint[2], 1.0f);
  EXPECT_EQ(instance_of(4).tint[1], 0.0f);
  const auto& white = instance_of(5);
  EXPECT_EQ(white.tint[0], 1.0f);
  EXPECT_EQ(white.tint[1], 1.0f);
  EXPECT_EQ(white.glow[0], 0.0f);
  EXPECT_EQ(white.glow[3], 1.0f);
}

// The angle is held to 0.5 to 89 degrees, softness and shadow strength to 0 to 1. The inner angle
// is outer * (1 - softness): the defaults give 30 * 0.7 = 21.
TEST_F(ExtractTest, SpotLightAnglesAndShadowsAreHeldToTheirRanges) {
  struct Case {
    const char* name;
    float angle;
    float softness;
    std::optional<float> shadow;  // CastShadows strength, if any
    float outer_degrees;
    float inner_degrees;
    float strength;
  };
  // NaN must land on the lower bound of each range. In the shadow column it is still a value, so
  // CastShadows is inserted, unlike with nullopt.
  const float none = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"defaults", 30.0f, 0.3f, std::nullopt, 30.0f, 21.0f, 0.0f},
      {"angle 0", 0.0f, 0.0f, 1.0f, 0.5f, 0.5f, 1.0f},
      {"angle 120", 120.0f, 1.0f, 2.0f, 89.0f, 0.0f, 1.0f},
      {"softness below 0", 30.0f, -1.0f, -1.0f, 30.0f, 30.0f, 0.0f},
      {"softness above 1", 30.0f, 2.0f, 0.25f, 30.0f, 0.0f, 0.25f},
      {"NaN angle and strength", none, none, none, 0.5f, 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    ostrel_ecs::World w;
    register_components(w);
    Entity e = w.spawn();
    w.insert(e, SpotLight{Color{1, 1, 1, 1}, 20.0f, 15.0f, c.angle, c.softness});
    if (c.shadow) w.insert(e, CastShadows{*c.shadow});
    // This cache is never updated, so the light is extracted as an entity without a matrix.
    transforms::TransformCache tc;
    RenderFrame frame;
    spot_lights(w, tc, frame);
    ASSERT_EQ(frame.lights.size(), 1u) << c.name;
    const ostrel_render::Light& l = frame.lights[0];
    EXPECT_EQ(l.kind, ostrel_render::kSpotLight) << c.name;
    EXPECT_FLOAT_EQ(l.outer, c.outer_degrees * 0.017453292f) << c.name;
    // The expected inner angle can be 0, where a comparison in units of the last place leaves
    // almost no room, hence the absolute tolerance.
    EXPECT_NEAR(l.inner, c.inner_degrees * 0.017453292f, 1e-6f) << c.name;
    EXPECT_EQ(l.shadow, c.strength) << c.name;
    EXPECT_EQ(l.direction, (Vec3{0, 0, -1})) << c.name;  // no Transform: along -Z
  }
}

// The point light pass runs first, so the one point light is at index 0 even though its entity
// also carries a spot light.
TEST_F(ExtractTest, PointLightsThenSpotLightsFollowTheirEntities) {
  Entity both = at({4, 5, 6});
  world.insert(both, PointLight{});
  world.insert(both, SpotLight{});
  world.insert(both, CastShadows{0.5f});
  Entity flat = at({0, 3, 0}, {0, 0, 0});  // zero scale: no axis left
  world.insert(flat, SpotLight{});
  Entity turned = world.spawn();  // a quarter turn about Y: -Z becomes -X
  Transform t;
  t.rotation = Quat{0.0f, 0.70710677f, 0.0f, 0.70710677f};
  t.scale = {3, 3, 3};
  world.insert(turned, t);
  world.insert(turned, SpotLight{});
  Entity drawn = at({0, 0, 0});
  // Has no light, so it must add one draw and leave the light count at 1 point + 3 spots = 4.
  world.insert(drawn, Renderable{});

  RenderFrame frame = extract_all();
  EXPECT_EQ(frame.draws.size(), 1u);
  ASSERT_EQ(frame.lights.size(), 4u);
  const ostrel_render::Light& point = frame.lights[0];
  EXPECT_EQ(point.kind, ostrel_render::kPointLight);
  EXPECT_EQ(point.position, (Vec3{4, 5, 6}));
  EXPECT_EQ(point.direction, (Vec3{0, -1, 0}));
  EXPECT_EQ(point.shadow, 0.5f);
  EXPECT_EQ(point.range, PointLight{}.range);
  std::size_t spots = 0;
  for (std::size_t i = 1; i < frame.lights.size(); ++i) {
    const ostrel_render::Light& l = frame.lights[i];
    EXPECT_EQ(l.kind, ostrel_render::kSpotLight);
    ++spots;
    // Spots are told apart by position because their order is not assumed; the turned one, at the
    // origin, falls to the last branch.
    if (l.position == Vec3{4, 5, 6}) {
      EXPECT_EQ(l.shadow, 0.5f);
    } else if (l.position == Vec3{0, 3, 0}) {
      // Zero scale reduces the -Z axis to a zero vector that cannot be normalised, so the light
      // falls back to straight down.
      EXPECT_EQ(l.direction, (Vec3{0, -1, 0}));
    } else {
      EXPECT_NEAR(l.direction.x, -1.0f, 1e-6f);
      EXPECT_NEAR(l.direction.z, 0.0f, 1e-6f);
      // The scale of 3 must not leak into the direction.
      EXPECT_NEAR(ostrel_math::length(l.direction), 1.0f, 1e-6f);
    }
  }
  EXPECT_EQ(spots, 3u);
}

}  // namespace
}  // namespace ostrel_scene::extract

/*
 * Runs ScenePhysics against a live ECS world and checks both sides of the binding. Tests put
 * Transform, Collider, RigidBody, Joint or CharacterBody on entities, then call step(), which
 * builds or updates the matching objects inside physics.world and leaves link components
 * (PhysicsBody, JointState, Character) on the entities. Shapes taken from models or images also
 * need the asset store: a first request reports that the shape is not ready, pump() lets the load
 * finish, and a later step or build_shape call gets the result. A last fixture runs a whole scene
 * file twice for ten seconds and compares state hashes.
 */
#include "ostrel_scene/physics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "assets_test_util.hpp"
#include "ostrel_ecs/transform.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/transforms.hpp"

namespace ostrel_scene::physics {
namespace {

namespace fs = std::filesystem;
using components::Parent;
using ostrel_ecs::Entity;
using ostrel_math::Color;
using ostrel_math::Quat;
using ostrel_math::transform::Transform;
using ostrel_physics::BodyHandle;
using ostrel_physics::BodyKind;
using ostrel_physics::Shape;

// Sixty steps make one simulated second, so the loops below that allow 300 steps give a body five
// seconds to settle.
constexpr float kDt = 1.0f / 60.0f;

Transform at(Vec3 position, Vec3 scale = {1, 1, 1}, Quat rotation = {}) {
  Transform t;
  t.position = position;
  t.rotation = rotation;
  t.scale = scale;
  return t;
}

// Two worlds are in play: world, which comes with the base fixture, holds entities and components,
// and physics.world holds bodies, joints and shapes. An entity spawned here has no body until a
// step has run.
class ScenePhysicsTest : public scene_test::AssetFolder {
 protected:
  // Builds the usual set of components for one entity. Passing std::nullopt as kind leaves
  // RigidBody out, which binds the collider as a static body; the position is local if a Parent is
  // inserted later.
  Entity body(Vec3 position, ColliderShape shape, std::optional<std::string> kind = "dynamic",
              Vec3 scale = {1, 1, 1}) {
    Entity e = world.spawn();
    world.insert(e, at(position, scale));
    Collider c;
    c.shape = std::move(shape);
    world.insert(e, c);
    if (kind) {
      RigidBody rb;
      rb.kind = *kind;
      world.insert(e, rb);
    }
    return e;
  }
  // The size is the full edge length, while the physics shape stores half extents: a box of 1
  // becomes 0.5 in each direction.
  static ColliderShape box(Vec3 size = {1, 1, 1}) { return ColliderShape{ColliderShape::Box{size}}; }
  static ColliderShape sphere(float r) { return ColliderShape{ColliderShape::Sphere{r}}; }
  // Returns null in two different cases: the entity has no PhysicsBody yet, or it has one whose
  // handle names no live body. Tests that must tell waiting from failed check has<PhysicsBody> as
  // well.
  const ostrel_physics::Body* body_of(Entity e) {
    auto pb = world.get<PhysicsBody>(e);
    return pb ? physics.world.body(pb->body) : nullptr;
  }
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) physics.step(world, store(), kDt);
  }
  // The debug-line vertices of one colour.
  static std::size_t count(const ostrel_render::RenderFrame& frame, Color c) {
    // Adds one for each matching vertex, so a line drawn in one colour counts twice; the expected
    // numbers below carry that factor of 2.
    std::size_t n = 0;
    for (const auto& v : frame.debug_lines) n += v.color == c;
    return n;
  }
  ScenePhysics physics;
};

TEST_F(ScenePhysicsTest, PrimitiveSizesFollowTheWorldScale) {
  struct Case {
    ColliderShape shape;
    Vec3 scale;
    Shape expected;
  };
  // Sizes are scaled and then halved: a box of 2 x 4 x 6 gives 1, 2, 3, and a capsule of height 2
  // at y scale 2 gives a half height of 2 * 2 / 2 = 2. A sphere takes the largest axis, 0.5 * 3 =
  // 1.5. Zero scale is clamped to 0.001 for half extents and radii, but the capsule's half height
  // may reach 0. A plane ignores scale.
  const Case cases[] = {
      {box(), {2, 1, 1}, Shape{Shape::Box{{1, 0.5f, 0.5f}}}},
      {box(), {0, 1, 1}, Shape{Shape::Box{{0.001f, 0.5f, 0.5f}}}},
      {box({2, 4, 6}), {1, 1, 1}, Shape{Shape::Box{{1, 2, 3}}}},
      {sphere(0.5f), {1, 3, 2}, Shape{Shape::Sphere{1.5f}}},
      {sphere(0.5f), {0, 0, 0}, Shape{Shape::Sphere{0.001f}}},
      {ColliderShape{ColliderShape::Capsule{0.5f, 2}}, {1, 2, 1}, Shape{Shape::Capsule{0.5f, 2}}},
      {ColliderShape{ColliderShape::Capsule{0.5f, 2}}, {0, 0, 0}, Shape{Shape::Capsule{0.001f, 0}}},
      {ColliderShape{ColliderShape::Plane{}}, {5, 5, 5}, Shape{Shape::Plane{}}},
  };
  for (const Case& c : cases) {
    auto built = physics.build_shape(store(), c.shape, c.scale);
    ASSERT_TRUE(std::holds_alternative<BuiltShape>(built));
    EXPECT_EQ(std::get<BuiltShape>(built).shape, c.expected);
  }
  // A negative scale gives what its absolute value gives, through binding.
  Entity mirrored = body({0, 5, 0}, sphere(0.5f), "dynamic", {-1, -3, 2});
  step();
  EXPECT_EQ(body_of(mirrored)->shape, (Shape{Shape::Sphere{1.5f}}));
  // A size that overflows at its scale fails the collider.
  scene_test::LogLines log;
  // 3e38 times 10 is beyond the largest float, about 3.4e38, so the scaled width is no longer
  // finite although both inputs are.
  Entity huge = body({0, 0, 0}, box({3e38f, 1, 1}), "dynamic", {10, 1, 1});
  step();
  EXPECT_EQ(body_of(huge), nullptr);
  // A failed collider still gets a PhysicsBody, with a handle that names nothing. That separates
  // it from a collider whose asset is still loading, which has no PhysicsBody at all.
  ASSERT_TRUE(world.has<PhysicsBody>(huge));
  EXPECT_TRUE(world.get<PhysicsBody>(huge)->body.is_none());
  ASSERT_EQ(log.count("ERROR"), 1u);
  EXPECT_NE(log.of("ERROR")[0].find("collider on Entity("), std::string::npos);
}

TEST_F(ScenePhysicsTest, HullsMeshesAndHeightfieldsFromDataModelsAndImages) {
  write("rock.gltf",
        scene_test::gltf_text({scene_test::TestNode{"r", 0, {}, {}}},
                              {{scene_test::TestPrimitive{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                                          {0, 1, 2, 0, 2, 3, 0, 3, 1, 1, 3, 2},
                                                          std::nullopt}}},
                              {0}));
  // Not loaded yet: the entity waits without a body, then builds.
  Entity a = body({0, 0, 0}, ShapeSource::hull_model("rock.gltf"), "static");
  Entity b = body({5, 0, 0}, ShapeSource::hull_model("rock.gltf"), "static");
  Entity c = body({9, 0, 0}, ShapeSource::hull_model("rock.gltf"), "static", {2, 2, 2});
  // This step finds the model missing from the store and asks for it. Nothing earlier in the test
  // requests it, so without this step pump() would have nothing to load.
  step();
  EXPECT_FALSE(world.has<PhysicsBody>(a));
  pump();
  step();
  ASSERT_NE(body_of(a), nullptr);
  EXPECT_EQ(body_of(a)->shape, body_of(b)->shape);  // one hull per model and scale
  EXPECT_NE(body_of(a)->shape, body_of(c)->shape);
  // Three entities but two scales: a and b share the hull built at scale 1, and c has its own at
  // scale 2.
  EXPECT_EQ(physics.world.shapes.hulls.size(), 2u);
  // The body's origin is the hull's centre of mass, the entity's stays put.
  EXPECT_NEAR(body_of(a)->position.x, 0.25f, 1e-4f);
  EXPECT_EQ(world.get<Transform>(a)->position, (Vec3{0, 0, 0}));

  struct Failing {
    ColliderShape shape;
    const char* message;
  };
  // Each entry breaks one precondition: 3 points where 4 are needed, 8 heights for a 3 x 3 grid,
  // and 2 indices where a multiple of 3 is needed. The builder reports these as a string in the
  // returned variant, not by throwing.
  const Failing failing[] = {
      {ShapeSource::hull_points({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), "a hull needs at least 4 points, got 3"},
      {ShapeSource::heightfield({0, 0, 0, 0, 0, 0, 0, 0}, 3, 3, Vec3{1, 1, 1}),
       "3 x 3 samples need 9 heights, got 8"},
      {ShapeSource::mesh_data({{0, 0, 0}, {1, 0, 0}}, {0, 1}), "triangle indices must come in threes"},
  };
  for (const Failing& f : failing) {
    auto built = physics.build_shape(store(), f.shape, Vec3{1, 1, 1});
    ASSERT_TRUE(std::holds_alternative<std::string>(built)) << f.message;
    EXPECT_EQ(std::get<std::string>(built), f.message);
  }

  // An image: one column per pixel across, one row per pixel down, the
  // red value scaled to size.y x sy.
  std::ifstream png(fs::path(OSTREL_TESTDATA) / "pngsuite" / "basn6a08.png", std::ios::binary);
  // The file is opened in binary mode and read through stream buffer iterators, so no byte is
  // translated or skipped as white space.
  write("h.png", std::vector<std::uint8_t>{std::istreambuf_iterator<char>(png), {}});
  ColliderShape field = ShapeSource::heightfield_image("h.png", Vec3{10, 2, 10});
  EXPECT_TRUE(std::holds_alternative<ShapeNotYet>(physics.build_shape(store(), field, Vec3{1, 3, 1})));
  pump();
  auto built = physics.build_shape(store(), field, Vec3{1, 3, 1});
  ASSERT_TRUE(std::holds_alternative<BuiltShape>(built));
  // The shape holds only an id; the samples live in physics.world.shapes, where the id's value is
  // the key.
  const auto& hf = physics.world.shapes.heightfields.at(
      std::get<BuiltShape>(built).shape.as<Shape::Heightfield>()->id.value);
  auto image =
      std::get<assets::Ready<std::shared_ptr<const ostrel_assets::Image>>>(store().image("h.png")).value;
  EXPECT_EQ(hf.cols, image->width);
  EXPECT_EQ(hf.rows, image->height);
  // Size y 2 times scale y 3 makes a full height of 6, so a red value of 51 would give 51 / 255 *
  // 6 = 1.2. pixels[0] is the red byte of the first pixel.
  EXPECT_NEAR(hf.heights[0], static_cast<float>(image->pixels[0]) / 255.0f * 6.0f, 1e-5f);
  // Asking again for the same image, size and scale must give an equal shape, which means the same
  // heightfield id and not a second copy of the samples.
  auto again = physics.build_shape(store(), field, Vec3{1, 3, 1});
  EXPECT_EQ(std::get<BuiltShape>(again).shape, std::get<BuiltShape>(built).shape);
}

// A shape made in code without its shared record answers as the empty
// record does, by the builder's message.
TEST_F(ScenePhysicsTest, ShapesWithoutTheirRecordAreRefusedAsEmptyOnes) {
  struct Case {
    ColliderShape shape;
    ColliderShape empty;
    const char* message;
  };
  const Case cases[] = {
      {ColliderShape{ColliderShape::Hull{}}, ShapeSource::hull_points({}),
       "a hull needs at least 4 points, got 0"},
      {ColliderShape{ColliderShape::Mesh{}}, ShapeSource::mesh_data({}, {}),
       "the mesh has no triangles with area"},
      {ColliderShape{ColliderShape::Heightfield{}}, ShapeSource::heightfield({}, 0, 0, Vec3{}),
       "a heightfield needs at least 2 x 2 samples"},
  };
  // Both forms go through build_shape, so a missing record must be handled before it is
  // dereferenced and must end in the same message as an empty one.
  for (const Case& c : cases) {
    auto built = physics.build_shape(store(), c.shape, Vec3{1, 1, 1});
    ASSERT_TRUE(std::holds_alternative<std::string>(built)) << c.message;
    EXPECT_EQ(std::get<std::string>(built), c.message);
    EXPECT_EQ(std::get<std::string>(physics.build_shape(store(), c.empty, Vec3{1, 1, 1})), c.message);
  }
  scene_test::LogLines log;
  Entity e = body({0, 0, 0}, ColliderShape{ColliderShape::Mesh{}}, "static");
  step();
  // The step must get through such a shape as well: the entity is marked as failed with one logged
  // error, and no body is made.
  ASSERT_TRUE(world.has<PhysicsBody>(e));
  EXPECT_EQ(body_of(e), nullptr);
  EXPECT_EQ(log.count("ERROR"), 1u);
}

TEST_F(ScenePhysicsTest, ShapesOfModelsAndImagesStayWithinTheirBudget) {
  std::ifstream png(fs::path(OSTREL_TESTDATA) / "pngsuite" / "basn6a08.png", std::ios::binary);
  write("h.png", std::vector<std::uint8_t>{std::istreambuf_iterator<char>(png), {}});
  write("rock.gltf",
        scene_test::gltf_text({scene_test::TestNode{"r", 0, {}, {}}},
                              {{scene_test::TestPrimitive{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                                          {0, 1, 2, 0, 2, 3, 0, 3, 1, 1, 3, 2},
                                                          std::nullopt}}},
                              {0}));
  ColliderShape field = ShapeSource::heightfield_image("h.png", Vec3{10, 2, 10});
  ColliderShape mesh = ShapeSource::mesh_model("rock.gltf");
  // These two calls are made for their side effect of requesting the image and the model, so that
  // the pump below has both to load. Their results are dropped.
  physics.build_shape(store(), field, Vec3{1, 1, 1});
  physics.build_shape(store(), mesh, Vec3{1, 1, 1});
  pump();
  // 32 * 32 samples of 4 bytes are 4096 bytes.
  const std::uint64_t samples = 32 * 32 * sizeof(float);  // basn6a08 is 32 x 32
  // Room for exactly one heightfield at one scale.
  physics.shape_cache_bytes = kMaxShapeCacheBytes - samples;
  // The comparison with the limit has to be inclusive: 4096 bytes are left and 4096 are needed, so
  // this build succeeds and brings the counter exactly to the maximum.
  auto first = physics.build_shape(store(), field, Vec3{1, 1, 1});
  ASSERT_TRUE(std::holds_alternative<BuiltShape>(first));
  EXPECT_EQ(physics.shape_cache_bytes, kMaxShapeCacheBytes);
  // Built already: the cache answers, whatever the budget.
  auto again =
      physics.build_shape(store(), ShapeSource::heightfield_image("./h.png", Vec3{10, 2, 10}), Vec3{1, 1, 1});
  // The path is spelled "./h.png" here and "h.png" above, yet it finds the same cache entry. If
  // the spelling made a new key, this would need another 4096 bytes and be refused.
  ASSERT_TRUE(std::holds_alternative<BuiltShape>(again));
  EXPECT_EQ(std::get<BuiltShape>(again).shape, std::get<BuiltShape>(first).shape);
  struct Refused {
    const ColliderShape* shape;
    Vec3 scale;
    const char* message;
  };
  // Scale is part of what identifies a cached shape, so the field at (2, 1, 1) is a new build
  // although the same image is cached at scale 1. The sizes in the messages are rounded up to
  // whole MiB, which is why 4096 bytes read as 1 MiB.
  const Refused refused[] = {
      {&field, Vec3{2, 1, 1},
       "h.png: a heightfield at scale (2, 1, 1) needs 1 MiB, past what is left of the 512 MiB for shapes of "
       "models "
       "and images (512 MiB in use)"},
      {&mesh, Vec3{1, 0.5f, 1},
       "rock.gltf: a mesh at scale (1, 0.5, 1) needs 1 MiB, past what is left of the 512 MiB for shapes of "
       "models "
       "and images (512 MiB in use)"},
  };
  // The count is taken before the refusals to show that a refused build leaves behind neither a
  // shape nor a charge on the budget.
  const std::size_t heightfields = physics.world.shapes.heightfields.size();
  for (const Refused& r : refused) {
    auto built = physics.build_shape(store(), *r.shape, r.scale);
    ASSERT_TRUE(std::holds_alternative<std::string>(built)) << r.message;
    EXPECT_EQ(std::get<std::string>(built), r.message);
  }
  EXPECT_EQ(physics.world.shapes.heightfields.size(), heightfields);
  EXPECT_TRUE(physics.world.shapes.meshes.empty());
  EXPECT_EQ(physics.shape_cache_bytes, kMaxShapeCacheBytes);
}

TEST_F(ScenePhysicsTest, BindingKindsParentsAndOffsets) {
  scene_test::LogLines log;
  Entity fixed = body({0, 0, 0}, box(), std::nullopt);
  // Kinds are matched by exact case. "Dynamic" is not a known kind, so it is bound as dynamic with
  // a warning, and two such entities give two warnings.
  Entity odd = body({0, 3, 0}, box(), "Dynamic");
  Entity odd2 = body({0, 6, 0}, box(), "Dynamic");
  Entity parent = world.spawn();
  world.insert(parent, at({10, 0, 0}));
  // A dynamic body is moved by the simulation in world space, so binding drops its Parent and
  // rewrites its Transform: 10 from the parent plus 1 of its own gives 11. A kinematic entity
  // keeps its Parent.
  Entity child = body({1, 0, 0}, box(), "dynamic");
  world.insert(child, Parent{parent});
  Entity kept = body({1, 5, 0}, box(), "kinematic");
  world.insert(kept, Parent{parent});
  Entity bare = world.spawn();  // static, parented, without Transform
  world.insert(bare, Collider{});
  world.insert(bare, Parent{parent});
  Entity offset = body({0, 0, 0}, box(), "dynamic", {1, 2, 1});
  // The offset is in the entity's local space and scales with it: 1 at y scale 2 is stored as 2 in
  // PhysicsBody.
  world.get_mut<Collider>(offset)->offset = {0, 1, 0};
  world.get_mut<RigidBody>(offset)->can_sleep = true;
  step();
  EXPECT_EQ(body_of(fixed)->kind, BodyKind::Static);
  EXPECT_EQ(body_of(odd)->kind, BodyKind::Dynamic);
  EXPECT_EQ(body_of(odd2)->kind, BodyKind::Dynamic);
  EXPECT_EQ(log.count("WARN"), 2u);
  EXPECT_FALSE(world.has<Parent>(child));
  // Only x is compared, because gravity has already acted on y during the step.
  EXPECT_NEAR(world.get<Transform>(child)->position.x, 11.0f, 1e-5f);
  EXPECT_TRUE(world.has<Parent>(kept));
  // Binding fills in an identity Transform where there was none, and the body then sits at the
  // parent's x of 10.
  EXPECT_EQ(*world.get<Transform>(bare), Transform{});
  EXPECT_NEAR(body_of(bare)->position.x, 10.0f, 1e-5f);
  EXPECT_NEAR(world.get<PhysicsBody>(offset)->offset.y, 2.0f, 1e-6f);
}

TEST_F(ScenePhysicsTest, WriteBackIsExactWhenNothingMovesAndSyncsEdits) {
  // With the offset scaled to 2, body and entity have different origins, so write-back has to take
  // the offset out again. Gravity is off, so nothing moves and the entity's position must stay bit
  // for bit the same; rounding in that conversion would otherwise build up step after step.
  Entity resting = body({0, 0, 0}, box(), "dynamic", {1, 2, 1});
  world.get_mut<Collider>(resting)->offset = {0, 1, 0};
  world.get_mut<RigidBody>(resting)->gravity_scale = 0.0f;
  step();
  EXPECT_NEAR(body_of(resting)->position.y, 2.0f, 1e-6f);
  step(3);
  EXPECT_EQ(world.get<Transform>(resting)->position, (Vec3{0, 0, 0}));  // exact

  // Teleport: the body goes where the Transform says, keeps its velocity
  // and wakes.
  Entity mover = body({0, 10, 0}, box(), "dynamic");
  world.get_mut<RigidBody>(mover)->gravity_scale = 0.0f;
  world.get_mut<RigidBody>(mover)->velocity = {1, 0, 0};
  world.get_mut<RigidBody>(mover)->linear_damping = 0.0f;
  step();
  world.get_mut<Transform>(mover)->position = {50, 10, 0};
  step();
  // The edit is taken over before the body is integrated: it starts at 50 and then moves for one
  // step at speed 1, ending at 50 + 1/60.
  EXPECT_NEAR(body_of(mover)->position.x, 50.0f + kDt, 1e-3f);
  EXPECT_NEAR(body_of(mover)->velocity.x, 1.0f, 1e-4f);

  // A kinematic body reaches its entity's pose within the step.
  Entity platform = body({0, 0, 5}, box(), "kinematic");
  step();
  // The body is driven there by a velocity and not simply placed: 2 units in 1/60 second is 120
  // units per second, which is the speed that bodies it touches would meet.
  world.get_mut<Transform>(platform)->position = {2, 0, 5};
  step();
  EXPECT_NEAR(body_of(platform)->position.x, 2.0f, 1e-4f);
  EXPECT_NEAR(body_of(platform)->velocity.x, 2.0f / kDt, 1e-1f);

  // A dynamic body given a Parent after binding is written back in its
  // parent's space.
  Entity holder = world.spawn();
  world.insert(holder, at({100, 0, 0}));
  // Unlike a Parent present at binding, one added later is kept. The body works at 100 + 1 = 101
  // in the world while the Transform keeps the local 1, and both advance by 1/60.
  world.insert(mover, Parent{holder});
  world.get_mut<Transform>(mover)->position = {1, 10, 0};  // 101 in the world
  step();
  EXPECT_NEAR(body_of(mover)->position.x, 101.0f + kDt, 1e-3f);
  EXPECT_NEAR(world.get<Transform>(mover)->position.x, 1.0f + kDt, 1e-3f);
}

TEST_F(ScenePhysicsTest, SleepingBodiesAreNotWrittenBack) {
  Entity ground = body({0, 0, 0}, ColliderShape{ColliderShape::Plane{}}, std::nullopt);
  // Half the box is 0.5, so the crate starts in contact with the plane and has no drop to settle
  // from.
  Entity crate = body({0, 0.5f, 0}, box(), "dynamic");
  (void)ground;
  step();
  ASSERT_NE(body_of(crate), nullptr);
  // The loop is bounded so that a body that never falls asleep fails the assertion below instead
  // of hanging the test.
  for (int i = 0; i < 300 && body_of(crate)->awake; ++i) step();
  ASSERT_FALSE(body_of(crate)->awake);
  Transform before = *world.get<Transform>(crate);
  // The link holds a pose of its own. Setting it equal to the entity's Transform leaves the next
  // step no difference to take for an edit, and an edit would wake the crate, as the lines below
  // show.
  world.get_mut<PhysicsBody>(crate)->transform = before;
  step();
  EXPECT_EQ(*world.get<Transform>(crate), before);
  // An edit still reaches it, and wakes it.
  world.get_mut<Transform>(crate)->position.y = 3.0f;
  step();
  EXPECT_TRUE(body_of(crate)->awake);
  // One step of falling from 3 costs far less than 0.1, so a height above 2.9 shows that the edit
  // was applied and not overwritten by the old resting pose.
  EXPECT_GT(body_of(crate)->position.y, 2.9f);
}

TEST_F(ScenePhysicsTest, RemovalsOfEveryKind) {
  Entity a = body({0, 0, 0}, box(), "dynamic");
  Entity b = body({3, 0, 0}, box(), "dynamic");
  Entity c = body({6, 0, 0}, box(), "dynamic");
  Entity d = body({9, 0, 0}, box(), "dynamic");
  step();
  // Counts by the alive flag, because the array's size alone does not tell how many bodies are
  // still in use.
  auto live_bodies = [&] {
    std::size_t n = 0;
    for (const auto& body : physics.world.bodies) n += body.alive;
    return n;
  };
  EXPECT_EQ(live_bodies(), 4u);
  world.remove<Collider>(a);
  world.despawn(b);
  // The handle has to be read before the link is removed, since it is the only way to check
  // afterwards that the old body is gone.
  BodyHandle old = world.get<PhysicsBody>(c)->body;
  world.remove<PhysicsBody>(c);    // rebuilt from the components
  world.insert(d, PhysicsBody{});  // a hand-made link names no body: d's goes
  step();
  EXPECT_FALSE(world.has<PhysicsBody>(a));
  // Of the four bodies, a's goes with its Collider, b's with its entity, c's is replaced and d's
  // is dropped because the new link does not name it: 0 + 0 + 1 + 0.
  EXPECT_EQ(live_bodies(), 1u);  // only c's new one
  EXPECT_NE(world.get<PhysicsBody>(c)->body, old);
  EXPECT_NE(body_of(c), nullptr);
  EXPECT_EQ(physics.world.body(old), nullptr);
  // The Collider of d is still there, but an empty link reads like a failed collider, so the step
  // does not build a new body for it. Removing the link, as done for c, is what asks for a
  // rebuild.
  EXPECT_EQ(body_of(d), nullptr);
}

TEST_F(ScenePhysicsTest, EventsNameEntitiesOfTheLastStepOnly) {
  Entity ground = body({0, 0, 0}, ColliderShape{ColliderShape::Plane{}}, std::nullopt);
  // Radius 0.5 at height 0.6 leaves a gap of 0.1, so the first step has no touch at the start and
  // the beginning of contact falls inside the loop.
  Entity ball = body({0, 0.6f, 0}, sphere(0.5f), "dynamic");
  bool began = false;
  for (int i = 0; i < 60 && !began; ++i) {
    step();
    // The events have to be read after each step, as the next step replaces them. The order of a
    // and b within an event is not fixed, so both are accepted.
    for (const SceneEvent& e : physics.events) {
      if (e.kind == SceneEventKind::TouchBegan) {
        began = true;
        EXPECT_TRUE((e.a == ground && e.b == ball) || (e.a == ball && e.b == ground));
      }
    }
  }
  EXPECT_TRUE(began);
  // The ball is still on the ground or has just met it, and a touch already reported must not be
  // reported as new.
  step();
  for (const SceneEvent& e : physics.events) EXPECT_NE(e.kind, SceneEventKind::TouchBegan);
}

TEST_F(ScenePhysicsTest, JointsBindWaitAndShareTheAnchor) {
  Entity door = body({0, 1, 0}, box(), "dynamic");
  // A quarter turn about Z carries the local axis +Y to -X, which lets the test see that the hinge
  // axis is turned by the entity's rotation.
  world.get_mut<Transform>(door)->rotation = Quat::from_axis_angle({0, 0, 1}, 1.5707964f);
  Joint hinge;
  hinge.kind = "hinge";
  hinge.axis = {0, 1, 0};
  hinge.limited = true;
  hinge.lower = -30;
  hinge.upper = 45;
  hinge.motor_speed = 90;
  world.insert(door, hinge);  // bound in the same step as its collider
  // This entity has no Collider and so gets no body, which keeps the rod below waiting without a
  // JointState.
  Entity other = world.spawn();
  Entity waiting = body({3, 1, 0}, box(), "dynamic");
  Joint rod;
  rod.kind = "distance";
  rod.other = other;
  rod.limited = true;
  rod.lower = -30;
  rod.upper = 45;
  world.insert(waiting, rod);
  Entity pinned = body({6, 1, 0}, box(), "dynamic");
  Joint ball;
  ball.kind = "rope";
  world.insert(pinned, ball);
  scene_test::LogLines log;
  step();
  ASSERT_TRUE(world.has<JointState>(door));
  const auto* made = physics.world.joint(world.get<JointState>(door)->joint);
  ASSERT_NE(made, nullptr);
  EXPECT_NEAR(made->desc.axis.x, -1.0f, 1e-5f);
  // Hinge limits and motor speed are written in degrees and stored in radians: -30 becomes
  // -0.5236, 45 becomes 0.7854, and 90 per second becomes 1.5708. The distance joint further down
  // keeps -30 and 45 unconverted, since its limits are lengths.
  EXPECT_NEAR(made->desc.lower, -0.5235988f, 1e-5f);
  EXPECT_NEAR(made->desc.upper, 0.7853982f, 1e-5f);
  EXPECT_NEAR(made->desc.motor_speed, 1.5707964f, 1e-5f);
  EXPECT_FALSE(world.has<JointState>(waiting));  // the other side has no body yet
  EXPECT_EQ(log.count("WARN"), 1u);              // the unknown kind
  // A joint that names no other entity is tied to the world through an anchor body, made when
  // first needed.
  ASSERT_TRUE(physics.world.anchor);
  world.insert(other, at({3, 4, 0}));
  // A Collider without RigidBody is enough for the other side, since a static body can carry a
  // joint too. The waiting joint is then made in the same step.
  world.insert(other, Collider{});
  step();
  ASSERT_TRUE(world.has<JointState>(waiting));
  const auto* distance = physics.world.joint(world.get<JointState>(waiting)->joint);
  ASSERT_NE(distance, nullptr);
  EXPECT_EQ(distance->desc.lower, -30.0f);
  EXPECT_EQ(distance->desc.upper, 45.0f);
  // A second world-anchored joint shares the anchor body.
  auto anchor = *physics.world.anchor;
  Entity second = body({9, 1, 0}, box(), "dynamic");
  world.insert(second, Joint{});
  step();
  EXPECT_EQ(*physics.world.anchor, anchor);
  EXPECT_EQ(physics.world.joint(world.get<JointState>(second)->joint)->desc.other, anchor);

  // Removing the Joint removes the world joint and the JointState.
  auto pinned_joint = world.get<JointState>(pinned)->joint;
  world.remove<Joint>(pinned);
  step();
  EXPECT_EQ(physics.world.joint(pinned_joint), nullptr);
  EXPECT_FALSE(world.has<JointState>(pinned));

  // A JointState removed by hand: a new joint is made, the old one goes.
  auto old = world.get<JointState>(second)->joint;
  world.remove<JointState>(second);
  step();
  ASSERT_TRUE(world.has<JointState>(second));
  auto renewed = world.get<JointState>(second)->joint;
  EXPECT_NE(renewed, old);
  EXPECT_EQ(physics.world.joint(old), nullptr);
  EXPECT_NE(physics.world.joint(renewed), nullptr);

  // A joint on a failed collider is refused once, with a warning.
  Entity failed = world.spawn();
  world.insert(failed, at({0, 0, 0}));
  // An empty PhysicsBody puts the entity in the state that a failed collider leaves: linked, but
  // with no body.
  world.insert(failed, PhysicsBody{});
  world.insert(failed, Joint{});
  log.clear();
  // Two steps but one warning: the JointState with an empty handle marks the refusal, so the
  // second step does not try again.
  step();
  step();
  EXPECT_TRUE(world.get<JointState>(failed)->joint.is_none());
  ASSERT_EQ(log.count("WARN"), 1u);
  EXPECT_NE(log.of("WARN")[0].find("the bodies cannot be jointed"), std::string::npos);
}

TEST_F(ScenePhysicsTest, ABrokenJointStaysBroken) {
  Entity weight = body({0, 2, 0}, box(), "dynamic");
  Joint rope;
  rope.break_force = 1e-3f;  // the weight's pull breaks it at once
  world.insert(weight, rope);
  bool broke = false;
  for (int i = 0; i < 10 && !broke; ++i) {
    step();
    // The old value of broke is kept in the expression so that a later event of another kind in
    // the same step cannot reset it.
    for (const SceneEvent& e : physics.events) broke = broke || e.kind == SceneEventKind::JointBroke;
  }
  ASSERT_TRUE(broke);
  step(3);
  // The JointState stays on the entity although its joint is gone, and that is what stops the step
  // from making a new one. Removing the JointState, as in the test above, would renew the joint.
  ASSERT_TRUE(world.has<JointState>(weight));
  EXPECT_EQ(physics.world.joint(world.get<JointState>(weight)->joint), nullptr);
  EXPECT_TRUE(physics.joints.empty());
  std::size_t live = 0;
  for (const auto& j : physics.world.joints) live += j.alive;
  EXPECT_EQ(live, 0u);  // not made again
}

TEST_F(ScenePhysicsTest, CharactersAndRays) {
  Entity ground = body({0, 0, 0}, ColliderShape{ColliderShape::Plane{}}, std::nullopt);
  // The trigger box is 2 deep around z = 5, so the ray from the origin meets it at z = 4, well
  // before the walker at z = 10. A hit on the walker shows that the trigger was skipped.
  Entity sensor = body({0, 1, 5}, box({2, 2, 2}), std::nullopt);
  world.get_mut<Collider>(sensor)->trigger = true;
  Entity walker = world.spawn();
  world.insert(walker, at({0, 0.1f, 10}));
  world.insert(walker, CharacterBody{});
  (void)ground;
  step();
  ASSERT_TRUE(world.has<Character>(walker));
  // A ray along +Z passes the trigger and names the character.
  auto hit = physics.raycast({0, 1, 0}, {0, 0, 1}, 100.0f, 0xFFFFFFFFu);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->entity, walker);
  // Teleport between moves: the next move starts there, in the air.
  for (int i = 0; i < 10; ++i) physics.move_character(world, walker, kDt);
  world.get_mut<Transform>(walker)->position = {0, 10, 0};
  physics.move_character(world, walker, kDt);
  EXPECT_GT(world.get<Transform>(walker)->position.y, 9.9f);
  EXPECT_FALSE(world.get<Character>(walker)->controller->grounded);
  // Moving a character whose CharacterBody is new makes it at once.
  Entity late = world.spawn();
  world.insert(late, at({5, 0.1f, 0}));
  world.insert(late, CharacterBody{});
  // No step has run since the CharacterBody was inserted, so move_character itself has to bind the
  // character.
  physics.move_character(world, late, kDt);
  EXPECT_TRUE(world.has<Character>(late));
  // Losing the CharacterBody removes the character's body at the next step.
  world.remove<CharacterBody>(late);
  step();
  EXPECT_FALSE(world.has<Character>(late));
}

TEST_F(ScenePhysicsTest, DebugOutlinesByShapeKindAndState) {
  Entity ground = body({0, 0, 0}, ColliderShape{ColliderShape::Plane{}}, std::nullopt);
  Entity crate = body({0, 3, 0}, box(), "dynamic");
  Entity sensor = body({5, 1, 0}, sphere(1), "kinematic");
  world.get_mut<Collider>(sensor)->trigger = true;
  std::vector<Vec3> positions;
  std::vector<std::uint32_t> indices;
  // Makes 60001 separate triangles, each with three vertices of its own, which is more than the
  // 50000 that the outline draws. Triangle i uses the indices 3i, 3i + 1 and 3i + 2.
  for (int i = 0; i < 60001; ++i) {
    positions.push_back({static_cast<float>(i), 0, 0});
    positions.push_back({static_cast<float>(i), 0, 1});
    positions.push_back({static_cast<float>(i) + 1, 0, 0});
    for (int k = 0; k < 3; ++k) indices.push_back(static_cast<std::uint32_t>(i * 3 + k));
  }
  Entity ramp = body({0, -5, 0}, ShapeSource::mesh_data(positions, indices), std::nullopt);
  (void)ground;
  (void)ramp;
  step();
  ostrel_render::RenderFrame frame;
  physics.draw_debug(frame, false);
  EXPECT_EQ(count(frame, kAwakeColor), 24u);                           // a box: 12 edges
  // The sensor is kinematic but is counted in the trigger colour, so being a trigger takes
  // precedence over the body's kind. Three circles of 24 segments make 144 vertices.
  EXPECT_EQ(count(frame, kTriggerColor), 3u * 24u * 2u);               // a sphere: three circles
  EXPECT_EQ(count(frame, kStaticColor), 18u * 2u + 50000u * 3u * 2u);  // the grid and the capped mesh
  for (int i = 0; i < 400 && body_of(crate)->awake; ++i) step();
  // Drawing appends to the frame, so the lines of the first call have to go before the colours are
  // counted again.
  frame.debug_lines.clear();
  physics.draw_debug(frame, true);
  // The crate is asleep by now, yet its contacts with the plane are still kept and drawn when the
  // second argument is true.
  EXPECT_EQ(count(frame, kAsleepColor), 24u);
  EXPECT_GT(count(frame, kContactColor), 0u);
  EXPECT_GT(count(frame, kNormalColor), 0u);
}

TEST_F(ScenePhysicsTest, HullCapsuleAndHeightfieldOutlines) {
  Entity tetra =
      body({0, 0, 0}, ShapeSource::hull_points({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), "kinematic");
  (void)tetra;
  Entity pill = body({5, 0, 0}, ColliderShape{ColliderShape::Capsule{0.5f, 2}}, std::nullopt);
  // Making the capsule a trigger gives it a colour of its own, which leaves the static colour to
  // the heightfield alone.
  world.get_mut<Collider>(pill)->trigger = true;
  // 1000 x 1000 samples: the outline is thinned to about 256 per side.
  std::vector<float> heights(1000 * 1000, 0.0f);
  body({0, -10, 0}, ShapeSource::heightfield(heights, 1000, 1000, Vec3{100, 1, 100}), std::nullopt);
  step();
  ostrel_render::RenderFrame frame;
  physics.draw_debug(frame, false);
  // A tetrahedron has 6 edges, but each belongs to two faces and is drawn twice: 12 lines, 24
  // vertices.
  EXPECT_EQ(count(frame, kKinematicColor), 4u * 3u * 2u);  // four triangles, each edge drawn per face
  ostrel_render::RenderFrame capsule_only;
  // Height 2 is passed as a half height of 1. Only the number of vertices is compared, so the pose
  // does not matter.
  capsule_only.debug_capsule({0, 0, 0}, Quat{}, 0.5f, 1.0f, kTriggerColor);
  EXPECT_EQ(count(frame, kTriggerColor), capsule_only.debug_lines.size());
  std::size_t grid = count(frame, kStaticColor);
  // A grid of n x n samples has about 2n² lines, or 4n² vertices. The bounds are therefore 160000
  // for n = 200 and 262144 for n = 256, against about 4 million for the full 1000 x 1000.
  EXPECT_GE(grid, 2u * 2u * 200u * 200u);
  EXPECT_LE(grid, 2u * 2u * 256u * 256u);
}

TEST_F(ScenePhysicsTest, ReloadingASceneKeepsOneCopyOfItsBoundPrefabEntities) {
  // A prefab with two roots: a crate under a group, and a driver one level
  // further down. Binding takes both out of their trees.
  write("car.json", R"({"entities":[
    {"id":1,"Transform":{"position":[0,2,0]},"Collider":{"sphere":0.5},"RigidBody":{"kind":"dynamic"}},
    {"id":2,"Transform":{"position":[4,0,0]}},
    {"id":3,"parent":2,"Transform":{"position":[0,0.1,0]},"CharacterBody":{}}]})");
  write("s.json", R"({"entities":[{"id":1,"prefab":"car.json","Transform":{"position":[0,0,5]}}]})");
  // Hides the fixture's count of debug vertices within this test. The three numbers are rigid
  // bodies, character bodies and live physics bodies, so a leftover on either side of the binding
  // shows.
  auto count = [&] {
    std::array<std::size_t, 3> n{};
    world.query<const RigidBody&>().for_each([&](const RigidBody&) { ++n[0]; });
    world.query<const CharacterBody&>().for_each([&](const CharacterBody&) { ++n[1]; });
    for (const ostrel_physics::Body& b : physics.world.bodies) n[2] += b.alive;
    return n;
  };
  // What the control channel's reload does.
  auto reload = [&] {
    // Binding removed the Parent of the crate and the driver, so despawning from the scene's root
    // no longer reaches them; going through SceneId finds them directly. The liveness check is
    // needed because the list is collected first and an earlier recursive despawn may already have
    // taken an entity in it.
    for (Entity e : world.query<const components::SceneId&>().entities()) {
      if (world.is_alive(e)) transforms::despawn_recursive(world, e);
    }
    store().forget_documents();
    (void)store().spawn_scene("s.json");
  };
  (void)store().spawn_scene("s.json");
  // The prefab is named inside the scene file, so its own load can begin only once the scene has
  // been read; the second pump gives it that chance.
  pump();
  pump();
  step();
  const std::array<std::size_t, 3> once = count();
  EXPECT_EQ(once[0], 1u);
  EXPECT_EQ(once[1], 1u);
  // The total also catches leftover entities that carry none of the counted components, such as
  // the prefab's group.
  const std::uint64_t live = world.live();
  for (int i = 0; i < 3; ++i) {
    reload();
    pump();
    pump();
    step();
    EXPECT_EQ(count(), once) << "reload " << i + 1;
    EXPECT_EQ(world.live(), live) << "reload " << i + 1;
  }
}

TEST_F(ScenePhysicsTest, BindingOutOfAParentKeepsTheDrawnPoseContinuous) {
  // A body and a character 10 m up through their parent: binding moves the
  // pose into world space, which must not blend with the old local pose.
  for (bool character : {false, true}) {
    // Each pass has its own world and physics, so the character is not affected by the body of the
    // pass before it.
    ostrel_ecs::World w;
    ostrel_scene::register_components(w);
    ScenePhysics ph;
    transforms::TransformCache cache;
    Entity parent = w.spawn();
    w.insert(parent, at({0, 10, 0}));
    Entity e = w.spawn();
    w.insert(e, at({0, 0, 0}));
    w.insert(e, Parent{parent});
    if (character) {
      w.insert(e, CharacterBody{});
    } else {
      Collider c;
      c.shape = sphere(0.5f);
      w.insert(e, c);
      RigidBody rb;
      // Without gravity the body stays at 10, so a difference in the drawn height can come only
      // from the blending.
      rb.gravity_scale = 0.0f;
      w.insert(e, rb);
    }
    cache.update(w, 1.0f);
    EXPECT_FLOAT_EQ(cache.world_matrix(e)->cols[3].y, 10.0f);
    // The snapshot keeps the pose to blend from, here the local height 0 under a parent at 10.
    // After binding, the Transform itself says 10. Blending the two halfway would draw the entity
    // at 5, while the expected height is 10.
    cache.snapshot(w);
    ph.step(w, store(), kDt);
    ASSERT_FALSE(w.has<Parent>(e)) << character;
    cache.update(w, 0.5f);
    EXPECT_NEAR(cache.world_matrix(e)->cols[3].y, 10.0f, 1e-4f) << character;
  }
}

TEST_F(ScenePhysicsTest, WorldTransformComposesParents) {
  Entity root = world.spawn();
  world.insert(root, at({1, 0, 0}, {2, 2, 2}, Quat::from_axis_angle({0, 1, 0}, 1.5707964f)));
  Entity mid = world.spawn();
  world.insert(mid, at({1, 0, 0}));
  world.insert(mid, Parent{root});
  Entity leaf = world.spawn();
  world.insert(leaf, Parent{mid});
  // The leaf has no Transform and counts as identity. The local (1, 0, 0) of mid is scaled by the
  // root to (2, 0, 0), turned a quarter about Y to (0, 0, -2), then moved by (1, 0, 0) to (1, 0,
  // -2).
  Transform w = world_transform(world, leaf);
  EXPECT_NEAR(w.position.x, 1.0f, 1e-5f);
  EXPECT_NEAR(w.position.z, -2.0f, 1e-5f);
  EXPECT_EQ(w.scale, (Vec3{2, 2, 2}));
  Entity bare = world.spawn();  // a parent without Transform ends the walk
  world.insert(bare, Parent{root});
  // This replaces mid's Parent. The walk now stops at bare, although bare has a Parent of its own,
  // so only mid's local position remains. The leaf itself may lack a Transform without ending the
  // walk.
  world.insert(mid, Parent{bare});
  EXPECT_EQ(world_transform(world, leaf).position, (Vec3{1, 0, 0}));
}

}  // namespace
}  // namespace ostrel_scene::physics

namespace ostrel_scene::physics {
namespace {

// A yard: a tower of boxes on the ground, a hinged door and a character,
// spawned through the pump from a scene file and stepped for ten seconds.
class YardTest : public scene_test::AssetFolder {
 protected:
  void SetUp() override {
    // The base set-up comes first, as the scene file is written into the folder it prepares.
    scene_test::AssetFolder::SetUp();
    std::string entities =
        R"({"id":1,"name":"ground","Transform":{"position":[0,0,0]},"Collider":{"plane":true}})";
    // The crates are 1 high with centres at 0.5 + i, so they start stacked face to face and the
    // last one, i = 5, sits at 5.5.
    for (int i = 0; i < 6; ++i) {
      // Doubled braces come out of the formatter as single ones; single braces are the places for
      // id, number and height.
      entities += ostrel_log::format(
          R"(,{{"id":{},"name":"crate {}","Transform":{{"position":[0,{},0]}},"Mesh":{{"asset":"@cube"}},)"
          R"("Collider":{{"box":[1,1,1]}},"RigidBody":{{"kind":"dynamic"}}}})",
          10 + i, i, 0.5f + static_cast<float>(i) * 1.0f);
    }
    entities += R"(,{"id":30,"name":"post","Transform":{"position":[4,1,0]},"Collider":{"box":[0.2,2,0.2]}})";
    // The anchor of -0.6 from the door's centre at 4.6 lies at x = 4, the centre of the post. The
    // post has no RigidBody, so it is a static support for the hinge.
    entities += R"(,{"id":31,"name":"door","Transform":{"position":[4.6,1,0]},"Collider":{"box":[1,2,0.1]},)"
                R"("RigidBody":{"kind":"dynamic"},"Joint":{"kind":"hinge","other":30,"anchor":[-0.6,0,0],)"
                R"("axis":[0,1,0]}})";
    entities += R"(,{"id":40,"name":"walker","Transform":{"position":[-4,0.05,0]},"CharacterBody":{}})";
    write("scenes/yard.json", "{\"entities\":[" + entities + "]}");
  }

  // The state hash after 600 steps, and the top crate's height.
  std::pair<std::uint64_t, float> run() {
    // World, assets and physics are created anew for each run, so no ids, caches or leftover
    // bodies from the first run can reach the second.
    ostrel_ecs::World w;
    register_components(w);
    auto a = assets::Assets::create(root.string(), *renderer);
    std::uint32_t id = a.spawn_scene("scenes/yard.json");
    a.update(w, *renderer);
    const assets::SpawnResult* result = a.spawn_result(id);
    EXPECT_TRUE(result && std::holds_alternative<std::vector<Entity>>(*result));
    ScenePhysics p;
    Entity walker = Entity::NONE;
    Entity top = Entity::NONE;
    // Names are used to find the entities, as the ids in the file are not ECS handles.
    w.query<const components::Name&>().for_each([&](Entity e, const components::Name& n) {
      if (n.name == "walker") walker = e;
      if (n.name == "crate 5") top = e;
    });
    for (int i = 0; i < 600; ++i) {
      // The step comes first because it creates the walker's Character; before that there is no
      // velocity to set.
      p.step(w, a, kDt);
      // Only the horizontal part is overwritten. The vertical speed is kept, so that falling
      // carries on from one move to the next.
      if (auto c = w.get_mut<Character>(walker)) c->velocity = Vec3{1.0f, c->velocity.y, 0.0f};
      p.move_character(w, walker, kDt);
    }
    // The door holds the only Joint in the scene. at(0) throws if the query finds none, so a scene
    // that failed to spawn cannot pass unnoticed.
    EXPECT_TRUE(w.has<JointState>(w.query<const Joint&>().entities().at(0)));
    return {p.state_hash(), w.get<Transform>(top)->position.y};
  }
};

TEST_F(YardTest, TenSecondsGiveTheSameHashTwiceAndTheTowerStands) {
  auto first = run();
  auto second = run();
  EXPECT_EQ(first.first, second.first);
  // Two empty simulations would also have equal hashes, so the hash must differ from that of an
  // empty state for the comparison above to mean something.
  EXPECT_NE(first.first, kEmptyStateHash);
  EXPECT_NEAR(first.second, 5.5f, 0.1f);
}

}  // namespace
}  // namespace ostrel_scene::physics

/*
 * Checks the cache that turns local transforms and parent links into world matrices for drawing. A
 * snapshot keeps the transforms of the last step, and an update blends from them to the present
 * ones by the given fraction, then composes children with their parents. The tests build small
 * worlds, update the cache and read matrices back by entity, including reused slots, dead parents,
 * deep chains and loops. Warnings are captured through the global log hook, which has to be
 * cleared again after use. The last test covers listing children and removing whole trees.
 */
#include "ostrel_scene/transforms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel_log/format.hpp"
#include "ostrel_log/log.hpp"

#include "ostrel_scene/components.hpp"

namespace ostrel_scene::transforms {
namespace {

using ostrel_ecs::Entity;
using ostrel_ecs::World;
using ostrel_math::Mat4;
using ostrel_math::Vec3;
using ostrel_math::transform::Transform;
using Parent = ostrel_scene::components::Parent;

Transform at(Vec3 position, Vec3 scale = {1, 1, 1}) {
  Transform t;
  t.position = position;
  t.scale = scale;
  return t;
}

// The matrices are column-major, so the fourth column holds the translation.
Vec3 translation(const Mat4& m) {
  return m.cols[3].xyz();
}

class TransformCacheTest : public ::testing::Test {
 protected:
  // Components are registered before any test spawns or inserts into the world.
  void SetUp() override { register_components(world); }
  World world;
  TransformCache cache;
};

// Halfway between the snapshot and now, x goes from 0 to 2 and gives 1, and the scale goes from 1
// to 3 and gives 2, seen in the first column because there is no rotation. A fraction of 1 gives
// the present transform exactly.
TEST_F(TransformCacheTest, RootsBlendBetweenTheLastStepAndNow) {
  Entity e = world.spawn();
  world.insert(e, at({0, 0, 0}));
  cache.snapshot(world);
  world.get_mut<Transform>(e)->position = {2, 0, 0};
  world.get_mut<Transform>(e)->scale = {3, 3, 3};
  cache.update(world, 0.5f);
  Mat4 m = cache.world_matrix(e).value();
  EXPECT_EQ(translation(m), (Vec3{1, 0, 0}));
  EXPECT_FLOAT_EQ(m.cols[0].x, 2.0f);

  cache.update(world, 1.0f);
  EXPECT_EQ(translation(cache.world_matrix(e).value()), (Vec3{2, 0, 0}));

  Entity late = world.spawn();  // after the snapshot: drawn where it is
  world.insert(late, at({5, 0, 0}));
  // A fraction of 0 would show an entity from the snapshot at its old place; this one has no old
  // place to blend from.
  cache.update(world, 0.0f);
  EXPECT_EQ(translation(cache.world_matrix(late).value()), (Vec3{5, 0, 0}));
}

TEST_F(TransformCacheTest, StaleEntitiesFindNothing) {
  Entity e = world.spawn();
  world.insert(e, at({1, 0, 0}));
  cache.update(world, 1.0f);
  ASSERT_TRUE(cache.world_matrix(e).has_value());
  world.despawn(e);
  // No update runs after the despawn, so the cache still holds the old entity's result. The new
  // entity has the same index, and the lookup must tell the two apart by more than that.
  Entity reused = world.spawn();
  EXPECT_EQ(reused.index, e.index);
  EXPECT_FALSE(cache.world_matrix(reused).has_value());
  EXPECT_FALSE(cache.world_matrix(Entity::NONE).has_value());
}

// The child adds its own offset to the root's, (10,0,0) and (0,1,0) giving (10,1,0). A parent that
// has no matrix of its own to give leaves the orphan placed as if it were a root.
TEST_F(TransformCacheTest, ChildrenFollowTheirParents) {
  Entity root = world.spawn();
  world.insert(root, at({10, 0, 0}));
  Entity child = world.spawn();
  world.insert(child, at({0, 1, 0}));
  world.insert(child, Parent{root});
  Entity bare = world.spawn();  // a Parent and no Transform: the parent's matrix
  world.insert(bare, Parent{child});
  Entity lost = world.spawn();  // parent has neither Transform nor Parent
  Entity orphan = world.spawn();
  world.insert(orphan, at({0, 0, 3}));
  world.insert(orphan, Parent{lost});
  cache.update(world, 1.0f);
  EXPECT_EQ(translation(cache.world_matrix(child).value()), (Vec3{10, 1, 0}));
  EXPECT_EQ(translation(cache.world_matrix(bare).value()), (Vec3{10, 1, 0}));
  EXPECT_EQ(translation(cache.world_matrix(orphan).value()), (Vec3{0, 0, 3}));
}

// A chain of 64 links is still composed in full, while one of 65 passes the limit and is reported.
// Members of a loop have no real depth, so they get the first value past the limit.
TEST_F(TransformCacheTest, DeepChainsAndLoopsGetTheOverflowDepth) {
  struct Case {
    int links;
    std::int32_t depth;
  };
  // The hook lambda captures nothing, so it reaches the local vector through this static pointer.
  static std::vector<std::string>* warnings = nullptr;
  std::vector<std::string> seen;
  warnings = &seen;
  ostrel_log::log::set_hook([](const ostrel_log::LogRecord& r) {
    if (r.level == ostrel_log::LogLevel::Warn) warnings->push_back(std::string(r.message));
  });
  for (Case c : {Case{64, 64}, Case{65, 65}}) {
    seen.clear();
    World w;
    register_components(w);
    TransformCache tc;
    // The chain holds one entity more than it has links, and each sits 1 along x from its parent.
    // With 64 links the last one therefore ends at x = 65.
    std::vector<Entity> chain{w.spawn()};
    w.insert(chain[0], at({1, 0, 0}));
    for (int i = 0; i < c.links; ++i) {
      Entity e = w.spawn();
      w.insert(e, at({1, 0, 0}));
      w.insert(e, Parent{chain.back()});
      chain.push_back(e);
    }
    tc.update(w, 1.0f);
    std::int32_t deepest = 0;
    for (const Parented& p : tc.parented) deepest = std::max(deepest, p.depth);
    EXPECT_EQ(deepest, c.depth) << c.links;
    // One warning per entity past the limit: only the last of 65 links.
    EXPECT_EQ(seen.size(), c.links == 65 ? 1u : 0u) << c.links;
    if (c.links == 65) {
      EXPECT_EQ(seen[0], ostrel_log::format("{} is in a parent loop or a tree deeper than 64", chain.back()));
    }
    if (c.links == 64) {
      EXPECT_EQ(translation(tc.world_matrix(chain.back()).value()), (Vec3{65, 0, 0}));
    }
  }
  Entity a = world.spawn();
  Entity b = world.spawn();
  world.insert(a, Parent{b});
  world.insert(b, Parent{a});
  seen.clear();
  cache.update(world, 1.0f);
  ostrel_log::log::set_hook(nullptr);
  ASSERT_EQ(cache.parented.size(), 2u);
  EXPECT_EQ(cache.parented[0].depth, kMaxDepth + 1);
  EXPECT_EQ(cache.parented[1].depth, kMaxDepth + 1);
  EXPECT_EQ(seen.size(), 1u);  // one line for the loop, naming a member
}

// A thousand entities in a ring must give one line that names a member and counts the other 999,
// not a line per entity or per update.
TEST_F(TransformCacheTest, ALoopIsWarnedAboutWhenItAppearsNotEveryFrame) {
  static std::vector<std::string>* warnings = nullptr;
  std::vector<std::string> seen;
  warnings = &seen;
  ostrel_log::log::set_hook([](const ostrel_log::LogRecord& r) {
    if (r.level == ostrel_log::LogLevel::Warn) warnings->push_back(std::string(r.message));
  });
  std::vector<Entity> loop;
  for (int i = 0; i < 1000; ++i) loop.push_back(world.spawn());
  // The index wraps round, so the last entity's parent is the first and the ring closes.
  for (std::size_t i = 0; i < loop.size(); ++i) world.insert(loop[i], Parent{loop[(i + 1) % loop.size()]});
  for (int frame = 0; frame < 5; ++frame) cache.update(world, 1.0f);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("999 other entities are in a parent loop"), std::string::npos) << seen[0];
  // Taken apart, the loop is quiet; made again, it is warned about again.
  for (Entity e : loop) world.remove<Parent>(e);
  // This update sees no loop, which is what makes the rebuilt one count as new.
  cache.update(world, 1.0f);
  EXPECT_EQ(seen.size(), 1u);
  for (std::size_t i = 0; i < loop.size(); ++i) world.insert(loop[i], Parent{loop[(i + 1) % loop.size()]});
  cache.update(world, 1.0f);
  // The second update of the rebuilt loop must add nothing, so the total stays at 2.
  cache.update(world, 1.0f);
  ostrel_log::log::set_hook(nullptr);
  EXPECT_EQ(seen.size(), 2u);
}

// The child falls back to its own transform once the parent is gone: x goes from 4 + 1 = 5 to 1.
TEST_F(TransformCacheTest, ADeadParentGivesNoMatrix) {
  Entity parent = world.spawn();
  world.insert(parent, at({4, 0, 0}));
  Entity child = world.spawn();
  world.insert(child, at({1, 0, 0}));
  world.insert(child, Parent{parent});
  cache.update(world, 1.0f);
  EXPECT_EQ(translation(cache.world_matrix(child).value()), (Vec3{5, 0, 0}));
  world.despawn(parent);  // its entry stays in the table, but it is dead
  cache.update(world, 1.0f);
  EXPECT_EQ(translation(cache.world_matrix(child).value()), (Vec3{1, 0, 0}));
}

TEST_F(TransformCacheTest, DespawningATreeTakesEveryLevelAndEndsOnLoops) {
  Entity root = world.spawn();
  Entity a = world.spawn();
  Entity b = world.spawn();
  Entity leaf = world.spawn();
  Entity other = world.spawn();
  world.insert(a, Parent{root});
  world.insert(b, Parent{root});
  world.insert(leaf, Parent{a});
  EXPECT_EQ(children(world, root), (std::vector<Entity>{a, b}));
  Entity watcher = world.spawn();  // sees the order of the despawns through reused slots
  world.despawn(watcher);
  despawn_recursive(world, root);
  for (Entity e : {root, a, b, leaf}) EXPECT_FALSE(world.is_alive(e));
  // Freed last is reused first: root first, then level 1, then level 2.
  std::vector<std::uint32_t> reused;
  // Four spawns take back exactly the four slots freed by the tree; the watcher's slot was freed
  // earlier and is not reached.
  for (int i = 0; i < 4; ++i) reused.push_back(world.spawn().index);
  EXPECT_EQ(reused, (std::vector<std::uint32_t>{leaf.index, b.index, a.index, root.index}));
  EXPECT_TRUE(world.is_alive(other));

  Entity x = world.spawn();
  Entity y = world.spawn();
  world.insert(x, Parent{y});
  world.insert(y, Parent{x});
  // Following children from x leads to y and back to x, so the walk has to stop at entities it has
  // already met.
  despawn_recursive(world, x);
  EXPECT_FALSE(world.is_alive(x));
  EXPECT_FALSE(world.is_alive(y));
}

}  // namespace
}  // namespace ostrel_scene::transforms

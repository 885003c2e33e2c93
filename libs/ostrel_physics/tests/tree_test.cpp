#include "ostrel_physics/tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "ostrel_physics/world.hpp"
#include "world_fixture.hpp"

namespace ostrel_physics {
namespace {

Aabb cube(float x, float y, float z, float half) {
  return {{x - half, y - half, z - half}, {x + half, y + half, z + half}};
}

// Every internal node bounds its children exactly and has the right height;
// child heights differ by at most one; parents point back.
void check_invariants(const AabbTree& t) {
  if (t.root == -1) return;
  EXPECT_EQ(t.nodes[t.root].parent, -1);
  std::vector<std::int32_t> stack{t.root};
  while (!stack.empty()) {
    std::int32_t i = stack.back();
    stack.pop_back();
    const TreeNode& n = t.nodes[i];
    if (n.child1 == -1) {
      EXPECT_EQ(n.height, 0);
      EXPECT_EQ(n.child2, -1);
      EXPECT_TRUE(n.marked == 0 || n.marked == 1) << "leaf " << i;
      continue;
    }
    const TreeNode& a = t.nodes[n.child1];
    const TreeNode& b = t.nodes[n.child2];
    EXPECT_EQ(a.parent, i);
    EXPECT_EQ(b.parent, i);
    EXPECT_EQ(n.height, 1 + std::max(a.height, b.height));
    EXPECT_EQ(n.marked, a.marked + b.marked) << "node " << i;
    EXPECT_LE(std::abs(a.height - b.height), 1) << "node " << i;
    EXPECT_EQ(n.min, ostrel_math::min(a.min, b.min));
    EXPECT_EQ(n.max, ostrel_math::max(a.max, b.max));
    stack.push_back(n.child1);
    stack.push_back(n.child2);
  }
}

TEST(AabbTree, FirstLeavesAndRemovals) {
  AabbTree t;
  std::uint32_t a = t.create_leaf(cube(0, 0, 0, 0.5f), 7);
  EXPECT_EQ(t.root, static_cast<std::int32_t>(a));
  EXPECT_EQ(t.nodes[a].height, 0);
  EXPECT_EQ(t.nodes[a].body, 7);
  std::uint32_t b = t.create_leaf(cube(3, 0, 0, 0.5f), 8);
  const TreeNode& root = t.nodes[t.root];
  EXPECT_EQ(root.height, 1);
  EXPECT_EQ(root.child1, static_cast<std::int32_t>(a));
  EXPECT_EQ(root.child2, static_cast<std::int32_t>(b));
  EXPECT_EQ(root.body, -1);
  std::int32_t parent = t.root;

  // Removing one of two: the other becomes the root and the parent is the
  // next node handed out.
  t.remove(b);
  EXPECT_EQ(t.root, static_cast<std::int32_t>(a));
  EXPECT_EQ(t.nodes[a].parent, -1);
  EXPECT_EQ(t.free_head, parent);
  EXPECT_EQ(t.nodes[parent].height, -1);
  t.free_node(b);
  std::uint32_t c = t.create_leaf(cube(5, 0, 0, 0.5f), 9);
  EXPECT_EQ(c, b);  // last freed first
  EXPECT_EQ(t.root, parent);
  t.remove(c);
  t.free_node(c);
  t.remove(a);
  EXPECT_EQ(t.root, -1);
  std::vector<std::uint32_t> stack, out;
  t.query(cube(0, 0, 0, 100), stack, out);
  EXPECT_TRUE(out.empty());
}

TEST(AabbTree, EqualCostsDescendIntoTheSecondChild) {
  AabbTree t;
  Aabb a{{0, 0, 0}, {1, 1, 1}};
  Aabb b{{2, 0, 0}, {3, 1, 1}};
  std::uint32_t la = t.create_leaf(a, 0);
  std::uint32_t lb = t.create_leaf(b, 1);
  std::int32_t root = t.root;
  std::uint32_t lc = t.create_leaf(Aabb{{1, 0, 0}, {2, 1, 1}}, 2);
  EXPECT_EQ(t.root, root);
  EXPECT_EQ(t.nodes[root].child1, static_cast<std::int32_t>(la));
  std::int32_t p = t.nodes[root].child2;
  EXPECT_EQ(t.nodes[p].child1, static_cast<std::int32_t>(lb));
  EXPECT_EQ(t.nodes[p].child2, static_cast<std::int32_t>(lc));
  check_invariants(t);
}

TEST(AabbTree, ARowStaysBalanced) {
  AabbTree t;
  // Every fifth leaf marked: the counts follow the rotations and removals.
  for (int i = 0; i < 200; ++i) t.create_leaf(cube(static_cast<float>(i) * 1.5f, 0, 0, 0.5f), i, i % 5 == 0);
  check_invariants(t);
  EXPECT_LE(t.nodes[t.root].height, 16);
  EXPECT_EQ(t.nodes[t.root].marked, 40);
  // Remove every third leaf and check again.
  for (std::uint32_t n = 0; n < t.nodes.size(); ++n) {
    if (t.nodes[n].height == 0 && t.nodes[n].body % 3 == 0 && t.nodes[n].child1 == -1 &&
        (t.nodes[n].parent != -1 || t.root == static_cast<std::int32_t>(n))) {
      t.remove(n);
      t.free_node(n);
    }
  }
  check_invariants(t);
  // Removed: the 14 marked leaves whose body is a multiple of 15.
  EXPECT_EQ(t.nodes[t.root].marked, 40 - 14);
}

TEST(AabbTree, QueryMatchesBruteForceAndTouchingCounts) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> pos(-20.0f, 20.0f);
  std::uniform_real_distribution<float> size(0.1f, 2.0f);
  AabbTree t;
  std::vector<Aabb> boxes;
  std::vector<std::uint32_t> leaves;
  for (int i = 0; i < 500; ++i) {
    boxes.push_back(cube(pos(rng), pos(rng), pos(rng), size(rng)));
    leaves.push_back(t.create_leaf(boxes.back(), static_cast<std::uint32_t>(i)));
  }
  // Take out and put back a quarter, as the step does.
  for (int i = 0; i < 500; i += 4) {
    t.remove(leaves[i]);
    boxes[i] = cube(pos(rng), pos(rng), pos(rng), size(rng));
    t.nodes[leaves[i]].min = boxes[i].min;
    t.nodes[leaves[i]].max = boxes[i].max;
    t.insert(leaves[i]);
  }
  check_invariants(t);
  std::vector<std::uint32_t> stack, out;
  for (int q = 0; q < 100; ++q) {
    Aabb query = cube(pos(rng), pos(rng), pos(rng), size(rng) * 3.0f);
    out.clear();
    t.query(query, stack, out);
    std::vector<std::uint32_t> expect;
    for (std::uint32_t i = 0; i < boxes.size(); ++i) {
      const Aabb& b = boxes[i];
      if (query.max.x >= b.min.x && query.min.x <= b.max.x && query.max.y >= b.min.y &&
          query.min.y <= b.max.y && query.max.z >= b.min.z && query.min.z <= b.max.z) {
        expect.push_back(i);
      }
    }
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, expect);
  }
  // A box that only touches a corner is reported.
  AabbTree one;
  one.create_leaf(Aabb{{0, 0, 0}, {1, 1, 1}}, 3);
  out.clear();
  one.query(Aabb{{1, 1, 1}, {2, 2, 2}}, stack, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{3}));
}

TEST(AabbTree, PairQueriesMatchBruteForce) {
  using namespace ostrel_physics::testing;
  std::mt19937 rng(777);
  std::uniform_real_distribution<float> pos(-8.0f, 8.0f);
  std::uniform_int_distribution<int> kind(0, 2);
  PhysicsWorld w;
  for (int i = 0; i < 300; ++i) {
    BodyKind k = static_cast<BodyKind>(kind(rng));
    w.add_body(desc(sphere(0.6f), {pos(rng), pos(rng), pos(rng)}, k));
  }
  std::vector<std::uint32_t> stack;
  std::vector<BodyPair> pairs;
  for (std::uint32_t m = 0; m < w.bodies.size(); ++m) {
    if (w.bodies[m].kind == BodyKind::Static) continue;
    w.tree.query_pairs(w.bodies[m].aabb, stack, m, w, pairs);
  }
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(std::adjacent_find(pairs.begin(), pairs.end()), pairs.end()) << "a pair found twice";
  std::vector<BodyPair> expect;
  for (std::uint32_t i = 0; i < w.bodies.size(); ++i) {
    for (std::uint32_t j = i + 1; j < w.bodies.size(); ++j) {
      const Aabb& a = w.bodies[i].aabb;
      const Aabb& b = w.bodies[j].aabb;
      bool over = a.max.x >= b.min.x && a.min.x <= b.max.x && a.max.y >= b.min.y && a.min.y <= b.max.y &&
                  a.max.z >= b.min.z && a.min.z <= b.max.z;
      if (over && w.can_collide(i, j)) expect.emplace_back(i, j);
    }
  }
  EXPECT_EQ(pairs, expect);
  EXPECT_FALSE(expect.empty());
}

// The flat copy visits the leaves the tree walk visits, in its order, for
// trees that were changed by removals and re-insertions, that hold a leaf of
// NaNs, or that have one leaf or none; a copy made again follows the change.
TEST(FlatTree, SearchesVisitTheTreeWalksLeavesInOrder) {
  std::mt19937 rng(4242);
  std::uniform_real_distribution<float> pos(-15.0f, 15.0f);
  std::uniform_real_distribution<float> size(0.1f, 2.5f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::uint32_t> stack, walked, flat;
  FlatTree copy;
  auto same_visits = [&](const AabbTree& t, const Aabb& query) {
    walked.clear();
    flat.clear();
    t.for_each_overlap(query, stack, [&](std::uint32_t b) { walked.push_back(b); });
    copy.for_each_overlap(query, [&](std::uint32_t b) { flat.push_back(b); });
    return walked == flat;
  };

  AabbTree empty;
  copy.build(empty, stack);
  EXPECT_TRUE(copy.nodes.empty());
  EXPECT_TRUE(same_visits(empty, cube(0, 0, 0, 100)));

  AabbTree one;
  one.create_leaf(cube(0, 0, 0, 0.5f), 9);
  copy.build(one, stack);
  EXPECT_TRUE(same_visits(one, Aabb{{0.5f, 0.5f, 0.5f}, {2, 2, 2}}));  // touching a corner
  EXPECT_EQ(flat, (std::vector<std::uint32_t>{9}));

  AabbTree t;
  std::vector<std::uint32_t> leaves;
  for (int i = 0; i < 400; ++i) {
    leaves.push_back(
        t.create_leaf(cube(pos(rng), pos(rng), pos(rng), size(rng)), static_cast<std::uint32_t>(i)));
  }
  t.create_leaf(Aabb{{nan, nan, nan}, {nan, nan, nan}}, 400);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = static_cast<std::size_t>(round); i < leaves.size(); i += 3) {
      t.remove(leaves[i]);
      const Aabb b = cube(pos(rng), pos(rng), pos(rng), size(rng));
      t.nodes[leaves[i]].min = b.min;
      t.nodes[leaves[i]].max = b.max;
      t.insert(leaves[i]);
    }
    // One leaf gone for good, as for a removed body.
    t.remove(leaves[static_cast<std::size_t>(round)]);
    t.free_node(leaves[static_cast<std::size_t>(round)]);
    copy.build(t, stack);
    ASSERT_EQ(copy.nodes.size(), leaves.size() * 2 - static_cast<std::size_t>(round) * 2 - 1);
    std::size_t hits = 0;
    for (int q = 0; q < 60; ++q) {
      const Aabb query = cube(pos(rng), pos(rng), pos(rng), size(rng) * 4.0f);
      ASSERT_TRUE(same_visits(t, query)) << "round " << round << " query " << q;
      hits += flat.size();
    }
    EXPECT_GT(hits, 60u);
    EXPECT_TRUE(same_visits(t, cube(0, 0, 0, 100)));
    EXPECT_EQ(flat.size(), leaves.size() - 1 - static_cast<std::size_t>(round));  // not the NaN leaf
  }
}

TEST(AabbTree, NaNBoxesDoNotPoisonTheirParents) {
  AabbTree t;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  t.create_leaf(cube(0, 0, 0, 1), 0);
  t.create_leaf(Aabb{{nan, nan, nan}, {nan, nan, nan}}, 1);
  const TreeNode& r = t.nodes[t.root];
  EXPECT_EQ(r.min, (Vec3{-1, -1, -1}));
  EXPECT_EQ(r.max, (Vec3{1, 1, 1}));
}

// The hierarchy keeps the tree's shape but takes its boxes from the given
// ones: each given box lies inside every node above its leaf, even where the
// tree's own leaf box is far off, and left-out bodies are gone.
TEST(BoxHierarchy, NodesHoldTheGivenBoxesOfTheBodiesBelow) {
  AabbTree t;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-20.0f, 20.0f);
  std::vector<Aabb> given;
  for (std::uint32_t i = 0; i < 200; ++i) {
    t.create_leaf(cube(u(rng), u(rng), u(rng), 0.5f), i);
    // The body has moved away from its leaf since.
    given.push_back(cube(u(rng), u(rng), u(rng), 0.3f + 0.01f * static_cast<float>(i % 7)));
  }
  BoxHierarchy h;
  std::vector<std::uint8_t> placed(200, 0);
  ASSERT_TRUE(h.build(
      t, [&](std::uint32_t b) { return b % 5 == 0 ? nullptr : &given[b]; }, placed));
  ASSERT_NE(h.root, BoxHierarchy::kNone);
  std::vector<int> seen(200, 0);
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> stack{{h.root, {}}};
  while (!stack.empty()) {
    auto [n, above] = stack.back();
    stack.pop_back();
    const BoxHierarchy::Node& node = h.nodes[n];
    if (node.first == BoxHierarchy::kLeaf) {
      ASSERT_LT(node.second, 200u);
      seen[node.second] += 1;
      EXPECT_EQ(node.box, given[node.second]);
      for (std::uint32_t a : above) {
        const Aabb& box = h.nodes[a].box;
        EXPECT_TRUE(box.min.x <= node.box.min.x && box.min.y <= node.box.min.y &&
                    box.min.z <= node.box.min.z && box.max.x >= node.box.max.x &&
                    box.max.y >= node.box.max.y && box.max.z >= node.box.max.z);
      }
      continue;
    }
    above.push_back(n);
    stack.push_back({node.first, above});
    stack.push_back({node.second, above});
  }
  for (std::uint32_t b = 0; b < 200; ++b) {
    EXPECT_EQ(seen[b], b % 5 == 0 ? 0 : 1) << "body " << b;
    EXPECT_EQ(placed[b], b % 5 == 0 ? 0 : 1) << "body " << b;
  }
  // Refitted after the bodies moved and some lost their boxes: the boxes
  // above each leaf hold its new box, and an emptied leaf is never visited.
  for (Aabb& g : given) g = cube(u(rng), u(rng), u(rng), 0.4f);
  std::fill(placed.begin(), placed.end(), 0);
  h.refit([&](std::uint32_t b) { return b % 3 == 0 ? nullptr : &given[b]; }, placed);
  std::vector<std::uint32_t> scratch;
  for (int k = 0; k < 50; ++k) {
    const Aabb probe = cube(u(rng), u(rng), u(rng), 3.0f);
    std::vector<std::uint32_t> got;
    h.for_each_leaf([&](const Aabb& box) { return probe.overlaps(box); }, scratch,
                    [&](std::uint32_t b) { got.push_back(b); });
    std::sort(got.begin(), got.end());
    std::vector<std::uint32_t> expect;
    for (std::uint32_t b = 0; b < 200; ++b) {
      if (b % 3 != 0 && b % 5 != 0 && probe.overlaps(given[b])) expect.push_back(b);
    }
    EXPECT_EQ(got, expect);
  }
  for (std::uint32_t b = 0; b < 200; ++b) EXPECT_EQ(placed[b], b % 3 != 0 && b % 5 != 0 ? 1 : 0) << b;

  // A loop in the tree ends the walk with nothing built.
  t.nodes[static_cast<std::size_t>(t.root)].child1 = t.root;
  std::fill(placed.begin(), placed.end(), 0);
  EXPECT_FALSE(h.build(
      t, [&](std::uint32_t b) { return &given[b]; }, placed));
  EXPECT_EQ(h.root, BoxHierarchy::kNone);
  EXPECT_EQ(std::count(placed.begin(), placed.end(), 1), 0);
}

}  // namespace
}  // namespace ostrel_physics

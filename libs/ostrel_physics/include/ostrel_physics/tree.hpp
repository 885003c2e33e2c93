#pragma once
// The broad phase: a dynamic bounding-volume tree over body boxes, one leaf
// per body that is not a plane. Leaves are placed by surface-area cost and
// single rotations on the way up keep it balanced.

#include <cstdint>
#include <utility>
#include <vector>

#include "ostrel_physics/shape.hpp"

namespace ostrel_physics {

class PhysicsWorld;

struct TreeNode {
  Vec3 min;
  Vec3 max;
  std::int32_t parent = -1;  // in a free node: the next free node
  std::int32_t child1 = -1;
  std::int32_t child2 = -1;
  std::int32_t height = 0;  // -1 for a free node
  std::int32_t body = -1;
  // Marked leaves at or below the node (a leaf: 1 when its owner marked it),
  // so a walk that wants only those skips whole subtrees.
  std::int32_t marked = 0;
};

struct AabbTree {
  std::vector<TreeNode> nodes;
  std::int32_t root = -1;
  std::int32_t free_head = -1;

  std::uint32_t create_leaf(const Aabb& box, std::uint32_t body, bool marked = false);
  void insert(std::uint32_t leaf);
  // The leaf stays allocated: the caller inserts it again or frees it.
  void remove(std::uint32_t leaf);
  void free_node(std::uint32_t node);
  void refit(std::uint32_t node);
  // Lifts the taller child `up` of `a` one level; returns nothing, the caller
  // continues its walk at `up`.
  void rotate(std::uint32_t a, std::uint32_t up, std::uint32_t other);

  // visit(body) for every leaf overlapping the box (touching counts), in
  // depth-first order, child1 first; stack is scratch kept by the caller.
  template <class Visit>
  void for_each_overlap(const Aabb& box, std::vector<std::uint32_t>& stack, Visit&& visit) const {
    stack.clear();
    if (root == -1) return;
    stack.push_back(static_cast<std::uint32_t>(root));
    const TreeNode* all = nodes.data();
    while (!stack.empty()) {
      const TreeNode& n = all[stack.back()];
      stack.pop_back();
      if (!box.overlaps(n.min, n.max)) continue;
      if (n.child1 == -1) {
        visit(static_cast<std::uint32_t>(n.body));
      } else {
        stack.push_back(static_cast<std::uint32_t>(n.child2));
        stack.push_back(static_cast<std::uint32_t>(n.child1));
      }
    }
  }
  // Appends the body of every leaf overlapping the box, in the order above.
  void query(const Aabb& box, std::vector<std::uint32_t>& stack, std::vector<std::uint32_t>& out) const;
  // The broad-phase pairs of body m, whose aabb is the box.
  void query_pairs(const Aabb& box, std::vector<std::uint32_t>& stack, std::uint32_t m,
                   const PhysicsWorld& world,
                   std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) const;

  std::uint32_t allocate();
};

// 2 (dx dy + dy dz + dz dx).
float surface_area(const Vec3& min, const Vec3& max);

}  // namespace ostrel_physics

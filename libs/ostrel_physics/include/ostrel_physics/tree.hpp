#pragma once
// The broad phase: a dynamic bounding-volume tree over body boxes, one leaf
// per body that is not a plane. Leaves are placed by surface-area cost and
// single rotations on the way up keep it balanced.

#include <cstdint>
#include <type_traits>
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
    walk_overlaps<false>(box, stack, visit);
  }
  // The same walk over the marked leaves only: subtrees without one are not
  // entered.
  template <class Visit>
  void for_each_marked_overlap(const Aabb& box, std::vector<std::uint32_t>& stack, Visit&& visit) const {
    walk_overlaps<true>(box, stack, visit);
  }
  template <bool kMarkedOnly, class Visit>
  void walk_overlaps(const Aabb& box, std::vector<std::uint32_t>& stack, Visit& visit) const {
    stack.clear();
    if (root == -1) return;
    stack.push_back(static_cast<std::uint32_t>(root));
    const TreeNode* all = nodes.data();
    while (!stack.empty()) {
      const TreeNode& n = all[stack.back()];
      stack.pop_back();
      if ((kMarkedOnly && n.marked == 0) || !box.overlaps(n.min, n.max)) continue;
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

// An AabbTree's nodes copied in the order its searches visit them (depth
// first, child1 first), each with the index just past its subtree, so a
// search reads the copy front to back without a stack. The hundreds of
// searches a step makes in a collapsing pile ran a fifth faster on the copy
// than on the tree's nodes, which lie wherever they were handed out. Valid
// until the tree changes.
struct FlatTree {
  struct Node {
    Vec3 min;
    Vec3 max;
    std::uint32_t next_outside = 0;  // past the subtree; a leaf's is the next index
    std::int32_t body = -1;          // -1 for an internal node; leaves hold body slots
  };
  std::vector<Node> nodes;

  void build(const AabbTree& tree, std::vector<std::uint32_t>& stack);

  // visit(body) for the same leaves, in the same order, as
  // AabbTree::for_each_overlap with the same box.
  template <class Visit>
  void for_each_overlap(const Aabb& box, Visit&& visit) const {
    const Node* all = nodes.data();
    const auto count = static_cast<std::uint32_t>(nodes.size());
    std::uint32_t i = 0;
    while (i < count) {
      const Node& n = all[i];
      if (!box.overlaps(n.min, n.max)) {
        i = n.next_outside;
        continue;
      }
      if (n.body >= 0) visit(static_cast<std::uint32_t>(n.body));
      ++i;
    }
  }
};

// The shape of an AabbTree with each node's box made again as the union of
// boxes given for its leaves' bodies; a leaf whose body has none is left out,
// and so is an inner node left with no leaves. A node's box therefore holds
// every given box below it, whatever the tree's own boxes are, which lets the
// world's queries cull with the bodies' exact boxes between steps.
struct BoxHierarchy {
  static constexpr std::uint32_t kLeaf = 0xFFFFFFFFu;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Node {
    Aabb box;
    std::uint32_t first = kLeaf;  // kLeaf: a leaf, and `second` is its body
    std::uint32_t second = 0;
  };
  std::vector<Node> nodes;  // children before their parents
  std::uint32_t root = kNone;

  // box_of(body) -> const Aabb*, or nullptr for a body to leave out; placed[b]
  // is set to 1 for each body put under a leaf (each at most once) and left
  // as it was for the others. False when the tree does not hold together (a
  // child out of range, a free node, more nodes reached than it has): then
  // nothing is built and the marks made are put back to 0.
  template <class BoxOf>
  bool build(const AabbTree& tree, BoxOf&& box_of, std::vector<std::uint8_t>& placed);

  // The boxes made again over the shape kept from the last build, with the
  // same box_of and placed as build: a leaf whose body has no box now, and a
  // node with no such leaf below it, is left empty (min above max) and never
  // visited. Far cheaper than build; the cull only loosens as bodies move
  // away from the neighbours the shape was taken with.
  template <class BoxOf>
  void refit(BoxOf&& box_of, std::vector<std::uint8_t>& placed) {
    Node* all = nodes.data();
    const std::size_t slots = placed.size();
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      Node& n = all[k];
      if (n.first == kLeaf) {
        const Aabb* box = n.second < slots && placed[n.second] != 1 ? box_of(n.second) : nullptr;
        if (box != nullptr) {
          n.box = *box;
          placed[n.second] = 1;
        } else {
          n.box = kEmpty;
        }
        continue;
      }
      const Aabb& x = all[n.first].box;
      const Aabb& y = all[n.second].box;
      if (empty(x)) {
        n.box = y;
      } else if (empty(y)) {
        n.box = x;
      } else {
        n.box = {ostrel_math::min(x.min, y.min), ostrel_math::max(x.max, y.max)};
      }
    }
  }

  // visit(body) for each leaf whose box and every box above it pass
  // test(box); stack is scratch kept by the caller.
  template <class Test, class Visit>
  void for_each_leaf(Test&& test, std::vector<std::uint32_t>& stack, Visit&& visit) const {
    stack.clear();
    if (root == kNone) return;
    stack.push_back(root);
    const Node* all = nodes.data();
    while (!stack.empty()) {
      const Node& n = all[stack.back()];
      stack.pop_back();
      if (empty(n.box) || !test(n.box)) continue;
      if (n.first == kLeaf) {
        visit(n.second);
      } else {
        stack.push_back(n.second);
        stack.push_back(n.first);
      }
    }
  }

 private:
  // The given boxes are numbers, and a box of numbers has min <= max.
  static constexpr Aabb kEmpty{{1.0f, 1.0f, 1.0f}, {-1.0f, -1.0f, -1.0f}};
  static bool empty(const Aabb& box) { return box.min.x > box.max.x; }
  // Deeper than any tree the insertions and rotations keep balanced can be;
  // a deeper one is refused rather than walked on the call stack.
  static constexpr std::uint32_t kMaxDepth = 128;
  static constexpr std::uint32_t kBroken = 0xFFFFFFFEu;
  // The walk's state, so the recursion passes only the node and its depth.
  template <class BoxOf>
  struct Maker {
    const TreeNode* tree = nullptr;
    std::size_t count = 0;
    std::size_t visits = 0;
    Node* out = nullptr;
    std::uint32_t used = 0;
    std::uint8_t* placed = nullptr;
    std::size_t slots = 0;
    BoxOf* box_of = nullptr;
    std::uint32_t make(std::int32_t node, std::uint32_t depth);
  };
  void unbuild(std::vector<std::uint8_t>& placed);
};

template <class BoxOf>
bool BoxHierarchy::build(const AabbTree& tree, BoxOf&& box_of, std::vector<std::uint8_t>& placed) {
  root = kNone;
  nodes.clear();
  if (tree.root == -1) return true;
  // A leaf or a join per tree node at most.
  nodes.resize(tree.nodes.size());
  Maker<std::remove_reference_t<BoxOf>> m{tree.nodes.data(), tree.nodes.size(), 0,      nodes.data(), 0,
                                          placed.data(),     placed.size(),     &box_of};
  const std::uint32_t made = m.make(tree.root, 0);
  nodes.resize(m.used);
  if (made == kBroken) {
    unbuild(placed);
    return false;
  }
  root = made;
  return true;
}

// What the subtree at the node became: a node index, kNone when none of its
// bodies has a box, kBroken when it does not hold together.
template <class BoxOf>
std::uint32_t BoxHierarchy::Maker<BoxOf>::make(std::int32_t node, std::uint32_t depth) {
  // A sound tree reaches each node once, so more visits than nodes is a loop.
  if (node < 0 || static_cast<std::size_t>(node) >= count || ++visits > count || depth > kMaxDepth) {
    return kBroken;
  }
  const TreeNode& t = tree[node];
  if (t.height == -1) return kBroken;
  if (t.child1 == -1) {
    const auto body = static_cast<std::uint32_t>(t.body);
    if (t.body < 0 || body >= slots || placed[body] == 1) return kNone;
    const Aabb* box = (*box_of)(body);
    if (box == nullptr) return kNone;
    placed[body] = 1;
    out[used] = Node{*box, kLeaf, body};
    return used++;
  }
  const std::int32_t second = t.child2;
  const std::uint32_t a = make(t.child1, depth + 1);
  if (a == kBroken) return kBroken;
  const std::uint32_t b = make(second, depth + 1);
  if (b == kBroken) return kBroken;
  if (a == kNone) return b;
  if (b == kNone) return a;
  // The given boxes are numbers, so min and max are exact and the union
  // holds both.
  const Aabb& x = out[a].box;
  const Aabb& y = out[b].box;
  out[used] = Node{{ostrel_math::min(x.min, y.min), ostrel_math::max(x.max, y.max)}, a, b};
  return used++;
}

// 2 (dx dy + dy dz + dz dx).
float surface_area(const Vec3& min, const Vec3& max);

}  // namespace ostrel_physics

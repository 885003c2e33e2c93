/*
 * Keeps boxes in a binary tree where a branch's box covers both children, its height is one more
 * than the taller child's and its marked field sums theirs. Inserting and removing a leaf relink a
 * few nodes, then refit climbs to the root, restoring those values and rotating where one side is
 * too tall. Nodes refer to each other by index into one vector, and freed slots form a list
 * threaded through their parent fields. FlatTree copies the finished tree into an array in
 * visiting order, so it must be built again after the tree changes.
 */
#include "ostrel_physics/tree.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel_physics/world.hpp"

namespace ostrel_physics {

namespace {

// Like fmin and fmax (to the bit, zeros and NaNs included), without the
// library call: they keep the number when one side is NaN, so one bad box does
// not poison every box above it.
float keep_min(float a, float b) {
  // Only a NaN differs from itself: with b NaN the second test picks a, and with a NaN both tests
  // fail and b is returned.
  return a < b || b != b ? a : b;
}
float keep_max(float a, float b) {
  return a > b || b != b ? a : b;
}
Vec3 vmin(Vec3 a, Vec3 b) {
  return {keep_min(a.x, b.x), keep_min(a.y, b.y), keep_min(a.z, b.z)};
}
Vec3 vmax(Vec3 a, Vec3 b) {
  return {keep_max(a.x, b.x), keep_max(a.y, b.y), keep_max(a.z, b.z)};
}

}  // namespace

float surface_area(const Vec3& min, const Vec3& max) {
  Vec3 d = max - min;
  return 2.0f * (d.x * d.y + d.y * d.z + d.z * d.x);
}

// A reused slot still holds its old contents, so the caller must fill in the fields. Growing the
// vector may move it, which ends every reference into nodes taken earlier.
std::uint32_t AabbTree::allocate() {
  if (free_head != -1) {
    auto n = static_cast<std::uint32_t>(free_head);
    free_head = nodes[n].parent;
    return n;
  }
  nodes.push_back(TreeNode{});
  return static_cast<std::uint32_t>(nodes.size() - 1);
}

// The returned index stays with this leaf while others come and go, since rebalancing changes
// links and never moves a node to another slot.
std::uint32_t AabbTree::create_leaf(const Aabb& box, std::uint32_t body, bool marked) {
  std::uint32_t n = allocate();
  TreeNode& node = nodes[n];
  node.min = box.min;
  node.max = box.max;
  node.parent = -1;
  node.child1 = -1;
  node.child2 = -1;
  node.height = 0;
  node.body = static_cast<std::int32_t>(body);
  node.marked = marked ? 1 : 0;
  insert(n);
  return n;
}

// Expects the leaf's box and mark to be set and the leaf to be unlinked. It picks a sibling by
// least added surface area, then puts a new branch above the two.
void AabbTree::insert(std::uint32_t leaf) {
  if (root == -1) {
    root = static_cast<std::int32_t>(leaf);
    nodes[leaf].parent = -1;
    return;
  }
  const Vec3 lmin = nodes[leaf].min;
  const Vec3 lmax = nodes[leaf].max;
  std::int32_t s = root;
  while (nodes[s].child1 != -1) {
    const TreeNode& n = nodes[s];
    float area = surface_area(n.min, n.max);
    float combined = surface_area(vmin(n.min, lmin), vmax(n.max, lmax));
    float cost = 2.0f * combined;
    // Going deeper enlarges this node anyway, so both children carry that growth. With area 10 and
    // combined 12, stopping costs 24, while descending starts at 4 plus the child's own cost.
    float inheritance = 2.0f * (combined - area);
    float child_cost[2];
    const std::int32_t children[2] = {n.child1, n.child2};
    for (int k = 0; k < 2; ++k) {
      const TreeNode& c = nodes[children[k]];
      float u = surface_area(vmin(c.min, lmin), vmax(c.max, lmax));
      // A leaf child would need a new branch around it, so the whole joint area counts; a branch
      // child already has a box and only its growth counts.
      child_cost[k] = c.child1 == -1 ? u : u - surface_area(c.min, c.max);
      child_cost[k] += inheritance;
    }
    if (cost < child_cost[0] && cost < child_cost[1]) break;
    s = child_cost[0] < child_cost[1] ? children[0] : children[1];
  }
  // Allocate before taking the references below, because a growing vector would leave them
  // dangling.
  std::uint32_t p = allocate();
  TreeNode& sib = nodes[s];
  std::int32_t old_parent = sib.parent;
  TreeNode& pn = nodes[p];
  pn.min = vmin(sib.min, lmin);
  pn.max = vmax(sib.max, lmax);
  pn.parent = old_parent;
  pn.child1 = s;
  pn.child2 = static_cast<std::int32_t>(leaf);
  pn.height = sib.height + 1;
  pn.body = -1;
  pn.marked = sib.marked + nodes[leaf].marked;
  if (old_parent == -1) {
    root = static_cast<std::int32_t>(p);
  } else {
    TreeNode& op = nodes[old_parent];
    if (op.child1 == s) {
      op.child1 = static_cast<std::int32_t>(p);
    } else {
      op.child2 = static_cast<std::int32_t>(p);
    }
  }
  nodes[s].parent = static_cast<std::int32_t>(p);
  nodes[leaf].parent = static_cast<std::int32_t>(p);
  // Start at the new branch itself: a sibling of height 2 beside a leaf of height 0 already needs
  // a rotation.
  refit(p);
}

// Unlinks a leaf that is in the tree and frees its parent, but keeps the leaf's own slot: the
// caller either inserts the same index again or passes it to free_node.
void AabbTree::remove(std::uint32_t leaf) {
  if (root == static_cast<std::int32_t>(leaf)) {
    root = -1;
    return;
  }
  std::int32_t p = nodes[leaf].parent;
  std::int32_t g = nodes[p].parent;
  std::int32_t s = nodes[p].child1 == static_cast<std::int32_t>(leaf) ? nodes[p].child2 : nodes[p].child1;
  if (g != -1) {
    TreeNode& gn = nodes[g];
    if (gn.child1 == p) {
      gn.child1 = s;
    } else {
      gn.child2 = s;
    }
    nodes[s].parent = g;
    free_node(static_cast<std::uint32_t>(p));
    refit(static_cast<std::uint32_t>(g));
  } else {
    root = s;
    nodes[s].parent = -1;
    free_node(static_cast<std::uint32_t>(p));
  }
}

// Does not unlink anything, so the node must be out of the tree first. The slot freed last is
// reused first.
void AabbTree::free_node(std::uint32_t node) {
  nodes[node].parent = free_head;
  nodes[node].height = -1;
  free_head = static_cast<std::int32_t>(node);
}

// Lifts x, the taller child of a, into a's place and makes a its child; y stays under a. The
// taller child of x stays with x and the other goes to a. With y at height 0 and x's children at 1
// and 0, a ends at 1 and x at 2, where a stood at 3 before.
void AabbTree::rotate(std::uint32_t a, std::uint32_t x, std::uint32_t y) {
  TreeNode& an = nodes[a];
  TreeNode& xn = nodes[x];
  std::int32_t f = xn.child1;
  std::int32_t g = xn.child2;
  // The slot of A that X held.
  bool x_was_child1 = an.child1 == static_cast<std::int32_t>(x);
  xn.child1 = static_cast<std::int32_t>(a);
  xn.parent = an.parent;
  an.parent = static_cast<std::int32_t>(x);
  if (xn.parent == -1) {
    root = static_cast<std::int32_t>(x);
  } else {
    TreeNode& pn = nodes[xn.parent];
    if (pn.child1 == static_cast<std::int32_t>(a)) {
      pn.child1 = static_cast<std::int32_t>(x);
    } else {
      pn.child2 = static_cast<std::int32_t>(x);
    }
  }
  std::int32_t kept = f;
  std::int32_t moved = g;
  if (!(nodes[f].height > nodes[g].height)) {
    kept = g;
    moved = f;
  }
  xn.child2 = kept;
  if (x_was_child1) {
    an.child1 = moved;
  } else {
    an.child2 = moved;
  }
  nodes[moved].parent = static_cast<std::int32_t>(a);
  const TreeNode& yn = nodes[y];
  const TreeNode& mn = nodes[moved];
  // The lowered node comes first, since x's box, height and mark count are computed from it.
  an.min = vmin(yn.min, mn.min);
  an.max = vmax(yn.max, mn.max);
  an.height = 1 + std::max(yn.height, mn.height);
  an.marked = yn.marked + mn.marked;
  const TreeNode& kn = nodes[kept];
  xn.min = vmin(an.min, kn.min);
  xn.max = vmax(an.max, kn.max);
  xn.height = 1 + std::max(an.height, kn.height);
  xn.marked = an.marked + kn.marked;
}

void AabbTree::refit(std::uint32_t start) {
  std::int32_t node = static_cast<std::int32_t>(start);
  while (node != -1) {
    TreeNode& n = nodes[node];
    // Below height 2 the children's heights cannot differ by more than one.
    if (n.child1 != -1 && n.height >= 2) {
      std::int32_t b = n.child1;
      std::int32_t c = n.child2;
      std::int32_t balance = nodes[c].height - nodes[b].height;
      if (balance > 1) {
        rotate(static_cast<std::uint32_t>(node), static_cast<std::uint32_t>(c),
               static_cast<std::uint32_t>(b));
        // The lifted child now stands where node did, so the climb goes on from it; staying on
        // node would visit the lifted child next anyway, but as a parent to balance again.
        node = c;
      } else if (balance < -1) {
        rotate(static_cast<std::uint32_t>(node), static_cast<std::uint32_t>(b),
               static_cast<std::uint32_t>(c));
        node = b;
      }
    }
    TreeNode& cur = nodes[node];
    if (cur.child1 != -1) {
      const TreeNode& c1 = nodes[cur.child1];
      const TreeNode& c2 = nodes[cur.child2];
      cur.height = 1 + std::max(c1.height, c2.height);
      cur.marked = c1.marked + c2.marked;
      cur.min = vmin(c1.min, c2.min);
      cur.max = vmax(c1.max, c2.max);
    }
    node = cur.parent;
  }
}

void AabbTree::query(const Aabb& box, std::vector<std::uint32_t>& stack,
                     std::vector<std::uint32_t>& out) const {
  for_each_overlap(box, stack, [&](std::uint32_t body) { out.push_back(body); });
}

// Two moving bodies 3 and 7 are reported only from m = 3, so searching both gives the pair once. A
// static 3 is accepted from m = 7 too, and stored as (3, 7).
void AabbTree::query_pairs(const Aabb& box, std::vector<std::uint32_t>& stack, std::uint32_t m,
                           const PhysicsWorld& world,
                           std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) const {
  const Body& bm = world.bodies[m];
  for_each_overlap(box, stack, [&](std::uint32_t l) {
    if (l == m) return;
    const Body& bl = world.bodies[l];
    if (!(l > m || bl.kind == BodyKind::Static)) return;
    // The searched box and the leaves may be wider than the bodies' own boxes, so those decide.
    if (!bm.aabb.overlaps(bl.aabb)) return;
    if (!world.can_collide(m, l)) return;
    pairs.emplace_back(std::min(l, m), std::max(l, m));
  });
}

void FlatTree::build(const AabbTree& tree, std::vector<std::uint32_t>& stack) {
  nodes.clear();
  stack.clear();
  if (tree.root == -1) return;
  // Pairs on the stack: the tree node and the copy's index of the parent
  // whose child2 it is (none for a child1), so that parent can find where
  // its second subtree starts.
  constexpr std::uint32_t none = 0xFFFFFFFFu;
  stack.push_back(static_cast<std::uint32_t>(tree.root));
  stack.push_back(none);
  while (!stack.empty()) {
    const std::uint32_t second_of = stack.back();
    stack.pop_back();
    const TreeNode& t = tree.nodes[stack.back()];
    stack.pop_back();
    const auto at = static_cast<std::uint32_t>(nodes.size());
    if (second_of != none) nodes[second_of].next_outside = at;
    // For a leaf at + 1 is already final; for a branch it is a placeholder until its second child
    // is placed.
    nodes.push_back(Node{t.min, t.max, at + 1, t.child1 == -1 ? t.body : -1});
    if (t.child1 != -1) {
      // The second child goes on the stack first, so the first child is popped next and lands
      // directly after its parent.
      stack.push_back(static_cast<std::uint32_t>(t.child2));
      stack.push_back(at);
      stack.push_back(static_cast<std::uint32_t>(t.child1));
      stack.push_back(none);
    }
  }
  // From the back, so each second subtree's end is known before its
  // parent's: an internal node's subtree ends where its child2's does (an
  // internal node is the one whose child2 does not follow it directly).
  for (std::size_t k = nodes.size(); k-- > 0;) {
    Node& n = nodes[k];
    // For a root 0 with branch 1 (leaves 2 and 3) and leaf 4, the first pass gives 4, 3, 3, 4, 5.
    // Going backwards, node 1 takes 4 from node 3 and the root takes 5 from node 4.
    if (n.next_outside != k + 1) n.next_outside = nodes[n.next_outside].next_outside;
  }
}

// The marks must be cleared while the nodes still name their bodies; entries of placed without a
// leaf here keep their value.
void BoxHierarchy::unbuild(std::vector<std::uint8_t>& placed) {
  for (const Node& n : nodes) {
    if (n.first == kLeaf) placed[n.second] = 0;
  }
  nodes.clear();
  root = kNone;
}

}  // namespace ostrel_physics

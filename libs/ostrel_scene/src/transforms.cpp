/*
 * Computes world matrices for entities, blended between the last snapshot and the current state,
 * and offers helpers that walk the parent links. TransformCache keeps its data in vectors indexed
 * by entity index, each entry stamped with a generation so that a reused index is not mistaken for
 * the old entity. snapshot records the poses to blend from, update then fills the matrices, and
 * world_matrix reads them. Within update, entities without a parent come first and the others
 * follow by depth, so a parent's matrix is ready before its children need it.
 */
#include "ostrel_scene/transforms.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "ostrel_log/log.hpp"
#include "ostrel_scene/components.hpp"

namespace ostrel_scene::transforms {

using ostrel_ecs::Entity;
using ostrel_math::Mat4;
using ostrel_math::transform::Transform;
using Parent = ostrel_scene::components::Parent;

namespace {

// Makes the index usable and never shrinks the list. New entries are value-initialised.
template <class E>
void grow(std::vector<E>& list, std::uint32_t index) {
  if (list.size() <= index) list.resize(std::size_t{index} + 1);
}

}  // namespace

// Call this before the transforms change: pose blends from what was stored here to what the world
// holds at the time of update.
void TransformCache::snapshot(ostrel_ecs::World& w) {
  w.query<const Transform&, const Parent*>().for_each([&](Entity e, const Transform& t, const Parent* p) {
    grow(previous, e.index);
    previous[e.index] = PreviousEntry{true, e.generation, t, p ? p->entity : Entity::NONE};
  });
}

// Blends from the snapshot to the current pose: alpha 0 gives the old one, 1 the current one.
// Without a usable snapshot, as for an entity spawned since, the current pose is returned
// unblended.
Transform TransformCache::pose(Entity e, Entity parent, const Transform& current, float alpha) const {
  if (e.index >= previous.size()) return current;
  const PreviousEntry& p = previous[e.index];
  // Transform's == compares the floats, so a NaN anywhere counts as a change.
  if (!p.present || p.generation != e.generation || p.transform == current) return current;
  // Poses relative to different parents do not blend.
  if (p.parent != parent) return current;
  Transform out;
  out.rotation = p.transform.rotation.slerp(current.rotation, alpha);
  out.position = p.transform.position + (current.position - p.transform.position) * alpha;
  out.scale = p.transform.scale + (current.scale - p.transform.scale) * alpha;
  return out;
}

void TransformCache::store(Entity e, const Mat4& matrix) {
  grow(world, e.index);
  world[e.index] = WorldEntry{true, e.generation, matrix};
}

// Empty when the entity has no stored matrix or the entry belongs to an earlier holder of the same
// index.
std::optional<Mat4> TransformCache::world_matrix(Entity e) const {
  if (e.index >= world.size()) return std::nullopt;
  const WorldEntry& entry = world[e.index];
  if (!entry.present || entry.generation != e.generation) return std::nullopt;
  return entry.matrix;
}

void TransformCache::update(ostrel_ecs::World& wr, float alpha) {
  wr.query<const Transform&>().without<Parent>().for_each(
      [&](Entity e, const Transform& t) { store(e, pose(e, Entity::NONE, t, alpha).to_matrix()); });

  parented.clear();
  wr.query<const Parent&>().for_each([&](Entity e, const Parent& p) {
    parented.push_back(Parented{e, 0, p.entity});
  });
  // Depths are remembered per entity for this update, so a tree costs one
  // walk per link rather than one per link and level; loops and over-deep
  // chains still stop after kMaxDepth links.
  ++stamp_;
  if (depth_memo_.size() < wr.slot_count()) depth_memo_.resize(wr.slot_count());
  auto remembered = [&](Entity e) -> std::optional<std::int32_t> {
    if (e.index >= depth_memo_.size()) return std::nullopt;
    const DepthMemo& m = depth_memo_[e.index];
    if (m.stamp != stamp_ || m.generation != e.generation) return std::nullopt;
    return m.depth;
  };
  auto remember = [&](Entity e, std::int32_t depth) {
    if (e.index < depth_memo_.size()) depth_memo_[e.index] = DepthMemo{stamp_, e.generation, depth};
  };
  if (looped_.size() < wr.slot_count()) looped_.resize(wr.slot_count());
  // Loops and over-deep chains are warned about when they appear: one line
  // per update, naming the first entity newly found in one.
  std::optional<Entity> first_looped;
  std::size_t newly_looped = 0;
  auto mark_looped = [&](Entity e) {
    if (e.index >= looped_.size()) return;
    LoopMark& mark = looped_[e.index];
    // Known means marked in the update just before this one. An entity that leaves a loop and
    // later enters one again is therefore reported anew. The zero test keeps an unused mark from
    // matching when the stamp is 1.
    bool known = mark.stamp != 0 && mark.stamp + 1 == stamp_ && mark.generation == e.generation;
    mark = LoopMark{stamp_, e.generation};
    if (known) return;
    if (!first_looped) first_looped = e;
    ++newly_looped;
  };
  // One slot for each depth from 0 to kMaxDepth, and a last one for everything looped or deeper.
  std::array<std::uint32_t, kMaxDepth + 2> per_depth{};
  // Walks up from each entity until it meets a remembered depth or an entity without a parent. For
  // C under B under A, the walk from C ends at A with base 0, 2 links and the path C, B, which
  // gives C depth 2 and B depth 1.
  for (Parented& record : parented) {
    path_.clear();
    path_.push_back(record.entity);
    Entity at = record.parent;
    std::int32_t links = 1;
    std::optional<std::int32_t> base;
    for (;;) {
      if (auto known = remembered(at)) {
        base = *known;
        break;
      }
      auto up = wr.get<Parent>(at);
      if (!up) {
        base = 0;
        break;
      }
      // Copied out before the reset, since up cannot be read afterwards.
      Entity next = up->entity;
      up.reset();
      // Here the entity reached still has a parent, so the chain is longer than kMaxDepth links.
      // Leaving base empty signals that.
      if (links == kMaxDepth) break;
      path_.push_back(at);
      ++links;
      at = next;
    }
    std::int32_t depth = kMaxDepth + 1;
    if (base) {
      for (std::size_t i = 0; i < path_.size(); ++i) {
        std::int32_t d = std::min(*base + links - static_cast<std::int32_t>(i), kMaxDepth + 1);
        remember(path_[i], d);
      }
      depth = std::min(*base + links, kMaxDepth + 1);
    } else {
      // Just the starting entity is recorded, because the walk did not reach a top from which the
      // depths of the others could be counted.
      remember(record.entity, depth);
    }
    if (depth > kMaxDepth) mark_looped(record.entity);
    record.depth = depth;
    ++per_depth[static_cast<std::size_t>(depth)];
  }
  if (newly_looped == 1) {
    ostrel_log::log::warn("ostrel_scene::transforms", "{} is in a parent loop or a tree deeper than {}",
                          *first_looped, kMaxDepth);
  } else if (newly_looped > 1) {
    ostrel_log::log::warn("ostrel_scene::transforms",
                          "{} and {} other entities are in a parent loop or a tree deeper than {}",
                          *first_looped, newly_looped - 1, kMaxDepth);
  }
  // A counting sort by depth: stable, and without a temporary buffer.
  std::array<std::uint32_t, kMaxDepth + 2> start{};
  // start[d] becomes the first position for depth d. With two entities at depth 1 and one at depth
  // 2, start[1] is 0 and start[2] is 2.
  for (std::size_t d = 1; d < start.size(); ++d) start[d] = start[d - 1] + per_depth[d - 1];
  sorted_.resize(parented.size());
  for (const Parented& record : parented) sorted_[start[static_cast<std::size_t>(record.depth)]++] = record;
  parented.swap(sorted_);
  for (const Parented& record : parented) {
    // A dead parent's entry outlives it until its index is reused.
    Mat4 parent = wr.is_alive(record.parent) ? world_matrix(record.parent).value_or(Mat4{}) : Mat4{};
    // An entity without a Transform counts as identity and still gets a matrix, so its children
    // inherit from the entities above it.
    Mat4 local{};
    if (auto t = wr.get<Transform>(record.entity))
      local = pose(record.entity, record.parent, *t, alpha).to_matrix();
    store(record.entity, parent * local);
  }
}

// Direct children only; despawn_recursive follows the links all the way down.
std::vector<Entity> children(ostrel_ecs::World& world, Entity entity) {
  std::vector<Entity> out;
  world.query<const Parent&>().for_each([&](Entity e, const Parent& p) {
    if (p.entity == entity) out.push_back(e);
  });
  return out;
}

void despawn_recursive(ostrel_ecs::World& world, Entity entity) {
  // One pass over the Parent links instead of one query per entity; each
  // child list keeps query order.
  std::unordered_map<Entity, std::vector<Entity>, ostrel_ecs::EntityHash> below;
  world.query<const Parent&>().for_each([&](Entity e, const Parent& p) { below[p.entity].push_back(e); });
  // Entities with an Unparented record are treated as children of the parent it names, so they are
  // despawned along with it.
  world.query<const Unparented&>().for_each(
      [&](Entity e, const Unparented& u) { below[u.parent].push_back(e); });
  std::vector<Entity> list{entity};
  // Keeps an entity from being listed twice, which also ends the walk when parent links form a
  // loop.
  std::unordered_set<Entity, ostrel_ecs::EntityHash> seen{entity};
  // Goes by index because the list grows during the loop, and push_back would invalidate
  // iterators. Despawning waits until the list is complete.
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto found = below.find(list[i]);
    if (found == below.end()) continue;
    for (Entity child : found->second) {
      if (seen.insert(child).second) list.push_back(child);
    }
  }
  for (Entity e : list) world.despawn(e);
}

}  // namespace ostrel_scene::transforms

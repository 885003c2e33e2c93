#include "ostrel_scene/transforms.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "ostrel_log/log.hpp"
#include "ostrel_scene/components.hpp"

namespace ostrel_scene::transforms {

using ostrel_ecs::Entity;
using ostrel_math::Mat4;
using ostrel_math::transform::Transform;
using Parent = ostrel_scene::components::Parent;

namespace {

// Any difference, NaN included, counts as a change.
bool same(const Transform& a, const Transform& b) {
  const float x[10] = {a.position.x, a.position.y, a.position.z, a.rotation.x, a.rotation.y,
                       a.rotation.z, a.rotation.w, a.scale.x,    a.scale.y,    a.scale.z};
  const float y[10] = {b.position.x, b.position.y, b.position.z, b.rotation.x, b.rotation.y,
                       b.rotation.z, b.rotation.w, b.scale.x,    b.scale.y,    b.scale.z};
  for (int i = 0; i < 10; ++i) {
    if (!(x[i] == y[i])) return false;
  }
  return true;
}

template <class E>
void grow(std::vector<E>& list, std::uint32_t index) {
  if (list.size() <= index) list.resize(std::size_t{index} + 1);
}

}  // namespace

void TransformCache::snapshot(ostrel_ecs::World& w) {
  w.query<const Transform&>().for_each([&](Entity e, const Transform& t) {
    grow(previous, e.index);
    previous[e.index] = PreviousEntry{true, e.generation, t};
  });
}

Transform TransformCache::pose(Entity e, const Transform& current, float alpha) const {
  if (e.index >= previous.size()) return current;
  const PreviousEntry& p = previous[e.index];
  if (!p.present || p.generation != e.generation || same(p.transform, current)) return current;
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

std::optional<Mat4> TransformCache::world_matrix(Entity e) const {
  if (e.index >= world.size()) return std::nullopt;
  const WorldEntry& entry = world[e.index];
  if (!entry.present || entry.generation != e.generation) return std::nullopt;
  return entry.matrix;
}

void TransformCache::update(ostrel_ecs::World& wr, float alpha) {
  wr.query<const Transform&>().without<Parent>().for_each(
      [&](Entity e, const Transform& t) { store(e, pose(e, t, alpha).to_matrix()); });

  parented.clear();
  wr.query<const Parent&>().for_each([&](Entity e, const Parent& p) {
    parented.push_back(Parented{e, 0, p.entity});
  });
  for (Parented& record : parented) {
    std::int32_t depth = 1;
    Entity at = record.parent;
    for (;;) {
      auto up = wr.get<Parent>(at);
      if (!up) break;
      Entity next = up->entity;
      up.reset();
      if (depth == kMaxDepth) {
        ostrel_log::log::warn("ostrel_scene::transforms", "{} is in a parent loop or a tree deeper than {}",
                              record.entity, kMaxDepth);
        depth = kMaxDepth + 1;
        break;
      }
      ++depth;
      at = next;
    }
    record.depth = depth;
  }
  std::stable_sort(parented.begin(), parented.end(),
                   [](const Parented& a, const Parented& b) { return a.depth < b.depth; });
  for (const Parented& record : parented) {
    // A dead parent's entry outlives it until its index is reused.
    Mat4 parent = wr.is_alive(record.parent) ? world_matrix(record.parent).value_or(Mat4{}) : Mat4{};
    Mat4 local{};
    if (auto t = wr.get<Transform>(record.entity)) local = pose(record.entity, *t, alpha).to_matrix();
    store(record.entity, parent * local);
  }
}

std::vector<Entity> children(ostrel_ecs::World& world, Entity entity) {
  std::vector<Entity> out;
  world.query<const Parent&>().for_each([&](Entity e, const Parent& p) {
    if (p.entity == entity) out.push_back(e);
  });
  return out;
}

void despawn_recursive(ostrel_ecs::World& world, Entity entity) {
  std::vector<Entity> list{entity};
  std::unordered_set<Entity, ostrel_ecs::EntityHash> seen{entity};
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (Entity child : children(world, list[i])) {
      if (seen.insert(child).second) list.push_back(child);
    }
  }
  for (Entity e : list) world.despawn(e);
}

}  // namespace ostrel_scene::transforms

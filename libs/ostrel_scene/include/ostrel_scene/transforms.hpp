#pragma once
// World matrices of the entities, interpolated between the transform before
// the last fixed step and the current one.

#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel_ecs/world.hpp"
#include "ostrel_math/math.hpp"
#include "ostrel_math/transform.hpp"

namespace ostrel_scene::transforms {

// The longest Parent chain handled as a tree; longer chains and loops get
// depth kMaxDepth + 1.
inline constexpr std::int32_t kMaxDepth = 64;

// The Parent that the scene physics took off an entity it bound to the world
// (dynamic bodies and walking characters live in world space). The entity
// still belongs to that tree: despawning the tree takes it along.
struct Unparented {
  ostrel_ecs::Entity parent = ostrel_ecs::Entity::NONE;
};

struct PreviousEntry {
  bool present = false;
  std::uint32_t generation = 0;
  ostrel_math::transform::Transform transform;
  // The Parent the transform was relative to; a pose taken into another
  // space since (a body bound to the world) is not blended with it.
  ostrel_ecs::Entity parent = ostrel_ecs::Entity::NONE;
};

struct WorldEntry {
  bool present = false;
  std::uint32_t generation = 0;
  ostrel_math::Mat4 matrix;
};

struct Parented {
  ostrel_ecs::Entity entity;
  std::int32_t depth = 0;
  ostrel_ecs::Entity parent;
};

class TransformCache {
 public:
  TransformCache() = default;
  TransformCache(TransformCache&&) noexcept = default;
  TransformCache& operator=(TransformCache&&) noexcept = default;

  std::vector<PreviousEntry> previous;  // by entity index
  std::vector<WorldEntry> world;        // by entity index
  std::vector<Parented> parented;       // rebuilt by every update

  // Every entity's current Transform becomes its previous one.
  void snapshot(ostrel_ecs::World& w);
  // Rebuilds the world matrices: roots blended by alpha, children after
  // their parents.
  void update(ostrel_ecs::World& w, float alpha);
  // This frame's world matrix of the entity, if it has one.
  std::optional<ostrel_math::Mat4> world_matrix(ostrel_ecs::Entity entity) const;

 private:
  ostrel_math::transform::Transform pose(ostrel_ecs::Entity entity, ostrel_ecs::Entity parent,
                                         const ostrel_math::transform::Transform& current, float alpha) const;
  void store(ostrel_ecs::Entity entity, const ostrel_math::Mat4& matrix);

  struct DepthMemo {
    std::uint32_t stamp = 0;
    std::uint32_t generation = 0;
    std::int32_t depth = 0;
  };
  // Working lists of update, kept so that a steady frame allocates nothing.
  std::vector<DepthMemo> depth_memo_;  // by entity index
  // The update in which each entity was last found in a loop or an
  // over-deep chain: one that already was in the previous update is not
  // warned about again.
  struct LoopMark {
    std::uint32_t stamp = 0;
    std::uint32_t generation = 0;
  };
  std::vector<LoopMark> looped_;  // by entity index
  std::vector<ostrel_ecs::Entity> path_;
  std::vector<Parented> sorted_;
  std::uint32_t stamp_ = 0;
};

// The entities whose Parent names exactly this entity, in query order.
std::vector<ostrel_ecs::Entity> children(ostrel_ecs::World& world, ostrel_ecs::Entity entity);

// Despawns the entity and everything below it in the Parent tree (entities
// unparented by the scene physics included), breadth first; each entity
// once, so a Parent loop ends the walk.
void despawn_recursive(ostrel_ecs::World& world, ostrel_ecs::Entity entity);

}  // namespace ostrel_scene::transforms

template <>
struct ostrel_ecs::Component<ostrel_scene::transforms::Unparented> {
  static constexpr std::string_view path = "ostrel_scene::transforms::Unparented";
  static constexpr bool saved = false;
};

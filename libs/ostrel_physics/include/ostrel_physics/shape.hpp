#pragma once
// Collision shapes, the stores of built hulls, meshes and heightfields the
// world keeps, and the per-shape world box and ray cast.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel_math/math.hpp"
#include "ostrel_physics/hull.hpp"
#include "ostrel_physics/mesh.hpp"

namespace ostrel_physics {

// Indices into the lists of ShapeStores.
struct HullId {
  std::uint32_t value = 0;
  constexpr bool operator==(const HullId&) const = default;
  void fmt(std::string& out) const;  // "HullId(3)"
};
struct TriMeshId {
  std::uint32_t value = 0;
  constexpr bool operator==(const TriMeshId&) const = default;
  void fmt(std::string& out) const;  // "TriMeshId(3)"
};
struct HeightfieldId {
  std::uint32_t value = 0;
  constexpr bool operator==(const HeightfieldId&) const = default;
  void fmt(std::string& out) const;  // "HeightfieldId(3)"
};

// The built shapes of a world; entries are only ever appended.
struct ShapeStores {
  std::vector<ConvexHull> hulls;
  std::vector<TriMesh> meshes;
  std::vector<HeightfieldData> heightfields;
};

enum class ShapeKind : std::uint32_t {
  Sphere = 0,
  Box = 1,
  Capsule = 2,
  Plane = 3,
  Hull = 4,
  Mesh = 5,
  Heightfield = 6,
};

struct Shape {
  struct Sphere {
    float radius = 0.0f;
    constexpr bool operator==(const Sphere&) const = default;
  };
  // Faces at +-half_extents.
  struct Box {
    Vec3 half_extents;
    constexpr bool operator==(const Box&) const = default;
  };
  // The points within radius of (0, -half_height, 0) .. (0, +half_height, 0).
  struct Capsule {
    float radius = 0.0f;
    float half_height = 0.0f;
    constexpr bool operator==(const Capsule&) const = default;
  };
  // y = 0 with normal +y; everything below is solid.
  struct Plane {
    constexpr bool operator==(const Plane&) const = default;
  };
  struct Hull {
    HullId id;
    constexpr bool operator==(const Hull&) const = default;
  };
  struct Mesh {
    TriMeshId id;
    constexpr bool operator==(const Mesh&) const = default;
  };
  struct Heightfield {
    HeightfieldId id;
    constexpr bool operator==(const Heightfield&) const = default;
  };

  // The alternatives in kind order.
  std::variant<Sphere, Box, Capsule, Plane, Hull, Mesh, Heightfield> value{Sphere{}};

  constexpr bool operator==(const Shape&) const = default;

  ShapeKind kind() const { return static_cast<ShapeKind>(value.index()); }
  template <class S>
  const S* as() const {
    return std::get_if<S>(&value);
  }

  // The exact world box of the shape at a pose.
  Aabb world_aabb(Vec3 position, Quat rotation, const ShapeStores& stores) const;

  // A local box moved to a pose: (p + R c) +- |R| h.
  static Aabb local_box_to_world(Vec3 local_min, Vec3 local_max, Vec3 position, Quat rotation);

  // The ray (unit direction) against the shape at a pose; t and the world
  // normal of the hit, or none beyond max_distance.
  std::optional<ShapeRayHit> raycast(Vec3 position, Quat rotation, Vec3 origin, Vec3 direction,
                                     float max_distance, const ShapeStores& stores) const;

  // Debug text: "Sphere(0.5)", "Box((1, 2, 3))", "Capsule(0.5, 1)", "Plane",
  // "Hull(HullId(3))", "Mesh(TriMeshId(0))", "Heightfield(HeightfieldId(0))".
  void fmt(std::string& out) const;
};

}  // namespace ostrel_physics

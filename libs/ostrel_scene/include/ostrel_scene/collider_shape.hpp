#pragma once
// The shape a Collider holds, and the immutable records behind its hull,
// mesh and heightfield forms. A record is made once when the shape is read
// and shared by every copy of that Collider; replacing the shape releases
// the collider's share.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel_json/json.hpp"
#include "ostrel_log/result.hpp"
#include "ostrel_math/math.hpp"

namespace ostrel_scene::physics {

using ostrel_math::Vec3;

// A hull from a model's collision geometry (name set, points empty) or from
// inline points (name empty).
struct HullSource {
  std::string name;
  std::vector<Vec3> points;

  bool named() const { return !name.empty(); }
  bool operator==(const HullSource&) const = default;
};

// A triangle mesh from a model (name set) or from inline positions and
// indices (name empty).
struct MeshSource {
  std::string name;
  std::vector<Vec3> positions;
  std::vector<std::uint32_t> indices;

  bool named() const { return !name.empty(); }
  bool operator==(const MeshSource&) const = default;
};

// A heightfield from an image's red channel (name set; cols and rows 0) or
// from a grid of heights, row after row. size is [w, h, d]: the extents
// along X and Z, and the factor of every height.
struct HeightfieldSource {
  std::string name;
  std::vector<float> heights;
  std::uint64_t cols = 0;
  std::uint64_t rows = 0;
  Vec3 size;

  bool named() const { return !name.empty(); }
  // The grid's cols x rows, computed without overflow; a height count that
  // differs, or a product beyond 64 bits, fails with
  // "{} x {} samples need {} heights, got {}". The image form takes its
  // samples from the image instead.
  ostrel_log::Result<std::uint64_t> sample_count() const;
  bool operator==(const HeightfieldSource&) const = default;
};

struct ColliderShape {
  // Full extents, before the entity's world scale.
  struct Box {
    Vec3 size{1.0f, 1.0f, 1.0f};
    bool operator==(const Box&) const = default;
  };
  struct Sphere {
    float radius = 0.0f;
    bool operator==(const Sphere&) const = default;
  };
  // Along the entity's local Y axis; the physics capsule's half height is
  // half of height.
  struct Capsule {
    float radius = 0.0f;
    float height = 0.0f;
    bool operator==(const Capsule&) const = default;
  };
  struct Plane {
    bool operator==(const Plane&) const = default;
  };
  struct Hull {
    std::shared_ptr<const HullSource> source;
  };
  struct Mesh {
    std::shared_ptr<const MeshSource> source;
  };
  struct Heightfield {
    std::shared_ptr<const HeightfieldSource> source;
  };

  std::variant<Box, Sphere, Capsule, Plane, Hull, Mesh, Heightfield> value{Box{}};

  template <class S>
  const S* as() const {
    return std::get_if<S>(&value);
  }

  // Equal kinds with equal data; shared records compare by content.
  friend bool operator==(const ColliderShape& a, const ColliderShape& b);
};

// The constructors of the shared records; each gives the shape that holds
// its new record.
struct ShapeSource {
  static ColliderShape hull_model(std::string name);
  static ColliderShape hull_points(std::vector<Vec3> points);
  static ColliderShape mesh_model(std::string name);
  static ColliderShape mesh_data(std::vector<Vec3> positions, std::vector<std::uint32_t> indices);
  static ColliderShape heightfield(std::vector<float> heights, std::uint64_t cols, std::uint64_t rows,
                                   Vec3 size);
  static ColliderShape heightfield_image(std::string name, Vec3 size);
};

// [[x, y, z], ...]: not an array fails with "expected a list of [x, y, z],
// got {}"; an element fails with the Vec3 reader's message.
ostrel_log::Result<std::vector<Vec3>> read_points(const ostrel_json::Json& value);

// A list of numbers rounded to 32-bit floats; `value` may be absent. Fails
// with "{name}: expected a list of numbers" or "{name}: {element} is not a
// number".
ostrel_log::Result<std::vector<float>> read_numbers(const ostrel_json::Json* value, std::string_view name);

}  // namespace ostrel_scene::physics

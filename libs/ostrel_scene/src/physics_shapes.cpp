// Collider shapes at the entity's world scale: primitives sized directly,
// hulls, meshes and heightfields built into the world's stores, and the
// shapes of named models and images cached per scale.

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ostrel_log/format.hpp"
#include "ostrel_scene/physics.hpp"

namespace ostrel_scene::physics {

namespace {

// The larger of two, ignoring one that is not a number.
float larger(float a, float b) {
  if (std::isnan(a)) return b;
  // Without this line larger(2, NaN) would return NaN, because a > b is false and b is chosen. Two
  // NaNs still give NaN, which the callers' isfinite tests catch.
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

bool finite(Vec3 v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// The scale is part of the key because it is baked into the built geometry: one model used at two
// scales takes two cache entries.
std::string cache_key(std::string_view kind, std::string_view source, Vec3 s) {
  return ostrel_log::format("{}\n{}\n{} {} {}", kind, source, s.x, s.y, s.z);
}

constexpr std::string_view kNotFinite = "the shape's size at this scale is not a finite number";
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// What a built shape keeps, estimated from its input before it is built: a
// mesh keeps its welded positions and per triangle its corners, normal,
// edge flags, order entry and about two tree nodes; a heightfield one f32
// per sample; a hull is charged its points, which building walks.
std::uint64_t mesh_bytes(std::uint64_t positions, std::uint64_t indices) {
  // The index count is divided before multiplying, so leftover indices that form no full triangle
  // cost nothing: 7 indices count as 2 triangles.
  return positions * sizeof(Vec3) + indices / 3 *
                                        (sizeof(std::array<std::uint32_t, 3>) + sizeof(Vec3) + 1 +
                                         sizeof(std::uint32_t) + 2 * sizeof(ostrel_physics::MeshNode));
}

// A record built in code may hold no shared data at all; it reads as the
// empty one, which the builders refuse by their own messages.
const HullSource kNoHull;
const MeshSource kNoMesh;
const HeightfieldSource kNoHeightfield;

// The answer for a named source that is not ready: wait while it loads, its
// message once it failed.
template <class T>
ShapeBuild not_ready(const assets::AssetPoll<T>& poll) {
  // Meant for a poll that ready() has turned down: whatever is not Failed is then still loading.
  if (const auto* failed = std::get_if<assets::Failed>(&poll)) return failed->message;
  return ShapeNotYet{};
}

template <class T>
bool ready(const assets::AssetPoll<T>& poll) {
  return std::holds_alternative<assets::Ready<T>>(poll);
}

using GeometryReady = assets::Ready<std::shared_ptr<const assets::ModelGeometry>>;

std::vector<Vec3> scaled(const std::vector<std::array<float, 3>>& positions, Vec3 s) {
  std::vector<Vec3> out;
  out.reserve(positions.size());
  for (const auto& p : positions) out.push_back(Vec3{p[0], p[1], p[2]} * s);
  return out;
}

std::vector<Vec3> scaled(const std::vector<Vec3>& positions, Vec3 s) {
  std::vector<Vec3> out;
  out.reserve(positions.size());
  for (Vec3 p : positions) out.push_back(p * s);
  return out;
}

}  // namespace

std::optional<BuiltShape> ScenePhysics::cached_shape(const std::string& key) const {
  auto found = shape_cache.find(key);
  if (found == shape_cache.end()) return std::nullopt;
  return BuiltShape{found->second.shape, found->second.centre};
}

// Nothing returned means the shape fits; a string is the refusal to pass on. The caller adds the
// bytes itself, and only after the build succeeds.
std::optional<std::string> ScenePhysics::refuse_shape(std::string_view kind, std::string_view name, Vec3 s,
                                                      std::uint64_t bytes) const {
  // The first test protects the unsigned subtraction in the second: a request larger than the
  // whole limit would wrap it to a huge number and be let in. The message rounds the need up, so a
  // single byte reads as 1 MiB, and rounds the use down.
  if (bytes <= kMaxShapeCacheBytes && shape_cache_bytes <= kMaxShapeCacheBytes - bytes) return std::nullopt;
  return ostrel_log::format(
      "{}: a {} at scale ({}, {}, {}) needs {} MiB, past what is left of the {} MiB for shapes "
      "of models and images ({} MiB in use)",
      name, kind, s.x, s.y, s.z, (bytes + kMiB - 1) / kMiB, kMaxShapeCacheBytes / kMiB,
      shape_cache_bytes / kMiB);
}

// Answers with a built shape, an error message, or ShapeNotYet while a named source loads, in
// which case it has to be called again. Named sources go through cache, asset, size limit, build
// and store in that order; inline ones are built afresh on each call and are neither cached nor
// counted.
ShapeBuild ScenePhysics::build_shape(assets::Assets& assets, const ColliderShape& shape, Vec3 s) {
  using ostrel_physics::Shape;
  if (const auto* box = shape.as<ColliderShape::Box>()) {
    // Half sizes have a floor of 0.001, which also catches zero and negative scales. The computed
    // value must stay the first argument: std::max returns its first argument when the comparison
    // fails, so NaN survives to be refused by finite() below.
    Vec3 half{std::max(box->size.x * s.x * 0.5f, 0.001f), std::max(box->size.y * s.y * 0.5f, 0.001f),
              std::max(box->size.z * s.z * 0.5f, 0.001f)};
    if (!finite(half)) return std::string(kNotFinite);
    return BuiltShape{Shape{Shape::Box{half}}, Vec3{}};
  }
  if (const auto* sphere = shape.as<ColliderShape::Sphere>()) {
    // A sphere cannot stretch, so the largest axis decides: radius 0.5 at scale (1, 2, 3) becomes
    // 1.5.
    float radius = std::max(sphere->radius * larger(larger(s.x, s.y), s.z), 0.001f);
    if (!std::isfinite(radius)) return std::string(kNotFinite);
    return BuiltShape{Shape{Shape::Sphere{radius}}, Vec3{}};
  }
  if (const auto* capsule = shape.as<ColliderShape::Capsule>()) {
    // The capsule stands along y: x and z widen it, y lengthens it. Radius 0.5 and height 2 at
    // scale (2, 3, 1) give radius 1 and half height 3. Unlike the radius, the half height may be
    // 0.
    float radius = std::max(capsule->radius * larger(s.x, s.z), 0.001f);
    float half_height = std::max(capsule->height * s.y * 0.5f, 0.0f);
    if (!std::isfinite(radius) || !std::isfinite(half_height)) return std::string(kNotFinite);
    return BuiltShape{Shape{Shape::Capsule{radius, half_height}}, Vec3{}};
  }
  if (shape.as<ColliderShape::Plane>()) return BuiltShape{Shape{Shape::Plane{}}, Vec3{}};

  if (const auto* hull = shape.as<ColliderShape::Hull>()) {
    const HullSource& source = hull->source ? *hull->source : kNoHull;
    std::string key;
    std::uint64_t bytes = 0;
    std::vector<Vec3> points;
    if (source.named()) {
      key = cache_key("hull", source.name, s);
      // Looked up before the asset is asked for, so a shape already built does not depend on the
      // model's state.
      if (auto found = cached_shape(key)) return *found;
      auto geometry = assets.model(source.name);
      if (!ready(geometry)) return not_ready(geometry);
      // A reference into data held by geometry, so geometry has to stay in scope while g is used.
      const assets::ModelGeometry& g = *std::get<GeometryReady>(geometry).value;
      bytes = g.positions.size() * sizeof(Vec3);
      // Refuses before the points are copied and built, so an oversized model costs no further
      // work.
      if (auto refused = refuse_shape("hull", source.name, s, bytes)) return *refused;
      points = scaled(g.positions, s);
    } else {
      points = scaled(source.points, s);
    }
    auto built = ostrel_physics::ConvexHull::build(points);
    if (!built) return std::move(built.error());
    // Read before built is moved into the world's store on the next line. Hulls are the one kind
    // here whose centre may lie off the origin; the others return a zero vector.
    Vec3 centre = built->centre_of_mass;
    Shape made{Shape::Hull{world.add_hull(std::move(*built))}};
    // Runs only after a successful build, so a failed one is neither cached nor charged and will
    // be tried again on the next call.
    if (source.named()) {
      shape_cache.emplace(std::move(key), CachedShape{made, centre});
      shape_cache_bytes += bytes;
    }
    return BuiltShape{made, centre};
  }

  if (const auto* mesh = shape.as<ColliderShape::Mesh>()) {
    const MeshSource& source = mesh->source ? *mesh->source : kNoMesh;
    std::string key;
    std::uint64_t bytes = 0;
    std::vector<Vec3> positions;
    std::vector<std::uint32_t> indices;
    if (source.named()) {
      key = cache_key("mesh", source.name, s);
      if (auto found = cached_shape(key)) return *found;
      auto geometry = assets.model(source.name);
      if (!ready(geometry)) return not_ready(geometry);
      const assets::ModelGeometry& g = *std::get<GeometryReady>(geometry).value;
      // Uses the fuller estimate, since a mesh keeps data per triangle as well as its positions.
      bytes = mesh_bytes(g.positions.size(), g.indices.size());
      if (auto refused = refuse_shape("mesh", source.name, s, bytes)) return *refused;
      positions = scaled(g.positions, s);
      indices = g.indices;
    } else {
      positions = scaled(source.positions, s);
      indices = source.indices;
    }
    auto built = ostrel_physics::TriMesh::build(positions, indices);
    if (!built) return std::move(built.error());
    Shape made{Shape::Mesh{world.add_trimesh(std::move(*built))}};
    if (source.named()) {
      shape_cache.emplace(std::move(key), CachedShape{made, Vec3{}});
      shape_cache_bytes += bytes;
    }
    return BuiltShape{made, Vec3{}};
  }

  // Relies on every other kind having returned above; as<>() is not checked for null here.
  const auto& field = *shape.as<ColliderShape::Heightfield>();
  const HeightfieldSource& source = field.source ? *field.source : kNoHeightfield;
  std::string key;
  std::uint64_t bytes = 0;
  std::uint64_t cols = source.cols;
  std::uint64_t rows = source.rows;
  std::vector<float> heights;
  // Full height of the field after scaling. Image samples from 0 to 1 and inline heights are both
  // multiplied by it.
  float factor = source.size.y * s.y;
  if (source.named()) {
    // The field's own size joins the key because, unlike a model, one image can be given different
    // sizes, and each makes a different shape.
    key = cache_key("heightfield",
                    ostrel_log::format("{}\n{} {} {}", assets::image_key(source.name), source.size.x,
                                       source.size.y, source.size.z),
                    s);
    if (auto found = cached_shape(key)) return *found;
    auto image = assets.image(source.name);
    if (!ready(image)) return not_ready(image);
    const auto& img = *std::get<assets::Ready<std::shared_ptr<const ostrel_assets::Image>>>(image).value;
    cols = img.width;
    rows = img.height;
    bytes = cols * rows * sizeof(float);
    if (auto refused = refuse_shape("heightfield", source.name, s, bytes)) return *refused;
    heights.reserve(std::size_t{img.width} * img.height);
    for (std::size_t i = 0; i < std::size_t{img.width} * img.height; ++i) {
      // Takes the first of each pixel's four values and ignores the rest: 51 with a factor of 10
      // gives 51 / 255 * 10 = 2.
      heights.push_back(static_cast<float>(img.pixels[i * 4]) / 255.0f * factor);
    }
  } else {
    heights.reserve(source.heights.size());
    for (float h : source.heights) heights.push_back(h * factor);
  }
  float width = source.size.x * s.x;
  float depth = source.size.z * s.z;
  // Only the ground extents are tested here; the heights go to the builder as they are.
  if (!std::isfinite(width) || !std::isfinite(depth)) return std::string(kNotFinite);
  auto built = ostrel_physics::HeightfieldData::build(cols, rows, std::move(heights), width, depth);
  if (!built) return std::move(built.error());
  Shape made{Shape::Heightfield{world.add_heightfield(std::move(*built))}};
  if (source.named()) {
    shape_cache.emplace(std::move(key), CachedShape{made, Vec3{}});
    shape_cache_bytes += bytes;
  }
  return BuiltShape{made, Vec3{}};
}

}  // namespace ostrel_scene::physics

#pragma once
// The scene's side of physics, all in this one header: the shapes a
// Collider holds and the shared records behind them; the physics component
// types (bodies, colliders, characters and joints as authored, and the
// runtime links to what the physics world made of them); and ScenePhysics,
// which binds new physics components, steps the world, writes poses back
// and draws the physics outlines.
//
// Lengths in metres, masses in kilograms, angles in the unit each field
// names.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel_ecs/component.hpp"
#include "ostrel_ecs/entity.hpp"
#include "ostrel_ecs/transform.hpp"
#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/result.hpp"
#include "ostrel_math/math.hpp"
#include "ostrel_math/transform.hpp"
#include "ostrel_physics/character.hpp"
#include "ostrel_physics/world.hpp"
#include "ostrel_render/frame.hpp"
#include "ostrel_scene/assets.hpp"

// ---- collider shapes ----

namespace ostrel_scene::physics {

using ostrel_math::Vec3;

// The most bytes the shapes built from named models and images may take
// together, over every scale they are built at; a build past it fails.
inline constexpr std::uint64_t kMaxShapeCacheBytes = std::uint64_t{1} << 29;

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

// ---- components ----

namespace ostrel_scene::physics {

using ostrel_ecs::Entity;
using ostrel_ecs::EntityIdMap;
using ostrel_json::Json;
using ostrel_log::Result;

struct RigidBody {
  // "dynamic", "kinematic" or "static"; stored as given, judged when the
  // body is built.
  std::string kind = "dynamic";
  float mass = 0.0f;  // 0 or less: from the collider's density and volume
  float linear_damping = 0.0f;
  float angular_damping = 0.05f;
  float gravity_scale = 1.0f;
  bool can_sleep = true;
  Vec3 velocity;          // handed to the body when it is made
  Vec3 angular_velocity;  // radians per second
  bool bullet = false;    // continuous collision

  static Result<> from_json(RigidBody& value, const Json& json, const EntityIdMap* ids);
};

// The shape is set in JSON by one of seven keys ("box", "sphere", "capsule",
// "plane", "hull", "mesh", "heightfield"); a later key replaces the shape an
// earlier one set. Written back, only the current shape's key appears.
struct Collider {
  ColliderShape shape;  // a 1 x 1 x 1 box
  Vec3 offset;          // of the shape from the entity's origin
  float friction = 0.6f;
  float restitution = 0.0f;
  float rolling_resistance = 0.0f;
  float density = 1000.0f;  // kilograms per cubic metre
  std::uint32_t layer = 1;
  std::uint32_t mask = 0xFFFFFFFFu;
  bool trigger = false;  // reports overlaps instead of colliding

  bool operator==(const Collider&) const = default;

  static Result<> from_json(Collider& value, const Json& json, const EntityIdMap* ids);
  // The shape's own key first, then the eight other fields: nine members.
  static Json to_json(const Collider& value, const EntityIdMap* ids);
};

// The link to the body made for the entity's Collider. A none body also
// marks a collider whose shape failed to build, so it is not tried again.
struct PhysicsBody {
  ostrel_physics::BodyHandle body = ostrel_physics::BodyHandle::none();
  // The entity's Transform as the scene physics last wrote or took it.
  ostrel_math::transform::Transform transform;
  // The body's origin from the entity's, in the entity's rotated frame.
  Vec3 offset;

  static Result<> from_json(PhysicsBody& value, const Json& json, const EntityIdMap* ids);
};

struct CharacterBody {
  float radius = 0.35f;
  float height = 1.8f;      // the capsule's total height
  float max_slope = 50.0f;  // degrees
  float step_height = 0.35f;
  float snap_distance = 0.4f;
  float mass = 80.0f;
  float gravity_scale = 1.0f;
  std::uint32_t layer = 1;
  std::uint32_t mask = 0xFFFFFFFFu;

  static Result<> from_json(CharacterBody& value, const Json& json, const EntityIdMap* ids);
};

// The walking character made from the entity's CharacterBody.
struct Character {
  std::optional<ostrel_physics::CharacterController> controller;
  Vec3 velocity;
  // The position last written to the entity's Transform; another position
  // there means the entity was moved from outside.
  Vec3 last_position;

  static Result<> from_json(Character& value, const Json& json, const EntityIdMap* ids);
};

struct Joint {
  // "ball", "hinge", "fixed" or "distance"; stored as given, judged when the
  // joint is built.
  std::string kind = "ball";
  Entity body = Entity::NONE;   // none: the entity holding the Joint
  Entity other = Entity::NONE;  // none: a fixed point of the world
  Vec3 anchor;
  Vec3 other_anchor;
  Vec3 axis{0.0f, 1.0f, 0.0f};
  bool limited = false;
  float lower = 0.0f;  // degrees, or metres for "distance"
  float upper = 0.0f;
  float motor_speed = 0.0f;  // degrees per second
  float max_motor_torque = 0.0f;
  float length = 0.0f;  // of a "distance" joint
  float spring_hertz = 0.0f;
  float damping_ratio = 0.7f;
  bool collide_connected = false;
  float break_force = 0.0f;  // 0 never breaks

  static Result<> from_json(Joint& value, const Json& json, const EntityIdMap* ids);
};

// The physics joint made for the entity's Joint.
struct JointState {
  ostrel_physics::JointHandle joint = ostrel_physics::JointHandle::none();

  static Result<> from_json(JointState& value, const Json& json, const EntityIdMap* ids);
};

// The shape rows of the Collider table. A getter gives null (false for
// "plane") unless the collider has that shape; a setter replaces the whole
// shape or, failing, leaves it as it was.
namespace collider_fields {
Json get_box(const Collider& c, const EntityIdMap* ids);
Json get_sphere(const Collider& c, const EntityIdMap* ids);
Json get_capsule(const Collider& c, const EntityIdMap* ids);
Json get_plane(const Collider& c, const EntityIdMap* ids);
Json get_hull(const Collider& c, const EntityIdMap* ids);
Json get_mesh(const Collider& c, const EntityIdMap* ids);
Json get_heightfield(const Collider& c, const EntityIdMap* ids);
Result<> set_box(Collider& c, const Json& json, const EntityIdMap* ids);
Result<> set_sphere(Collider& c, const Json& json, const EntityIdMap* ids);
Result<> set_capsule(Collider& c, const Json& json, const EntityIdMap* ids);
Result<> set_plane(Collider& c, const Json& json, const EntityIdMap* ids);
Result<> set_hull(Collider& c, const Json& json, const EntityIdMap* ids);
Result<> set_mesh(Collider& c, const Json& json, const EntityIdMap* ids);
Result<> set_heightfield(Collider& c, const Json& json, const EntityIdMap* ids);
}  // namespace collider_fields

}  // namespace ostrel_scene::physics

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::RigidBody> {
  using T = ostrel_scene::physics::RigidBody;
  static constexpr std::string_view path = "ostrel_scene::physics::RigidBody";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      field<&T::kind>("kind"),
      field<&T::mass>("mass"),
      field<&T::linear_damping>("linear_damping"),
      field<&T::angular_damping>("angular_damping"),
      field<&T::gravity_scale>("gravity_scale"),
      field<&T::can_sleep>("can_sleep"),
      field<&T::velocity>("velocity"),
      field<&T::angular_velocity>("angular_velocity"),
      field<&T::bullet>("bullet"),
  };
};

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::Collider> {
  using T = ostrel_scene::physics::Collider;
  static constexpr std::string_view path = "ostrel_scene::physics::Collider";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      {"box", &ostrel_scene::physics::collider_fields::get_box,
       &ostrel_scene::physics::collider_fields::set_box, FieldKind::Vec3},
      {"sphere", &ostrel_scene::physics::collider_fields::get_sphere,
       &ostrel_scene::physics::collider_fields::set_sphere, FieldKind::F32},
      {"capsule", &ostrel_scene::physics::collider_fields::get_capsule,
       &ostrel_scene::physics::collider_fields::set_capsule, FieldKind::Vec2},
      {"plane", &ostrel_scene::physics::collider_fields::get_plane,
       &ostrel_scene::physics::collider_fields::set_plane, FieldKind::Bool},
      {"hull", &ostrel_scene::physics::collider_fields::get_hull,
       &ostrel_scene::physics::collider_fields::set_hull, FieldKind::String},
      {"mesh", &ostrel_scene::physics::collider_fields::get_mesh,
       &ostrel_scene::physics::collider_fields::set_mesh, FieldKind::String},
      {"heightfield", &ostrel_scene::physics::collider_fields::get_heightfield,
       &ostrel_scene::physics::collider_fields::set_heightfield, FieldKind::String},
      field<&T::offset>("offset"),
      field<&T::friction>("friction"),
      field<&T::restitution>("restitution"),
      field<&T::rolling_resistance>("rolling_resistance"),
      field<&T::density>("density"),
      field<&T::layer>("layer"),
      field<&T::mask>("mask"),
      field<&T::trigger>("trigger"),
  };
  static Json to_json(const T& value, const EntityIdMap* ids) { return T::to_json(value, ids); }
};

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::PhysicsBody> {
  static constexpr std::string_view path = "ostrel_scene::physics::PhysicsBody";
  static constexpr bool saved = false;
};

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::CharacterBody> {
  using T = ostrel_scene::physics::CharacterBody;
  static constexpr std::string_view path = "ostrel_scene::physics::CharacterBody";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      field<&T::radius>("radius"),
      field<&T::height>("height"),
      field<&T::max_slope>("max_slope"),
      field<&T::step_height>("step_height"),
      field<&T::snap_distance>("snap_distance"),
      field<&T::mass>("mass"),
      field<&T::gravity_scale>("gravity_scale"),
      field<&T::layer>("layer"),
      field<&T::mask>("mask"),
  };
};

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::Character> {
  static constexpr std::string_view path = "ostrel_scene::physics::Character";
  static constexpr bool saved = false;
};

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::Joint> {
  using T = ostrel_scene::physics::Joint;
  static constexpr std::string_view path = "ostrel_scene::physics::Joint";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      field<&T::kind>("kind"),
      field<&T::body>("body"),
      field<&T::other>("other"),
      field<&T::anchor>("anchor"),
      field<&T::other_anchor>("other_anchor"),
      field<&T::axis>("axis"),
      field<&T::limited>("limited"),
      field<&T::lower>("lower"),
      field<&T::upper>("upper"),
      field<&T::motor_speed>("motor_speed"),
      field<&T::max_motor_torque>("max_motor_torque"),
      field<&T::length>("length"),
      field<&T::spring_hertz>("spring_hertz"),
      field<&T::damping_ratio>("damping_ratio"),
      field<&T::collide_connected>("collide_connected"),
      field<&T::break_force>("break_force"),
  };
};

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::JointState> {
  static constexpr std::string_view path = "ostrel_scene::physics::JointState";
  static constexpr bool saved = false;
};

// ---- the bridge ----

namespace ostrel_scene::physics {

using ostrel_physics::StepStats;

enum class SceneEventKind : std::uint8_t { TouchBegan, TouchEnded, TriggerEntered, TriggerLeft, JointBroke };

// One physics event of the last fixed step, naming entities.
struct SceneEvent {
  ostrel_ecs::Entity a;
  ostrel_ecs::Entity b;
  ostrel_math::Vec3 point;
  ostrel_math::Vec3 normal;
  SceneEventKind kind = SceneEventKind::TouchBegan;
};

// 64-bit FNV-1a offset basis: the state hash of a world without bodies.
inline constexpr std::uint64_t kEmptyStateHash = 0xcbf29ce484222325ull;
// The most Parent links world_transform follows.
inline constexpr int kMaxParentLinks = 64;
// The most triangles of one mesh the outlines draw.
inline constexpr std::uint32_t kMaxOutlineTriangles = 50000;
// A heightfield's outline takes about this many samples along each side.
inline constexpr std::uint32_t kMaxOutlineSamples = 256;

// The entity's world pose: its Transform combined with its parents' through
// at most 64 Parent links; a parent without Transform ends the walk.
ostrel_math::transform::Transform world_transform(const ostrel_ecs::World& world, ostrel_ecs::Entity entity);

// A physics shape and the point of the collider's scaled frame its origin
// stands for.
struct BuiltShape {
  ostrel_physics::Shape shape;
  Vec3 centre;
};
// A model or image the shape needs is still loading.
struct ShapeNotYet {};
using ShapeBuild = std::variant<BuiltShape, ShapeNotYet, std::string>;

struct TrackedJoint {
  ostrel_physics::JointHandle joint;
  ostrel_ecs::Entity entity;  // the one holding the Joint
};

// The first body on a ray, named by its entity.
struct SceneRayHit {
  ostrel_ecs::Entity entity;
  Vec3 point;
  Vec3 normal;
  float distance = 0.0f;
};

// The outline colours by body.
inline constexpr ostrel_math::Color kTriggerColor{1.0f, 0.85f, 0.1f, 1.0f};
inline constexpr ostrel_math::Color kStaticColor{0.45f, 0.45f, 0.5f, 1.0f};
inline constexpr ostrel_math::Color kKinematicColor{0.25f, 0.55f, 1.0f, 1.0f};
inline constexpr ostrel_math::Color kAwakeColor{0.2f, 1.0f, 0.35f, 1.0f};
inline constexpr ostrel_math::Color kAsleepColor{0.55f, 0.3f, 0.85f, 1.0f};
inline constexpr ostrel_math::Color kJointColor{1.0f, 0.55f, 0.9f, 1.0f};
inline constexpr ostrel_math::Color kContactColor{1.0f, 0.15f, 0.1f, 1.0f};
inline constexpr ostrel_math::Color kNormalColor{1.0f, 0.5f, 0.1f, 1.0f};

// The body user data of the shared anchor body: the none entity.
inline constexpr std::uint64_t kAnchorUserData = 0xFFFFFFFFFFFFFFFFull;

class ScenePhysics {
 public:
  ScenePhysics() = default;
  ScenePhysics(ScenePhysics&&) noexcept = default;
  ScenePhysics& operator=(ScenePhysics&&) noexcept = default;

  ostrel_physics::PhysicsWorld world;
  std::vector<SceneEvent> events;  // of the last step
  std::vector<ostrel_ecs::Entity> scratch;
  std::vector<TrackedJoint> joints;
  struct CachedShape {
    ostrel_physics::Shape shape;
    Vec3 centre;
  };
  std::unordered_map<std::string, CachedShape> shape_cache;
  std::uint64_t shape_cache_bytes = 0;  // charged by the shapes in shape_cache
  std::uint64_t steps = 0;

  // One fixed step: binds new characters, colliders and joints, removes what
  // is no longer wanted, pushes edited poses in, steps the world by dt,
  // writes moving bodies back into their Transforms and names the events.
  void step(ostrel_ecs::World& world, assets::Assets& assets, float dt);

  // The physics shape of a collider shape at the absolute world scale s.
  ShapeBuild build_shape(assets::Assets& assets, const ColliderShape& shape, Vec3 s);

  // Makes a Character for every entity with a CharacterBody and none yet.
  void create_characters(ostrel_ecs::World& world);
  // Moves a character entity by its Character's velocity for dt.
  void move_character(ostrel_ecs::World& world, ostrel_ecs::Entity entity, float dt);
  // The first non-trigger body on the ray whose layer meets the mask.
  std::optional<SceneRayHit> raycast(Vec3 origin, Vec3 direction, float max_distance,
                                     std::uint32_t mask) const;
  // Body and joint outlines, and with contacts their points and normals.
  void draw_debug(ostrel_render::RenderFrame& frame, bool with_contacts) const;
  // Drops the tracked joints whose Joint, JointState or world joint is gone.
  void drop_stale_joints(ostrel_ecs::World& world);

  // Of the physics world: the hash over its live bodies, and the statistics
  // of its last step.
  std::uint64_t state_hash() const { return world.state_hash(); }
  const StepStats& step_stats() const { return world.stats; }

 private:
  // The cached shape of a named source at one scale, if built already.
  std::optional<BuiltShape> cached_shape(const std::string& key) const;
  // The refusal of a named shape whose bytes would not fit in the cache;
  // they are charged when it is entered.
  std::optional<std::string> refuse_shape(std::string_view kind, std::string_view name, Vec3 s,
                                          std::uint64_t bytes) const;
  void bind_collider(ostrel_ecs::World& world, assets::Assets& assets, ostrel_ecs::Entity entity);
  void bind_joint(ostrel_ecs::World& world, ostrel_ecs::Entity entity);
  ostrel_physics::BodyHandle anchor_body();
  void remove_unwanted(ostrel_ecs::World& world);
  void push_poses(ostrel_ecs::World& world, float dt);
  void write_back(ostrel_ecs::World& world);
};

}  // namespace ostrel_scene::physics

#pragma once
// The narrow phase: one pair of posed shapes to contact sets, the pair
// routines behind it, the manifolds the solver keeps, and time of impact.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel_math/math.hpp"
#include "ostrel_physics/convex.hpp"
#include "ostrel_physics/shape.hpp"

namespace ostrel_physics {

// A shape placed in the world; rotation is unit.
struct PosedShape {
  Shape shape;
  Vec3 position;
  Quat rotation;
};

// One point of a manifold.
struct ContactPoint {
  Vec3 point_a;
  Vec3 point_b;
  Vec3 local_anchor;  // the midpoint in body a's frame; recognises the point next step
  float separation = 0.0f;
  float normal_impulse = 0.0f;
  Vec3 tangent_impulse;  // world vector
};

// The contact points of one body pair, or of one triangle of it.
struct Manifold {
  std::array<ContactPoint, 4> points{};
  std::uint64_t count = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t feature = 0;  // 0 for a whole pair, triangle index + 1 for a triangle
  Vec3 normal;                // from a to b
  float friction = 0.0f;
  float restitution = 0.0f;
  float rolling_resistance = 0.0f;
};

// What make_manifold reads of a body: its pose and material.
struct ManifoldBody {
  Vec3 position;
  Quat rotation;
  float friction = 0.0f;
  float restitution = 0.0f;
  float rolling_resistance = 0.0f;
};

// One mesh or heightfield triangle handed to triangle_contact, in the
// shape's own frame.
struct TriangleRecord {
  std::uint32_t index = 0;
  std::array<Vec3, 3> corners{};
  std::uint8_t edge_flags = 0;
};

// A borrowed callable (feature, set); it must outlive the call it is passed to.
class ContactCallback {
 public:
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, ContactCallback> &&
           std::invocable<F&, std::uint32_t, const ContactSet&>)
      ContactCallback(F&& f)  // NOLINT: implicit on purpose, callers pass lambdas
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, std::uint32_t feature, const ContactSet& set) {
          (*static_cast<std::remove_reference_t<F>*>(o))(feature, set);
        }) {}

  void operator()(std::uint32_t feature, const ContactSet& set) const { call_(object_, feature, set); }

 private:
  void* object_;
  void (*call_)(void*, std::uint32_t, const ContactSet&);
};

namespace collide {

// Every touching shape pair (feature 0) or triangle (feature = index + 1)
// reported once through on_contact. scratch holds triangle indices between
// calls so that no call allocates once it has grown.
void collide(const PosedShape& a, const PosedShape& b, float margin, const ShapeStores& stores,
             std::vector<std::uint32_t>& scratch, ContactCallback on_contact);

// Pairs without a mesh or heightfield.
std::optional<ContactSet> shape_pair(const PosedShape& a, const PosedShape& b, float margin,
                                     const ShapeStores& stores);

// None for planes, meshes and heightfields.
std::optional<RoundedConvex> convex_shape(const PosedShape& shape, std::span<const ConvexHull> hulls);

// At most four of the candidates, chosen for depth and spread.
ContactSet reduce_manifold(const ContactCandidates& candidates, Vec3 normal);
// The same over a plain list, of which the first max_contact_candidates count.
ContactSet reduce_manifold(std::span<const ContactSetPoint> candidates, Vec3 normal);

std::array<Vec3, 3> triangle_to_world(const std::array<Vec3, 3>& triangle, const PosedShape& pose);

// Appends the manifold of one contact set, carrying over the impulses of the
// points that persist from `previous` (the last step's manifolds of (a, b)).
void make_manifold(std::uint32_t a, std::uint32_t b, const ManifoldBody& body_a, const ManifoldBody& body_b,
                   std::span<const Manifold> previous, std::uint32_t feature, const ContactSet& set,
                   std::vector<Manifold>& out);

// The same for any body record with position, rotation, friction,
// restitution and rolling_resistance.
template <class BodyRecord>
requires(!std::same_as<BodyRecord, ManifoldBody>) void make_manifold(
    std::uint32_t a, std::uint32_t b, const BodyRecord& body_a, const BodyRecord& body_b,
    std::span<const Manifold> previous, std::uint32_t feature, const ContactSet& set,
    std::vector<Manifold>& out) {
  make_manifold(a, b,
                ManifoldBody{body_a.position, body_a.rotation, body_a.friction, body_a.restitution,
                             body_a.rolling_resistance},
                ManifoldBody{body_b.position, body_b.rotation, body_b.friction, body_b.restitution,
                             body_b.rolling_resistance},
                previous, feature, set, out);
}

// ---- dedicated pairs, in the order the dispatch hands them over ----

std::optional<ContactSet> sphere_sphere(const PosedShape& a, const PosedShape& b, float margin);
std::optional<ContactSet> sphere_box(const PosedShape& a, const PosedShape& b, float margin);
std::optional<ContactSet> sphere_capsule(const PosedShape& a, const PosedShape& b, float margin);
std::optional<ContactSet> capsule_capsule(const PosedShape& a, const PosedShape& b, float margin);
std::optional<ContactSet> sphere_plane(const PosedShape& a, const PosedShape& b, float margin);
std::optional<ContactSet> capsule_plane(const PosedShape& a, const PosedShape& b, float margin);
std::optional<ContactSet> box_plane(const PosedShape& a, const PosedShape& b, float margin);
std::optional<ContactSet> hull_plane(const PosedShape& a, const PosedShape& b, float margin,
                                     std::span<const ConvexHull> hulls);
std::optional<ContactSet> box_box(const PosedShape& a, Vec3 half_a, const PosedShape& b, Vec3 half_b,
                                  float margin);
std::optional<ContactSet> capsule_box(const PosedShape& a, const PosedShape& b, float margin);

// The closest points (c1 on p0-p1, c2 on q0-q1) of two segments.
std::pair<Vec3, Vec3> closest_segment_points(Vec3 p0, Vec3 p1, Vec3 q0, Vec3 q1);
Vec3 closest_point_on_box(Vec3 p, Vec3 centre, const std::array<Vec3, 3>& axes, Vec3 half_extents);

// ---- triangles and time of impact ----

// The contact of the convex side with one triangle of the triangle side;
// swapped when the mesh or heightfield is body a.
void triangle_contact(const PosedShape& convex_side, const PosedShape& triangle_side, float margin,
                      const ShapeStores& stores, const TriangleRecord& triangle, bool swapped,
                      ContactCallback on_contact);

// The fraction in [0, 1) of `motion` at which the moving shape first comes
// within margin of the other; none when it does not within the motion.
std::optional<float> time_of_impact(const PosedShape& moving, Vec3 motion, const PosedShape& other,
                                    const ShapeStores& stores, float margin,
                                    std::vector<std::uint32_t>& scratch);

// One world-space triangle against the moving shape.
std::optional<float> triangle_time_of_impact(const PosedShape& moving, Vec3 motion,
                                             const std::array<Vec3, 3>& world_corners,
                                             std::span<const ConvexHull> hulls, float margin);

// Conservative advancement of the moving shape toward a fixed core.
std::optional<float> convex_time_of_impact(const PosedShape& moving, Vec3 motion,
                                           const ConvexShape& other_core, float other_radius, float margin,
                                           std::span<const ConvexHull> hulls);

}  // namespace collide

}  // namespace ostrel_physics

// Physics outlines: every body's shape in the colour of its kind and state,
// the joints and, on request, the contact points with their normals.

#include <algorithm>

#include "ostrel_scene/physics.hpp"

namespace ostrel_scene::physics {

using ostrel_math::Color;
using ostrel_math::Quat;

namespace {

// The trigger test comes first, so a trigger has one colour whatever its kind and whether or not
// it is awake.
Color color_of(const ostrel_physics::Body& b) {
  if (b.trigger) return kTriggerColor;
  switch (b.kind) {
    case ostrel_physics::BodyKind::Static:
      return kStaticColor;
    case ostrel_physics::BodyKind::Kinematic:
      return kKinematicColor;
    case ostrel_physics::BodyKind::Dynamic:
      return b.awake ? kAwakeColor : kAsleepColor;
  }
  // Reached only when kind holds a value outside the three enumerators, since each case above
  // returns.
  return kStaticColor;
}

}  // namespace

void ScenePhysics::draw_debug(ostrel_render::RenderFrame& frame, bool with_contacts) const {
  using ostrel_physics::Shape;
  const ostrel_physics::ShapeStores& stores = world.shapes;
  for (const ostrel_physics::Body& b : world.bodies) {
    if (!b.alive) continue;
    Color color = color_of(b);
    Vec3 p = b.position;
    Quat q = b.rotation;
    // Rotates and then moves a local point into the world. No scale is applied because build_shape
    // has already worked the entity's scale into the stored geometry.
    auto at = [&](Vec3 local) { return p + q.rotate(local); };
    if (const auto* s = b.shape.as<Shape::Sphere>()) {
      frame.debug_sphere(p, q, s->radius, color);
    } else if (const auto* s = b.shape.as<Shape::Box>()) {
      frame.debug_box(p, q, s->half_extents, color);
    } else if (const auto* s = b.shape.as<Shape::Capsule>()) {
      frame.debug_capsule(p, q, s->radius, s->half_height, color);
    } else if (b.shape.as<Shape::Plane>()) {
      // A plane has no size of its own, so a constant is passed where the other shapes pass their
      // dimensions.
      frame.debug_grid(p, q, 20.0f, color);
    } else if (const auto* s = b.shape.as<Shape::Hull>()) {
      // An id past the end of the store skips this body alone; the loop goes on with the next one.
      // Meshes and heightfields do the same.
      if (s->id.value >= stores.hulls.size()) continue;
      const ostrel_physics::ConvexHull& hull = stores.hulls[s->id.value];
      for (const ostrel_physics::HullFace& face : hull.faces) {
        for (std::size_t k = 0; k < face.corners.size(); ++k) {
          std::uint16_t from = face.corners[k];
          // The remainder closes the outline: with 4 corners, k = 3 joins corner 3 to corner 0. An
          // edge shared by two faces is drawn once for each.
          std::uint16_t to = face.corners[(k + 1) % face.corners.size()];
          if (from >= hull.vertices.size() || to >= hull.vertices.size()) continue;
          frame.debug_line(at(hull.vertices[from]), at(hull.vertices[to]), color);
        }
      }
    } else if (const auto* s = b.shape.as<Shape::Mesh>()) {
      if (s->id.value >= stores.meshes.size()) continue;
      const ostrel_physics::TriMesh& mesh = stores.meshes[s->id.value];
      // Caps the lines one mesh can add to a frame. Triangles past the limit are left out, so a
      // large mesh shows only its first part.
      std::size_t count = std::min<std::size_t>(mesh.triangles.size(), kMaxOutlineTriangles);
      for (std::size_t t = 0; t < count; ++t) {
        const auto& tri = mesh.triangles[t];
        Vec3 c0 = at(mesh.vertices[tri[0]]);
        Vec3 c1 = at(mesh.vertices[tri[1]]);
        Vec3 c2 = at(mesh.vertices[tri[2]]);
        frame.debug_line(c0, c1, color);
        frame.debug_line(c1, c2, color);
        frame.debug_line(c2, c0, color);
      }
    } else if (const auto* s = b.shape.as<Shape::Heightfield>()) {
      if (s->id.value >= stores.heightfields.size()) continue;
      const ostrel_physics::HeightfieldData& hf = stores.heightfields[s->id.value];
      // Large grids are outlined through every n-th sample, so the outline
      // stays near kMaxOutlineSamples per side.
      std::uint32_t step_c =
          std::max<std::uint32_t>(1, (hf.cols + kMaxOutlineSamples - 1) / kMaxOutlineSamples);
      // The division rounds up and the result is at least 1, as a step of 0 would never end the
      // loops below. Were the limit 64, 200 rows would give (200 + 63) / 64 = 4, and 50 rows would
      // give 1.
      std::uint32_t step_r =
          std::max<std::uint32_t>(1, (hf.rows + kMaxOutlineSamples - 1) / kMaxOutlineSamples);
      // Counts gaps, not samples: 101 columns span 100 cells.
      float width = hf.cell_size.x * static_cast<float>(hf.cols - 1);
      float depth = hf.cell_size.y * static_cast<float>(hf.rows - 1);
      // Centres the grid on the body, column 0 at -width / 2 and the last at +width / 2.
      // cell_size.y is the spacing along z. The row is widened to size_t before multiplying, so
      // the index cannot wrap in 32 bits.
      auto sample = [&](std::uint32_t c, std::uint32_t r) {
        return at(Vec3{-width * 0.5f + static_cast<float>(c) * hf.cell_size.x,
                       hf.heights[std::size_t{r} * hf.cols + c],
                       -depth * 0.5f + static_cast<float>(r) * hf.cell_size.y});
      };
      for (std::uint32_t r = 0; r < hf.rows; r += step_r) {
        for (std::uint32_t c = 0; c < hf.cols; c += step_c) {
          Vec3 here = sample(c, r);
          // Clamping lets the last, shorter step reach the border: with 10 columns and a step of
          // 4, the line from column 8 ends at min(12, 9) = 9.
          if (c + 1 < hf.cols) frame.debug_line(here, sample(std::min(c + step_c, hf.cols - 1), r), color);
          if (r + 1 < hf.rows) frame.debug_line(here, sample(c, std::min(r + step_r, hf.rows - 1)), color);
        }
      }
    }
  }
  for (const ostrel_physics::JointConstraint& joint : world.joints) {
    if (!joint.alive) continue;
    ostrel_physics::JointView view = joint.view(world.bodies);
    frame.debug_line(view.anchor, view.other_anchor, kJointColor);
    frame.debug_point(view.anchor, 0.08f, kJointColor);
    if (view.kind == ostrel_physics::JointKind::Hinge) {
      // Shows the hinge's axis as a line through the anchor, reaching 0.4 of the axis vector to
      // each side.
      frame.debug_line(view.anchor - view.axis * 0.4f, view.anchor + view.axis * 0.4f, kJointColor);
    }
  }
  if (!with_contacts) return;
  for (const ostrel_physics::Manifold& m : world.manifolds) {
    // Reads at most four points, whatever count says.
    for (std::size_t k = 0; k < std::min<std::size_t>(m.count, 4); ++k) {
      // The two bodies' contact points need not coincide, so one mark is placed halfway between
      // them.
      Vec3 mid = (m.points[k].point_a + m.points[k].point_b) * 0.5f;
      frame.debug_point(mid, 0.04f, kContactColor);
      frame.debug_line(mid, mid + m.normal * 0.25f, kNormalColor);
    }
  }
}

}  // namespace ostrel_scene::physics

/*
 * Turns ECS field lists, physics bodies, step statistics and contacts into JSON, with floats and
 * shapes spelled as text. Contacts pass through two stages: collect_contacts flattens the world's
 * manifolds into records that hold body indices, and contact_json later resolves those indices
 * against a world and drops the ones that no longer fit.
 */
#include "ostrel_app/queries.hpp"

#include <charconv>
#include <cmath>
#include <variant>

#include "ostrel_app/record.hpp"

namespace ostrel_app::runner {

using ostrel_json::Json;
using ostrel_math::Vec3;
using ostrel_physics::Shape;

Json fields_json(std::span<const ostrel_ecs::FieldInfo> fields) {
  Json::Array out;
  out.reserve(fields.size());
  for (const ostrel_ecs::FieldInfo& f : fields) {
    Json o = Json::object();
    o.set("name", f.name);
    o.set("kind", ostrel_ecs::name(f.kind));
    out.push_back(std::move(o));
  }
  return Json(std::move(out));
}

// Finite values carry a fraction or an exponent, so 1 gives "1.0" and is not mistaken for an
// integer.
std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back, then laid out: positionally with a
  // fraction, or in exponent form for tiny and huge magnitudes.
  char buffer[64];
  // The shortest scientific form of a float is far below 64 characters, so the error code is not
  // looked at.
  auto end = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::size_t e = text.find('e');
  std::string digits;
  // Digits without the point, to be placed again below: 12.5 arrives as 1.25e+01 and leaves "125"
  // with exponent 1.
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus has to be stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  std::string out = negative ? "-" : "";
  float magnitude = std::fabs(value);
  // Zero is kept out of the exponent form by hand, since it also lies below 1e-4 and should read
  // "0.0".
  if (magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  if (exponent < 0) {
    // 0.05 has digits "5" and exponent -2, so one zero goes between the point and the digits.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    // 1500 has digits "15" and exponent 3, so two zeros fill up to the units place and ".0"
    // follows.
    out += digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0') + ".0";
  } else {
    // The point falls inside the digits: "125" with exponent 1 splits after two digits into
    // "12.5".
    auto point = static_cast<std::size_t>(exponent) + 1;
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

std::string shape_text(const Shape& shape) {
  const auto& v = shape.value;
  if (const auto* s = std::get_if<Shape::Sphere>(&v))
    return "Sphere { radius: " + float_text(s->radius) + " }";
  if (const auto* b = std::get_if<Shape::Box>(&v)) {
    const Vec3& h = b->half_extents;
    return "Box { half_extents: Vec3 { x: " + float_text(h.x) + ", y: " + float_text(h.y) +
           ", z: " + float_text(h.z) + " } }";
  }
  if (const auto* c = std::get_if<Shape::Capsule>(&v)) {
    return "Capsule { radius: " + float_text(c->radius) + ", half_height: " + float_text(c->half_height) +
           " }";
  }
  if (std::holds_alternative<Shape::Plane>(v)) return "Plane";
  if (const auto* h = std::get_if<Shape::Hull>(&v))
    return "Hull(HullId(" + std::to_string(h->id.value) + "))";
  if (const auto* m = std::get_if<Shape::Mesh>(&v))
    return "Mesh(TriMeshId(" + std::to_string(m->id.value) + "))";
  if (const auto* f = std::get_if<Shape::Heightfield>(&v)) {
    return "Heightfield(HeightfieldId(" + std::to_string(f->id.value) + "))";
  }
  // Reached when the shape holds none of the alternatives tested above; the text is then empty.
  return "";
}

namespace {

Json vec3(Vec3 v) {
  return Json::array({Json(v.x), Json(v.y), Json(v.z)});
}

std::string_view kind_text(ostrel_physics::BodyKind kind) {
  switch (kind) {
    case ostrel_physics::BodyKind::Static:
      return "Static";
    case ostrel_physics::BodyKind::Kinematic:
      return "Kinematic";
    case ostrel_physics::BodyKind::Dynamic:
      return "Dynamic";
  }
  // Catches a value outside the enumerators, which the switch lets through.
  return "Static";
}

}  // namespace

// Gives nothing when the world has no body for the handle, so the caller can tell that from a body
// with default values.
std::optional<Json> body_json(const ostrel_physics::PhysicsWorld& world, ostrel_physics::BodyHandle handle) {
  const ostrel_physics::Body* b = world.body(handle);
  if (!b) return std::nullopt;
  Json o = Json::object();
  o.set("kind", kind_text(b->kind));
  o.set("position", vec3(b->position));
  o.set("rotation",
        Json::array({Json(b->rotation.x), Json(b->rotation.y), Json(b->rotation.z), Json(b->rotation.w)}));
  o.set("velocity", vec3(b->velocity));
  o.set("angular_velocity", vec3(b->angular_velocity));
  // A body for which the world gives no mass is written as 0.
  o.set("mass", world.body_mass(handle).value_or(0.0f));
  o.set("awake", b->awake);
  o.set("shape", shape_text(b->shape));
  return o;
}

Json physics_json(const ostrel_physics::PhysicsWorld& world) {
  const ostrel_physics::StepStats& s = world.stats;
  Json o = Json::object();
  o.set("bodies", s.bodies);
  o.set("awake", s.awake);
  o.set("pairs", s.pairs);
  o.set("contact_points", s.contact_points);
  o.set("step_ms", s.step_ms);
  o.set("hash", record::hash_text(world.state_hash()));
  return o;
}

// Copies one record per contact point, repeating the manifold's bodies and normal, so the result
// does not depend on the manifolds afterwards.
std::vector<Contact> collect_contacts(const ostrel_physics::PhysicsWorld& world) {
  std::vector<Contact> out;
  for (const ostrel_physics::Manifold& m : world.manifolds) {
    // The stored count is capped by the size of the point array, so the loop cannot index past its
    // end.
    std::size_t count = m.count < m.points.size() ? static_cast<std::size_t>(m.count) : m.points.size();
    for (std::size_t i = 0; i < count; ++i) {
      const ostrel_physics::ContactPoint& p = m.points[i];
      out.push_back(Contact{m.a, m.b, p.point_a, p.point_b, m.normal, p.separation, p.normal_impulse});
    }
  }
  return out;
}

std::optional<Json> contact_json(const ostrel_physics::PhysicsWorld& world, const Contact& c,
                                 std::optional<std::uint64_t> filter) {
  // The contact carries plain indices and may be older than the world's current body list, so they
  // are checked before use.
  if (c.a >= world.bodies.size() || c.b >= world.bodies.size()) return std::nullopt;
  const ostrel_physics::Body& a = world.bodies[c.a];
  const ostrel_physics::Body& b = world.bodies[c.b];
  if (!a.alive || !b.alive) return std::nullopt;
  // The filter compares user data, not indices, and one matching body of the two is enough.
  if (filter && a.user_data != *filter && b.user_data != *filter) return std::nullopt;
  Json o = Json::object();
  o.set("a", a.user_data);
  o.set("b", b.user_data);
  // The reported point is the midpoint of the two surface points: x values 1.0 and 1.5 give 1.25.
  o.set("point", vec3(Vec3{(c.point_a.x + c.point_b.x) * 0.5f, (c.point_a.y + c.point_b.y) * 0.5f,
                           (c.point_a.z + c.point_b.z) * 0.5f}));
  o.set("normal", vec3(c.normal));
  o.set("separation", c.separation);
  o.set("impulse", c.impulse);
  return o;
}

}  // namespace ostrel_app::runner

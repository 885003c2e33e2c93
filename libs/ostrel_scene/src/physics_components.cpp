/*
 * Turns collider shapes into JSON and back, and builds the source records that hulls, meshes and
 * heightfields point to. A getter answers null, or false for the plane, when the collider holds
 * another kind of shape; a setter parses its whole input before touching the collider, so a failed
 * set leaves the old shape in place. Collider::to_json runs over the component's field table and
 * relies on those null and false answers to write just the current shape. The bulky data sits in
 * const records behind shared pointers, which lets equality stop early when two shapes point to
 * the same record.
 */
#include "ostrel_scene/physics.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_ecs/component.hpp"
#include "ostrel_log/format.hpp"

namespace ostrel_scene::physics {

using ostrel_ecs::component::read_bool;
using ostrel_ecs::component::read_f32;
using ostrel_ecs::component::read_vec2;
using ostrel_ecs::component::read_vec3;
using ostrel_ecs::component::write_vec2;
using ostrel_ecs::component::write_vec3;
using ostrel_log::fail;

namespace {

// Compares by pointer first, which settles shared records and two nulls without walking their
// data. One null against a record is unequal; two separate records are compared by content.
template <class S>
bool same_source(const std::shared_ptr<const S>& a, const std::shared_ptr<const S>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// Digits of a 128-bit product, for a sample count that does not fit 64 bits.
std::string u128_text(unsigned __int128 value) {
  // The loop below writes nothing for zero, so zero needs its own answer.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  // Digits were collected lowest first: 120 is gathered as "021" and turned round here.
  return std::string(digits.rbegin(), digits.rend());
}

// A JSON number as a vertex index, converted directly so that every index up
// to 2^32 - 1 stays exact: the fraction is dropped, negative numbers and NaN
// give 0, numbers beyond the range give the largest index.
std::uint32_t to_index(double number) {
  // Written as a negated test because NaN fails every ordered comparison: a plain number <= 0.0
  // would let NaN through to the cast, whose result is then undefined.
  if (!(number > 0.0)) return 0;
  // Has to come before the cast, since converting a double outside the target's range is
  // undefined.
  if (number >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(number);
}

// A missing key arrives as a null pointer and gets the same message as a value that is not a list.
// One bad item refuses the whole list. Indices are not compared with the number of positions here.
Result<std::vector<std::uint32_t>> read_indices(const Json* value, std::string_view name) {
  const Json::Array* items = value ? value->as_array() : nullptr;
  if (!items) return fail("{}: expected a list of numbers", name);
  std::vector<std::uint32_t> out;
  out.reserve(items->size());
  for (const Json& item : *items) {
    std::optional<double> number = item.as_number();
    if (!number) return fail("{}: {} is not a number", name, item);
    out.push_back(to_index(*number));
  }
  return out;
}

Json points_json(std::span<const Vec3> points) {
  Json::Array out;
  out.reserve(points.size());
  for (const Vec3& p : points) out.push_back(write_vec3(p));
  return Json(std::move(out));
}

}  // namespace

// ---- shapes and their shared records ----

bool operator==(const ColliderShape& a, const ColliderShape& b) {
  // Past this test both sides hold the same kind, which is why the b.as<...>() results below are
  // dereferenced without a check.
  if (a.value.index() != b.value.index()) return false;
  if (auto* x = a.as<ColliderShape::Box>()) return *x == *b.as<ColliderShape::Box>();
  if (auto* x = a.as<ColliderShape::Sphere>()) return *x == *b.as<ColliderShape::Sphere>();
  if (auto* x = a.as<ColliderShape::Capsule>()) return *x == *b.as<ColliderShape::Capsule>();
  // A plane carries no data, so two planes are equal as soon as their kinds match.
  if (a.as<ColliderShape::Plane>()) return true;
  if (auto* x = a.as<ColliderShape::Hull>())
    return same_source(x->source, b.as<ColliderShape::Hull>()->source);
  if (auto* x = a.as<ColliderShape::Mesh>())
    return same_source(x->source, b.as<ColliderShape::Mesh>()->source);
  // Heightfield is taken to be the one kind left. A new kind needs its own branch above, or x is
  // null here.
  auto* x = a.as<ColliderShape::Heightfield>();
  return same_source(x->source, b.as<ColliderShape::Heightfield>()->source);
}

// Multiplies in 128 bits because cols and rows are 64-bit values read from input. In 64 bits, 2^32
// x 2^32 would wrap to 0 and agree with an empty height list; here it is refused and the message
// shows the full product.
Result<std::uint64_t> HeightfieldSource::sample_count() const {
  unsigned __int128 count = static_cast<unsigned __int128>(cols) * rows;
  if (count > UINT64_MAX || count != heights.size()) {
    return fail("{} x {} samples need {} heights, got {}", cols, rows, u128_text(count), heights.size());
  }
  return static_cast<std::uint64_t>(count);
}

// A model source has a name and no points; hull_points fills the points and leaves the name empty.
// Readers tell the two apart through named().
ColliderShape ShapeSource::hull_model(std::string name) {
  return {ColliderShape::Hull{std::make_shared<const HullSource>(HullSource{std::move(name), {}})}};
}

ColliderShape ShapeSource::hull_points(std::vector<Vec3> points) {
  return {ColliderShape::Hull{std::make_shared<const HullSource>(HullSource{{}, std::move(points)})}};
}

ColliderShape ShapeSource::mesh_model(std::string name) {
  return {ColliderShape::Mesh{std::make_shared<const MeshSource>(MeshSource{std::move(name), {}, {}})}};
}

ColliderShape ShapeSource::mesh_data(std::vector<Vec3> positions, std::vector<std::uint32_t> indices) {
  return {ColliderShape::Mesh{
      std::make_shared<const MeshSource>(MeshSource{{}, std::move(positions), std::move(indices)})}};
}

// Stores cols and rows as given, without comparing them with the number of heights;
// HeightfieldSource::sample_count makes that comparison.
ColliderShape ShapeSource::heightfield(std::vector<float> heights, std::uint64_t cols, std::uint64_t rows,
                                       Vec3 size) {
  return {ColliderShape::Heightfield{std::make_shared<const HeightfieldSource>(
      HeightfieldSource{{}, std::move(heights), cols, rows, size})}};
}

// cols and rows stay 0 because build_shape takes them from the image's width and height once it
// has loaded.
ColliderShape ShapeSource::heightfield_image(std::string name, Vec3 size) {
  return {ColliderShape::Heightfield{
      std::make_shared<const HeightfieldSource>(HeightfieldSource{std::move(name), {}, 0, 0, size})}};
}

// The first malformed point refuses the whole list with read_vec3's own message, so a caller never
// gets a partial list.
Result<std::vector<Vec3>> read_points(const Json& value) {
  const Json::Array* items = value.as_array();
  if (!items) return fail("expected a list of [x, y, z], got {}", value);
  std::vector<Vec3> out;
  out.reserve(items->size());
  for (const Json& item : *items) {
    auto point = read_vec3(item);
    if (!point) return fail(std::move(point.error()));
    out.push_back(*point);
  }
  return out;
}

Result<std::vector<float>> read_numbers(const Json* value, std::string_view name) {
  const Json::Array* items = value ? value->as_array() : nullptr;
  if (!items) return fail("{}: expected a list of numbers", name);
  std::vector<float> out;
  out.reserve(items->size());
  for (const Json& item : *items) {
    // Tested before read_f32 so that a wrong type is reported with the list's name and the
    // offending item. Errors from read_f32 get the name put in front below.
    if (!item.is_number()) return fail("{}: {} is not a number", name, item);
    auto f = read_f32(item);
    if (!f) return fail("{}: {}", name, f.error());
    out.push_back(*f);
  }
  return out;
}

// ---- the Collider's shape rows ----

namespace collider_fields {

Json get_box(const Collider& c, const EntityIdMap*) {
  const auto* box = c.shape.as<ColliderShape::Box>();
  return box ? write_vec3(box->size) : Json();
}

Json get_sphere(const Collider& c, const EntityIdMap*) {
  const auto* sphere = c.shape.as<ColliderShape::Sphere>();
  return sphere ? Json(static_cast<double>(sphere->radius)) : Json();
}

Json get_capsule(const Collider& c, const EntityIdMap*) {
  const auto* capsule = c.shape.as<ColliderShape::Capsule>();
  // Written as [radius, height], the order in which set_capsule reads x and y.
  return capsule ? write_vec2({capsule->radius, capsule->height}) : Json();
}

Json get_plane(const Collider& c, const EntityIdMap*) {
  return Json(c.shape.as<ColliderShape::Plane>() != nullptr);
}

// Gives a string for a named model and a list of points otherwise; set_hull tells the two apart by
// JSON type. A hull without a source record gives null, so to_json leaves it out.
Json get_hull(const Collider& c, const EntityIdMap*) {
  const auto* hull = c.shape.as<ColliderShape::Hull>();
  if (!hull || !hull->source) return Json();
  if (hull->source->named()) return Json(std::string_view(hull->source->name));
  return points_json(hull->source->points);
}

// Follows the same two forms as get_hull, except that inline data becomes an object with positions
// and indices, the keys set_mesh looks up.
Json get_mesh(const Collider& c, const EntityIdMap*) {
  const auto* mesh = c.shape.as<ColliderShape::Mesh>();
  if (!mesh || !mesh->source) return Json();
  const MeshSource& s = *mesh->source;
  if (s.named()) return Json(std::string_view(s.name));
  Json::Array indices;
  indices.reserve(s.indices.size());
  for (std::uint32_t i : s.indices) indices.emplace_back(i);
  Json out = Json::object();
  out.set("positions", points_json(s.positions));
  out.set("indices", Json(std::move(indices)));
  return out;
}

Json get_heightfield(const Collider& c, const EntityIdMap*) {
  const auto* field = c.shape.as<ColliderShape::Heightfield>();
  if (!field || !field->source) return Json();
  const HeightfieldSource& s = *field->source;
  Json out = Json::object();
  if (s.named()) {
    out.set("image", Json(std::string_view(s.name)));
  } else {
    Json::Array heights;
    heights.reserve(s.heights.size());
    for (float h : s.heights) heights.emplace_back(static_cast<double>(h));
    out.set("cols", Json(s.cols));
    out.set("rows", Json(s.rows));
    out.set("heights", Json(std::move(heights)));
  }
  // Written for both forms, since set_heightfield refuses an object without a size.
  out.set("size", write_vec3(s.size));
  return out;
}

Result<> set_box(Collider& c, const Json& json, const EntityIdMap*) {
  auto size = read_vec3(json);
  if (!size) return fail(std::move(size.error()));
  c.shape.value = ColliderShape::Box{*size};
  return {};
}

Result<> set_sphere(Collider& c, const Json& json, const EntityIdMap*) {
  auto radius = read_f32(json);
  if (!radius) return fail(std::move(radius.error()));
  c.shape.value = ColliderShape::Sphere{*radius};
  return {};
}

Result<> set_capsule(Collider& c, const Json& json, const EntityIdMap*) {
  auto v = read_vec2(json);
  if (!v) return fail(std::move(v.error()));
  c.shape.value = ColliderShape::Capsule{v->x, v->y};
  return {};
}

// False is accepted but changes nothing. get_plane reports false for every other kind, so setting
// that value back must not wipe out, say, a box.
Result<> set_plane(Collider& c, const Json& json, const EntityIdMap*) {
  auto plane = read_bool(json);
  if (!plane) return fail(std::move(plane.error()));
  if (*plane) c.shape.value = ColliderShape::Plane{};
  return {};
}

Result<> set_hull(Collider& c, const Json& json, const EntityIdMap*) {
  if (const ostrel_json::String* name = json.as_string()) {
    c.shape = ShapeSource::hull_model(*name);
    return {};
  }
  auto points = read_points(json);
  if (!points) return fail(std::move(points.error()));
  c.shape = ShapeSource::hull_points(std::move(*points));
  return {};
}

Result<> set_mesh(Collider& c, const Json& json, const EntityIdMap*) {
  if (const ostrel_json::String* name = json.as_string()) {
    c.shape = ShapeSource::mesh_model(*name);
    return {};
  }
  const Json* positions_json = json.get("positions");
  // A missing key is passed on as a null value, so read_points produces the error and no separate
  // check is needed.
  auto positions = read_points(positions_json ? *positions_json : Json());
  if (!positions) return fail(std::move(positions.error()));
  auto indices = read_indices(json.get("indices"), "indices");
  if (!indices) return fail(std::move(indices.error()));
  c.shape = ShapeSource::mesh_data(std::move(*positions), std::move(*indices));
  return {};
}

// Size is required for both forms and is read first. A string under "image" then selects the image
// form and cols, rows and heights are ignored; an "image" that is not a string falls through to
// the inline form.
Result<> set_heightfield(Collider& c, const Json& json, const EntityIdMap*) {
  const Json* size_json = json.get("size");
  if (!size_json) return fail("heightfield: needs a size [w, h, d]");
  auto size = read_vec3(*size_json);
  if (!size) return fail(std::move(size.error()));
  if (const Json* image = json.get("image"); image && image->is_string()) {
    c.shape = ShapeSource::heightfield_image(*image->as_string(), *size);
    return {};
  }
  const Json* cols_json = json.get("cols");
  // The whole flag starts false for a missing key, so an absent value and one that is not a whole
  // number end in the same error.
  Json::U64 cols = cols_json ? cols_json->as_u64() : Json::U64{false, 0};
  if (!cols.whole) return fail("heightfield: needs cols");
  const Json* rows_json = json.get("rows");
  Json::U64 rows = rows_json ? rows_json->as_u64() : Json::U64{false, 0};
  if (!rows.whole) return fail("heightfield: needs rows");
  auto heights = read_numbers(json.get("heights"), "heights");
  if (!heights) return fail(std::move(heights.error()));
  c.shape = ShapeSource::heightfield(std::move(*heights), cols.value, rows.value, *size);
  return {};
}

}  // namespace collider_fields

// Depends on the first seven rows of the field table being the shape rows. There null or false
// means "not this shape" and is skipped; later rows are written whatever their value, so a false
// setting among them is kept. Adding or moving a shape row means changing the 7 as well.
Json Collider::to_json(const Collider& value, const EntityIdMap* ids) {
  const auto fields = ostrel_ecs::ComponentDesc<Collider>::fields();
  Json::Object members;
  members.reserve(9);
  Json out(std::move(members));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    Json member = fields[i].getter(value, ids);
    // Only the current shape's key is written.
    if (i < 7 && (member.is_null() || member == Json(false))) continue;
    out.set(fields[i].name, std::move(member));
  }
  return out;
}

}  // namespace ostrel_scene::physics

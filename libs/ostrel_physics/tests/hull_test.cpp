/*
 * Builds hulls from point clouds and checks them against exact error texts, closed-form answers
 * for boxes, and a brute-force hull worked out in doubles. expect_sound holds the structural rules
 * and is shared by the tests on the cube, the tetrahedron, the cylinder and the random clouds. A
 * hull's vertices, face offsets and box are relative to its centre of mass while the input points
 * are not, so comparisons with the input subtract that centre first. The random points come from
 * seeded generators, so a failing case can be repeated.
 */
#include "ostrel_physics/hull.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_physics/shape.hpp"
#include "shape_fixtures.hpp"

namespace ostrel_physics {
namespace {

using ostrel_math::cross;
using ostrel_math::dot;
using testing::Rng;

// Folds both outcomes into one string, so a cloud that builds when it should not shows up as
// "built" against the expected message.
std::string error_of(const std::vector<Vec3>& points) {
  auto h = ConvexHull::build(points);
  return h ? std::string("built") : h.error();
}

// Corners counter-clockwise about the normal, every point inside or on the
// hull, the hull convex, and V - E + F = 2 with every edge in two faces.
void expect_sound(const ConvexHull& h, const std::vector<Vec3>& input, float tolerance) {
  // ASSERT_ macros return from the function on failure, which stops the checks below from indexing
  // into an empty or broken face.
  ASSERT_FALSE(h.faces.empty());
  std::map<std::pair<int, int>, int> edges;
  for (const HullFace& f : h.faces) {
    ASSERT_GE(f.corners.size(), 3u);
    EXPECT_NEAR(ostrel_math::length(f.normal), 1.0f, 1e-4f);
    const Vec3 c0 = h.vertices[f.corners[0]];
    // Cuts the face into triangles that all start at corner 0. Each cross product must point along
    // the face normal; it scales with length squared, hence the squared tolerance, which lets
    // slivers with almost no area pass.
    for (std::size_t k = 1; k + 1 < f.corners.size(); ++k) {
      Vec3 n = cross(h.vertices[f.corners[k]] - c0, h.vertices[f.corners[k + 1]] - c0);
      EXPECT_GE(dot(n, f.normal), -tolerance * tolerance) << "fan triangle " << k << " turns the wrong way";
    }
    // The modulo closes the outline from the last corner back to the first. Ordering the pair
    // makes 3-7 and 7-3 the same key, so the two faces that share an edge add to one count.
    for (std::size_t k = 0; k < f.corners.size(); ++k) {
      int a = f.corners[k], b = f.corners[(k + 1) % f.corners.size()];
      ++edges[{std::min(a, b), std::max(a, b)}];
    }
    for (const Vec3& v : h.vertices) EXPECT_LE(dot(f.normal, v) - f.offset, tolerance) << "not convex";
    // The input is in the caller's frame, so it is moved to the centre of mass before it is held
    // against the plane. The vertices above are already in that frame.
    for (const Vec3& p : input) {
      EXPECT_LE(dot(f.normal, p - h.centre_of_mass) - f.offset, tolerance) << "input point outside";
    }
  }
  for (const auto& [edge, uses] : edges) EXPECT_EQ(uses, 2) << edge.first << "-" << edge.second;
  // A corner inside a merged face belongs to no outline.
  std::set<int> used;
  for (const HullFace& f : h.faces) used.insert(f.corners.begin(), f.corners.end());
  long v = static_cast<long>(used.size());
  long e = static_cast<long>(edges.size());
  long f = static_cast<long>(h.faces.size());
  // Euler's formula for a closed convex solid; a cube gives 8 - 12 + 6 = 2. A missing face or a
  // stray edge changes the sum.
  EXPECT_EQ(v - e + f, 2);
  EXPECT_LE(h.vertices.size(), max_hull_vertices);
}

TEST(HullBuild, Messages) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Vec3> line, plane, one(10, Vec3{1.0f, 2.0f, 3.0f});
  // Six points along (1, 2, 0), then a 3 x 3 grid at y = 0.5: enough points to pass the count, but
  // with no area and no volume respectively.
  for (int i = 0; i < 6; ++i) line.push_back({static_cast<float>(i), 2.0f * static_cast<float>(i), 0.0f});
  for (int i = 0; i < 9; ++i) plane.push_back({static_cast<float>(i % 3), 0.5f, static_cast<float>(i / 3)});
  // A 1e-4 wide tetrahedron passes the plane test at 2e-9 but has no volume to speak of.
  std::vector<Vec3> flat = {
      {0.0f, 0.0f, 0.0f}, {1e-4f, 0.0f, 0.0f}, {0.0f, 1e-4f, 0.0f}, {0.0f, 0.0f, 2e-9f}};
  struct Case {
    std::vector<Vec3> points;
    const char* message;
  };
  // The second case has five points, but the NaN and the infinite one do not count, so the message
  // says 3. The last case has half-extents of 1e9, which makes a span of 2e9, over the limit of
  // 1e6.
  const Case cases[] = {
      {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, "a hull needs at least 4 points, got 3"},
      {{{0, 0, 0}, {1, 0, 0}, {nan, 0, 0}, {0, 1, 0}, {0, inf, 1}}, "a hull needs at least 4 points, got 3"},
      {one, "the points are all in one place"},
      {line, "the points are all on one line"},
      {plane, "the points are all in one plane"},
      {flat, "the points are too flat to make a solid"},
      {testing::box_corners({}, {1e9f, 1e9f, 1e9f}), "the points span 2000000000 m; 1000000 m at most"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.points), c.message);

  // Far more corners than a hull may keep.
  std::vector<Vec3> sphere;
  const int count = 1500;
  for (int i = 0; i < count; ++i) {
    // Steps y evenly from just under 1 to just over -1 and turns by a fixed angle each time. The
    // radius r puts each point on the unit sphere, so the points are corners rather than interior
    // points, and 1500 of them exceed the 1024 allowed.
    float y = 1.0f - 2.0f * (static_cast<float>(i) + 0.5f) / static_cast<float>(count);
    float r = std::sqrt(1.0f - y * y);
    float phi = static_cast<float>(i) * 2.3999632f;
    sphere.push_back({r * std::cos(phi), y, r * std::sin(phi)});
  }
  std::string message = error_of(sphere);
  // The exact corner count is left open and only the fixed parts of the text are compared. The
  // last check makes sure that 1024 corners, which are allowed, are not what was refused.
  EXPECT_TRUE(message.starts_with("the hull has ")) << message;
  EXPECT_TRUE(message.ends_with(" corners; 1024 at most")) << message;
  EXPECT_NE(message, "the hull has 1024 corners; 1024 at most");

  // The widest cloud allowed still has mass properties that are numbers.
  auto widest = ConvexHull::build(testing::box_corners({3e5f, 0.0f, 0.0f}, {5e5f, 5e5f, 5e5f}));
  ASSERT_TRUE(widest) << widest.error();
  for (float m : {widest->principal_moments.x, widest->principal_moments.y, widest->principal_moments.z}) {
    EXPECT_NEAR(m, 2.0f * 5e5f * 5e5f / 3.0f, 1e8f);
  }

  auto cube = testing::box_corners({}, {1.0f, 1.0f, 1.0f});
  cube.push_back({0.0f, 0.0f, 2.0f});
  cube.push_back({0.0f, 2.0f, 0.0f});
  // The two added points stick out beyond the cube, so there is work left when a limit of 1 is
  // reached. The builder must then return an error, not a half-finished hull.
  auto limited = hull::build_with_limit(cube, 1);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "building the hull did not finish (points too close together?)");
}

TEST(HullBuild, CubeOfSideTwo) {
  auto corners = testing::box_corners({5.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
  auto with_extras = corners;
  with_extras.push_back({5.0f, 0.0f, 0.0f});
  Rng rng(7);
  for (int i = 0; i < 20; ++i) {
    // Spreads 20 points over the six faces, kept within 0.9 so that none touches an edge. face / 2
    // is the axis and its parity the sign: face 3 puts the point on y = -1.
    Vec3 p{rng.uniform(-0.9f, 0.9f), rng.uniform(-0.9f, 0.9f), 0.0f};
    int face = i % 6;
    float s = face % 2 == 0 ? 1.0f : -1.0f;
    Vec3 q = face / 2 == 0 ? Vec3{s, p.x, p.y} : face / 2 == 1 ? Vec3{p.x, s, p.y} : Vec3{p.x, p.y, s};
    with_extras.push_back(q + Vec3{5.0f, 0.0f, 0.0f});
  }
  // The centre and face points must change nothing: 8 vertices and 6 faces of 4 corners in both
  // runs, which also means that coplanar triangles have been merged into squares.
  for (const auto* points : {&corners, &with_extras}) {
    auto h = ConvexHull::build(*points);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->vertices.size(), 8u);
    ASSERT_EQ(h->faces.size(), 6u);
    for (const HullFace& f : h->faces) {
      EXPECT_EQ(f.corners.size(), 4u);
      // Offsets are measured from the centre of mass, so they are 1 on each side although the cube
      // sits at x = 4 to 6. The same holds for aabb_min.x, expected at -1 and not 4.
      EXPECT_NEAR(f.offset, 1.0f, 1e-5f);
    }
    EXPECT_NEAR(h->centre_of_mass.x, 5.0f, 1e-5f);
    EXPECT_NEAR(h->centre_of_mass.y, 0.0f, 1e-5f);
    EXPECT_NEAR(h->centre_of_mass.z, 0.0f, 1e-5f);
    EXPECT_NEAR(h->volume, 8.0f, 1e-4f);
    // Per unit mass, with half-extents of 1: (1 + 1) / 3 about each axis.
    EXPECT_NEAR(h->principal_moments.x, 2.0f / 3.0f, 1e-4f);
    EXPECT_NEAR(h->principal_moments.y, 2.0f / 3.0f, 1e-4f);
    EXPECT_NEAR(h->principal_moments.z, 2.0f / 3.0f, 1e-4f);
    EXPECT_NEAR(h->max_radius, std::sqrt(3.0f), 1e-5f);
    EXPECT_NEAR(h->aabb_min.x, -1.0f, 1e-5f);
    EXPECT_NEAR(h->aabb_max.z, 1.0f, 1e-5f);
    expect_sound(*h, *points, 1e-4f);
  }
}

TEST(HullBuild, TetrahedronAndCylinder) {
  // Alternate corners of a cube, so no two faces share a plane and nothing may be merged.
  std::vector<Vec3> tetra = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
  auto t = ConvexHull::build(tetra);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->vertices.size(), 4u);
  EXPECT_EQ(t->faces.size(), 4u);
  expect_sound(*t, tetra, 1e-4f);

  std::vector<Vec3> cylinder;
  // 32 points around each rim. Each cap has to come out as one face of 32 corners, not as a set of
  // triangles.
  for (int i = 0; i < 32; ++i) {
    float a = static_cast<float>(i) * (6.2831853f / 32.0f);
    cylinder.push_back({std::cos(a), -1.0f, std::sin(a)});
    cylinder.push_back({std::cos(a), 1.0f, std::sin(a)});
  }
  auto c = ConvexHull::build(cylinder);
  ASSERT_TRUE(c) << c.error();
  int caps = 0;
  for (const HullFace& f : c->faces) {
    if (f.corners.size() == 32) ++caps;
  }
  EXPECT_EQ(caps, 2);
  expect_sound(*c, cylinder, 1e-4f);
}

TEST(HullBuild, BoxInertiaFollowsItsRotation) {
  const Vec3 half{1.0f, 2.0f, 3.0f};
  Rng rng(11);
  // The volume is 2 * 4 * 6 = 48 whatever the rotation.
  for (int trial = 0; trial < 5; ++trial) {
    Quat q = rng.rotation();
    std::vector<Vec3> points;
    for (Vec3 c : testing::box_corners({}, half)) points.push_back(q.rotate(c));
    auto h = ConvexHull::build(points);
    ASSERT_TRUE(h) << h.error();
    EXPECT_NEAR(h->volume, 48.0f, 1e-3f);
    // The tensor from the principal frame against the box's own.
    const float moments[3] = {(4.0f + 9.0f) / 3.0f, (1.0f + 9.0f) / 3.0f, (1.0f + 4.0f) / 3.0f};
    ostrel_math::Mat3 rb = q.to_mat3();
    ostrel_math::Mat3 rp = h->principal_rotation.to_mat3();
    const float pm[3] = {h->principal_moments.x, h->principal_moments.y, h->principal_moments.z};
    for (int r = 0; r < 3; ++r) {
      for (int cidx = 0; cidx < 3; ++cidx) {
        float expected = 0.0f, got = 0.0f;
        // Rebuilds the tensor entry as the sum over k of R[r][k] * moment[k] * R[c][k]. Comparing
        // whole tensors is needed because the principal axes may come in another order or with
        // flipped signs; the tensor stays the same as long as each moment goes with its axis.
        for (int k = 0; k < 3; ++k) {
          // Mat3 stores columns, so the column is picked first and the row inside it.
          auto at = [](const ostrel_math::Mat3& m, int row, int col) {
            const Vec3& c = m.cols[col];
            return row == 0 ? c.x : row == 1 ? c.y : c.z;
          };
          expected += at(rb, r, k) * moments[k] * at(rb, cidx, k);
          got += at(rp, r, k) * pm[k] * at(rp, cidx, k);
        }
        EXPECT_NEAR(got, expected, 2e-3f) << "trial " << trial << " entry " << r << "," << cidx;
      }
    }
  }
}

TEST(HullBuild, RandomClouds) {
  struct Cloud {
    std::uint32_t seed;
    int count;
    int kind;  // 0 ball, 1 near-coplanar slab, 2 duplicates, 3 cube surface
  };
  const Cloud clouds[] = {{1, 2000, 0}, {2, 3000, 0}, {3, 1000, 1}, {4, 2000, 2},  {5, 2000, 3}, {6, 20, 0},
                          {7, 5000, 0}, {8, 500, 1},  {9, 400, 2},  {10, 3000, 3}, {11, 800, 1}};
  for (const Cloud& cloud : clouds) {
    Rng rng(cloud.seed);
    std::vector<Vec3> points;
    for (int i = 0; i < cloud.count; ++i) {
      switch (cloud.kind) {
        case 0:
          points.push_back(rng.unit() * rng.uniform(0.0f, 3.0f) + Vec3{1.0f, -2.0f, 0.5f});
          break;
        case 1:
          points.push_back({rng.uniform(-1.0f, 1.0f), rng.uniform(-1e-3f, 1e-3f), rng.uniform(-1.0f, 1.0f)});
          break;
        case 2: {
          // k picks a place on a small grid: k = 7 gives (1, 0, 1). With thousands of points on so
          // few places nearly all are exact repeats.
          int k = static_cast<int>(rng.uniform(0.0f, 12.0f));
          points.push_back(
              {static_cast<float>(k % 3), static_cast<float>((k / 3) % 2), static_cast<float>(k / 6)});
          break;
        }
        default: {
          Vec3 p = rng.vec(-1.0f, 1.0f);
          // Pins one coordinate to a side of the cube: the axis changes with each point and the
          // sign after every three, so i = 4 lands on y = -1.
          int axis = i % 3;
          float s = (i / 3) % 2 == 0 ? 1.0f : -1.0f;
          if (axis == 0) p.x = s;
          if (axis == 1) p.y = s;
          if (axis == 2) p.z = s;
          points.push_back(p);
        }
      }
    }
    auto h = ConvexHull::build(points);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // hull that was built.
    ASSERT_TRUE(h) << "seed " << cloud.seed << ": " << h.error();
    SCOPED_TRACE(cloud.seed);
    // Faces merge within 0.81 degrees, so their planes stand off by a
    // fraction of the hull's size.
    expect_sound(*h, points, 1e-3f * h->max_radius);
  }
}

// The hull of a cloud by brute force in doubles: every plane through three
// points with no point above it. Independent of the builder.
struct OraclePlane {
  double n[3];
  double offset;
};

std::vector<OraclePlane> oracle_planes(const std::vector<Vec3>& points) {
  std::vector<OraclePlane> out;
  const std::size_t n = points.size();
  auto d = [&](std::size_t i, int k) {
    return static_cast<double>(k == 0 ? points[i].x : k == 1 ? points[i].y : points[i].z);
  };
  // Tries each triple against all points, so the cost grows with the fourth power of the count; 27
  // points make 2925 triples. A flat side with several points on it yields the same plane many
  // times, which does no harm to a minimum or a ray clip.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      for (std::size_t k = j + 1; k < n; ++k) {
        double u[3] = {}, v[3] = {}, c[3] = {};
        for (int a = 0; a < 3; ++a) {
          u[a] = d(j, a) - d(i, a);
          v[a] = d(k, a) - d(i, a);
        }
        c[0] = u[1] * v[2] - u[2] * v[1];
        c[1] = u[2] * v[0] - u[0] * v[2];
        c[2] = u[0] * v[1] - u[1] * v[0];
        double len = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
        // Points in a line span no plane, and dividing by this length would give garbage.
        if (len < 1e-14) continue;
        for (double& x : c) x /= len;
        double o = c[0] * d(i, 0) + c[1] * d(i, 1) + c[2] * d(i, 2);
        int above = 0, below = 0;
        for (std::size_t q = 0; q < n; ++q) {
          double h = c[0] * d(q, 0) + c[1] * d(q, 1) + c[2] * d(q, 2) - o;
          // The band of 1e-12 absorbs rounding, so that the triple's own points count as neither
          // above nor below.
          above += h > 1e-12 ? 1 : 0;
          below += h < -1e-12 ? 1 : 0;
        }
        // The winding of a triple is arbitrary, so both directions are tested. With nothing above,
        // the normal already points outward; with nothing below, the plane is kept flipped.
        if (above == 0) out.push_back({{c[0], c[1], c[2]}, o});
        if (below == 0) out.push_back({{-c[0], -c[1], -c[2]}, -o});
      }
    }
  }
  return out;
}

// Where a ray enters the oracle's hull, if it does.
std::optional<double> oracle_ray(const std::vector<OraclePlane>& planes, const double o[3],
                                 const double d[3]) {
  // Clips the ray against the planes one by one. Entry starts at 0, so a ray that begins inside
  // the hull enters at 0.
  double enter = 0.0, exit = 1e30;
  for (const OraclePlane& p : planes) {
    double a = p.n[0] * d[0] + p.n[1] * d[1] + p.n[2] * d[2];
    double b = p.offset - (p.n[0] * o[0] + p.n[1] * o[1] + p.n[2] * o[2]);
    // A ray parallel to the plane never crosses it: it misses if it starts outside, and otherwise
    // this plane sets no bound.
    if (std::fabs(a) < 1e-15) {
      if (b < 0.0) return std::nullopt;
      continue;
    }
    double t = b / a;
    // Going against the normal is entering, going along it is leaving. For the plane x = 1 and a
    // ray from x = 3 along -x, a = -1 and b = -2, so it enters at t = 2.
    if (a < 0.0) {
      enter = std::max(enter, t);
    } else {
      exit = std::min(exit, t);
    }
    if (exit < enter) return std::nullopt;
  }
  return enter;
}

// A 3 x 3 x 3 grid over a 2 m cube with every coordinate jittered by up to
// 3e-5 of its size: the thin triangles such noise makes must not give the
// hull wrong planes.
TEST(HullBuild, NoisyGridsAgainstABruteForceOracle) {
  Rng rng(77);
  const float tolerance = 2e-4f;  // the merge tolerance of a hull of this size, and then some
  int rays = 0;
  for (int n = 0; n < 300; ++n) {
    std::vector<Vec3> points;
    for (int i = 0; i < 27; ++i) {
      const float jitter = 2.0f * rng.uniform(1e-5f, 3e-5f);
      points.push_back(Vec3{static_cast<float>(i % 3) - 1.0f, static_cast<float>(i / 3 % 3) - 1.0f,
                            static_cast<float>(i / 9) - 1.0f} +
                       rng.vec(-jitter, jitter));
    }
    auto built = ConvexHull::build(points);
    ASSERT_TRUE(built) << built.error();
    const ConvexHull& h = *built;
    SCOPED_TRACE(n);
    const std::vector<OraclePlane> planes = oracle_planes(points);
    const Vec3 com = h.centre_of_mass;
    // Every face outward, through its own corners, with every point behind it.
    float inner = 1e30f;
    for (const HullFace& f : h.faces) {
      EXPECT_NEAR(ostrel_math::length(f.normal), 1.0f, 1e-5f);
      // The cube's sides lie about 1 from the centre, so an offset above 0.5 shows that the normal
      // points outward.
      EXPECT_GT(f.offset, 0.5f);
      inner = std::min(inner, f.offset);
      for (std::uint16_t k : f.corners) EXPECT_LT(f.offset - dot(f.normal, h.vertices[k]), tolerance);
      for (const Vec3& p : points) EXPECT_LE(dot(f.normal, p - com) - f.offset, tolerance);
    }
    // The smallest face offset is the oracle's, seen from the centre of mass.
    double true_inner = 1e30;
    // The oracle's planes are in the input frame, so each offset is moved to the centre of mass
    // before the minimum is taken.
    for (const OraclePlane& p : planes) {
      true_inner = std::min(true_inner, p.offset - (p.n[0] * com.x + p.n[1] * com.y + p.n[2] * com.z));
    }
    EXPECT_NEAR(inner, true_inner, tolerance);
    // Axis-aligned rays from outside enter where the oracle's hull begins.
    Shape shape{Shape::Hull{HullId{0}}};
    ShapeStores stores;
    stores.hulls.push_back(h);
    for (int axis = 0; axis < 3; ++axis) {
      for (float sign : {-1.0f, 1.0f}) {
        for (int k = 0; k < 10; ++k) {
          double o[3] = {0.0, 0.0, 0.0}, d[3] = {0.0, 0.0, 0.0};
          // Starts 3 out and heads for the cube. The two cross coordinates run from -0.855 to
          // 0.855 and from 0.9 to -0.9, well inside the side, so the hit is expected near t = 2.
          o[axis] = -3.0 * sign;
          d[axis] = sign;
          o[(axis + 1) % 3] = -0.95 + 0.19 * (k + 0.5);
          o[(axis + 2) % 3] = 0.9 - 0.2 * k;
          const Vec3 origin{static_cast<float>(o[0]), static_cast<float>(o[1]), static_cast<float>(o[2])};
          const Vec3 dir{static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
          auto expected = oracle_ray(planes, o, d);
          // Posing the hull at its own centre of mass puts its centred vertices back where the
          // input points were.
          auto hit = shape.raycast(com, Quat::identity(), origin, dir, 10.0f, stores);
          ++rays;
          ASSERT_EQ(hit.has_value(), expected.has_value()) << "ray " << axis << " " << sign << " " << k;
          if (hit) {
            EXPECT_NEAR(hit->t, *expected, 1e-3) << "ray " << axis << " " << sign << " " << k;
          }
        }
      }
    }
  }
  // 300 clouds * 3 axes * 2 signs * 10 rays; shows that no ray was passed over.
  EXPECT_EQ(rays, 18000);
}

}  // namespace
}  // namespace ostrel_physics

// Narrow-phase pairs at resting contact, the hull build and mesh ray casts.
// Every collide benchmark also counts heap allocations per call once warm.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "ostrel_physics/collide.hpp"
#include "ostrel_test_support/counting_new.hpp"

namespace {

using namespace ostrel_physics;

// Times collision of single shape pairs, of a whole wall of boxes, the building of a convex hull
// and ray casts into a triangle mesh. Inputs come from a seeded generator or fixed poses, made
// before the timed loop, so a benchmark repeats the same work from run to run. The single-pair
// benchmarks place two shapes slightly overlapping and pass them to run_collide, which warms up,
// times the calls and reports contact points and allocations. Hull and mesh shapes refer to
// entries of ShapeStores by index, so the stores are filled before the pair is collided.
struct Rng {
  std::mt19937 engine;
  explicit Rng(std::uint32_t seed) : engine(seed) {}
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(engine); }
  // Draws points in a cube and rejects those outside the unit ball, so that directions do not
  // bunch towards the cube's corners. Very short vectors are rejected as well, because normalizing
  // them would magnify rounding error.
  Vec3 unit() {
    for (;;) {
      Vec3 v{uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
      float l2 = ostrel_math::length_squared(v);
      if (l2 > 0.01f && l2 <= 1.0f) return ostrel_math::normalize(v);
    }
  }
};

// Points lie between 0.7 and 1 times the radius, so a radius of 0.5 gives distances from 0.35 to
// 0.5.
std::vector<Vec3> rock(Rng& rng, int count, float radius) {
  std::vector<Vec3> out;
  for (int i = 0; i < count; ++i) out.push_back(rng.unit() * (radius * rng.uniform(0.7f, 1.0f)));
  return out;
}

// An n x n grid of quads, two triangles each, gently rolling.
TriMesh terrain(int n, float cell) {
  std::vector<Vec3> positions;
  std::vector<std::uint32_t> indices;
  for (int z = 0; z <= n; ++z) {
    for (int x = 0; x <= n; ++x) {
      float px = (static_cast<float>(x) - static_cast<float>(n) / 2.0f) * cell;
      float pz = (static_cast<float>(z) - static_cast<float>(n) / 2.0f) * cell;
      positions.push_back({px, 0.3f * std::sin(px * 0.2f) * std::cos(pz * 0.15f), pz});
    }
  }
  // Follows the order in which the vertices were pushed, x running fastest; the two must change
  // together.
  auto at = [n](int x, int z) { return static_cast<std::uint32_t>(z * (n + 1) + x); };
  for (int z = 0; z < n; ++z) {
    for (int x = 0; x < n; ++x) {
      // Both triangles of a quad are wound so that their normals, by the right-hand rule, point
      // up.
      indices.insert(indices.end(), {at(x, z), at(x, z + 1), at(x + 1, z)});
      indices.insert(indices.end(), {at(x + 1, z), at(x, z + 1), at(x + 1, z + 1)});
    }
  }
  // Dereferenced without a check, so the grid must be one that build accepts.
  return *TriMesh::build(positions, indices);
}

// Times collide for one pair and reports the allocations of the timed calls.
void run_collide(benchmark::State& state, const PosedShape& a, const PosedShape& b,
                 const ShapeStores& stores) {
  std::vector<std::uint32_t> scratch;
  std::uint64_t points = 0;
  auto sink = [&](std::uint32_t, const ContactSet& set) { points += set.count; };
  // Untimed calls let scratch grow to the size this pair needs. The allocation counter is read
  // after them, so the figure describes repeated calls and not the first one.
  for (int i = 0; i < 16; ++i) collide::collide(a, b, 0.04f, stores, scratch, sink);
  points = 0;
  const std::uint64_t before = ostrel_test_support::heap::allocations();
  for (auto _ : state) {
    collide::collide(a, b, 0.04f, stores, scratch, sink);
    // Keeps the compiler from dropping the calls whose results are otherwise unused inside the
    // loop.
    benchmark::DoNotOptimize(points);
  }
  const std::uint64_t allocations = ostrel_test_support::heap::allocations() - before;
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.counters["points_per_call"] =
      benchmark::Counter(static_cast<double>(points) / static_cast<double>(state.iterations()));
  // A pair that yields no contact points would time an early exit, so it is reported as an error
  // and not as a fast result.
  if (points == 0) state.SkipWithError("the pair is not in contact");
}

void BM_CollideSphereSphere(benchmark::State& state) {
  ShapeStores stores;
  // The radii add up to 1 and the centres are 0.995 apart, an overlap of 5 mm.
  run_collide(state, {Shape{Shape::Sphere{0.5f}}, {0, 0, 0}, {}},
              {Shape{Shape::Sphere{0.5f}}, {0.0f, 0.995f, 0.0f}, {}}, stores);
}
BENCHMARK(BM_CollideSphereSphere);

void BM_CollideBoxBox(benchmark::State& state) {
  ShapeStores stores;
  // The half heights add up to 1.5 and the centres are 1.495 apart in y, again 5 mm of overlap.
  // Turning about the y axis keeps that depth while the edges no longer line up.
  run_collide(
      state,
      {Shape{Shape::Box{{0.5f, 0.5f, 0.5f}}}, {0.1f, 1.495f, -0.05f}, Quat::from_axis_angle({0, 1, 0}, 0.3f)},
      {Shape{Shape::Box{{2.0f, 1.0f, 2.0f}}}, {0, 0, 0}, {}}, stores);
}
BENCHMARK(BM_CollideBoxBox);

// Every near pair of a pyramid wall of base 10 with 2 cm side gaps, each
// cube turned and sunk a little as a settled wall's are: the pairs take
// different branches, so the predictor cannot learn one pair's path.
void BM_CollideBoxWall(benchmark::State& state) {
  ShapeStores stores;
  Rng rng(7);
  std::vector<PosedShape> boxes;
  const Shape cube{Shape::Box{{0.5f, 0.5f, 0.5f}}};
  for (int row = 0; row < 10; ++row) {
    for (int i = 0; i < 10 - row; ++i) {
      // Centres each row about x = 0: the bottom row starts at -4.5 * 1.02 = -4.59. Rows are 0.999
      // apart, so unit cubes overlap the row below by about 1 mm.
      const float x = (static_cast<float>(i) - static_cast<float>(9 - row) * 0.5f) * 1.02f;
      const float y = 0.5f + static_cast<float>(row) * 0.999f;
      boxes.push_back({cube,
                       {x + rng.uniform(-1e-3f, 1e-3f), y, rng.uniform(-1e-3f, 1e-3f)},
                       Quat::from_axis_angle(rng.unit(), rng.uniform(0.0f, 2e-3f))});
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      // The limit of 1.6 takes in neighbours in a row, about 1.02 apart, and the boxes diagonally
      // above, about 1.12 apart. The next nearest are about 1.83 apart and drop out, which leaves
      // 45 + 90 = 135 pairs for the 55 boxes.
      if (ostrel_math::length_squared(boxes[i].position - boxes[j].position) < 1.6f * 1.6f) {
        pairs.emplace_back(i, j);
      }
    }
  }
  std::vector<std::uint32_t> scratch;
  std::uint64_t points = 0;
  auto sink = [&](std::uint32_t, const ContactSet& set) { points += set.count; };
  for (auto _ : state) {
    for (const auto& [i, j] : pairs) collide::collide(boxes[i], boxes[j], 0.04f, stores, scratch, sink);
    benchmark::DoNotOptimize(points);
  }
  state.counters["pairs"] = benchmark::Counter(static_cast<double>(pairs.size()));
  state.counters["points_per_pass"] =
      benchmark::Counter(static_cast<double>(points) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CollideBoxWall);

void BM_CollideHullHull(benchmark::State& state) {
  ShapeStores stores;
  Rng rng(20);
  // Both rocks draw from one generator, so they differ. Their order here is what HullId 0 and 1
  // refer to below.
  stores.hulls.push_back(*ConvexHull::build(rock(rng, 20, 0.5f)));
  stores.hulls.push_back(*ConvexHull::build(rock(rng, 20, 0.5f)));
  // The upper rock rests on the lower one, sunk by a few millimetres.
  PosedShape lower{Shape{Shape::Hull{HullId{0}}}, {0, 0, 0}, {}};
  PosedShape upper{Shape{Shape::Hull{HullId{1}}}, {0, 0.5f, 0}, Quat::from_axis_angle({1, 0, 0}, 0.4f)};
  // Lowers the upper rock in 5 mm steps, at most 1 m in all, until some contact point is deeper
  // than 3 mm. The shapes are irregular, so the height of contact is found by testing.
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint32_t> scratch;
    bool touching = false;
    collide::collide(upper, lower, 0.0f, stores, scratch, [&](std::uint32_t, const ContactSet& s) {
      for (std::uint64_t k = 0; k < s.count; ++k) touching = touching || s.points[k].separation < -0.003f;
    });
    if (touching) break;
    upper.position.y -= 0.005f;
  }
  run_collide(state, upper, lower, stores);
}
BENCHMARK(BM_CollideHullHull);

void BM_CollideBoxTriMesh(benchmark::State& state) {
  ShapeStores stores;
  stores.meshes.push_back(terrain(40, 1.0f));
  PosedShape mesh{Shape{Shape::Mesh{TriMeshId{0}}}, {0, 0, 0}, {}};
  // The bottom of the box is at 0.24 - 0.25 = -0.01, while the terrain has height 0 at the origin,
  // which lies under the box, so the two overlap.
  PosedShape box{Shape{Shape::Box{{0.5f, 0.25f, 0.5f}}}, {0.3f, 0.24f, 0.2f}, {}};
  run_collide(state, box, mesh, stores);
}
BENCHMARK(BM_CollideBoxTriMesh);

void BM_HullBuild1000(benchmark::State& state) {
  Rng rng(1000);
  std::vector<Vec3> points;
  // The varying length scatters points through the ball, so many end up inside the hull and have
  // to be discarded by the build.
  for (int i = 0; i < 1000; ++i) points.push_back(rng.unit() * rng.uniform(0.0f, 1.0f));
  for (auto _ : state) {
    // The hull is also destroyed within the iteration, so freeing it is part of the time.
    auto h = ConvexHull::build(points);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HullBuild1000);

void BM_MeshRaycast10k(benchmark::State& state) {
  TriMesh mesh = terrain(71, 1.0f);  // 71 x 71 x 2 = 10,082 triangles
  Rng rng(7);
  std::vector<std::pair<Vec3, Vec3>> rays;
  for (int i = 0; i < 1024; ++i) {
    // The terrain reaches 35.5 on each side and stays below 0.3, so rays start above it. Slanted
    // ones near the border can pass the edge and miss, which is why the hit ratio is reported.
    Vec3 o{rng.uniform(-35, 35), rng.uniform(2, 10), rng.uniform(-35, 35)};
    Vec3 d = ostrel_math::normalize(Vec3{rng.uniform(-1, 1), -1.0f, rng.uniform(-1, 1)});
    rays.emplace_back(o, d);
  }
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto hit = mesh.raycast(rays[i].first, rays[i].second, 100.0f);
    hits += hit.has_value();
    benchmark::DoNotOptimize(hit);
    // Cycles through the prepared rays, so the iteration count may exceed 1024 and no ray is
    // generated inside the timed loop.
    i = (i + 1) % rays.size();
  }
  state.counters["triangles"] = static_cast<double>(mesh.triangles.size());
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MeshRaycast10k);

}  // namespace

BENCHMARK_MAIN();

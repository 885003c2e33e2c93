// The contact solver alone on settled stacks: preparing the rows, and one
// step's substeps of warm start and passes over them.

#include <benchmark/benchmark.h>

#include "scenes.hpp"

namespace ostrel_physics::bench {
namespace {

// A step of 1/60 s over 4 substeps gives 1/240 s per substep, the length both Softness constants
// below are made for and the h that substeps() passes on.
constexpr float kDt = 1.0f / 60.0f;
constexpr std::uint32_t kSubsteps = 4;

// A world settled for a second, whose manifolds the solver takes as they are.
struct Settled {
  PhysicsWorld world;
  explicit Settled(const Scene& scene) {
    // Passing false makes build set time_to_sleep to the largest float before the first step. The
    // returned handles are dropped because the benchmarks read world.bodies and world.manifolds
    // directly.
    build(world, scene, false);
    for (int s = 0; s < 60; ++s) world.step(kDt);
  }
};

const Softness kContact = Softness::make(30.0f, 10.0f, kDt / kSubsteps);
const Softness kStatic = Softness::make(60.0f, 10.0f, kDt / kSubsteps);

void prepare(benchmark::State& state, const Scene& scene) {
  Settled s(scene);
  // Declared outside the loop, so every iteration prepares into the same object rather than a
  // fresh one.
  solver::ContactLanes lanes;
  for (auto _ : state) {
    solver::prepare_lanes(s.world.bodies, s.world.manifolds, lanes, kContact, kStatic);
    // Keeps the compiler from discarding the prepared rows, which nothing else in the loop reads.
    benchmark::DoNotOptimize(lanes.points.data());
  }
  state.counters["rows"] = static_cast<double>(lanes.manifold_of.size());
}

// The passes of one step, each time from the same velocities and impulses.
void passes(benchmark::State& state, const Scene& scene) {
  Settled s(scene);
  solver::ContactLanes prepared;
  solver::prepare_lanes(s.world.bodies, s.world.manifolds, prepared, kContact, kStatic);
  // Solving changes the bodies and lanes in place, so untouched copies of both are kept to restart
  // each iteration from.
  const std::vector<Body> start = s.world.bodies;
  solver::ContactLanes lanes = prepared;
  const float inv_h = static_cast<float>(kSubsteps) / kDt;
  for (auto _ : state) {
    // The copies back to the starting state stay out of the measured time. Only points and batches
    // are restored; the other members of lanes keep what the first copy gave them.
    state.PauseTiming();
    s.world.bodies = start;
    lanes.points = prepared.points;
    lanes.batches = prepared.batches;
    state.ResumeTiming();
    for (std::uint32_t k = 0; k < kSubsteps; ++k) {
      solver::warm_start(s.world.bodies, lanes);
      // The true pass is the biased one and the false pass the relax one. No poses are integrated
      // between them here, unlike in substeps().
      solver::solve_contacts(s.world.bodies, lanes, inv_h, true, s.world.config);
      solver::solve_contacts(s.world.bodies, lanes, inv_h, false, s.world.config);
    }
  }
  state.counters["rows"] = static_cast<double>(lanes.manifold_of.size());
}

// A whole substep after its warm start as the world takes it: pass by pass
// with the pose update between (0), or the relax pass following the biased
// one batch by batch (1).
void substeps(benchmark::State& state, const Scene& scene) {
  Settled s(scene);
  solver::ContactLanes prepared;
  solver::prepare_lanes(s.world.bodies, s.world.manifolds, prepared, kContact, kStatic);
  const std::vector<Body> start = s.world.bodies;
  solver::ContactLanes lanes = prepared;
  const float h = kDt / static_cast<float>(kSubsteps);
  const float inv_h = 1.0f / h;
  const bool in_one = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.world.bodies = start;
    lanes.points = prepared.points;
    lanes.batches = prepared.batches;
    state.ResumeTiming();
    for (std::uint32_t k = 0; k < kSubsteps; ++k) {
      solver::warm_start(s.world.bodies, lanes);
      if (in_one) {
        // Takes h as well as inv_h because the pose update happens inside this call, so the three
        // separate calls below are skipped.
        solver::solve_substep(s.world.bodies, lanes, h, inv_h, s.world.config);
        continue;
      }
      solver::solve_contacts(s.world.bodies, lanes, inv_h, true, s.world.config);
      // Has to sit between the two passes: the biased velocities move the bodies, then the relax
      // pass works on the velocities left over.
      solver::integrate_poses(s.world.bodies, h);
      solver::solve_contacts(s.world.bodies, lanes, inv_h, false, s.world.config);
    }
  }
  state.counters["rows"] = static_cast<double>(lanes.manifold_of.size());
}

void BM_SubstepsTower20(benchmark::State& state) {
  substeps(state, tower(20));
}
void BM_SubstepsWall10Gaps(benchmark::State& state) {
  substeps(state, pyramid_wall(10, 0.02f));
}
// A base of 30 gives 30 + 29 + ... + 1 = 465 cubes, with centres 1.02 m apart in a row.
void BM_SubstepsWall30Gaps(benchmark::State& state) {
  substeps(state, pyramid_wall(30, 0.02f));
}
void BM_PrepareTower20(benchmark::State& state) {
  prepare(state, tower(20));
}
void BM_PrepareWall10Gaps(benchmark::State& state) {
  prepare(state, pyramid_wall(10, 0.02f));
}

void BM_PrepareWall30Gaps(benchmark::State& state) {
  prepare(state, pyramid_wall(30, 0.02f));
}
void BM_PassesWall30Gaps(benchmark::State& state) {
  passes(state, pyramid_wall(30, 0.02f));
}
// Layers of 15 x 15 down to 1 x 1 add up to 1240 cubes.
void BM_PreparePyramid15(benchmark::State& state) {
  prepare(state, pyramid_3d(15));
}
void BM_PassesPyramid15(benchmark::State& state) {
  passes(state, pyramid_3d(15));
}

// substeps() reads state.range(0), so its benchmarks need an Arg: 0 runs the separate passes, 1
// the combined call. The prepare and passes benchmarks read no range and take none.
BENCHMARK(BM_SubstepsTower20)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);
BENCHMARK(BM_SubstepsWall10Gaps)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);
BENCHMARK(BM_SubstepsWall30Gaps)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);
BENCHMARK(BM_PrepareTower20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepareWall10Gaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepareWall30Gaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassesWall30Gaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreparePyramid15)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassesPyramid15)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel_physics::bench

BENCHMARK_MAIN();

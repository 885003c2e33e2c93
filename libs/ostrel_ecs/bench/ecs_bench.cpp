// Query iteration against a hand-written loop, structural changes and
// random access.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "ostrel_ecs/query.hpp"
#include "ostrel_math/math.hpp"

namespace bench {

using ostrel_math::Quat;
using ostrel_math::Vec3;

// Times a World's query iteration, structural changes and random access, with plain vectors doing
// the query's arithmetic for comparison. The query and random-access benchmarks share one fill
// routine, while the structural ones create their own entities. Set-up comes before each state
// loop and so stays out of the measurement. Worlds and arrays outlive an iteration, so each pass
// starts from what the last one left. Results are reported as inverted rate counters, that is,
// time per item.
struct Place {
  Vec3 position;
  Quat rotation;
  Vec3 scale{1, 1, 1};
};
struct Velocity {
  Vec3 v;
};
template <int I>
struct Mark {};

}  // namespace bench

template <>
struct ostrel_ecs::Component<bench::Place> {
  static constexpr std::string_view path = "bench::Place";
  static constexpr bool saved = true;
};
template <>
struct ostrel_ecs::Component<bench::Velocity> {
  static constexpr std::string_view path = "bench::Velocity";
  static constexpr bool saved = true;
};
template <int I>
struct ostrel_ecs::Component<bench::Mark<I>> {
  static constexpr std::string_view kPaths[] = {"bench::Mark0", "bench::Mark1", "bench::Mark2",
                                                "bench::Mark3", "bench::Mark4", "bench::Mark5",
                                                "bench::Mark6"};
  static constexpr std::string_view path = kPaths[I];
  static constexpr bool saved = false;
};

namespace {

using namespace bench;
using ostrel_ecs::Entity;
using ostrel_ecs::World;

constexpr int kEntities = 100000;

// Inserts Mark<I> for each set bit I: bits = 5 gives Mark<0> and Mark<2>. The void casts give both
// arms of the conditional one type.
template <int... I>
void add_marks(World& w, Entity e, unsigned bits, std::integer_sequence<int, I...>) {
  ((bits & (1u << I) ? (void)w.insert(e, Mark<I>{}) : (void)0), ...);
}

// Entity i goes to archetype i % archetypes (distinct sets of marks).
void fill(World& w, int archetypes) {
  for (int i = 0; i < kEntities; ++i) {
    Entity e = w.spawn();
    w.insert(e, Place{{float(i), 0, 0}, {}, {1, 1, 1}});
    w.insert(e, Velocity{{1, 2, 3}});
    // Seven marks tell at most 128 archetypes apart; beyond that, higher bits are ignored and sets
    // repeat. With archetypes = 1 the bits are always 0 and no mark is added.
    add_marks(w, e, static_cast<unsigned>(i % archetypes), std::make_integer_sequence<int, 7>{});
  }
}

void per_entity(benchmark::State& state, double count) {
  // The count is multiplied by the iterations, divided by the time and then inverted, giving
  // seconds per entity: 100000 entities in 0.1 ms yield 1e-9.
  state.counters["ns_per_entity"] =
      benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_QueryIterate(benchmark::State& state) {
  World w;
  fill(w, static_cast<int>(state.range(0)));
  const float dt = 1.0f / 60.0f;
  for (auto _ : state) {
    w.query<Place&, const Velocity&>().for_each(
        [dt](Place& p, const Velocity& v) { p.position += v.v * dt; });
    // Compiler barrier: writes to reachable memory count as observed, so they cannot be put off
    // past this point.
    benchmark::ClobberMemory();
  }
  per_entity(state, kEntities);
}
// The entity total is fixed, so each archetype holds 100000, 10000 or 1000 entities.
BENCHMARK(BM_QueryIterate)->Arg(1)->Arg(10)->Arg(100);

void BM_HandLoop(benchmark::State& state) {
  std::vector<Place> places(kEntities);
  std::vector<Velocity> velocities(kEntities, Velocity{{1, 2, 3}});
  for (int i = 0; i < kEntities; ++i) places[i].position.x = float(i);
  const float dt = 1.0f / 60.0f;
  for (auto _ : state) {
    Place* p = places.data();
    const Velocity* v = velocities.data();
    for (std::size_t i = 0, n = places.size(); i < n; ++i) p[i].position += v[i].v * dt;
    benchmark::ClobberMemory();
  }
  per_entity(state, kEntities);
}
BENCHMARK(BM_HandLoop);

// The same loop over as many separate arrays as the query has archetypes:
// what a hand-written loop pays for the split, so that the query's own cost
// per archetype shows against it.
void BM_HandLoopSplit(benchmark::State& state) {
  const auto parts = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<Place>> places(parts);
  std::vector<std::vector<Velocity>> velocities(parts);
  for (int i = 0; i < kEntities; ++i) {
    // Dealt out by the same remainder as in fill, so part k holds the same positions as archetype
    // k.
    places[static_cast<std::size_t>(i) % parts].push_back(Place{{float(i), 0, 0}, {}, {1, 1, 1}});
    velocities[static_cast<std::size_t>(i) % parts].push_back(Velocity{{1, 2, 3}});
  }
  const float dt = 1.0f / 60.0f;
  for (auto _ : state) {
    for (std::size_t part = 0; part < parts; ++part) {
      Place* p = places[part].data();
      const Velocity* v = velocities[part].data();
      for (std::size_t i = 0, n = places[part].size(); i < n; ++i) p[i].position += v[i].v * dt;
    }
    benchmark::ClobberMemory();
  }
  per_entity(state, kEntities);
}
BENCHMARK(BM_HandLoopSplit)->Arg(10)->Arg(100);

void BM_InsertRemove(benchmark::State& state) {
  World w;
  std::vector<Entity> es;
  for (int i = 0; i < kEntities; ++i) {
    Entity e = w.spawn();
    w.insert(e, Place{});
    es.push_back(e);
  }
  for (auto _ : state) {
    for (Entity e : es) w.insert(e, Velocity{});
    // Removing every Velocity again lets the next iteration start with the same component sets.
    for (Entity e : es) w.remove<Velocity>(e);
  }
  // One insert and one remove per entity make 200000 operations per iteration.
  state.counters["ns_per_op"] = benchmark::Counter(
      2.0 * kEntities, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InsertRemove)->Unit(benchmark::kMillisecond);

void BM_SpawnDespawnChurn(benchmark::State& state) {
  constexpr int kOps = 1000000;
  // The random choices are drawn beforehand so that only the world is timed.
  std::mt19937 rng(7);
  std::vector<std::uint32_t> draws(kOps);
  for (auto& d : draws) d = static_cast<std::uint32_t>(rng());
  World w;
  std::vector<Entity> live;
  live.reserve(1024);
  for (auto _ : state) {
    for (int op = 0; op < kOps; ++op) {
      std::uint32_t d = draws[static_cast<std::size_t>(op)];
      // Below 512 live entities it always spawns, at 1024 it always despawns, and in between the
      // low bit decides. The reserved capacity is therefore never exceeded.
      if (live.size() < 512 || (live.size() < 1024 && (d & 1))) {
        live.push_back(w.spawn());
      } else {
        // Bit 0 has already been used, so the next nine bits pick an index from 0 to 511, in range
        // because at least 512 are live here. For example, d = 6 gives 3.
        std::size_t at = (d >> 1) & 511;
        w.despawn(live[at]);
        // The last handle fills the gap, so removal is constant time and no despawned handle stays
        // in the list.
        live[at] = live.back();
        live.pop_back();
      }
    }
  }
  state.counters["ns_per_op"] =
      benchmark::Counter(kOps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpawnDespawnChurn)->Unit(benchmark::kMillisecond);

void BM_RandomGet(benchmark::State& state) {
  World w;
  fill(w, 10);
  std::vector<Entity> order;
  w.query<const Place&>().for_each([&](Entity e, const Place&) { order.push_back(e); });
  // Shuffling with a fixed seed breaks the query's visiting order, so lookups do not simply follow
  // it.
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  for (auto _ : state) {
    float sum = 0;
    for (Entity e : order) {
      if (auto p = w.get<Place>(e)) sum += p->position.x;
    }
    // Keeps the sum in use; otherwise the compiler could discard the reads.
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_get"] = benchmark::Counter(
      kEntities, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RandomGet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

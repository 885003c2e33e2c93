// Writing and reading every component of a 10k-entity world through the
// registry, as the scene writer and reader do.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_scene/components.hpp"

namespace {

using ostrel_ecs::Entity;
using ostrel_ecs::World;
using ostrel_json::Json;

constexpr int kEntities = 10000;

struct Component {
  // Used by `fill_world` as an index into its entity list, so it must stay below `kEntities`.
  std::uint32_t entity;  // position in spawn order
  std::string_view name;
  Json value;
};

Json parse(std::string_view text) {
  // The parse result is dereferenced unchecked, so the text passed here must be valid JSON.
  return *ostrel_json::parse(text);
}

// A yard-like mix: every entity is placed, named, drawn and tinted; most
// collide, some are lit, some are jointed.
std::vector<Component> authored_scene() {
  std::vector<Component> out;
  for (std::uint32_t i = 0; i < kEntities; ++i) {
    // Entities form a 100 by 100 grid. Number 250 lands at x = 50 * 1.5 = 75 and z = 2 * 1.25 =
    // 2.5.
    float x = static_cast<float>(i % 100) * 1.5f;
    float z = static_cast<float>(i / 100) * 1.25f;
    // In the format strings a doubled brace stands for one literal brace, while a single pair is a
    // placeholder. The plain literals further down are not formatted, so their braces are single.
    out.push_back(
        {i, "Transform",
         parse(ostrel_log::format(R"({{"position":[{},0.5,{}],"rotation":[{},0,0],"scale":[1,1,1]}})", x, z,
                                  static_cast<float>(i % 360)))});
    out.push_back({i, "Name", parse(ostrel_log::format(R"({{"name":"crate {}"}})", i))});
    out.push_back({i, "Mesh", parse(R"({"asset":"@cube","material":"materials/crate.material.json"})")});
    out.push_back({i, "Tint", parse(R"({"color":"#c08040","glow":[0,0,0,1]})")});
    // Entities 3, 7, 11 and so on get neither a body nor a collider, which leaves 7,500 that have
    // both.
    if (i % 4 != 3) {
      out.push_back({i, "RigidBody", parse(R"({"kind":"dynamic","mass":2.5,"velocity":[0,0,0]})")});
      const char* shapes[] = {
          R"({"box":[1,1,1],"friction":0.8})",
          R"({"sphere":0.5,"restitution":0.2})",
          R"({"capsule":[0.3,1.2],"layer":2,"mask":5})",
          R"({"hull":[[0,0,0],[1,0,0],[0,1,0],[0,0,1],[1,1,1]],"density":500})",
      };
      out.push_back({i, "Collider", parse(shapes[i % 4])});
    }
    if (i % 10 == 0)
      out.push_back({i, "PointLight", parse(R"({"color":[1,0.9,0.7],"intensity":8,"range":6})")});
    // Entities 1, 21, 41 and so on are joined to the one before. Both ends have a body, since
    // their numbers modulo 4 are 1 and 0. Starting at 1 also keeps `i - 1` from wrapping below
    // zero.
    if (i % 20 == 1) {
      out.push_back({i, "Joint",
                     parse(ostrel_log::format(
                         R"({{"kind":"hinge","other":{},"axis":[0,0,1],"limited":true}})", i - 1))});
    }
  }
  return out;
}

std::size_t text_bytes(const std::vector<Component>& components) {
  std::size_t bytes = 0;
  for (const Component& c : components) bytes += c.value.to_string().size() + c.name.size() + 3;
  return bytes;
}

// Entity ids of the authored scene are spawn positions, mapped both ways.
void fill_world(World& world, const std::vector<Component>& components, std::vector<Entity>& entities,
                ostrel_ecs::EntityIdMap& ids) {
  entities.clear();
  // Every entity is spawned and entered in `ids` before the first component is applied, so a
  // joint's `other` number already has its entity when its JSON is read.
  for (int i = 0; i < kEntities; ++i) {
    entities.push_back(world.spawn());
    ids.add(static_cast<std::uint64_t>(i), entities.back());
  }
  for (const Component& c : components) {
    auto applied = world.apply_component_json(entities[c.entity], c.name, c.value, &ids);
    if (!applied) benchmark::DoNotOptimize(applied.error());
  }
}

void BM_SaveEveryComponent(benchmark::State& state) {
  std::vector<Component> scene = authored_scene();
  World world;
  ostrel_scene::register_components(world);
  std::vector<Entity> entities;
  ostrel_ecs::EntityIdMap ids;
  // The world is filled once, outside the timed loop, as saving only reads it.
  fill_world(world, scene, entities, ids);

  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Clearing the string in practice keeps its capacity, so later iterations mostly measure
    // serialising rather than growth of the buffer.
    out.clear();
    for (Entity e : entities) {
      for (const ostrel_ecs::ComponentInfo* info : world.components_of(e)) {
        // Component types not marked as saved are skipped, so they add neither time for `to_json`
        // nor bytes to the output.
        if (!info->saved) continue;
        std::optional<Json> json = info->to_json(world, e, &ids);
        out += info->name;
        out += ':';
        json->write(out, false, 0);
        out += '\n';
      }
    }
    // Each iteration writes the same unchanged world, so the size from the last one can be
    // multiplied by the iteration count for the throughput.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  // `kIsRate` divides by the elapsed time: 100 iterations over 2 seconds would report 10,000 * 100
  // / 2 = 500,000 entities per second.
  state.counters["entities/s"] =
      benchmark::Counter(static_cast<double>(kEntities) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveEveryComponent)->Unit(benchmark::kMillisecond);

void BM_LoadEveryComponent(benchmark::State& state) {
  std::vector<Component> scene = authored_scene();
  std::size_t bytes = text_bytes(scene);
  for (auto _ : state) {
    // Each iteration needs an empty world and id map, or entities would pile up. Creating them and
    // registering the component types is kept off the clock, so the timed part is spawning, id
    // mapping and applying the JSON.
    state.PauseTiming();
    World world;
    ostrel_scene::register_components(world);
    std::vector<Entity> entities;
    ostrel_ecs::EntityIdMap ids;
    state.ResumeTiming();
    fill_world(world, scene, entities, ids);
    benchmark::DoNotOptimize(world.live());
    state.PauseTiming();
    // The world's teardown is not part of loading.
    { World gone = std::move(world); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["entities/s"] =
      benchmark::Counter(static_cast<double>(kEntities) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadEveryComponent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

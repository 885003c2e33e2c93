// The per-frame work of the scene: the transform cache, render extraction,
// an idle asset pump, and the one-off cost of spawning and despawning a
// scene. Each case reports its heap allocations per iteration.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ostrel_ecs/transform.hpp"
#include "ostrel_ecs/world.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_render/frame.hpp"
#include "ostrel_render/renderer.hpp"
#include "ostrel_scene/assets.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/extract.hpp"
#include "ostrel_scene/particles.hpp"
#include "ostrel_scene/physics.hpp"
#include "ostrel_scene/scene_file.hpp"
#include "ostrel_scene/transforms.hpp"
#include "ostrel_test_support/counting_new.hpp"
#include "ostrel_test_support/test_window.hpp"

namespace {

using ostrel_ecs::Entity;
using ostrel_ecs::World;
using ostrel_math::transform::Transform;
using ostrel_scene::components::Parent;
namespace fs = std::filesystem;

// Reports allocations per iteration of the timed loop.
class AllocationCount {
 public:
  // Takes the starting count at construction, so the object must be declared after setup and
  // warm-up and directly before the timed loop. Declared earlier, it would charge setup
  // allocations to the iterations.
  explicit AllocationCount(benchmark::State& state)
      : state_(state), start_(ostrel_test_support::heap::allocations()) {}
  // Runs when the benchmark function returns, after the loop. `kAvgIterations` divides the
  // difference by the iteration count, so 5,000 allocations over 1,000 iterations report as 5.
  ~AllocationCount() {
    state_.counters["allocs"] =
        benchmark::Counter(static_cast<double>(ostrel_test_support::heap::allocations() - start_),
                           benchmark::Counter::kAvgIterations);
  }

 private:
  // Held by reference, so the state must outlive this object; it does, being the parameter of the
  // function that declares the local.
  benchmark::State& state_;
  std::uint64_t start_;
};

Transform at(float x, float y, float z) {
  Transform t;
  t.position = {x, y, z};
  return t;
}

// Registers the component types itself, so callers pass a fresh world and must not register them
// again. The entities get no `Parent`, which keeps the hierarchy flat.
void world_of_roots(World& world, int count) {
  ostrel_scene::register_components(world);
  for (int i = 0; i < count; ++i) {
    Entity e = world.spawn();
    world.insert(e, at(static_cast<float>(i), 0, 0));
  }
}

void TransformUpdateRoots(benchmark::State& state) {
  World world;
  world_of_roots(world, static_cast<int>(state.range(0)));
  ostrel_scene::transforms::TransformCache cache;
  // One snapshot and one update run before counting starts, so the cost of first filling the cache
  // is left out of the figures.
  cache.snapshot(world);
  cache.update(world, 0.5f);
  AllocationCount count(state);
  for (auto _ : state) {
    cache.update(world, 0.5f);
    // Makes the compiler assume memory is read here, so the cache's writes cannot be dropped as
    // unused.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(TransformUpdateRoots)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void TransformUpdateChains(benchmark::State& state) {
  World world;
  ostrel_scene::register_components(world);
  const int depth = static_cast<int>(state.range(0));
  for (int i = 0; i < 10000; ++i) {
    Entity e = world.spawn();
    world.insert(e, at(1, 0, 0));
    // With a depth of 4, entities 0, 4 and 8 are roots, and 1, 2 and 3 hang in a line below 0. The
    // parent handle is built by hand from index `i - 1` and 0, which relies on a new world
    // numbering its spawns from zero in order. Spawning anything before this loop would shift the
    // parents.
    if (i % depth != 0) world.insert(e, Parent{Entity{static_cast<std::uint32_t>(i - 1), 0}});
  }
  ostrel_scene::transforms::TransformCache cache;
  cache.update(world, 1.0f);
  AllocationCount count(state);
  for (auto _ : state) {
    cache.update(world, 1.0f);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(TransformUpdateChains)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

void ExtractRenderables(benchmark::State& state) {
  World world;
  world_of_roots(world, 10000);
  // The entities are copied into a vector first, so the inserts below do not change component
  // storage while a query is walking it.
  std::vector<Entity> all = world.query<const Transform&>().entities();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The first value cycles through 0 to 3, and every third entity also gets a tint, so
    // extraction sees a mix of tinted and untinted entities.
    world.insert(all[i], ostrel_scene::components::Renderable{static_cast<std::uint32_t>(i % 4), 0});
    if (i % 3 == 0) world.insert(all[i], ostrel_scene::components::Tint{});
  }
  ostrel_scene::transforms::TransformCache cache;
  cache.update(world, 1.0f);
  ostrel_render::RenderFrame frame;
  // A first extraction grows the frame's lists before allocations are counted.
  ostrel_scene::extract::renderables(world, cache, frame);
  AllocationCount count(state);
  for (auto _ : state) {
    // The lists must be emptied each time, or instances from earlier iterations would accumulate
    // and each pass would work on a longer list.
    frame.clear_lists();
    ostrel_scene::extract::renderables(world, cache, frame);
    benchmark::DoNotOptimize(frame.instances.data());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(ExtractRenderables)->Unit(benchmark::kMicrosecond);

ostrel_render::Renderer make_renderer() {
  ostrel_platform::win32::Window window(ostrel_test_support::test_window());
  // The creation result is dereferenced unchecked, so benchmarks using this need a machine where
  // the renderer can be created. The renderer is moved out of the temporary result.
  return std::move(*ostrel_render::Renderer::create(window, 1, false));
}

// A scene folder of 10k entities: 9,900 of its own and 100 prefab
// references of one entity each.
fs::path scene_folder() {
  // The folder name is fixed, so a later run reuses it and overwrites the files.
  fs::path root = fs::temp_directory_path() / "ostrel_scene_bench";
  fs::create_directories(root);
  std::string text = "{\"entities\":[";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) text += ',';
    // Ids 0, 100, 200 up to 9900 are prefab references. Each other entity takes the reference at
    // the start of its hundred as parent: 250 - 250 % 100 = 200. Every reference thus has 99
    // direct children.
    if (i % 100 == 0) {
      text += ostrel_log::format(R"({{"id":{},"prefab":"crate.json","Transform":{{"position":[{},0,0]}}}})",
                                 i, i);
    } else {
      text += ostrel_log::format(
          R"({{"id":{},"name":"e{}","parent":{},"Transform":{{"position":[1,0,0]}},"Mesh":{{"asset":"@cube"}}}})",
          i, i, i - i % 100);
    }
  }
  text += "]}";
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file is complete before the path is returned.
  std::ofstream(root / "big.json") << text;
  std::ofstream(root / "crate.json") << R"({"entities":[{"id":1,"Mesh":{"asset":"@cube"}}]})";
  return root;
}

// Installs a hook that ignores its record, keeping log handling out of the measurements.
void quiet() {
  ostrel_log::log::set_hook([](const ostrel_log::LogRecord&) {});
}

void IdleAssetPump(benchmark::State& state) {
  quiet();
  auto renderer = make_renderer();
  auto assets = ostrel_scene::assets::Assets::create(".", renderer);
  World world;
  world_of_roots(world, 10000);
  for (Entity e : world.query<const Transform&>().entities()) {
    world.insert(e, ostrel_scene::components::Mesh{"@cube", ""});
  }
  // Two updates before counting let the first-time work for the new meshes happen outside the
  // loop, which should see only updates with nothing new to do.
  assets.update(world, renderer);
  assets.update(world, renderer);
  AllocationCount count(state);
  for (auto _ : state) assets.update(world, renderer);
}
BENCHMARK(IdleAssetPump)->Unit(benchmark::kMicrosecond);

// The 10k-entity scene file read through the store, ready to instantiate
// into fresh worlds.
struct BigScene {
  // Must stay declared before `assets`: members are initialised in declaration order, and the
  // initialiser of `assets` uses the renderer. Destruction runs in reverse, so the renderer also
  // goes last.
  ostrel_render::Renderer renderer = make_renderer();
  ostrel_scene::assets::Assets assets =
      ostrel_scene::assets::Assets::create(scene_folder().string(), renderer);
  std::shared_ptr<const ostrel_json::Json> doc;

  BigScene() {
    // The order matters: the document is requested, an update lets the store process the request,
    // and only then is it fetched. The scratch world serves just to satisfy the update call.
    // `instantiate` dereferences `doc` unchecked.
    assets.request_document("big.json");
    World scratch;
    assets.update(scratch, renderer);
    doc = assets.document("big.json");
  }
  static void fresh(World& world) {
    // Assigning a new world discards the entities of the last iteration along with its
    // registrations, so the component types have to be registered again.
    world = World();
    ostrel_scene::register_components(world);
  }
  auto instantiate(World& world) {
    // The callback looks up prefab documents by name, here `crate.json`, in the same asset store.
    // It captures this object, so the scene must stay alive during the call.
    return ostrel_scene::scene_file::instantiate(
        world, *doc, "big.json", [&](std::string_view name) { return assets.document(name); }, 0, true);
  }
};

void SpawnScene(benchmark::State& state) {
  quiet();
  BigScene scene;
  World world;
  for (auto _ : state) {
    // Dropping the previous iteration's world and registering components happen off the clock,
    // leaving instantiation as the measured work.
    state.PauseTiming();
    BigScene::fresh(world);
    state.ResumeTiming();
    auto roots = scene.instantiate(world);
    benchmark::DoNotOptimize(roots);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(SpawnScene)->Unit(benchmark::kMillisecond);

void DespawnScene(benchmark::State& state) {
  quiet();
  BigScene scene;
  World world;
  for (auto _ : state) {
    // Despawning empties the world, so each iteration has to build the scene again. That is done
    // while paused, and only the walk from the returned roots is timed.
    state.PauseTiming();
    BigScene::fresh(world);
    auto roots = scene.instantiate(world);
    state.ResumeTiming();
    for (Entity r : *roots) ostrel_scene::transforms::despawn_recursive(world, r);
  }
}
BENCHMARK(DespawnScene)->Unit(benchmark::kMillisecond);

// 20 instances of 3 emitters held at their cap of live particles (600 each
// by default): the steady state of one frame's update and drawing.
void ParticlesFrame(benchmark::State& state) {
  quiet();
  fs::path root = fs::temp_directory_path() / "ostrel_scene_bench_particles";
  fs::create_directories(root);
  const auto cap = state.range(0);
  // The rate is far above what the cap admits: even at the shortest lifetime, 2400 * 0.5 = 1200
  // particles would be alive, twice the largest cap of 600. The three emitters differ in shape,
  // stretch, gravity, palette and texture to cover different update and drawing work.
  std::ofstream(root / "fx.particles") << ostrel_log::format(
      R"({{"emitters":[{{"rate":2400,"lifetime":[0.5,1],"shape":"circle","max":{}}},)"
      R"({{"rate":2400,"lifetime":[0.5,1],"stretch":1,"gravity":[0,100],"max":{}}},)"
      R"({{"rate":2400,"lifetime":[0.5,1],"palette":["#f80","#ff0"],"texture":"spark","max":{}}}]}})",
      cap, cap, cap);
  auto renderer = make_renderer();
  auto assets = ostrel_scene::assets::Assets::create(root.string(), renderer);
  World world;
  ostrel_scene::register_components(world);
  for (int i = 0; i < 20; ++i) {
    Entity e = world.spawn();
    world.insert(e, at(static_cast<float>(i), 0, 0));
    world.insert(e, ostrel_scene::particles::ParticleEmitter{"fx.particles", true, 0.01f, 1.0f});
  }
  ostrel_scene::transforms::TransformCache cache;
  ostrel_scene::particles::ParticleSystem particles;
  ostrel_render::RenderFrame frame;
  // Assets are updated first so the effect file can be available to the particles, and transforms
  // before the particle update that reads them. The sprites are cleared before drawing so that one
  // frame's output does not add to the last.
  auto one_frame = [&]() {
    assets.update(world, renderer);
    cache.update(world, 1.0f);
    particles.update(world, cache, assets, renderer, 1.0f / 60.0f);
    frame.sprites.clear();
    particles.draw(frame);
  };
  // 120 frames of 1/60 second make 2 seconds, twice the longest lifetime, so the first particles
  // have died and been replaced before counting begins.
  for (int k = 0; k < 120; ++k) one_frame();
  AllocationCount count(state);
  for (auto _ : state) {
    one_frame();
    benchmark::DoNotOptimize(frame.sprites.data());
  }
  // This is the sprite count of the last frame only, useful for checking that the particles really
  // are at their cap.
  state.counters["sprites"] = static_cast<double>(frame.sprites.size());
}
BENCHMARK(ParticlesFrame)->Arg(150)->Arg(300)->Arg(600)->Unit(benchmark::kMicrosecond);

// Drawing 600 particles spread over their lives, with n size keys and n
// colour keys: the keys are searched twice per particle per frame.
void ParticleKeysDraw(benchmark::State& state) {
  namespace particles = ostrel_scene::particles;
  // Must be at least 2, since the key times below divide by `n - 1`.
  const auto n = static_cast<std::size_t>(state.range(0));
  particles::EmitterDef def;
  // The definition's own keys are removed so that the lists hold exactly `n` keys each.
  def.size_over_life.clear();
  def.color.clear();
  for (std::size_t k = 0; k < n; ++k) {
    // Spreads the keys evenly from 0 to 1 in rising order: five keys fall at 0, 0.25, 0.5, 0.75
    // and 1. Sizes cycle through 1, 1.5 and 2, and alpha alternates between 1 and 0.5, so
    // neighbouring keys differ.
    float t = static_cast<float>(k) / static_cast<float>(n - 1);
    def.size_over_life.push_back({t, 1.0f + 0.5f * static_cast<float>(k % 3)});
    def.color.push_back({t, ostrel_math::Color{1.0f, 0.5f, 0.25f, 1.0f - 0.5f * static_cast<float>(k % 2)}});
  }
  auto defs = std::make_shared<const particles::EffectDefs>(particles::EffectDefs{def});
  particles::ParticleSystem system;
  // The instance is assembled by hand, without a world or asset store. Since the system is never
  // updated, the particles do not age, and each iteration draws the same 600.
  particles::EffectInstance instance = particles::EffectInstance::fresh("fx", 1, {}, 0.01f);
  instance.defs = defs;
  for (int i = 0; i < 600; ++i) {
    particles::Particle p;
    p.lifetime = 1.0f;
    // Ages run from 0 to 599/600, just under the lifetime of 1, so lookups fall across the whole
    // range of keys.
    p.age = static_cast<float>(i) / 600.0f;
    p.size = 0.1f;
    instance.particles.push_back(p);
  }
  system.instances.emplace(Entity{0, 0}, std::move(instance));
  ostrel_render::RenderFrame frame;
  frame.camera.position = {0, 0, 10};
  frame.camera.target = {0, 0, 0};
  for (auto _ : state) {
    frame.sprites.clear();
    system.draw(frame);
    benchmark::DoNotOptimize(frame.sprites.data());
  }
}
BENCHMARK(ParticleKeysDraw)->Arg(2)->Arg(256)->Arg(5000)->Unit(benchmark::kMicrosecond);

// 2,000 boxes of which 1,800 rest asleep on the ground and 200 drift awake
// far above it: one fixed step, with the world's own share reported apart.
void ScenePhysicsStep(benchmark::State& state) {
  quiet();
  auto renderer = make_renderer();
  auto assets = ostrel_scene::assets::Assets::create(".", renderer);
  World world;
  ostrel_scene::register_components(world);
  namespace physics = ostrel_scene::physics;
  Entity ground = world.spawn();
  // The ground gets a collider but no `RigidBody`, unlike the boxes.
  world.insert(ground, at(0, 0, 0));
  physics::Collider plane;
  plane.shape.value = physics::ColliderShape::Plane{};
  world.insert(ground, plane);
  for (int i = 0; i < 2000; ++i) {
    Entity e = world.spawn();
    // Every tenth box drifts, giving 200 of 2,000. The boxes stand in a grid of 50 by 40, two
    // units apart, with drifting ones at height 50 and the rest at 0.5.
    bool drifting = i % 10 == 0;
    float x = static_cast<float>(i % 50) * 2.0f;
    float z = static_cast<float>(i / 50) * 2.0f;
    world.insert(e, at(x, drifting ? 50.0f : 0.5f, z));
    world.insert(e, physics::Collider{});
    physics::RigidBody body;
    if (drifting) {
      // No gravity keeps these boxes up, and `can_sleep` keeps them simulated despite their tiny
      // speed. At 0.01 units per second they move only 0.04 units during the warm-up.
      body.gravity_scale = 0.0f;
      body.can_sleep = false;
      body.velocity = {0.0f, 0.0f, 0.01f};
    }
    world.insert(e, body);
  }
  physics::ScenePhysics scene;
  // 240 steps simulate 4 seconds, giving the resting boxes time to settle and fall asleep before
  // the loop. Fewer steps could leave part of the settling in the measurement.
  for (int i = 0; i < 240; ++i) scene.step(world, assets, 1.0f / 60.0f);
  double world_ms = 0.0;
  AllocationCount count(state);
  for (auto _ : state) {
    scene.step(world, assets, 1.0f / 60.0f);
    world_ms += static_cast<double>(scene.step_stats().step_ms);
  }
  // Taken from the last step; a value other than 200 means the intended mix of sleeping and
  // drifting boxes was not reached.
  state.counters["awake"] = static_cast<double>(scene.step_stats().awake);
  // Converts the summed milliseconds to average microseconds per step: 50 ms over 1,000 iterations
  // gives 50. The rest of the benchmark's time per iteration is spent outside the physics world's
  // own step.
  state.counters["world_us"] = world_ms * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(ScenePhysicsStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

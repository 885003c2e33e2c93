/*
 * Checks particle simulation at two levels. EffectInstance is stepped by hand to test spawning,
 * timing, caps, geometry and its repeatable random numbers. ParticleSystem is run frame by frame
 * against a world and an asset store to test how instances follow their entities, share
 * definitions and textures, and become sprites. In the second kind a file is requested in one
 * frame and usable in the next, with an image taking one frame more, so the number of frames run
 * before a check matters.
 */
#include "ostrel_scene/particles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "assets_test_util.hpp"
#include "ostrel_ecs/transform.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_scene/components.hpp"

namespace ostrel_scene::particles {
namespace {

namespace fs = std::filesystem;
using ostrel_ecs::Entity;
using ostrel_math::transform::Transform;

// Callers must pass a valid effect: the checks record a failure without stopping, and the results
// are dereferenced right after them.
std::shared_ptr<const EffectDefs> defs_of(std::string_view text) {
  auto doc = ostrel_json::parse(text);
  EXPECT_TRUE(doc) << text;
  auto read = read_effect(*doc);
  EXPECT_TRUE(read);
  return std::make_shared<const EffectDefs>(std::move(*read));
}

// Gives an instance at the origin with a fixed seed, so a test sees the same particles in each
// run. The default scale of 0.01 turns a file's speed of 100 into 1 metre per second.
EffectInstance instance_of(std::string_view text, float scale = 0.01f) {
  EffectInstance i = EffectInstance::fresh("fx", 12345, Vec3{}, scale);
  i.defs = defs_of(text);
  return i;
}

TEST(ParticleRandom, GoldenFirstValues) {
  std::uint64_t seed = kInitialSeed;
  const std::uint64_t expected[3] = {0x78dc9d8b3d1cc268ull, 0x3765a806006f4597ull, 0xe1886fbb935fa5daull};
  for (std::uint64_t e : expected) {
    // Each seed is made from the one before it, so a wrong first value would spoil the other two
    // as well.
    seed = ParticleSystem::next_seed(seed);
    EXPECT_EQ(seed, e);
  }
  EffectInstance i = EffectInstance::fresh("fx", 0x78dc9d8b3d1cc268ull, Vec3{}, 1.0f);
  EXPECT_FLOAT_EQ(i.uniform(), 0.66019875f);
  // The state after the first draw also explains the number drawn: 0xa902c9ea37c361ec divided by
  // 2^64 is about 0.6602.
  EXPECT_EQ(i.rng, 0xa902c9ea37c361ecull);
  EXPECT_FLOAT_EQ(i.uniform(), 0.069443583f);
  EXPECT_FLOAT_EQ(i.uniform(), 0.17999768f);
  EXPECT_EQ(EffectInstance::fresh("fx", 0, Vec3{}, 1.0f).rng, 1u);  // never 0
}

TEST(ParticleSimulation, RateSpeedAndPauseOverSixtySteps) {
  struct Case {
    float speed;
    bool playing;
    float dt;
    std::size_t spawned_after_60;
    float time_after_60;
  };
  // Expected spawns are 40 per second of effect time. Sixty steps of 1/60 s give 40, or 80 at
  // double speed. Steps of 0.25 s count as 0.1 s, so 60 of them make 6 s and 240 particles.
  const Case cases[] = {
      {1.0f, true, 1.0f / 60.0f, 40, 1.0f},
      {2.0f, true, 1.0f / 60.0f, 80, 2.0f},
      {0.0f, true, 1.0f / 60.0f, 0, 0.0f},
      {1.0f, false, 1.0f / 60.0f, 0, 1.0f},  // time runs, emitters pause
      {1.0f, true, 0.25f, 240, 6.0f},        // steps are held to 0.1 s
  };
  for (const Case& c : cases) {
    // A lifetime of 100 s outlasts each case, so nothing dies and the growth of the list is the
    // number spawned.
    EffectInstance i = instance_of(R"({"emitters":[{"rate":40,"lifetime":100}]})");
    i.speed = c.speed;
    i.playing = c.playing;
    std::size_t spawned = 0;
    for (int step = 0; step < 60; ++step) {
      std::size_t before = i.particles.size();
      i.step(c.dt);
      spawned += i.particles.size() - before;
      if (step == 0 && c.speed == 1.0f && c.playing && c.dt < 0.1f) {
        EXPECT_EQ(i.particles.size(), 0u);  // 0.667 of a particle carried
        EXPECT_NEAR(i.emitters[0].accumulator, 2.0f / 3.0f, 1e-5f);
      }
      // The second step adds another 0.667 to the carried 0.667. That makes 1.333: one particle is
      // spawned and a third is carried on.
      if (step == 1 && c.speed == 1.0f && c.playing && c.dt < 0.1f) {
        EXPECT_EQ(i.particles.size(), 1u);
      }
    }
    // Rounding in the carried fraction can push the last particle into the next step, so a
    // difference of one is accepted.
    EXPECT_NEAR(static_cast<double>(spawned), static_cast<double>(c.spawned_after_60), 1.0) << c.speed;
    EXPECT_NEAR(i.time, c.time_after_60, 1e-3f);
  }
}

TEST(ParticleSimulation, CyclesBurstsAndTheCap) {
  // Two seconds, then finished without loop.
  EffectInstance once = instance_of(R"({"emitters":[{"rate":10,"duration":2,"loop":false,"lifetime":100}]})");
  for (int k = 0; k < 40; ++k) once.step(0.1f);
  EXPECT_TRUE(once.emitters[0].finished);
  EXPECT_NEAR(static_cast<double>(once.particles.size()), 20.0, 1.0);
  // With loop the burst fires again every cycle.
  EffectInstance looping = instance_of(
      R"({"emitters":[{"rate":0,"duration":2,"loop":true,"bursts":[{"at":0.5,"count":3}],"lifetime":100}]})");
  for (int k = 0; k < 66; ++k) looping.step(0.1f);  // 6.6 s: a burst in each of cycles 0 to 3
  // The burst is due 0.5 s into each cycle of 2 s, so at 0.5, 2.5, 4.5 and 6.5 s. Four bursts of 3
  // make 12.
  EXPECT_EQ(looping.particles.size(), 12u);
  EXPECT_FALSE(looping.emitters[0].finished);
  // Rate 0 and no duration: the burst fires once at 1 s, then finished.
  EffectInstance burst =
      instance_of(R"({"emitters":[{"rate":0,"bursts":[{"at":1,"count":5}],"lifetime":100}]})");
  for (int k = 0; k < 9; ++k) burst.step(0.1f);
  EXPECT_EQ(burst.particles.size(), 0u);
  // Ten float steps of 0.1 may add up to slightly less than 1, so an eleventh makes sure the burst
  // time has been passed.
  burst.step(0.1f);
  burst.step(0.1f);
  EXPECT_EQ(burst.particles.size(), 5u);
  EXPECT_TRUE(burst.emitters[0].finished);
  // The cap counts live particles of the emitter.
  EffectInstance capped =
      instance_of(R"({"emitters":[{"rate":0,"max":1,"bursts":[{"count":10}],"lifetime":0.15}]})");
  capped.step(0.1f);
  EXPECT_EQ(capped.particles.size(), 1u);
  EXPECT_EQ(capped.emitters[0].live, 1u);
  capped.step(0.1f);  // it dies
  EXPECT_EQ(capped.particles.size(), 0u);
  EXPECT_EQ(capped.emitters[0].live, 0u);
  // A disabled emitter starts finished.
  EffectInstance off = instance_of(R"({"emitters":[{"enabled":false}]})");
  off.step(0.1f);
  EXPECT_TRUE(off.emitters[0].finished);
}

// A file whose emitters each ask for the most an emitter may hold: the
// instance's cap and the world's room bound them together.
std::string flood_effect(int emitters) {
  std::string text = R"({"emitters":[)";
  for (int k = 0; k < emitters; ++k) {
    if (k > 0) text += ",";
    text += R"({"rate":0,"max":100000,"bursts":[{"count":100000}],"lifetime":100,"shape":"nothing"})";
  }
  return text + "]}";
}

TEST(ParticleSimulation, InstanceAndWorldCapsDropSpawnsPastThem) {
  struct Case {
    const char* what;
    int emitters;
    std::uint64_t room;
    std::size_t live;
    bool capped;
  };
  // An emitter that reaches just its own maximum does not set the capped flag. The instance's
  // limit and the world's room do, as they cut off what the effect asked for.
  const Case cases[] = {
      {"one emitter at its own cap", 1, kMaxParticlesPerWorld, kMaxParticlesPerEmitter, false},
      {"three emitters share the instance's cap", 3, kMaxParticlesPerWorld, kMaxParticlesPerInstance, true},
      {"the world's room runs out first", 2, 1000, 1000, true},
      {"no room at all", 1, 0, 0, true},
  };
  for (const Case& c : cases) {
    EffectInstance i = instance_of(flood_effect(c.emitters));
    // This must be a variable of its own: step takes the room by reference and lowers it by the
    // particles it spawns, so that one amount can be handed from instance to instance.
    std::uint64_t room = c.room;
    i.step(0.1f, room);
    EXPECT_EQ(i.particles.size(), c.live) << c.what;
    EXPECT_EQ(room, c.room - c.live) << c.what;
    EXPECT_EQ(i.capped, c.capped) << c.what;
    // The emitters' own counts of live particles have to add up to the length of the shared list,
    // or their caps would drift from what is really there.
    std::uint64_t counted = 0;
    for (const EmitterState& state : i.emitters) counted += state.live;
    EXPECT_EQ(counted, c.live) << c.what;
  }
}

TEST(ParticleSimulation, SpawnGeometryOfShapesAndDirections) {
  struct Case {
    const char* emitter;
    float max_radius;  // of the spawn point from the emitter, in metres
    bool flat;         // spawned in the horizontal plane
    bool horizontal;   // velocities horizontal
  };
  // The radii are in metres at scale 0.01, so 10 becomes 0.1. The rectangle's farthest point is
  // its corner, the root of 0.2² + 0.1², about 0.2236; a line of 40 reaches 0.2 to either side.
  const Case cases[] = {
      {R"("shape":"circle","radius":10)", 0.1f, true, false},
      {R"("shape":"ring","radius":10)", 0.1f, true, false},
      {R"("shape":"rect","width":40,"height":20)", 0.2237f, true, false},
      {R"("shape":"line","width":40)", 0.2f, true, false},
      {R"("shape":"circle","radius":10,"direction":"outward","spread":0)", 0.1f, true, true},
      {R"("shape":"point")", 0.0f, true, false},
  };
  for (const Case& c : cases) {
    EffectInstance i = instance_of(std::string(R"({"emitters":[{"rate":0,"bursts":[{"count":200}],)") +
                                   c.emitter + R"(,"lifetime":100}]})");
    // Away from the origin, so a spawn point that ignored the instance's position would be found
    // too far off.
    i.position = Vec3{1, 2, 3};
    // A step of no length still fires bursts due at time 0, and nothing has moved yet, so the
    // positions are the spawn points themselves.
    i.step(0.0f);
    ASSERT_EQ(i.particles.size(), 200u) << c.emitter;
    for (const Particle& p : i.particles) {
      Vec3 d = p.position - i.position;
      EXPECT_LE(ostrel_math::length(d), c.max_radius + 1e-5f) << c.emitter;
      if (c.flat) {
        EXPECT_EQ(d.y, 0.0f) << c.emitter;
      }
      if (c.horizontal) {
        // The allowed error grows with the particle's speed, since the rounding in its direction
        // is scaled by it.
        EXPECT_NEAR(p.velocity.y, 0.0f, 1e-4f * ostrel_math::length(p.velocity)) << c.emitter;
      }
    }
    // A ring spawns on its edge and not inside it, which the upper bound above cannot tell from a
    // circle.
    if (std::string_view(c.emitter).find("ring") != std::string_view::npos) {
      EXPECT_NEAR(ostrel_math::length(i.particles[0].position - i.position), 0.1f, 1e-5f);
    }
  }
  // The default direction is up within 20 degrees; a point with "outward"
  // goes every way.
  EffectInstance up = instance_of(R"({"emitters":[{"rate":0,"bursts":[{"count":100}],"lifetime":100}]})");
  up.step(0.0f);
  for (const Particle& p : up.particles) {
    Vec3 v = ostrel_math::normalize(p.velocity);
    // The upward part of a unit vector is the cosine of its angle to the vertical, and 20 degrees
    // gives about 0.94. The factor turns degrees into radians.
    EXPECT_GE(v.y, std::cos(20.0f * 0.017453292f) - 1e-4f);
  }
  EffectInstance all = instance_of(
      R"({"emitters":[{"rate":0,"bursts":[{"count":100}],"direction":"outward","lifetime":100}]})");
  all.step(0.0f);
  // One particle heading down is proof enough, as the upward cone tested above could not produce
  // it. The fixed seed makes the answer the same in each run.
  bool downward = false;
  for (const Particle& p : all.particles) downward = downward || p.velocity.y < 0.0f;
  EXPECT_TRUE(downward);
}

// Runs the particle system on top of the asset fixture, with a transform cache to give the
// emitters their places.
class ParticleSystemTest : public scene_test::AssetFolder {
 protected:
  // The Transform is what places the emitter: an entity without one is simulated at the origin.
  Entity emitter_at(std::string effect, Vec3 position) {
    Entity e = world.spawn();
    Transform t;
    t.position = position;
    world.insert(e, t);
    world.insert(e, ParticleEmitter{std::move(effect), true, 0.01f, 1.0f});
    return e;
  }
  // The order matters: the pump files what was loaded, the cache then works out where the entities
  // are, and the system needs both to start and place its instances.
  void frame(float dt = 1.0f / 60.0f) {
    pump();
    cache.update(world, 1.0f);
    system.update(world, cache, store(), *renderer, dt);
  }
  transforms::TransformCache cache;
  ParticleSystem system;
};

TEST_F(ParticleSystemTest, TwoRunsGiveIdenticalParticles) {
  write(
      "fire.particles",
      R"({"emitters":[{"rate":100,"shape":"circle","palette":["#f00","#0f0"],"spin":[0,90],"lifetime":[0.5,2]}]})");
  std::vector<std::vector<Particle>> runs;
  for (int run = 0; run < 2; ++run) {
    // A new system starts again from the initial seed. The store and the world are replaced as
    // well, so nothing from the first run can help or disturb the second, and the empty world
    // needs its components registered again.
    ParticleSystem fresh;
    system = std::move(fresh);
    assets.reset();
    world = ostrel_ecs::World();
    register_components(world);
    emitter_at("fire.particles", {0, 0, 0});
    emitter_at("fire.particles", {5, 0, 0});
    for (int k = 0; k < 30; ++k) frame();
    std::vector<Particle> all;
    // Joins the particles in the order of the instance map, so the comparison also relies on the
    // instances coming up in the same order in both runs.
    for (auto& [entity, instance] : system.instances)
      all.insert(all.end(), instance.particles.begin(), instance.particles.end());
    runs.push_back(all);
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  // Two empty runs would agree as well, so there must be something to compare.
  ASSERT_GT(runs[0].size(), 0u);
  for (std::size_t i = 0; i < runs[0].size(); ++i) {
    EXPECT_EQ(runs[0][i].position, runs[1][i].position);
    EXPECT_EQ(runs[0][i].color, runs[1][i].color);
  }
  // Two instances of one file share its definitions but not their numbers.
  auto first = system.instances.begin();
  auto second = std::next(first);
  // This compares pointers: both instances refer to one set of definitions, and the different
  // lifetimes below come from their separate seeds.
  EXPECT_EQ(first->second.defs, second->second.defs);
  EXPECT_NE(first->second.particles[0].lifetime, second->second.particles[0].lifetime);
}

TEST_F(ParticleSystemTest, ChangesRemovalsDespawnsAndFailures) {
  write("a.particles", R"({"emitters":[{"rate":60,"lifetime":100}]})");
  write("b.particles", R"({"emitters":[{"rate":0}]})");
  write("bad.particles", R"({"no":[]})");
  Entity e = emitter_at("a.particles", {1, 2, 3});
  Entity loose = world.spawn();  // no world matrix: the origin
  world.insert(loose, ParticleEmitter{"a.particles", true, 0.01f, 1.0f});
  Entity gone = emitter_at("a.particles", {0, 0, 0});
  Entity bad = emitter_at("bad.particles", {0, 0, 0});
  scene_test::LogLines log;
  for (int k = 0; k < 10; ++k) frame();
  EXPECT_GT(system.instances.at(e).particles.size(), 0u);
  EXPECT_EQ(system.instances.at(e).position, (Vec3{1, 2, 3}));
  EXPECT_EQ(system.instances.at(loose).position, (Vec3{0, 0, 0}));
  // The instance of a failed file stays, without definitions. Ten frames lead to a single error
  // line.
  EXPECT_FALSE(system.instances.at(bad).defs);
  ASSERT_EQ(log.count("ERROR"), 1u);
  EXPECT_EQ(log.of("ERROR")[0],
            "ostrel_scene::particles: bad.particles: a .particles file needs \"emitters\"");
  // Three ways to lose an effect in one frame: another file is named, the component is removed, or
  // the entity is despawned. The first keeps the instance and starts it afresh; the other two end
  // it.
  world.get_mut<ParticleEmitter>(e)->effect = "b.particles";
  world.remove<ParticleEmitter>(loose);
  world.despawn(gone);
  frame();
  EXPECT_TRUE(system.instances.at(e).particles.empty());  // the old effect's particles go at once
  EXPECT_EQ(system.instances.at(e).effect, "b.particles");
  EXPECT_FALSE(system.instances.contains(loose));
  EXPECT_FALSE(system.instances.contains(gone));
  EXPECT_EQ(log.count("ERROR"), 1u);  // a failed file is not read again
}

TEST_F(ParticleSystemTest, ManyEntitiesShareTheWorldsCapAndWarnOnce) {
  write("flood.particles", flood_effect(2));
  // With the limits given in the warnings this is 250,000 / 100,000 + 2 = 4 entities, and each
  // could fill an instance. Two do, 50,000 places remain for a third, and the fourth gets none.
  const std::uint64_t entities = kMaxParticlesPerWorld / kMaxParticlesPerInstance + 2;
  for (std::uint64_t k = 0; k < entities; ++k) emitter_at("flood.particles", {0, 0, 0});
  scene_test::LogLines log;
  for (int k = 0; k < 3; ++k) frame();
  std::uint64_t live = 0;
  for (const auto& [entity, instance] : system.instances) live += instance.particles.size();
  EXPECT_EQ(live, kMaxParticlesPerWorld);
  const std::vector<std::string> warnings = log.of("WARN");
  // Two different limits are hit, by several instances and over repeated frames, but each is
  // reported once for the file.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(
      warnings[0],
      "ostrel_scene::particles: flood.particles: an instance holds its most live particles (100000); new "
      "ones are dropped");
  EXPECT_EQ(warnings[1],
            "ostrel_scene::particles: flood.particles: the world holds its most live particles (250000); new "
            "ones are dropped");
}

TEST_F(ParticleSystemTest, PausedInstancesFreezeButStillDraw) {
  write("a.particles", R"({"emitters":[{"rate":60,"lifetime":100}]})");
  emitter_at("a.particles", {0, 0, 0});
  for (int k = 0; k < 10; ++k) frame();
  // A reference, so the checks below see the instance as the frames change it, while the list and
  // the time are copied for comparison.
  const EffectInstance& instance = system.instances.begin()->second;
  std::vector<Particle> before = instance.particles;
  float time = instance.time;
  ASSERT_FALSE(before.empty());
  // Frames of no length stand for the pause: neither the clock nor the particles may move.
  for (int k = 0; k < 5; ++k) frame(0.0f);
  EXPECT_EQ(instance.time, time);
  ASSERT_EQ(instance.particles.size(), before.size());
  EXPECT_EQ(instance.particles.back().position, before.back().position);
  ostrel_render::RenderFrame drawn;
  system.draw(drawn);
  // Drawing does not depend on the step, so each particle still gives one sprite.
  EXPECT_EQ(drawn.sprites.size(), before.size());
}

TEST_F(ParticleSystemTest, BuiltInAndLateImageTextures) {
  std::ifstream png(fs::path(OSTREL_TESTDATA) / "pngsuite" / "basn6a08.png", std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(png), {}};
  write("spark.png", bytes);
  // Two built-in patterns, an image that exists and one that does not, so that all the outcomes
  // occur within one effect.
  write(
      "fx.particles",
      R"({"emitters":[{"texture":"pixel"},{"texture":"square"},{"texture":"spark.png"},{"texture":"none.png"}]})");
  emitter_at("fx.particles", {0, 0, 0});
  frame();  // the file is requested
  frame();  // read; the image is requested and answers "not yet"
  ASSERT_TRUE(system.textures.contains("pixel"));
  // A texture still being loaded has no entry at all, which keeps it apart from one that failed.
  EXPECT_FALSE(system.textures.contains("spark.png"));
  frame();  // the image is filed and picked up now
  ASSERT_TRUE(system.textures.contains("spark.png"));
  EXPECT_TRUE(system.textures.at("spark.png").has_value());
  // A missing image gets an entry with no texture in it, so the question counts as answered.
  EXPECT_FALSE(system.textures.at("none.png").has_value());
  auto pixel = *system.textures.at("pixel");
  auto square = *system.textures.at("square");
  EXPECT_NE(pixel, square);
  // The list of nearest-filtered textures may be shorter than the ids, so its length is checked
  // before it is indexed. The two patterns have the same pixels and differ in this filter, which
  // is why they need separate textures.
  EXPECT_TRUE(renderer->nearest.size() > pixel && renderer->nearest[pixel]);
  EXPECT_FALSE(renderer->nearest.size() > square && renderer->nearest[square]);
}

TEST_F(ParticleSystemTest, OneImageSpelledTwoWaysMakesOneTexture) {
  std::ifstream png(fs::path(OSTREL_TESTDATA) / "pngsuite" / "basn6a08.png", std::ios::binary);
  write("spark.png", std::vector<std::uint8_t>{std::istreambuf_iterator<char>(png), {}});
  // Both spellings lead to the same file within one effect. A third comes from another effect
  // after the image has been loaded, which tests the lookup of a finished texture as well.
  write("fx.particles", R"({"emitters":[{"texture":"spark.png"},{"texture":"./spark.png"}]})");
  write("later.particles", R"({"emitters":[{"texture":".//spark.png"}]})");
  emitter_at("fx.particles", {0, 0, 0});
  for (int k = 0; k < 3; ++k) frame();
  emitter_at("later.particles", {0, 0, 0});
  for (int k = 0; k < 2; ++k) frame();
  ASSERT_TRUE(system.textures.contains("spark.png"));
  ASSERT_TRUE(system.textures.at("spark.png").has_value());
  // The map is keyed by the text as written, so each spelling has its own entry, but the entries
  // hold the same texture.
  EXPECT_EQ(system.textures.at("./spark.png"), system.textures.at("spark.png"));
  EXPECT_EQ(system.textures.at(".//spark.png"), system.textures.at("spark.png"));
}

TEST_F(ParticleSystemTest, DetachedInstancesEndWhenFinished) {
  write("pop.particles", R"({"emitters":[{"rate":0,"bursts":[{"count":4}],"lifetime":0.2}]})");
  write("bad.particles", "not json");
  // A detached instance belongs to no entity, so nothing in the world can end it. It has to go by
  // itself once it has finished.
  system.spawn_detached("pop.particles", {1, 0, 0});
  system.spawn_detached("bad.particles", {1, 0, 0});
  frame(0.05f);
  frame(0.05f);
  // The effect that could not be read is gone already, and the other has fired its burst.
  ASSERT_EQ(system.detached.size(), 1u);
  EXPECT_EQ(system.detached[0].particles.size(), 4u);
  // Half a second is well past the lifetime of 0.2 s. With the burst spent and the particles dead,
  // the instance is removed.
  for (int k = 0; k < 10; ++k) frame(0.05f);
  EXPECT_TRUE(system.detached.empty());
}

TEST(BuiltinParticleTextures, Patterns) {
  // The patterns are 64 by 64 pixels, row by row, with four bytes each and alpha last. Row 31,
  // column 31 is at (31 * 64 + 31) * 4 + 3 = 8063.
  auto alpha = [](const std::vector<std::uint8_t>& px, int row, int col) {
    return px[(row * 64 + col) * 4 + 3];
  };
  auto soft = *builtin_texture("soft");
  EXPECT_EQ(soft.size(), 64u * 64u * 4u);
  // The red of the corner pixel is full although its alpha is 0, so the shape is carried by alpha
  // and not by colour.
  EXPECT_EQ(soft[0], 255);
  EXPECT_EQ(alpha(soft, 0, 0), 0);      // a corner is outside the disc
  EXPECT_GT(alpha(soft, 31, 31), 240);  // the middle is nearly opaque
  auto ring = *builtin_texture("ring");
  // The middle of the ring is a hole, where the soft disc is nearly opaque.
  EXPECT_EQ(alpha(ring, 31, 31), 0);
  EXPECT_EQ(alpha(*builtin_texture("pixel"), 0, 0), 255);
  EXPECT_EQ(*builtin_texture("pixel"), *builtin_texture("square"));
  // Names are matched by case, and an unknown one gives no pattern.
  EXPECT_FALSE(builtin_texture("Soft"));
}

TEST(ParticleDrawing, KeysStretchAndOrder) {
  ParticleSystem system;
  // The first emitter is plain, the second differs from it by stretch alone, and the third
  // replaces the default colour and size keys and has a palette and alpha blending. Sprites are
  // compared by these positions.
  EffectInstance i = instance_of(R"({"emitters":[
      {"rate":0,"bursts":[{"count":1}],"lifetime":100,"speed":100,"spread":0,"angle":0},
      {"rate":0,"bursts":[{"count":1}],"lifetime":100,"speed":100,"spread":0,"angle":0,"stretch":1},
      {"rate":0,"bursts":[{"count":1}],"lifetime":100,"color":[[0,"#f00"],[0.5,"#f00"],[0.5,"#00f"]],
       "sizeOverLife":[],"palette":["#ffffff80"],"blend":"alpha"}]})");
  i.step(0.0f);
  ASSERT_EQ(i.particles.size(), 3u);
  // With a lifetime of 1 the age is also the fraction of life at which the keys are read.
  for (Particle& p : i.particles) p.lifetime = 1.0f;
  // The instance is copied into the system directly, so no world or store takes part. From here on
  // the copy is the one to change.
  system.instances.emplace(Entity{0, 0}, i);
  ostrel_render::RenderFrame frame;
  // The camera looks along the z axis, so the particles, which fly along x, cross the view at full
  // speed.
  frame.camera.position = {0, 0, 10};
  frame.camera.target = {0, 0, 0};
  // Sets every particle to the given age and draws again. The sprite list is cleared first, as
  // drawing adds to it.
  auto sprites_at = [&](float age) {
    for (Particle& p : system.instances.begin()->second.particles) p.age = age;
    frame.sprites.clear();
    system.draw(frame);
    return frame.sprites;
  };
  auto birth = sprites_at(0.0f);
  ASSERT_EQ(birth.size(), 3u);
  EXPECT_EQ(birth[0].color, (Color{1, 1, 1, 1}));
  EXPECT_EQ(birth[0].blend, ostrel_render::kBlendAdditive);
  EXPECT_EQ(birth[0].width, birth[0].height);
  // 1 m/s across the view at scale 0.01 with stretch 1: twice as wide.
  EXPECT_NEAR(birth[1].width, 2.0f * birth[1].height, 1e-4f);
  // The motion runs along the horizontal of the view, so the stretched sprite needs no turning.
  EXPECT_NEAR(birth[1].rotation, 0.0f, 1e-6f);
  EXPECT_EQ(birth[2].blend, ostrel_render::kBlendAlpha);
  EXPECT_NEAR(birth[2].color.a, 128.0f / 255.0f, 1e-6f);  // the palette alpha halves the key alpha
  EXPECT_EQ(birth[2].color.r, 1.0f);                      // red, green and blue come from the palette
  auto half = sprites_at(0.5f);
  // Halfway between the default keys alpha is midway from 1 to 0, and the size midway from 1 to
  // 0.3, which is 0.65.
  EXPECT_NEAR(half[0].color.a, 0.5f, 1e-6f);
  EXPECT_NEAR(half[0].height, birth[0].height * 0.65f, 1e-5f);
  EXPECT_EQ(half[2].height, birth[2].height);  // no size keys: constant
  auto late = sprites_at(0.9999f);
  // At 0.9999 the default keys leave an alpha of about 0.0001, so the first two sprites are
  // skipped. The third keeps the alpha of its palette to the end.
  EXPECT_EQ(late.size(), 1u);  // faded out below 0.003 alpha; the third has its own keys
}

// Many keys are searched by halving; the answer is the one the walk over
// them gives: the first key from the second on at or past t, blended with
// the key before it.
TEST(ParticleKeys, ManySampleAsTheWalkDoes) {
  std::string keys;
  std::vector<SizeKey> expected;
  for (int k = 0; k < 200; ++k) {
    // Pairs of equal times switch at once; the values zigzag.
    float t = static_cast<float>(k / 2 * 2) / 200.0f;
    float value = static_cast<float>(k % 7) + 1.0f;
    keys += ostrel_log::format("{}[{},{}]", k == 0 ? "" : ",", t, value);
    expected.push_back({t, value});
  }
  // Size and lifetime are 1 so that the age can serve as t. The empty colour list keeps the
  // particle from fading, so a sprite is drawn at each age tested.
  EffectInstance i = instance_of(ostrel_log::format(
      R"({{"emitters":[{{"rate":0,"bursts":[{{"count":1}}],"lifetime":1,"size":1,"color":[],
          "sizeOverLife":[{}]}}]}})",
      keys));
  i.step(0.0f);
  ASSERT_EQ(i.particles.size(), 1u);
  ASSERT_EQ(i.defs->front().size_over_life.size(), 200u);
  ParticleSystem system;
  system.instances.emplace(Entity{0, 0}, i);
  Particle& p = system.instances.begin()->second.particles[0];
  // The reference answer, found by a plain walk from the second key on. A time at or before the
  // first key gives the first value, and one past the last key gives the last.
  auto walk = [&](float t) {
    if (t <= expected[0].t) return expected[0].value;
    for (std::size_t k = 1; k < expected.size(); ++k) {
      if (expected[k].t >= t) {
        float span = expected[k].t - expected[k - 1].t;
        if (span == 0.0f) return expected[k].value;
        return expected[k - 1].value +
               (expected[k].value - expected[k - 1].value) * ((t - expected[k - 1].t) / span);
      }
    }
    return expected.back().value;
  };
  // The times fall on pairs, between them and past the end. At 0.5 the first key of the pair
  // answers, 100 % 7 + 1 = 3. At 0.50001 the blend starts from the second one, 4. At 0.995 the
  // last value holds, 199 % 7 + 1 = 4.
  for (float t : {0.0f, 0.001f, 0.01f, 0.0137f, 0.25f, 0.5f, 0.50001f, 0.77f, 0.99f, 0.995f, 0.9999f}) {
    p.age = t;
    ostrel_render::RenderFrame frame;
    system.draw(frame);
    ASSERT_EQ(frame.sprites.size(), 1u) << t;
    // The comparison is exact, so the search must pick the same two keys and blend them in the
    // same way. Heights are held to at least 1e-4.
    EXPECT_EQ(frame.sprites[0].height, std::max(p.size * walk(t), 1e-4f)) << t;
  }
}

TEST(ParticleKeys, ListsAreCappedWhenRead) {
  std::string size_keys;
  std::string color_keys;
  // Key k has time k, so the time of the last key kept tells which end of the list was cut.
  for (std::size_t k = 0; k < kMaxKeysPerList + 50; ++k) {
    size_keys += ostrel_log::format("{}[{},1]", k == 0 ? "" : ",", k);
    color_keys += ostrel_log::format("{}[{},\"#fff\"]", k == 0 ? "" : ",", k);
  }
  auto defs = defs_of(
      ostrel_log::format(R"({{"emitters":[{{"sizeOverLife":[{}],"color":[{}]}}]}})", size_keys, color_keys));
  ASSERT_EQ(defs->size(), 1u);
  const EmitterDef& d = defs->front();
  // Too many keys shorten the list and the effect still loads, unlike too many emitters, which
  // refuse the file.
  ASSERT_EQ(d.size_over_life.size(), kMaxKeysPerList);
  ASSERT_EQ(d.color.size(), kMaxKeysPerList);
  EXPECT_EQ(d.size_over_life.back().t, static_cast<float>(kMaxKeysPerList - 1));  // the first ones stay
  EXPECT_EQ(d.color.back().t, static_cast<float>(kMaxKeysPerList - 1));
}

}  // namespace
}  // namespace ostrel_scene::particles

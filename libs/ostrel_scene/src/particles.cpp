/*
 * Simulates particle effects on the CPU and turns their live particles into sprites for the
 * renderer. ParticleSystem::update mirrors the emitter components into one EffectInstance per
 * entity, loads definitions and textures, then steps those instances and the detached ones, which
 * all draw on one shared allowance of particles. Within a step an instance first spawns from rates
 * and bursts, then integrates and compacts its particle list. draw only reads that state, so it
 * shows what the last update left. Each instance carries its own random state, seeded from the
 * system's generator, and shares its loaded definitions by pointer.
 */
#include "ostrel_scene/particles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "angles.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_scene/components.hpp"

namespace ostrel_scene::particles {

using ostrel_ecs::Entity;

namespace {

constexpr std::string_view kTarget = "ostrel_scene::particles";
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// Maps a draw in 0..1 onto the range: {2, 6} with u = 0.25 gives 3. A range whose max lies below
// its min also works and runs downwards.
float lerp(Range r, float u) {
  return u * (r.max - r.min) + r.min;
}

float clamp01(float v) {
  return std::min(std::max(v, 0.0f), 1.0f);
}

}  // namespace

// Draws a named sprite as RGBA pixels. An unknown name gives nullopt, which resolve_textures takes
// as the sign to ask the assets for an image.
std::optional<std::vector<std::uint8_t>> builtin_texture(std::string_view name) {
  enum class Pattern { Soft, Dot, Ring, Star, Spark, Smoke, Solid };
  Pattern pattern;
  if (name == "soft") {
    pattern = Pattern::Soft;
  } else if (name == "dot") {
    pattern = Pattern::Dot;
  } else if (name == "ring") {
    pattern = Pattern::Ring;
  } else if (name == "star") {
    pattern = Pattern::Star;
  } else if (name == "spark") {
    pattern = Pattern::Spark;
  } else if (name == "smoke") {
    pattern = Pattern::Smoke;
  } else if (name == "pixel" || name == "square") {
    pattern = Pattern::Solid;
  } else {
    return std::nullopt;
  }
  constexpr std::uint32_t n = kBuiltinTextureSide;
  // Filled with 255 because the loop writes only the fourth byte of each pixel: colour stays white
  // and alpha alone carries the pattern.
  std::vector<std::uint8_t> pixels(std::size_t{n} * n * 4, 255);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t j = 0; j < n; ++j) {
      // Samples sit at pixel centres mapped onto -1..1, which keeps the pattern symmetric. A side
      // of 4 would give -0.75, -0.25, 0.25 and 0.75.
      float y = (static_cast<float>(i) + 0.5f) / static_cast<float>(n) * 2.0f - 1.0f;
      float x = (static_cast<float>(j) + 0.5f) / static_cast<float>(n) * 2.0f - 1.0f;
      float r = std::sqrt(x * x + y * y);
      float a = 1.0f;
      switch (pattern) {
        case Pattern::Soft:
          // Squared falloff: halfway out, at r = 0.5, alpha is 0.25.
          a = clamp01(1.0f - r) * clamp01(1.0f - r);
          break;
        case Pattern::Dot:
          // Full alpha up to r = 0.8, then a short ramp down to zero at r = 0.9 that softens the
          // edge.
          a = clamp01((r - 0.8f) / -0.1f + 1.0f);
          break;
        case Pattern::Ring:
          // Peaks at r = 0.7 and reaches zero 0.15 to either side, at 0.55 and 0.85.
          a = clamp01(std::fabs(r - 0.7f) / -0.15f + 1.0f);
          break;
        case Pattern::Star:
          // x * y is zero on the axes, so the four arms lie along them. In the corners r exceeds
          // 1; without the max, pow would get a negative base with a fractional exponent and
          // return NaN.
          a = std::pow(std::max(1.0f - r, 0.0f) * clamp01(1.0f - 3.0f * std::sqrt(std::fabs(x * y))), 0.8f);
          break;
        case Pattern::Spark:
          // A streak along x: it fades out towards |x| = 1 but is already gone at |y| = 0.25.
          a = std::pow(std::max(1.0f - std::fabs(x), 0.0f) * clamp01(1.0f - 4.0f * std::fabs(y)), 1.5f);
          break;
        case Pattern::Smoke:
          // The two sine terms shift the radius by at most 0.18, which makes the outline uneven.
          // The final factor holds alpha at 0.8 or less.
          a = std::pow(clamp01(1.0f - (r + 0.06f * std::sin(13.0f * x + 5.0f * y) +
                                       0.12f * std::sin(7.0f * x) * std::cos(6.0f * y))),
                       1.2f) *
              0.8f;
          break;
        case Pattern::Solid:
          a = 1.0f;
          break;
      }
      // Limited before the cast, since converting a float outside the byte's range is undefined.
      // The cast truncates: an alpha of 0.25 gives 63.75 and is stored as 63.
      float byte = std::min(std::max(a * 255.0f, 0.0f), 255.0f);
      pixels[(std::size_t{i} * n + j) * 4 + 3] = static_cast<std::uint8_t>(byte);
    }
  }
  return pixels;
}

// One step of a linear congruential generator. The unsigned arithmetic wraps modulo 2^64, and the
// sequence relies on that.
std::uint64_t ParticleSystem::next_seed(std::uint64_t seed) {
  return seed * 6364136223846793005ull + 1442695040888963407ull;
}

// Sets up an instance without definitions. Until attach hands it some, step returns at once, so
// its clock starts only when the effect has loaded.
EffectInstance EffectInstance::fresh(std::string effect, std::uint64_t rng, Vec3 position, float scale) {
  EffectInstance out;
  out.effect = std::move(effect);
  // Zero is a fixed point of the shifts in uniform(): every draw from it would be 0, so it is
  // replaced.
  out.rng = rng == 0 ? 1 : rng;
  out.position = position;
  out.scale = scale;
  return out;
}

// Advances the xorshift state and returns a value in [0, 1). The top 24 bits are kept because a
// float holds that many exactly, so the largest result is 16777215 / 16777216 and never rounds up
// to 1.
float EffectInstance::uniform() {
  std::uint64_t x = rng;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  rng = x;
  return static_cast<float>(x >> 40) * (1.0f / 16777216.0f);
}

// Adds up to n particles for emitter i; defs must be set and emitters sized to match. The number
// and order of uniform() calls decide the outcome for a given seed, so adding or moving a draw
// changes every particle after it.
void EffectInstance::spawn(std::size_t i, std::uint64_t n, std::uint64_t& world_room) {
  const EmitterDef& def = (*defs)[i];
  EmitterState& state = emitters[i];
  float ox = def.offset.x;
  float oy = def.offset.y;
  // Phase of the emitter's own motion, with motion_speed in turns per second: at time 0.25 and
  // speed 1 a circle has made a quarter turn. It is worked out once, so the particles of one call
  // share the same centre.
  float m = time * def.motion_speed * kTwoPi;
  float radius = def.motion_radius;
  if (def.motion_type == "circle") {
    ox += radius * std::cos(m);
    oy += radius * std::sin(m);
  } else if (def.motion_type == "line") {
    ox += radius * std::sin(m);
  } else if (def.motion_type == "figure8") {
    ox += radius * std::sin(m);
    oy += 0.5f * radius * std::sin(2.0f * m);
  }
  for (std::uint64_t k = 0; k < n; ++k) {
    // Tested before the caps, so that an emitter at its own max stops quietly. Only the caps below
    // set capped, which update turns into a warning.
    if (state.live >= def.max) break;
    if (particles.size() >= kMaxParticlesPerInstance || world_room == 0) {
      capped = true;
      break;
    }
    // The shapes lie flat in the XZ plane. A shape name that no branch matches leaves both at
    // zero, and the particle starts at the emitter's centre.
    float sx = 0.0f;
    float sz = 0.0f;
    if (def.shape == "ring") {
      float a = kTwoPi * uniform();
      sx = std::cos(a) * def.radius;
      sz = std::sin(a) * def.radius;
    } else if (def.shape == "rect") {
      float u1 = uniform();
      float u2 = uniform();
      sx = (u1 - 0.5f) * def.width;
      sz = (u2 - 0.5f) * def.height;
    } else if (def.shape == "line") {
      sx = (uniform() - 0.5f) * def.width;
    } else if (def.shape == "circle") {
      float a = kTwoPi * uniform();
      // The square root spreads particles evenly over the disc. A draw of 0.25 lands at half the
      // radius, and the inner half of the radius holds just a quarter of the area.
      float rho = std::sqrt(uniform()) * def.radius;
      sx = rho * std::cos(a);
      sz = rho * std::sin(a);
    }
    Vec3 d;
    if (def.direction == "outward" || def.direction == "inward") {
      float len2 = sx * sx + sz * sz;
      // A particle at the centre has no outward direction, which is the case for every particle of
      // a point emitter. It gets one spread evenly over the sphere, made from a uniform height z
      // and a uniform angle.
      if (len2 > 1e-6f) {
        d = Vec3{sx, 0.0f, sz} / std::sqrt(len2);
      } else {
        float a = kTwoPi * uniform();
        float z = 2.0f * uniform() - 1.0f;
        float rho = std::sqrt(std::max(1.0f - z * z, 0.0f));
        d = Vec3{rho * std::cos(a), z, rho * std::sin(a)};
      }
      if (def.direction == "inward") d = -d;
    } else {
      float alpha = def.angle * kRadiansPerDegree;
      // The angle turns in the XY plane with y negated, as for the offset and gravity: 90 degrees
      // points to -y.
      d = Vec3{std::cos(alpha), -std::sin(alpha), 0.0f};
    }
    // Tilts d by a random angle within a cone. Drawing the cosine uniformly between cos(spread)
    // and 1 covers the cone evenly instead of crowding its axis. A spread of 0 keeps d exactly,
    // and 180 degrees covers the whole sphere.
    float spread = std::min(std::max(def.spread * kRadiansPerDegree, 0.0f), std::numbers::pi_v<float>);
    float cos_theta = 1.0f - (1.0f - std::cos(spread)) * uniform();
    float phi = kTwoPi * uniform();
    float sin_theta = std::sqrt(std::max(1.0f - cos_theta * cos_theta, 0.0f));
    // The helper axis must not be parallel to d, or the cross product would vanish and leave
    // nothing to normalize; near-vertical directions therefore use x instead of y.
    Vec3 h = std::fabs(d.y) < 0.99f ? Vec3{0.0f, 1.0f, 0.0f} : Vec3{1.0f, 0.0f, 0.0f};
    Vec3 b1 = ostrel_math::normalize(ostrel_math::cross(d, h));
    Vec3 b2 = ostrel_math::cross(b1, d);
    Vec3 direction = d * cos_theta + (b1 * std::cos(phi) + b2 * std::sin(phi)) * sin_theta;
    float speed_value = lerp(def.speed, uniform());
    Particle p;
    p.emitter = i;
    if (!def.palette.empty()) {
      auto count = static_cast<float>(def.palette.size());
      // Three entries and a draw of 0.5 give floor(1.5) = 1. The min keeps the index inside the
      // palette whatever the rounding.
      std::size_t index =
          std::min(static_cast<std::size_t>(std::floor(count * uniform())), def.palette.size() - 1);
      p.has_color = true;
      p.color = def.palette[index];
    }
    // The lower limit keeps the division by lifetime in draw well defined.
    p.lifetime = std::max(lerp(def.lifetime, uniform()), 0.01f);
    p.size = lerp(def.size, uniform()) * scale;
    p.rotation = lerp(def.rotation, uniform()) * kRadiansPerDegree;
    p.spin = lerp(def.spin, uniform()) * kRadiansPerDegree;
    // Particles live in world space from here on: moving the instance later shifts only where new
    // ones start, so a moving emitter leaves a trail.
    p.position = position + Vec3{ox + sx, -oy, sz} * scale;
    p.velocity = direction * scale * speed_value;
    p.age = 0.0f;
    particles.push_back(p);
    // Both counts move with the list. live is lowered again in step when a particle dies, while
    // world_room is shared with the instances stepped after this one.
    ++state.live;
    --world_room;
  }
}

// Moves one particle by d seconds and returns false once its life is over, which tells step to
// drop it. Velocity is updated before position, so gravity already counts in the same step.
bool integrate(Particle& p, float d, const EmitterDef& def, float scale) {
  p.age += d;
  if (p.age >= p.lifetime) return false;
  p.velocity += Vec3{def.gravity.x, -def.gravity.y, 0.0f} * scale * d;
  // Limited at zero so that strong drag stops a particle instead of turning it round: drag 20 with
  // d = 0.1 would otherwise give a factor of -1.
  if (def.drag > 0.0f) p.velocity *= std::max(1.0f - def.drag * d, 0.0f);
  p.position += p.velocity * d;
  p.rotation += p.spin * d;
  return true;
}

// Advances the clock, spawns, then moves and compacts. Pausing stops only the spawning: time runs
// on and live particles finish their lives.
void EffectInstance::step(float dt, std::uint64_t& world_room) {
  if (!defs) return;
  const EffectDefs& list = *defs;
  // Holds on the first step with definitions and whenever their number changes. The loops below
  // index emitters and fired by the definitions, so the sizes must agree first. Disabled emitters
  // start out finished.
  if (emitters.size() != list.size()) {
    emitters.clear();
    emitters.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      emitters[i].fired.assign(list[i].bursts.size(), false);
      emitters[i].finished = !list[i].enabled;
    }
    // Particles kept across a rebuild still count against their emitter.
    for (const Particle& p : particles) {
      if (p.emitter < emitters.size()) ++emitters[p.emitter].live;
    }
  }
  // Time is limited before speed is applied: after a stall of 2 seconds an instance at speed 1
  // advances by only 0.1.
  float d = std::min(std::max(dt, 0.0f), 0.1f) * speed;
  time += d;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const EmitterDef& def = list[i];
    EmitterState& state = emitters[i];
    if (state.finished || !playing) continue;
    float w = time;
    if (def.duration > 0.0f) {
      // Time within the current cycle. With duration 2, time 5 and cycle still 0, w is 5; the
      // branch below moves cycle to 2 and w becomes 1.
      w = time - static_cast<float>(state.cycle) * def.duration;
      if (w >= def.duration) {
        if (!def.loop) {
          // Ends the emission only; particles already in flight live on.
          state.finished = true;
          continue;
        }
        float cycles = time / def.duration;
        // Converting a float beyond the integer's range is undefined, so large values are limited
        // first. NaN fails both comparisons and gives 0.
        state.cycle = cycles >= 4294967296.0f ? std::numeric_limits<std::uint32_t>::max()
                      : cycles > 0.0f         ? static_cast<std::uint32_t>(cycles)
                                              : 0;
        std::fill(state.fired.begin(), state.fired.end(), false);
        w = time - static_cast<float>(state.cycle) * def.duration;
      }
    }
    // The fraction carries over between steps. A rate of 10 with d = 0.016 adds 0.16 a step, so
    // the seventh step reaches 1.12, spawns one particle and keeps 0.12.
    state.accumulator += def.rate * d;
    float n = std::floor(state.accumulator);
    state.accumulator -= n;
    if (n > 0.0f) {
      // The whole part has already left the accumulator, so particles refused by a cap are lost
      // rather than made up later.
      spawn(i, n >= 4294967296.0f ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint64_t>(n),
            world_room);
    }
    for (std::size_t b = 0; b < def.bursts.size(); ++b) {
      // Each burst fires once per cycle, in the first step that reaches its time. The negated
      // comparison also holds back a burst when either side is NaN.
      if (state.fired[b] || !(def.bursts[b].at <= w)) continue;
      state.fired[b] = true;
      spawn(i, def.bursts[b].count, world_room);
    }
    // With neither a duration nor a rate, bursts are all there is, so the emitter ends once they
    // have fired. One without bursts ends at once, as all_of is true for an empty list.
    if (def.duration <= 0.0f && def.rate <= 0.0f &&
        std::all_of(state.fired.begin(), state.fired.end(), [](bool f) { return f; })) {
      state.finished = true;
    }
  }
  // Compacts in place and keeps the order. Particles spawned above are integrated here too, so
  // they are already d seconds old when first drawn.
  std::size_t kept = 0;
  for (std::size_t k = 0; k < particles.size(); ++k) {
    Particle& p = particles[k];
    // An index beyond the definitions can remain after a shorter list was attached; such particles
    // are dropped.
    const EmitterDef* def = p.emitter < list.size() ? &list[p.emitter] : nullptr;
    if (!def || !integrate(p, d, *def, scale)) {
      if (p.emitter < emitters.size() && emitters[p.emitter].live > 0) --emitters[p.emitter].live;
      continue;
    }
    if (kept != k) particles[kept] = p;
    ++kept;
  }
  particles.resize(kept);
}

// Starts an effect bound to no entity. update removes it once its emitters have finished and its
// last particle is gone, so a looping emitter keeps it alive.
void ParticleSystem::spawn_detached(std::string_view effect, Vec3 position, float scale, float speed) {
  seed = next_seed(seed);
  EffectInstance instance = EffectInstance::fresh(std::string(effect), seed, position, scale);
  instance.speed = speed;
  detached.push_back(std::move(instance));
}

// Returns false while an image is still loading, which keeps the effect on unresolved_. A failure
// is stored as nullopt and counts as settled, so it is not tried again.
bool ParticleSystem::resolve_textures(const EffectDefs& defs, assets::Assets& assets,
                                      ostrel_render::Renderer& renderer) {
  bool complete = true;
  for (const EmitterDef& def : defs) {
    const std::string& name = def.texture;
    if (textures.contains(name)) continue;
    if (auto pixels = builtin_texture(name)) {
      auto made = renderer.create_texture(kBuiltinTextureSide, kBuiltinTextureSide, *pixels, false);
      if (made) {
        // "pixel" and "square" have identical pixels; they differ only in this setting.
        renderer.set_texture_nearest(*made, name == "pixel");
        textures.emplace(name, *made);
      } else {
        textures.emplace(name, std::nullopt);
      }
      continue;
    }
    // Different names can lead to the same key. The second cache lets them share one texture
    // instead of uploading the image again.
    std::string key = assets::image_key(name);
    if (auto shared = image_textures_.find(key); shared != image_textures_.end()) {
      textures.emplace(name, shared->second);
      continue;
    }
    auto image = assets.image(name);
    if (std::holds_alternative<assets::NotYet>(image)) {
      complete = false;
      continue;
    }
    std::optional<ostrel_render::TextureId> texture;
    if (auto* ready = std::get_if<assets::Ready<std::shared_ptr<const ostrel_assets::Image>>>(&image)) {
      const ostrel_assets::Image& img = *ready->value;
      auto made = renderer.create_texture(img.width, img.height, img.pixels, true);
      if (made) texture = *made;
    }
    image_textures_.emplace(std::move(key), texture);
    textures.emplace(name, texture);
  }
  return complete;
}

void ParticleSystem::attach(const std::string& name, const std::shared_ptr<const EffectDefs>& defs) {
  for (auto& [entity, instance] : instances) {
    if (instance.effect == name) instance.defs = defs;
  }
  for (EffectInstance& instance : detached) {
    if (instance.effect == name) instance.defs = defs;
  }
}

// Fetches definitions for instances that have none. A name absent from effects is asked for again
// on the next update; a null entry marks a lasting failure, so its error is logged once.
void ParticleSystem::load_definitions(assets::Assets& assets, ostrel_render::Renderer& renderer) {
  auto load = [&](const std::string& name) {
    if (auto found = effects.find(name); found != effects.end()) {
      // The name is known: loaded (handed out below) or failed for good.
      if (found->second) attach(name, found->second);
      return;
    }
    auto doc = assets.json(name);
    if (std::holds_alternative<assets::NotYet>(doc)) return;
    if (std::holds_alternative<assets::Failed>(doc)) {
      effects.emplace(name, nullptr);
      return;
    }
    auto read = read_effect(std::get<assets::Ready<ostrel_json::Json>>(doc).value);
    if (!read) {
      ostrel_log::log::error(kTarget, "{}: {}", name, read.error());
      effects.emplace(name, nullptr);
      return;
    }
    auto defs = std::make_shared<const EffectDefs>(std::move(*read));
    // Must be stored before the name goes onto unresolved_, because update looks those names up
    // with effects.at, which throws for an unknown one.
    effects.emplace(name, defs);
    if (!resolve_textures(*defs, assets, renderer)) unresolved_.push_back(name);
    attach(name, defs);
  };
  // Attaching only hands out definitions, so the instances can be walked
  // while it happens.
  for (auto& [entity, instance] : instances) {
    if (!instance.defs) load(instance.effect);
  }
  for (EffectInstance& instance : detached) {
    if (!instance.defs) load(instance.effect);
  }
}

void ParticleSystem::update(ostrel_ecs::World& world, const transforms::TransformCache& transforms,
                            assets::Assets& assets, ostrel_render::Renderer& renderer, float dt) {
  time += static_cast<double>(dt);
  // The listing reuses its records, so that a steady frame allocates nothing.
  listed_count_ = 0;
  world.query<const ParticleEmitter&>().for_each([&](Entity e, const ParticleEmitter& emitter) {
    if (listed_count_ == listed_.size()) listed_.emplace_back();
    Listed& item = listed_[listed_count_++];
    item.entity = e;
    item.effect.assign(emitter.effect);
    item.playing = emitter.playing;
    item.scale = emitter.scale;
    item.speed = emitter.speed;
  });
  // Records past listed_count_ are leftovers of a fuller frame. The span is taken after the query
  // because emplace_back may move the storage.
  std::span<const Listed> listed(listed_.data(), listed_count_);

  // Drop the instances of entities that no longer have an emitter.
  listed_bits_.clear();
  for (const Listed& item : listed) listed_bits_.push_back(item.entity.to_bits());
  std::sort(listed_bits_.begin(), listed_bits_.end());
  for (auto it = instances.begin(); it != instances.end();) {
    bool kept = std::binary_search(listed_bits_.begin(), listed_bits_.end(), it->first.to_bits());
    it = kept ? std::next(it) : instances.erase(it);
  }

  for (const Listed& item : listed) {
    Vec3 position{};
    if (auto m = transforms.world_matrix(item.entity)) position = m->cols[3].xyz();
    // Advances for every listed emitter, whether or not an instance is made, so a new instance's
    // seed depends on how many updates came before.
    seed = next_seed(seed);
    auto found = instances.find(item.entity);
    if (found == instances.end()) {
      found = instances.emplace(item.entity, EffectInstance::fresh(item.effect, seed, position, item.scale))
                  .first;
    } else if (found->second.effect != item.effect) {
      // A changed effect name starts over: the old particles vanish and the clock returns to its
      // start.
      found->second = EffectInstance::fresh(item.effect, seed, position, item.scale);
    }
    EffectInstance& instance = found->second;
    instance.position = position;
    instance.playing = item.playing;
    instance.scale = item.scale;
    instance.speed = item.speed;
  }

  // Runs after the instances are made and before they step, so an effect that is already loaded
  // plays in the update that first lists it.
  load_definitions(assets, renderer);
  // Image textures that answered "not yet" are asked for again until they
  // load or fail; otherwise their sprites would never get them.
  if (!unresolved_.empty()) {
    std::erase_if(unresolved_, [&](const std::string& name) {
      const auto& defs = effects.at(name);
      return !defs || resolve_textures(*defs, assets, renderer);
    });
  }

  // Room left under the world's cap; particles that die in this update
  // make room from the next one on.
  std::uint64_t live = 0;
  for (const auto& [entity, instance] : instances) live += instance.particles.size();
  for (const EffectInstance& instance : detached) live += instance.particles.size();
  // The comparison guards the unsigned subtraction, which would otherwise wrap round to a huge
  // allowance.
  std::uint64_t room = live < kMaxParticlesPerWorld ? kMaxParticlesPerWorld - live : 0;
  // room is captured by reference and shrinks as instances spawn, so those stepped first are
  // served first. The warnings are logged once for the world and once per effect name.
  auto step = [&](EffectInstance& instance) {
    instance.capped = false;
    instance.step(dt, room);
    if (!instance.capped) return;
    if (room == 0) {
      if (!warned_world_cap_) {
        warned_world_cap_ = true;
        ostrel_log::log::warn(kTarget,
                              "{}: the world holds its most live particles ({}); new ones are dropped",
                              instance.effect, kMaxParticlesPerWorld);
      }
    } else if (std::find(warned_instance_cap_.begin(), warned_instance_cap_.end(), instance.effect) ==
               warned_instance_cap_.end()) {
      warned_instance_cap_.push_back(instance.effect);
      ostrel_log::log::warn(kTarget,
                            "{}: an instance holds its most live particles ({}); new ones are dropped",
                            instance.effect, kMaxParticlesPerInstance);
    }
  };
  for (auto& [entity, instance] : instances) step(instance);
  for (EffectInstance& instance : detached) step(instance);

  // Without definitions an instance stays while its effect may still load and goes once the load
  // has failed. With them it goes when nothing is alive and no emitter can spawn again.
  std::erase_if(detached, [&](const EffectInstance& instance) {
    if (!instance.defs) {
      auto found = effects.find(instance.effect);
      return found != effects.end() && !found->second;
    }
    if (!instance.particles.empty()) return false;
    if (instance.emitters.size() != instance.defs->size()) return instance.defs->empty();
    return std::all_of(instance.emitters.begin(), instance.emitters.end(),
                       [](const EmitterState& s) { return s.finished; });
  });
}

namespace {

// Keys are in ascending t, as the files write them: the first key from the
// second on whose t is at least t is found by halving, not by a walk.
template <class Key, class Value, class Get>
Value sample_keys(const std::vector<Key>& keys, float t, Value none, Get get) {
  if (keys.empty()) return none;
  if (t <= keys[0].t) return get(keys[0]);
  // Every comparison with NaN is false, so the search would stop at its first candidate and blend
  // with NaN.
  if (std::isnan(t)) return get(keys.back());
  auto found =
      std::lower_bound(keys.begin() + 1, keys.end(), t, [](const Key& k, float at) { return k.t < at; });
  if (found == keys.end()) return get(keys.back());
  const Key& a = *(found - 1);
  const Key& b = *found;
  float span = b.t - a.t;
  if (span == 0.0f) return get(b);
  // Keys at t = 0 and 0.5 with values 1 and 3 give f = 0.5 and a result of 2 for t = 0.25.
  float f = (t - a.t) / span;
  return get(a) + (get(b) - get(a)) * f;
}

// Returns zero for a vector too short to have a direction, such as when the camera's target is its
// own position.
Vec3 normalized_or_zero(Vec3 v) {
  float length = ostrel_math::length(v);
  return length > 1e-12f ? v / length : Vec3{};
}

}  // namespace

// Appends to frame.sprites without clearing it. The camera axes r and u serve only to measure
// velocity on the screen for stretched particles.
void ParticleSystem::draw(ostrel_render::RenderFrame& frame) const {
  const ostrel_render::Camera& camera = frame.camera;
  Vec3 f = normalized_or_zero(camera.target - camera.position);
  Vec3 r = normalized_or_zero(ostrel_math::cross(f, camera.up));
  Vec3 u = ostrel_math::cross(r, f);
  auto draw_instance = [&](const EffectInstance& instance) {
    if (!instance.defs) return;
    const EffectDefs& defs = *instance.defs;
    for (const Particle& p : instance.particles) {
      if (p.emitter >= defs.size()) continue;
      const EmitterDef& def = defs[p.emitter];
      float t = p.age / p.lifetime;
      Color color =
          sample_keys(def.color, t, Color{1.0f, 1.0f, 1.0f, 1.0f}, [](const ColorKey& k) { return k.color; });
      if (p.has_color) {
        // The palette replaces the gradient's colour, but the alphas multiply, so a fade still
        // applies: 0.5 times 0.4 gives 0.2.
        color = Color{p.color.r, p.color.g, p.color.b, color.a * p.color.a};
      }
      if (color.a <= 0.003f) continue;
      float factor = sample_keys(def.size_over_life, t, 1.0f, [](const SizeKey& k) { return k.value; });
      float height = std::max(p.size * factor, 1e-4f);
      float width = height;
      float rotation = p.rotation;
      if (def.stretch > 0.0f) {
        float vx = ostrel_math::dot(p.velocity, r);
        float vy = ostrel_math::dot(p.velocity, u);
        rotation = -std::atan2(vy, vx);
        // Widens the sprite along its motion on the screen. Velocity and height both carry the
        // instance's scale, so one is divided out. Stretch 50, screen speed 4 and scale 2 give a
        // factor of 2.
        width =
            (def.stretch * std::sqrt(vx * vx + vy * vy) / std::max(instance.scale, 1e-6f) / 100.0f + 1.0f) *
            height;
      }
      // Written as a negation so that a NaN width is skipped too.
      if (!(width > 0.0f)) continue;
      ostrel_render::Sprite sprite;
      // A texture still loading has no entry yet; the particle is drawn all the same, with the
      // sprite's default.
      if (auto found = textures.find(def.texture); found != textures.end()) sprite.texture = found->second;
      sprite.position = p.position;
      sprite.width = width;
      sprite.height = height;
      sprite.rotation = rotation;
      sprite.color = Color{color.r, color.g, color.b, std::min(color.a, 1.0f)};
      sprite.blend = def.additive ? ostrel_render::kBlendAdditive : ostrel_render::kBlendAlpha;
      frame.sprites.push_back(sprite);
    }
  };
  for (const auto& [entity, instance] : instances) draw_instance(instance);
  for (const EffectInstance& instance : detached) draw_instance(instance);
}

}  // namespace ostrel_scene::particles

#pragma once
// Particles: the ParticleEmitter component, effect files of emitters, one
// effect instance per entity with a ParticleEmitter (and detached ones at
// fixed places), their particles spawned, moved and aged by the scaled dt
// and drawn as camera-facing sprites.
//
// Effect files are JSON with an "emitters" array. Lengths are in effect
// units, turned into metres by the component's scale; the file's 2D frame
// has x to the right and y downward, mapped onto world +X and -Y.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel_ecs/component.hpp"
#include "ostrel_ecs/entity.hpp"
#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/result.hpp"
#include "ostrel_math/math.hpp"
#include "ostrel_render/frame.hpp"
#include "ostrel_render/renderer.hpp"
#include "ostrel_scene/assets.hpp"
#include "ostrel_scene/transforms.hpp"

namespace ostrel_scene::particles {

using ostrel_math::Color;
using ostrel_math::Vec2;
using ostrel_math::Vec3;

// Which effect file an entity plays.
struct ParticleEmitter {
  std::string effect;  // the asset path of a ".particles" file
  bool playing = true;
  float scale = 0.01f;  // the effect's size factor
  float speed = 1.0f;   // multiplies the effect's time step

  static ostrel_log::Result<> from_json(ParticleEmitter& value, const ostrel_json::Json& json,
                                        const ostrel_ecs::EntityIdMap* ids);
};

// The seed generator's state at creation.
inline constexpr std::uint64_t kInitialSeed = 0x2545F4914F6CDD1Dull;
// The most live particles one emitter may have, whatever its file asks.
inline constexpr std::uint64_t kMaxParticlesPerEmitter = 100000;
// The most emitters one effect file may list.
inline constexpr std::size_t kMaxEmittersPerEffect = 256;
// The most live particles one instance may have, over all its emitters.
inline constexpr std::uint64_t kMaxParticlesPerInstance = 100000;
// The most live particles of every instance together.
inline constexpr std::uint64_t kMaxParticlesPerWorld = 250000;
// The most size keys, and colour keys, one emitter keeps; later ones are
// skipped.
inline constexpr std::size_t kMaxKeysPerList = 256;
// The side of the built-in particle textures.
inline constexpr std::uint32_t kBuiltinTextureSide = 64;

struct Burst {
  float at = 0.0f;  // seconds into the emitter's cycle
  std::uint32_t count = 10;
};

struct SizeKey {
  float t = 0.0f;
  float value = 1.0f;
};

struct ColorKey {
  float t = 0.0f;
  Color color{1.0f, 1.0f, 1.0f, 1.0f};
};

// min then max; nothing requires min <= max.
struct Range {
  float min = 0.0f;
  float max = 0.0f;
};

struct EmitterDef {
  bool enabled = true;
  Vec2 offset{0.0f, 0.0f};
  std::string shape = "point";
  float radius = 10.0f;
  float width = 40.0f;
  float height = 40.0f;
  float rate = 40.0f;
  std::vector<Burst> bursts;
  float duration = 0.0f;
  bool loop = true;
  Range lifetime{0.6f, 1.2f};
  Range speed{40.0f, 90.0f};
  float angle = -90.0f;
  float spread = 20.0f;
  Vec2 gravity{0.0f, 0.0f};
  float drag = 0.0f;
  Range size{10.0f, 16.0f};
  std::vector<SizeKey> size_over_life{{0.0f, 1.0f}, {1.0f, 0.3f}};
  std::vector<ColorKey> color{{0.0f, {1.0f, 1.0f, 1.0f, 1.0f}}, {1.0f, {1.0f, 1.0f, 1.0f, 0.0f}}};
  std::vector<Color> palette;
  Range spin{0.0f, 0.0f};
  Range rotation{0.0f, 0.0f};
  std::string direction = "angle";
  std::string texture = "soft";
  bool additive = true;
  float stretch = 0.0f;
  std::uint64_t max = 600;
  std::string motion_type = "none";
  float motion_radius = 60.0f;
  float motion_speed = 1.0f;
};

using EffectDefs = std::vector<EmitterDef>;

// One element of "emitters"; never fails: every missing or ill-formed value
// takes its default.
EmitterDef read_emitter(const ostrel_json::Json& value);
std::vector<Burst> read_bursts(const ostrel_json::Json::Array& items);
// "#rgb", "#rrggbb" or "#rrggbbaa" (any number of leading "#", then one
// "+" allowed, white space around it), sRGB converted to linear; alpha
// stays linear. The components' hex reader with the short form added.
std::optional<Color> parse_hex_color(std::string_view text);
// The emitters of a whole effect document; one listing more than
// kMaxEmittersPerEffect is refused.
ostrel_log::Result<EffectDefs> read_effect(const ostrel_json::Json& document);

// The 64 x 64 RGBA pixels of a built-in particle texture ("dot", "soft",
// "star", "ring", "spark", "smoke", "pixel", "square"); none for other names.
std::optional<std::vector<std::uint8_t>> builtin_texture(std::string_view name);

struct EmitterState {
  std::vector<bool> fired;  // per burst
  float accumulator = 0.0f;
  std::uint32_t cycle = 0;
  bool finished = false;
  std::uint64_t live = 0;  // live particles of this emitter
};

struct Particle {
  std::uint64_t emitter = 0;
  bool has_color = false;
  Color color{1.0f, 1.0f, 1.0f, 1.0f};
  Vec3 position;
  Vec3 velocity;
  float age = 0.0f;
  float lifetime = 1.0f;
  float size = 1.0f;
  float rotation = 0.0f;
  float spin = 0.0f;
};

struct EffectInstance {
  std::string effect;
  std::vector<Particle> particles;
  std::vector<EmitterState> emitters;
  std::shared_ptr<const EffectDefs> defs;
  std::uint64_t rng = 1;
  float time = 0.0f;
  Vec3 position;
  float scale = 0.01f;
  float speed = 1.0f;
  bool playing = true;
  // Set by a spawn that the instance's or the world's cap cut short.
  bool capped = false;

  // A fresh instance of an effect; rng 0 becomes 1.
  static EffectInstance fresh(std::string effect, std::uint64_t rng, Vec3 position, float scale);

  // Advances by dt (held to 0..0.1 s, times speed): spawns by rate and
  // bursts, then moves and ages the particles. world_room is how many
  // particles the world may still take; each spawn uses one.
  void step(float dt, std::uint64_t& world_room);
  void step(float dt) {
    std::uint64_t room = kMaxParticlesPerWorld;
    step(dt, room);
  }
  // Spawns up to n particles of emitter i, stopping at the emitter's cap,
  // the instance's cap or when world_room runs out.
  void spawn(std::size_t i, std::uint64_t n, std::uint64_t& world_room);
  // The next uniform number in [0, 1).
  float uniform();
};

// Steps a particle by d; false when it died.
bool integrate(Particle& particle, float d, const EmitterDef& def, float scale);

// The entity-keyed instances are kept in the order of the entity's value.
struct EntityOrder {
  bool operator()(ostrel_ecs::Entity a, ostrel_ecs::Entity b) const { return a.to_bits() < b.to_bits(); }
};

class ParticleSystem {
 public:
  ParticleSystem() = default;
  ParticleSystem(ParticleSystem&&) noexcept = default;
  ParticleSystem& operator=(ParticleSystem&&) noexcept = default;

  std::vector<EffectInstance> detached;
  // Effect file name to its emitters; none records a failed file.
  std::unordered_map<std::string, std::shared_ptr<const EffectDefs>> effects;
  // Texture name to its texture; none records one that failed.
  std::unordered_map<std::string, std::optional<ostrel_render::TextureId>> textures;
  std::map<ostrel_ecs::Entity, EffectInstance, EntityOrder> instances;
  std::uint64_t seed = kInitialSeed;
  double time = 0.0;  // seconds advanced in total

  // Loads the effects of ParticleEmitter entities and advances their
  // particles by dt (0 while paused).
  void update(ostrel_ecs::World& world, const transforms::TransformCache& transforms, assets::Assets& assets,
              ostrel_render::Renderer& renderer, float dt);
  // Appends every live particle as a sprite facing the frame's camera.
  void draw(ostrel_render::RenderFrame& frame) const;

  // Starts an effect at a fixed place, belonging to no entity; it is
  // removed once it has finished or its file failed.
  void spawn_detached(std::string_view effect, Vec3 position, float scale = 0.01f, float speed = 1.0f);

  // The seed generator's step.
  static std::uint64_t next_seed(std::uint64_t seed);

 private:
  struct Listed {
    ostrel_ecs::Entity entity;
    std::string effect;
    bool playing = true;
    float scale = 0.01f;
    float speed = 1.0f;
  };
  void load_definitions(assets::Assets& assets, ostrel_render::Renderer& renderer);
  void attach(const std::string& name, const std::shared_ptr<const EffectDefs>& defs);
  // False while an image texture waits for its file.
  bool resolve_textures(const EffectDefs& defs, assets::Assets& assets, ostrel_render::Renderer& renderer);

  std::vector<Listed> listed_;  // reused every update
  std::size_t listed_count_ = 0;
  std::vector<std::uint64_t> listed_bits_;
  // Effects already warned about for reaching a particle cap.
  std::vector<std::string> warned_instance_cap_;
  bool warned_world_cap_ = false;
  // The textures of images by the store's name of each, so that names
  // spelling one image differently share its texture.
  std::unordered_map<std::string, std::optional<ostrel_render::TextureId>> image_textures_;
  // Effects whose image textures still wait for their files.
  std::vector<std::string> unresolved_;
};

}  // namespace ostrel_scene::particles

template <>
struct ostrel_ecs::Component<ostrel_scene::particles::ParticleEmitter> {
  using T = ostrel_scene::particles::ParticleEmitter;
  static constexpr std::string_view path = "ostrel_scene::particles::ParticleEmitter";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      field<&T::effect>("effect"),
      field<&T::playing>("playing"),
      field<&T::scale>("scale"),
      field<&T::speed>("speed"),
  };
};

#pragma once
// The particle emitter component: which effect file an entity plays.

#include <string>
#include <string_view>

#include "ostrel_ecs/component.hpp"
#include "ostrel_ecs/entity.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/result.hpp"

namespace ostrel_scene::particles {

struct ParticleEmitter {
  std::string effect;  // the asset path of a ".particles" file
  bool playing = true;
  float scale = 0.01f;  // the effect's size factor
  float speed = 1.0f;   // multiplies the effect's time step

  static ostrel_log::Result<> from_json(ParticleEmitter& value, const ostrel_json::Json& json,
                                        const ostrel_ecs::EntityIdMap* ids);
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

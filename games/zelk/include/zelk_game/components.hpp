#pragma once
// The game's own component types: three motions that move an entity every
// fixed step, and three markers that tag what a world builder made, so that
// the builder can remove exactly its own entities before it builds again.
// All six are saved to scene files.

#include <string_view>

#include "ostrel_ecs/component.hpp"
#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/result.hpp"
#include "ostrel_math/math.hpp"

namespace zelk_game {

using ostrel_ecs::EntityIdMap;
using ostrel_json::Json;
using ostrel_log::Result;
using ostrel_math::Vec3;

// A steady turn about a world axis.
struct Spin {
  Vec3 axis{0.0f, 1.0f, 0.0f};  // normalised when used, not when stored
  float rate = 1.0f;            // radians per second

  static Result<> from_json(Spin& value, const Json& json, const EntityIdMap* ids);
};

// An up-and-down motion; only the entity's height is written.
struct Bob {
  float base = 0.0f;    // metres
  float height = 0.4f;  // amplitude, metres
  float speed = 1.7f;   // angular frequency, radians per second
  float phase = 0.0f;   // radians

  static Result<> from_json(Bob& value, const Json& json, const EntityIdMap* ids);
};

// A back-and-forth motion along a line.
struct Slide {
  Vec3 origin;                  // the centre, a world position
  Vec3 axis{1.0f, 0.0f, 0.0f};  // used as given: its length scales the travel
  float distance = 4.0f;        // amplitude along axis, metres
  float speed = 0.5f;           // angular frequency, radians per second

  static Result<> from_json(Slide& value, const Json& json, const EntityIdMap* ids);
};

// What the yard builder made.
struct YardPiece {
  static Result<> from_json(YardPiece& value, const Json& json, const EntityIdMap* ids);
};

// What the rock scatter made.
struct ThrownPiece {
  static Result<> from_json(ThrownPiece& value, const Json& json, const EntityIdMap* ids);
};

// The playground's pieces and every joint entity the game makes.
struct JointPiece {
  static Result<> from_json(JointPiece& value, const Json& json, const EntityIdMap* ids);
};

// Registers Spin, Bob, Slide, YardPiece, ThrownPiece and JointPiece, in this
// order, after the scene's types. Types registered already keep their
// entries.
void register_components(ostrel_ecs::World& world);

// Turns every Spin entity about its world axis by rate * dt. An axis of zero
// or non-finite length leaves the rotation as it is.
void spin_system(ostrel_ecs::World& world, float dt);
// Sets the height of every Bob entity for the simulated time t.
void bob_system(ostrel_ecs::World& world, float t);
// Sets the position of every Slide entity for the simulated time t.
void slide_system(ostrel_ecs::World& world, float t);

}  // namespace zelk_game

template <>
struct ostrel_ecs::Component<zelk_game::Spin> {
  using T = zelk_game::Spin;
  static constexpr std::string_view path = "zelk_game::Spin";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {field<&T::axis>("axis"), field<&T::rate>("rate")};
};

template <>
struct ostrel_ecs::Component<zelk_game::Bob> {
  using T = zelk_game::Bob;
  static constexpr std::string_view path = "zelk_game::Bob";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      field<&T::base>("base"),
      field<&T::height>("height"),
      field<&T::speed>("speed"),
      field<&T::phase>("phase"),
  };
};

template <>
struct ostrel_ecs::Component<zelk_game::Slide> {
  using T = zelk_game::Slide;
  static constexpr std::string_view path = "zelk_game::Slide";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      field<&T::origin>("origin"),
      field<&T::axis>("axis"),
      field<&T::distance>("distance"),
      field<&T::speed>("speed"),
  };
};

template <>
struct ostrel_ecs::Component<zelk_game::YardPiece> {
  static constexpr std::string_view path = "zelk_game::YardPiece";
  static constexpr bool saved = true;
};

template <>
struct ostrel_ecs::Component<zelk_game::ThrownPiece> {
  static constexpr std::string_view path = "zelk_game::ThrownPiece";
  static constexpr bool saved = true;
};

template <>
struct ostrel_ecs::Component<zelk_game::JointPiece> {
  static constexpr std::string_view path = "zelk_game::JointPiece";
  static constexpr bool saved = true;
};

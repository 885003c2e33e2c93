// The game's share of every fixed step: the motion systems, the sensor pad,
// and the walking character's velocity, jump, respawn and facing.

#include <algorithm>
#include <cmath>

#include "build.hpp"
#include "zelk_game/components.hpp"
#include "zelk_game/lib.hpp"

namespace zelk_game {

using namespace build;
using ostrel_scene::physics::Character;
using ostrel_scene::physics::SceneEventKind;

namespace {

constexpr float kWalkSpeed = 4.5f;
constexpr float kSprintSpeed = 8.0f;
constexpr float kGroundAccel = 60.0f;
constexpr float kAirAccel = 12.0f;
constexpr float kJumpSpeed = 6.0f;
constexpr float kRespawnBelow = -20.0f;
constexpr Vec3 kRespawnAt{44.0f, 0.0f, 9.0f};
constexpr Color kPadGlowOccupied{0.06254994f, 0.5100776f, 0.8f, 1.0f};
constexpr Color kPadGlowEmpty{0.0f, 0.0f, 0.0f, 1.0f};

// Bodies overlapping the pad now, from the world's trigger pairs: a shot
// removed while inside raises no leave event, so the events alone would leave
// the pad glowing while empty. Until the pad has a body the count follows the
// pad's enter and leave events.
std::uint32_t count_pad_contacts(ostrel_app::AppContext& app, Entity pad, std::uint32_t count) {
  const ostrel_physics::PhysicsWorld& physics = app.physics.world;
  if (auto link = app.world.get<ostrel_scene::physics::PhysicsBody>(pad); link && physics.body(link->body)) {
    std::uint32_t index = link->body.index;
    auto inside = std::count_if(physics.trigger_pairs.begin(), physics.trigger_pairs.end(),
                                [index](const ostrel_physics::BodyPair& p) { return p.first == index; });
    return static_cast<std::uint32_t>(inside);
  }
  for (const ostrel_scene::physics::SceneEvent& e : app.physics.events) {
    if (e.a != pad) continue;
    if (e.kind == SceneEventKind::TriggerEntered) ++count;
    if (e.kind == SceneEventKind::TriggerLeft && count > 0) --count;
  }
  return count;
}

}  // namespace

void GameState::fixed_update(ostrel_app::AppContext& app) {
  ostrel_ecs::World& world = app.world;
  const float dt = app.fixed_dt;
  const float t = static_cast<float>(app.elapsed);
  spin_system(world, dt);
  bob_system(world, t);
  slide_system(world, t);

  // The pad counts from the trigger pairs the physics world holds now, not
  // from enter/leave events alone: a shot removed while inside raises no
  // leave event, and the pad would glow while empty.
  pad_contacts = count_pad_contacts(app, pad, pad_contacts);
  if (auto glow = world.get_mut<Tint>(pad)) glow->glow = pad_contacts > 0 ? kPadGlowOccupied : kPadGlowEmpty;

  if (!character) return;
  const Entity root = *character;
  Vec3 input = walk ? walk_input : Vec3{};
  float speed = sprint ? kSprintSpeed : kWalkSpeed;
  jump_buffer = std::max(jump_buffer - dt, 0.0f);
  if (auto c = world.get_mut<Character>(root)) {
    bool grounded = c->controller && c->controller->grounded;
    float accel = grounded ? kGroundAccel : kAirAccel;
    float dx = input.x * speed - c->velocity.x;
    float dz = input.z * speed - c->velocity.z;
    float len = std::sqrt(dx * dx + dz * dz);
    float step = accel * dt;
    if (len > step) {
      c->velocity.x += dx * (step / len);
      c->velocity.z += dz * (step / len);
    } else {
      c->velocity.x = input.x * speed;
      c->velocity.z = input.z * speed;
    }
    if (jump_buffer > 0.0f && grounded) {
      c->velocity.y = kJumpSpeed;
      jump_buffer = 0.0f;
    }
  }
  app.physics.move_character(world, root, dt);

  auto tr = world.get_mut<Transform>(root);
  if (!tr) return;
  if (tr->position.y < kRespawnBelow) {
    tr->position = kRespawnAt;
    if (auto c = world.get_mut<Character>(root)) c->velocity = Vec3{};
  }
  if (input.x * input.x + input.y * input.y + input.z * input.z > 0.01f) {
    float yaw = std::atan2(-input.x, -input.z);
    Quat facing{0.0f, std::sin(yaw / 2.0f), 0.0f, std::cos(yaw / 2.0f)};
    tr->rotation = tr->rotation.slerp(facing, 1.0f - std::exp(-12.0f * dt));
  }
}

}  // namespace zelk_game

/*
 * Moves an upright capsule through the world by queries and keeps a kinematic body in step with
 * it. create clamps the configuration and adds the body; step carries the character along with its
 * ground, applies gravity, walks the motion in sub-moves that push the capsule out of what it
 * overlaps, and tries step_up where a wall blocked. position is the foot point, so the shape
 * queries and the body use it raised by half the height. Impulses on dynamic bodies are gathered
 * on the way and applied once the motion is done, and the body is placed last.
 */
#include "ostrel_physics/character.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel_physics {

using ostrel_math::cross;
using ostrel_math::dot;
using ostrel_math::length;

namespace {

// max(x, lo) that also turns NaN into lo.
float at_least(float x, float lo) {
  return x > lo ? x : lo;
}
// NaN becomes hi here, so create wraps this around at_least, which has by then turned a NaN into
// the lower bound.
float at_most(float x, float hi) {
  return x < hi ? x : hi;
}

// Staying below 90 degrees keeps the cosine that step compares with near 0.017 or more, so
// dividing by the y of a walkable normal stays bounded.
constexpr float kMaxSlope = 1.553343f;  // 89 degrees

}  // namespace

Shape CharacterController::shape() const {
  // half_height covers only the core segment, without the round ends: height 1.8 and radius 0.3
  // give 0.6, and 2 * (0.6 + 0.3) is 1.8 again. The max keeps rounding from making it negative
  // when height is twice the radius.
  return Shape{Shape::Capsule{radius, std::max(height / 2.0f - radius, 0.0f)}};
}

namespace character {

// A distance of 0.5 with radius 0.3 gives 0.5 / 0.15 = 3.33, so 4 moves. No distance still gives
// 1, so a resting character is pushed out of overlaps too; above 8 radii the cap of 16 makes each
// move longer than half a radius.
int sub_moves(float distance, float radius) {
  float moves = std::ceil(distance / (0.5f * radius));
  // Tested before the cast, since converting NaN to int is undefined.
  if (!std::isfinite(moves)) return 1;
  return static_cast<int>(std::clamp(moves, 1.0f, 16.0f));
}

}  // namespace character

namespace {

// The push of a dynamic body hit from the side: the closing speed along the
// horizontal of the hit times the lighter mass; of several pushes of one body
// in a step the largest is kept.
void record_push(std::vector<CharacterPush>& pushes, const Body& hb, const ShapeHit& hit, Vec3 velocity,
                 float mass) {
  const Vec3 nrm = hit.normal;
  float hl = std::sqrt(nrm.x * nrm.x + nrm.z * nrm.z);
  // u points from the character into the body. A nearly vertical normal leaves it zero, which
  // makes the speed zero and records nothing.
  Vec3 u = hl > 1e-12f ? Vec3{-nrm.x, 0.0f, -nrm.z} / hl : Vec3{};
  Vec3 point_velocity = hb.velocity + cross(hb.angular_velocity, hit.point - hb.position);
  float speed = dot(u, velocity - point_velocity);
  if (!(speed > 0.0f)) return;
  // A body with no inverse mass counts as mass 0 and so gets a zero impulse. With a character of
  // 80, a body of 20 and a closing speed of 2, the impulse is 40.
  float body_mass = hb.inv_mass > 0.0f ? 1.0f / hb.inv_mass : 0.0f;
  float m = std::min(mass, body_mass);
  Vec3 impulse = u * (speed * m);
  // The same body can be hit again in later passes and sub-moves; adding those up would make the
  // push depend on how many there were.
  auto same =
      std::find_if(pushes.begin(), pushes.end(), [&](const CharacterPush& p) { return p.body == hit.body; });
  if (same == pushes.end()) {
    pushes.push_back({hit.body, impulse, hit.point});
  } else if (ostrel_math::length_squared(impulse) > ostrel_math::length_squared(same->impulse)) {
    same->impulse = impulse;
    same->point = hit.point;
  }
}

// Step-up onto the wall that blocked a sub-move of d: a ray down just past
// the wall finds a walkable top at most step_height up, and the capsule
// fits there; the sub-move's horizontal speed is kept.
void step_up(CharacterController& ch, PhysicsWorld& world, const Shape& capsule, Vec3 d, float min_ground_y,
             float start_vx, float start_vz) {
  const Vec3 wall_normal = ch.wall_normal;
  float wl = std::sqrt(wall_normal.x * wall_normal.x + wall_normal.z * wall_normal.z);
  if (!(wl > 1e-12f)) return;
  float wx = wall_normal.x / wl;
  float wz = wall_normal.z / wl;
  if (!(d.x * wx + d.z * wz < 0.0f)) return;
  // The ray starts 0.05 behind the wall's face and 0.05 above the highest allowed step, and its
  // length ends it at foot level.
  Vec3 origin{ch.wall_point.x - 0.05f * wx, ch.position.y + ch.step_height + 0.05f,
              ch.wall_point.z - 0.05f * wz};
  auto ray = world.raycast(origin, {0.0f, -1.0f, 0.0f}, ch.step_height + 0.05f, ch.mask, ch.body);
  if (!ray || !(ray->normal.y >= min_ground_y)) return;
  float rise = ray->point.y - ch.position.y;
  if (!(rise > 0.002f && rise <= ch.step_height + 0.002f)) return;
  // The whole sub-move is applied again from where the wall left the character, 0.002 above the
  // top so that the capsule does not start in it.
  Vec3 candidate{ch.position.x + d.x, ch.position.y + rise + 0.002f, ch.position.z + d.z};
  const Vec3 up{0.0f, ch.height / 2.0f, 0.0f};
  world.query_shape(capsule, candidate + up, Quat::identity(), 0.0f, ch.mask, ch.body, ch.hits);
  if (std::any_of(ch.hits.begin(), ch.hits.end(),
                  [](const ShapeHit& hit) { return hit.separation < -0.005f; }))
    return;
  ch.position = candidate;
  ch.grounded = true;
  ch.ground_normal = ray->normal;
  ch.ground_body = ray->body;
  if (ch.velocity.y < 0.0f) ch.velocity.y = 0.0f;
  // The wall contact took the part of the velocity going into the wall; without this the character
  // would stop at each stair.
  ch.velocity.x = start_vx;
  ch.velocity.z = start_vz;
}

}  // namespace

CharacterController CharacterController::create(PhysicsWorld& world, CharacterConfig& config, Vec3 position,
                                                std::uint64_t user_data) {
  // The order matters: height is bounded by the clamped radius and step_height by the clamped
  // height. The results are written back into the caller's config.
  config.radius = at_least(config.radius, 0.01f);
  config.height = at_least(config.height, 2.0f * config.radius);
  config.max_slope = at_most(at_least(config.max_slope, 0.0f), kMaxSlope);
  config.step_height = at_most(at_least(config.step_height, 0.0f), config.height / 2.0f);
  config.snap_distance = at_least(config.snap_distance, 0.0f);
  config.mass = at_least(config.mass, 0.0f);

  CharacterController c;
  c.radius = config.radius;
  c.height = config.height;
  c.max_slope = config.max_slope;
  c.step_height = config.step_height;
  c.snap_distance = config.snap_distance;
  c.mass = config.mass;
  c.gravity_scale = config.gravity_scale;
  c.layer = config.layer;
  c.mask = config.mask;
  c.position = position;

  BodyDesc d;
  d.shape = c.shape();
  d.rotation = Quat::identity();
  d.user_data = user_data;
  d.position = position + Vec3{0.0f, c.height / 2.0f, 0.0f};
  d.mass = 0.0f;
  d.density = 1000.0f;
  d.friction = 0.0f;
  d.restitution = 0.0f;
  d.linear_damping = 0.0f;
  d.angular_damping = 0.05f;
  d.gravity_scale = 1.0f;
  d.rolling_resistance = 0.0f;
  d.layer = c.layer;
  d.mask = c.mask;
  d.trigger = false;
  d.can_sleep = true;
  d.bullet = false;
  d.kind = BodyKind::Kinematic;
  c.body = world.add_body(d);
  // add_body may have moved a non-finite position to the origin.
  if (const Body* b = world.body(c.body)) c.position = b->position - Vec3{0.0f, c.height / 2.0f, 0.0f};
  return c;
}

void CharacterController::step(PhysicsWorld& world, float dt) {
  if (!std::isfinite(dt) || !(dt > 0.0f)) return;
  const float c = std::cos(max_slope);
  const Vec3 g = world.config.gravity;
  const Vec3 up{0.0f, height / 2.0f, 0.0f};
  const Shape capsule = shape();

  // 1. Riding the body stood on.
  if (grounded && ground_body) {
    // The ground body may have been removed since the last step; its handle then finds nothing and
    // the character is not carried.
    if (const Body* gb = world.body(*ground_body); gb != nullptr && gb->kind != BodyKind::Static) {
      position += dt * (gb->velocity + cross(gb->angular_velocity, position - gb->position));
    }
  }
  // 2. Gravity.
  velocity += g * (dt * gravity_scale);
  // 3. Fresh results.
  const bool was_grounded = grounded;
  // Cleared only after the ride above has used the last step's ground, and once per step, so
  // ground found in one sub-move still counts in the later ones.
  grounded = false;
  on_wall = false;
  on_ceiling = false;
  ground_normal = {0.0f, 1.0f, 0.0f};
  ground_body.reset();
  pushes.clear();

  // 4. Sub-moves of at most half a radius, at most 16.
  const float travel = length(velocity) * dt;
  // sub_moves answers 1 for the same non-finite travel, so the step goes on as a single move
  // without velocity.
  if (!std::isfinite(travel)) velocity = {};
  const int n = character::sub_moves(travel, radius);
  const float h = dt / static_cast<float>(n);

  for (int move = 0; move < n; ++move) {
    const float start_vx = velocity.x;
    const float start_vz = velocity.z;
    const Vec3 d = velocity * h;
    position += d;
    bool wall_blocked = false;

    for (int pass = 0; pass < 4; ++pass) {
      world.query_shape(capsule, position + up, Quat::identity(), 0.005f, mask, body, hits);
      if (hits.empty()) break;
      // k sums this pass's corrections, because the separations were all measured before them. Two
      // floor hits at -0.02 lift the capsule once: after the first, the second's s is -0.02 + 0.02
      // = 0.
      Vec3 k{};
      bool moved = false;
      for (const ShapeHit& hit : hits) {
        const Vec3 nrm = hit.normal;
        const float s = hit.separation + dot(k, nrm);
        Vec3 correction{};
        if (nrm.y >= c) {
          // Among several walkable contacts the most upright one becomes the ground.
          if (s < 0.005f && (!grounded || nrm.y > ground_normal.y)) {
            grounded = true;
            ground_normal = nrm;
            ground_body = hit.body;
          }
          if (s < 0.0f) {
            if (velocity.y < 0.0f) velocity.y = 0.0f;
            // Lifting straight up instead of along the normal keeps the character from creeping
            // down a slope. With s = -0.01 and nrm.y = 0.8 the lift is 0.0125, which clears 0.01
            // along the normal.
            correction = {0.0f, -s / nrm.y, 0.0f};
          } else {
            continue;
          }
        } else {
          if (!(s < 0.0f)) continue;
          if (nrm.y < -0.3f) {
            on_ceiling = true;
          } else {
            on_wall = true;
            wall_point = hit.point;
            wall_normal = nrm;
            wall_blocked = true;
          }
          // Recorded before the velocity loses its part into the surface, since that part is the
          // closing speed.
          if (const Body* hb = world.body(hit.body); hb != nullptr && hb->kind == BodyKind::Dynamic) {
            record_push(pushes, *hb, hit, velocity, mass);
          }
          float into = dot(velocity, nrm);
          if (into < 0.0f) velocity -= nrm * into;
          correction = -s * nrm;
        }
        position += correction;
        k += correction;
        moved = true;
      }
      if (!moved) break;
    }

    if (wall_blocked && (grounded || was_grounded) && step_height > 0.0f && d.x * d.x + d.z * d.z >= 1e-12f) {
      step_up(*this, world, capsule, d, c, start_vx, start_vz);
    }
  }

  // 5. Staying on the ground over small drops.
  if (was_grounded && !grounded && velocity.y <= 0.0f) {
    world.query_shape(capsule, position + up, Quat::identity(), snap_distance, mask, body, hits);
    const ShapeHit* best = nullptr;
    float best_drop = 0.0f;
    for (const ShapeHit& hit : hits) {
      if (!(hit.normal.y >= c) || !(hit.separation >= 0.0f)) continue;
      // The vertical way down to the surface: a separation of 0.08 with normal y 0.8 is a drop of
      // 0.1. It can exceed snap_distance although the separation does not, hence the next test.
      float drop = hit.separation / hit.normal.y;
      if (drop > snap_distance) continue;
      if (best == nullptr || drop < best_drop) {
        best = &hit;
        best_drop = drop;
      }
    }
    if (best != nullptr) {
      position.y -= best_drop;
      grounded = true;
      ground_normal = best->normal;
      ground_body = best->body;
      velocity.y = 0.0f;
    }
  }

  // 6. Pushes, 7. weight on a dynamic ground.
  for (const CharacterPush& p : pushes) world.apply_impulse(p.body, p.impulse, p.point);
  if (grounded && ground_body) {
    if (const Body* gb = world.body(*ground_body); gb != nullptr && gb->kind == BodyKind::Dynamic) {
      // The character's weight over the step, applied at the feet: mass 80 under 9.81 for 1/60 s
      // presses with about 13.1.
      world.apply_impulse(*ground_body, g * (dt * mass * gravity_scale), position);
    }
  }
  // 8. The body follows.
  world.set_transform(body, position + up, Quat::identity());
}

}  // namespace ostrel_physics

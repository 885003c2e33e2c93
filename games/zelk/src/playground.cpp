// The joint playground along z = -50, and the ragdolls dropped over it.

#include "build.hpp"
#include "zelk_game/components.hpp"
#include "zelk_game/lib.hpp"
#include "zelk_game/noise.hpp"

namespace zelk_game {

using namespace build;
using ostrel_scene::physics::Joint;

namespace {

Joint joint_template(std::string_view kind) {
  Joint j;
  j.kind = std::string(kind);
  return j;
}

Joint hinge(Vec3 axis) {
  Joint j = joint_template("hinge");
  j.axis = axis;
  return j;
}

Joint weld(float break_force) {
  Joint j = joint_template("fixed");
  j.break_force = break_force;
  return j;
}

// Position and scale of the entity, or the origin and unit scale.
std::pair<Vec3, Vec3> placement(ostrel_ecs::World& world, Entity e) {
  if (auto t = world.get<Transform>(e)) return {t->position, t->scale};
  return {Vec3{}, Vec3{1.0f, 1.0f, 1.0f}};
}

}  // namespace

// Spawns one box-shaped piece. The JointPiece tag is what lets rebuild_playground remove it; an
// untagged piece would survive and overlap its replacement.
Entity spawn_playground_piece(MeshId mesh, MaterialId material, ostrel_app::AppContext& app, Vec3 position,
                              Vec3 scale, std::string_view kind, float mass, Color colour) {
  ostrel_ecs::World& world = app.world;
  Entity e = world.spawn();
  world.insert(e, transform(position, {}, scale));
  world.insert(e, Renderable{mesh, material});
  world.insert(e, tint(colour));
  world.insert(e, collider(box_shape(), 0.6f));
  world.insert(e, JointPiece{});
  // A static piece gets a collider but no body, and its mass argument goes unused.
  if (kind != "static") world.insert(e, body(kind, mass));
  return e;
}

// Makes the joint an entity of its own, between body_entity and other, or with no second entity
// when other is Entity::NONE. The anchor arrives in world space and is stored relative to
// body_entity, so the pieces must already have their Transform.
Entity spawn_joint(ostrel_app::AppContext& app, Entity body_entity, Entity other, Vec3 anchor, Joint joint) {
  ostrel_ecs::World& world = app.world;
  // Undoes position and scale but not rotation, so it suits pieces that still have their default
  // rotation, as those spawned here do. For the first chain link, centre y 9.4 and height 0.7, an
  // anchor at 9.8 becomes 0.4 / 0.7, about 0.57. No axis of the scale may be zero.
  auto local = [&world](Entity e, Vec3 point) {
    auto [position, scale] = placement(world, e);
    return Vec3{(point.x - position.x) / scale.x, (point.y - position.y) / scale.y,
                (point.z - position.z) / scale.z};
  };
  joint.anchor = local(body_entity, anchor);
  if (!other.is_none()) joint.other_anchor = local(other, joint.other_anchor);
  joint.body = body_entity;
  joint.other = other;
  Entity e = world.spawn();
  world.insert(e, std::move(joint));
  world.insert(e, JointPiece{});
  return e;
}

// Can be called again, because the old pieces and joints are cleared before new ones are made. The
// cube and sphere meshes and plain_material must be set first, and a joint is spawned only after
// the pieces it links.
void GameState::rebuild_playground(ostrel_app::AppContext& app) {
  ostrel_ecs::World& world = app.world;
  despawn_all<JointPiece>(world);
  auto piece = [&](Vec3 position, Vec3 scale, std::string_view kind, float mass, Color colour) {
    return spawn_playground_piece(cube_mesh, plain_material, app, position, scale, kind, mass, colour);
  };
  const Color post_colour{0.1094617f, 0.1328683f, 0.1878208f, 1.0f};

  // The chain: a beam, twelve links and a weight, each hanging from the one above.
  Entity previous = piece({-22.0f, 10.0f, -50.0f}, {2.0f, 0.4f, 0.4f}, "static", 0.0f,
                          {0.04231141f, 0.05126947f, 0.07227186f, 1.0f});
  for (int k = 0; k < 12; ++k) {
    // y is the joint at the top of link k, and the link's centre hangs 0.4 below it. Link 0 joins
    // at 9.8, the beam's underside (10.0 - 0.2); link 11 joins at 1.0 with its centre at 0.6.
    float y = 9.8f - 0.8f * static_cast<float>(k);
    Entity link = piece({-22.0f, y - 0.4f, -50.0f}, {0.2f, 0.7f, 0.2f}, "dynamic", 2.0f,
                        hsv_color(0.08f + 0.01f * static_cast<float>(k), 0.6f, 0.9f));
    spawn_joint(app, link, previous, {-22.0f, y, -50.0f}, joint_template("ball"));
    previous = link;
  }
  Entity weight = world.spawn();
  world.insert(weight, transform({-22.0f, -0.3f, -50.0f}));
  world.insert(weight, Renderable{sphere_mesh, plain_material});
  world.insert(weight, tint({0.02415763f, 0.02842604f, 0.03954624f, 1.0f}));
  world.insert(weight, body("dynamic", 30.0f));
  world.insert(weight, collider(sphere_shape(0.5f), 0.6f));
  world.insert(weight, JointPiece{});
  spawn_joint(app, weight, previous, {-22.0f, 0.2f, -50.0f}, joint_template("ball"));

  // The bridge: sixteen planks hinged between two posts.
  Entity first_post = piece({-8.6f, 1.5f, -50.0f}, {1.0f, 3.0f, 2.4f}, "static", 0.0f, post_colour);
  Entity second_post = piece({8.6f, 1.5f, -50.0f}, {1.0f, 3.0f, 2.4f}, "static", 0.0f, post_colour);
  previous = first_post;
  const Color wood{0.4341537f, 0.2541522f, 0.1022417f, 1.0f};
  for (int i = 0; i < 16; ++i) {
    float f = i % 2 == 0 ? 0.9f : 1.0f;
    float fi = static_cast<float>(i);
    // Centres run from -7.5 to 7.5, one unit apart. A plank is 0.9 long, which leaves gaps of 0.1
    // with the hinge in the middle: plank 1 at -6.5 hinges at -7.0.
    Entity plank = piece({fi - 7.5f, 2.9f, -50.0f}, {0.9f, 0.15f, 2.0f}, "dynamic", 8.0f,
                         {wood.r * f, wood.g * f, wood.b * f, 1.0f});
    spawn_joint(app, plank, previous, {fi - 8.0f, 2.9f, -50.0f}, hinge({0.0f, 0.0f, 1.0f}));
    previous = plank;
  }
  // previous now holds the last plank, so this seventeenth hinge closes the bridge onto the far
  // post.
  spawn_joint(app, previous, second_post, {8.0f, 2.9f, -50.0f}, hinge({0.0f, 0.0f, 1.0f}));

  // The windmill: two welded blades turned by a motor about +Z.
  piece({16.0f, 3.5f, -52.0f}, {0.6f, 7.0f, 0.6f}, "static", 0.0f, post_colour);
  const Color blade_colour{0.8069524f, 0.7758223f, 0.701102f, 1.0f};
  Entity first_blade = piece({16.0f, 7.0f, -51.4f}, {7.0f, 0.5f, 0.2f}, "dynamic", 60.0f, blade_colour);
  Entity second_blade = piece({16.0f, 7.0f, -51.4f}, {0.5f, 7.0f, 0.2f}, "dynamic", 60.0f, blade_colour);
  Joint motor = hinge({0.0f, 0.0f, 1.0f});
  motor.motor_speed = 45.0f;
  motor.max_motor_torque = 40000.0f;
  // The motor drives only the first blade; the weld below carries the second one along. Both
  // blades are centred on the joint, so the cross turns about its middle.
  spawn_joint(app, first_blade, Entity::NONE, {16.0f, 7.0f, -51.4f}, motor);
  spawn_joint(app, second_blade, first_blade, {16.0f, 7.0f, -51.4f}, weld(0.0f));

  // The box tower and the wrecking ball on a rope that swings into it.
  for (int k = 0; k < 6; ++k) {
    float fk = static_cast<float>(k);
    piece({29.0f, fk + 0.5f, -50.0f}, {1.0f, 1.0f, 1.0f}, "dynamic", 20.0f,
          hsv_color(0.55f + 0.03f * fk, 0.5f, 0.9f));
  }
  Entity ball = world.spawn();
  world.insert(ball, transform({37.0f, 9.0f, -50.0f}, {}, {2.0f, 2.0f, 2.0f}));
  world.insert(ball, Renderable{sphere_mesh, plain_material});
  world.insert(ball, tint({0.02955683f, 0.03433981f, 0.0451862f, 1.0f}));
  world.insert(ball, body("dynamic", 0.0f));
  Collider heavy = collider(sphere_shape(0.5f), 0.6f);
  heavy.density = 2000.0f;
  world.insert(ball, std::move(heavy));
  world.insert(ball, JointPiece{});
  Joint rope = joint_template("distance");
  // With no other entity, spawn_joint leaves other_anchor as given, so this stays a world point
  // above the tower.
  rope.other_anchor = {29.0f, 13.0f, -50.0f};
  rope.limited = true;
  rope.lower = 0.0f;
  // The ball starts 8 across and 4 below the anchor, about 8.94 away, so a rope of 9 begins almost
  // taut. At the bottom of its swing the ball's centre is near y 4, within the tower's height of
  // 6.
  rope.upper = 9.0f;
  spawn_joint(app, ball, Entity::NONE, {37.0f, 9.0f, -50.0f}, rope);

  // The brick wall in running bond, every brick welded to its left and lower neighbours.
  Entity bricks[6][6];
  const Color brick{0.3915726f, 0.09084173f, 0.04231141f, 1.0f};
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) {
      // Odd rows shift by half a brick so that upright seams don't line up: row 0 starts at -3.0,
      // row 1 at -2.5.
      float x = static_cast<float>(c) - 3.0f + (r % 2 == 1 ? 0.5f : 0.0f);
      float y = 0.5f * static_cast<float>(r) + 0.25f;
      // c stays below 7, so the seed differs for every brick, and a rebuild gives each brick the
      // same shade, 0.85 to 1.0 of the base colour.
      float g = 0.85f + 0.15f * noise(static_cast<std::uint32_t>(7 * r + c));
      bricks[r][c] = piece({x, y, -57.0f}, {0.98f, 0.48f, 0.5f}, "dynamic", 15.0f,
                           {g * brick.r, g * brick.g, g * brick.b, 1.0f});
      // Rows are built upward and from left to right, so the neighbours to weld to already exist.
      // The anchor is halfway between the two centres, which are 1 apart.
      if (c > 0) spawn_joint(app, bricks[r][c], bricks[r][c - 1], {x - 0.5f, y, -57.0f}, weld(2500.0f));
      if (r > 0) {
        spawn_joint(app, bricks[r][c], bricks[r - 1][c], {x, 0.5f * static_cast<float>(r), -57.0f},
                    weld(2500.0f));
      }
    }
  }
}

// Spawns all the parts, then the joints between them, and keeps every entity in one list so that
// the ragdoll can be despawned as a whole. The mesh and material handles in state must be set
// first.
void spawn_ragdoll(GameState& state, ostrel_app::AppContext& app) {
  ostrel_ecs::World& world = app.world;
  std::uint32_t n = static_cast<std::uint32_t>(state.ragdolls.size());
  Vec3 origin{static_cast<float>(n % 5) * 2.0f - 4.0f, 9.0f, -50.0f};
  Color colour = hsv_color(noise(17 * n) * 0.9f + 0.05f, 0.55f, 0.9f);
  std::vector<Entity> list;
  // Eleven parts and ten joints fill this exactly.
  list.reserve(21);
  auto part = [&](Vec3 offset, MeshId mesh, Vec3 scale, ColliderShape shape, float mass) {
    return spawn_ragdoll_part(origin, colour, list, app, offset, mesh, state.plain_material, scale,
                              std::move(shape), mass);
  };
  const Vec3 one{1.0f, 1.0f, 1.0f};
  Entity pelvis = part({0.0f, 0.0f, 0.0f}, state.cube_mesh, {0.36f, 0.2f, 0.22f}, box_shape(), 10.0f);
  Entity torso = part({0.0f, 0.37f, 0.0f}, state.cube_mesh, {0.4f, 0.5f, 0.24f}, box_shape(), 20.0f);
  Entity head = part({0.0f, 0.78f, 0.0f}, state.head_mesh, one, sphere_shape(0.13f), 5.0f);
  struct Limbs {
    Entity upper_arm, forearm, thigh, shin;
  };
  Limbs sides[2];
  for (int side = 0; side < 2; ++side) {
    float s = side == 0 ? -1.0f : 1.0f;
    sides[side].upper_arm =
        part({0.27f * s, 0.4f, 0.0f}, state.upper_arm_mesh, one, capsule_shape(0.06f, 0.24f), 2.5f);
    sides[side].forearm =
        part({0.27f * s, 0.04f, 0.0f}, state.forearm_mesh, one, capsule_shape(0.05f, 0.26f), 1.8f);
    sides[side].thigh =
        part({0.1f * s, -0.31f, 0.0f}, state.thigh_mesh, one, capsule_shape(0.08f, 0.26f), 7.0f);
    sides[side].shin =
        part({0.1f * s, -0.73f, 0.0f}, state.shin_mesh, one, capsule_shape(0.07f, 0.28f), 4.0f);
  }
  // Anchors are offsets from the same origin as the parts. The joint entity goes into list as
  // well, or it would be left behind when the ragdoll is removed.
  auto joint = [&](std::string_view kind, Entity body_entity, Entity other, Vec3 anchor, Vec3 axis,
                   float lower, float upper) {
    Joint j = joint_template(kind);
    j.axis = axis;
    j.limited = true;
    j.lower = lower;
    j.upper = upper;
    list.push_back(spawn_joint(app, body_entity, other, origin + anchor, j));
  };
  joint("ball", torso, pelvis, {0.0f, 0.11f, 0.0f}, {0.0f, 1.0f, 0.0f}, 0.0f, 30.0f);
  joint("ball", head, torso, {0.0f, 0.64f, 0.0f}, {0.0f, 1.0f, 0.0f}, 0.0f, 40.0f);
  for (int side = 0; side < 2; ++side) {
    float s = side == 0 ? -1.0f : 1.0f;
    const Limbs& l = sides[side];
    joint("ball", l.upper_arm, torso, {0.27f * s, 0.58f, 0.0f}, {0.0f, -1.0f, 0.0f}, 0.0f, 90.0f);
    // Elbow and knee share the +X axis but have ranges of opposite sign, -140 to 0 here and 0 to
    // 140 for the knee, so they fold in opposite directions.
    joint("hinge", l.forearm, l.upper_arm, {0.27f * s, 0.22f, 0.0f}, {1.0f, 0.0f, 0.0f}, -140.0f, 0.0f);
    joint("ball", l.thigh, pelvis, {0.1f * s, -0.1f, 0.0f}, {0.0f, -1.0f, 0.0f}, 0.0f, 70.0f);
    joint("hinge", l.shin, l.thigh, {0.1f * s, -0.52f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.0f, 140.0f);
  }
  if (auto rb = world.get_mut<RigidBody>(torso)) rb->angular_velocity = {1.5f, 0.5f, -1.0f};
  state.ragdolls.push_back(std::move(list));
  // Runs after the push, so the new ragdoll counts towards the limit: a seventh removes the one at
  // the front, the oldest.
  while (state.ragdolls.size() > 6) {
    for (Entity e : state.ragdolls.front()) world.despawn(e);
    state.ragdolls.pop_front();
  }
}

Entity spawn_ragdoll_part(Vec3 origin, Color colour, std::vector<Entity>& parts, ostrel_app::AppContext& app,
                          Vec3 offset, MeshId mesh, MaterialId material, Vec3 scale, ColliderShape shape,
                          float mass) {
  ostrel_ecs::World& world = app.world;
  Entity e = world.spawn();
  world.insert(e, transform(origin + offset, {}, scale));
  world.insert(e, Renderable{mesh, material});
  world.insert(e, tint(colour));
  RigidBody rb = body("dynamic", mass);
  rb.angular_damping = 0.4f;
  world.insert(e, std::move(rb));
  world.insert(e, collider(std::move(shape), 0.7f));
  parts.push_back(e);
  return e;
}

}  // namespace zelk_game

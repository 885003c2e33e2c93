#pragma once
// The benchmark scenes, described once as plain lists of bodies and joints
// so that the same scene can be built in any engine.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel_physics/joint.hpp"
#include "ostrel_physics/world.hpp"

namespace ostrel_physics::bench {

enum class Kind { Box, Sphere, Capsule };

struct SceneBody {
  Kind kind = Kind::Box;
  Vec3 half{0.5f, 0.5f,
            0.5f};  // box half extents; x is the radius of spheres and capsules, y the capsule half height
  Vec3 position;
  Quat rotation;
  float density = 1000.0f;
  bool fixed = false;  // static
};

struct SceneJoint {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  Vec3 anchor;
  Vec3 axis{0.0f, 0.0f, 1.0f};
  bool hinge = false;
  bool limited = false;
  float lower = 0.0f;
  float upper = 0.0f;
};

struct Scene {
  std::string name;
  bool ground_plane = true;  // a static plane at y = 0
  std::vector<SceneBody> bodies;
  std::vector<SceneJoint> joints;
  // Of every body and the plane.
  float friction = 0.6f;
  float restitution = 0.0f;
};

// Small deterministic generator, the same on every engine.
struct Lcg {
  std::uint32_t state = 12345u;
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  }
};

// A pyramid of unit cubes in one plane; gap is the space between
// neighbours in a row.
inline Scene pyramid_wall(int base, float gap) {
  Scene s;
  s.name = "wall " + std::to_string(base) + (gap > 0.0f ? " gaps" : "");
  for (int row = 0; row < base; ++row) {
    for (int i = 0; i < base - row; ++i) {
      float x = (static_cast<float>(i) - static_cast<float>(base - row - 1) * 0.5f) * (1.0f + gap);
      s.bodies.push_back(
          {Kind::Box, {0.5f, 0.5f, 0.5f}, {x, 0.5f + static_cast<float>(row), 0.0f}, {}, 1000.0f, false});
    }
  }
  return s;
}

// Square layers of 2 m cubes (8000 kg), 4 cm apart; layer_gap raises each
// layer above the one below, so the pyramid drops onto itself.
inline Scene pyramid_3d(int layers, float layer_gap = 0.0f, float friction = 0.6f) {
  Scene s;
  s.name = "pyramid " + std::to_string(layers);
  if (layer_gap > 0.0f) s.name += " dropped";
  s.friction = friction;
  for (int layer = 0; layer < layers; ++layer) {
    int n = layers - layer;
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < n; ++k) {
        float x = (static_cast<float>(i) - static_cast<float>(n - 1) * 0.5f) * 2.04f;
        float z = (static_cast<float>(k) - static_cast<float>(n - 1) * 0.5f) * 2.04f;
        s.bodies.push_back({Kind::Box,
                            {1.0f, 1.0f, 1.0f},
                            {x, 1.0f + (2.0f + layer_gap) * static_cast<float>(layer), z},
                            {},
                            1000.0f,
                            false});
      }
    }
  }
  return s;
}

// A column of unit cubes standing on the plane.
inline Scene tower(int count) {
  Scene s;
  s.name = "tower " + std::to_string(count);
  for (int i = 0; i < count; ++i) {
    s.bodies.push_back(
        {Kind::Box, {0.5f, 0.5f, 0.5f}, {0.0f, 0.5f + static_cast<float>(i), 0.0f}, {}, 1000.0f, false});
  }
  return s;
}

// A ball of radius 0.5 dropped from 10 m onto the plane; every material
// restores all of the speed.
inline Scene bounce_drop() {
  Scene s;
  s.name = "drop restitution 1";
  s.restitution = 1.0f;
  s.bodies.push_back({Kind::Sphere, {0.5f, 0.0f, 0.0f}, {0.0f, 10.5f, 0.0f}, {}, 1000.0f, false});
  return s;
}

// Mixed boxes and spheres on a jittered lattice (no overlaps at the start),
// ten layers of a hundred, dropped onto the plane.
inline Scene rain(int count) {
  Scene s;
  s.name = "rain " + std::to_string(count);
  Lcg rng;
  for (int i = 0; i < count; ++i) {
    int layer = i / 100;
    int cell = i % 100;
    Vec3 p{(static_cast<float>(cell % 10) - 4.5f) * 2.0f + (rng.next() - 0.5f) * 0.6f,
           2.0f + static_cast<float>(layer) * 2.0f + (rng.next() - 0.5f) * 0.6f,
           (static_cast<float>(cell / 10) - 4.5f) * 2.0f + (rng.next() - 0.5f) * 0.6f};
    if (i % 2 == 0) {
      float h = 0.3f + 0.3f * rng.next();
      s.bodies.push_back({Kind::Box, {h, h, h}, p, {}, 1000.0f, false});
    } else {
      s.bodies.push_back({Kind::Sphere, {0.3f + 0.3f * rng.next(), 0.0f, 0.0f}, p, {}, 1000.0f, false});
    }
  }
  return s;
}

// nx x ny x nz unit cubes falling onto a ground box.
inline Scene grid(int nx, int ny, int nz) {
  Scene s;
  s.name = "grid " + std::to_string(nx * ny * nz);
  s.ground_plane = false;
  s.bodies.push_back({Kind::Box, {40.0f, 1.0f, 40.0f}, {0.0f, -1.0f, 0.0f}, {}, 1000.0f, true});
  for (int y = 0; y < ny; ++y) {
    for (int x = 0; x < nx; ++x) {
      for (int z = 0; z < nz; ++z) {
        Vec3 p{(static_cast<float>(x) - static_cast<float>(nx - 1) * 0.5f) * 1.2f,
               1.0f + static_cast<float>(y) * 1.2f,
               (static_cast<float>(z) - static_cast<float>(nz - 1) * 0.5f) * 1.2f};
        s.bodies.push_back({Kind::Box, {0.5f, 0.5f, 0.5f}, p, {}, 1000.0f, false});
      }
    }
  }
  return s;
}

// Ragdolls of 11 capsules: pelvis, chest, head, upper and lower arms, thighs
// and shins; ball joints at the hips, shoulders, waist and neck, hinges at
// the elbows and knees.
inline Scene ragdolls(int count) {
  Scene s;
  s.name = "ragdolls " + std::to_string(count);
  int side = static_cast<int>(std::ceil(std::sqrt(static_cast<float>(count))));
  for (int r = 0; r < count; ++r) {
    float ox = static_cast<float>(r % side) * 2.5f;
    float oz = static_cast<float>(r / side) * 1.5f;
    float oy = 1.0f + static_cast<float>(r % 3) * 0.5f;
    auto base = static_cast<std::uint32_t>(s.bodies.size());
    auto add = [&](float radius, float half_height, Vec3 centre, bool horizontal) {
      Quat q = horizontal ? Quat::from_axis_angle({0.0f, 0.0f, 1.0f}, 1.5707964f) : Quat{};
      s.bodies.push_back({Kind::Capsule,
                          {radius, half_height, 0.0f},
                          {ox + centre.x, oy + centre.y, oz + centre.z},
                          q,
                          1000.0f,
                          false});
    };
    // Lying on its back along x, raised above the ground.
    add(0.12f, 0.10f, {0.0f, 0.0f, 0.0f}, true);      // 0 pelvis
    add(0.13f, 0.15f, {0.45f, 0.0f, 0.0f}, true);     // 1 chest
    add(0.10f, 0.02f, {0.85f, 0.0f, 0.0f}, true);     // 2 head
    add(0.05f, 0.12f, {0.55f, 0.0f, -0.30f}, true);   // 3 upper arm left
    add(0.045f, 0.11f, {0.20f, 0.0f, -0.30f}, true);  // 4 lower arm left
    add(0.05f, 0.12f, {0.55f, 0.0f, 0.30f}, true);    // 5 upper arm right
    add(0.045f, 0.11f, {0.20f, 0.0f, 0.30f}, true);   // 6 lower arm right
    add(0.07f, 0.17f, {-0.40f, 0.0f, -0.12f}, true);  // 7 thigh left
    add(0.06f, 0.17f, {-0.90f, 0.0f, -0.12f}, true);  // 8 shin left
    add(0.07f, 0.17f, {-0.40f, 0.0f, 0.12f}, true);   // 9 thigh right
    add(0.06f, 0.17f, {-0.90f, 0.0f, 0.12f}, true);   // 10 shin right
    auto joint = [&](std::uint32_t a, std::uint32_t b, Vec3 at, bool hinge) {
      SceneJoint j;
      j.a = base + a;
      j.b = base + b;
      j.anchor = {ox + at.x, oy + at.y, oz + at.z};
      j.axis = {0.0f, 0.0f, 1.0f};
      j.hinge = hinge;
      if (hinge) {
        j.limited = true;
        j.lower = -2.0f;
        j.upper = 0.0f;
      }
      s.joints.push_back(j);
    };
    joint(0, 1, {0.22f, 0.0f, 0.0f}, false);
    joint(1, 2, {0.70f, 0.0f, 0.0f}, false);
    joint(1, 3, {0.70f, 0.0f, -0.30f}, false);
    joint(3, 4, {0.38f, 0.0f, -0.30f}, true);
    joint(1, 5, {0.70f, 0.0f, 0.30f}, false);
    joint(5, 6, {0.38f, 0.0f, 0.30f}, true);
    joint(0, 7, {-0.18f, 0.0f, -0.12f}, false);
    joint(7, 8, {-0.65f, 0.0f, -0.12f}, true);
    joint(0, 9, {-0.18f, 0.0f, 0.12f}, false);
    joint(9, 10, {-0.65f, 0.0f, 0.12f}, true);
  }
  return s;
}

// The scene in our world; returns the handles in scene order.
inline std::vector<BodyHandle> build(PhysicsWorld& w, const Scene& s, bool sleeping) {
  if (!sleeping) w.config.time_to_sleep = 3.4028235e38f;
  auto make = [&s](Shape shape, Vec3 p, Quat q, BodyKind kind, float density) {
    BodyDesc d;
    d.shape = shape;
    d.rotation = q;
    d.position = p;
    d.density = density;
    d.friction = s.friction;
    d.restitution = s.restitution;
    d.angular_damping = 0.0f;
    d.gravity_scale = 1.0f;
    d.layer = 1;
    d.mask = 0xFFFFFFFFu;
    d.can_sleep = true;
    d.kind = kind;
    return d;
  };
  if (s.ground_plane) w.add_body(make(Shape{Shape::Plane{}}, {}, {}, BodyKind::Static, 1000.0f));
  std::vector<BodyHandle> out;
  for (const SceneBody& b : s.bodies) {
    Shape shape = b.kind == Kind::Box      ? Shape{Shape::Box{b.half}}
                  : b.kind == Kind::Sphere ? Shape{Shape::Sphere{b.half.x}}
                                           : Shape{Shape::Capsule{b.half.x, b.half.y}};
    out.push_back(w.add_body(
        make(shape, b.position, b.rotation, b.fixed ? BodyKind::Static : BodyKind::Dynamic, b.density)));
  }
  for (const SceneJoint& j : s.joints) {
    JointDesc d;
    d.body = out[j.a];
    d.other = out[j.b];
    d.anchor = j.anchor;
    d.other_anchor = j.anchor;
    d.axis = j.axis;
    d.kind = j.hinge ? JointKind::Hinge : JointKind::Ball;
    d.limited = j.limited;
    d.lower = j.lower;
    d.upper = j.upper;
    w.add_joint(d);
  }
  return out;
}

}  // namespace ostrel_physics::bench

// The benchmark scenes side by side in our world and in Bullet (float
// build), in one run: ms per step (median, p95) and quality. Each scene
// runs several times, the engines taking turns, and the percentiles are
// taken over every step of every run, so one cold or disturbed run cannot
// decide a row.
//
// Parity: step 1/60, gravity -9.81, Bullet stepSimulation(1/60, 1, 1/60),
// Bullet multiplies frictions and restitutions, so its bodies get the
// square roots of the scene's materials (ours take the geometric mean of
// frictions and the larger restitution). Timing runs have sleeping off.

#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "scenes.hpp"

using namespace ostrel_physics;
using namespace ostrel_physics::bench;

namespace {

// Measures step time and physical quality of two engines on shared scene descriptions and prints
// the results as a table. main hands a selected scene to run_ours and run_bullet in turn; both
// return a Result with the quality figures and append their step times to a vector that outlives
// the runs, from which percentiles later fills in the timing fields. Bodies are matched between
// scene and engine by index, so the handles from build and the pointers from build_bullet have to
// stay in scene order. The worlds are local to the function that steps them, so nothing carries
// over between runs. Two extra rows time a scene left to settle and batches of ray casts.
constexpr float kDt = 1.0f / 60.0f;

// Filled in stages: the run functions set the quality fields, percentiles writes the two times,
// and main adds asleep_s from a separate run with sleeping on. Lengths are in metres here and
// penetration is scaled to millimetres when printed.
struct Result {
  double median_ms = 0.0;
  double p95_ms = 0.0;
  int moved = 0;          // bodies more than 10 cm from their start
  float top_drop = 0.0f;  // of the body that started highest
  float penetration = 0.0f;
  float asleep_s = -1.0f;  // sleep-on run; -1 when not all asleep
  int sideways = 0;        // bodies more than 10 cm from their start across the ground
  float rebound = 0.0f;    // of the body that started highest: peak after its first bounce / drop
};

// Follows the top body's height: its peak after the first bounce over the
// height it fell.
struct Rebound {
  float start = 0.0f;
  float floor = 0.0f;  // its height when resting on the ground
  // Starts at zero, so the first sample cannot count as a bounce.
  float last_vy = 0.0f;
  bool bounced = false;
  float peak = 0.0f;
  void see(float y, float vy) {
    // A bounce is a change from falling to rising between two consecutive samples. Later bounces
    // do not reset the peak, which keeps the greatest height seen from the first bounce on.
    if (!bounced && last_vy < 0.0f && vy > 0.0f) {
      bounced = true;
      peak = y;
    }
    if (bounced) peak = std::max(peak, y);
    last_vy = vy;
  }
  float fraction() const { return bounced ? (peak - floor) / (start - floor) : 0.0f; }
};

// Callers skip fixed bodies. A shift of (0.06, -0.2, 0.06) is about 0.22 long and counts as moved,
// but it is about 0.085 across the ground and so is not sideways; a stack that merely sinks raises
// the first count alone.
void count_moved(const Scene& s, std::size_t i, Vec3 p, Result& r) {
  Vec3 d = p - s.bodies[i].position;
  if (ostrel_math::length(d) > 0.1f) ++r.moved;
  if (std::sqrt(d.x * d.x + d.z * d.z) > 0.1f) ++r.sideways;
}

// Uses the steady clock, so a change of the system time cannot distort a difference. The epoch is
// arbitrary and just differences between two calls mean anything.
double now_ms() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

// Sorts the caller's vector in place, which loses the step order, and needs at least one sample.
// Three runs of 600 steps give 1800 samples, so the median is read at index 900 and p95 at index
// 1710, without interpolation.
void percentiles(std::vector<double>& t, Result& r) {
  std::sort(t.begin(), t.end());
  r.median_ms = t[t.size() / 2];
  r.p95_ms = t[std::min(t.size() - 1, t.size() * 95 / 100)];
}

// Needs a scene with at least one body. The comparison is strict, so among equally high bodies the
// lowest index wins, and both engines follow the same body.
std::size_t top_index(const Scene& s) {
  std::size_t top = 0;
  for (std::size_t i = 0; i < s.bodies.size(); ++i) {
    if (!s.bodies[i].fixed && s.bodies[i].position.y > s.bodies[top].position.y) top = i;
  }
  return top;
}

// ---- ours ----

// One timed run; the step times are appended to `times`.
Result run_ours(const Scene& s, int steps, std::vector<double>& times) {
  Result r;
  {
    // The inner block destroys the world before the function returns, so when main alternates the
    // engines the two worlds do not exist at the same time.
    PhysicsWorld w;
    std::vector<BodyHandle> h = build(w, s, false);
    std::size_t top = top_index(s);
    // The resting height is half.y, or half.x when half.y is zero; build_bullet likewise takes a
    // sphere's radius from half.x.
    Rebound bounce{s.bodies[top].position.y,
                   s.bodies[top].half.y > 0.0f ? s.bodies[top].half.y : s.bodies[top].half.x};
    for (int k = 0; k < steps; ++k) {
      double t0 = now_ms();
      w.step(kDt);
      // The clock is read before the bounce and contact scans below, which keeps their cost out of
      // the sample.
      times.push_back(now_ms() - t0);
      bounce.see(w.body(h[top])->position.y, w.body(h[top])->velocity.y);
      // A negative separation is an overlap, so -0.004 raises the maximum to 0.004. The field
      // starts at zero, which makes gaps count for nothing, and it covers all steps of the run,
      // including the first impacts.
      for (const Manifold& m : w.manifolds) {
        for (std::uint64_t p = 0; p < m.count; ++p)
          r.penetration = std::max(r.penetration, -m.points[p].separation);
      }
    }
    for (std::size_t i = 0; i < h.size(); ++i) {
      if (!s.bodies[i].fixed) count_moved(s, i, w.body(h[i])->position, r);
    }
    r.top_drop = s.bodies[top].position.y - w.body(h[top])->position.y;
    r.rebound = bounce.fraction();
  }
  return r;
}

// Seconds until every body sleeps with sleeping on; -1 when not by 20 s.
float asleep_ours(const Scene& s) {
  PhysicsWorld w;
  build(w, s, true);
  for (int k = 0; k < 1200; ++k) {
    w.step(kDt);
    if (w.stats.awake == 0) return static_cast<float>(k + 1) * kDt;
  }
  return -1.0f;
}

// ---- Bullet ----

struct BulletWorld {
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &config};
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<btDefaultMotionState>> states;
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  std::vector<std::unique_ptr<btTypedConstraint>> constraints;

  // add reads these two for the body it creates, so build_bullet sets them before adding anything,
  // the ground included.
  float friction = 0.6f;
  float restitution = 0.0f;

  BulletWorld() { world.setGravity(btVector3(0, -9.81f, 0)); }
  ~BulletWorld() {
    // Bullet does not own what was added to it, so everything is taken out before the unique_ptrs
    // free it. Constraints go first because removing one still touches its two bodies.
    for (auto& c : constraints) world.removeConstraint(c.get());
    for (auto& b : bodies) world.removeRigidBody(b.get());
  }

  // Takes ownership of the shape and returns a pointer that stays valid while the BulletWorld
  // lives: growing the vectors moves the unique_ptrs, not the objects behind them. A mass of zero
  // makes the body static in Bullet.
  btRigidBody* add(std::unique_ptr<btCollisionShape> shape, float mass, Vec3 p, Quat q, bool sleeping) {
    btVector3 inertia(0, 0, 0);
    // Static bodies keep a zero inertia; Bullet computes local inertia for dynamic ones.
    if (mass > 0.0f) shape->calculateLocalInertia(mass, inertia);
    btTransform t(btQuaternion(q.x, q.y, q.z, q.w), btVector3(p.x, p.y, p.z));
    states.push_back(std::make_unique<btDefaultMotionState>(t));
    btRigidBody::btRigidBodyConstructionInfo info(mass, states.back().get(), shape.get(), inertia);
    // A scene friction of 0.6 becomes about 0.775 per body, and the product of two such bodies is
    // 0.6 again.
    info.m_friction = std::sqrt(friction);
    info.m_restitution = std::sqrt(restitution);
    bodies.push_back(std::make_unique<btRigidBody>(info));
    // Keeps dynamic bodies awake for the timing runs. Without it Bullet would put resting islands
    // to sleep and the later steps would measure less work.
    if (!sleeping && mass > 0.0f) bodies.back()->setActivationState(DISABLE_DEACTIVATION);
    world.addRigidBody(bodies.back().get());
    shapes.push_back(std::move(shape));
    return bodies.back().get();
  }
};

// The returned pointers have the same indices as s.bodies. The ground plane is added to the world
// but left out of the result, since it would shift each index by one and break the joint lookups
// and count_moved.
std::vector<btRigidBody*> build_bullet(BulletWorld& bw, const Scene& s, bool sleeping) {
  bw.friction = s.friction;
  bw.restitution = s.restitution;
  if (s.ground_plane)
    bw.add(std::make_unique<btStaticPlaneShape>(btVector3(0, 1, 0), 0), 0.0f, {}, {}, sleeping);
  std::vector<btRigidBody*> out;
  for (const SceneBody& b : s.bodies) {
    std::unique_ptr<btCollisionShape> shape;
    float volume = 0.0f;
    if (b.kind == Kind::Box) {
      shape = std::make_unique<btBoxShape>(btVector3(b.half.x, b.half.y, b.half.z));
      // half holds half extents, hence the factor 8: a box with halves of 0.5 has volume 1, and at
      // density 1000 it weighs 1000.
      volume = 8.0f * b.half.x * b.half.y * b.half.z;
    } else if (b.kind == Kind::Sphere) {
      shape = std::make_unique<btSphereShape>(b.half.x);
      volume = 4.1887903f * b.half.x * b.half.x * b.half.x;
    } else {
      // Bullet's capsule height is the distance between the cap centres, so it is twice half.y
      // without the radius. The volume is that cylinder plus the two caps, which together make one
      // sphere.
      shape = std::make_unique<btCapsuleShape>(b.half.x, 2.0f * b.half.y);
      volume =
          3.1415927f * b.half.x * b.half.x * 2.0f * b.half.y + 4.1887903f * b.half.x * b.half.x * b.half.x;
    }
    float mass = b.fixed ? 0.0f : b.density * volume;
    out.push_back(bw.add(std::move(shape), mass, b.position, b.rotation, sleeping));
  }
  for (const SceneJoint& j : s.joints) {
    btRigidBody* a = out[j.a];
    btRigidBody* b = out[j.b];
    btVector3 anchor(j.anchor.x, j.anchor.y, j.anchor.z);
    // The joint anchor is in world space while Bullet wants it in the frame of each body. For an
    // unrotated body at (0, 2, 0), an anchor at (0, 2.5, 0) becomes (0, 0.5, 0). This relies on
    // the bodies still being in their starting poses.
    btVector3 in_a = a->getCenterOfMassTransform().inverse() * anchor;
    btVector3 in_b = b->getCenterOfMassTransform().inverse() * anchor;
    std::unique_ptr<btTypedConstraint> c;
    if (j.hinge) {
      btVector3 axis(j.axis.x, j.axis.y, j.axis.z);
      // The axis is a direction, so it gets the inverse rotation alone, which is the transpose of
      // the basis; applying the full inverse transform would add the body's translation to it.
      btVector3 axis_a = a->getCenterOfMassTransform().getBasis().transpose() * axis;
      btVector3 axis_b = b->getCenterOfMassTransform().getBasis().transpose() * axis;
      auto h = std::make_unique<btHingeConstraint>(*a, *b, in_a, in_b, axis_a, axis_b);
      if (j.limited) h->setLimit(j.lower, j.upper);
      c = std::move(h);
    } else {
      c = std::make_unique<btPoint2PointConstraint>(*a, *b, in_a, in_b);
    }
    // The second argument turns off collision between the two joined bodies, which may overlap at
    // the joint.
    bw.world.addConstraint(c.get(), true);
    bw.constraints.push_back(std::move(c));
  }
  return out;
}

Result run_bullet(const Scene& s, int steps, std::vector<double>& times) {
  Result r;
  {
    BulletWorld bw;
    // Sleeping is off here as in run_ours, so both engines keep working on the whole scene.
    std::vector<btRigidBody*> bodies = build_bullet(bw, s, false);
    std::size_t top = top_index(s);
    Rebound bounce{s.bodies[top].position.y,
                   s.bodies[top].half.y > 0.0f ? s.bodies[top].half.y : s.bodies[top].half.x};
    for (int k = 0; k < steps; ++k) {
      double t0 = now_ms();
      // With the frame time equal to the fixed step and at most one substep, one call does one
      // internal step, so one sample is one step.
      bw.world.stepSimulation(kDt, 1, kDt);
      times.push_back(now_ms() - t0);
      bounce.see(bodies[top]->getCenterOfMassPosition().y(), bodies[top]->getLinearVelocity().y());
      int n = bw.dispatcher.getNumManifolds();
      for (int m = 0; m < n; ++m) {
        // The dispatcher keeps its manifolds between steps, so they can be read after the step.
        // getDistance has the same sign as our separation, negative when overlapping.
        btPersistentManifold* pm = bw.dispatcher.getManifoldByIndexInternal(m);
        for (int p = 0; p < pm->getNumContacts(); ++p) {
          r.penetration = std::max(r.penetration, -pm->getContactPoint(p).getDistance());
        }
      }
    }
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (s.bodies[i].fixed) continue;
      // Read from the body itself and not from its motion state, which Bullet fills with an
      // interpolated transform.
      btVector3 p = bodies[i]->getCenterOfMassPosition();
      count_moved(s, i, Vec3{p.x(), p.y(), p.z()}, r);
    }
    r.top_drop = s.bodies[top].position.y - bodies[top]->getCenterOfMassPosition().y();
    r.rebound = bounce.fraction();
  }
  return r;
}

// Same limit and step count as asleep_ours, so the two times compare directly.
float asleep_bullet(const Scene& s) {
  BulletWorld bw;
  std::vector<btRigidBody*> bodies = build_bullet(bw, s, true);
  for (int k = 0; k < 1200; ++k) {
    bw.world.stepSimulation(kDt, 1, kDt);
    // Static bodies never reach the sleeping state through simulation, so they are accepted as
    // they are; otherwise a scene with a fixed body would not finish early.
    bool all = std::all_of(bodies.begin(), bodies.end(), [](btRigidBody* b) {
      return b->isStaticObject() || b->getActivationState() == ISLAND_SLEEPING;
    });
    if (all) return static_cast<float>(k + 1) * kDt;
  }
  return -1.0f;
}

// The asleep pyramid: settle with sleeping on, then time steps of the
// sleeping scene.
void asleep_row(const Scene& s) {
  PhysicsWorld w;
  build(w, s, true);
  int k = 0;
  // Steps at least once before testing, because the awake count is read from the stats of a step.
  do {
    w.step(kDt);
    ++k;
  } while (w.stats.awake != 0 && k < 1200);
  std::vector<double> ours;
  for (int i = 0; i < 300; ++i) {
    double t0 = now_ms();
    w.step(kDt);
    ours.push_back(now_ms() - t0);
  }
  BulletWorld bw;
  std::vector<btRigidBody*> bodies = build_bullet(bw, s, true);
  int kb = 0;
  for (; kb < 1200; ++kb) {
    bw.world.stepSimulation(kDt, 1, kDt);
    bool all = std::all_of(bodies.begin(), bodies.end(), [](btRigidBody* b) {
      return b->isStaticObject() || b->getActivationState() == ISLAND_SLEEPING;
    });
    if (all) break;
  }
  std::vector<double> theirs;
  for (int i = 0; i < 300; ++i) {
    double t0 = now_ms();
    bw.world.stepSimulation(kDt, 1, kDt);
    theirs.push_back(now_ms() - t0);
  }
  Result a, b;
  percentiles(ours, a);
  percentiles(theirs, b);
  // The quality columns get dashes so that the row still has the 14 columns of the table in main.
  // The ratio is ours over Bullet, so a value below 1 means our step is faster.
  std::printf(
      "| %-22s | %7.3f | %7.3f | %7.3f | %7.3f | %5.2f | %6s | %6s | %7s | %7s | %6s | %6s | %6s | %6s |\n",
      (s.name + " asleep").c_str(), a.median_ms, a.p95_ms, b.median_ms, b.p95_ms, a.median_ms / b.median_ms,
      "-", "-", "-", "-", "-", "-", "-", "-");
  std::printf("|   (asleep after %d steps, Bullet %d; %.2f us per sleeping body, Bullet %.2f us) |\n", k,
              kb + 1, 1000.0 * a.median_ms / static_cast<double>(s.bodies.size()),
              1000.0 * b.median_ms / static_cast<double>(s.bodies.size()));
}

// A batch of rays cast down into the rain scene as it starts (the same
// bodies in both engines): ms per batch, and how often the engines agree
// (both miss, or both hit within 1 mm).
void rays_row(int count, int batches) {
  Scene s = rain(1000);
  PhysicsWorld w;
  build(w, s, false);
  BulletWorld bw;
  build_bullet(bw, s, false);
  // No step has run in this world, so the bounds used by the ray tests are refreshed explicitly.
  bw.world.updateAabbs();
  struct Ray {
    Vec3 from;
    Vec3 dir;
  };
  std::vector<Ray> rays;
  Lcg rng;
  for (int i = 0; i < count; ++i) {
    Vec3 from{(rng.next() - 0.5f) * 24.0f, 25.0f, (rng.next() - 0.5f) * 24.0f};
    Vec3 d{rng.next() - 0.5f, -1.0f, rng.next() - 0.5f};
    // The division makes the direction a unit vector, so reach and hit distance are in metres. Its
    // length cannot be zero because y is -1.
    rays.push_back({from, d / ostrel_math::length(d)});
  }
  constexpr float kReach = 100.0f;
  // -1 stands for a miss, which cannot be confused with a hit at distance zero.
  std::vector<float> ours(rays.size(), -1.0f);
  std::vector<float> theirs(rays.size(), -1.0f);
  std::vector<double> ours_ms;
  std::vector<double> theirs_ms;
  // Neither world is stepped between batches, so the batches repeat the same work; the results are
  // overwritten and the last batch is the one compared.
  for (int b = 0; b < batches; ++b) {
    double t0 = now_ms();
    for (std::size_t i = 0; i < rays.size(); ++i) {
      auto hit = w.raycast(rays[i].from, rays[i].dir, kReach, 0xFFFFFFFFu, std::nullopt);
      ours[i] = hit ? hit->distance : -1.0f;
    }
    double t1 = now_ms();
    for (std::size_t i = 0; i < rays.size(); ++i) {
      Vec3 to = rays[i].from + rays[i].dir * kReach;
      btVector3 a(rays[i].from.x, rays[i].from.y, rays[i].from.z);
      btVector3 z(to.x, to.y, to.z);
      btCollisionWorld::ClosestRayResultCallback cb(a, z);
      bw.world.rayTest(a, z, cb);
      // Bullet reports the hit as a fraction of the segment. Its end point lies kReach along a
      // unit direction, so a fraction of 0.25 means 25 m and compares directly with our distance.
      theirs[i] = cb.hasHit() ? cb.m_closestHitFraction * kReach : -1.0f;
    }
    double t2 = now_ms();
    ours_ms.push_back(t1 - t0);
    theirs_ms.push_back(t2 - t1);
  }
  int agree = 0;
  for (std::size_t i = 0; i < rays.size(); ++i) {
    bool both_miss = ours[i] < 0.0f && theirs[i] < 0.0f;
    bool both_hit = ours[i] >= 0.0f && theirs[i] >= 0.0f && std::fabs(ours[i] - theirs[i]) <= 1e-3f;
    // The conditional binds more loosely than ||, so this adds 1 when either case holds.
    agree += both_miss || both_hit ? 1 : 0;
  }
  Result a, b;
  percentiles(ours_ms, a);
  percentiles(theirs_ms, b);
  std::printf("| %-22s | %7.3f | %7.3f | %7.3f | %7.3f | %5.2f |\n",
              ("rays " + std::to_string(count)).c_str(), a.median_ms, a.p95_ms, b.median_ms, b.p95_ms,
              a.median_ms / b.median_ms);
  std::printf("|   (ms per batch of %d rays into %zu bodies; the engines agree on %d) |\n", count,
              s.bodies.size(), agree);
}

}  // namespace

int main(int argc, char** argv) {
  int steps = 600;
  int runs = 3;
  const char* only = nullptr;
  for (int i = 1; i < argc; ++i) {
    // An option given as the last argument, without a value, is ignored. At least one run is kept
    // because the quality figures come from it.
    if (std::strcmp(argv[i], "--steps") == 0 && i + 1 < argc) steps = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
  }
  std::vector<Scene> scenes = {pyramid_wall(10, 0.0f),
                               pyramid_wall(10, 0.02f),
                               pyramid_wall(30, 0.0f),
                               pyramid_wall(30, 0.02f),
                               pyramid_3d(15),
                               pyramid_3d(15, 0.5f, 0.2f),
                               rain(1000),
                               grid(8, 47, 8),
                               ragdolls(136),
                               tower(20),
                               bounce_drop()};
  std::printf(
      "%d steps of 1/60 s, %d runs each, taking turns; ms per step over all runs; moved = bodies more than "
      "10 "
      "cm from their start\n\n",
      steps, runs);
  std::printf(
      "| %-22s | %-7s | %-7s | %-7s | %-7s | %-5s | %-6s | %-6s | %-7s | %-7s | %-6s | %-6s | %-6s | %-6s "
      "|\n",
      "scene", "ours", "p95", "Bullet", "p95", "ratio", "moved", "moved", "top dr", "top dr", "asleep",
      "asleep", "pen mm", "pen mm");
  std::printf(
      "| %-22s | %-7s | %-7s | %-7s | %-7s | %-5s | %-6s | %-6s | %-7s | %-7s | %-6s | %-6s | %-6s | %-6s "
      "|\n",
      "", "median", "", "median", "", "", "ours", "Bullet", "ours", "Bullet", "ours s", "Bul. s", "ours",
      "Bullet");
  for (const Scene& s : scenes) {
    // The filter is a plain substring of the scene name, so one value can select several scenes.
    if (only != nullptr && s.name.find(only) == std::string::npos) continue;
    // Quality comes from the first run; every run gives the same bodies.
    std::vector<double> ours_ms;
    std::vector<double> theirs_ms;
    Result a = run_ours(s, steps, ours_ms);
    Result b = run_bullet(s, steps, theirs_ms);
    for (int k = 1; k < runs; ++k) {
      run_ours(s, steps, ours_ms);
      run_bullet(s, steps, theirs_ms);
    }
    // Writes just the two time fields, so the quality from the first run stays in a and b. That
    // run's samples are part of the vectors too.
    percentiles(ours_ms, a);
    percentiles(theirs_ms, b);
    a.asleep_s = asleep_ours(s);
    b.asleep_s = asleep_bullet(s);
    std::printf(
        "| %-22s | %7.3f | %7.3f | %7.3f | %7.3f | %5.2f | %6d | %6d | %7.3f | %7.3f | %6.2f | %6.2f | %6.1f "
        "| %6.1f |\n",
        s.name.c_str(), a.median_ms, a.p95_ms, b.median_ms, b.p95_ms, a.median_ms / b.median_ms, a.moved,
        b.moved, a.top_drop, b.top_drop, a.asleep_s, b.asleep_s, a.penetration * 1000.0f,
        b.penetration * 1000.0f);
    std::printf("|   (sideways past 10 cm: ours %d, Bullet %d", a.sideways, b.sideways);
    if (s.restitution > 0.0f) std::printf("; rebound: ours %.3f, Bullet %.3f", a.rebound, b.rebound);
    std::printf(") |\n");
    // Shows each finished row at once even when the output is a pipe or a file, since a scene can
    // take long.
    std::fflush(stdout);
  }
  // The extra rows are filtered by these literal titles, so "--only rays" selects the ray row.
  if (only == nullptr || std::string("pyramid 15 asleep").find(only) != std::string::npos)
    asleep_row(pyramid_3d(15));
  if (only == nullptr || std::string("rays 500").find(only) != std::string::npos) rays_row(500, 100);
  return 0;
}

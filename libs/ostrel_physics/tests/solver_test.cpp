/*
 * Builds small scenes of bodies with hand-written manifolds and runs the contact solver on them,
 * with no collision detection in between. PhysicsWorld serves here just to turn descriptions into
 * Body records, which the builders then copy out and adjust. Data runs from manifolds through
 * prepared constraints, which the solver changes together with the body velocities, back to
 * impulses stored in the manifolds. The early tests check physical results within tolerances. The
 * later ones run equal copies of a scene along two paths and demand equal bits, so both paths must
 * visit the constraints in an equivalent order.
 */
#include "ostrel_physics/solver.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ostrel_physics/world.hpp"
#include "world_fixture.hpp"

namespace ostrel_physics {
namespace {

using namespace ostrel_physics::testing;
using ostrel_math::dot;
using ostrel_math::length;

TEST(Softness, RecordsAndDegenerateInputs) {
  Softness s = Softness::make(30.0f, 10.0f, 1.0f / 240.0f);
  float omega = 6.2831855f * 30.0f;
  // With these inputs omega is about 188.5 and h * omega about 0.785, so a1 is about 20.79 and a2
  // about 16.32. That gives a bias rate near 9.07, an impulse scale near 0.058 and a mass scale
  // near 0.942.
  float a1 = 2.0f * 10.0f + (1.0f / 240.0f) * omega;
  float a2 = (1.0f / 240.0f) * omega * a1;
  // The comparison is exact, so the expected values repeat the float operations in a fixed order.
  // An algebraically equal rewrite in make, such as a2 / (1 + a2) for the mass scale, may round
  // differently and fail.
  EXPECT_EQ(s.bias_rate, omega / a1);
  EXPECT_EQ(s.impulse_scale, 1.0f / (1.0f + a2));
  EXPECT_EQ(s.mass_scale, a2 * (1.0f / (1.0f + a2)));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float f, zeta, h;
  };
  // Put straight into the formulas, these inputs give unusable records. Infinite damping makes the
  // mass scale infinity times 0, which is NaN, and zero damping with a zero step makes a1 zero, so
  // omega / a1 divides by zero. The expected answer for all five is the rigid record 0, 1, 0.
  for (Case c : {Case{0.0f, 1.0f, 0.01f}, Case{nan, 1.0f, 0.01f}, Case{30.0f, inf, 0.01f},
                 Case{30.0f, 1.0f, nan}, Case{30.0f, 0.0f, 0.0f}}) {
    Softness r = Softness::make(c.f, c.zeta, c.h);
    EXPECT_EQ(r.bias_rate, 0.0f);
    EXPECT_EQ(r.mass_scale, 1.0f);
    EXPECT_EQ(r.impulse_scale, 0.0f);
  }
  // A negative damping ratio counts as 0.
  Softness neg = Softness::make(30.0f, -5.0f, 0.01f);
  // Zero damping is still a valid soft record while the step is positive: a1 is then h * omega, so
  // the bias rate comes to about 1 / h, here 100. An unclamped -5 would make a1 negative and turn
  // the push around.
  Softness zero = Softness::make(30.0f, 0.0f, 0.01f);
  EXPECT_EQ(neg.bias_rate, zero.bias_rate);
  EXPECT_EQ(neg.mass_scale, zero.mass_scale);
}

TEST(Solver, TangentBasisIsOrthonormal) {
  for (Vec3 n : {Vec3{0, 0, 1}, Vec3{0, 0, -1}, Vec3{0, 1, 0}, Vec3{0, 0, -0.0f}, Vec3{1, 0, 0},
                 ostrel_math::normalize(Vec3{0.3f, -0.8f, -0.5f})}) {
    // The zero vector in the list is replaced by +y with a negative zero in z. This covers a unit
    // normal whose z compares equal to 0 but carries a minus sign.
    if (length(n) == 0.0f) n = {0.0f, 1.0f, -0.0f};
    Vec3 t1, t2;
    // Only orthogonality and unit length are checked, not which way the tangents point or the
    // handedness of the basis.
    orthonormal_basis(n, t1, t2);
    EXPECT_NEAR(dot(t1, n), 0.0f, 1e-6f);
    EXPECT_NEAR(dot(t2, n), 0.0f, 1e-6f);
    EXPECT_NEAR(dot(t1, t2), 0.0f, 1e-6f);
    EXPECT_NEAR(length(t1), 1.0f, 1e-6f);
    EXPECT_NEAR(length(t2), 1.0f, 1e-6f);
  }
}

// A unit box a resting on body b below it, touching at four points.
struct Stack {
  std::vector<Body> bodies;
  std::vector<Manifold> manifolds;

  // Builds the manifold by hand with the lower box as side a and the upper box as side b, so the
  // normal (0, 1, 0) points from a to b. Callers change bodies and manifolds afterwards, before
  // they prepare.
  explicit Stack(BodyKind lower, bool lower_awake) {
    PhysicsWorld w;
    BodyDesc top = desc(box({0.5f, 0.5f, 0.5f}), {0.0f, 1.0f, 0.0f}, BodyKind::Dynamic);
    BodyDesc bottom = desc(box({0.5f, 0.5f, 0.5f}), {}, lower);
    // The order matters: the lower box goes in first and so is bodies[0], which m.a refers to
    // below.
    w.add_body(bottom);
    w.add_body(top);
    bodies = w.bodies;
    // A lower body that is not dynamic is marked as not awake whatever the flag says.
    bodies[0].awake = lower_awake && lower == BodyKind::Dynamic;
    Manifold m;
    m.a = 0;
    m.b = 1;
    m.count = 4;
    m.normal = {0.0f, 1.0f, 0.0f};
    m.friction = 0.6f;
    int k = 0;
    for (float x : {-0.5f, 0.5f}) {
      for (float z : {-0.5f, 0.5f}) {
        m.points[k].point_a = {x, 0.5f, z};
        m.points[k].point_b = {x, 0.49f, z};
        // The separation agrees with the two points: (0.49 - 0.5) along the normal is -0.01, and
        // negative means overlap.
        m.points[k].separation = -0.01f;
        ++k;
      }
    }
    manifolds.push_back(m);
  }
};

// Covers the three states of a pair: one side moving, both moving, and neither. The first must use
// the stiffer record and treat the sleeper as having infinite mass, and the last must produce no
// constraint at all.
TEST(Solver, SleepingPartnerIsSolidAndBothStillMeansNoConstraint) {
  Softness contact = Softness::make(30.0f, 10.0f, 1.0f / 240.0f);
  Softness fixed = Softness::make(60.0f, 10.0f, 1.0f / 240.0f);
  Stack s(BodyKind::Dynamic, false);
  s.bodies[1].velocity = {0.0f, -1.0f, 0.0f};
  std::vector<ContactConstraint> cs;
  solver::prepare_contacts(s.bodies, s.manifolds, cs, contact, fixed);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].softness.bias_rate, fixed.bias_rate);
  EXPECT_FALSE(cs[0].moving_a);
  EXPECT_EQ(cs[0].inv_mass_a, 0.0f);
  // The relative velocity is that of b minus that of a along the normal: -1 - 0 = -1, so negative
  // means approaching.
  EXPECT_EQ(cs[0].points[0].relative_velocity, -1.0f);
  PhysicsConfig config;
  // The bias is on, so the 0.01 overlap is turned into outward speed. The upper box must therefore
  // end up moving up rather than merely stopped.
  solver::solve_contacts(s.bodies, cs, 240.0f, true, config);
  EXPECT_EQ(s.bodies[0].velocity, (Vec3{}));
  EXPECT_GT(s.bodies[1].velocity.y, 0.0f);  // pushed out, at most 3 m/s
  EXPECT_LE(s.bodies[1].velocity.y, 3.0f);

  // Both awake: the softer record.
  Stack both(BodyKind::Dynamic, true);
  // The same output vector is passed again, so prepare_contacts has to replace its old contents.
  // The cs[0] checked next belongs to the new scene, and the third case relies on this to find the
  // vector empty.
  solver::prepare_contacts(both.bodies, both.manifolds, cs, contact, fixed);
  EXPECT_EQ(cs[0].softness.bias_rate, contact.bias_rate);

  // Neither moving: nothing, and the stored impulses wait.
  Stack still(BodyKind::Static, false);
  still.bodies[1].awake = false;
  still.manifolds[0].points[0].normal_impulse = 5.0f;
  solver::prepare_contacts(still.bodies, still.manifolds, cs, contact, fixed);
  EXPECT_TRUE(cs.empty());
  // With no constraints there is nothing to write back, so the 5.0 must survive untouched. Zeroing
  // manifolds that have no constraint would lose the warm start for when the pair wakes.
  solver::store_impulses(cs, still.manifolds);
  EXPECT_EQ(still.manifolds[0].points[0].normal_impulse, 5.0f);
}

// Slides the box diagonally over a single point, so that friction reaches its limit with both
// tangent directions in use.
TEST(Solver, FrictionIsACircleAndWarmStartSurvivesATurnedNormal) {
  Softness contact = Softness::make(30.0f, 10.0f, 1.0f / 240.0f);
  Stack s(BodyKind::Static, false);
  s.manifolds[0].count = 1;
  // The box has no downward speed and the bias is off below, so this stored impulse is what gives
  // friction a normal load to work against.
  s.manifolds[0].points[0].normal_impulse = 1.0f;
  s.bodies[1].velocity = {3.0f, 0.0f, 3.0f};
  std::vector<ContactConstraint> cs;
  solver::prepare_contacts(s.bodies, s.manifolds, cs, contact, contact);
  PhysicsConfig config;
  solver::solve_contacts(s.bodies, cs, 240.0f, false, config);
  const ContactConstraintPoint& p = cs[0].points[0];
  // The limit applies to the length of the combined tangent impulse. Clamping each axis on its own
  // to 0.6 times the normal impulse would let the total reach about 0.85 times it on a diagonal.
  float total = std::sqrt(p.tangent_impulse1 * p.tangent_impulse1 + p.tangent_impulse2 * p.tangent_impulse2);
  EXPECT_NEAR(total, 0.6f * p.normal_impulse, 1e-5f);
  // The stored friction is a world vector opposing the slide along (1, 0, 1).
  solver::store_impulses(cs, s.manifolds);
  Vec3 t = s.manifolds[0].points[0].tangent_impulse;
  EXPECT_NEAR(t.x, t.z, 1e-5f);
  EXPECT_LT(t.x, 0.0f);
  EXPECT_NEAR(t.y, 0.0f, 1e-6f);
  // Projected onto the tangents of a new normal it keeps its world direction.
  s.manifolds[0].normal = ostrel_math::normalize(Vec3{0.0f, 1.0f, 0.001f});
  // The normal is now tilted by about 0.001 radians. Projection drops just the part of the old
  // impulse along the new normal, about a thousandth of its z component, which is why the
  // tolerance below is 1e-3.
  solver::prepare_contacts(s.bodies, s.manifolds, cs, contact, contact);
  // The vector is rebuilt from both components and the new tangents. The components alone cannot
  // be compared with the old ones, since the tangents may have turned within the plane.
  Vec3 back =
      cs[0].points[0].tangent_impulse1 * cs[0].tangent1 + cs[0].points[0].tangent_impulse2 * cs[0].tangent2;
  EXPECT_NEAR(back.x, t.x, 1e-3f);
  EXPECT_NEAR(back.z, t.z, 1e-3f);
}

// Runs one approach speed on each side of the threshold of 1 passed to apply_restitution.
TEST(Solver, RestitutionOnlyAfterAnImpulseAboveTheThreshold) {
  Softness contact = Softness::make(30.0f, 10.0f, 1.0f / 240.0f);
  for (float speed : {0.5f, 4.0f}) {
    Stack s(BodyKind::Static, false);
    s.manifolds[0].restitution = 0.5f;
    // Zero separation removes the overlap, so any upward speed at the end comes from restitution
    // and not from pushing the boxes apart.
    for (auto& p : s.manifolds[0].points) p.separation = 0.0f;
    s.bodies[1].velocity = {0.0f, -speed, 0.0f};
    std::vector<ContactConstraint> cs;
    solver::prepare_contacts(s.bodies, s.manifolds, cs, contact, contact);
    PhysicsConfig config;
    solver::solve_contacts(s.bodies, cs, 240.0f, false, config);
    // This must follow the solve, which has already stopped the approach. The bounce is therefore
    // based on the approach speed recorded by prepare_contacts: 4 with restitution 0.5 gives 2
    // upwards.
    solver::apply_restitution(s.bodies, cs, 1.0f);
    if (speed > 1.0f) {
      EXPECT_NEAR(s.bodies[1].velocity.y, 0.5f * speed, 0.05f);
    } else {
      EXPECT_NEAR(s.bodies[1].velocity.y, 0.0f, 0.05f);  // no bounce
    }
  }
}

// Bodies in a chain on the ground, each touching the next and the ground,
// with one sleeping and one kinematic body among them, manifolds of one to
// four points and some with rolling resistance: many constraints share
// bodies, many do not, and some lanes hold a side that does not move.
struct Chain {
  std::vector<Body> bodies;
  std::vector<Manifold> manifolds;

  // Body 0 is the ground and loop index i becomes body i + 1, so the kinematic body is number 8
  // and the sleeping body 5 is the box made at i = 4.
  Chain() {
    PhysicsWorld w;
    w.add_body(desc(box({20.0f, 0.5f, 20.0f}), {0.0f, -0.5f, 0.0f}, BodyKind::Static));
    constexpr int n = 13;
    for (int i = 0; i < n; ++i) {
      const BodyKind kind = i == 7 ? BodyKind::Kinematic : BodyKind::Dynamic;
      BodyDesc d = desc(i % 3 == 0 ? sphere(0.5f) : box({0.5f, 0.5f, 0.5f}),
                        {static_cast<float>(i), 0.49f, 0.1f * static_cast<float>(i % 2)}, kind);
      d.velocity = {0.3f * static_cast<float>(i % 4) - 0.5f, -1.0f - 0.1f * static_cast<float>(i), 0.2f};
      d.angular_velocity = {0.1f, 0.05f * static_cast<float>(i), -0.3f};
      w.add_body(d);
    }
    bodies = w.bodies;
    bodies[5].awake = false;
    // Places up to four points around the midpoint of the two bodies, with offsets of 0.15 either
    // way in y and z. The stored impulses are not zero, so that warm starting has something to
    // apply.
    auto add = [&](std::uint32_t a, std::uint32_t b, Vec3 normal, int count) {
      Manifold m;
      m.a = a;
      m.b = b;
      m.count = static_cast<std::uint64_t>(count);
      m.normal = normal;
      m.friction = 0.5f;
      // Among the ground pairs this picks bodies 4, 8 and 12. Neighbours have an odd sum and never
      // get it, while the pairs two apart start at an odd i, so their sum 2i + 2 is always a
      // multiple of 4.
      m.rolling_resistance = (a + b) % 4 == 0 ? 0.2f : 0.0f;
      for (int k = 0; k < count; ++k) {
        const Vec3 c = (bodies[a].position + bodies[b].position) / 2.0f;
        const Vec3 offset{0.0f, 0.3f * static_cast<float>(k % 2) - 0.15f,
                          0.3f * static_cast<float>(k / 2) - 0.15f};
        m.points[k].point_a = c + offset;
        m.points[k].point_b = c + offset - 0.01f * normal;
        // The fourth point has a gap of 0.02, so full manifolds mix touching and separated points.
        m.points[k].separation = k == 3 ? 0.02f : -0.01f;
        m.points[k].normal_impulse = 0.1f * static_cast<float>(k);
        m.points[k].tangent_impulse = {0.01f, 0.0f, -0.02f};
      }
      manifolds.push_back(m);
    };
    // Makes 13 ground pairs, 12 neighbour pairs and 6 pairs two apart, 31 manifolds in all. Fewer
    // constraints come out, since a pair such as the ground and the sleeping body has no moving
    // side.
    for (std::uint32_t i = 1; i <= n; ++i) {
      add(0, i, {0.0f, 1.0f, 0.0f}, 1 + static_cast<int>(i % 4));
      if (i < n) add(i, i + 1, {1.0f, 0.0f, 0.0f}, 1 + static_cast<int>((i + 2) % 4));
      if (i + 2 <= n && i % 2 == 1) add(i, i + 2, ostrel_math::normalize(Vec3{1.0f, 0.2f, 0.0f}), 2);
    }
  }
};

// Compares the bit patterns because == on floats is both too loose and too strict here: it takes 0
// and -0 as equal, and a NaN as different from itself.
void expect_same_bits(float x, float y) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y));
}
void expect_same_bits(Vec3 x, Vec3 y) {
  expect_same_bits(x.x, y.x);
  expect_same_bits(x.y, y.y);
  expect_same_bits(x.z, y.z);
}

// Compares two prepared constraints bit by bit, apart from their manifold index. The fields are
// listed by hand as member pointers, so a field added to the structs is not covered until it is
// listed here too.
void expect_same_prepared(const ContactConstraint& x, const ContactConstraint& y) {
  // The counts must match before the points are read. A failed ASSERT leaves just this helper, and
  // the calling test goes on.
  ASSERT_EQ(x.count, y.count);
  EXPECT_EQ(x.body_a, y.body_a);
  EXPECT_EQ(x.body_b, y.body_b);
  EXPECT_EQ(x.moving_a, y.moving_a);
  EXPECT_EQ(x.moving_b, y.moving_b);
  for (float ContactConstraint::*f :
       {&ContactConstraint::inv_mass_a, &ContactConstraint::inv_mass_b, &ContactConstraint::friction,
        &ContactConstraint::restitution, &ContactConstraint::rolling_resistance,
        &ContactConstraint::rolling_mass}) {
    expect_same_bits(x.*f, y.*f);
  }
  expect_same_bits(x.softness.bias_rate, y.softness.bias_rate);
  expect_same_bits(x.softness.mass_scale, y.softness.mass_scale);
  expect_same_bits(x.softness.impulse_scale, y.softness.impulse_scale);
  for (Vec3 ContactConstraint::*f : {&ContactConstraint::normal, &ContactConstraint::tangent1,
                                     &ContactConstraint::tangent2, &ContactConstraint::rolling_impulse}) {
    expect_same_bits(x.*f, y.*f);
  }
  using P = ContactConstraintPoint;
  // Points past count are not compared, as they need not hold anything meaningful.
  for (std::uint32_t i = 0; i < x.count; ++i) {
    for (Vec3 P::*f : {&P::anchor_a, &P::anchor_b, &P::local_anchor_a, &P::local_anchor_b,
                       &P::angular_a_normal, &P::angular_b_normal, &P::angular_a_tangent1,
                       &P::angular_b_tangent1, &P::angular_a_tangent2, &P::angular_b_tangent2}) {
      expect_same_bits(x.points[i].*f, y.points[i].*f);
    }
    for (float P::*f : {&P::base_separation, &P::normal_mass, &P::tangent_mass1, &P::tangent_mass2,
                        &P::normal_impulse, &P::tangent_impulse1, &P::tangent_impulse2,
                        &P::max_normal_impulse, &P::relative_velocity, &P::separation}) {
      expect_same_bits(x.points[i].*f, y.points[i].*f);
    }
  }
}

TEST(Solver, FourAtATimeGivesTheBitsOfOneAtATime) {
  Softness contact = Softness::make(30.0f, 10.0f, 1.0f / 240.0f);
  Softness fixed = Softness::make(60.0f, 10.0f, 1.0f / 240.0f);
  PhysicsConfig config;
  Chain together;
  std::vector<ContactConstraint> all;
  solver::prepare_contacts(together.bodies, together.manifolds, all, contact, fixed);
  ASSERT_GT(all.size(), 20u);
  // The copy is taken before any solving, so both runs start from the same velocities.
  Chain alone = together;
  // Each manifold prepared on its own is a batch of one, which takes its own
  // path: it must give the records the shared batches give.
  std::vector<ContactConstraint> each;
  // Follows the order of the shared batches, not that of the manifolds. Each solve reads
  // velocities left by earlier ones, so another order would give other bits.
  for (const ContactConstraint& c : all) {
    std::vector<ContactConstraint> one;
    solver::prepare_contacts(alone.bodies, {alone.manifolds[c.manifold]}, one, contact, fixed);
    ASSERT_EQ(one.size(), 1u);
    // Prepared from a list of one, the constraint refers to position 0 of that list. The real
    // index is put back here.
    one[0].manifold = c.manifold;
    expect_same_prepared(c, one[0]);
    each.push_back(one[0]);
  }
  for (int substep = 0; substep < 3; ++substep) {
    solver::warm_start(together.bodies, all);
    // The constraint goes in as a temporary list, so what carries over from this call is the
    // change to the body velocities.
    for (const ContactConstraint& c : each) solver::warm_start(alone.bodies, {c});
    for (bool bias : {true, false}) {
      solver::solve_contacts(together.bodies, all, 240.0f, bias, config);
      for (ContactConstraint& c : each) {
        // Solving changes the accumulated impulses inside the constraint, so the copy has to be
        // written back to each afterwards. Otherwise the next pass would start from stale
        // impulses.
        std::vector<ContactConstraint> one{c};
        solver::solve_contacts(alone.bodies, one, 240.0f, bias, config);
        c = one[0];
      }
    }
  }
  for (std::size_t i = 0; i < together.bodies.size(); ++i) {
    expect_same_bits(together.bodies[i].velocity, alone.bodies[i].velocity);
    expect_same_bits(together.bodies[i].angular_velocity, alone.bodies[i].angular_velocity);
  }
  // The sleeping and the kinematic bodies were not changed.
  EXPECT_EQ(together.bodies[5].velocity, Chain().bodies[5].velocity);
  // A newly built Chain has the starting values, as the constructor uses no random input. Body 8
  // must still have the (0.1, 0.35, -0.3) it was given at i = 7.
  EXPECT_EQ(together.bodies[8].angular_velocity, Chain().bodies[8].angular_velocity);
  // Lanes move whole 16-byte runs of a body: the fields around the
  // velocities are left as they were.
  const Chain before;
  for (std::size_t i = 0; i < together.bodies.size(); ++i) {
    EXPECT_EQ(together.bodies[i].position, before.bodies[i].position);
    EXPECT_EQ(together.bodies[i].force, before.bodies[i].force);
  }
  // Both lists share one order, so index k is the same contact in each. Equal velocities alone
  // would not show that the impulses are also split equally among the points.
  for (std::size_t k = 0; k < all.size(); ++k) {
    for (std::uint32_t i = 0; i < all[k].count; ++i) {
      const ContactConstraintPoint& p = all[k].points[i];
      const ContactConstraintPoint& q = each[k].points[i];
      expect_same_bits(p.normal_impulse, q.normal_impulse);
      expect_same_bits(p.tangent_impulse1, q.tangent_impulse1);
      expect_same_bits(p.tangent_impulse2, q.tangent_impulse2);
      expect_same_bits(p.max_normal_impulse, q.max_normal_impulse);
    }
    expect_same_bits(all[k].rolling_impulse, each[k].rolling_impulse);
  }
}

// Boxes stacked on the ground, each resting on the one below, so every
// constraint shares a body with the next; one more box flies free, and
// `beside` boxes rest on the ground apart, filling lanes next to the tower.
struct Tower {
  std::vector<Body> bodies;
  std::vector<Manifold> manifolds;

  // Here kinematic and sleeping are box numbers counted from 0, with -1 for none. Body indices are
  // one higher because the ground is body 0: the tower is 1 to n, the free sphere n + 1, and the
  // boxes beside it start at n + 2.
  Tower(int n, int kinematic, int sleeping, bool varied_counts, int beside = 0) {
    PhysicsWorld w;
    w.add_body(desc(box({20.0f, 0.5f, 20.0f}), {0.0f, -0.5f, 0.0f}, BodyKind::Static));
    for (int i = 0; i < n; ++i) {
      const BodyKind kind = i == kinematic ? BodyKind::Kinematic : BodyKind::Dynamic;
      BodyDesc d =
          desc(box({0.5f, 0.5f, 0.5f}),
               {0.01f * static_cast<float>(i % 3), 0.5f + 0.99f * static_cast<float>(i), 0.0f}, kind);
      d.velocity = {0.05f * static_cast<float>(i % 4) - 0.1f, -0.2f, 0.03f};
      d.angular_velocity = {0.02f, 0.1f * static_cast<float>(i % 2), -0.05f};
      w.add_body(d);
    }
    BodyDesc free = desc(sphere(0.5f), {5.0f, 3.0f, 0.0f}, BodyKind::Dynamic);
    free.velocity = {1.0f, 0.5f, 0.0f};
    free.angular_velocity = {0.0f, 2.0f, 0.0f};
    w.add_body(free);
    // These boxes stand 2 apart and are 1 wide, so they touch neither each other nor the tower.
    // They share just the static ground, which lets their contacts be solved side by side.
    for (int i = 0; i < beside; ++i) {
      BodyDesc d = desc(box({0.5f, 0.5f, 0.5f}), {-3.0f - 2.0f * static_cast<float>(i), 0.49f, 0.0f},
                        BodyKind::Dynamic);
      d.velocity = {0.1f, -0.3f, 0.0f};
      w.add_body(d);
    }
    bodies = w.bodies;
    if (sleeping >= 0) bodies[static_cast<std::size_t>(sleeping) + 1].awake = false;
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(n); ++i) {
      Manifold m;
      m.a = i;
      m.b = i + 1;
      // The varied counts run 1, 4, 3, 2 and repeat, so neighbouring contacts differ in size.
      m.count = varied_counts ? 1 + (i * 3) % 4 : 4;
      m.normal = ostrel_math::normalize(Vec3{0.0f, 1.0f, 0.01f * static_cast<float>(i % 2)});
      m.friction = 0.6f;
      m.rolling_resistance = varied_counts && i % 3 == 1 ? 0.1f : 0.0f;
      // This is the height of the underside of box i: its centre is at 0.5 + 0.99 * i and its half
      // height is 0.5. Successive boxes overlap by 0.01.
      const float y = static_cast<float>(i) * 0.99f;
      for (std::uint32_t k = 0; k < m.count; ++k) {
        const float x = k % 2 == 0 ? -0.5f : 0.5f;
        const float z = k / 2 == 0 ? -0.5f : 0.5f;
        m.points[k].point_a = {x, y, z};
        m.points[k].point_b = {x, y - 0.01f, z};
        m.points[k].separation = k == 2 ? 0.005f : -0.01f;
        m.points[k].normal_impulse = 0.2f * static_cast<float>(k);
        m.points[k].tangent_impulse = {0.01f, 0.0f, -0.01f};
      }
      manifolds.push_back(m);
    }
    for (int i = 0; i < beside; ++i) {
      Manifold m;
      m.a = 0;
      m.b = static_cast<std::uint32_t>(n + 2 + i);
      m.count = 1 + static_cast<std::uint32_t>(i) % 4;
      m.normal = {0.0f, 1.0f, 0.0f};
      m.friction = 0.5f;
      const Vec3 c = bodies[m.b].position;
      for (std::uint32_t k = 0; k < m.count; ++k) {
        m.points[k].point_a = c + Vec3{0.4f * static_cast<float>(k % 2) - 0.2f, -0.5f, 0.2f};
        m.points[k].point_b = m.points[k].point_a + Vec3{0.0f, 0.01f, 0.0f};
        m.points[k].separation = -0.01f;
      }
      manifolds.push_back(m);
    }
  }
};

// Compares components, so q and -q count as different although they are the same rotation.
void expect_same_bits(Quat x, Quat y) {
  expect_same_bits(x.x, y.x);
  expect_same_bits(x.y, y.y);
  expect_same_bits(x.z, y.z);
  expect_same_bits(x.w, y.w);
}

// Compares solve_substep with the separate biased solve, pose integration and relaxing solve it
// stands for. Interleaving these passes keeps the bits only if no contact is relaxed while a
// biased solve that affects its bodies is still to come.
TEST(Solver, SubstepInOneGoGivesTheBitsOfPassByPass) {
  Softness contact = Softness::make(30.0f, 10.0f, 1.0f / 240.0f);
  Softness fixed = Softness::make(60.0f, 10.0f, 1.0f / 240.0f);
  PhysicsConfig config;
  const float h = 1.0f / 240.0f;
  const float inv_h = 1.0f / h;
  struct Case {
    const char* name;
    std::vector<Body> bodies;
    std::vector<Manifold> manifolds;
    bool mostly_lone;  // the relax pass follows the biased one batch by batch
  };
  std::vector<Case> cases;
  const auto add_tower = [&](const char* name, int n, int kinematic, int sleeping, bool varied,
                             int beside = 0) {
    Tower t(n, kinematic, sleeping, varied, beside);
    cases.push_back({name, t.bodies, t.manifolds, true});
  };
  add_tower("tower", 12, -1, -1, false);
  add_tower("tower under a moving kinematic box", 12, 11, -1, false);
  add_tower("tower on a sleeping box", 12, -1, 0, false);
  add_tower("tower of one to four points with rolling", 12, 8, -1, true);
  // The five boxes beside the tower get 1, 2, 3, 4 and 1 points, so lanes filled from them hold
  // contacts of different sizes.
  add_tower("tower with lanes beside it", 12, -1, -1, false, 5);
  Chain chain;
  cases.push_back({"mixed lone and lanes", chain.bodies, chain.manifolds, false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Body> by_pass = c.bodies;
    std::vector<Body> in_one = c.bodies;
    solver::ContactLanes passes;
    solver::prepare_lanes(by_pass, c.manifolds, passes, contact, fixed);
    ASSERT_FALSE(passes.batches.empty());
    // Confirms that the scene really has the batch mix it was chosen for, so a change in batching
    // cannot quietly leave one path untested. Doubling avoids integer division: 3 lone batches of
    // 5 pass as 6 >= 5.
    EXPECT_EQ(2 * passes.lone_batches >= passes.batches.size(), c.mostly_lone);
    // The lanes are prepared once and copied, so any difference found later comes from the
    // solving.
    solver::ContactLanes one = passes;
    for (int substep = 0; substep < 3; ++substep) {
      for (std::vector<Body>* bodies : {&by_pass, &in_one}) {
        for (Body& b : *bodies) {
          // Gravity is added by hand, as no world step runs here, and it must come before the warm
          // start in both runs. Bodies that are not moving are skipped, or they would gain speed
          // that no contact could remove.
          if (b.moving()) b.velocity.y -= 9.81f * h;
        }
      }
      solver::warm_start(by_pass, passes);
      solver::solve_contacts(by_pass, passes, inv_h, true, config);
      solver::integrate_poses(by_pass, h);
      solver::solve_contacts(by_pass, passes, inv_h, false, config);
      solver::warm_start(in_one, one);
      // Warm starting is not part of solve_substep, so it has been called just before, as in the
      // other run.
      solver::solve_substep(in_one, one, h, inv_h, config);
    }
    for (std::size_t i = 0; i < by_pass.size(); ++i) {
      SCOPED_TRACE(i);
      expect_same_bits(by_pass[i].position, in_one[i].position);
      expect_same_bits(by_pass[i].rotation, in_one[i].rotation);
      expect_same_bits(by_pass[i].velocity, in_one[i].velocity);
      expect_same_bits(by_pass[i].angular_velocity, in_one[i].angular_velocity);
    }
    // The kinematic and the free bodies moved; the static ground did not.
    EXPECT_NE(in_one.back().position, c.bodies.back().position);
    EXPECT_EQ(in_one[0].position, c.bodies[0].position);
    std::vector<Manifold> stored_by_pass = c.manifolds;
    std::vector<Manifold> stored_in_one = c.manifolds;
    // The impulses live in the lanes, so they are written back to manifolds to be compared point
    // by point. Each run gets its own copy of the same starting manifolds, and a pair without a
    // constraint keeps its initial values in both.
    solver::store_impulses(passes, stored_by_pass);
    solver::store_impulses(one, stored_in_one);
    for (std::size_t k = 0; k < c.manifolds.size(); ++k) {
      for (std::uint32_t i = 0; i < c.manifolds[k].count; ++i) {
        expect_same_bits(stored_by_pass[k].points[i].normal_impulse,
                         stored_in_one[k].points[i].normal_impulse);
        expect_same_bits(stored_by_pass[k].points[i].tangent_impulse,
                         stored_in_one[k].points[i].tangent_impulse);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel_physics

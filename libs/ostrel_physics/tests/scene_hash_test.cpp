// The benchmark scenes after 600 steps, pinned by their state hashes: work
// that only makes the step faster must leave every bit of every result as it
// was. A change meant to move results updates the table; a failure prints
// the row to paste.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "../bench/scenes.hpp"
#include "ostrel_log/format.hpp"

namespace ostrel_physics::bench {
namespace {

// The step is fixed because the results depend on it bit by bit. With 600 steps it covers 10
// simulated seconds, and changing either constant invalidates the hashes in the table.
constexpr float kDt = 1.0f / 60.0f;
constexpr int kSteps = 600;

// One row of the table: how to make a scene, how to run it and the hash it must end with.
struct SceneCase {
  const char* label;
  // A function rather than a finished scene, so the table costs little to set up and a skipped
  // case never builds its bodies.
  std::function<Scene()> make;
  bool sleeping;
  // A few seconds in an optimised build, minutes unoptimised or under the
  // sanitizers: run only in the former.
  bool full_size;
  std::uint64_t hash;
};

// GCC and Clang define __OPTIMIZE__ when optimising. A compiler that does not define it takes the
// false branch and skips the full-size rows.
constexpr bool kFullSizeAffordable =
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// Each call starts from a new world, so no contacts or sleeping state carry over and the result
// does not depend on which cases ran before.
std::uint64_t hash_after(const Scene& scene, bool sleeping, int steps) {
  PhysicsWorld w;
  build(w, scene, sleeping);
  for (int s = 0; s < steps; ++s) w.step(kDt);
  return w.state_hash();
}

// Sleeping changes the simulation itself, so a scene run both ways needs two rows with their own
// hashes. Labels must stay distinct after case_name has replaced their spaces, because GoogleTest
// requires unique test names. In the grid rows the number in the label is the product of the
// arguments: 4 * 8 * 4 = 128 and 8 * 47 * 8 = 3008.
const SceneCase kCases[] = {
    // The benchmark's scenes at a size every run can afford.
    {"wall 10", [] { return pyramid_wall(10, 0.0f); }, false, false, 0x952a587080a4865aull},
    {"wall 10 sleeping", [] { return pyramid_wall(10, 0.0f); }, true, false, 0xd9ead9837d2dc432ull},
    {"wall 10 gaps", [] { return pyramid_wall(10, 0.02f); }, false, false, 0xed3da981cadd595bull},
    {"wall 10 gaps sleeping", [] { return pyramid_wall(10, 0.02f); }, true, false, 0x5616970f7070f644ull},
    {"tower 20", [] { return tower(20); }, false, false, 0xf02fbcb5fadda564ull},
    {"tower 20 sleeping", [] { return tower(20); }, true, false, 0xe473de10724684b9ull},
    {"drop restitution 1", [] { return bounce_drop(); }, false, false, 0x3771e59beccd131eull},
    {"pyramid 5", [] { return pyramid_3d(5); }, false, false, 0xca0723e5b53f7880ull},
    {"pyramid 5 sleeping", [] { return pyramid_3d(5); }, true, false, 0x6c73d64b1f8af581ull},
    {"pyramid 5 dropped", [] { return pyramid_3d(5, 0.5f, 0.2f); }, false, false, 0x5a21e4869016685eull},
    {"rain 200", [] { return rain(200); }, false, false, 0x8c00d36c79ad37e3ull},
    {"rain 200 sleeping", [] { return rain(200); }, true, false, 0x45e5645ad86bb854ull},
    {"grid 128", [] { return grid(4, 8, 4); }, false, false, 0x771e2db31ecc522cull},
    {"grid 128 sleeping", [] { return grid(4, 8, 4); }, true, false, 0x3455dd9e13cfa236ull},
    {"ragdolls 9", [] { return ragdolls(9); }, false, false, 0x71da499db43eac2cull},
    {"ragdolls 9 sleeping", [] { return ragdolls(9); }, true, false, 0xcc005deb676e39c5ull},
    // The benchmark's own sizes.
    {"wall 30", [] { return pyramid_wall(30, 0.0f); }, false, true, 0xb6898379b216fd82ull},
    {"wall 30 sleeping", [] { return pyramid_wall(30, 0.0f); }, true, true, 0x76d2852d603c4184ull},
    {"wall 30 gaps", [] { return pyramid_wall(30, 0.02f); }, false, true, 0x55f7d53f01d511dfull},
    {"wall 30 gaps sleeping", [] { return pyramid_wall(30, 0.02f); }, true, true, 0x7067e06b2677e6c1ull},
    {"pyramid 15", [] { return pyramid_3d(15); }, false, true, 0x1939c7c2ac22d0ceull},
    {"pyramid 15 sleeping", [] { return pyramid_3d(15); }, true, true, 0xcdbc2e30e0ce8f78ull},
    {"pyramid 15 dropped", [] { return pyramid_3d(15, 0.5f, 0.2f); }, false, true, 0x7f2d0f54340f6713ull},
    {"rain 1000", [] { return rain(1000); }, false, true, 0x3c0bfde61476a852ull},
    {"rain 1000 sleeping", [] { return rain(1000); }, true, true, 0x13f742c696192927ull},
    {"grid 3008", [] { return grid(8, 47, 8); }, false, true, 0x184e8e4b8ba8e05bull},
    {"grid 3008 sleeping", [] { return grid(8, 47, 8); }, true, true, 0xc9d591f35bfd04e9ull},
    {"ragdolls 136", [] { return ragdolls(136); }, false, true, 0x95766d45417fca64ull},
    {"ragdolls 136 sleeping", [] { return ragdolls(136); }, true, true, 0xe446001040c46277ull},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SceneCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const SceneCase& c, std::ostream* os) {
  *os << c.label;
}

class SceneHash : public ::testing::TestWithParam<SceneCase> {};

TEST_P(SceneHash, After600StepsIsPinned) {
  const SceneCase& c = GetParam();
  // Comes before make() is called, so a skipped case costs nothing and is reported as skipped
  // rather than passed.
  if (c.full_size && !kFullSizeAffordable) GTEST_SKIP() << "full-size scene: run in the release build";
  std::uint64_t h = hash_after(c.make(), c.sleeping, kSteps);
  // The hash is printed with 16 hex digits, zero-padded and with the ull suffix, ready to replace
  // the one in the row.
  EXPECT_EQ(h, c.hash) << ostrel_log::format("the row is now: 0x{:016x}ull ({})", h, c.label);
}

// Turns a label into a valid GoogleTest name, which may hold letters, digits and underscores:
// "wall 10 gaps" becomes "wall_10_gaps".
std::string case_name(const ::testing::TestParamInfo<SceneCase>& info) {
  std::string out;
  for (const char* p = info.param.label; *p != '\0'; ++p) {
    char ch = *p;
    // The explicit ASCII ranges do not depend on the locale, nor on whether char is signed.
    bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    out += word ? ch : '_';
  }
  return out;
}

// Yields names such as Bench/SceneHash.After600StepsIsPinned/tower_20, which a test filter can
// select one by one.
INSTANTIATE_TEST_SUITE_P(Bench, SceneHash, ::testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace ostrel_physics::bench

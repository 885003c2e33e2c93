/*
 * Tests the run-time borrow rules of a World, which are kept per column of an archetype: many
 * shared borrows or a single exclusive one. The column's counter is the number of shared borrows,
 * -1 while held exclusively and 0 when free. The Borrows tests check overlaps that must work and
 * that the counters return to 0. The BorrowsDeath tests expect the process to die with the exact
 * message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel_ecs/world.hpp"
#include "test_types.hpp"

namespace {

using namespace ecs_test;
using ostrel_ecs::Entity;
using ostrel_ecs::World;

// These messages are named after the borrow that is refused, not the one already held.
const std::string kPosShared =
    "ecs_test::Pos is already borrowed mutably (by a query or get_mut that is still running)";
const std::string kPosExclusive =
    "ecs_test::Pos is already borrowed (a query names it twice, or another query or get is still running)";

// The counter of T's column in the entity's archetype.
template <class T>
std::int64_t borrow_of(const World& w, Entity e) {
  // The entity must be alive and have a T, since neither lookup is checked.
  const auto& archetype = w.archetypes()[w.location(e)->archetype];
  return archetype.column(ostrel_ecs::type_key<T>())->borrow;
}

struct Borrows : ::testing::Test {
  World w;
  Entity a, b, c;  // a and b share {Pos, Vel}; c is {Pos}
  void SetUp() override {
    a = w.spawn();
    b = w.spawn();
    c = w.spawn();
    for (Entity e : {a, b, c}) w.insert(e, Pos{1, 2, 3});
    // Adding Vel moves a and b to another archetype and leaves c alone in {Pos}. From here a and b
    // share one Pos counter, and c has its own.
    w.insert(a, Vel{});
    w.insert(b, Vel{});
  }
};

TEST_F(Borrows, SharedBorrowsStack) {
  {
    auto r1 = w.get<Pos>(a);
    auto r2 = w.get<Pos>(a);
    // b lives in a's archetype, so this counts on the same counter.
    auto r3 = w.get<Pos>(b);
    EXPECT_EQ(borrow_of<Pos>(w, a), 3);
    EXPECT_EQ(r1->x, 1.0f);
    r3.reset();
    EXPECT_EQ(borrow_of<Pos>(w, a), 2);
  }
  EXPECT_EQ(borrow_of<Pos>(w, a), 0);
}

TEST_F(Borrows, ExclusiveBorrowWritesAndEnds) {
  {
    auto m = w.get_mut<Pos>(a);
    EXPECT_EQ(borrow_of<Pos>(w, a), -1);
    m->x = 42;
    // Takes no borrow, so it works while the column is held exclusively.
    EXPECT_TRUE(w.has<Pos>(a));
    // Other columns of the archetype and the same type elsewhere are free.
    EXPECT_TRUE(w.get<Vel>(a));
    // The guard of the statement before was a temporary and has ended, so the Vel column that a
    // and b share is free again.
    EXPECT_TRUE(w.get_mut<Vel>(b));
    EXPECT_TRUE(w.get_mut<Pos>(c));
    EXPECT_EQ(borrow_of<Pos>(w, a), -1);
  }
  EXPECT_EQ(borrow_of<Pos>(w, a), 0);
  EXPECT_EQ(w.get<Pos>(a)->x, 42.0f);
}

TEST_F(Borrows, GuardsMoveWithoutDoubleRelease) {
  auto m = w.get_mut<Pos>(a);
  ostrel_ecs::ComponentMut<Pos> moved = std::move(m);
  // The moved-from guard is empty and releases nothing when it is destroyed. Only the new owner
  // gives the borrow back.
  EXPECT_FALSE(m);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(borrow_of<Pos>(w, a), -1);
  moved.reset();
  EXPECT_EQ(borrow_of<Pos>(w, a), 0);
  auto r = w.get<Pos>(a);
  ostrel_ecs::ComponentRef<Pos> other;
  other = std::move(r);
  // Exactly one shared borrow is left: it changed hands and was neither dropped nor counted twice.
  EXPECT_EQ(borrow_of<Pos>(w, a), 1);
}

TEST_F(Borrows, QueriesAndGetsThatMayOverlap) {
  int rows = 0;
  w.query<const Pos&>().for_each([&](Entity e, const Pos&) {
    // Shared with shared, in the archetype being visited and elsewhere.
    EXPECT_TRUE(w.get<Pos>(a));
    EXPECT_TRUE(w.get<Pos>(c));
    // Columns the query does not fetch.
    EXPECT_TRUE(w.get_mut<Vel>(a) || e == c);
    // to_json of a type that the query reads.
    EXPECT_TRUE(w.find_component("Pos")->to_json(w, e, nullptr));
    ++rows;
  });
  EXPECT_EQ(rows, 3);
  // The query holds one archetype at a time. If it held both for the whole walk, the inner gets
  // would die.
  w.query<Pos&>().for_each([&](Entity e, Pos&) {
    // The same type in the other archetype is free.
    if (w.location(e)->archetype == w.location(a)->archetype) {
      EXPECT_TRUE(w.get_mut<Pos>(c));
    } else {
      EXPECT_TRUE(w.get<Pos>(a));
    }
  });
  for (Entity e : {a, c}) EXPECT_EQ(borrow_of<Pos>(w, e), 0);
  EXPECT_EQ(borrow_of<Vel>(w, a), 0);
}

TEST_F(Borrows, AQueryMayNameATypeTwiceShared) {
  int rows = 0;
  w.query<const Pos&, const Pos&>().for_each([&](const Pos& p, const Pos& q) {
    EXPECT_EQ(&p, &q);
    // Each item takes its own shared borrow on the archetype being visited and none on the other,
    // so the sum is 2 + 0 or 0 + 2.
    EXPECT_EQ(borrow_of<Pos>(w, a) + borrow_of<Pos>(w, c), 2);
    ++rows;
  });
  EXPECT_EQ(rows, 3);
}

TEST_F(Borrows, ConflictingQueriesRunWhenNothingMatches) {
  // Nothing has a Tag, so this pair of items, which would refuse each other on any row, never
  // borrows.
  w.query<Tag&, Tag&>().for_each([](Tag&, Tag&) { FAIL(); });
  // Only empty archetypes hold Other: nothing is borrowed there either.
  Entity d = w.spawn();
  w.insert(d, Other{});
  w.despawn(d);
  w.query<Other&, const Other&>().for_each([](Other&, const Other&) { FAIL(); });
}

using BorrowsDeath = Borrows;

// EXPECT_DEATH runs its block in a child process, so the guards taken there leave this process's
// counters alone and the cases do not affect each other.
TEST_F(BorrowsDeath, RefusedGuardCombinations) {
  EXPECT_DEATH(
      {
        auto r = w.get<Pos>(a);
        w.get_mut<Pos>(b);
      },
      dies_with(kPosExclusive));
  EXPECT_DEATH(
      {
        auto m = w.get_mut<Pos>(a);
        w.get<Pos>(b);
      },
      dies_with(kPosShared));
  EXPECT_DEATH(
      {
        auto m = w.get_mut<Pos>(a);
        w.get_mut<Pos>(a);
      },
      dies_with(kPosExclusive));
}

TEST_F(BorrowsDeath, GuardAgainstQuery) {
  EXPECT_DEATH(
      {
        auto m = w.get_mut<Pos>(c);
        w.query<const Pos&>().for_each([](const Pos&) {});
      },
      dies_with(kPosShared));
  EXPECT_DEATH(
      {
        auto r = w.get<Pos>(c);
        w.query<Pos&>().for_each([](Pos&) {});
      },
      dies_with(kPosExclusive));
  // An optional item borrows shared where the archetype has the type.
  auto optional_item = [&] {
    // Only a's archetype is held, and the query reaches its Pos column just through the optional
    // item.
    auto m = w.get_mut<Pos>(a);
    w.query<const Vel&, const Pos*>().for_each([](const Vel&, const Pos*) {});
  };
  EXPECT_DEATH(optional_item(), dies_with(kPosShared));
}

TEST_F(BorrowsDeath, QueryBodyAgainstItsOwnArchetype) {
  EXPECT_DEATH(w.query<Pos&>().for_each([&](Entity e, Pos&) { w.get<Pos>(e); }), dies_with(kPosShared));
  EXPECT_DEATH(w.query<const Pos&>().for_each([&](Entity e, const Pos&) { w.get_mut<Pos>(e); }),
               dies_with(kPosExclusive));
  // A nested query meets the outer one's borrow.
  EXPECT_DEATH(w.query<Pos&>().for_each([&](const Pos&) { w.query<const Pos&>().entities(); }),
               dies_with(kPosShared));
  // entities() borrows the query's items too, so the clash needs no inner for_each.
  EXPECT_DEATH(w.query<const Pos&>().for_each([&](const Pos&) { w.query<Pos&>().entities(); }),
               dies_with(kPosExclusive));
  // An empty object changes no field, but apply_json still asks for the exclusive borrow.
  EXPECT_DEATH(w.query<const Pos&>().for_each([&](Entity e, const Pos&) {
    w.find_component("Pos")->apply_json(w, e, ostrel_ecs::Json::object(), nullptr);
  }),
               dies_with(kPosExclusive));
}

TEST_F(BorrowsDeath, QueryNamingATypeTwice) {
  // Items borrow from left to right, so the second one is refused and its kind selects the
  // message.
  EXPECT_DEATH((w.query<Pos&, const Pos&>().for_each([](Pos&, const Pos&) {})), dies_with(kPosShared));
  EXPECT_DEATH((w.query<const Pos&, Pos&>().for_each([](const Pos&, Pos&) {})), dies_with(kPosExclusive));
  EXPECT_DEATH((w.query<Pos&, Pos&>().for_each([](Pos&, Pos&) {})), dies_with(kPosExclusive));
}

TEST_F(BorrowsDeath, ToJsonAgainstAnExclusiveGuard) {
  // The guard is on a and the read is of b, but both rows lie in the same column.
  EXPECT_DEATH(
      {
        auto m = w.get_mut<Pos>(a);
        w.find_component("Pos")->to_json(w, b, nullptr);
      },
      dies_with(kPosShared));
}

TEST_F(BorrowsDeath, SharedCounterAtItsLimit) {
  // A full counter refuses one more shared borrow instead of counting past its limit.
  std::int64_t counter = ostrel_ecs::kMaxShared;
  EXPECT_DEATH(ostrel_ecs::detail::borrow_shared(counter, "ecs_test::Pos"), dies_with(kPosShared));
}

// The check covers the whole world: a guard on a's Vel stops changes to c, which lies in another
// archetype. Operations on a type name it in the message, while spawn and despawn do not.
TEST_F(BorrowsDeath, StructuralChangesNeedTheWorldToThemselves) {
  const std::string tail = " needs the world to itself, but a query or a get/get_mut guard is still alive";
  EXPECT_DEATH(
      {
        auto r = w.get<Pos>(a);
        w.spawn();
      },
      dies_with("spawn" + tail));
  EXPECT_DEATH(
      {
        auto r = w.get<Vel>(a);
        w.despawn(c);
      },
      dies_with("despawn" + tail));
  EXPECT_DEATH(
      {
        auto r = w.get<Vel>(a);
        w.insert(c, Pos{});
      },
      dies_with("insert of ecs_test::Pos" + tail));
  EXPECT_DEATH(
      {
        auto r = w.get_mut<Vel>(a);
        w.remove<Pos>(c);
      },
      dies_with("remove of ecs_test::Pos" + tail));
  EXPECT_DEATH(w.query<const Pos&>().for_each([&](Entity e, const Pos&) { w.despawn(e); }),
               dies_with("despawn" + tail));
  EXPECT_DEATH(w.query<const Pos&>().for_each([&](Entity e, const Pos&) { w.insert(e, Tag{}); }),
               dies_with("insert of ecs_test::Tag" + tail));
  // The move constructor goes through the assignment, which is where the guard is noticed.
  EXPECT_DEATH(
      {
        auto r = w.get<Pos>(a);
        World other = std::move(w);
      },
      dies_with("a world is moved while a query or a get/get_mut guard is alive"));
}

}  // namespace

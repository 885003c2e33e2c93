/*
 * Builds small worlds by hand and checks which entities a query visits, in what order and with
 * what access. The expected orders follow from how entities move: inserting or removing a
 * component carries the entity to the end of another archetype, and the queries walk archetypes by
 * age, then by row. Other cases cover writes, nested queries, despawning from a collected list and
 * the limit on filters. Each test owns its world, so none depends on another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel_ecs/query.hpp"
#include "test_types.hpp"

namespace {

using namespace ecs_test;
using ostrel_ecs::Entity;
using ostrel_ecs::World;
using ::testing::ElementsAre;

TEST(Query, VisitsArchetypesInCreationOrderAndRowsInOrder) {
  World w;
  Entity p1 = w.spawn();
  w.insert(p1, Pos{1});
  Entity pv = w.spawn();
  w.insert(pv, Vel{});
  w.insert(pv, Pos{2});  // archetype {Vel} first, then {Pos, Vel}
  Entity p2 = w.spawn();
  w.insert(p2, Pos{3});
  Entity bare = w.spawn();
  (void)bare;
  // {Pos} is older than {Pos, Vel}, so p1 and p2 come before pv although p2 was spawned last.
  EXPECT_THAT(w.query<const Pos&>().entities(), ElementsAre(p1, p2, pv));

  // Adding a component moves the entity to another archetype and so in the
  // order; the row left behind is filled by the last one.
  w.insert(p1, Tag{});
  // p2 moves up to row 0 of {Pos}, and p1 opens the new archetype {Pos, Tag}, which comes last.
  EXPECT_THAT(w.query<const Pos&>().entities(), ElementsAre(p2, pv, p1));

  std::vector<float> xs;
  w.query<const Pos&>().for_each([&](const Pos& p) { xs.push_back(p.x); });
  EXPECT_THAT(xs, ElementsAre(3, 2, 1));
}

TEST(Query, FiltersAndOptionalItems) {
  World w;
  Entity plain = w.spawn();
  w.insert(plain, Pos{1});
  Entity moving = w.spawn();
  w.insert(moving, Pos{2});
  w.insert(moving, Vel{5});
  Entity tagged = w.spawn();
  w.insert(tagged, Pos{3});
  w.insert(tagged, Tag{});
  Entity only_vel = w.spawn();
  w.insert(only_vel, Vel{7});

  EXPECT_THAT(w.query<const Pos&>().with<Vel>().entities(), ElementsAre(moving));
  EXPECT_THAT(w.query<const Pos&>().without<Tag>().entities(), ElementsAre(plain, moving));
  EXPECT_THAT(w.query<const Pos&>().without<Tag>().without<Vel>().entities(), ElementsAre(plain));
  // Filters add up: no entity has both Vel and Tag, so nothing is left.
  EXPECT_THAT(w.query<const Pos&>().with<Vel>().with<Tag>().entities(), ElementsAre());
  EXPECT_THAT(w.query<const Vel&>().without<Pos>().entities(), ElementsAre(only_vel));

  std::vector<std::pair<float, float>> seen;
  // The -1 marks a null `v`, which an entity without Vel gets instead of being skipped.
  w.query<const Pos&, const Vel*>().for_each(
      [&](Entity, const Pos& p, const Vel* v) { seen.emplace_back(p.x, v ? v->x : -1.0f); });
  EXPECT_THAT(seen, ElementsAre(std::pair(1.0f, -1.0f), std::pair(2.0f, 5.0f), std::pair(3.0f, -1.0f)));

  // Removing the excluded component lets the next run visit the entity.
  w.remove<Tag>(tagged);
  EXPECT_THAT(w.query<const Pos&>().without<Tag>().entities(),
              ElementsAre(plain, tagged, moving));  // back in {Pos}
}

TEST(Query, WritesThroughExclusiveItems) {
  World w;
  std::vector<Entity> es;
  for (int i = 0; i < 10; ++i) {
    Entity e = w.spawn();
    w.insert(e, Pos{float(i)});
    w.insert(e, Vel{1, 2, 3});
    // Entities 0, 3, 6 and 9 land in a second archetype, so the write has to reach both.
    if (i % 3 == 0) w.insert(e, Tag{});
    es.push_back(e);
  }
  w.query<Pos&, const Vel&>().for_each([](Pos& p, const Vel& v) {
    p.x += v.x;
    p.y += v.y;
  });
  // Entity 4, for example, goes from (4, 0, 0) to (5, 2, 0); z stays 0 because the callback leaves
  // it alone.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(*w.get<Pos>(es[i]), (Pos{float(i) + 1, 2, 0}));
}

TEST(Query, EmptyArchetypesAndBareEntitiesAreSkipped) {
  World w;
  Entity a = w.spawn();
  w.insert(a, Pos{});
  w.despawn(a);
  w.spawn();
  int calls = 0;
  w.query<const Pos&>().for_each([&](const Pos&) { ++calls; });
  w.query<const Pos*>().for_each([&](const Pos*) { ++calls; });  // archetype 0 is empty of Pos
  EXPECT_EQ(calls, 1);  // the optional-only query visits the bare entity
  // Archetype 1 is {Pos}: it has the column, but its one entity was despawned, and an archetype
  // without rows does not match.
  EXPECT_FALSE(w.query<const Pos&>().matches(w.archetypes()[1]));
  EXPECT_FALSE(w.query<const Pos&>().matches(w.archetypes()[0]));
  EXPECT_TRUE(World().query<const Pos&>().entities().empty());
}

TEST(Query, NestedQueriesWithinTheRules) {
  World w;
  for (int i = 0; i < 3; ++i) {
    Entity e = w.spawn();
    w.insert(e, Pos{float(i)});
    w.insert(e, Vel{float(i)});
  }
  Entity lone = w.spawn();
  w.insert(lone, Vel{10});
  float total = 0;
  // The outer query holds Pos for writing while the inner one reads Vel, a different column, so
  // they can overlap. Each p.y becomes 0 + 1 + 2 + 10 = 13, the 10 coming from `lone`.
  w.query<Pos&>().for_each([&](Pos& p) {
    w.query<const Vel&>().for_each([&](const Vel& v) { p.y += v.x; });
    total += p.y;
  });
  EXPECT_EQ(total, 3 * 13.0f);
  int pairs = 0;
  // Two shared reads of the same column may nest: 3 outer times 3 inner visits give 9.
  w.query<const Pos&>().for_each(
      [&](const Pos&) { w.query<const Pos&>().for_each([&](const Pos&) { ++pairs; }); });
  EXPECT_EQ(pairs, 9);
  for (const auto& archetype : w.archetypes()) {
    for (const auto& cell : archetype.columns) EXPECT_EQ(cell.borrow, 0);
  }
}

TEST(Query, EntitiesSnapshotServesStructuralChanges) {
  World w;
  for (int i = 0; i < 5; ++i) {
    Entity e = w.spawn();
    w.insert(e, Tag{});
  }
  // The handles are collected before the first despawn, so rows shifting underneath cannot make
  // the loop miss one.
  for (Entity e : w.query<const Tag&>().entities()) w.despawn(e);
  EXPECT_EQ(w.live(), 0u);
}

TEST(QueryDeath, AtMostFourFiltersOfEachKind) {
  World w;
  auto q = w.query<const Pos&>();
  // The filters are added to `q` itself, and repeats of one type count separately. The fifth call
  // runs in the death test's child process, so `q` here keeps four.
  q.with<Vel>().with<Vel>().with<Vel>().with<Vel>();
  EXPECT_DEATH(q.with<Vel>(), ecs_test::dies_with("a query takes at most four With filters"));
  q.without<Tag>().without<Tag>().without<Tag>().without<Tag>();
  EXPECT_DEATH(q.without<Tag>(), ecs_test::dies_with("a query takes at most four Without filters"));
}

}  // namespace

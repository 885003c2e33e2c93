/*
 * Exercises the entity and component store through its public calls: handles and index reuse, rows
 * moving between archetypes, the type registry, and the checks that end the process. An entity's
 * components sit in one row of the archetype that has exactly its set of types. Insert and remove
 * therefore move the row to another archetype unless the set stays the same, and the last row of
 * the old archetype fills the gap. Tests build their own World, so indices, archetype numbers and
 * registry positions start at 0 and can be written as literals. Archetype numbers follow the order
 * of creation, so the order of inserts in a test matters.
 */
#include "ostrel_ecs/world.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ostrel_log/format.hpp"
#include "test_types.hpp"

namespace {

using namespace ecs_test;
using ostrel_ecs::Entity;
using ostrel_ecs::Location;
using ostrel_ecs::type_key;
using ostrel_ecs::TypeKey;
using ostrel_ecs::World;

TEST(Entity, DisplayAndNumberForm) {
  EXPECT_EQ(ostrel_log::format("{}", Entity{3, 1}), "Entity(3v1)");
  EXPECT_EQ(ostrel_log::format("{}", Entity{0, 0}), "Entity(0v0)");
  EXPECT_EQ(ostrel_log::format("{}", Entity::NONE), "Entity(none)");
  // The generation is the high half and the index the low half: 1 * 4294967296 + 5 = 4294967301.
  EXPECT_EQ((Entity{5, 1}.to_bits()), 4294967301ull);
  EXPECT_EQ(Entity::from_bits(4294967301ull), (Entity{5, 1}));
  // NONE is the value with all 64 bits set, so both its index and its generation are 0xFFFFFFFF.
  EXPECT_EQ(Entity::from_bits(~0ull), Entity::NONE);
}

TEST(TypeKey, StableFnv1a128) {
  // The 128-bit FNV-1a of the empty text is its offset basis, and of "a" the
  // published value.
  EXPECT_EQ(ostrel_log::format("{}", ostrel_ecs::type_key_of_path("")), "6c62272e07bb014262b821756295c58d");
  EXPECT_EQ(ostrel_log::format("{}", ostrel_ecs::type_key_of_path("a")), "d228cb696f1a8caf78912b704e4a8964");
  EXPECT_NE(type_key<Pos>(), type_key<Vel>());
  // The short name is what follows the last "::"; a path without one is returned whole.
  EXPECT_EQ(ostrel_ecs::short_name_of_path("ostrel_math::transform::Transform"), "Transform");
  EXPECT_EQ(ostrel_ecs::short_name_of_path("Plain"), "Plain");
}

// Archetype 0 has no types and exists from the start, because a spawned entity needs a row before
// it has any component.
TEST(World, NewWorldHasOnlyTheEmptyArchetype) {
  World w;
  ASSERT_EQ(w.archetypes().size(), 1u);
  EXPECT_TRUE(w.archetypes()[0].types.empty());
  EXPECT_TRUE(w.archetypes()[0].columns.empty());
  EXPECT_TRUE(w.archetypes()[0].entities.empty());
  EXPECT_EQ(w.live(), 0u);
  EXPECT_TRUE(w.registry().empty());
}

TEST(World, SpawnDespawnAndSlotReuse) {
  World w;
  Entity a = w.spawn();
  Entity b = w.spawn();
  EXPECT_EQ(a, (Entity{0, 0}));
  EXPECT_EQ(b, (Entity{1, 0}));
  EXPECT_EQ(w.live(), 2u);
  EXPECT_EQ(w.location(b), (Location{0, 1}));

  // Despawning retires the handle, not the index: index 0 comes back as generation 1, so the old
  // handle 0v0 no longer matches and a second despawn of it is refused.
  EXPECT_TRUE(w.despawn(a));
  EXPECT_FALSE(w.is_alive(a));
  EXPECT_FALSE(w.despawn(a));
  Entity c = w.spawn();
  EXPECT_EQ(c, (Entity{0, 1}));
  EXPECT_FALSE(w.is_alive(a));
  EXPECT_TRUE(w.is_alive(c));

  // The index freed last comes back first.
  EXPECT_TRUE(w.despawn(c));
  EXPECT_TRUE(w.despawn(b));
  // c (index 0) was freed first and b (index 1) after it, so the free indices are handed out as a
  // stack: 1, then 0.
  EXPECT_EQ(w.spawn().index, b.index);
  EXPECT_EQ(w.spawn().index, c.index);
  EXPECT_EQ(w.live(), 2u);

  // NONE and an index that was never handed out must both be turned away before any slot is looked
  // up.
  EXPECT_FALSE(w.despawn(Entity::NONE));
  EXPECT_FALSE(w.despawn(Entity{100, 0}));
  EXPECT_FALSE(w.is_alive(Entity::NONE));
  EXPECT_FALSE(w.is_alive(Entity{100, 0}));
}

TEST(World, GenerationsCountUpAndSkipTheNoneValue) {
  World w;
  Entity e = w.spawn();
  // One slot is reused five times, so the handles run from 0v0 to 0v4 and the generation goes up
  // by exactly one per despawn.
  for (std::uint32_t g = 0; g < 5; ++g) {
    EXPECT_EQ(e, (Entity{0, g}));
    w.despawn(e);
    e = w.spawn();
  }
  // Called directly, since reaching the end by despawning would take about four billion rounds.
  // 0xFFFFFFFF belongs to NONE, so 0xFFFFFFFE is followed by 0.
  EXPECT_EQ(ostrel_ecs::detail::next_generation(0), 1u);
  EXPECT_EQ(ostrel_ecs::detail::next_generation(0xFFFFFFFDu), 0xFFFFFFFEu);
  EXPECT_EQ(ostrel_ecs::detail::next_generation(0xFFFFFFFEu), 0u);
}

// All three entities end in the archetype of Pos and Name, in rows 0, 1 and 2. When row 1 is
// freed, e[2] moves into it, and its recorded location has to follow or later lookups would read a
// row that is gone.
TEST(World, DespawnMovesTheLastRowIntoTheHole) {
  World w;
  Entity e[3];
  for (int i = 0; i < 3; ++i) {
    e[i] = w.spawn();
    w.insert(e[i], Pos{float(i), 0, 0});
    w.insert(e[i], Name{"n" + std::to_string(i)});
  }
  // Copied out before the despawn, because afterwards e[1] has no location to ask for.
  Location middle = *w.location(e[1]);
  EXPECT_TRUE(w.despawn(e[1]));
  EXPECT_EQ(w.location(e[2]), middle);
  // Both columns are checked, as each one has to move its own last value: a column left out would
  // pair e[2] with another entity's data.
  EXPECT_EQ(w.get<Pos>(e[2])->x, 2.0f);
  EXPECT_EQ(w.get<Name>(e[2])->text, "n2");
  EXPECT_EQ(w.get<Pos>(e[0])->x, 0.0f);

  // The last row moves nothing.
  Location first = *w.location(e[0]);
  EXPECT_TRUE(w.despawn(e[2]));
  EXPECT_EQ(w.location(e[0]), first);
  EXPECT_EQ(w.get<Name>(e[0])->text, "n0");
}

// A type the entity already has leaves its type set unchanged, so the value is overwritten in the
// same row and no archetype is added. The neighbouring Vel must not be touched.
TEST(World, InsertReplacesInPlace) {
  World w;
  Entity a = w.spawn();
  EXPECT_TRUE(w.insert(a, Pos{1, 2, 3}));
  EXPECT_TRUE(w.insert(a, Vel{4, 5, 6}));
  Location before = *w.location(a);
  std::size_t archetypes = w.archetypes().size();
  EXPECT_TRUE(w.insert(a, Pos{7, 8, 9}));
  EXPECT_EQ(w.location(a), before);
  EXPECT_EQ(w.archetypes().size(), archetypes);
  EXPECT_EQ(*w.get<Pos>(a), (Pos{7, 8, 9}));
  EXPECT_EQ(*w.get<Vel>(a), (Vel{4, 5, 6}));
}

TEST(World, InsertOnADeadEntityDoesNothing) {
  World w;
  Entity a = w.spawn();
  w.despawn(a);
  // The counter is static and shared by all tests that use Tracked<0>, so it is set to 0 before it
  // is compared.
  Tracked<0>::live = 0;
  EXPECT_FALSE(w.insert(a, Tracked<0>(5)));
  EXPECT_EQ(Tracked<0>::live, 0);
  // The entity is checked before the type is registered, so a refused insert leaves neither a
  // registry entry nor an archetype behind.
  EXPECT_TRUE(w.registry().empty());
  EXPECT_EQ(w.archetypes().size(), 1u);
}

TEST(World, TransitionsAreCachedAndTypeListsSorted) {
  World w;
  Entity a = w.spawn();
  Entity b = w.spawn();
  w.insert(a, Pos{});
  ASSERT_EQ(w.archetypes().size(), 2u);
  // The edge is kept in the archetype that was left: from 0, adding Pos leads to 1. The insert on
  // b takes that edge, so no archetype is added.
  EXPECT_EQ(w.archetypes()[0].add_edges.at(type_key<Pos>()), 1u);
  w.insert(b, Pos{});
  EXPECT_EQ(w.archetypes().size(), 2u);
  EXPECT_EQ(w.location(b)->archetype, 1u);

  // X then Y and Y then X end in one archetype.
  Entity c = w.spawn();
  Entity d = w.spawn();
  w.insert(c, Pos{});
  w.insert(c, Vel{});
  w.insert(d, Vel{});
  w.insert(d, Pos{});
  // c went through the archetype of Pos alone and d through that of Vel alone. They meet because
  // an archetype is found by its sorted type list, which does not depend on the order of inserts.
  EXPECT_EQ(w.location(c)->archetype, w.location(d)->archetype);
  const auto& types = w.archetypes()[w.location(c)->archetype].types;
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));

  // Edges are recorded in one direction only.
  std::uint32_t both = w.location(c)->archetype;
  // Reaching this archetype by adding Vel recorded nothing here about the way back. The remove
  // edge appears only once a remove is done, and then only in the archetype being left.
  EXPECT_TRUE(w.archetypes()[both].add_edges.empty());
  w.remove<Vel>(c);
  EXPECT_EQ(w.archetypes()[both].remove_edges.at(type_key<Vel>()), 1u);
  EXPECT_TRUE(w.archetypes()[1].remove_edges.empty());
}

TEST(World, InsertAndRemoveMoveTheLastRowIntoTheHole) {
  World w;
  Entity e[3];
  for (int i = 0; i < 3; ++i) {
    e[i] = w.spawn();
    w.insert(e[i], Pos{float(i), 0, 0});
  }
  Location middle = *w.location(e[1]);
  // An insert that changes the type set frees row 1 of the Pos archetype just as a despawn does,
  // so e[2] moves there. e[1] takes its own Pos along to the new archetype.
  w.insert(e[1], Vel{1, 1, 1});
  EXPECT_EQ(w.location(e[2]), middle);
  EXPECT_EQ(w.get<Pos>(e[2])->x, 2.0f);
  EXPECT_EQ(w.get<Pos>(e[1])->x, 1.0f);
}

TEST(World, RemoveGivesTheValueBack) {
  World w;
  Entity a = w.spawn();
  w.insert(a, Pos{1, 2, 3});
  w.insert(a, Name{"x"});
  std::uint32_t both = w.location(a)->archetype;
  // The value is moved out to the caller, and the entity goes to the archetype without Name,
  // keeping its Pos.
  std::optional<Name> name = w.remove<Name>(a);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->text, "x");
  EXPECT_FALSE(w.has<Name>(a));
  EXPECT_EQ(*w.get<Pos>(a), (Pos{1, 2, 3}));

  // Remove of the only component goes back to archetype 0.
  std::optional<Pos> pos = w.remove<Pos>(a);
  ASSERT_TRUE(pos);
  EXPECT_EQ(w.location(a)->archetype, 0u);
  EXPECT_TRUE(w.is_alive(a));

  // Removing what is not there changes nothing, registered or not.
  std::size_t archetypes = w.archetypes().size();
  // Removing an absent type gives an empty optional and records no edge, even for Tag, which was
  // never registered.
  EXPECT_FALSE(w.remove<Pos>(a));
  EXPECT_FALSE(w.remove<Tag>(a));
  EXPECT_EQ(w.archetypes().size(), archetypes);
  EXPECT_TRUE(w.archetypes()[0].remove_edges.empty());

  // Back to the former type set: the archetype still exists.
  w.insert(a, Pos{});
  w.insert(a, Name{});
  EXPECT_EQ(w.location(a)->archetype, both);
  EXPECT_EQ(w.archetypes().size(), archetypes);
}

TEST(World, FindOrCreateArchetypeReusesAnEqualList) {
  World w;
  w.register_component<Pos>();
  w.register_component<Vel>();
  std::vector<TypeKey> list = {type_key<Pos>(), type_key<Vel>()};
  // find_or_create_archetype takes a strictly ascending list and does not sort it itself. The
  // order of these keys is not known here, so the test sorts them.
  std::sort(list.begin(), list.end());
  std::uint32_t first = w.find_or_create_archetype(list);
  EXPECT_EQ(w.find_or_create_archetype(list), first);
  // The empty list names the archetype every World starts with, so the count stays at 2.
  EXPECT_EQ(w.find_or_create_archetype({}), 0u);
  EXPECT_EQ(w.archetypes().size(), 2u);
  EXPECT_EQ(w.archetypes()[first].columns.size(), 2u);
  // Emptied archetypes stay and are reused.
  Entity a = w.spawn();
  w.insert(a, Pos{});
  w.insert(a, Vel{});
  // Passing through Pos alone made a new archetype, but adding Vel then found the one created by
  // hand above.
  EXPECT_EQ(w.location(a)->archetype, first);
  w.despawn(a);
  Entity b = w.spawn();
  w.insert(b, Vel{});
  w.insert(b, Pos{});
  EXPECT_EQ(w.location(b)->archetype, first);
  // A type the archetype does not hold gives a null column, so callers have to test the pointer.
  EXPECT_EQ(w.archetypes()[0].column(type_key<Pos>()), nullptr);
  EXPECT_EQ(w.archetypes()[1].column(type_key<Tag>()), nullptr);
}

// old and reused share an index and differ only in generation. If any call looked at the index
// alone, it would read, remove or despawn the live entity, which the two checks after the loop
// would show.
TEST(World, StaleEntitiesFindNothing) {
  World w;
  Entity old = w.spawn();
  w.insert(old, Pos{1, 1, 1});
  w.despawn(old);
  Entity reused = w.spawn();
  ASSERT_EQ(reused.index, old.index);
  w.insert(reused, Pos{2, 2, 2});
  for (Entity stale : {old, Entity::NONE, Entity{99, 0}}) {
    EXPECT_FALSE(w.is_alive(stale));
    EXPECT_FALSE(w.get<Pos>(stale));
    EXPECT_FALSE(w.get_mut<Pos>(stale));
    EXPECT_FALSE(w.has<Pos>(stale));
    EXPECT_FALSE(w.remove<Pos>(stale));
    EXPECT_FALSE(w.location(stale));
    EXPECT_TRUE(w.components_of(stale).empty());
    EXPECT_FALSE(w.despawn(stale));
  }
  EXPECT_EQ(w.get<Pos>(reused)->x, 2.0f);
  EXPECT_EQ(w.live(), 1u);
}

TEST(World, MovedWorldKeepsEverythingAndLeavesAnEmptyOne) {
  World w;
  Entity a = w.spawn();
  w.insert(a, Name{"kept"});
  // Handles hold only an index and a generation, so a stays valid in the new World. The source
  // gets its archetype 0 back and hands out 0v0 again.
  World moved = std::move(w);
  EXPECT_EQ(moved.get<Name>(a)->text, "kept");
  EXPECT_EQ(w.live(), 0u);  // NOLINT(bugprone-use-after-move): it is a new world
  EXPECT_EQ(w.archetypes().size(), 1u);
  EXPECT_EQ(w.spawn(), (Entity{0, 0}));
}

// ---- registry ----

TEST(Registry, RegistersOnceInOrder) {
  World w;
  w.register_component<Name>();
  w.register_component<Pos>();
  // A second registration is ignored rather than refused, so Name keeps position 0 and Pos keeps
  // position 1.
  w.register_component<Name>();
  ASSERT_EQ(w.registry().size(), 2u);
  EXPECT_EQ(w.registry()[0].name, "Name");
  EXPECT_EQ(w.registry()[1].name, "Pos");
  EXPECT_EQ(w.registry()[0].type_path, "ecs_test::Name");
  ASSERT_EQ(w.registry()[0].fields.size(), 1u);
  EXPECT_EQ(w.registry()[0].fields[0].name, "text");
  EXPECT_EQ(w.registry()[0].fields[0].kind, ostrel_ecs::FieldKind::String);
  EXPECT_TRUE(w.registry()[1].fields.empty());
  EXPECT_TRUE(w.registry()[0].saved);
  EXPECT_EQ(w.type_index(type_key<Pos>()), 1u);

  // Inserting a registered type changes nothing; an unregistered one takes
  // the next position; registering it afterwards changes nothing.
  Entity a = w.spawn();
  w.insert(a, Pos{});
  w.insert(a, Tag{});
  ASSERT_EQ(w.registry().size(), 3u);
  EXPECT_EQ(w.registry()[2].name, "Tag");
  EXPECT_FALSE(w.registry()[2].saved);
  w.register_component<Tag>();
  EXPECT_EQ(w.registry().size(), 3u);
}

TEST(Registry, FindComponentMatchesExactBytes) {
  World w;
  w.register_component<Pos>();
  ASSERT_NE(w.find_component("Pos"), nullptr);
  EXPECT_EQ(w.find_component("Pos"), &w.registry()[0]);
  // Near misses only: another case, a trailing blank, no text, and the full path instead of the
  // short name.
  for (const char* miss : {"pos", "Pos ", "", "ecs_test::Pos"})
    EXPECT_EQ(w.find_component(miss), nullptr) << miss;
}

TEST(Registry, ComponentsOfListsInKeyOrder) {
  World w;
  Entity a = w.spawn();
  EXPECT_TRUE(w.components_of(a).empty());
  w.insert(a, Name{});
  w.insert(a, Vel{});
  w.insert(a, Pos{});
  std::vector<const ostrel_ecs::ComponentInfo*> list = w.components_of(a);
  ASSERT_EQ(list.size(), 3u);
  // Strictly less rules out duplicates as well as a wrong order.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1]->type_key, list[i]->type_key);
  std::vector<std::string_view> names;
  for (auto* info : list) names.push_back(info->name);
  // The order by key says nothing about the order of names, so the names are compared as a set.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Name", "Vel", "Pos"));
}

TEST(Registry, OperationsByName) {
  World w;
  Entity a = w.spawn();
  w.insert(a, Name{"n"});
  const ostrel_ecs::ComponentInfo* info = w.find_component("Name");
  ASSERT_NE(info, nullptr);
  // The entry's functions know their type, so a caller that has only the name can use them. remove
  // reports whether there was something to remove.
  EXPECT_TRUE(info->remove(w, a));
  EXPECT_FALSE(info->remove(w, a));
  std::unique_ptr<ostrel_ecs::Column> column = info->new_column();
  EXPECT_EQ(column->size(), 0u);
}

// Two ways to clash with ecs_test::Pos: SameName has another path that ends in the same short
// name, and SamePath has the identical path.
struct SameName {};
struct SamePath {};
}  // namespace

// A specialisation has to be declared in a scope that encloses the primary template's namespace,
// so the unnamed namespace is closed above and opened again below.
template <>
struct ostrel_ecs::Component<SameName> {
  static constexpr std::string_view path = "elsewhere::Pos";
  static constexpr bool saved = true;
};
template <>
struct ostrel_ecs::Component<SamePath> {
  static constexpr std::string_view path = "ecs_test::Pos";
  static constexpr bool saved = true;
};

namespace {

TEST(WorldDeath, ArchetypeListsMustBeSortedAndRegistered) {
  World w;
  w.register_component<ecs_test::Pos>();
  w.register_component<ecs_test::Vel>();
  std::vector<TypeKey> list = {type_key<ecs_test::Pos>(), type_key<ecs_test::Vel>()};
  std::sort(list.begin(), list.end());
  // Reversing a sorted list gives a descending one whatever the two key values are.
  std::reverse(list.begin(), list.end());
  EXPECT_DEATH(w.find_or_create_archetype(list),
               dies_with("the types of a new archetype are not strictly ascending"));
  // A list of one type is in order by itself, so this reaches the registry check. EXPECT_DEATH
  // runs its statement in a child process, which leaves w usable after the first death.
  EXPECT_DEATH(w.find_or_create_archetype({type_key<ecs_test::Tag>()}),
               dies_with(ostrel_log::format("type key {} has no registry entry", type_key<ecs_test::Tag>())));
}

TEST(RegistryDeath, TwoTypesWithOneName) {
  World w;
  w.register_component<ecs_test::Pos>();
  EXPECT_DEATH(w.register_component<SameName>(),
               dies_with("two component types are both named Pos (elsewhere::Pos and another)"));
}

TEST(RegistryDeath, TwoTypesWithOnePath) {
  World w;
  w.register_component<ecs_test::Pos>();
  // Equal paths also mean equal short names, so the path has to be compared first for this message
  // to appear instead of the one about names.
  EXPECT_DEATH(w.register_component<SamePath>(),
               dies_with("two component types are both registered as ecs_test::Pos"));
}

}  // namespace

// Random structural operations against a plain reference model.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "ostrel_ecs/query.hpp"
#include "test_types.hpp"

namespace {

using ecs_test::Tracked;
using ostrel_ecs::Entity;
using ostrel_ecs::World;

// The kinds 0 to 3 are also spelled out in the switches, in the `live_of` checks and in `kPaths`.
// With this raised alone to 5, k = 4 would fall into the default case and act on kind 3.
constexpr int kKinds = 4;
using Values = std::array<std::optional<std::int64_t>, kKinds>;

template <int K>
bool world_has(const World& w, Entity e, std::optional<std::int64_t>* value) {
  auto ref = w.get<Tracked<K>>(e);
  if (!ref) return false;
  *value = ref->value;
  return true;
}

template <int K>
void insert_kind(World& w, Entity e, std::int64_t v, bool expect) {
  EXPECT_EQ(w.insert(e, Tracked<K>(v)), expect);
}

// An empty result stands for both a stale handle and a live entity without the kind. The removed
// component dies on return, so it no longer counts in `Tracked<K>::live` when `verify` compares.
template <int K>
std::optional<std::int64_t> remove_kind(World& w, Entity e) {
  std::optional<Tracked<K>> out = w.remove<Tracked<K>>(e);
  if (!out) return std::nullopt;
  return out->value;
}

template <int K>
long live_of() {
  return Tracked<K>::live;
}

// The counters are static and outlive a test, so they are zeroed before the world exists;
// otherwise one failed seed could spoil the next.
template <int... K>
void reset_counters(std::integer_sequence<int, K...>) {
  ((Tracked<K>::live = 0, Tracked<K>::errors = 0), ...);
}

// A spawned handle is in exactly one of the two: despawning moves it from `alive` to `dead`, where
// it stays as a stale handle for later operations. The ordered map makes the n-th live entity the
// same on a rerun of a seed.
struct Model {
  std::map<std::uint64_t, Values> alive;  // by Entity::to_bits
  std::vector<Entity> dead;
};

class WorldModel : public ::testing::TestWithParam<unsigned> {};

TEST_P(WorldModel, AgreesWithAReferenceModel) {
  reset_counters(std::make_integer_sequence<int, kKinds>{});
  std::mt19937 rng(GetParam());
  // Gives 0 to n - 1 inclusive. n must not be 0, since n - 1 would wrap, so callers test for empty
  // containers first.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  {
    // The inner scope ends the world's life before the counters are read at the bottom of the
    // test.
    World w;
    Model m;
    // Starts at 1 and grows with each use, so a stored value is unique and differs from the
    // default 0 and the moved-from -1. A value that lands in the wrong row or column therefore
    // shows.
    std::int64_t next_value = 1;

    auto random_entity = [&]() -> std::pair<Entity, bool> {
      // Mostly alive handles, sometimes stale ones.
      if (!m.dead.empty() && (m.alive.empty() || pick(5) == 0)) return {m.dead[pick(m.dead.size())], false};
      // With no handle to choose from, a made-up one stands in for an entity that was never
      // spawned.
      if (m.alive.empty()) return {Entity{1000000, 0}, false};
      auto it = m.alive.begin();
      std::advance(it, static_cast<long>(pick(m.alive.size())));
      return {Entity::from_bits(it->first), true};
    };

    // A failed ASSERT leaves just this lambda, which is why the loop asks `HasFatalFailure` after
    // calling it.
    auto verify = [&] {
      ASSERT_EQ(w.live(), m.alive.size());
      std::array<long, kKinds> counts{};
      for (const auto& [bits, values] : m.alive) {
        Entity e = Entity::from_bits(bits);
        ASSERT_TRUE(w.is_alive(e));
        // An entry stays empty when the kind is absent, so comparing it with the model covers
        // presence and value alike.
        std::array<std::optional<std::int64_t>, kKinds> got{};
        std::array<bool, kKinds> has = {world_has<0>(w, e, &got[0]), world_has<1>(w, e, &got[1]),
                                        world_has<2>(w, e, &got[2]), world_has<3>(w, e, &got[3])};
        for (int k = 0; k < kKinds; ++k) {
          ASSERT_EQ(has[k], values[k].has_value()) << "entity " << bits << " kind " << k;
          ASSERT_EQ(got[k], values[k]) << "entity " << bits << " kind " << k;
          if (values[k]) ++counts[k];
        }
        ASSERT_EQ(w.components_of(e).size(),
                  static_cast<std::size_t>(
                      std::count_if(values.begin(), values.end(), [](auto& v) { return v.has_value(); })));
      }
      for (Entity e : m.dead) ASSERT_FALSE(w.is_alive(e));
      // No `Tracked` exists outside the world here, so the instance count must equal the model's.
      // A leaked value makes it larger, a doubly destroyed one smaller.
      ASSERT_EQ(live_of<0>(), counts[0]);
      ASSERT_EQ(live_of<1>(), counts[1]);
      ASSERT_EQ(live_of<2>(), counts[2]);
      ASSERT_EQ(live_of<3>(), counts[3]);
      // A query sees exactly the model's entities with kinds 0 and 2, with
      // their own values.
      std::size_t seen = 0;
      // Kind 2 is a pointer item and does not filter: an entity with kind 0 alone is visited with
      // a null `t2`. Hence `seen` is compared with the count of kind 0.
      w.query<const Tracked<0>&, const Tracked<2>*>().for_each(
          [&](Entity e, const Tracked<0>& t0, const Tracked<2>* t2) {
            const Values& values = m.alive.at(e.to_bits());
            EXPECT_EQ(values[0], t0.value);
            EXPECT_EQ(values[2], t2 ? std::optional(t2->value) : std::nullopt);
            ++seen;
          });
      ASSERT_EQ(seen, static_cast<std::size_t>(counts[0]));
      // Every archetype row points back at its entity.
      for (std::size_t a = 0; a < w.archetypes().size(); ++a) {
        const auto& archetype = w.archetypes()[a];
        for (std::size_t r = 0; r < archetype.entities.size(); ++r) {
          ASSERT_EQ(w.location(archetype.entities[r]),
                    (ostrel_ecs::Location{std::uint32_t(a), std::uint32_t(r)}));
        }
        for (const auto& cell : archetype.columns) {
          ASSERT_EQ(cell.column->size(), archetype.entities.size());
          // Also shows that the query above has given back its borrows.
          ASSERT_EQ(cell.borrow, 0);
        }
      }
    };

    for (int step = 0; step < 6000; ++step) {
      // Out of 100 draws, about 15 spawn, 10 despawn, 40 insert, 25 remove and 10 read or write in
      // place.
      int op = static_cast<int>(pick(100));
      if (op < 15) {
        Entity e = w.spawn();
        ASSERT_FALSE(m.alive.contains(e.to_bits()));
        m.alive[e.to_bits()] = {};
      } else if (op < 25) {
        auto [e, alive] = random_entity();
        ASSERT_EQ(w.despawn(e), alive);
        if (alive) {
          m.alive.erase(e.to_bits());
          m.dead.push_back(e);
        }
      } else if (op < 65) {
        auto [e, alive] = random_entity();
        int k = static_cast<int>(pick(kKinds));
        std::int64_t v = next_value++;
        switch (k) {
          case 0:
            // The expected result depends on `alive` alone, so replacing a value the entity
            // already has must succeed just like adding one.
            insert_kind<0>(w, e, v, alive);
            break;
          case 1:
            insert_kind<1>(w, e, v, alive);
            break;
          case 2:
            insert_kind<2>(w, e, v, alive);
            break;
          default:
            insert_kind<3>(w, e, v, alive);
            break;
        }
        // The guard matters: `operator[]` on a stale handle would add it to the model as a live
        // entity.
        if (alive) m.alive[e.to_bits()][k] = v;
      } else if (op < 90) {
        auto [e, alive] = random_entity();
        int k = static_cast<int>(pick(kKinds));
        std::optional<std::int64_t> got;
        switch (k) {
          case 0:
            got = remove_kind<0>(w, e);
            break;
          case 1:
            got = remove_kind<1>(w, e);
            break;
          case 2:
            got = remove_kind<2>(w, e);
            break;
          default:
            got = remove_kind<3>(w, e);
            break;
        }
        if (alive) {
          ASSERT_EQ(got, m.alive[e.to_bits()][k]);
          m.alive[e.to_bits()][k].reset();
        } else {
          ASSERT_FALSE(got);
        }
      } else {
        auto [e, alive] = random_entity();
        std::optional<std::int64_t> got;
        bool has = world_has<1>(w, e, &got);
        // The short circuit keeps the lookup from creating an entry for a stale handle.
        ASSERT_EQ(has, alive && m.alive[e.to_bits()][1].has_value());
        if (has) {
          ASSERT_EQ(got, m.alive[e.to_bits()][1]);
        }
        // Yields nothing for a stale handle or an entity without kind 3, and then no value is used
        // up.
        if (auto mut = w.get_mut<Tracked<3>>(e)) {
          ASSERT_TRUE(alive);
          mut->value = next_value;
          m.alive[e.to_bits()][3] = next_value++;
        }
      }
      // Runs at steps 0, 500 and so on to 5500, twelve times, and once more after the loop.
      if (step % 500 == 0) {
        verify();
        if (HasFatalFailure()) return;
      }
    }
    verify();
  }
  // Destroying the world destroys every value exactly once.
  EXPECT_EQ(live_of<0>() + live_of<1>() + live_of<2>() + live_of<3>(), 0);
  EXPECT_EQ(Tracked<0>::errors + Tracked<1>::errors + Tracked<2>::errors + Tracked<3>::errors, 0);
}

// A seed fixes the whole sequence of operations, so a failing instance can be rerun by itself.
INSTANTIATE_TEST_SUITE_P(Seeds, WorldModel, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

}  // namespace

// The control channel's once-per-frame turn: the command dispatcher, the
// edits, the inspection queries and the rebuild that a replay starts from.

#include <unistd.h>

#include <algorithm>
#include <concepts>
#include <limits>
#include <string_view>

#include "f32_field.hpp"
#include "ostrel_app/queries.hpp"
#include "ostrel_app/runner.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/physics.hpp"
#include "ostrel_scene/transforms.hpp"

#if __has_include("ostrel_scene/scene_file.hpp")
#include "ostrel_scene/scene_file.hpp"
// Defined only when the header can be found, so the library builds either way; without it the
// "scene" command answers with an error instead of the written scene.
#define OSTREL_APP_HAS_SCENE_WRITER 1
#endif

namespace ostrel_app {

using ostrel_ecs::Entity;
using ostrel_json::Json;
using ostrel_log::Result;
using ostrel_math::Vec3;

namespace {

// The most statistics objects one "profile" answer may hold; stats_history keeps the same number.
constexpr std::size_t kMaxProfileFrames = 300;
constexpr float kMaxTimeScale = 16.0f;

// The physics world inside the scene physics, where it has one.
template <class P>
const ostrel_physics::PhysicsWorld* physics_world(const P& physics) {
  // Tested at compile time on the type, so a scene physics without a reachable `world` member
  // still compiles. The callers must then handle the null: "physics" falls back to the step
  // statistics, "contacts" gives an empty list and "body" reports none.
  if constexpr (requires {
                  { physics.world } -> std::convertible_to<const ostrel_physics::PhysicsWorld&>;
                }) {
    return &physics.world;
  } else {
    return nullptr;
  }
}

// Asks the scene physics itself when it offers a raycast, else the physics world inside it. Both
// ways give the same four keys, because a body's user data stands for the entity number in the
// second. None means no hit, or no physics world to ask.
template <class P>
std::optional<Json> raycast_json(const P& physics, Vec3 origin, Vec3 dir, float max) {
  Json o = Json::object();
  auto vec3 = [](Vec3 v) { return Json::array({Json(v.x), Json(v.y), Json(v.z)}); };
  if constexpr (requires { physics.raycast(origin, dir, max, 0xFFFFFFFFu); }) {
    auto hit = physics.raycast(origin, dir, max, 0xFFFFFFFFu);
    if (!hit) return std::nullopt;
    o.set("entity", hit->entity.to_bits());
    o.set("point", vec3(hit->point));
    o.set("normal", vec3(hit->normal));
    o.set("distance", hit->distance);
    return o;
  } else {
    const ostrel_physics::PhysicsWorld* world = physics_world(physics);
    if (!world) return std::nullopt;
    auto hit = world->raycast(origin, dir, max, 0xFFFFFFFFu, std::nullopt);
    if (!hit) return std::nullopt;
    o.set("entity", hit->user_data);
    o.set("point", vec3(hit->point));
    o.set("normal", vec3(hit->normal));
    o.set("distance", hit->distance);
    return o;
  }
}

// The one list of what counts as an edit: dispatch sends these words to apply_edit, and
// handle_commands records them when they succeed. A new edit needs its word here as well as its
// branch in apply_edit, or dispatch answers "unknown cmd" and never reaches that branch.
bool is_edit(std::string_view word) {
  return word == "set" || word == "spawn" || word == "remove" || word == "despawn" || word == "reload_scene";
}

// The commands that change something beyond their answer; the others are
// not run for a client that can no longer be answered.
bool changes_state(std::string_view word) {
  // A new command that steers the program has to be added here, or it is silently skipped when its
  // client was dropped earlier in the same frame. "subscribe" is left out because it only alters
  // the settings of the client that sent it.
  return is_edit(word) || word == "pause" || word == "resume" || word == "step" || word == "time_scale" ||
         word == "quit" || word == "debug" || word == "rewind" || word == "replay";
}

// A missing member and one that is not a boolean both give none, so callers treat a malformed flag
// as one that was not sent.
std::optional<bool> boolean(const Json& request, std::string_view key) {
  const Json* member = request.get(key);
  return member ? member->as_bool() : std::nullopt;
}

// A whole number: 0 or more, no fraction, at most 2^64; else none.
std::optional<std::uint64_t> whole(const Json& request, std::string_view key) {
  // Callers use value_or on the result, so a "steps" of 2.5 or "ten" is not an error but counts as
  // absent and takes the default.
  const Json* member = request.get(key);
  if (!member) return std::nullopt;
  Json::U64 n = member->as_u64();
  if (!n.whole) return std::nullopt;
  return n.value;
}

// Checks only that a number is there, not that the entity is alive; "get" and "set" test that
// themselves afterwards.
Result<Entity> read_entity(const Json& request) {
  const Json* member = request.get("entity");
  if (!member || !member->is_number()) return ostrel_log::fail("needs an {} (a number)", "entity");
  return Entity::from_bits(member->as_u64().value);
}

// The pointer leads into the request, so it must not be used once the request has been moved or
// destroyed.
const ostrel_json::String* string_member(const Json& request, std::string_view key) {
  const Json* member = request.get(key);
  return member ? member->as_string() : nullptr;
}

// The value with only the keys the type's fields name: what the reader
// would apply anyway, without warning about the rest a second time.
Json known_fields(const ostrel_ecs::ComponentInfo& info, const Json& value) {
  // A value that is not an object is passed on unchanged, so that the component's own reader
  // decides what to do with it.
  const Json::Object* members = value.as_object();
  if (!members) return value;
  Json::Object kept;
  for (const auto& [key, item] : *members) {
    // Named in the capture: clang before 16 cannot capture a structured binding.
    bool known = std::any_of(info.fields.begin(), info.fields.end(),
                             [&name = key](const ostrel_ecs::FieldInfo& f) { return f.name == name; });
    if (known) kept.emplace_back(key, item);
  }
  // The kept members stay in their given order: with the fields x and y, {"x": 1, "q": 2} becomes
  // {"x": 1}.
  return Json(std::move(kept));
}

// Reads the value onto the type's defaults and keeps nothing. The registry's
// apply_json on an entity that is never alive does exactly that: it reads
// onto a fresh value, then refuses to insert it.
Result<> check_component(ostrel_ecs::World& world, const ostrel_ecs::ComponentInfo& info, const Json& value) {
  // The refusal to insert is told from a real reading error by its exact text. If the registry's
  // wording changes, this string must change with it, or every spawn that names a component fails
  // here.
  static const std::string kNotAlive = ostrel_log::format("{} is not alive", Entity::NONE);
  auto read = info.apply_json(world, Entity::NONE, value, nullptr);
  if (!read && read.error() != kNotAlive) return read;
  return {};
}

}  // namespace

// ---- the turn ----

void AppCore::handle_commands() {
  if (!host) return;
  // The requests run in their order of arrival and before the frame's tick, so a pause or an edit
  // already holds for the tick of the same frame.
  std::vector<host::Request> requests = host->poll();
  for (host::Request& r : requests) {
    // A client dropped earlier in this frame (a send failed) reads nothing
    // more: its queries are skipped and no answer is built, its edits and
    // steering still run.
    bool listening = host->listening(r.client);
    if (r.refusal) {
      if (listening) host->refuse(r);
      continue;
    }
    const ostrel_json::String* word = string_member(r.value, "cmd");
    if (!listening && !(word && changes_state(*word))) continue;
    // The request's id goes back with the answer so that the client can match the two; without one
    // the reply carries a default Json value.
    Json id;
    if (const Json* given = r.value.get("id")) id = *given;
    // This first value is the answer for a request whose "cmd" is missing, not a string or empty,
    // since dispatch is not called for those.
    Result<Json> outcome = ostrel_log::fail("needs a cmd");
    if (word && !word->empty()) outcome = dispatch(*word, r.value, r.client);
    // Worked out before the reply, which moves the outcome away. Reading `word` is sound here
    // because the outcome can only be a success after dispatch ran, and that needs a word.
    bool recorded = outcome.has_value() && is_edit(*word);
    if (listening) host->reply(r.client, id, std::move(outcome));
    // The move comes last because `word` points into this value. Failed edits are left out, which
    // is why apply_edit must leave the world unchanged when it refuses one.
    if (recorded) pending_edits.push_back(std::move(r.value));
  }
  host->flush_logs();
}

Result<Json> AppCore::replay_answer(Json result, std::size_t frames) const {
  // replay_stopped_after is set anew by each replay, so this must be asked right after the replay
  // that made `result`. A replay cut short by a close gives an error in place of its result, for
  // example "stopped after 40 of 200 frames".
  if (!replay_stopped_after) return result;
  return ostrel_log::fail("stopped after {} of {} frames: the program is closing", *replay_stopped_after,
                          frames);
}

// A chain of word tests in which the first match answers. "subscribe" and "logs" use the Host
// without testing for it, so a caller must have one; handle_commands returns early when there is
// none.
Result<Json> AppCore::dispatch(std::string_view word, const Json& request, std::uint32_t client) {
  AppContext& c = context;
  if (word == "hello") return hello_json();
  if (word == "state") return status_json();
  if (word == "pause") {
    c.paused = true;
    return status_json();
  }
  if (word == "resume") {
    c.paused = false;
    return status_json();
  }
  if (word == "step") {
    std::uint64_t n = whole(request, "steps").value_or(1);
    c.paused = true;
    // The count is cut down before it is narrowed to 32 bits: a request for 4294967301 steps gives
    // 10000, where narrowing first would leave 5. Requests in the same frame add up, and
    // add_pending_steps holds the sum to the same limit.
    c.add_pending_steps(static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMaxSingleSteps)));
    return status_json();
  }
  if (word == "time_scale") {
    const Json* scale = request.get("scale");
    if (!scale || !scale->is_number()) return ostrel_log::fail("needs a scale");
    auto read = f32_field(*scale, "scale");
    if (!read) return ostrel_log::Failure(std::move(read.error()));
    float s = *read;
    // Held to 0 through 16 without an error: -2 becomes 0, which stops simulated time, and 40
    // becomes 16. The returned status shows the scale that was really taken.
    c.time_scale = s < 0.0f ? 0.0f : (s > kMaxTimeScale ? kMaxTimeScale : s);
    return status_json();
  }
  if (word == "quit") {
    c.quit = true;
    return Json();
  }
  if (word == "debug") {
    // Flags that are not given keep their setting, and the answer lists all three, so a request
    // without flags simply reads them.
    if (auto v = boolean(request, "physics")) debug_physics = *v;
    if (auto v = boolean(request, "contacts")) debug_contacts = *v;
    if (auto v = boolean(request, "lights")) debug_lights = *v;
    Json o = Json::object();
    o.set("physics", debug_physics);
    o.set("contacts", debug_contacts);
    o.set("lights", debug_lights);
    return o;
  }
  if (word == "subscribe") {
    for (host::Client& cl : host->clients) {
      // Settings belong to the client that sent the request; one that is no longer in the list
      // changes nothing and still gets a success.
      if (cl.id != client) continue;
      if (auto v = boolean(request, "logs")) cl.logs = *v;
      if (auto v = boolean(request, "frames")) cl.frames = *v;
      break;
    }
    return Json();
  }
  if (word == "logs") return Json(Json::Array(host->log_ring.begin(), host->log_ring.end()));
  if (word == "profile") {
    std::uint64_t n = whole(request, "frames").value_or(1);
    // At least 1 and at most 300 are asked for, then no more than the history holds: a request for
    // 50 with 12 kept gives those 12, and an empty history gives an empty array. The end iterator
    // arithmetic below relies on that second bound.
    n = std::clamp<std::uint64_t>(n, 1, kMaxProfileFrames);
    std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), stats_history.size());
    return Json(Json::Array(stats_history.end() - static_cast<std::ptrdiff_t>(count), stats_history.end()));
  }
  if (word == "recording") {
    return record::recording_json(recording, config.fixed_hz, boolean(request, "full").value_or(false));
  }
  if (word == "hashes") {
    std::size_t total = recording.frames.size();
    // `to` is held to the recorded count and `from` to `to`, so the range cannot run backwards.
    // With 100 frames, from 400 and to 250 become 100 and 100, an empty list.
    std::size_t to =
        static_cast<std::size_t>(std::min<std::uint64_t>(whole(request, "to").value_or(total), total));
    std::size_t from =
        static_cast<std::size_t>(std::min<std::uint64_t>(whole(request, "from").value_or(0), to));
    return hashes_json(from, to);
  }
  if (word == "rewind") {
    std::optional<std::uint64_t> frame = whole(request, "frame");
    if (!frame) return ostrel_log::fail("needs a frame");
    // The frames are taken out first because replay appends each frame it runs to the recording;
    // left in place, they would be there twice. After a rewind to 200 of 500 frames the recording
    // holds those 200, and the later 300 are gone.
    std::vector<FrameRecord> taken = std::move(recording.frames);
    recording.frames.clear();
    if (*frame > taken.size()) {
      std::size_t count = taken.size();
      // A refused rewind hands the frames back, so the recording is as it was before the request.
      recording.frames = std::move(taken);
      return ostrel_log::fail("only {} frames are recorded", count);
    }
    auto n = static_cast<std::size_t>(*frame);
    return replay_answer(replay(std::move(taken), n), n);
  }
  if (word == "replay") {
    const Json* given = request.get("recording");
    if (!given) return ostrel_log::fail("needs a recording");
    // The whole recording is read before anything is rebuilt, so an unreadable frame is refused
    // with the running simulation untouched.
    auto frames = record::frames_from_json(*given);
    if (!frames) return ostrel_log::Failure(std::move(frames.error()));
    std::size_t n = frames->size();
    return replay_answer(replay(std::move(*frames), n), n);
  }
  if (is_edit(word)) return apply_edit(word, request);

  ostrel_ecs::World& world = c.world;
  if (word == "get") {
    auto entity = read_entity(request);
    if (!entity) return ostrel_log::Failure(std::move(entity.error()));
    if (!world.is_alive(*entity)) return ostrel_log::fail("no entity {}", entity->to_bits());
    if (const ostrel_json::String* name = string_member(request, "component")) {
      const ostrel_ecs::ComponentInfo* info = world.find_component(*name);
      std::optional<Json> value = info ? info->to_json(world, *entity, nullptr) : std::nullopt;
      // An unregistered component name and a registered one that the entity lacks end in this same
      // answer.
      if (!value) return ostrel_log::fail("the entity has no {}", *name);
      return std::move(*value);
    }
    Json o = Json::object();
    for (const ostrel_ecs::ComponentInfo* info : world.components_of(*entity)) {
      if (auto value = info->to_json(world, *entity, nullptr)) o.set(info->name, std::move(*value));
    }
    return o;
  }
  if (word == "entities") {
    std::vector<std::string_view> filter;
    const Json* with = request.get("with");
    // Entries of "with" that are not strings are skipped, and a "with" that is not an array
    // filters nothing. An empty filter keeps every entity, because all_of is true for an empty
    // range.
    bool filtered = with && with->is_array();
    if (filtered) {
      for (const Json& item : *with->as_array()) {
        if (const ostrel_json::String* s = item.as_string()) filter.push_back(*s);
      }
    }
    const ostrel_ecs::ComponentInfo* name_info = world.find_component("Name");
    const ostrel_ecs::ComponentInfo* parent_info = world.find_component("Parent");
    Json::Array out;
    for (const ostrel_ecs::Archetype& archetype : world.archetypes()) {
      for (Entity e : archetype.entities) {
        std::vector<const ostrel_ecs::ComponentInfo*> infos = world.components_of(e);
        // An entity must have every component named in the filter, so a name that matches no
        // component type yields an empty list, not an error.
        bool keep = std::all_of(filter.begin(), filter.end(), [&](std::string_view want) {
          return std::any_of(infos.begin(), infos.end(),
                             [&](const ostrel_ecs::ComponentInfo* i) { return i->name == want; });
        });
        if (!keep) continue;
        Json o = Json::object();
        o.set("entity", e.to_bits());
        // Name and Parent are optional twice over: the type may not be registered, and the entity
        // may not carry it. The key is left out in either case.
        if (name_info) {
          if (auto value = name_info->to_json(world, e, nullptr)) {
            if (const Json* n = value->get("name")) o.set("name", *n);
          }
        }
        if (parent_info) {
          if (auto value = parent_info->to_json(world, e, nullptr)) {
            if (const Json* p = value->get("entity")) o.set("parent", *p);
          }
        }
        Json::Array names;
        names.reserve(infos.size());
        for (const ostrel_ecs::ComponentInfo* i : infos) names.emplace_back(i->name);
        o.set("components", Json(std::move(names)));
        out.push_back(std::move(o));
      }
    }
    return Json(std::move(out));
  }
  if (word == "components") return components_json();
  if (word == "scene") {
#ifdef OSTREL_APP_HAS_SCENE_WRITER
    return ostrel_scene::scene_file::write(world);
#else
    return ostrel_log::fail("this build has no scene writer");
#endif
  }
  if (word == "body") {
    auto entity = read_entity(request);
    if (!entity) return ostrel_log::Failure(std::move(entity.error()));
    const ostrel_physics::PhysicsWorld* physics = physics_world(c.physics);
    // Stays empty when there is no physics world, when the entity has no PhysicsBody or when its
    // handle finds no body; all three give the one error below.
    std::optional<Json> body;
    if (physics) {
      if (auto link = world.get<ostrel_scene::physics::PhysicsBody>(*entity)) {
        body = runner::body_json(*physics, link->body);
      }
    }
    if (!body) return ostrel_log::fail("the entity has no body");
    return std::move(*body);
  }
  if (word == "raycast") {
    const Json* origin = request.get("origin");
    if (!origin) return ostrel_log::fail("needs an origin");
    auto o = ostrel_log::with_context("origin", ostrel_ecs::component::read_vec3(*origin));
    if (!o) return ostrel_log::Failure(std::move(o.error()));
    const Json* dir = request.get("dir");
    if (!dir) return ostrel_log::fail("needs a dir");
    auto d = ostrel_log::with_context("dir", ostrel_ecs::component::read_vec3(*dir));
    if (!d) return ostrel_log::Failure(std::move(d.error()));
    const Json* max = request.get("max");
    float distance = 1000.0f;
    // A "max" that is not a number is ignored and the ray keeps its length of 1000, while a number
    // that f32_field refuses is an error.
    if (max && max->is_number()) {
      auto read = f32_field(*max, "max");
      if (!read) return ostrel_log::Failure(std::move(read.error()));
      distance = *read;
    }
    std::optional<Json> hit = raycast_json(c.physics, *o, *d, distance);
    // A miss is a success with a default Json value, so clients can tell it from a malformed
    // request.
    return hit ? std::move(*hit) : Json();
  }
  if (word == "physics") {
    if (const ostrel_physics::PhysicsWorld* physics = physics_world(c.physics))
      return runner::physics_json(*physics);
    const ostrel_physics::StepStats& s = c.physics.step_stats();
    Json o = Json::object();
    o.set("bodies", s.bodies);
    o.set("awake", s.awake);
    o.set("pairs", s.pairs);
    o.set("contact_points", s.contact_points);
    o.set("step_ms", s.step_ms);
    o.set("hash", record::hash_text(c.physics.state_hash()));
    return o;
  }
  if (word == "contacts") {
    std::optional<std::uint64_t> filter;
    // Only a missing "entity" means all contacts; one that is present but not a number is refused,
    // not treated as no filter.
    if (request.get("entity")) {
      auto entity = read_entity(request);
      if (!entity) return ostrel_log::Failure(std::move(entity.error()));
      filter = entity->to_bits();
    }
    return contacts_json(filter);
  }
  return ostrel_log::fail("unknown cmd '{}'", word);
}

// ---- edits ----

Result<Json> AppCore::apply_edit(std::string_view word, const Json& request) {
  ostrel_ecs::World& world = context.world;
  if (word == "set") {
    auto entity = read_entity(request);
    if (!entity) return ostrel_log::Failure(std::move(entity.error()));
    const ostrel_json::String* name = string_member(request, "component");
    if (!name) return ostrel_log::fail("needs a component");
    if (!world.is_alive(*entity)) return ostrel_log::fail("no entity {}", entity->to_bits());
    // Static so that the reference below has something lasting to bind to when "value" is missing;
    // a "set" without a value then applies an empty object.
    static const Json kEmpty = Json::object();
    const Json* given = request.get("value");
    const Json& value = given ? *given : kEmpty;
    const ostrel_ecs::ComponentInfo* info = world.find_component(*name);
    if (!info) return ostrel_log::fail("unknown component '{}'", *name);
    // All or nothing, and a refusal touches no bit: a failed edit is not
    // recorded, so it must leave the world as a replay will find it.
    auto applied = info->apply_json_whole(world, *entity, value, nullptr);
    if (!applied) return ostrel_log::Failure(std::move(applied.error()));
    // The answer is read back from the world, so the client sees the component as it now stands,
    // including fields it did not send.
    std::optional<Json> after = info->to_json(world, *entity, nullptr);
    return after ? std::move(*after) : Json();
  }
  if (word == "spawn") {
    const Json* given = request.get("components");
    // Missing "components", or one that is not an object, spawns an entity without components.
    const Json::Object* members = given ? given->as_object() : nullptr;
    std::vector<const ostrel_ecs::ComponentInfo*> infos;
    if (members) {
      // Every member is read on a scratch value first, so that a failed
      // spawn spends no entity number: a replay, which never sees the
      // failed request, then hands out the same numbers.
      infos.reserve(members->size());
      for (const auto& [key, value] : *members) {
        const ostrel_ecs::ComponentInfo* info = world.find_component(key);
        if (!info) return ostrel_log::fail("{}: unknown component '{}'", key, key);
        if (auto checked = check_component(world, *info, value); !checked) {
          return ostrel_log::fail("{}: {}", key, checked.error());
        }
        // Filled in the order of the members, so that the second pass can pair infos[i] with
        // member i without looking the names up again.
        infos.push_back(info);
      }
    }
    Entity e = world.spawn();
    if (members) {
      for (std::size_t i = 0; i < members->size(); ++i) {
        const auto& [key, value] = (*members)[i];
        auto applied = infos[i]->apply_json(world, e, known_fields(*infos[i], value), nullptr);
        if (!applied) {
          // The first pass has already read these values, so a failure here is not expected; the
          // entity is still removed so that a half-built one does not remain.
          world.despawn(e);
          return ostrel_log::fail("{}: {}", key, applied.error());
        }
      }
    }
    return Json(e.to_bits());
  }
  if (word == "remove") {
    auto entity = read_entity(request);
    if (!entity) return ostrel_log::Failure(std::move(entity.error()));
    const ostrel_json::String* name = string_member(request, "component");
    if (!name) return ostrel_log::fail("needs a component");
    const ostrel_ecs::ComponentInfo* info = world.find_component(*name);
    // An unknown component name answers false, not an error. The request then counts as a success
    // and is recorded, and it does as little in a replay.
    return Json(info ? info->remove(world, *entity) : false);
  }
  if (word == "despawn") {
    auto entity = read_entity(request);
    if (!entity) return ostrel_log::Failure(std::move(entity.error()));
    // Only an explicit false spares the children. Without "tree", or with one that is not a
    // boolean, the optional is empty, compares unequal to false, and the whole tree goes.
    if (boolean(request, "tree") == std::optional<bool>(false)) {
      world.despawn(*entity);
    } else {
      ostrel_scene::transforms::despawn_recursive(world, *entity);
    }
    return Json();
  }
  if (word == "reload_scene") {
    const ostrel_json::String* path = string_member(request, "path");
    if (!path) return ostrel_log::fail("needs a path");
    // The entities are copied into a list first because despawning changes the world that the
    // query reads. Taking the list before the new scene is spawned also keeps the new entities out
    // of it.
    std::vector<Entity> scene = world.query<const ostrel_scene::components::SceneId&>().entities();
    for (Entity e : scene) {
      // One scene entity can be the child of another and already be gone with its parent, so each
      // is tested again just before its turn.
      if (world.is_alive(e)) ostrel_scene::transforms::despawn_recursive(world, e);
    }
    context.assets.forget_documents();
    (void)context.assets.spawn_scene(*path);
    return Json();
  }
  return ostrel_log::fail("unknown edit '{}'", word);
}

// ---- objects ----

Json AppCore::status_json() const {
  const AppContext& c = context;
  Json o = Json::object();
  o.set("paused", c.paused);
  o.set("scale", c.time_scale);
  o.set("frame", c.frame);
  o.set("fixed_step", c.step_count);
  o.set("elapsed", c.elapsed);
  o.set("fps", c.fps);
  o.set("recorded_frames", recording.frames.size());
  return o;
}

Json AppCore::hello_json() const {
  Json o = Json::object();
  o.set("engine", "ostrel");
  o.set("protocol", 1);
  o.set("title", config.title);
  o.set("pid", static_cast<std::int64_t>(::getpid()));
  // A handle of 0 stands for no window and is shown as null.
  if (window != 0) {
    o.set("window", window);
  } else {
    o.set("window", nullptr);
  }
  o.set("fixed_hz", config.fixed_hz);
  o.set("frame", context.frame);
  o.set("host", host ? host->address : std::string());
  return o;
}

Json AppCore::hashes_json(std::size_t from, std::size_t to) const {
  Json::Array out;
  // Bounded here as well, since this is a public method; a `from` at or beyond `to` gives an empty
  // array.
  if (to > recording.frames.size()) to = recording.frames.size();
  for (std::size_t i = from; i < to; ++i) out.emplace_back(record::hash_text(recording.frames[i].hash));
  return Json(std::move(out));
}

Json AppCore::components_json() const {
  Json::Array out;
  for (const ostrel_ecs::ComponentInfo& info : context.world.registry()) {
    Json o = Json::object();
    o.set("name", info.name);
    o.set("saved", info.saved);
    o.set("fields", runner::fields_json(info.fields));
    out.push_back(std::move(o));
  }
  return Json(std::move(out));
}

Json AppCore::contacts_json(std::optional<std::uint64_t> entity) const {
  Json::Array out;
  if (const ostrel_physics::PhysicsWorld* physics = physics_world(context.physics)) {
    for (const runner::Contact& contact : runner::collect_contacts(*physics)) {
      if (auto o = runner::contact_json(*physics, contact, entity)) out.push_back(std::move(*o));
    }
  }
  return Json(std::move(out));
}

// ---- the replay's rebuild ----

void AppCore::rebuild() {
  // Resets what the simulation reads but not the audio, dpi_scale or quit, which belong to the
  // running program. The recording is not touched either. The game is not remade here: App::replay
  // calls G::init right after, once the world and the assets are new.
  AppContext& c = context;
  // The renderer's tables go back to their start-up length first, so the
  // new asset store and the game get the same ids as at start-up.
  c.renderer.truncate(renderer_mark);
  c.ui = ostrel_ui::Ui();
  c.world = ostrel_ecs::World();
  // The new world starts with an empty registry, so the types are registered before the game's
  // init or any recorded edit looks one up by name.
  ostrel_scene::register_components(c.world);
  c.physics = ostrel_scene::physics::ScenePhysics();
  c.transforms = ostrel_scene::transforms::TransformCache();
  c.assets = ostrel_scene::assets::Assets::create(config.assets, c.renderer);
  c.input = ostrel_platform::Input();
  c.elapsed = 0.0;
  c.frame = 0;
  c.step_count = 0;
  // The same value for the whole replay, as it comes from the configuration: 60 Hz gives a step of
  // about 0.01667 s.
  c.fixed_dt = 1.0f / config.fixed_hz;
  c.frame_dt = 0.0f;
  c.scaled_dt = 0.0f;
  c.alpha = 0.0f;
  c.fps = 0.0f;
  c.time_scale = 1.0f;
  c.pending_steps = 0;
  c.paused = false;
  c.particles = ostrel_scene::particles::ParticleSystem();
  c.effects = ostrel_scene::shaders::ShaderEffects();
  fps_time = 0.0;
  fps_frames = 0;
  // A leftover fraction would shift the fixed steps. With 0.010 s left over at 60 Hz, a first
  // frame of 0.010 s would reach 0.020 and run a step, where a fresh start runs none until the
  // second frame.
  accumulator = 0.0;
  pending_events.clear();
  // Edits made earlier in this same turn changed the world that was just replaced, so they must
  // not enter the next frame's record.
  pending_edits.clear();
}

// Repeats what reached a recorded frame from outside: edits first, then input, then the time
// steering. App::replay calls it before each tick. The edits go straight to apply_edit and not
// through dispatch, so they do not land in pending_edits; the record that is appended afterwards
// still carries them.
void AppCore::feed(const FrameRecord& r) {
  AppContext& c = context;
  for (const Json& edit : r.edits) {
    // A recorded edit without a "cmd" becomes an empty word, which apply_edit refuses; the replay
    // ignores that and goes on.
    const ostrel_json::String* word = string_member(edit, "cmd");
    (void)apply_edit(word ? std::string_view(*word) : std::string_view(), edit);
  }
  for (const WindowEvent& event : r.events) c.input.handle_event(event);
  c.paused = r.paused;
  c.time_scale = r.scale;
  // Assigned, not added: the record holds the number of single steps its tick really ran, and
  // anything pending from before would make the replayed tick run more.
  c.pending_steps = r.steps;
}

}  // namespace ostrel_app

#pragma once
// An App on a real control channel over loopback, with a small game whose
// state depends on time, input and edits, for the command and replay tests.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "ostrel_app/runner.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_test_support/test_window.hpp"
#include "test_client.hpp"
#include "win32_standin/test.hpp"

namespace ostrel_app_tests {

// A window the renderer accepts, made after the stand-in's reset.
inline void* test_window_handle() {
  return ostrel_test_support::test_window();
}

// Moves by its rate each fixed step; the game adds the held keys' push.
struct Drift {
  float value = 0.0f;
  float rate = 1.0f;
};

}  // namespace ostrel_app_tests

template <>
struct ostrel_ecs::Component<ostrel_app_tests::Drift> {
  static constexpr std::string_view path = "ostrel_app_tests::Drift";
  static constexpr bool saved = true;
  static constexpr ostrel_ecs::Field<ostrel_app_tests::Drift> fields[] = {
      ostrel_ecs::field<&ostrel_app_tests::Drift::value>("value"),
      ostrel_ecs::field<&ostrel_app_tests::Drift::rate>("rate"),
  };
};

namespace ostrel_app_tests {

struct ChannelGame {
  ostrel_ecs::Entity root;
  ostrel_ecs::Entity child;
  ostrel_ecs::Entity box;
  ostrel_ecs::Entity ground;
  std::uint64_t typed = 0;  // code points seen, summed

  static ChannelGame init(ostrel_app::AppContext& c) {
    c.world.register_component<Drift>();
    ChannelGame g;
    g.root = c.world.spawn();
    (void)c.world.apply_component_json(g.root, "Name", ostrel_json::Json::object({{"name", "root"}}),
                                       nullptr);
    (void)c.world.apply_component_json(g.root, "Transform", ostrel_json::Json::object(), nullptr);
    c.world.insert(g.root, Drift{0.0f, 1.0f});
    g.child = c.world.spawn();
    (void)c.world.apply_component_json(g.child, "Name", ostrel_json::Json::object({{"name", "child"}}),
                                       nullptr);
    (void)c.world.apply_component_json(g.child, "Parent",
                                       ostrel_json::Json::object({{"entity", g.root.to_bits()}}), nullptr);
    (void)c.world.apply_component_json(g.child, "Transform", ostrel_json::Json::object(), nullptr);
    // A box that falls onto a ground plane.
    g.box = c.world.spawn();
    (void)c.world.apply_component_json(
        g.box, "Transform", ostrel_json::Json::object({{"position", ostrel_json::Json::array({0, 3, 0})}}),
        nullptr);
    (void)c.world.apply_component_json(g.box, "RigidBody", ostrel_json::Json::object(), nullptr);
    (void)c.world.apply_component_json(g.box, "Collider", ostrel_json::Json::object(), nullptr);
    g.ground = c.world.spawn();
    (void)c.world.apply_component_json(g.ground, "Transform", ostrel_json::Json::object(), nullptr);
    (void)c.world.apply_component_json(g.ground, "Collider", ostrel_json::Json::object({{"plane", true}}),
                                       nullptr);
    return g;
  }
  void fixed_update(ostrel_app::AppContext& c) {
    float push = c.input.key_held(ostrel_platform::Key::KeyW) ? 2.0f : 0.0f;
    if (c.input.key_pressed(ostrel_platform::Key::Space)) push += 100.0f;
    c.world.query<Drift&>().for_each(
        [&](ostrel_ecs::Entity, Drift& d) { d.value += (d.rate + push) * c.fixed_dt; });
  }
  void update(ostrel_app::AppContext& c) {
    for (unsigned char ch : c.input.text) typed += ch;
    if (c.input.key_pressed(ostrel_platform::Key::Escape)) c.quit = true;
  }
  void render(ostrel_app::AppContext&, ostrel_render::RenderFrame&) {}
};

using ChannelApp = ostrel_app::App<ChannelGame>;

// A seeded random frame time in [0, 0.25] on a 1/1024 s grid, so that a
// clock that adds it up measures it back exactly; only values the recording
// writes exactly are used.
template <class Random>
double grid_dt(Random& random) {
  std::uniform_int_distribution<int> ticks(0, 256);
  while (true) {
    double dt = ticks(random) / 1024.0;
    if (ostrel_app::record::recordable_dt(dt) == dt) return dt;
  }
}

// Runs recorded frames again as live frames, from wherever the App stands:
// the events arrive as window events, the edits as the dispatcher applies
// and records them, the time steering as the commands set it, and the clock
// advances by the recorded dt.
template <class A>
void run_again(A& app, ostrel_platform::win32::Window& window, double& ticks,
               std::span<const ostrel_app::FrameRecord> frames) {
  for (const ostrel_app::FrameRecord& r : frames) {
    for (const ostrel_platform::win32::WindowEvent& e : r.events) app.event(window, e);
    for (const ostrel_json::Json& edit : r.edits) {
      const ostrel_json::Json* cmd = edit.get("cmd");
      EXPECT_TRUE(app.apply_edit(*cmd->as_string(), edit).has_value()) << edit.to_string();
      app.pending_edits.push_back(edit);
    }
    app.context.paused = r.paused;
    app.context.time_scale = r.scale;
    app.context.pending_steps = r.steps;
    ticks += r.dt * 1024.0;
    app.run_frame(window, false);
  }
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win32_standin::test::reset();
    win32_standin::test::set_real_sleep(false);
    window_ = ostrel_platform::win32::Window(test_window_handle());
    ostrel_app::host::take_log_events();
  }
  void TearDown() override {
    app_.reset();
    ostrel_app::host::take_log_events();
  }

  void start(std::optional<std::string> token = std::nullopt, std::string assets = "assets") {
    auto host = ostrel_app::host::Host::listen("127.0.0.1:0", std::move(token));
    ASSERT_TRUE(host.has_value());
    ostrel_app::AppConfig config;
    config.vsync = false;
    config.title = "channel test";
    config.assets = std::move(assets);
    auto made = ChannelApp::create_with_host(window_, std::move(config), std::move(*host));
    ASSERT_TRUE(made.has_value());
    app_ = std::move(*made);
  }

  std::uint16_t port() const { return app_->host->port(); }

  // The next line the client receives, running frames meanwhile.
  std::string next(TestClient& client, double seconds = 5.0) {
    std::optional<std::string> got;
    until([&] { app_->frame(window_); }, [&] { return (got = client.line()).has_value(); }, seconds);
    return got.value_or("<nothing>");
  }
  // The answer to the request; pushed events before it are skipped.
  std::string ask(TestClient& client, std::string_view request) {
    client.send(std::string(request) + "\n");
    std::string line = next(client);
    while (line.starts_with(R"({"event":)")) line = next(client);
    return line;
  }
  ostrel_json::Json ask_json(TestClient& client, std::string_view request) {
    auto parsed = ostrel_json::parse(ask(client, request));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : ostrel_json::Json();
  }
  // The "result" of a successful answer (a failed one fails the test).
  ostrel_json::Json result(TestClient& client, std::string_view request) {
    ostrel_json::Json answer = ask_json(client, request);
    const ostrel_json::Json* ok = answer.get("ok");
    EXPECT_TRUE(ok && *ok == ostrel_json::Json(true)) << request << " -> " << answer.to_string();
    const ostrel_json::Json* r = answer.get("result");
    return r ? *r : ostrel_json::Json();
  }
  // The "error" of a failed answer.
  std::string error(TestClient& client, std::string_view request) {
    ostrel_json::Json answer = ask_json(client, request);
    const ostrel_json::Json* e = answer.get("error");
    EXPECT_TRUE(e && e->is_string()) << request << " -> " << answer.to_string();
    return e && e->is_string() ? e->as_string()->str() : std::string();
  }

  ostrel_platform::win32::Window window_{nullptr};
  std::unique_ptr<ChannelApp> app_;
};

}  // namespace ostrel_app_tests

// Determinism on the whole game: zelk runs headless for 1000 frames with a
// seeded random dt, scripted keys and mouse, edits through the channel,
// pause, single steps and time scale changes; rewinds and replays (from
// memory and from its JSON, in the same and in a fresh App) must end in the
// same world with the same physics hashes.

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "ostrel_log/clock.hpp"
#include "zelk_game/lib.hpp"

namespace ostrel_app_tests {
namespace {

using ostrel_json::Json;
using ostrel_platform::Key;
namespace ev = ostrel_platform::win32::events;

using ZelkApp = ostrel_app::App<zelk_game::GameState>;

// The clock in 1/1024 s ticks; the time source answers in milliseconds, and
// 1000/1024 ms per tick keeps every reading and difference exact.
double g_now = 0.0;
double fake_clock() {
  return g_now * (125.0 / 128.0);
}

class ZelkReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    win32_standin::test::reset();
    win32_standin::test::set_real_sleep(false);
    window_ = ostrel_platform::win32::Window(test_window_handle());
    g_now = 102400.0;
    ostrel_log::clock::set_time_source(&fake_clock);
  }
  void TearDown() override {
    app_.reset();
    ostrel_log::clock::set_time_source(nullptr);
    ostrel_app::host::take_log_events();
  }

  void start() {
    app_.reset();
    auto host = ostrel_app::host::Host::listen("127.0.0.1:0", std::nullopt);
    ASSERT_TRUE(host.has_value());
    ostrel_app::AppConfig config = zelk_game::app_config();
    config.vsync = false;
    auto made = ZelkApp::create_with_host(window_, std::move(config), std::move(*host));
    ASSERT_TRUE(made.has_value());
    app_ = std::move(*made);
  }

  Json call(std::string_view word, Json request = Json::object()) {
    auto out = app_->dispatch(word, request, 0);
    EXPECT_TRUE(out.has_value()) << word << ": " << (out ? "" : out.error());
    return out ? *out : Json();
  }

  std::string dump() {
    Json entities = call("entities");
    std::string out;
    for (const Json& e : *entities.as_array()) {
      out += e.get("entity")->to_string() +
             call("get", Json::object({{"entity", *e.get("entity")}})).to_string();
      out += "\n";
    }
    return out + "hash " + call("physics").get("hash")->to_string();
  }

  void press(Key key, bool down) { app_->event(window_, ev::Key{key, down, false}); }

  // The scripted run; returns the dump after the last frame.
  std::string run(TestClient& c, int frames) {
    std::mt19937 random(20261226);
    std::vector<std::uint64_t> spawned;
    const Key taps[] = {Key::Digit1, Key::Digit2, Key::Digit3,       Key::Digit4,     Key::Digit5,
                        Key::Digit6, Key::KeyN,   Key::KeyG,         Key::KeyB,       Key::KeyK,
                        Key::KeyT,   Key::KeyF,   Key::KeyE,         Key::KeyR,       Key::KeyJ,
                        Key::KeyC,   Key::KeyC,   Key::BracketRight, Key::BracketLeft};
    auto send = [&](const std::string& line) { c.send(line + "\n"); };
    for (int i = 0; i < frames; ++i) {
      if (i % 23 == 0) {
        Key k = taps[(i / 23) % std::size(taps)];
        press(k, true);
        press(k, false);
      }
      if (i % 40 == 10) press(Key::KeyW, true);
      if (i % 40 == 30) press(Key::KeyW, false);
      if (i % 60 == 15) press(Key::KeyA, true);
      if (i % 60 == 25) press(Key::KeyA, false);
      if (i % 90 == 50) {
        press(Key::Space, true);
        press(Key::Space, false);
      }
      if (i == 200 || i == 205) {
        press(Key::Period, true);
        press(Key::Period, false);
      }
      if (i % 31 == 0) app_->event(window_, ev::MouseButton{ostrel_platform::MouseButton::Left, true});
      if (i % 31 < 6) app_->event(window_, ev::MouseMove{400.0f + static_cast<float>(i % 97), 300.0f});
      if (i % 31 == 6) app_->event(window_, ev::MouseButton{ostrel_platform::MouseButton::Left, false});
      if (i % 47 == 0) app_->event(window_, ev::Wheel{(i / 47) % 2 == 0 ? 1.0f : -1.0f});
      if (i % 53 == 20) app_->event(window_, ev::MouseButton{ostrel_platform::MouseButton::Right, true});
      if (i % 53 == 22) app_->event(window_, ev::MouseButton{ostrel_platform::MouseButton::Right, false});
      if (frames - i > 30) {
        if (i % 60 == 5) {
          send(R"({"cmd":"spawn","components":{"Name":{"name":"probe"},"Transform":{"position":[)" +
               std::to_string(i % 9) +
               R"(,6,2]},"Mesh":{"asset":"@cube"},"Collider":{"box":[1,1,1]},"RigidBody":{}}})");
        }
        if (i % 60 == 35 && !spawned.empty()) {
          send(R"({"cmd":"set","entity":)" + std::to_string(spawned.back()) +
               R"(,"component":"Transform","value":{"position":[1,8,1]}})");
        }
        if (i % 120 == 70 && spawned.size() > 1) {
          send(R"({"cmd":"remove","entity":)" + std::to_string(spawned.front()) +
               R"(,"component":"RigidBody"})");
        }
        if (i % 180 == 100 && !spawned.empty()) {
          send(R"({"cmd":"despawn","entity":)" + std::to_string(spawned.back()) + "}");
          spawned.pop_back();
        }
        if (i % 100 == 44) send(R"({"cmd":"spawn","components":{"Transform":{"position":"up"}}})");
        if (i == 300) send(R"({"cmd":"pause"})");
        if (i == 320) send(R"({"cmd":"step","steps":4})");
        if (i == 340) send(R"({"cmd":"resume"})");
        if (i == 500) send(R"({"cmd":"time_scale","scale":0.25})");
        if (i == 700) send(R"({"cmd":"time_scale","scale":3})");
        if (i == 850) send(R"({"cmd":"time_scale","scale":1})");
      }
      g_now += grid_dt(random) * 1024.0;
      // Drawing the whole game on the software stand-in takes seconds a
      // frame and changes nothing that is recorded: a few frames draw.
      app_->run_frame(window_, i % 250 == 0);
      while (auto line = c.line()) {
        auto answer = ostrel_json::parse(*line);
        if (!answer || !answer->get("ok")) continue;
        const Json* r = answer->get("result");
        if (answer->get("ok")->as_bool() == true && r && r->is_number()) spawned.push_back(r->as_u64().value);
      }
      if (frames - i > 30) ::usleep(100);
    }
    return dump();
  }

  ostrel_platform::win32::Window window_{nullptr};
  std::unique_ptr<ZelkApp> app_;
};

TEST_F(ZelkReplay, ThousandFramesRewindAndReplayInSameAndFreshApp) {
  start();
  ostrel_render::RendererMark startup = app_->context.renderer.mark();
  std::uint64_t entities_at_start = app_->context.world.slot_count();
  TestClient c(app_->host->port());
  constexpr int kFrames = 1000;
  std::string at_start = dump();
  std::string end = run(c, kFrames);
  ostrel_render::RendererMark at_end = app_->context.renderer.mark();
  ASSERT_EQ(app_->recording.frames.size(), static_cast<std::size_t>(kFrames));
  Json recording = call("recording", Json::object({{"full", true}}));
  Json hashes = call("hashes");

  Json result = call("rewind", Json::object({{"frame", kFrames}}));
  EXPECT_EQ(*result.get("first_mismatch"), Json());
  EXPECT_EQ(call("hashes"), hashes);
  EXPECT_EQ(dump(), end);
  ostrel_render::RendererMark now = app_->context.renderer.mark();
  EXPECT_EQ(now.meshes, at_end.meshes);
  EXPECT_EQ(now.materials, at_end.materials);
  EXPECT_EQ(now.textures, at_end.textures);

  // A hash changed at k reports k.
  constexpr std::size_t k = 517;
  Json changed = recording;
  Json& frame = (*changed.get("frames")->as_array())[k];
  frame.set("hash", ostrel_app::record::hash_text(~ostrel_app::record::read_hash(frame.get("hash"))));
  std::vector<ostrel_app::FrameRecord> original = app_->recording.frames;
  // Rewound to the start, the meshes, materials and entities are those
  // after start-up.
  call("rewind", Json::object({{"frame", 0}}));
  now = app_->context.renderer.mark();
  EXPECT_EQ(now.meshes, startup.meshes);
  EXPECT_EQ(now.materials, startup.materials);
  EXPECT_EQ(now.textures, startup.textures);
  EXPECT_EQ(dump(), at_start);
  EXPECT_EQ(*call("replay", Json::object({{"recording", changed}})).get("first_mismatch"), Json(k));

  // A rewind to k and the same frames again match from k on.
  call("rewind", Json::object({{"frame", k}}));
  run_again(*app_, window_, g_now, std::span(original).subspan(k));
  EXPECT_EQ(call("hashes"), hashes);
  EXPECT_EQ(dump(), end);

  // A fresh App fed the JSON, with the heap disturbed first.
  start();
  std::vector<void*> junk;
  for (int i = 1; i < 3000; ++i) junk.push_back(std::malloc(static_cast<std::size_t>(i * 7 % 4096 + 1)));
  for (std::size_t i = 0; i < junk.size(); i += 2) std::free(junk[i]);
  result = call("replay", Json::object({{"recording", recording}}));
  for (std::size_t i = 1; i < junk.size(); i += 2) std::free(junk[i]);
  EXPECT_EQ(*result.get("first_mismatch"), Json());
  EXPECT_EQ(dump(), end);
  EXPECT_EQ(call("hashes"), hashes);
  EXPECT_LE(entities_at_start, app_->context.world.slot_count());
}

}  // namespace
}  // namespace ostrel_app_tests

// Rewind and replay on a test game: a scripted run with time steering,
// input and edits, then replays from memory and from JSON that must end in
// the same world.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.hpp"
#include "ostrel_log/clock.hpp"

namespace ostrel_app_tests {
namespace {

using ostrel_json::Json;
namespace ev = ostrel_platform::win32::events;

// The clock in 1/1024 s ticks; the time source answers in milliseconds, and
// 1000/1024 ms per tick keeps every reading and difference exact.
double g_now = 0.0;
double fake_clock() {
  return g_now * (125.0 / 128.0);
}

class ReplayTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    g_now = 102400.0;
    ostrel_log::clock::set_time_source(&fake_clock);
  }
  void TearDown() override {
    ChannelTest::TearDown();
    ostrel_log::clock::set_time_source(nullptr);
  }

  Json call(std::string_view word, Json request = Json::object()) {
    auto out = app_->dispatch(word, request, 0);
    EXPECT_TRUE(out.has_value()) << word << ": " << (out ? "" : out.error());
    return out ? *out : Json();
  }

  // Every entity with every component, and the game's own state.
  std::string dump() {
    Json entities = call("entities");
    Json out = Json::array();
    for (const Json& e : *entities.as_array()) {
      Json request = Json::object({{"entity", *e.get("entity")}});
      out.as_array()->push_back(Json::array({*e.get("entity"), call("get", request)}));
    }
    return out.to_string() + " typed " + std::to_string(app_->game.typed) + " steps " +
           std::to_string(app_->context.step_count) + " elapsed " + std::to_string(app_->context.elapsed);
  }

  // Runs `frames` frames with seeded random dt, keys, mouse and text, and
  // edits and time steering through the channel. Returns the dumps after
  // chosen frames (by frame index).
  std::vector<std::string> scripted_run(TestClient& c, int frames, std::vector<int> marks) {
    std::mt19937 random(1234);
    std::vector<std::uint64_t> spawned;
    std::vector<std::string> dumps;
    std::size_t mark = 0;
    auto send = [&](const std::string& line) { c.send(line + "\n"); };
    for (int i = 0; i < frames; ++i) {
      // Input arrives between frames.
      if (i % 9 == 0) app_->event(window_, ev::Key{ostrel_platform::Key::KeyW, (i / 9) % 2 == 0, false});
      if (i % 37 == 0) app_->event(window_, ev::Key{ostrel_platform::Key::Space, true, false});
      if (i % 37 == 1) app_->event(window_, ev::Key{ostrel_platform::Key::Space, false, false});
      if (i % 13 == 0) app_->event(window_, ev::Char{static_cast<std::uint32_t>('a' + i % 26)});
      if (i % 5 == 0) app_->event(window_, ev::MouseMove{static_cast<float>(i), static_cast<float>(i % 17)});
      if (i % 70 == 0) app_->event(window_, ev::Focus{false});
      if (i % 11 == 0) app_->event(window_, ev::Resized{800, 600});
      // Edits and steering; the answers are read as they come.
      if (frames - i > 30) {
        if (i % 25 == 3)
          send(R"({"cmd":"spawn","components":{"Drift":{"rate":)" + std::to_string(i % 7) + "}}}");
        if (i % 25 == 15 && !spawned.empty()) {
          send(R"({"cmd":"set","entity":)" + std::to_string(spawned.back()) +
               R"(,"component":"Drift","value":{"value":)" + std::to_string(i) + "}}");
        }
        if (i % 50 == 40) send(R"({"cmd":"spawn","components":{"Drift":{"rate":"bad"}}})");
        if (i % 50 == 41)
          send(R"({"cmd":"set","entity":)" + std::to_string(app_->game.root.to_bits()) +
               R"(,"component":"Drift","value":{"value":1,"rate":[]}})");
        if (i % 75 == 60 && spawned.size() > 1) {
          send(R"({"cmd":"set","entity":)" + std::to_string(spawned[spawned.size() - 2]) +
               R"(,"component":"Parent","value":{"entity":)" + std::to_string(spawned.back()) + "}}");
        }
        if (i % 75 == 70 && !spawned.empty()) {
          send(R"({"cmd":"despawn","entity":)" + std::to_string(spawned.back()) + "}");
          spawned.pop_back();
        }
        if (i == 120) send(R"({"cmd":"pause"})");
        if (i == 130) send(R"({"cmd":"step","steps":3})");
        if (i == 140) send(R"({"cmd":"step"})");
        if (i == 150) send(R"({"cmd":"resume"})");
        if (i == 200) send(R"({"cmd":"time_scale","scale":0.5})");
        if (i == 280) send(R"({"cmd":"time_scale","scale":2})");
        if (i == 340) send(R"({"cmd":"time_scale","scale":1})");
      }
      g_now += grid_dt(random) * 1024.0;
      // Every fourth frame draws, the others only tick: drawing changes
      // nothing that is recorded.
      app_->run_frame(window_, i % 4 == 0);
      while (auto line = c.line()) {
        auto answer = ostrel_json::parse(*line);
        if (!answer) continue;
        const Json* r = answer->get("result");
        if (r && r->is_number() && answer->get("ok")->as_bool() == true) spawned.push_back(r->as_u64().value);
      }
      // Let the reader thread deliver what was sent before the next frame.
      if (frames - i > 30) ::usleep(100);
      if (mark < marks.size() && marks[mark] == i) {
        dumps.push_back(dump());
        ++mark;
      }
    }
    return dumps;
  }
};

TEST_F(ReplayTest, RewindAndReplayEndInTheSameWorld) {
  start();
  TestClient c(port());
  ostrel_render::RendererMark startup = app_->context.renderer.mark();
  std::uint64_t root = app_->game.root.to_bits();
  constexpr int kFrames = 400;
  constexpr int kAt = 137;
  std::vector<std::string> dumps = scripted_run(c, kFrames, {kAt, kFrames - 1});
  ASSERT_EQ(dumps.size(), 2u);
  ASSERT_EQ(app_->recording.frames.size(), static_cast<std::size_t>(kFrames));
  std::size_t edits = 0;
  for (const ostrel_app::FrameRecord& r : app_->recording.frames) edits += r.edits.size();
  EXPECT_GT(edits, 15u);
  EXPECT_NE(dumps[0], dumps[1]);

  Json recording = call("recording", Json::object({{"full", true}}));
  Json hashes = call("hashes");

  // Rewind to the end: the same world, the same hashes.
  Json result = call("rewind", Json::object({{"frame", kFrames}}));
  EXPECT_EQ(*result.get("frame"), Json(kFrames));
  EXPECT_EQ(*result.get("first_mismatch"), Json());
  EXPECT_TRUE(result.get("ms")->is_number());
  EXPECT_EQ(dump(), dumps[1]);
  EXPECT_EQ(call("hashes"), hashes);
  EXPECT_TRUE(app_->context.paused);
  // The ids after a rewind are those after start-up.
  EXPECT_EQ(app_->game.root.to_bits(), root);
  ostrel_render::RendererMark now = app_->context.renderer.mark();
  EXPECT_EQ(now.meshes, startup.meshes);
  EXPECT_EQ(now.textures, startup.textures);
  EXPECT_EQ(now.materials, startup.materials);

  // Rewind to a frame in between: the world as it was then, and the same
  // frames again from there end where the run ended.
  std::vector<ostrel_app::FrameRecord> original = app_->recording.frames;
  result = call("rewind", Json::object({{"frame", kAt + 1}}));
  EXPECT_EQ(*result.get("first_mismatch"), Json());
  EXPECT_EQ(dump(), dumps[0]);
  EXPECT_EQ(app_->recording.frames.size(), static_cast<std::size_t>(kAt + 1));
  run_again(*app_, window_, g_now, std::span(original).subspan(kAt + 1));
  EXPECT_EQ(dump(), dumps[1]);
  EXPECT_EQ(call("hashes"), hashes);
  call("rewind", Json::object({{"frame", kAt + 1}}));

  // A hash changed at k is reported at k.
  Json changed = recording;
  constexpr std::size_t k = 123;
  Json& frame = (*changed.get("frames")->as_array())[k];
  frame.set("hash", ostrel_app::record::hash_text(~ostrel_app::record::read_hash(frame.get("hash"))));
  result = call("replay", Json::object({{"recording", changed}}));
  EXPECT_EQ(*result.get("first_mismatch"), Json(k));
  EXPECT_EQ(*result.get("frame"), Json(kAt + 1 + kFrames));  // appended to what was there
  EXPECT_EQ(dump(), dumps[1]);

  // The recording's JSON replayed by a fresh program.
  app_.reset();
  start();
  Json disturbed = Json::array();
  for (int i = 0; i < 2000; ++i) {
    // The heap in another state than the first run's.
    disturbed.as_array()->push_back(Json(std::string(static_cast<std::size_t>(i % 97), 'j')));
    if (i % 3 == 0) disturbed.as_array()->pop_back();
  }
  std::vector<void*> junk;
  for (int i = 1; i < 500; ++i) junk.push_back(std::malloc(static_cast<std::size_t>(i * 13)));
  for (std::size_t i = 0; i < junk.size(); i += 2) std::free(junk[i]);
  result = call("replay", Json::object({{"recording", recording}}));
  for (std::size_t i = 1; i < junk.size(); i += 2) std::free(junk[i]);
  EXPECT_EQ(*result.get("first_mismatch"), Json());
  EXPECT_EQ(*result.get("frame"), Json(kFrames));
  EXPECT_EQ(dump(), dumps[1]);
}

// Refused sets on a spinning body, whose rotation is whatever the integration
// left: none of them is recorded, so none may change what the replay finds.
TEST_F(ReplayTest, RefusedSetsOnABodyLeaveARewindWithoutMismatch) {
  start();
  TestClient c(port());
  Json spawned =
      result(c, R"({"cmd":"spawn","components":{"Transform":{"position":[0,2,0],"rotation":[10,20,30]},)"
                R"("RigidBody":{"angular_velocity":[1.3,0.7,2.1]},"Collider":{"box":[0.5,0.3,0.2]}}})");
  ASSERT_TRUE(spawned.is_number());
  std::string spun = std::to_string(spawned.as_u64().value);
  int refused = 0;
  for (int i = 0; i < 240; ++i) {
    if (i > 10 && i % 12 == 0) {
      c.send(R"({"cmd":"set","entity":)" + spun + R"(,"component":"Transform","value":{"position":"bad"}})" +
             "\n" + R"({"cmd":"set","entity":)" + spun +
             R"(,"component":"RigidBody","value":{"velocity":[0,9,0],"mass":"heavy"}})" + "\n");
      for (int k = 0; k < 2; ++k) {
        auto answer = ostrel_json::parse(next(c));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->get("ok")->as_bool(), std::optional<bool>(false)) << answer->to_string();
        ++refused;
      }
    }
    g_now += 17.0;
    app_->run_frame(window_, false);
  }
  EXPECT_EQ(refused, 38);
  Json result = call("rewind", Json::object({{"frame", app_->recording.frames.size()}}));
  EXPECT_EQ(*result.get("first_mismatch"), Json());
}

TEST_F(ReplayTest, RewindEdges) {
  start();
  for (int i = 0; i < 100; ++i) {
    g_now += 20.0;
    app_->frame(window_);
  }
  ASSERT_EQ(app_->recording.frames.size(), 100u);
  auto beyond = app_->dispatch("rewind", Json::object({{"frame", 101}}), 0);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(), "only 100 frames are recorded");
  EXPECT_EQ(app_->recording.frames.size(), 100u);

  // Replaying 40 frames onto a recording of 100 answers 140.
  Json forty = Json::object({{"frames", Json::array()}});
  for (int i = 0; i < 40; ++i) forty.get("frames")->as_array()->push_back(Json::object({{"dt", 0.02}}));
  Json result = call("replay", Json::object({{"recording", forty}}));
  EXPECT_EQ(*result.get("frame"), Json(140));

  result = call("rewind", Json::object({{"frame", 0}}));
  EXPECT_EQ(*result.get("frame"), Json(0));
  EXPECT_EQ(*result.get("first_mismatch"), Json());
  EXPECT_TRUE(app_->recording.frames.empty());
  EXPECT_EQ(app_->context.frame, 0u);

  // A recording without hashes never mismatches; frames past n are dropped.
  Json escape = Json::object(
      {{"frames",
        Json::array({Json::object({{"dt", 0.02}}),
                     Json::object(
                         {{"dt", 0.02},
                          {"events", Json::array({Json::object({{"key", "Escape"}, {"down", true}})})}})})}});
  result = call("replay", Json::object({{"recording", escape}}));
  EXPECT_EQ(*result.get("first_mismatch"), Json());
  EXPECT_TRUE(app_->context.quit);  // the replayed Escape asks to quit, as live
}

TEST_F(ReplayTest, ALongRecordingReplaysAndTheNextRequestIsAnsweredAtOnce) {
  start();
  TestClient c(port());
  Json frames = Json::array();
  frames.as_array()->reserve(100000);
  for (int i = 0; i < 100000; ++i) frames.as_array()->push_back(Json::object({{"dt", 1.0 / 60.0}}));
  Json request =
      Json::object({{"id", 1}, {"cmd", "replay"}, {"recording", Json::object({{"frames", frames}})}});
  std::string line = request.to_string() + "\n" + R"({"id":2,"cmd":"state"})" + "\n";
  c.send(line);
  std::vector<std::string> answers;
  int frames_run = 0;
  until(
      [&] {
        app_->frame(window_);
        ++frames_run;
      },
      [&] {
        while (auto l = c.line()) answers.push_back(*l);
        return answers.size() >= 2;
      },
      120.0);
  ASSERT_EQ(answers.size(), 2u);
  auto replayed = ostrel_json::parse(answers[0]);
  ASSERT_TRUE(replayed.has_value());
  // Appended to the frames recorded while the request was on its way.
  double recorded = *replayed->get("result")->get("frame")->as_number();
  EXPECT_GE(recorded, 100000.0);
  EXPECT_LE(recorded, 100000.0 + frames_run);
  EXPECT_TRUE(replayed->get("result")->get("ms")->is_number());
  EXPECT_TRUE(answers[1].starts_with(R"({"id":2,"ok":true,"result":{"paused":true)")) << answers[1];
  EXPECT_EQ(app_->context.step_count, 100000u - 1u);  // 1/60 s is a hair under a 32-bit fixed step
}

// The clock of a run that closes from inside a replay: real time, but once
// the replay has run its first thousand steps, the first reading on the main
// thread sends the close, as a user or another process would at that moment.
namespace closing {

using Clock = std::chrono::steady_clock;
std::thread::id main_thread;
const ostrel_app::AppCore* app = nullptr;
std::function<void()> close;
Clock::time_point closed_at;

double real_clock() {
  if (close && std::this_thread::get_id() == main_thread && app->replaying &&
      app->context.step_count >= 1000) {
    closed_at = Clock::now();
    std::exchange(close, nullptr)();
  }
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

}  // namespace closing

// A replay holds the main thread for as long as its frames take, minutes for
// a long recording of many steps. A close (a signal, the window's own) ends
// it between two steps: its client is told, and the close still waits for
// the loop, which then shuts down as on any close.
TEST_F(ChannelTest, ACloseStopsALongReplayBetweenSteps) {
  struct Case {
    const char* name;
    bool rewind;  // else a recording sent with "replay"
    std::function<void(HWND)> close;
  };
  const Case cases[] = {
      {"SIGTERM", false, [](HWND) { ::kill(::getpid(), SIGTERM); }},
      {"SIGINT", false, [](HWND) { ::kill(::getpid(), SIGINT); }},
      {"the window's close", false, [](HWND w) { win32_standin::test::post_message(w, WM_CLOSE, 0, 0); }},
      {"SIGTERM during a rewind", true, [](HWND) { ::kill(::getpid(), SIGTERM); }},
  };
  // Far more steps than the test waits for: a replay that missed the close
  // would run on for minutes.
  constexpr int kFrames = 2000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh window: the stand-in's signal handlers reset themselves once
    // they have caught a signal, and a new window sets them again.
    TearDown();
    SetUp();
    start();
    TestClient c(port());
    std::string request;
    if (k.rewind) {
      ostrel_app::FrameRecord busy;
      busy.steps = ostrel_app::kMaxSingleSteps;
      app_->recording.frames.assign(kFrames, busy);
      request = R"({"id":1,"cmd":"rewind","frame":)" + std::to_string(kFrames) + "}";
    } else {
      Json frames = Json::array();
      for (int i = 0; i < kFrames; ++i)
        frames.as_array()->push_back(Json::object({{"dt", 0}, {"steps", ostrel_app::kMaxSingleSteps}}));
      request =
          Json::object({{"id", 1}, {"cmd", "replay"}, {"recording", Json::object({{"frames", frames}})}})
              .to_string();
    }
    auto hwnd = static_cast<HWND>(window_.raw());
    closing::main_thread = std::this_thread::get_id();
    closing::app = app_.get();
    closing::close = [&] { k.close(hwnd); };
    ostrel_log::clock::set_time_source(&closing::real_clock);
    c.send(request + "\n" + R"({"id":2,"cmd":"state"})" + "\n");
    std::string stopped = next(c, 60.0);
    closing::Clock::time_point answered = closing::Clock::now();
    ostrel_log::clock::set_time_source(nullptr);
    ASSERT_FALSE(closing::close) << "the replay ended before the close";
    EXPECT_TRUE(stopped.starts_with(R"({"id":1,"ok":false,"error":"stopped after 0 of 2000 frames: )"
                                    R"(the program is closing"})"))
        << stopped;
    EXPECT_LT(std::chrono::duration<double>(answered - closing::closed_at).count(), 0.5);
    EXPECT_LT(app_->context.step_count, 1100u);
    // The requests after it are still answered; the close waits for the loop.
    EXPECT_TRUE(next(c).starts_with(R"({"id":2,"ok":true)"));
    MSG msg{};
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_CLOSE, WM_CLOSE, PM_NOREMOVE));
    EXPECT_EQ(msg.hwnd, hwnd);
  }
}

}  // namespace
}  // namespace ostrel_app_tests

// The control channel over loopback: the round trip of one "state", the
// requests per second through one connection and through 64, what sending a
// frame event to 10 subscribers costs a frame, and what recording a frame
// costs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../tests/test_client.hpp"
#include "ostrel_app/host.hpp"
#include "ostrel_app/record.hpp"
#include "ostrel_app/runner.hpp"

namespace {

using ostrel_app::host::Host;
using ostrel_app_tests::TestClient;
using ostrel_json::Json;

// The channel's main-thread side on its own thread: polls and answers every
// request with a status-sized object, as a frame's command turn does.
class Server {
 public:
  Server() {
    auto made = Host::listen("127.0.0.1:0", std::nullopt);
    if (!made) std::abort();
    host_ = std::move(*made);
    port_ = host_.port();
    thread_ = std::thread([this] {
      Json status = Json::object({{"paused", false},
                                  {"scale", 1},
                                  {"frame", 1234},
                                  {"fixed_step", 1200},
                                  {"elapsed", 20.5},
                                  {"fps", 60},
                                  {"recorded_frames", 1234}});
      while (!stop_.load(std::memory_order_relaxed)) {
        for (ostrel_app::host::Request& r : host_.poll()) {
          if (r.refusal) {
            host_.refuse(r);
            continue;
          }
          Json id;
          if (const Json* given = r.value.get("id")) id = *given;
          host_.reply(r.client, id, status);
        }
        ostrel_app::host::take_log_events();
      }
    });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  Host host_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string wait_line(TestClient& c) {
  while (true) {
    if (auto line = c.line()) return *line;
  }
}

void BM_StateRoundTrip(benchmark::State& state) {
  Server server;
  TestClient c(server.port());
  for (auto _ : state) {
    c.send("{\"id\":1,\"cmd\":\"state\"}\n");
    benchmark::DoNotOptimize(wait_line(c));
  }
}
BENCHMARK(BM_StateRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Requests per second: each iteration sends a burst of 1000 and reads the
// 1000 answers, through `connections` connections at once.
void BM_RequestsPerSecond(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int per_connection = 1000 / connections;
  Server server;
  std::vector<TestClient> clients;
  for (int i = 0; i < connections; ++i) clients.emplace_back(server.port());
  std::string burst;
  for (int i = 0; i < per_connection; ++i) burst += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"state\"}\n";
  for (auto _ : state) {
    for (TestClient& c : clients) c.send(burst);
    for (TestClient& c : clients) {
      for (int i = 0; i < per_connection; ++i) benchmark::DoNotOptimize(wait_line(c));
    }
  }
  state.SetItemsProcessed(state.iterations() * per_connection * connections);
}
BENCHMARK(BM_RequestsPerSecond)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a frame spends sending its frame event to 10 subscribed clients
// that read it.
void BM_FrameEventToTenSubscribers(benchmark::State& state) {
  auto made = Host::listen("127.0.0.1:0", std::nullopt);
  if (!made) std::abort();
  Host host = std::move(*made);
  std::vector<TestClient> clients;
  for (int i = 0; i < 10; ++i) clients.emplace_back(host.port());
  while (host.clients.size() < 10) host.poll();
  for (ostrel_app::host::Client& c : host.clients) c.frames = true;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      for (TestClient& c : clients) {
        while (c.line()) {}
      }
    }
  });
  // A statistics object of the usual size.
  Json stats = Json::object();
  for (const char* key :
       {"frame", "total_ms", "fixed_steps", "fixed_update_ms", "physics_ms", "assets_ms", "update_ms",
        "transforms_ms", "extract_ms", "game_render_ms", "render_ms", "entities"}) {
    stats.set(key, 1.25);
  }
  Json passes = Json::array();
  for (int i = 0; i < 9; ++i) {
    passes.as_array()->push_back(
        Json::object({{"name", "opaque"}, {"draw_calls", 12}, {"instances", 300}, {"triangles", 45000}}));
  }
  stats.set("renderer",
            Json::object({{"cpu_ms", 1.4}, {"gpu_ms", nullptr}, {"lights", 6}, {"passes", passes}}));
  for (auto _ : state) {
    host.send_frame(stats);
    host.poll();
  }
  stop = true;
  reader.join();
}
BENCHMARK(BM_FrameEventToTenSubscribers)->Unit(benchmark::kMicrosecond);

// Recording one frame: its record with a few input events, appended, and
// the recording written as JSON (as "recording" with full does).
void BM_RecordFrame(benchmark::State& state) {
  ostrel_app::Recording recording;
  namespace ev = ostrel_platform::win32::events;
  for (auto _ : state) {
    ostrel_app::FrameRecord r;
    r.dt =
        ostrel_app::record::recordable_dt(0.016 + 1e-6 * static_cast<double>(recording.frames.size() % 97));
    r.events = {ev::MouseMove{10.0f, 20.0f}, ev::Key{ostrel_platform::Key::KeyW, true, false}};
    r.hash = 0x1234;
    recording.frames.push_back(std::move(r));
    if (recording.frames.size() == 100000) recording.frames.clear();
  }
}
BENCHMARK(BM_RecordFrame)->Unit(benchmark::kNanosecond);

void BM_RecordingToJson(benchmark::State& state) {
  ostrel_app::Recording recording;
  namespace ev = ostrel_platform::win32::events;
  for (int i = 0; i < 1000; ++i) {
    ostrel_app::FrameRecord r;
    r.dt = ostrel_app::record::recordable_dt(1.0 / 60.0);
    if (i % 10 == 0) r.events = {ev::MouseMove{10.0f, 20.0f}};
    r.hash = 0x1234ull * static_cast<std::uint64_t>(i);
    recording.frames.push_back(std::move(r));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ostrel_app::record::recording_json(recording, 60.0f, true).to_string());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RecordingToJson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

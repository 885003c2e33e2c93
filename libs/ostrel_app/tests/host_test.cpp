#include "ostrel_app/host.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ostrel_app::host {
namespace {

using ostrel_log::LogLevel;
using ostrel_log::LogRecord;

LogRecord record(std::string_view message, LogLevel level = LogLevel::Info) {
  return LogRecord{level, "test::target", "libs/x.cpp", 12, message};
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { take_log_events(); }
  void TearDown() override { take_log_events(); }
};

TEST_F(HostTest, LogEventCarriesTheRecordInOrder) {
  on_log(record("hello", LogLevel::Warn));
  std::vector<LogEvent> events = take_log_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].to_json().to_string(),
            R"({"event":"log","level":"warn","target":"test::target","file":"libs/x.cpp",)"
            R"("line":12,"message":"hello"})");
  EXPECT_TRUE(take_log_events().empty());
}

TEST_F(HostTest, QueueDropsTheOldestHalfWhenItOverflows) {
  for (std::size_t i = 0; i < kQueueLimit; ++i) on_log(record(std::to_string(i)));
  EXPECT_EQ(take_log_events().size(), kQueueLimit);

  for (std::size_t i = 0; i <= kQueueLimit; ++i) on_log(record(std::to_string(i)));
  std::vector<LogEvent> events = take_log_events();
  ASSERT_EQ(events.size(), kQueueLimit + 1 - kQueueDrop);
  EXPECT_EQ(events.front().message, std::to_string(kQueueDrop));
  EXPECT_EQ(events.back().message, std::to_string(kQueueLimit));
}

TEST_F(HostTest, HookTakesRecordsFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) on_log(record("x"));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(take_log_events().size(), 2000u);
}

TEST(HostAddress, CommandLineThenEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string_view> env;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{}, "  7001 ", "7001"},
      {{}, "   ", std::nullopt},
      {{"--host", "127.0.0.1:9000"}, "7001", "127.0.0.1:9000"},
      {{"--host", ""}, "7001", std::nullopt},
      {{"--host"}, "7001", "7001"},
      {{"--host", "a:1", "--host", "b:2"}, std::nullopt, "a:1"},
      {{"--other", "x"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(configured_address(c.args, c.env), c.address)
        << (c.args.empty() ? "" : c.args[0]) << " env " << (c.env ? *c.env : "none");
  }
  EXPECT_EQ(configured_token(std::nullopt), std::nullopt);
  EXPECT_EQ(configured_token(""), std::nullopt);
  EXPECT_EQ(configured_token(" secret "), " secret ");
}

struct Wire {
  std::vector<std::string> lines;
  bool fail = false;
};

Client client(std::uint64_t id, Wire& wire, bool authed, bool logs, bool frames) {
  Client c;
  c.id = id;
  c.authed = authed;
  c.logs = logs;
  c.frames = frames;
  c.write = [&wire](std::string_view line) {
    if (wire.fail) return false;
    wire.lines.emplace_back(line);
    return true;
  };
  return c;
}

TEST_F(HostTest, FlushSendsToLogSubscribersAndKeepsTheLast500) {
  Host host;
  Wire subscribed, unsubscribed, stranger;
  host.clients.push_back(client(1, subscribed, true, true, false));
  host.clients.push_back(client(2, unsubscribed, true, false, true));
  host.clients.push_back(client(3, stranger, false, true, true));
  EXPECT_EQ(host.log_subscribers(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(host.frame_subscribers(), (std::vector<std::uint64_t>{2}));

  for (int i = 0; i < 600; ++i) on_log(record(std::to_string(i)));
  host.flush_logs();
  ASSERT_EQ(subscribed.lines.size(), 600u);
  EXPECT_EQ(subscribed.lines[0].back(), '\n');
  EXPECT_NE(subscribed.lines[0].find(R"("message":"0")"), std::string::npos);
  EXPECT_TRUE(unsubscribed.lines.empty());
  EXPECT_TRUE(stranger.lines.empty());
  ASSERT_EQ(host.log_ring.size(), kRingSize);
  EXPECT_EQ(*host.log_ring.front().get("message"), ostrel_json::Json("100"));
}

TEST_F(HostTest, FrameEventsGoToFrameSubscribersAndAFailedSendMarksTheClientDead) {
  Host host;
  Wire a, b;
  host.clients.push_back(client(1, a, true, false, true));
  host.clients.push_back(client(2, b, true, false, true));
  b.fail = true;
  ostrel_json::Json stats = ostrel_json::Json::object();
  stats.set("frame", 1);
  host.send_frame(stats);
  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(a.lines[0], "{\"event\":\"frame\",\"frame\":{\"frame\":1}}\n");
  EXPECT_FALSE(host.clients[0].dead);
  EXPECT_TRUE(host.clients[1].dead);
  b.fail = false;
  host.send_frame(stats);
  EXPECT_TRUE(b.lines.empty());  // a dead client gets nothing more
}

}  // namespace
}  // namespace ostrel_app::host

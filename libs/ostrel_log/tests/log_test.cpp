/*
 * Checks the logger through what reaches stderr and what reaches the hook, and the clock through a
 * replaceable time source. The log tests run calls inside a stderr capture, and those that need
 * records install a hook that stores copies in a shared list. The fixture empties that list before
 * each test and removes the hook afterwards.
 */
#include "ostrel_log/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ostrel_log/clock.hpp"

namespace ostrel_log {
namespace {

// Owns its strings, because a record's views point at text that need not outlive the hook call.
struct Seen {
  LogLevel level;
  std::string target, file, message;
  std::uint32_t line;
};
// Has no lock, so a test that logs from several threads must leave the hook unset.
std::vector<Seen> seen;
void remember(const LogRecord& r) {
  seen.push_back({r.level, std::string(r.target), std::string(r.file), std::string(r.message), r.line});
}

struct LogTest : ::testing::Test {
  void SetUp() override { seen.clear(); }
  void TearDown() override { log::set_hook(nullptr); }
};

// Captures cannot be nested, so the callable must not call captured itself.
std::string captured(auto&& write) {
  testing::internal::CaptureStderr();
  write();
  return testing::internal::GetCapturedStderr();
}

TEST_F(LogTest, LineFormatPerLevel) {
  struct Case {
    LogLevel level;
    std::string want;
  };
  const Case cases[] = {
      {LogLevel::Error, "[ERROR] ostrel_app: gone\n"},
      {LogLevel::Warn, "[WARN] ostrel_app: gone\n"},
      {LogLevel::Info, "[INFO] ostrel_app: gone\n"},
      {LogLevel::Debug, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captured([&] { log::write(c.level, "ostrel_app", "f", 1, "gone"); }), c.want);
  }
}

TEST_F(LogTest, HookGetsRecordsAfterItIsSet) {
  auto before = captured([] { log::warn("t", "before"); });
  EXPECT_EQ(before, "[WARN] t: before\n");
  EXPECT_TRUE(seen.empty());

  log::set_hook(remember);
  // The warn call must stay on the very next line, since its record is expected to carry the line
  // of the call.
  std::uint32_t line = __LINE__ + 1;
  auto after = captured([] { log::warn("ostrel_ecs::component", "{} has no field '{}'", "Transform", "size"); });
  EXPECT_EQ(after, "[WARN] ostrel_ecs::component: Transform has no field 'size'\n");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, LogLevel::Warn);
  EXPECT_EQ(seen[0].target, "ostrel_ecs::component");
  EXPECT_EQ(seen[0].message, "Transform has no field 'size'");
  EXPECT_EQ(seen[0].file, "libs/ostrel_log/tests/log_test.cpp");
  EXPECT_EQ(seen[0].line, line);
}

// Fails the test if it is ever formatted, which proves that a dropped record costs no formatting.
struct Loud {
  void fmt(std::string&) const { ADD_FAILURE() << "a dropped record was formatted"; }
};

TEST_F(LogTest, DebugIsDroppedUnformatted) {
  log::set_hook(remember);
  auto out = captured([] {
    log::debug("t", "{}", Loud{});
    log::write(LogLevel::Debug, "t", "f", 1, "{}", Loud{});
  });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(seen.empty());
}

TEST_F(LogTest, FixedTextIsNotATemplate) {
  // Read as a template, this text would be fatal: it has a placeholder and no argument.
  auto out = captured([] { log::info("t", std::string("expected '{}'")); });
  EXPECT_EQ(out, "[INFO] t: expected '{}'\n");
}

TEST_F(LogTest, PrinterEscapesControlCharactersHookSeesThemRaw) {
  log::set_hook(remember);
  // Printed raw, the newline would start a second line that looks like a record of its own.
  auto out = captured([] { log::warn("t", "key 'a\n[ERROR] forged\r\t\x1b\x7f' skipped"); });
  EXPECT_EQ(out, "[WARN] t: key 'a\\n[ERROR] forged\\r\\t\\x1b\\x7f' skipped\n");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "key 'a\n[ERROR] forged\r\t\x1b\x7f' skipped");
}

TEST_F(LogTest, ThreadsWriteWholeLines) {
  auto out = captured([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        // The thread number is one digit and the filler is 40 equal letters, so every line has the
        // same length: 17 + 40 = 57 characters.
        for (int i = 0; i < 200; ++i) log::info("thread", "{} {}", t, std::string(40, char('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
  });
  std::size_t lines = 0, start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(start, end - start);
    ASSERT_EQ(line.size(), std::string("[INFO] thread: 0 ").size() + 40) << line;
    char c = line.back();
    // A different letter among the last 40 would mean that two threads' output was mixed.
    EXPECT_EQ(line.find_first_not_of(c, line.size() - 40), std::string::npos) << line;
    ++lines;
    start = end + 1;
  }
  // 4 threads times 200 lines.
  EXPECT_EQ(lines, 800u);
}

double fake_ms = 0;
double fake_source() { return fake_ms; }

TEST(Clock, MonotonicFromNearZeroAndTimeSource) {
  double a = clock::now();
  double b = clock::now();
  EXPECT_GE(a, 0.0);
  EXPECT_LE(a, b);
  // The source counts in milliseconds and now() in seconds, so 2500 reads as 2.5.
  fake_ms = 2500;
  clock::set_time_source(fake_source);
  EXPECT_EQ(clock::now(), 2.5);
  // Null brings back the built-in clock, which must not fall behind its earlier reading; it also
  // keeps the fake from leaking into later tests.
  clock::set_time_source(nullptr);
  EXPECT_GE(clock::now(), b);
}

}  // namespace
}  // namespace ostrel_log

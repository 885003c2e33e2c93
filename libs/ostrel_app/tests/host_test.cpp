/*
 * Tests a control channel at three levels: the process-wide log queue and pure text helpers, the
 * TCP transport over loopback, and subscriptions on hand-built clients with no socket. Records go
 * in through on_log and come out through take_log_events, so the tests that look at events need
 * the queue empty when they start. In the transport tests Echo owns a Host, and requests are
 * answered only while something calls its turn(). Waits therefore pass turn() to until as the step
 * that runs between checks. The stress tests put clients on other threads and keep the server's
 * turns on the test's own thread.
 */
#include "ostrel_app/host.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_client.hpp"

namespace ostrel_app::host {
namespace {

using ostrel_app_tests::TestClient;
using ostrel_app_tests::until;
using ostrel_json::Json;
using ostrel_log::LogLevel;
using ostrel_log::LogRecord;

// The message may be a temporary, such as std::to_string(i), which lives only until the on_log
// call ends. Tests compare the text later, so they also depend on the queue holding its own copy.
LogRecord record(std::string_view message, LogLevel level = LogLevel::Info) {
  return LogRecord{level, "test::target", "libs/x.cpp", 12, message};
}

// The queue outlives each test, so it is drained on both sides: before, so that checks on the
// first event or on the event count see only this test's records, and after, so that nothing is
// left for the next one.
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
  // Taking hands the events over and leaves the queue empty; a second take must not repeat them.
  EXPECT_TRUE(take_log_events().empty());
}

TEST_F(HostTest, QueueDropsTheOldestHalfWhenItOverflows) {
  // Exactly kQueueLimit records still fit, so this pass must lose nothing.
  for (std::size_t i = 0; i < kQueueLimit; ++i) on_log(record(std::to_string(i)));
  EXPECT_EQ(take_log_events().size(), kQueueLimit);

  // One record more than the limit. The overflow discards the kQueueDrop oldest at once: with a
  // limit of 10 and a drop of 5, records 0 to 10 would leave six, "5" to "10".
  for (std::size_t i = 0; i <= kQueueLimit; ++i) on_log(record(std::to_string(i)));
  std::vector<LogEvent> events = take_log_events();
  ASSERT_EQ(events.size(), kQueueLimit + 1 - kQueueDrop);
  EXPECT_EQ(events.front().message, std::to_string(kQueueDrop));
  EXPECT_EQ(events.back().message, std::to_string(kQueueLimit));
}

TEST_F(HostTest, QueueIsHeldToItsBytesToo) {
  std::string big(1 << 20, 'x');  // 1 MiB messages: 40 of them pass 32 MiB
  for (int i = 0; i < 40; ++i) on_log(record(big + std::to_string(i)));
  std::vector<LogEvent> events = take_log_events();
  // The bounds are loose because the exact count depends on how bytes are tallied. The lower one
  // still matters: halving the queue when it first passes 32 MiB, at about the 32nd message, would
  // leave only about 24.
  EXPECT_LT(events.size(), 40u);
  EXPECT_GT(events.size(), 25u);
  EXPECT_EQ(events.back().message, big + "39");  // the newest stay
}

TEST_F(HostTest, FourThreadsLoggingLoseAndTearNothing) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 50000;
  // Counts producers still at work; the draining loop below ends when it reaches zero.
  std::atomic<int> running{kThreads};
  // These two counters estimate the backlog without touching the queue. A record is queued before
  // it is counted, so taken can briefly pass produced; the unsigned difference is then huge and
  // the thread simply yields again.
  std::atomic<std::size_t> produced{0};
  std::atomic<std::size_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // Keeps within the queue's limit, as a main thread that drains
        // every frame does; beyond it the queue drops by design.
        while (produced.load() - taken.load() > 8000) std::this_thread::yield();
        std::string message = std::to_string(t) + ":" + std::to_string(i);
        // The thread's number travels in the line field, so the check can sort the records by
        // producer without parsing the message.
        on_log(
            LogRecord{LogLevel::Info, "test::thread", "libs/t.cpp", static_cast<std::uint32_t>(t), message});
        ++produced;
      }
      --running;
    });
  }
  std::vector<LogEvent> all;
  all.reserve(kThreads * kRecords);
  while (running.load() > 0) {
    std::vector<LogEvent> batch = take_log_events();
    taken += batch.size();
    for (LogEvent& e : batch) all.push_back(std::move(e));
  }
  for (std::thread& t : threads) t.join();
  // Records logged after the loop's last take are still queued. Sweeping after the joins catches
  // them, since nothing can be added any more.
  for (LogEvent& e : take_log_events()) all.push_back(std::move(e));

  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRecords));
  // Threads may interleave freely, but each one's own records must come in order. next[t] is the
  // number expected from thread t, so a lost, doubled, reordered or garbled record fails at once.
  std::vector<int> next(kThreads, 0);
  for (const LogEvent& e : all) {
    ASSERT_EQ(e.target, "test::thread");
    ASSERT_EQ(e.file, "libs/t.cpp");
    int t = static_cast<int>(e.line);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(e.message, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
}

// Checks where the address is taken from. The result is empty when no source gives a usable value,
// which is different from an error.
TEST(HostAddress, CommandLineThenEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string_view> env;
    std::optional<std::string> address;
  };
  // A --host that has a value decides alone, even if the value trims to nothing: "--host" with ""
  // and 7001 in the environment gives no address. A --host at the end with no value counts as
  // absent, so there 7001 is used. The first --host wins and the match is case-sensitive.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{}, "  7001 ", "7001"},
      {{}, "   ", std::nullopt},
      {{}, "\xff", std::nullopt},
      {{"--host", "127.0.0.1:9000"}, "7001", "127.0.0.1:9000"},
      {{"--host", " 7777 "}, std::nullopt, "7777"},
      {{"--host",
        "\xe3\x80\x80"
        "7777\xc2\xa0"},
       std::nullopt,
       "7777"},  // ideographic and no-break spaces
      {{"--host", ""}, "7001", std::nullopt},
      {{"--host", "  "}, "7001", std::nullopt},
      {{"--host"}, "7001", "7001"},
      {{"--host", "a:1", "--host", "b:2"}, std::nullopt, "a:1"},
      {{"--other", "x"}, std::nullopt, std::nullopt},
      {{"--Host", "1"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(configured_address(c.args, c.env), c.address)
        << (c.args.empty() ? "" : c.args.back()) << " env " << (c.env ? *c.env : "none");
  }
  // A bare port is placed on the loopback address; an address that already names its host stays as
  // it is.
  EXPECT_EQ(normalise_address("7777"), "127.0.0.1:7777");
  EXPECT_EQ(normalise_address("0.0.0.0:7777"), "0.0.0.0:7777");
  EXPECT_EQ(normalise_address("[::1]:7777"), "[::1]:7777");
}

// The result has three states: a token, no token (unset or empty), and an error for bytes that are
// not UTF-8. Unlike the address, the token is not trimmed, so blanks around it are part of the
// secret.
TEST(HostToken, FromTheEnvironmentExactlyAsSet) {
  EXPECT_EQ(configured_token(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(configured_token("").value(), std::nullopt);
  EXPECT_EQ(configured_token(" secret ").value(), " secret ");
  auto bad = configured_token("s3\xffret");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "host: OSTREL_HOST_TOKEN is not valid UTF-8; the control channel is off");

  EXPECT_TRUE(token_matches("s3cret", "s3cret"));
  // The guesses cover an empty string, prefixes, a longer string, and a change in the first or
  // last character only. A comparison that stopped at the shorter length or missed either end
  // would accept one of them.
  for (std::string_view guess : {"", "s", "s3cre", "s3cret!", "S3cret", "x3cret", "s3creT"}) {
    EXPECT_FALSE(token_matches(guess, "s3cret")) << guess;
  }
}

// White space here is the Unicode kind, not just ASCII, so trimming has to recognise multi-byte
// characters at both ends.
TEST(HostText, TrimAndUtf8) {
  EXPECT_EQ(trim(" \t{\"a\":1}\r\n"), "{\"a\":1}");
  EXPECT_EQ(trim("\xc2\x85x\xe2\x80\xa8"), "x");      // NEL and line separator
  EXPECT_EQ(trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // a zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(is_utf8("plain ascii text that is long enough"));
  EXPECT_TRUE(is_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  // Each entry breaks UTF-8 in a different way: a byte that never occurs, a cut sequence, an
  // overlong form, a surrogate, a code point above U+10FFFF, and a stray continuation byte after
  // valid text.
  for (std::string_view bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "abc\x80"}) {
    // The first byte is printed as a number, because the string itself would not be readable in
    // the output. The inner cast keeps bytes above 127 from turning negative.
    EXPECT_FALSE(is_utf8(bad)) << static_cast<int>(static_cast<unsigned char>(bad[0]));
  }
}

// ---- the transport over loopback ----

// A server whose answers echo the request, so the transport is seen alone.
struct Echo {
  Host host;
  // Holds only the requests that were accepted. Refused lines never get here, so an empty list
  // proves that nothing passed the login check.
  std::vector<Request> requests;

  explicit Echo(std::optional<std::string> token = std::nullopt) {
    // Port 0 lets the system choose a free port, so tests do not collide with each other or with
    // other programs. Tests read the real one from host.port().
    auto made = Host::listen("127.0.0.1:0", std::move(token));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    if (made) host = std::move(*made);
  }
  // Plays the part of one frame of the main thread: it polls once and answers what came in, in the
  // order received. It does not wait for input, so callers repeat it through until.
  void turn() {
    for (Request& r : host.poll()) {
      if (r.refusal) {
        host.refuse(r);
        continue;
      }
      Json id;
      if (const Json* given = r.value.get("id")) id = *given;
      // The value is copied into the answer because the request is moved into the list on the next
      // line.
      host.reply(r.client, id, Json(r.value));
      requests.push_back(std::move(r));
    }
  }
  // The next line the client receives, running the server meanwhile.
  std::string answer(TestClient& client, double seconds = 5.0) {
    std::optional<std::string> got;
    // Server and client share this thread, so the server must take a turn between reads. On a
    // time-out the caller gets "<nothing>", which makes the failed comparison easy to read.
    until([&] { turn(); }, [&] { return (got = client.line()).has_value(); }, seconds);
    return got.value_or("<nothing>");
  }
  // The line must carry its own newline. The result is simply the next line to arrive, so earlier
  // answers have to be read first or the replies will be off by one.
  std::string ask(TestClient& client, std::string_view line) {
    client.send(line);
    return answer(client);
  }
};

TEST_F(HostTest, ListensOnTheBoundPortAndLogsIt) {
  Echo echo;
  ASSERT_NE(echo.host.port(), 0);
  EXPECT_EQ(echo.host.address, "127.0.0.1:" + std::to_string(echo.host.port()));
  std::vector<LogEvent> events = take_log_events();
  ASSERT_FALSE(events.empty());
  // The listening message is the first event because SetUp emptied the queue before Echo was made.
  EXPECT_EQ(events.front().message, "host: listening on " + echo.host.address);
  EXPECT_EQ(events.front().target, "ostrel_app::host::native");
  EXPECT_EQ(events.front().level, LogLevel::Info);
}

TEST_F(HostTest, APortInUseGivesTheExactError) {
  // Keeps its listener open for the whole test, which is what makes the second listen on the same
  // port fail.
  Echo first;
  std::string address = "127.0.0.1:" + std::to_string(first.host.port());
  auto second = Host::listen(address, std::nullopt);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "host: cannot listen on " + address + ": Address already in use");
  // The failure must show up twice, as the returned error and as an Error event with the same
  // text.
  bool logged = false;
  for (const LogEvent& e : take_log_events()) {
    if (e.level == LogLevel::Error && e.message == second.error()) logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(HostTest, AddressesThatCannotBeListenedOn) {
  // An IPv6 address needs brackets to set it apart from its port, so the first two are refused.
  // The others have a port above 65535, a port that is no number, and a bracket that is never
  // closed.
  for (std::string_view address : {"::1", "::1:0", "127.0.0.1:99999", "127.0.0.1:x", "[::1"}) {
    auto host = Host::listen(address, std::nullopt);
    EXPECT_FALSE(host.has_value()) << address;
    if (!host) {
      // Only the start is compared, since the reason after it differs from one address to the
      // next.
      EXPECT_TRUE(host.error().starts_with("host: cannot listen on ")) << host.error();
    }
  }
}

TEST_F(HostTest, AnIpv6LiteralInBracketsListens) {
  auto host = Host::listen("[::1]:0", std::nullopt);
  // A machine without IPv6 is no failure of the code, so the test is skipped there.
  if (!host) GTEST_SKIP() << "no IPv6 loopback here: " << host.error();
  EXPECT_TRUE(host->address.starts_with("[::1]:")) << host->address;
  EXPECT_NE(host->port(), 0);
  // Loopback is reachable only from the same machine, so listening there without a token must give
  // no warning, for IPv6 just as for IPv4.
  for (const LogEvent& e : take_log_events()) EXPECT_NE(e.level, LogLevel::Warn) << e.message;
}

TEST_F(HostTest, EveryInterfaceWithoutATokenIsWarnedAbout) {
  auto host = Host::listen("0.0.0.0:0", std::nullopt);
  ASSERT_TRUE(host.has_value());
  // The order is part of the check: first the listening message, then the warning.
  std::vector<LogEvent> events = take_log_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].message, "host: listening on " + host->address);
  EXPECT_EQ(events[1].level, LogLevel::Warn);
  EXPECT_NE(events[1].message.find("any machine that can reach it can control this program"),
            std::string::npos);

  // With a token the same address must be silent. The first listener is still open, and port 0
  // keeps the two apart.
  auto guarded = Host::listen("0.0.0.0:0", "s3cret");
  ASSERT_TRUE(guarded.has_value());
  for (const LogEvent& e : take_log_events()) EXPECT_NE(e.level, LogLevel::Warn) << e.message;
}

// Before login each line is refused but still answered with its own id, and the connection stays
// open for another try.
TEST_F(HostTest, LoginTable) {
  Echo echo("s3cret");
  TestClient client(echo.host.port());
  ASSERT_TRUE(client.connected());
  // The tail that follows the id in each refusal; the rows below put their own id in front of it.
  const std::string refused = R"("ok":false,"error":"send hello with the right token first"})";
  struct Case {
    std::string_view line;
    std::string answer;
  };
  // The rows share one connection. Four of them are hellos with a wrong or missing token, one
  // short of the five that close a connection, so another such row would end it before the good
  // hello below. In the last row the three characters "[1," are followed by the end of the line,
  // hence column 4.
  const Case cases[] = {
      {R"({"id":7,"cmd":"state"})"
       "\n",
       R"({"id":7,)" + refused},
      {R"({"id":"a","cmd":"hello","token":"wrong"})"
       "\n",
       R"({"id":"a",)" + refused},
      {R"({"id":1,"cmd":"hello","token":7})"
       "\n",
       R"({"id":1,)" + refused},
      {R"({"id":2,"cmd":"hello"})"
       "\n",
       R"({"id":2,)" + refused},
      {R"({"id":3,"cmd":"Hello","token":"s3cret"})"
       "\n",
       R"({"id":3,)" + refused},
      {R"({"id":4,"cmd":"hello","token":"s3cret "})"
       "\n",
       R"({"id":4,)" + refused},
      {"[1,2]\n", R"({"id":null,)" + refused},
      {R"({"cmd":"state"})"
       "\n",
       R"({"id":null,)" + refused},
      {"[1,\n", R"({"id":null,"ok":false,"error":"not JSON: line 1, column 4: )"},
  };
  for (const Case& c : cases) {
    std::string got = echo.ask(client, c.line);
    EXPECT_TRUE(got.starts_with(c.answer)) << c.line << " -> " << got;
  }
  EXPECT_TRUE(echo.requests.empty());
  // The hello that logs in is also handed on as an ordinary request. That is why it is echoed here
  // and why two requests are counted below.
  EXPECT_EQ(echo.ask(client, R"({"id":5,"cmd":"hello","token":"s3cret"})"
                             "\n"),
            R"({"id":5,"ok":true,"result":{"id":5,"cmd":"hello","token":"s3cret"}})");
  EXPECT_EQ(echo.ask(client, R"({"id":6,"cmd":"state"})"
                             "\n"),
            R"({"id":6,"ok":true,"result":{"id":6,"cmd":"state"}})");
  EXPECT_EQ(echo.requests.size(), 2u);

  // Another connection is not logged in by the first one's hello.
  TestClient other(echo.host.port());
  EXPECT_EQ(echo.ask(other, R"({"id":8,"cmd":"state"})"
                            "\n"),
            R"({"id":8,)" + refused);
}

TEST_F(HostTest, WithoutATokenAConnectionIsServedAtOnce) {
  Echo empty("");  // an empty token is no token
  EXPECT_FALSE(empty.host.token.has_value());
  Echo echo;
  TestClient client(echo.host.port());
  EXPECT_EQ(echo.ask(client, R"({"id":1,"cmd":"state"})"
                             "\n"),
            R"({"id":1,"ok":true,"result":{"id":1,"cmd":"state"}})");
  // With no token configured, hello has no special meaning and reaches the program like any other
  // command.
  EXPECT_EQ(echo.ask(client, R"({"cmd":"hello"})"
                             "\n"),
            R"({"id":null,"ok":true,"result":{"cmd":"hello"}})");
}

// Checks how the byte stream is cut into lines. The answers are read strictly in order, so an
// unexpected answer to a blank line would shift the ones after it and fail the test.
TEST_F(HostTest, Framing) {
  Echo echo;
  TestClient client(echo.host.port());
  // CRLF, blank lines and blanks around the value.
  client.send("\r\n   \n{\"id\":1}\r\n\n \t {\"id\":2} \n");
  EXPECT_EQ(echo.answer(client), R"({"id":1,"ok":true,"result":{"id":1}})");
  EXPECT_EQ(echo.answer(client), R"({"id":2,"ok":true,"result":{"id":2}})");
  // Two requests in one write.
  client.send("{\"id\":3}\n{\"id\":4}\n");
  EXPECT_EQ(echo.answer(client), R"({"id":3,"ok":true,"result":{"id":3}})");
  EXPECT_EQ(echo.answer(client), R"({"id":4,"ok":true,"result":{"id":4}})");
  // One request byte by byte, the server polling in between.
  for (char c : std::string("{\"id\":5,\"s\":\"\xc3\xa9\"}\n")) {
    // The accented letter is two bytes, sent here one at a time, so a read can end in the middle
    // of a character. Its bytes can be judged only once the line is complete.
    client.send(std::string_view(&c, 1));
    echo.turn();
  }
  EXPECT_EQ(echo.answer(client), "{\"id\":5,\"ok\":true,\"result\":{\"id\":5,\"s\":\"\xc3\xa9\"}}");
  // A refusal is answered in its place among the requests.
  client.send("{\"id\":\"a\"}\n[1,\n{\"id\":\"b\"}\n");
  // The bad line in the middle must not overtake the good one before it or hold back the one after
  // it, though it is answered by refuse and the others by reply.
  EXPECT_EQ(echo.answer(client), R"({"id":"a","ok":true,"result":{"id":"a"}})");
  EXPECT_TRUE(echo.answer(client).starts_with(R"({"id":null,"ok":false,"error":"not JSON: )"));
  EXPECT_EQ(echo.answer(client), R"({"id":"b","ok":true,"result":{"id":"b"}})");
  // Not JSON keeps the connection open.
  EXPECT_TRUE(echo.ask(client, "{\"id\":6,}\n")
                  .starts_with(R"({"id":null,"ok":false,"error":"not JSON: line 1, column )"));
  // A valid value need not be an object. Without an id to echo, the answer carries null.
  EXPECT_EQ(echo.ask(client, "7\n"), R"({"id":null,"ok":true,"result":7})");
  // A last line without its newline, then the end of the stream: it is
  // still taken as a request, answered before the close.
  std::size_t before = echo.requests.size();
  // Only the sending side is shut down next, so the client can still read the answer.
  client.send("{\"id\":8}");
  ::shutdown(client.fd(), SHUT_WR);
  ASSERT_TRUE(until([&] { echo.turn(); }, [&] { return echo.requests.size() == before + 1; }));
  EXPECT_EQ(*echo.requests.back().value.get("id"), Json(8));
  EXPECT_EQ(echo.answer(client), R"({"id":8,"ok":true,"result":{"id":8}})");
  ASSERT_TRUE(until([&] { echo.turn(); }, [&] { return echo.host.clients.empty(); }));
}

// Text that is merely not JSON gets an error and may go on, but these inputs end the connection
// without an answer. A logged-in client runs alongside to show that it is not affected.
TEST_F(HostTest, BadBytesCloseOnlyTheirConnection) {
  Echo echo("s3cret");
  TestClient good(echo.host.port());
  EXPECT_TRUE(echo.ask(good, R"({"id":1,"cmd":"hello","token":"s3cret"})"
                             "\n")
                  .starts_with(R"({"id":1,"ok":true)"));
  // The name appears only in failure messages, where the raw bytes would be hard to read.
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"invalid UTF-8", "{\"id\":\"\xff\"}\n"},
      {"a web page's request line", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a web page's post", "POST /control HTTP/1.1\r\n"},
      {"a line over the limit before login", std::string(kLineLimitBeforeLogin + 1, ' ') + "\n"},
  };
  for (const Case& c : cases) {
    TestClient bad(echo.host.port());
    bad.send(c.bytes);
    EXPECT_TRUE(until([&] { echo.turn(); }, [&] { return bad.ended(); })) << c.name;
    // Checked after the end of the stream, so an answer sent just before the close would be
    // noticed.
    EXPECT_FALSE(bad.line().has_value()) << c.name;  // nothing was answered
  }
  EXPECT_EQ(echo.ask(good, "{\"id\":2}\n"), R"({"id":2,"ok":true,"result":{"id":2}})");
  ASSERT_TRUE(until([&] { echo.turn(); }, [&] { return echo.host.clients.size() == 1; }));
}

TEST_F(HostTest, ConnectionIdsAreNeverReused) {
  Echo echo;
  std::vector<std::uint32_t> ids;
  // Sends an empty object and reads the connection's id from the request the server recorded last.
  // That works only while no other client has requests under way.
  auto id_of = [&](TestClient& c) {
    echo.ask(c, "{}\n");
    return echo.requests.back().client;
  };
  TestClient a(echo.host.port());
  ids.push_back(id_of(a));
  TestClient b(echo.host.port());
  ids.push_back(id_of(b));
  a.close();
  // The first connection must be gone on the server before the third one opens, or the test would
  // not show that a freed id stays unused.
  ASSERT_TRUE(until([&] { echo.turn(); }, [&] { return echo.host.clients.size() == 1; }));
  TestClient c(echo.host.port());
  ids.push_back(id_of(c));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(HostTest, AtMost64ConnectionsAtOnce) {
  Echo echo;
  std::vector<TestClient> clients;
  for (std::size_t i = 0; i < kMaxConnections; ++i) clients.emplace_back(echo.host.port());
  // The extra client may connect only once the slots are really full; otherwise it could be
  // admitted in place of one of these.
  ASSERT_TRUE(until([&] { echo.turn(); }, [&] { return echo.host.clients.size() == kMaxConnections; }));
  TestClient extra(echo.host.port());
  // The one too many is told why in one line, then closed.
  EXPECT_EQ(echo.answer(extra),
            R"({"id":null,"ok":false,"error":"too many connections (64 are open), closing"})");
  EXPECT_TRUE(until([&] { echo.turn(); }, [&] { return extra.ended(); }));
  // The last client admitted must still be served after the refusal.
  EXPECT_EQ(echo.ask(clients.back(), "{\"id\":1}\n"), R"({"id":1,"ok":true,"result":{"id":1}})");
}

// Strangers that never log in cannot hold the slots: each is told why and
// closed after the login time-out, and the token holder gets in.
TEST_F(HostTest, ConnectionsThatDoNotLogInInTimeAreSentAway) {
  Echo echo("s3cret");
  // Shortened so the test does not take long, and set before the first client connects. The
  // expected message below quotes the same number.
  echo.host.login_timeout_ms = 300;
  const std::string why =
      R"({"id":null,"ok":false,"error":"no hello with the right token within 300 ms, closing"})";
  std::vector<TestClient> strangers;
  for (std::size_t i = 0; i < kMaxConnections; ++i) strangers.emplace_back(echo.host.port());
  ASSERT_TRUE(until([&] { echo.turn(); }, [&] { return echo.host.clients.size() == kMaxConnections; }));
  auto opened = std::chrono::steady_clock::now();
  // One of them keeps asking, wrongly but within the limit of wrong tokens.
  EXPECT_TRUE(echo.ask(strangers[0], R"({"id":1,"cmd":"state"})"
                                     "\n")
                  .ends_with(R"("error":"send hello with the right token first"})"));
  // All 64 slots are still held by strangers, so even the token's holder is turned away until
  // their time runs out.
  TestClient holder(echo.host.port());
  EXPECT_TRUE(echo.answer(holder).find("too many connections") != std::string::npos);
  // The first stranger's refusal was already read above, so for it too the next line is the reason
  // for closing.
  for (TestClient& s : strangers) {
    EXPECT_EQ(echo.answer(s), why);
    EXPECT_TRUE(until([&] { echo.turn(); }, [&] { return s.ended(); }));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(300));
  ASSERT_TRUE(until([&] { echo.turn(); }, [&] { return echo.host.clients.empty(); }));

  // Logging in in time keeps a connection, past the time-out.
  TestClient in_time(echo.host.port());
  EXPECT_TRUE(echo.ask(in_time, R"({"id":2,"cmd":"hello","token":"s3cret"})"
                                "\n")
                  .starts_with(R"({"id":2,"ok":true)"));
  ::usleep(400 * 1000);
  EXPECT_EQ(echo.ask(in_time, "{\"id\":3}\n"), R"({"id":3,"ok":true,"result":{"id":3}})");
}

// Wrong tokens are counted per connection: the last allowed one closes it,
// with its reason and one log line; other connections go on.
TEST_F(HostTest, TooManyWrongTokensCloseTheConnectionOnce) {
  Echo echo("s3cret");
  // Connects first and so becomes connection 1, the number expected in the log line below.
  TestClient guesser(echo.host.port());
  TestClient other(echo.host.port());
  std::string guesses;
  for (int i = 0; i < 50; ++i)
    guesses += R"({"id":)" + std::to_string(i) + R"(,"cmd":"hello","token":"g)" + std::to_string(i) + "\"}\n";
  // All 50 guesses go out in one write, so many are already waiting when the limit is reached.
  // Those beyond the limit must get no answer.
  guesser.send(guesses);
  for (std::uint32_t i = 0; i < kMaxWrongTokens; ++i) {
    EXPECT_EQ(echo.answer(guesser), R"({"id":)" + std::to_string(i) +
                                        R"(,"ok":false,"error":"send hello with the right token first"})");
  }
  EXPECT_EQ(echo.answer(guesser), R"({"id":null,"ok":false,"error":"5 wrong tokens, closing"})");
  EXPECT_TRUE(until([&] { echo.turn(); }, [&] { return guesser.ended(); }));
  int logged = 0;
  for (const LogEvent& e : take_log_events()) {
    // The queue also holds the listening message, and perhaps others, so only matching events are
    // counted.
    if (e.message.find("wrong tokens") == std::string::npos) continue;
    ++logged;
    EXPECT_EQ(e.level, LogLevel::Warn);
    EXPECT_EQ(e.message, "host: connection 1 closed after 5 wrong tokens");
  }
  EXPECT_EQ(logged, 1);
  // Requests that are not hellos are no guesses.
  for (int i = 0; i < 8; ++i) {
    // Eight tries are more than the five wrong tokens allowed, so the connection would be closed
    // by now if plain requests counted.
    EXPECT_TRUE(echo.ask(other, R"({"cmd":"state"})"
                                "\n")
                    .ends_with("first\"}"));
  }
  EXPECT_TRUE(echo.ask(other, R"({"id":9,"cmd":"hello","token":"s3cret"})"
                              "\n")
                  .starts_with(R"({"id":9,"ok":true)"));
}

// A client may send its hello and a long request in one write: the line
// after the hello is held to the limit after login.
TEST_F(HostTest, AHelloPipelinedWithALongLineGetsBothAnswers) {
  Echo echo("s3cret");
  // Three times the limit before login, so the second line passes only if the hello in front of it
  // has already raised the limit.
  std::string pad(kLineLimitBeforeLogin * 3, 'p');
  TestClient client(echo.host.port());
  client.send(R"({"id":1,"cmd":"hello","token":"s3cret"})"
              "\n"
              R"({"id":2,"pad":")" +
              pad + "\"}\n");
  EXPECT_EQ(echo.answer(client), R"({"id":1,"ok":true,"result":{"id":1,"cmd":"hello","token":"s3cret"}})");
  EXPECT_EQ(echo.answer(client), R"({"id":2,"ok":true,"result":{"id":2,"pad":")" + pad + "\"}}");
  // A hello that does not log in lifts nothing.
  TestClient stranger(echo.host.port());
  stranger.send(R"({"id":3,"cmd":"hello","token":"nope"})"
                "\n"
                R"({"id":4,"pad":")" +
                pad + "\"}\n");
  // The failed hello is answered, but the long line after it meets the lower limit and ends the
  // connection without a second answer.
  EXPECT_TRUE(echo.answer(stranger).starts_with(R"({"id":3,"ok":false)"));
  EXPECT_TRUE(until([&] { echo.turn(); }, [&] { return stranger.ended(); }));
}

// A client that sends its requests and then ends its sending side (as
// "nc -N" does) still gets every answer, then the connection closes.
TEST_F(HostTest, AHalfClosedClientGetsItsAnswersThenTheClose) {
  Echo echo;
  // Three shapes of the same exchange: complete lines, a last line without its newline, and a
  // pause so that the data and the end of the stream are both there before the first poll.
  for (int round = 0; round < 3; ++round) {
    TestClient client(echo.host.port());
    std::string burst;
    for (int i = 0; i < 20; ++i) burst += "{\"id\":" + std::to_string(i) + "}\n";
    if (round == 1) burst.pop_back();  // the last line ends with the stream
    client.send(burst);
    ::shutdown(client.fd(), SHUT_WR);
    if (round == 2) ::usleep(20 * 1000);  // the close surely within the same poll
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(echo.answer(client), "{\"id\":" + std::to_string(i) +
                                         ",\"ok\":true,\"result\":{\"id\":" + std::to_string(i) + "}}")
          << round;
    }
    EXPECT_TRUE(until([&] { echo.turn(); }, [&] { return client.ended(); })) << round;
    // The client seeing the close is not enough; the server must also have dropped its entry, so
    // the next round starts with an empty list.
    ASSERT_TRUE(until([&] { echo.turn(); }, [&] { return echo.host.clients.empty(); })) << round;
  }
}

// The send time-out is on progress: a reader that takes a big answer
// steadily, if slowly, gets all of it.
TEST_F(HostTest, ALargeAnswerReachesASteadyButSlowReaderWhole) {
  Echo echo;
  TestClient slow(echo.host.port());
  // A small receive buffer keeps the system from swallowing much of the answer, so the sender
  // really has to wait for the reader.
  int small = 64 << 10;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_TRUE(until([&] { echo.turn(); }, [&] { return echo.host.clients.size() == 1; }));
  // Read in pieces of at most 32 KiB, 8 MiB takes at least 256 reads. At 3 ms of sleep each, that
  // is about 0.77 s.
  std::string line(std::size_t{8} << 20, 'z');
  std::atomic<std::size_t> received{0};
  // A reader that is cut off stops after a second without data.
  timeval patience{1, 0};
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  std::thread reader([&] {
    // About 10 MB/s: the whole line needs most of a second.
    char buffer[32 << 10];
    // The extra byte is the newline that send_text puts after the line.
    while (received.load() < line.size() + 1) {
      ssize_t n = ::recv(slow.fd(), buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
      ::usleep(3000);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  // The call stays here until the line is sent or the client is given up, so the reading has to
  // happen on another thread.
  echo.host.send_text(echo.host.clients[0].id, line);
  double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  reader.join();
  EXPECT_FALSE(echo.host.clients[0].dead);
  EXPECT_EQ(received.load(), line.size() + 1);
  EXPECT_GT(spent, 0.25);  // longer than the time-out: only progress counts
}

// Counts the entries of /proc/self/fd, so it works only on Linux. Comparing two counts shows a
// leak without knowing which descriptor it was.
std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own
}

// The channel's own threads, by their names.
std::size_t threads() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between being listed and being read. The file then fails to open, the name
    // stays empty and the thread is not counted.
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("ostrel host")) ++n;
  }
  ::closedir(dir);
  return n;
}

// Takes counts before, during and after the life of one server, so a leak per connection and a
// leak by the server itself show up separately.
TEST_F(HostTest, ConnectAndCloseCyclesLeaveNothingBehind) {
  // Reader threads of earlier tests end just after they say so; they are
  // given a moment to be gone.
  until([] {}, [] { return threads() == 0; }, 10.0);
  std::size_t fds_before = open_descriptors();
  std::size_t threads_before = threads();
  {
    Echo echo;
    constexpr int kCycles = 10000;
    for (int i = 0; i < kCycles; ++i) {
      // Lives for one pass of the loop, so its destructor closes whatever the switch did not
      // reset.
      TestClient c(echo.host.port());
      ASSERT_TRUE(c.connected()) << i;
      // Takes turns between four endings: a plain close, a close in the middle of a line, a reset
      // after one whole request and part of another, and a reset with nothing sent.
      switch (i % 4) {
        case 0:
          break;
        case 1:
          c.send("{\"id\":1,\"cm");  // half a line
          break;
        case 2:
          c.send("{\"id\":1}\n{\"id\"");
          c.reset();
          break;
        case 3:
          c.reset();
          break;
      }
      // Polling only once in 64 cycles lets connections open and end between polls, so the server
      // also meets ones that are already gone.
      if (i % 64 == 0) echo.turn();
    }
    ASSERT_TRUE(until([&] { echo.turn(); },
                      [&] {
                        // The conditions are needed together: an empty client list could also mean
                        // that connections are still waiting to be accepted or that readers are
                        // still finishing.
                        return echo.host.accepted() == kCycles && echo.host.open_readers() == 0 &&
                               echo.host.clients.empty();
                      },
                      20.0));
    echo.turn();  // what the last readers queued after the previous poll
    EXPECT_TRUE(echo.host.clients.empty());
    EXPECT_EQ(open_descriptors(), fds_before + 3);  // the listener and the wake pipe
    until([] {}, [&] { return threads() == threads_before + 1; }, 10.0);
    EXPECT_EQ(threads(), threads_before + 1);  // the accept thread
  }
  // Echo has gone out of scope here, so its destructor must have closed the listener and the pipe.
  EXPECT_EQ(open_descriptors(), fds_before);
  until([] {}, [&] { return threads() == threads_before; }, 10.0);
  EXPECT_EQ(threads(), threads_before);
}

TEST_F(HostTest, SixtyFourClientsGetExactlyTheirOwnAnswersInOrder) {
  Echo echo;
  // The same as the connection limit, so all slots are in use and none of these clients may be
  // refused.
  constexpr int kClients = 64;
  constexpr int kRequests = 500;
  std::atomic<int> finished{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      TestClient c(echo.host.port());
      std::string burst;
      for (int i = 0; i < kRequests; ++i)
        burst += "{\"id\":" + std::to_string(i) + ",\"c\":" + std::to_string(t) + "}\n";
      c.send(burst);
      int next = 0;
      // The deadline lets a client that gets no answers give up, so the joins below cannot hang.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (next < kRequests && std::chrono::steady_clock::now() < end) {
        auto line = c.line();
        if (!line) {
          ::usleep(200);
          continue;
        }
        std::string want = "{\"id\":" + std::to_string(next) +
                           ",\"ok\":true,\"result\":{\"id\":" + std::to_string(next) +
                           ",\"c\":" + std::to_string(t) + "}}";
        // The count moves on even after a wrong line, so one lost or foreign answer also spoils
        // those after it. Only zero is a pass.
        if (*line != want) ++wrong;
        ++next;
      }
      if (next != kRequests) ++wrong;
      ++finished;
    });
  }
  until([&] { echo.turn(); }, [&] { return finished.load() == kClients; }, 60.0);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(echo.requests.size(), static_cast<std::size_t>(kClients * kRequests));
}

// Linux gives this value in KiB. It is the highest use so far and never falls, so a difference
// shows only growth beyond the earlier peak.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(HostTest, ABurstIsAnsweredInOrderWithBoundedMemoryAndOthersAreServed) {
  Echo echo;
  constexpr int kRequests = 200000;
  std::atomic<int> answered{0};
  std::atomic<bool> in_order{true};
  std::thread burst([&] {
    TestClient c(echo.host.port());
    // Answers are read while requests are still being written. If one thread did both, the writer
    // could block on a full socket while unread answers held up the server.
    std::thread reader([&] {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (answered.load() < kRequests && std::chrono::steady_clock::now() < end) {
        auto line = c.line();
        if (!line) {
          ::usleep(100);
          continue;
        }
        // The number of answers so far is also the id expected next, since ids count up from 0.
        std::string prefix = "{\"id\":" + std::to_string(answered.load()) + ",";
        if (!line->starts_with(prefix)) in_order = false;
        ++answered;
      }
    });
    std::string chunk;
    for (int i = 0; i < kRequests; ++i) {
      chunk += "{\"id\":" + std::to_string(i) + "}\n";
      if (chunk.size() > 60000) {
        c.send(chunk);
        chunk.clear();
      }
    }
    c.send(chunk);
    // The reader uses the client declared above, so it must end before that goes out of scope.
    reader.join();
  });
  TestClient other(echo.host.port());
  bool other_served = false;
  bool asked = false;
  std::size_t most_queued = 0;
  until(
      [&] {
        echo.turn();
        // The second client asks only once the burst is well under way, so its answer shows that
        // the busy connection does not shut others out.
        if (!asked && answered.load() > 1000) {
          other.send("{\"id\":\"other\"}\n");
          asked = true;
        }
        if (asked && !other_served) {
          if (auto line = other.line()) other_served = line->starts_with("{\"id\":\"other\",\"ok\":true");
        }
        // The list is cleared after each turn, so its size is what that single turn took in.
        // Clearing also keeps the test's own memory from growing with the burst.
        most_queued = std::max(most_queued, echo.requests.size());
        echo.requests.clear();
      },
      [&] { return answered.load() == kRequests && other_served; }, 90.0);
  burst.join();
  EXPECT_EQ(answered.load(), kRequests);
  EXPECT_TRUE(in_order.load());
  EXPECT_TRUE(other_served);
  // One turn takes no more than the readers' backlog allows.
  EXPECT_LE(most_queued, kBacklogLines + 1);
}

TEST_F(HostTest, AnEndlessLineIsCutOffWithMemoryBounded) {
  // Both limits are tried, the low one before login and the higher one after it.
  for (bool logged_in : {false, true}) {
    Echo echo("s3cret");
    TestClient client(echo.host.port());
    if (logged_in) {
      ASSERT_TRUE(echo.ask(client, R"({"cmd":"hello","token":"s3cret"})"
                                   "\n")
                      .find("\"ok\":true") != std::string::npos);
    }
    long before = peak_rss_kib();
    std::atomic<bool> done{false};
    // Written by the writer thread without a lock, so it may be read only after the join.
    std::size_t sent = 0;
    std::thread writer([&] {
      std::string block(1 << 20, 'a');
      for (int i = 0; i < 200; ++i) {  // 200 MiB without a newline
        if (!client.send(block)) break;
        sent += block.size();
      }
      done = true;
    });
    EXPECT_TRUE(until([&] { echo.turn(); }, [&] { return done.load(); }, 60.0));
    writer.join();
    EXPECT_TRUE(until([&] { echo.turn(); }, [&] { return echo.host.clients.empty(); }));
    std::size_t limit = logged_in ? kLineLimit : kLineLimitBeforeLogin;
    // Counts what the system accepted from the client, not what the server kept, so 16 MiB is
    // allowed for data still in the socket buffers.
    EXPECT_LT(sent, limit + (std::size_t{16} << 20)) << "the connection was not cut";
    // All in KiB: limit >> 10 converts the limit, 5/2 of it allows for copies and growth of the
    // buffer, and 64 << 10 adds 64 MiB of slack.
    EXPECT_LT(peak_rss_kib() - before, 5 * static_cast<long>(limit >> 10) / 2 + (64 << 10));
    // The one request allowed is the hello of the logged-in round; the endless line must never
    // become one.
    EXPECT_TRUE(echo.requests.size() <= 1u);
  }
}

TEST_F(HostTest, AClientThatNeverReadsIsDroppedWithoutStallingFrames) {
  Echo echo;
  TestClient stuck(echo.host.port());
  // A tiny receive buffer on a client that never reads makes the server's sends back up within few
  // frames.
  int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  TestClient fine(echo.host.port());
  ASSERT_TRUE(until([&] { echo.turn(); }, [&] { return echo.host.clients.size() == 2; }));
  // Found by position, as the stuck client connected first. The id is kept because positions shift
  // once a client is removed.
  std::uint32_t stuck_id = echo.host.clients[0].id;
  std::string line(136 * 1000, 'x');
  double slowest = 0.0;
  bool dropped = false;
  for (int frame = 0; frame < 200 && !dropped; ++frame) {
    auto t0 = std::chrono::steady_clock::now();
    echo.turn();
    // A failed send only marks a client dead and leaves it in the list, so the loop may go on; the
    // poll in the next turn removes it.
    for (const Client& c : echo.host.clients) echo.host.send_text(c.id, line);
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    slowest = std::max(slowest, spent);
    // The healthy client is drained outside the timed part, so its reading does not count towards
    // the slowest frame.
    fine.pump();
    while (fine.line()) {}
    dropped = std::none_of(echo.host.clients.begin(), echo.host.clients.end(),
                           [&](const Client& c) { return c.id == stuck_id; });
  }
  EXPECT_TRUE(dropped);
  EXPECT_LT(slowest, 0.5);  // one 250 ms time-out and the rest of the turn
  // The client that reads is still there.
  ASSERT_EQ(echo.host.clients.size(), 1u);
  EXPECT_FALSE(echo.host.clients[0].dead);
}

// ---- subscriptions without a transport ----

struct Wire {
  std::vector<std::string> lines;
  // When set, writes report failure as a broken connection would, and record nothing.
  bool fail = false;
};

// Builds a client whose write function stores lines in the Wire instead of a socket. The Wire is
// captured by reference, so it must stay alive while anything may still write to the client.
Client client(std::uint32_t id, Wire& wire, bool authed, bool logs, bool frames) {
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
  // The third client asked for both kinds of event but is not logged in, so it appears in neither
  // list.
  EXPECT_EQ(host.log_subscribers(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(host.frame_subscribers(), (std::vector<std::uint32_t>{2}));

  for (int i = 0; i < 600; ++i) on_log(record(std::to_string(i)));
  host.flush_logs();
  // Sending is not cut by the ring: all 600 lines go out, while the ring keeps the newest 500. The
  // oldest one kept is therefore number 600 - 500 = 100.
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
  // The wire works again, so the only thing that can stop the next frame is the dead mark from the
  // failed send.
  b.fail = false;
  host.send_frame(stats);
  EXPECT_TRUE(b.lines.empty());  // a dead client gets nothing more
  host.poll();
  ASSERT_EQ(host.clients.size(), 1u);  // and the next poll removes it
  EXPECT_EQ(host.clients[0].id, 1u);
}

TEST_F(HostTest, ReplyMembersInOrderWithTheRequestIdEchoed) {
  Host host;
  Wire w;
  host.clients.push_back(client(4, w, true, false, false));
  // An id may be any JSON value, here an object with an array inside, and it must come back with
  // its structure unchanged.
  Json id = Json::object({{"x", Json::array({1, "two"})}});
  host.reply(4, id, Json(3));
  // An error given in place of a value changes the shape of the answer: "ok" is false and "error"
  // stands where "result" would be.
  host.reply(4, Json("q"), ostrel_log::fail("bad"));
  host.reply(9, Json(1), Json(1));  // no such client: nothing
  ASSERT_EQ(w.lines.size(), 2u);
  EXPECT_EQ(w.lines[0], "{\"id\":{\"x\":[1,\"two\"]},\"ok\":true,\"result\":3}\n");
  EXPECT_EQ(w.lines[1], "{\"id\":\"q\",\"ok\":false,\"error\":\"bad\"}\n");
}

}  // namespace
}  // namespace ostrel_app::host

// The command dispatcher, the edits and the queries over a real loopback
// connection to an App.

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "ostrel_app/queries.hpp"

namespace ostrel_app_tests {
namespace {

using ostrel_json::Json;

// Joins the member names in the order the object stores them, with a comma after each, so
// {"a":1,"b":2} gives "a,b,". One comparison then checks names, count and order together, and an
// expected text has to end in a comma. The argument must be an object, since as_object() is
// dereferenced unchecked.
std::string keys_of(const Json& object) {
  std::string out;
  for (const auto& [key, value] : *object.as_object()) out += key + ",";
  return out;
}

// The key order is part of what clients see, so a member added to either object, or moved, has to
// be changed here too.
TEST_F(ChannelTest, HelloAndStatusObjectsInTheirOrder) {
  start();
  TestClient c(port());
  Json hello = result(c, R"({"id":1,"cmd":"hello"})");
  EXPECT_EQ(keys_of(hello), "engine,protocol,title,pid,window,fixed_hz,frame,host,");
  EXPECT_EQ(*hello.get("engine"), Json("ostrel"));
  EXPECT_EQ(*hello.get("protocol"), Json(1));
  EXPECT_EQ(*hello.get("title"), Json("channel test"));
  // The App runs inside the test process, so its pid is the test's own. The cast is there because
  // the number is compared as a JSON double.
  EXPECT_EQ(*hello.get("pid"), Json(static_cast<double>(::getpid())));
  EXPECT_TRUE(hello.get("window")->is_number());
  EXPECT_EQ(*hello.get("fixed_hz"), Json(60));
  // The fixture listens on port 0 and the system picks a free port, so the expected address has to
  // come from the running host.
  EXPECT_EQ(*hello.get("host"), Json(app_->host->address));

  Json status = result(c, R"({"cmd":"state"})");
  EXPECT_EQ(keys_of(status), "paused,scale,frame,fixed_step,elapsed,fps,recorded_frames,");
  EXPECT_EQ(*status.get("paused"), Json(false));
  EXPECT_EQ(*status.get("scale"), Json(1));
}

// The cases share one connection and one App and run in table order. The quit case has to stay
// last, because the lines after the loop look at the state it leaves behind.
TEST_F(ChannelTest, RequestIdsAndCommandWords) {
  start();
  TestClient c(port());
  struct Case {
    std::string_view request;
    std::string answer;
  };
  // A missing id is answered as null, and a given one comes back unchanged, even an object.
  // Command words are case-sensitive. 1e39 is a valid double but above the largest float, about
  // 3.4e38, while -1e999 already overflows a double and reads as -inf. One answer uses the
  // R"x(...)x" form because its text contains a parenthesis followed by a quote, which would end a
  // plain raw string early.
  const Case cases[] = {
      {R"({"cmd":"quit_not"})", R"({"id":null,"ok":false,"error":"unknown cmd 'quit_not'"})"},
      {R"({"id":"x","cmd":"State"})", R"({"id":"x","ok":false,"error":"unknown cmd 'State'"})"},
      {R"({"id":{"a":[1]},"cmd":""})", R"({"id":{"a":[1]},"ok":false,"error":"needs a cmd"})"},
      {R"({"id":2,"cmd":5})", R"({"id":2,"ok":false,"error":"needs a cmd"})"},
      {R"({"id":3})", R"({"id":3,"ok":false,"error":"needs a cmd"})"},
      {R"([1,2])", R"({"id":null,"ok":false,"error":"needs a cmd"})"},
      {R"("state")", R"({"id":null,"ok":false,"error":"needs a cmd"})"},
      {R"({"id":4,"cmd":"time_scale","scale":"2"})", R"({"id":4,"ok":false,"error":"needs a scale"})"},
      {R"({"id":5,"cmd":"time_scale"})", R"({"id":5,"ok":false,"error":"needs a scale"})"},
      {R"({"id":5,"cmd":"time_scale","scale":1e39})",
       R"({"id":5,"ok":false,"error":"scale: expected a number within the 32-bit float range, got )"
       R"(1000000000000000000000000000000000000000"})"},
      {R"({"id":5,"cmd":"time_scale","scale":-1e999})",
       R"({"id":5,"ok":false,"error":"scale: expected a number within the 32-bit float range, got -inf"})"},
      {R"({"id":6,"cmd":"rewind","frame":-1})", R"({"id":6,"ok":false,"error":"needs a frame"})"},
      {R"({"id":7,"cmd":"rewind","frame":1.5})", R"({"id":7,"ok":false,"error":"needs a frame"})"},
      {R"({"id":8,"cmd":"replay"})", R"({"id":8,"ok":false,"error":"needs a recording"})"},
      {R"({"id":9,"cmd":"replay","recording":{"frames_recorded":3}})",
       R"x({"id":9,"ok":false,"error":"the recording has no frames (ask for it with full: true)"})x"},
      {R"({"id":10,"cmd":"replay","recording":{"frames":[{"dt":0.016},{"paused":true}]}})",
       R"({"id":10,"ok":false,"error":"frame 1: no dt"})"},
      {R"({"id":11,"cmd":"quit"})", R"({"id":11,"ok":true,"result":null})"},
  };
  // Compares the whole line, so the spacing, the member order and the echoed id all count.
  for (const Case& k : cases) EXPECT_EQ(ask(c, k.request), k.answer) << k.request;
  EXPECT_TRUE(app_->context.quit);
  // After a quit frame() returns false, which tells the caller's loop to stop.
  EXPECT_FALSE(app_->frame(window_));
}

TEST_F(ChannelTest, TimeSteering) {
  // Marks a case whose steps are not counted. It cannot be mistaken for an expected count, as the
  // largest of those is 10000.
  constexpr std::uint32_t kUncounted = 0xFFFFFFFFu;
  start();
  TestClient c(port());
  struct Case {
    std::string_view request;
    bool paused;
    float scale;
    std::uint32_t steps_queued;  // added to the pending single steps
  };
  // Each case starts from the scale the one before it left, so the order matters. A step count
  // above 10000 is cut to 10000; a fraction, a negative number, a string or a missing count
  // becomes 1; an explicit 0 stays 0. Scales are held to 0 through 16, so the largest float is
  // accepted and becomes 16, where the 1e39 of the test above is refused. The resume case is
  // uncounted, since an unpaused App also steps by its clock.
  const Case cases[] = {
      {R"({"cmd":"resume"})", false, 1.0f, kUncounted},
      {R"({"cmd":"pause"})", true, 1.0f, 0},
      {R"({"cmd":"step","steps":3})", true, 1.0f, 3},
      {R"({"cmd":"step","steps":20000})", true, 1.0f, 10000},
      {R"({"cmd":"step","steps":2.5})", true, 1.0f, 1},
      {R"({"cmd":"step","steps":-1})", true, 1.0f, 1},
      {R"({"cmd":"step","steps":"3"})", true, 1.0f, 1},
      {R"({"cmd":"step"})", true, 1.0f, 1},
      {R"({"cmd":"step","steps":0})", true, 1.0f, 0},
      {R"({"cmd":"time_scale","scale":100})", true, 16.0f, 0},
      {R"({"cmd":"time_scale","scale":-1})", true, 0.0f, 0},
      {R"({"cmd":"time_scale","scale":0.5})", true, 0.5f, 0},
      {R"({"cmd":"time_scale","scale":3.4028234e38})", true, 16.0f, 0},
  };
  for (const Case& k : cases) {
    // Paused first, so that only the queued single steps run.
    if (k.steps_queued != kUncounted) result(c, R"({"cmd":"pause"})");
    // Read after the pause and before the request, so the difference taken below holds just the
    // steps this request queued.
    std::uint64_t steps_before = app_->context.step_count;
    Json status = result(c, k.request);
    EXPECT_EQ(*status.get("paused"), Json(k.paused)) << k.request;
    EXPECT_EQ(*status.get("scale"), Json(k.scale)) << k.request;
    // The queued steps run in the answer's frame and, past a frame's
    // budget, in the next ones.
    until([&] { app_->frame(window_); }, [&] { return app_->context.pending_steps == 0; });
    Json after = result(c, R"({"cmd":"state"})");
    if (k.steps_queued != kUncounted) {
      // For the request of 20000 steps, the state's fixed_step has to be exactly 10000 above
      // steps_before.
      EXPECT_EQ(after.get("fixed_step")->as_u64().value - steps_before, k.steps_queued) << k.request;
    }
  }
}

// Step counts that once held the main thread for hours: a replayed frame's
// and the pending total are held to the live maximum, and pending steps go
// on across frames, each frame serving the channel.
TEST_F(ChannelTest, HugeStepCountsAreHeldAndRunAcrossFrames) {
  start();
  TestClient c(port());
  // The recorded frame has a dt of 0 and the largest 32-bit step count, so the single steps are
  // what is under test. The state request in the same write shows that the channel is still served
  // after the replay.
  c.send(R"({"id":1,"cmd":"replay","recording":{"frames":[{"dt":0,"steps":4294967295}]}})"
         "\n"
         R"({"id":2,"cmd":"state"})"
         "\n");
  // Waits up to 60 seconds instead of the default 5, as thousands of physics steps may run before
  // the answer comes.
  std::string replayed = next(c, 60.0);
  EXPECT_TRUE(replayed.starts_with(R"({"id":1,"ok":true,"result":{"frame":)")) << replayed;
  EXPECT_TRUE(next(c).starts_with(R"({"id":2,"ok":true)"));
  EXPECT_EQ(app_->context.step_count, ostrel_app::kMaxSingleSteps);
  // The record has to hold the count that ran, not the one that was asked for; otherwise the new
  // recording would not describe its own run.
  EXPECT_TRUE(
      std::any_of(app_->recording.frames.begin(), app_->recording.frames.end(),
                  [](const ostrel_app::FrameRecord& r) { return r.steps == ostrel_app::kMaxSingleSteps; }));

  // Twenty requests of 10000 ask for 200000 steps in all, far past what may be pending at once.
  // The state request behind them is answered after all twenty.
  std::string burst;
  for (int i = 0; i < 20; ++i)
    burst += R"({"cmd":"step","steps":10000})"
             "\n";
  c.send(burst + R"({"id":3,"cmd":"state"})"
                 "\n");
  // All of the write reaches the main thread in one frame, as the count
  // below assumes: steps run between two frames would make room again.
  ::usleep(200 * 1000);
  // Frames run only inside next() and until() on this thread, so nothing of the burst has been
  // handled yet at this point.
  std::uint64_t before = app_->context.step_count;
  // The requests carry no id, hence the null. Each one is answered with ok even when the total is
  // already full: the surplus is dropped, not refused.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(next(c, 30.0).starts_with(R"({"id":null,"ok":true)"));
  EXPECT_TRUE(next(c, 30.0).starts_with(R"({"id":3,"ok":true)"));
  // An upper bound rather than an equality, because the frames that sent the answers may already
  // have run part of the steps.
  EXPECT_LE(app_->context.pending_steps, ostrel_app::kMaxSingleSteps);
  until([&] { app_->frame(window_); }, [&] { return app_->context.pending_steps == 0; }, 60.0);
  // All twenty requests together add one maximum's worth of steps, not twenty.
  EXPECT_EQ(app_->context.step_count - before, ostrel_app::kMaxSingleSteps);
  // However the frames split them, the records add up to what ran.
  std::uint64_t recorded = 0;
  // Covers the replayed frame and the burst, so both sides should come to twice kMaxSingleSteps.
  for (const ostrel_app::FrameRecord& r : app_->recording.frames) recorded += r.steps;
  EXPECT_EQ(recorded, app_->context.step_count);
}

// A client that never reads is dropped at its first stuck answer; the rest
// of its requests build no answers (its queries do not even run), while its
// edits still take effect, and the others are served at once.
TEST_F(ChannelTest, RequestsOfADroppedClientBuildNoAnswersButTheirEditsRun) {
  start();
  TestClient c(port());
  result(c, R"({"cmd":"pause"})");
  // Fills the frame statistics first, so that the profile requests below ask for long answers and
  // the unread ones pile up quickly.
  for (std::size_t i = 0; i < ostrel_app::kStatsHistory; ++i) app_->run_frame(window_, false);
  TestClient stuck(port());
  // A small receive buffer on the client's side fills after a few unread answers, which makes the
  // host's sends to it get stuck early in the burst.
  int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::string root = std::to_string(app_->game.root.to_bits());
  std::string burst;
  // A request is 31 bytes with its newline, so the loop appends 3097 of them before the text
  // reaches 96000 bytes.
  while (burst.size() < 96 * 1000)
    burst += R"({"cmd":"profile","frames":300})"
             "\n";
  // The edit comes last, behind all the queries, so it takes effect only if the host goes on
  // through the requests of a client it has already dropped.
  burst += R"({"cmd":"set","entity":)" + root +
           R"(,"component":"Name","value":{"name":"renamed"}})"
           "\n";
  ASSERT_TRUE(stuck.send(burst));
  ::usleep(20 * 1000);  // the whole burst is queued for one frame
  auto t0 = std::chrono::steady_clock::now();
  // The reading client checks for the edit. Each check runs frames of its own through result(), so
  // this also shows that other clients are answered in the meantime.
  ASSERT_TRUE(until([&] { app_->frame(window_); },
                    [&] {
                      return result(c, R"({"cmd":"get","entity":)" + root + R"(,"component":"Name"})") ==
                             Json::object({{"name", "renamed"}});
                    },
                    20.0));
  double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(spent, 2.0);  // one send time-out and a few answers, not three thousand
  // The client left over is the one that reads its answers.
  EXPECT_EQ(app_->host->clients.size(), 1u);
}

// A client that sends its requests and ends its sending side at once (as
// "nc -N" does) gets its answers, edits and queries alike, then the close.
TEST_F(ChannelTest, AHalfClosedClientIsAnsweredAndItsEditsRun) {
  start();
  TestClient c(port());
  // While paused no fixed step runs. Otherwise fixed_update could add to Drift's value between a
  // set and the get that checks it.
  result(c, R"({"cmd":"pause"})");
  std::string root = std::to_string(app_->game.root.to_bits());
  TestClient once(port());
  std::string requests;
  // Round i sends a set with id 2i and a get with id 2i + 1. Round 3, for instance, sends ids 6
  // and 7, and both answers should show the value 3.
  for (int i = 0; i < 10; ++i) {
    requests += R"({"id":)" + std::to_string(2 * i) + R"(,"cmd":"set","entity":)" + root +
                R"(,"component":"Drift","value":{"value":)" + std::to_string(i) + "}}\n";
    requests += R"({"id":)" + std::to_string(2 * i + 1) + R"(,"cmd":"get","entity":)" + root +
                R"(,"component":"Drift"})" + "\n";
  }
  // Ends only the sending direction after the requests; the socket can still receive. The host
  // therefore sees the end of input while twenty answers are still owed.
  once.send(requests);
  ::shutdown(once.fd(), SHUT_WR);
  // Integer division maps an answer back to its round: answers 6 and 7 both expect 3. A set
  // answers with the whole component, so it looks like the get that follows. The comma at the end
  // of the expected text keeps 3 from matching 3.5. Answers out of order would fail on the id.
  for (int i = 0; i < 20; ++i) {
    std::string answer = next(once);
    EXPECT_TRUE(answer.starts_with(R"({"id":)" + std::to_string(i) + R"(,"ok":true,"result":{"value":)" +
                                   std::to_string(i / 2) + ","))
        << answer;
  }
  // The close has to come after the last answer, so it is checked once all twenty have been read.
  EXPECT_TRUE(until([&] { app_->frame(window_); }, [&] { return once.ended(); }));
  EXPECT_EQ(app_->host->clients.size(), 1u);
}

TEST_F(ChannelTest, DebugSubscribeProfileLogsAndHashes) {
  start();
  TestClient c(port());
  // The answer lists all three flags, not just the one that was sent.
  EXPECT_EQ(result(c, R"({"cmd":"debug","physics":true})").to_string(),
            R"({"physics":true,"contacts":false,"lights":false})");
  // Only a real boolean changes a flag. The 1 leaves physics on and "yes" leaves lights off, as
  // they were, while contacts takes its true.
  EXPECT_EQ(result(c, R"({"cmd":"debug","contacts":true,"physics":1,"lights":"yes"})").to_string(),
            R"({"physics":true,"contacts":true,"lights":false})");
  // Flags that are not named keep their value from one request to the next, so contacts is still
  // on.
  EXPECT_EQ(result(c, R"({"cmd":"debug","physics":false})").to_string(),
            R"({"physics":false,"contacts":true,"lights":false})");

  // Gives the statistics at least five frames, which the lower bound on the long profile relies
  // on.
  for (int i = 0; i < 5; ++i) app_->frame(window_);
  // Zero frames and a missing count both give one entry, and a request for 1000 gets no more than
  // the 300 checked below.
  EXPECT_EQ(result(c, R"({"cmd":"profile","frames":0})").as_array()->size(), 1u);
  EXPECT_EQ(result(c, R"({"cmd":"profile"})").as_array()->size(), 1u);
  EXPECT_EQ(result(c, R"({"cmd":"profile","frames":3})").as_array()->size(), 3u);
  Json all = result(c, R"({"cmd":"profile","frames":1000})");
  EXPECT_LE(all.as_array()->size(), 300u);
  EXPECT_GE(all.as_array()->size(), 5u);
  // Oldest first: frame numbers rise.
  EXPECT_LT(*all.as_array()->front().get("frame")->as_number(),
            *all.as_array()->back().get("frame")->as_number());

  Json logs = result(c, R"({"cmd":"logs"})");
  ASSERT_FALSE(logs.as_array()->empty());
  // SetUp takes the log events left over from before, so the first one here comes from the listen
  // call in start().
  const Json& first = logs.as_array()->front();
  EXPECT_EQ(*first.get("level"), Json("info"));
  EXPECT_EQ(*first.get("target"), Json("ostrel_app::host::native"));
  EXPECT_EQ(*first.get("message"), Json("host: listening on " + app_->host->address));

  // Requests run frames and each may lengthen the recording, so the count read here is only a
  // lower bound for the later answers.
  std::size_t n = app_->recording.frames.size();
  // A range that ends before it starts is an empty list, not an error.
  EXPECT_EQ(result(c, R"({"cmd":"hashes","from":5,"to":2})").to_string(), "[]");
  Json every = result(c, R"({"cmd":"hashes"})");
  EXPECT_GE(every.as_array()->size(), n);
  EXPECT_EQ(*every.as_array()->front().as_string(),
            ostrel_app::record::hash_text(app_->recording.frames[0].hash));
  // "to" is exclusive: from 1 to 3 gives the hashes of frames 1 and 2.
  EXPECT_EQ(result(c, R"({"cmd":"hashes","from":1,"to":3})").as_array()->size(), 2u);

  // Without "full" the answer carries only the rate and the count, which keeps it short however
  // long the recording is.
  Json rec = result(c, R"({"cmd":"recording"})");
  EXPECT_EQ(keys_of(rec), "fixed_hz,frames_recorded,");
  Json full = result(c, R"({"cmd":"recording","full":true})");
  EXPECT_EQ(keys_of(full), "fixed_hz,frames_recorded,frames,");
  // Both numbers come from the same answer, so they must agree even though the recording grows
  // between requests.
  EXPECT_EQ(full.get("frames")->as_array()->size(), full.get("frames_recorded")->as_u64().value);
}

TEST_F(ChannelTest, AnswersThenLogEventsThenTheFrameEventInOneFrame) {
  start();
  TestClient c(port());
  result(c, R"({"cmd":"subscribe","logs":true,"frames":true})");
  // Two requests in one write; the first one logs (a set with an unknown
  // field warns), so its log event follows both answers, and the frame
  // event comes last.
  c.send(R"({"id":1,"cmd":"set","entity":0,"component":"Name","value":{"nickname":"x"}})"
         "\n"
         R"({"id":2,"cmd":"state"})"
         "\n");
  ::usleep(50000);  // both lines are queued before the next frame
  // Holds the lines from the first answer onwards. Events of frames before it are skipped, so that
  // index 0 is the answer to request 1.
  std::vector<std::string> lines;
  // Takes all lines that have arrived after each frame and stops once the last one is a frame
  // event. Four is the least that can do: two answers, one log event and the frame event.
  until([&] { app_->frame(window_); },
        [&] {
          while (auto l = c.line()) {
            if (lines.empty() && !l->starts_with(R"({"id":1,)")) continue;  // earlier frames
            lines.push_back(*l);
          }
          return lines.size() >= 4 && lines.back().starts_with(R"({"event":"frame")");
        });
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with(R"({"id":1,"ok":true)")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"({"id":2,"ok":true)")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(R"({"event":"log","level":"warn")")) << lines[2];
  // Starts behind the warning and stops before the last line. Whatever lies between has to be a
  // log event too, so an early frame event or a late answer fails here.
  for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(R"({"event":"log")")) << lines[i];
  }
  EXPECT_TRUE(lines.back().starts_with(R"({"event":"frame","frame":{"frame":)")) << lines.back();

  // "frames": 1 changes nothing; false stops them.
  result(c, R"({"cmd":"subscribe","frames":1})");
  // This test has one connection, so clients[0] is its entry. The number 1 is not a boolean and
  // leaves the subscription on.
  EXPECT_TRUE(app_->host->clients[0].frames);
  result(c, R"({"cmd":"subscribe","frames":false})");
  EXPECT_FALSE(app_->host->clients[0].frames);
  // Turning the frames off must leave the log subscription alone.
  EXPECT_TRUE(app_->host->clients[0].logs);
}

// Both clients are connected to the same App, and only the member gives the token, so a difference
// in what they receive comes from the hello alone.
TEST_F(ChannelTest, WithATokenAStrangerCanNeitherSubscribeNorReceive) {
  start("s3cret");
  TestClient member(port());
  TestClient stranger(port());
  EXPECT_TRUE(ask(member, R"({"cmd":"hello","token":"s3cret"})").find("\"ok\":true") != std::string::npos);
  result(member, R"({"cmd":"subscribe","logs":true,"frames":true})");
  // The refusal still echoes the request's id, so a client can tell which request failed.
  EXPECT_EQ(ask(stranger, R"({"id":1,"cmd":"subscribe","logs":true,"frames":true})"),
            R"({"id":1,"ok":false,"error":"send hello with the right token first"})");
  for (int i = 0; i < 5; ++i) app_->frame(window_);
  EXPECT_FALSE(stranger.line().has_value());
  // Shows that events really were sent during those frames. Without it the stranger's silence
  // would prove nothing.
  EXPECT_TRUE(member.line().has_value());
}

// ---- edits ----

TEST_F(ChannelTest, SetTable) {
  start();
  TestClient c(port());
  // Keeps fixed steps from changing Drift's value while the table compares it exactly.
  result(c, R"({"cmd":"pause"})");
  std::uint64_t root = app_->game.root.to_bits();
  std::string e = std::to_string(root);
  struct Case {
    std::string request;
    std::string answer;  // the result, or "!" and the error
  };
  // A set changes only the fields it names and answers with the whole component, so Drift keeps
  // its rate of 1; without a value it answers with the component as it stands. The component is
  // asked for before the entity is looked up, which is why 99999 alone gives "needs a component".
  // Adding 2^32 to the root's number keeps the low 32 bits and changes the high ones, and that
  // must not be taken for the root.
  const Case cases[] = {
      {R"({"cmd":"set","entity":)" + e + R"(,"component":"Name","value":{"name":"top"}})",
       R"({"name":"top"})"},
      {R"({"cmd":"set","entity":)" + e + R"(,"component":"Drift","value":{"value":0}})",
       R"({"value":0,"rate":1})"},
      {R"({"cmd":"set","entity":)" + e + R"(,"component":"Drift"})", R"({"value":0,"rate":1})"},
      {R"({"cmd":"set","component":"Name"})", "!needs an entity (a number)"},
      {R"({"cmd":"set","entity":"1","component":"Name"})", "!needs an entity (a number)"},
      {R"({"cmd":"set","entity":)" + e + "}", "!needs a component"},
      {R"({"cmd":"set","entity":99999})", "!needs a component"},
      {R"({"cmd":"set","entity":99999,"component":"Name"})", "!no entity 99999"},
      {R"({"cmd":"set","entity":)" + std::to_string(root + (1ull << 32)) + R"(,"component":"Name"})",
       "!no entity " + std::to_string(root + (1ull << 32))},
      {R"({"cmd":"set","entity":)" + e + R"(,"component":"Nope"})", "!unknown component 'Nope'"},
      {R"({"cmd":"set","entity":)" + e + R"(,"component":"Drift","value":{"rate":"fast"}})",
       "!Drift.rate: expected a number, got a string"},
  };
  for (const Case& k : cases) {
    // ask_json() accepts successes and failures alike, which a table that mixes the two needs.
    Json answer = ask_json(c, k.request);
    if (k.answer.starts_with("!")) {
      // A missing "error" compares as an empty text, so a set that wrongly succeeds is reported as
      // a failed check and not as a null dereference. substr(1) drops the "!" mark.
      EXPECT_EQ(answer.get("error") ? answer.get("error")->to_string() : "",
                Json(k.answer.substr(1)).to_string())
          << k.request;
    } else {
      EXPECT_EQ(answer.get("result") ? answer.get("result")->to_string() : "", k.answer) << k.request;
    }
  }
}

TEST_F(ChannelTest, AFailedSetChangesNothing) {
  start();
  TestClient c(port());
  result(c, R"({"cmd":"pause"})");
  std::string e = std::to_string(app_->game.root.to_bits());
  // Both values differ from the ones the game starts with, so a component reset to its first state
  // would be noticed as well.
  result(c, R"({"cmd":"set","entity":)" + e + R"(,"component":"Drift","value":{"value":5,"rate":2}})");
  // The good value 7 stands before the bad rate. A reader that wrote each field as it went would
  // leave the 7 behind.
  std::string failed =
      error(c, R"({"cmd":"set","entity":)" + e + R"(,"component":"Drift","value":{"value":7,"rate":"x"}})");
  EXPECT_TRUE(failed.starts_with("Drift.rate: ")) << failed;
  EXPECT_EQ(result(c, R"({"cmd":"get","entity":)" + e + R"(,"component":"Drift"})").to_string(),
            R"({"value":5,"rate":2})");
  // A new component that fails is not inserted either.
  std::string child = std::to_string(app_->game.child.to_bits());
  error(c, R"({"cmd":"set","entity":)" + child + R"(,"component":"Drift","value":{"value":1,"rate":[]}})");
  EXPECT_EQ(error(c, R"({"cmd":"get","entity":)" + child + R"(,"component":"Drift"})"),
            "the entity has no Drift");
}

// A refused set leaves every bit of the value, on every type: also the fields
// a reread would change, such as a rotation that is not quite of unit length.
TEST_F(ChannelTest, ARefusedSetOnEveryTypeLeavesTheValueBitIdentical) {
  // Works in two rounds: first every type is set with an empty object to find those that take it,
  // then each of those is sent values it has to refuse, and the state is compared with the one
  // before.
  start();
  TestClient c(port());
  result(c, R"({"cmd":"pause"})");
  ostrel_ecs::World& world = app_->context.world;
  ostrel_ecs::Entity entity = ostrel_ecs::Entity::from_bits(result(c, R"({"cmd":"spawn"})").as_u64().value);
  // Builds one request line without an id, so its answer carries a null id. Answers are matched to
  // requests by their order alone.
  auto set = [&](std::string_view name, const Json& value) {
    Json request = Json::object({{"cmd", "set"}, {"entity", entity.to_bits()}, {"component", name}});
    request.set("value", value);
    return request.to_string() + "\n";
  };
  // Every type onto one entity, each with its defaults where it takes them.
  std::string all;
  // One request for each registered type, in registry order. The loop below walks the registry in
  // the same order to pair the answers with the types.
  for (const ostrel_ecs::ComponentInfo& info : world.registry()) all += set(info.name, Json::object());
  c.send(all);
  // These point into the world's registry, so no component type may be registered while they are
  // in use.
  std::vector<const ostrel_ecs::ComponentInfo*> held;
  for (const ostrel_ecs::ComponentInfo& info : world.registry()) {
    Json answer = *ostrel_json::parse(next(c));
    // A type that refuses an empty object is left out, as the entity then has no value of it to
    // compare.
    if (answer.get("ok")->as_bool() == true) held.push_back(&info);
  }
  // Keeps the test from passing on a handful of types if most of them began to refuse their
  // defaults.
  ASSERT_GE(held.size(), 20u);
  auto transform = world.get_mut<ostrel_math::transform::Transform>(entity);
  ASSERT_TRUE(transform);
  // The squared length is 0.01 + 0.04 + 0.09 + 0.81 = 0.95, so normalizing the rotation would
  // change its numbers. It is written straight into the world, past the JSON reader.
  transform->rotation = ostrel_math::Quat{0.1f, 0.2f, 0.3f, 0.9f};
  transform->position = {1.1f, 2.2f, 3.3f};
  // Lets go of the mutable access before anything else reads the component or a frame runs.
  transform.reset();
  // Reads the floats themselves, so that a change is seen even where the JSON text might not show
  // it.
  auto raw = [&] {
    auto t = world.get<ostrel_math::transform::Transform>(entity);
    return std::vector<float>{t->position.x, t->position.y, t->position.z, t->rotation.x,
                              t->rotation.y, t->rotation.z, t->rotation.w};
  };
  const std::vector<float> raw_before = raw();
  // One text for each entry of held, at the same index, or "none" for a type that gives no JSON.
  std::vector<std::string> before;
  std::string refusals;
  std::size_t refused = 0;
  for (const ostrel_ecs::ComponentInfo* info : held) {
    std::optional<Json> current = info->to_json(world, entity, nullptr);
    before.push_back(current ? current->to_string() : "none");
    // The type's own members first, then one no reader takes; and values
    // refused at once.
    std::vector<Json> values = {Json("bad"), Json::array({1})};
    // Repeats the first field's name at the end with an object as its value. The good members come
    // first, so a reader that changes the component while it reads would have done so before it
    // meets the bad one. Types without fields have nothing to misread this way and get only the
    // two plain values.
    if (!info->fields.empty()) {
      Json::Object members;
      if (current && current->as_object()) {
        for (const auto& [key, value] : *current->as_object()) members.emplace_back(key, value);
      }
      members.emplace_back(std::string(info->fields.front().name), Json::object({{"bad", Json::array({})}}));
      values.push_back(Json(std::move(members)));
    }
    if (info->name == "Transform") values.push_back(Json::object({{"position", "bad"}}));
    for (const Json& value : values) refusals += set(info->name, value);
    // Counts the requests, because the number of bad values differs from type to type and the loop
    // below has to read exactly one answer for each.
    refused += values.size();
  }
  c.send(refusals);
  for (std::size_t i = 0; i < refused; ++i) {
    std::string answer = next(c);
    EXPECT_TRUE(answer.starts_with(R"({"id":null,"ok":false,"error":)")) << answer;
  }
  // Compared after all the refusals, so a refused set that disturbed another type's value is
  // caught too.
  for (std::size_t i = 0; i < held.size(); ++i) {
    std::optional<Json> now = held[i]->to_json(world, entity, nullptr);
    EXPECT_EQ(now ? now->to_string() : "none", before[i]) << held[i]->name;
  }
  EXPECT_EQ(raw(), raw_before);
  // Only the spawn and the sets that were taken are recorded.
  std::size_t recorded = app_->pending_edits.size();
  // An edit may still wait in pending_edits or already sit in a frame's record, depending on which
  // frame took it, so both places are counted.
  for (const ostrel_app::FrameRecord& r : app_->recording.frames) recorded += r.edits.size();
  // One for each set that was accepted, plus one for the spawn.
  EXPECT_EQ(recorded, held.size() + 1);
}

TEST_F(ChannelTest, SpawnTableAndNumbersAfterAFailedSpawn) {
  start();
  TestClient c(port());
  result(c, R"({"cmd":"pause"})");
  Json first = result(c, R"({"cmd":"spawn","components":{"Name":{"name":"a"},"Drift":{"rate":3}}})");
  ASSERT_TRUE(first.is_number());
  std::string a = std::to_string(first.as_u64().value);
  // Only rate was given, so value shows the 0 it starts from. A get without a component gives all
  // of them, keyed by name.
  EXPECT_EQ(result(c, R"({"cmd":"get","entity":)" + a + "}").to_string(),
            R"({"Name":{"name":"a"},"Drift":{"value":0,"rate":3}})");

  // Taken after a spawn that succeeded. The failures below must bring back both numbers, the
  // living entities and the slots.
  std::uint64_t live = app_->context.world.live();
  std::size_t slots = app_->context.world.slot_count();
  struct Case {
    std::string_view request;
    std::string error;
  };
  // In the first two cases a good Name comes before the bad component, so part of the entity may
  // already be built when the spawn fails and has to be undone.
  const Case cases[] = {
      {R"({"cmd":"spawn","components":{"Name":{"name":"b"},"Nope":{}}})", "Nope: unknown component 'Nope'"},
      {R"({"cmd":"spawn","components":{"Name":{"name":"b"},"Drift":{"rate":"x"}}})",
       "Drift: Drift.rate: expected a number, got a string"},
      {R"({"cmd":"spawn","components":{"Name":7}})", "Name: Name expects an object, got a number"},
  };
  for (const Case& k : cases) {
    std::string got = error(c, k.request);
    // Compares the part before the first colon, which names the component that failed, such as
    // "Drift".
    EXPECT_EQ(got.substr(0, k.error.find(':')), k.error.substr(0, k.error.find(':'))) << k.request;
    EXPECT_EQ(app_->context.world.live(), live) << k.request;
  }
  EXPECT_EQ(app_->context.world.slot_count(), slots);
  EXPECT_TRUE(app_->pending_edits.empty() || app_->recording.frames.back().edits.size() <= 1);

  // The next spawn gets the number it would have had without the failures.
  Json next = result(c, R"({"cmd":"spawn"})");
  // With, say, five slots taken and numbered from 0, a new entity gets the number 5. The local
  // variable hides the fixture's next() for the rest of this test.
  EXPECT_EQ(next.as_u64().value, static_cast<std::uint64_t>(slots));
  EXPECT_EQ(result(c, R"({"cmd":"get","entity":)" + std::to_string(next.as_u64().value) + "}").to_string(),
            "{}");
  // Components that are not an object are ignored, and the spawn gives a bare entity.
  Json plain = result(c, R"({"cmd":"spawn","components":[1]})");
  EXPECT_TRUE(plain.is_number());
}

TEST_F(ChannelTest, OnlySuccessfulEditsAreRecordedWhole) {
  start();
  TestClient c(port());
  result(c, R"({"cmd":"pause"})");
  // Only the middle request can succeed: the first names an unknown component and the last gives
  // none to remove.
  c.send(R"({"id":1,"cmd":"spawn","components":{"Nope":{}}})"
         "\n"
         R"({"id":2,"cmd":"spawn","components":{"Name":{"name":"n"}}})"
         "\n"
         R"({"id":3,"cmd":"remove","entity":0})"
         "\n");
  // The three answers are read only to be sure that all the requests have been handled before the
  // recording is examined.
  next(c);
  next(c);
  next(c);
  bool found = false;
  // Which frame took the edit depends on when the bytes arrived, so all the frames are searched.
  for (const ostrel_app::FrameRecord& r : app_->recording.frames) {
    if (r.edits.empty()) continue;
    ASSERT_EQ(r.edits.size(), 1u);
    // The request is kept whole, id included. A later run finds the command in the recorded edit's
    // own "cmd" member, as run_again does.
    EXPECT_EQ(r.edits[0].to_string(), R"({"id":2,"cmd":"spawn","components":{"Name":{"name":"n"}}})");
    found = true;
  }
  // Without this the test would also pass on a recording that holds no edits at all.
  EXPECT_TRUE(found);
}

TEST_F(ChannelTest, RemoveDespawnAndTrees) {
  start();
  TestClient c(port());
  result(c, R"({"cmd":"pause"})");
  std::string root = std::to_string(app_->game.root.to_bits());
  std::string child = std::to_string(app_->game.child.to_bits());
  // Remove tells whether something was there to remove: true the first time, then false. An
  // unknown component or entity is false as well, not an error; only a request that lacks a part
  // it needs fails.
  EXPECT_EQ(result(c, R"({"cmd":"remove","entity":)" + root + R"(,"component":"Drift"})"), Json(true));
  EXPECT_EQ(result(c, R"({"cmd":"remove","entity":)" + root + R"(,"component":"Drift"})"), Json(false));
  EXPECT_EQ(result(c, R"({"cmd":"remove","entity":)" + root + R"(,"component":"Nope"})"), Json(false));
  EXPECT_EQ(result(c, R"({"cmd":"remove","entity":123456,"component":"Name"})"), Json(false));
  EXPECT_EQ(error(c, R"({"cmd":"remove","entity":)" + root + "}"), "needs a component");
  EXPECT_EQ(error(c, R"({"cmd":"despawn"})"), "needs an entity (a number)");

  // Without "tree" false the children go too.
  EXPECT_EQ(result(c, R"({"cmd":"despawn","entity":)" + root + R"(,"tree":false})"), Json());
  // With "tree" false the child outlives its parent.
  EXPECT_TRUE(app_->context.world.is_alive(app_->game.child));
  Json other = result(c, R"({"cmd":"spawn","components":{"Name":{"name":"p"}}})");
  std::string p = std::to_string(other.as_u64().value);
  // The child's old parent is gone, so it is hung under a new one to try the despawn of a whole
  // tree.
  result(c, R"({"cmd":"set","entity":)" + child + R"(,"component":"Parent","value":{"entity":)" + p + "}}");
  EXPECT_EQ(result(c, R"({"cmd":"despawn","entity":)" + p + "}"), Json());
  EXPECT_FALSE(app_->context.world.is_alive(app_->game.child));
  // Despawning an entity that is already gone succeeds with null, so a client may repeat the
  // request.
  EXPECT_EQ(result(c, R"({"cmd":"despawn","entity":)" + p + "}"), Json());
}

TEST_F(ChannelTest, ReloadScene) {
  // The scene file lies in the test fixtures, so the assets folder is set in place of the
  // fixture's default.
  start(std::nullopt, OSTREL_TEST_FIXTURES "/assets");
  TestClient c(port());
  EXPECT_EQ(error(c, R"({"cmd":"reload_scene"})"), "needs a path");
  EXPECT_EQ(error(c, R"({"cmd":"reload_scene","path":3})"), "needs a path");
  // A spawned entity with a SceneId goes; the others stay.
  Json scened = result(c, R"({"cmd":"spawn","components":{"SceneId":{}}})");
  EXPECT_EQ(result(c, R"({"cmd":"reload_scene","path":"scenes/two.scene.json"})"), Json());
  // The scened entity is gone by the time the answer arrives, before the file's own entities have
  // to be there. The root has no SceneId and stays.
  EXPECT_FALSE(app_->context.world.is_alive(ostrel_ecs::Entity::from_bits(scened.as_u64().value)));
  EXPECT_TRUE(app_->context.world.is_alive(app_->game.root));
  // The file's entities appear over the following frames, and "scene"
  // writes them back.
  Json scene;
  // Loading takes an unknown number of frames, so the scene is asked for again until both entities
  // are in it. The last answer stays in the outer variable for the checks below.
  until([&] { app_->frame(window_); },
        [&] {
          scene = result(c, R"({"cmd":"scene"})");
          return scene.get("entities") && scene.get("entities")->as_array()->size() == 2;
        });
  ASSERT_TRUE(scene.get("entities"));
  ASSERT_EQ(scene.get("entities")->as_array()->size(), 2u);
  EXPECT_EQ(*scene.get("entities")->as_array()->front().get("name"), Json("floor"));
  // A second reload replaces them rather than adding to them.
  result(c, R"({"cmd":"reload_scene","path":"scenes/two.scene.json"})");
  // While the reload is under way the list may be empty or complete, but an odd count would mean
  // that part of a scene is alive.
  EXPECT_EQ(result(c, R"({"cmd":"entities","with":["SceneId"]})").as_array()->size() % 2, 0u);
  until([&] { app_->frame(window_); },
        [&] { return result(c, R"({"cmd":"entities","with":["SceneId"]})").as_array()->size() == 2; });
  // Two, not four: the entities of the first load were replaced.
  EXPECT_EQ(result(c, R"({"cmd":"entities","with":["SceneId"]})").as_array()->size(), 2u);
}

// ---- queries ----

TEST_F(ChannelTest, GetEntitiesAndComponents) {
  start();
  TestClient c(port());
  result(c, R"({"cmd":"pause"})");
  std::string root = std::to_string(app_->game.root.to_bits());
  std::string child = std::to_string(app_->game.child.to_bits());
  EXPECT_EQ(result(c, R"({"cmd":"get","entity":)" + root + R"(,"component":"Name"})").to_string(),
            R"({"name":"root"})");
  // A component the entity lacks and a name no type has give the same kind of error.
  EXPECT_EQ(error(c, R"({"cmd":"get","entity":)" + root + R"(,"component":"Mesh"})"),
            "the entity has no Mesh");
  EXPECT_EQ(error(c, R"({"cmd":"get","entity":)" + root + R"(,"component":"Nope"})"),
            "the entity has no Nope");
  EXPECT_EQ(error(c, R"({"cmd":"get","entity":null})"), "needs an entity (a number)");
  // Keeps the low 32 bits of the root's number and changes the high ones, so it names no living
  // entity.
  std::string stale = std::to_string(app_->game.root.to_bits() + (1ull << 32));
  EXPECT_EQ(error(c, R"({"cmd":"get","entity":)" + stale + "}"), "no entity " + stale);
  Json all = result(c, R"({"cmd":"get","entity":)" + child + "}");
  EXPECT_NE(all.get("Name"), nullptr);
  EXPECT_EQ(*all.get("Parent")->get("entity"), Json(app_->game.root.to_bits()));

  // An entity must have every component in the list, and the 5, which is no name, is passed over.
  // Of the game's entities only the child has both a Parent and a Name.
  Json listed = result(c, R"({"cmd":"entities","with":["Parent",5,"Name"]})");
  ASSERT_EQ(listed.as_array()->size(), 1u);
  const Json& only = listed.as_array()->front();
  EXPECT_EQ(keys_of(only), "entity,name,parent,components,");
  EXPECT_EQ(*only.get("name"), Json("child"));
  EXPECT_EQ(*only.get("parent"), Json(app_->game.root.to_bits()));
  Json bare = result(c, R"({"cmd":"spawn"})");
  // A plain string in place of a list filters nothing, so even the entity without a Name is
  // listed.
  Json every = result(c, R"({"cmd":"entities","with":"Name"})");
  bool bare_seen = false;
  for (const Json& o : *every.as_array()) {
    if (*o.get("entity") == bare) {
      // An entity without a name or a parent leaves those keys out instead of giving them as null.
      EXPECT_EQ(keys_of(o), "entity,components,");
      bare_seen = true;
    }
  }
  EXPECT_TRUE(bare_seen);

  Json registry = result(c, R"({"cmd":"components"})");
  ASSERT_GE(registry.as_array()->size(), 22u);
  const Json& transform = registry.as_array()->front();
  EXPECT_EQ(keys_of(transform), "name,saved,fields,");
  EXPECT_EQ(*transform.get("name"), Json("Transform"));
  EXPECT_EQ(*transform.get("saved"), Json(true));
  EXPECT_EQ(transform.get("fields")->as_array()->front().to_string(), R"({"name":"position","kind":"Vec3"})");
  // The game registers Drift in its init, after the built-in types, so it comes last, with its
  // fields in the order they are declared.
  EXPECT_EQ(
      registry.as_array()->back().to_string(),
      R"({"name":"Drift","saved":true,"fields":[{"name":"value","kind":"F32"},{"name":"rate","kind":"F32"}]})");
}

TEST_F(ChannelTest, PhysicsQueries) {
  start();
  TestClient c(port());
  std::string root = std::to_string(app_->game.root.to_bits());
  // The root has a Transform but neither a RigidBody nor a Collider, so physics holds nothing for
  // it.
  EXPECT_EQ(error(c, R"({"cmd":"body","entity":)" + root + "}"), "the entity has no body");
  EXPECT_EQ(error(c, R"({"cmd":"body"})"), "needs an entity (a number)");
  EXPECT_EQ(error(c, R"({"cmd":"raycast","dir":[0,-1,0]})"), "needs an origin");
  EXPECT_EQ(error(c, R"({"cmd":"raycast"})"), "needs an origin");
  EXPECT_EQ(error(c, R"({"cmd":"raycast","origin":[0,1,0]})"), "needs a dir");
  // An origin of the wrong length is reported with its count, before the missing dir is.
  EXPECT_TRUE(error(c, R"({"cmd":"raycast","origin":[0,1]})").find("got 2") != std::string::npos);
  // The ray starts 100 up and points away from the ground, so it hits nothing; a miss is a null
  // result and not an error.
  EXPECT_EQ(result(c, R"({"cmd":"raycast","origin":[0,100,0],"dir":[0,1,0],"max":1})"), Json());
  // Numbers that no 32-bit float holds are refused by their field.
  const std::string range = "expected a number within the 32-bit float range, got ";
  const std::string digits = "1000000000000000000000000000000000000000";
  // Both kinds of overflow are tried: 1e39 fits a double but no float and is printed with all its
  // 40 digits, while 1e999 already reads as infinity.
  const struct {
    std::string request;
    std::string error;
  } out_of_range[] = {
      {R"({"cmd":"raycast","origin":[0,1e39,0],"dir":[0,-1,0]})", "origin: " + range + digits},
      {R"({"cmd":"raycast","origin":[0,1,0],"dir":[0,-1e999,0]})", "dir: " + range + "-inf"},
      {R"({"cmd":"raycast","origin":[0,1,0],"dir":[0,-1,0],"max":1e39})", "max: " + range + digits},
      {R"({"cmd":"raycast","origin":[0,1,0],"dir":[0,-1,0],"max":1e999})", "max: " + range + "inf"},
  };
  for (const auto& k : out_of_range) EXPECT_EQ(error(c, k.request), k.error) << k.request;
  Json physics = result(c, R"({"cmd":"physics"})");
  EXPECT_EQ(keys_of(physics), "bodies,awake,pairs,contact_points,step_ms,hash,");
  // The hash is sent as text of 16 characters, not as a JSON number, which as a double could not
  // hold every 64-bit value.
  EXPECT_EQ(physics.get("hash")->as_string()->size(), 16u);
  // An entity that is given but not a number is an error. Leaving it out asks for the contacts of
  // all bodies, as the last check does.
  EXPECT_EQ(error(c, R"({"cmd":"contacts","entity":null})"), "needs an entity (a number)");
  EXPECT_EQ(result(c, R"({"cmd":"contacts","entity":)" + root + "}"), Json::array());
  EXPECT_TRUE(result(c, R"({"cmd":"contacts"})").is_array());
}

TEST_F(ChannelTest, PhysicsQueriesOnTheGamesBodies) {
  start();
  TestClient c(port());
  std::string box = std::to_string(app_->game.box.to_bits());
  std::string ground = std::to_string(app_->game.ground.to_bits());
  // Two seconds of fixed steps: the box falls onto the plane and rests.
  result(c, R"({"cmd":"step","steps":120})");
  // One more round trip, so that steps still pending after the first answer get another frame to
  // run in.
  result(c, R"({"cmd":"state"})");
  Json body = result(c, R"({"cmd":"body","entity":)" + box + "}");
  EXPECT_EQ(keys_of(body), "kind,position,rotation,velocity,angular_velocity,mass,awake,shape,");
  EXPECT_EQ(*body.get("kind"), Json("Dynamic"));
  EXPECT_EQ(*body.get("shape"), Json("Box { half_extents: Vec3 { x: 0.5, y: 0.5, z: 0.5 } }"));
  // The box has half extents of 0.5, so at rest its centre lies 0.5 above the plane. The tolerance
  // leaves room for a slight overlap or a rest of movement.
  EXPECT_NEAR(*(*body.get("position")->as_array())[1].as_number(), 0.5, 0.05);
  // The ground has a Collider but no RigidBody, which makes it a static body with a mass of 0.
  Json plane = result(c, R"({"cmd":"body","entity":)" + ground + "}");
  EXPECT_EQ(*plane.get("kind"), Json("Static"));
  EXPECT_EQ(*plane.get("mass"), Json(0));
  EXPECT_EQ(*plane.get("shape"), Json("Plane"));

  // The direction has length 2 on purpose. The ray goes from 10 down to the top of the box at 1,
  // which is 9 units; a distance counted in lengths of dir would come out as 4.5.
  Json hit = result(c, R"({"cmd":"raycast","origin":[0,10,0],"dir":[0,-2,0]})");
  EXPECT_EQ(keys_of(hit), "entity,point,normal,distance,");
  EXPECT_EQ(*hit.get("entity"), Json(app_->game.box.to_bits()));
  EXPECT_NEAR(*hit.get("distance")->as_number(), 9.0, 0.05);
  // The box is 9 away, beyond the limit of 5, so the ray misses.
  EXPECT_EQ(result(c, R"({"cmd":"raycast","origin":[0,10,0],"dir":[0,-1,0],"max":5})"), Json());

  Json physics = result(c, R"({"cmd":"physics"})");
  // The box and the ground; the root and the child have no bodies.
  EXPECT_EQ(*physics.get("bodies"), Json(2));
  EXPECT_EQ(*physics.get("hash"), Json(ostrel_app::record::hash_text(app_->context.physics.state_hash())));
  Json touching = result(c, R"({"cmd":"contacts","entity":)" + box + "}");
  ASSERT_FALSE(touching.as_array()->empty());
  const Json& first = touching.as_array()->front();
  EXPECT_EQ(keys_of(first), "a,b,point,normal,separation,impulse,");
  // A set, because either body may come first in the contact.
  std::set<double> pair{*first.get("a")->as_number(), *first.get("b")->as_number()};
  EXPECT_EQ(pair, (std::set<double>{static_cast<double>(app_->game.box.to_bits()),
                                    static_cast<double>(app_->game.ground.to_bits())}));
  EXPECT_EQ(result(c, R"({"cmd":"contacts","entity":)" + std::to_string(app_->game.root.to_bits()) + "}"),
            Json::array());
  // The box and the ground are the only pair that can touch, so the unfiltered list is as long as
  // the box's own.
  EXPECT_EQ(result(c, R"({"cmd":"contacts"})").as_array()->size(), touching.as_array()->size());
}

// ---- the inspection objects on a real physics world ----

TEST(Inspect, ShapeTexts) {
  using ostrel_physics::Shape;
  struct Case {
    Shape shape;
    std::string_view text;
  };
  // The number in a hull, mesh or heightfield is just printed, so these shapes need no world that
  // holds such an id. Whole numbers keep their ".0".
  const Case cases[] = {
      {Shape{Shape::Sphere{0.5f}}, "Sphere { radius: 0.5 }"},
      {Shape{Shape::Sphere{2.0f}}, "Sphere { radius: 2.0 }"},
      {Shape{Shape::Box{{0.5f, 0.5f, 0.5f}}}, "Box { half_extents: Vec3 { x: 0.5, y: 0.5, z: 0.5 } }"},
      {Shape{Shape::Capsule{0.25f, 1.0f}}, "Capsule { radius: 0.25, half_height: 1.0 }"},
      {Shape{Shape::Plane{}}, "Plane"},
      {Shape{Shape::Hull{{3}}}, "Hull(HullId(3))"},
      {Shape{Shape::Mesh{{0}}}, "Mesh(TriMeshId(0))"},
      {Shape{Shape::Heightfield{{12}}}, "Heightfield(HeightfieldId(12))"},
  };
  for (const Case& k : cases) EXPECT_EQ(ostrel_app::runner::shape_text(k.shape), k.text);
  struct Number {
    float value;
    std::string_view text;
  };
  // The edges of the plain notation: 0.0001 and 1e15 are written out, 1e-5 and 1e16 switch to an
  // exponent. Negative zero keeps its sign, and 123456.79 is printed with just the digits that
  // identify the float.
  const Number numbers[] = {{0.0f, "0.0"},       {-0.0f, "-0.0"},          {1.0f, "1.0"},
                            {0.1f, "0.1"},       {1e-5f, "1e-5"},          {1.5e-5f, "1.5e-5"},
                            {0.0001f, "0.0001"}, {1e16f, "1e16"},          {1e15f, "1000000000000000.0"},
                            {-2.5f, "-2.5"},     {123456.79f, "123456.79"}};
  for (const Number& n : numbers) EXPECT_EQ(ostrel_app::runner::float_text(n.value), n.text);
}

TEST(Inspect, BodiesAndContacts) {
  ostrel_physics::PhysicsWorld world;
  // A world without bodies still has a hash, and it is the same on every run, so the exact text
  // can be checked.
  EXPECT_EQ(*ostrel_app::runner::physics_json(world).get("hash"), Json("cbf29ce484222325"));
  ostrel_physics::BodyDesc ground;
  ground.shape = ostrel_physics::Shape{ostrel_physics::Shape::Plane{}};
  // The contacts are filtered by this number, so the two bodies get different ones, 7 here and 9
  // for the ball.
  ground.user_data = 7;
  ground.layer = 1;
  ground.mask = 0xFFFFFFFFu;
  ground.friction = 0.5f;
  ostrel_physics::BodyHandle g = world.add_body(ground);
  ostrel_physics::BodyDesc ball;
  ball.shape = ostrel_physics::Shape{ostrel_physics::Shape::Sphere{0.5f}};
  ball.kind = ostrel_physics::BodyKind::Dynamic;
  // With a radius of 0.5 and its centre at 0.45 the ball starts 0.05 deep in the plane, so a
  // contact is there without waiting for a fall.
  ball.position = {0.0f, 0.45f, 0.0f};
  ball.mass = 2.0f;
  ball.gravity_scale = 1.0f;
  ball.user_data = 9;
  ball.layer = 1;
  ball.mask = 0xFFFFFFFFu;
  ball.friction = 0.5f;
  ostrel_physics::BodyHandle b = world.add_body(ball);

  Json plane = *ostrel_app::runner::body_json(world, g);
  EXPECT_EQ(plane.to_string(),
            R"({"kind":"Static","position":[0,0,0],"rotation":[0,0,0,1],"velocity":[0,0,0],)"
            R"("angular_velocity":[0,0,0],"mass":0,"awake":false,"shape":"Plane"})");
  Json sphere = *ostrel_app::runner::body_json(world, b);
  EXPECT_EQ(*sphere.get("kind"), Json("Dynamic"));
  EXPECT_EQ(*sphere.get("mass"), Json(2));
  EXPECT_EQ(*sphere.get("shape"), Json("Sphere { radius: 0.5 }"));
  // No body was added under this handle, and the answer is then empty instead of an error.
  EXPECT_FALSE(ostrel_app::runner::body_json(world, ostrel_physics::BodyHandle{5, 0}).has_value());

  for (int i = 0; i < 3; ++i) world.step(1.0f / 60.0f);
  std::vector<ostrel_app::runner::Contact> contacts = ostrel_app::runner::collect_contacts(world);
  ASSERT_FALSE(contacts.empty());
  Json o = *ostrel_app::runner::contact_json(world, contacts[0], std::nullopt);
  EXPECT_EQ(keys_of(o), "a,b,point,normal,separation,impulse,");
  // The last argument keeps only contacts that involve that user_data: 9 is the ball, 8 belongs to
  // neither body.
  EXPECT_TRUE(ostrel_app::runner::contact_json(world, contacts[0], 9).has_value());
  EXPECT_FALSE(ostrel_app::runner::contact_json(world, contacts[0], 8).has_value());
  // The collected contact outlives the ball. Turning it into JSON has to notice that one of its
  // bodies is gone and give nothing.
  world.remove_body(b);
  EXPECT_FALSE(ostrel_app::runner::contact_json(world, contacts[0], std::nullopt).has_value());
}

}  // namespace
}  // namespace ostrel_app_tests

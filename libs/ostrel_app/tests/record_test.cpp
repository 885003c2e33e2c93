/*
 * Checks how window events, frames and whole recordings turn into JSON and back. The early tests
 * take single events, the frame writer and the hash text one at a time; the later ones feed
 * hand-written recordings to the reader, then carry a built recording through text and back. The
 * writer is held to exact strings, so member order and number formatting count as part of the
 * format. The reader is looser: many malformed members fall back to a default, while a missing dt
 * or a number too large for a float refuses the recording. No state is shared between tests.
 */
#include "ostrel_app/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel_app {
namespace {

using ostrel_json::Json;
using ostrel_platform::Key;
namespace ev = ostrel_platform::win32::events;

// A failed parse marks the test as failed but does not stop it: the caller goes on with a default
// Json. The text is streamed so the failing table row can be told from the others.
Json parse(std::string_view text) {
  auto parsed = ostrel_json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

TEST(Record, EventsRoundTrip) {
  struct Case {
    WindowEvent event;
    std::string_view text;
  };
  // "repeat" appears in the text only when it is true, and a Char is written as the UTF-8 form of
  // its code point: 233 is U+00E9 and becomes the bytes c3 a9. The four-byte row covers a code
  // point beyond 16 bits.
  const Case cases[] = {
      {ev::Key{Key::KeyQ, true, false}, R"({"key":"KeyQ","down":true})"},
      {ev::Key{Key::Space, true, true}, R"({"key":"Space","down":true,"repeat":true})"},
      {ev::Key{Key::ShiftLeft, false, false}, R"({"key":"ShiftLeft","down":false})"},
      {ev::MouseMove{12.5f, -3.0f}, R"({"mouse":[12.5,-3]})"},
      {ev::MouseButton{ostrel_platform::MouseButton::Right, true}, R"({"button":"right","down":true})"},
      {ev::MouseButton{ostrel_platform::MouseButton::Middle, false}, R"({"button":"middle","down":false})"},
      {ev::Wheel{-1.5f}, R"({"wheel":-1.5})"},
      {ev::Char{233}, "{\"text\":\"\xc3\xa9\"}"},
      {ev::Char{0x1F600}, "{\"text\":\"\xf0\x9f\x98\x80\"}"},
      {ev::Focus{false}, R"({"focus":false})"},
  };
  for (const Case& c : cases) {
    Json written = record::event_to_json(c.event);
    EXPECT_EQ(written.to_string(), c.text);
    // Reads the Json value itself, not its text, so a failure here lies in the event reader and
    // not in the parser.
    std::optional<WindowEvent> back = record::event_from_json(written);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.event) << c.text;
  }
  // A recorded close is written but dropped when read.
  Json close = record::event_to_json(ev::Close{});
  EXPECT_EQ(close.to_string(), R"({"close":true})");
  EXPECT_FALSE(record::event_from_json(close).has_value());
}

TEST(Record, EventReaderForms) {
  struct Case {
    std::string_view text;
    std::optional<WindowEvent> event;
  };
  // A member of the wrong type is passed over and another kind may still match: a numeric "key"
  // beside "wheel" gives a Wheel. A "mouse" array with a bad element ends the search instead, so
  // the "wheel" next to it is not used. Flags that are not booleans read as false, array elements
  // past the second are ignored, and only the first character of "text" is taken. -1e-50 is too
  // small for a float and becomes zero, which is accepted, unlike overflow.
  const Case cases[] = {
      {R"({"key":"KeyQ","down":true})", ev::Key{Key::KeyQ, true, false}},
      {R"({"key":"KeyQ","down":"yes","repeat":1})", ev::Key{Key::KeyQ, false, false}},
      {R"({"key":"NoSuchKey","down":true})", std::nullopt},
      {R"({"key":"keyq"})", std::nullopt},
      {R"({"key":5,"wheel":2})", ev::Wheel{2.0f}},
      {R"({"button":"left"})", ev::MouseButton{ostrel_platform::MouseButton::Left, false}},
      {R"({"button":"side","down":true})", std::nullopt},
      {R"({"button":1,"focus":true})", ev::Focus{true}},
      {R"({"mouse":[3]})", std::nullopt},
      {R"({"mouse":[1,"2"],"wheel":1})", std::nullopt},
      {R"({"mouse":[1,2,3]})", ev::MouseMove{1.0f, 2.0f}},
      {R"({"mouse":[3.4028234e38,-1e-50]})", ev::MouseMove{3.4028234e38f, -0.0f}},
      {R"({"mouse":[1e39,2]})", std::nullopt},  // no 32-bit float holds it
      {R"({"mouse":[1,-1e999],"wheel":1})", std::nullopt},
      {R"({"wheel":-3.5e38})", std::nullopt},
      {R"({"wheel":"up","text":"a"})", ev::Char{'a'}},
      {R"({"text":""})", std::nullopt},
      {R"({"text":"ab"})", ev::Char{'a'}},
      {R"({"focus":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"(7)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(record::event_from_json(parse(c.text)), c.event) << c.text;
}

// dt and hash are written even when the hash is 0; the other members appear only once they differ
// from their defaults. Resized has no JSON form of its own and leaves an empty object in the
// events array.
TEST(Record, FrameWriterMembers) {
  FrameRecord plain;
  plain.dt = 0.016;
  plain.hash = 31;
  EXPECT_EQ(plain.to_json().to_string(), R"({"dt":0.016,"hash":"000000000000001f"})");

  FrameRecord busy = plain;
  busy.paused = true;
  busy.scale = 0.5f;
  busy.steps = 3;
  busy.events = {ev::Key{Key::KeyW, true, false}, ev::Resized{}};
  busy.edits = {parse(R"({"id":1,"cmd":"spawn"})")};
  busy.hash = 0;
  EXPECT_EQ(busy.to_json().to_string(),
            R"({"dt":0.016,"paused":true,"scale":0.5,"steps":3,"events":[{"key":"KeyW","down":true},{}],)"
            R"("edits":[{"id":1,"cmd":"spawn"}],"hash":"0000000000000000"})");
}

TEST(Record, HashTexts) {
  EXPECT_EQ(record::hash_text(31), "000000000000001f");
  EXPECT_EQ(record::hash_text(0xcbf29ce484222325ull), "cbf29ce484222325");
  EXPECT_EQ(record::hash_text(~0ull), "ffffffffffffffff");
  struct Case {
    Json value;
    std::uint64_t hash;
  };
  // Reading accepts either case, one leading plus and any number of leading zeros, so the limit is
  // on the value and not on the length: 1 followed by sixteen zeros is 2^64 and no longer fits.
  // Each refused form gives 0, which a caller cannot tell from a stored hash of 0.
  const Case cases[] = {
      {Json("1F"), 31},
      {Json("+1f"), 31},
      {Json("000000000000001f"), 31},
      {Json("FFFFFFFFFFFFFFFF"), ~0ull},
      {Json("0000000000000000000001"), 1},
      {Json("-1f"), 0},
      {Json("0x1f"), 0},
      {Json("+"), 0},
      {Json(""), 0},
      {Json("1g"), 0},
      {Json(" 1f"), 0},
      {Json("10000000000000000"), 0},  // 65 bits
      {Json(31), 0},
      {Json(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(record::read_hash(&c.value), c.hash) << c.value.to_string();
  EXPECT_EQ(record::read_hash(nullptr), 0u);
}

TEST(Record, ReaderErrorsAndDefaults) {
  auto no_dt = record::frames_from_json(parse(R"({"frames":[{"dt":0.016},{"paused":true}]})"));
  ASSERT_FALSE(no_dt.has_value());
  EXPECT_EQ(no_dt.error(), "frame 1: no dt");
  EXPECT_EQ(record::frames_from_json(parse(R"({"frames":[{"dt":"0.1"}]})")).error(), "frame 0: no dt");
  EXPECT_EQ(record::frames_from_json(parse(R"({"frames":[3]})")).error(), "frame 0: no dt");
  // A number that no 32-bit float holds is refused by its field, as the
  // component readers refuse it, not taken as an infinity.
  const std::string range = "expected a number within the 32-bit float range, got ";
  // Each frame here is placed after a valid one, so the errors must name frame 1, and the mouse
  // case follows a good key event to show that events are counted from 0 as well. 1e999 has
  // already become infinity when the reader sees it, hence "inf" in the message.
  const struct {
    const char* frame;
    std::string error;
  } out_of_range[] = {
      {R"({"dt":0,"scale":1e39})", "frame 1: scale: " + range + "1000000000000000000000000000000000000000"},
      {R"({"dt":0,"scale":-1e999})", "frame 1: scale: " + range + "-inf"},
      {R"({"dt":0,"events":[{"key":"KeyA"},{"mouse":[0,3.5e38]}]})",
       "frame 1: event 1: mouse: " + range + "350000000000000000000000000000000000000"},
      {R"({"dt":0,"events":[{"wheel":1e999}]})", "frame 1: event 0: wheel: " + range + "inf"},
  };
  for (const auto& k : out_of_range) {
    auto refused =
        record::frames_from_json(parse(std::string(R"({"frames":[{"dt":0,"scale":2},)") + k.frame + "]}"));
    ASSERT_FALSE(refused.has_value()) << k.frame;
    EXPECT_EQ(refused.error(), k.error);
  }
  // The largest magnitudes a float can take must still pass, in a frame field and in an event
  // nested inside it.
  auto largest = record::frames_from_json(
      parse(R"({"frames":[{"dt":0,"scale":3.4028234e38,"events":[{"wheel":-3.4028234e38}]}]})"));
  ASSERT_TRUE(largest.has_value()) << largest.error();
  EXPECT_EQ((*largest)[0].scale, 3.4028234e38f);
  EXPECT_EQ((*largest)[0].events, (std::vector<WindowEvent>{ev::Wheel{-3.4028234e38f}}));
  // A missing "frames", one that is not an array, and a top level that is not an object all end in
  // the same message.
  for (std::string_view text : {R"({"frames_recorded":3})", R"({"frames":{}})", R"([])", R"("x")"}) {
    auto read = record::frames_from_json(parse(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), "the recording has no frames (ask for it with full: true)");
  }

  // The first frame gives a wrong type or form to every optional member, and none of them refuses
  // the recording. Unknown members beside "frames" do no harm either.
  auto read = record::frames_from_json(parse(
      R"({"fixed_hz":30,"extra":1,"frames":[)"
      R"({"dt":0.02,"paused":1,"scale":"2","steps":3.5,"events":[{"close":true},5,{"key":"KeyA","down":true}],)"
      R"("edits":[{"cmd":"despawn","entity":1},7],"hash":"-1"},)"
      R"({"dt":-1,"steps":-1},{"dt":5,"steps":4294967301},{"dt":0.01,"paused":true,"scale":0.5,"steps":2}]})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 4u);
  const FrameRecord& a = (*read)[0];
  EXPECT_EQ(a.dt, 0.02);
  EXPECT_FALSE(a.paused);
  EXPECT_EQ(a.scale, 1.0f);
  EXPECT_EQ(a.steps, 0u);
  // The close event and the bare 5 are dropped without an error, leaving only the key event.
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0], WindowEvent(ev::Key{Key::KeyA, true, false}));
  // Edits are not filtered as events are: the bare 7 is kept.
  EXPECT_EQ(a.edits.size(), 2u);
  EXPECT_EQ(a.hash, 0u);
  EXPECT_EQ((*read)[1].dt, 0.0);  // a negative dt reads as 0
  EXPECT_EQ((*read)[1].steps, 0u);
  EXPECT_EQ((*read)[2].dt, 0.25);   // a stall is held to what a live frame could give
  EXPECT_EQ((*read)[2].steps, 5u);  // the low 32 bits
  EXPECT_TRUE((*read)[3].paused);
  EXPECT_EQ((*read)[3].scale, 0.5f);
  EXPECT_EQ((*read)[3].steps, 2u);

  // Steps are held to what a live frame can have pending.
  const struct {
    // The low 32 bits are taken first and the limit applied afterwards: 4294967301 above is 2^32 +
    // 5 and reads as 5, not as the limit. 4294977296 is 2^32 + 10000 and gives 10000. In
    // 18446744073709551615 all the low bits are set, so it ends at the limit; rounded to a double
    // it would be 2^64, whose low bits are zero.
    const char* steps;
    std::uint32_t read;
  } steps[] = {{"4294967295", kMaxSingleSteps},
               {"10001", kMaxSingleSteps},
               {"10000", 10000u},
               {"9999", 9999u},
               {"4294977296", 10000u},
               {"18446744073709551615", kMaxSingleSteps}};
  for (const auto& k : steps) {
    auto one =
        record::frames_from_json(parse(std::string(R"({"frames":[{"dt":0,"steps":)") + k.steps + "}]}"));
    ASSERT_TRUE(one.has_value()) << k.steps;
    EXPECT_EQ((*one)[0].steps, k.read) << k.steps;
  }

  // NaN compares false with everything, so it needs a defined result of its own: 0, the same as a
  // negative dt.
  EXPECT_EQ(record::clamp_dt(std::numeric_limits<double>::quiet_NaN()), 0.0);
  EXPECT_EQ(record::clamp_dt(std::numeric_limits<double>::infinity()), 0.25);
  EXPECT_EQ(record::clamp_dt(0.1), 0.1);
}

// recordable_dt may shift a dt by at most 1e-15, and in return the result must survive writing and
// parsing bit for bit. Floats widened to double are included because they carry long decimal
// tails: 0.1f becomes 0.10000000149011612.
TEST(Record, RecordableDtReadsBackExactly) {
  for (double dt : {1.0 / 60.0, 0.25, 0.0, static_cast<double>(0.1f), static_cast<double>(1.0f / 60.0f),
                    0.016666666666666666, 1e-9, static_cast<double>(0.0123f)}) {
    double r = record::recordable_dt(dt);
    EXPECT_LE(std::fabs(r - dt), 1e-15) << dt;
    auto back = ostrel_json::parse(Json(r).to_string());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back->as_number(), r) << dt;
  }
}

TEST(Record, AFullRecordingWritesReadsAndWritesAgainTheSame) {
  Recording recording;
  // Values without an exact short form go through recordable_dt first, since the test later
  // compares dt for equality. 0.25 and 0 are exact in binary and are used as they are.
  double dts[] = {record::recordable_dt(1.0 / 60.0), record::recordable_dt(static_cast<double>(0.1f)), 0.25,
                  0.0, record::recordable_dt(0.0123456789)};
  for (int i = 0; i < 5; ++i) {
    FrameRecord f;
    f.dt = dts[i];
    f.paused = i % 2 == 1;
    f.scale = i == 2 ? 0.25f : 1.0f;
    f.steps = i == 3 ? 7u : 0u;
    if (i == 1) {
      f.events = {ev::Key{Key::KeyD, true, false},
                  ev::MouseMove{1.0f, 2.5f},
                  ev::MouseButton{ostrel_platform::MouseButton::Left, true},
                  ev::Wheel{1.0f},
                  ev::Char{0x4E2D},
                  ev::Focus{true}};
    }
    if (i == 4) {
      // The entity number is 2^60, which a double holds exactly, so the equality check on it
      // further down is sound.
      f.edits = {parse(R"({"id":"e","cmd":"set","entity":1152921504606846976,"component":"Transform",)"
                       R"("value":{"position":[0.1,2,3.25]}})")};
    }
    // The factors 1 to 5 give each frame its own hash without overflowing 64 bits. Each has a
    // leading zero digit, so the padding is exercised too.
    f.hash = 0x0123456789abcdefull * static_cast<std::uint64_t>(i + 1);
    recording.frames.push_back(std::move(f));
  }
  std::string first = record::recording_json(recording, 60.0f, true).to_string();
  auto frames = record::frames_from_json(parse(first));
  ASSERT_TRUE(frames.has_value());
  // Only the frames come back from the reader; the fixed rate has to be passed to recording_json
  // again.
  Recording again{std::move(*frames)};
  EXPECT_EQ(record::recording_json(again, 60.0f, true).to_string(), first);
  // Equal text alone could hide two values that print alike, so dt and hash are also compared
  // directly.
  for (std::size_t i = 0; i < again.frames.size(); ++i) {
    EXPECT_EQ(again.frames[i].dt, recording.frames[i].dt) << i;
    EXPECT_EQ(again.frames[i].hash, recording.frames[i].hash) << i;
  }
  EXPECT_EQ(*again.frames[4].edits[0].get("entity")->as_number(), 1152921504606846976.0);
  // Without the full flag only the rate and the frame count are written, a form the reader refuses
  // for lack of frames. With it, even an empty recording gets a "frames" array.
  EXPECT_EQ(record::recording_json(again, 60.0f, false).to_string(),
            R"({"fixed_hz":60,"frames_recorded":5})");
  EXPECT_EQ(record::recording_json(Recording{}, 30.0f, true).to_string(),
            R"({"fixed_hz":30,"frames_recorded":0,"frames":[]})");
}

}  // namespace
}  // namespace ostrel_app

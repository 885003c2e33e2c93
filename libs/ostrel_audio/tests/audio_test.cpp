/*
 * Runs the audio code from load() and play() to the samples a device receives, with a test device
 * behind the wave-out calls. The fixture gives each test a manual device, an empty log and a
 * directory of its own; a test writes its sounds there, lets the asset pump and update() bring
 * them in, and then looks at slots, requests, voices or the captured stream. The manual device
 * finishes a buffer when the test says so, which makes refills countable. The tests that pick a
 * device running by itself measure its pace instead, within wide bounds.
 */
#include "ostrel_audio/audio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrel_log/log.hpp"
#include "ostrel_test_support/test_window.hpp"
#include "winmm_standin/test.hpp"

namespace ostrel_audio {
namespace {

namespace fs = std::filesystem;
namespace st = winmm_standin::test;
using namespace std::chrono_literals;
using ostrel_math::Vec3;

// Owns its strings, so that a record can be kept and compared after the hook has returned.
struct Logged {
  ostrel_log::LogLevel level;
  std::string target;
  std::string message;
  bool operator==(const Logged&) const = default;
};
// Guards g_log, because the output thread logs too, for instance when it loses its device.
std::mutex g_log_mutex;
std::vector<Logged> g_log;

void collect(const ostrel_log::LogRecord& r) {
  std::lock_guard lock(g_log_mutex);
  g_log.push_back({r.level, std::string(r.target), std::string(r.message)});
}
// Returns a copy, so that tests can walk the records without holding the lock.
std::vector<Logged> logged() {
  std::lock_guard lock(g_log_mutex);
  return g_log;
}

// A 16-bit mono WAV at 48 kHz.
std::string wav_bytes(const std::vector<std::int16_t>& samples, std::uint32_t rate = 48000) {
  std::string b;
  // Appends the low n bytes of v, lowest first, which is the order WAV uses.
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  b += "RIFF";
  // The RIFF size counts what follows it: 4 bytes of WAVE, 24 of format chunk and 8 of data header
  // make 36, plus two bytes a sample.
  put(static_cast<std::uint32_t>(36 + samples.size() * 2), 4);
  b += "WAVEfmt ";
  put(16, 4);
  // The first 1 is the PCM tag, the second the channel count.
  put(1, 2);
  put(1, 2);
  put(rate, 4);
  // Bytes per second and then bytes per frame: one channel of two bytes.
  put(rate * 2, 4);
  put(2, 2);
  put(16, 2);
  b += "data";
  put(static_cast<std::uint32_t>(samples.size() * 2), 4);
  for (std::int16_t s : samples) put(static_cast<std::uint16_t>(s), 2);
  return b;
}

// The wave is laid out for 48000 frames a second, so hz holds for files written at the default
// rate. The amplitude is a share of full scale: 0.5 peaks near 16384.
std::vector<std::int16_t> sine(double hz, double amplitude, std::size_t frames) {
  std::vector<std::int16_t> s(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    s[i] = static_cast<std::int16_t>(std::lround(
        amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0)));
  }
  return s;
}

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st::reset();
    // Chosen before a test creates its Audio, because Audio::create() opens the device at once.
    st::use_device(st::DeviceKind::Manual);
    {
      std::lock_guard lock(g_log_mutex);
      g_log.clear();
    }
    ostrel_log::log::set_hook(&collect);
    // Process id and test name keep test runs that go on side by side out of each other's files.
    root = fs::temp_directory_path() / ("ostrel_audio_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run under the same process id may have left.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  // Each Audio is a local of its test body, so the output thread has been joined before the hook
  // goes and the device is reset.
  void TearDown() override {
    ostrel_log::log::set_hook(nullptr);
    fs::remove_all(root);
    st::reset();
  }

  void write(const std::string& name, const std::string& bytes) {
    // Binary, so that no byte of a sample is translated as a line ending.
    std::ofstream out(root / name, std::ios::binary);
    out << bytes;
  }

  ostrel_render::Renderer renderer() {
    ostrel_platform::win32::Window window(ostrel_test_support::test_window());
    auto r = ostrel_render::Renderer::create(window, 1, false);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return std::move(*r);
  }

  // Asks for the pending sounds, runs the asset pump, and files them.
  void load_sounds(Audio& audio, ostrel_scene::assets::Assets& assets, ostrel_render::Renderer& r) {
    // The first update() asks for the bytes and finds them not there yet, the pump fetches them,
    // and the second update() decodes them. A dt of 0 keeps queued requests from ageing meanwhile.
    audio.update(assets, 0.0f);
    assets.update(world, r);
    audio.update(assets, 0.0f);
  }

  // Completes one buffer on the manual device and waits for its refill.
  void play_one_buffer() {
    // Read before the buffer is completed; a quick refill might otherwise be counted already, and
    // the wait would ask for one write too many.
    std::uint64_t writes = st::counters().writes;
    ASSERT_TRUE(st::complete(1));
    ASSERT_TRUE(st::wait_for_writes(writes + 1, 2s));
  }

  fs::path root;
  ostrel_ecs::World world;
};

TEST_F(AudioTest, ListenerFollowsTheCameraAndKeepsItsRightWhenDegenerate) {
  Audio audio = Audio::create();
  const SharedMixer& mixer = audio.mixer();
  ASSERT_TRUE(mixer);
  EXPECT_FALSE(audio.manual_listener);
  // Copies both vectors under one lock, so they belong together and the comparison runs with the
  // lock released.
  auto listener = [&] {
    auto lock = mixer->lock();
    return std::pair{lock->listener_position, lock->listener_right};
  };

  // Forward (0, 0, -1) crossed with up (0, 1, 0) gives right (1, 0, 0).
  EXPECT_TRUE(Audio::set_listener(mixer, {0, 5, 10}, {0, 5, 0}, {0, 1, 0}));  // along -Z
  EXPECT_EQ(listener(), (std::pair{Vec3{0, 5, 10}, Vec3{1, 0, 0}}));
  // Here forward is (1, 0, 0), and the cross product with up is (0, 0, 1).
  EXPECT_TRUE(Audio::set_listener(mixer, {0, 0, 0}, {3, 0, 0}, {0, 1, 0}));  // along +X
  EXPECT_EQ(listener().second, (Vec3{0, 0, 1}));
  // Target and position coincide, so there is no direction: the call returns false and keeps the
  // old right, but still takes the position.
  EXPECT_FALSE(Audio::set_listener(mixer, {2, 2, 2}, {2, 2, 2}, {0, 1, 0}));
  EXPECT_EQ(listener(), (std::pair{Vec3{2, 2, 2}, Vec3{0, 0, 1}}));
  // Forward is parallel to up and the cross product is zero, with the same outcome.
  EXPECT_FALSE(Audio::set_listener(mixer, {1, 0, 0}, {1, 4, 0}, {0, 1, 0}));  // along up
  EXPECT_EQ(listener(), (std::pair{Vec3{1, 0, 0}, Vec3{0, 0, 1}}));
  // A camera that is not a number moves nothing.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(Audio::set_listener(mixer, {nan, 0, 0}, {0, 0, -1}, {0, 1, 0}));
  EXPECT_EQ(listener(), (std::pair{Vec3{1, 0, 0}, Vec3{0, 0, 1}}));
}

TEST_F(AudioTest, SoundsLoadOnceAndUnusableFilesAreLogged) {
  write("tone.wav", wav_bytes(sine(440, 0.5, 4800)));
  // Present but without a RIFF signature, so it fails in decode(); missing.wav below is not
  // written at all and fails in the assets.
  write("notes.wav", "these are not samples");
  auto r = renderer();
  auto assets = ostrel_scene::assets::Assets::create(root.string(), r);
  Audio audio = Audio::create();
  std::uint32_t tone = audio.load("tone.wav");
  EXPECT_EQ(audio.load("tone.wav"), tone);
  std::uint32_t notes = audio.load("notes.wav");
  std::uint32_t missing = audio.load("missing.wav");
  EXPECT_EQ((std::vector<std::uint32_t>{tone, notes, missing}), (std::vector<std::uint32_t>{0, 1, 2}));

  // This update() merely starts the loads. The pump has to run before the next one can find bytes.
  audio.update(assets, 0.016f);
  EXPECT_TRUE(std::holds_alternative<SoundPending>(audio.slots[tone]));
  assets.update(world, r);
  audio.update(assets, 0.016f);
  ASSERT_TRUE(std::holds_alternative<SoundLoaded>(audio.slots[tone]));
  const Sound& s = *std::get<SoundLoaded>(audio.slots[tone]).sound;
  EXPECT_EQ(s.samples.size(), 4800u);
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_TRUE(std::holds_alternative<SoundFailed>(audio.slots[notes]));
  EXPECT_TRUE(std::holds_alternative<SoundFailed>(audio.slots[missing]));
  // Other libraries may log as well, so records are filtered by target. The file that is not there
  // leaves no record under these targets; the undecodable one leaves exactly one.
  std::vector<Logged> mine;
  for (const Logged& l : logged()) {
    if (l.target.starts_with("ostrel_audio")) mine.push_back(l);
  }
  EXPECT_EQ(
      mine,
      (std::vector<Logged>{{ostrel_log::LogLevel::Error, "ostrel_audio", "notes.wav: not a WAV file"}}));
}

TEST_F(AudioTest, RequestsWaitForTheirSoundWithinLimits) {
  write("tone.wav", wav_bytes(sine(440, 0.5, 4800)));
  // The signature makes decode() refuse the bytes, so the slot fails once they arrive.
  write("bad.wav", "OggS....");
  auto r = renderer();
  auto assets = ostrel_scene::assets::Assets::create(root.string(), r);
  Audio audio = Audio::create();
  ASSERT_TRUE(audio.has_output());
  std::uint32_t tone = audio.load("tone.wav");
  std::uint32_t bad = audio.load("bad.wav");
  auto once = audio.play(tone, {});
  auto looping = audio.play(tone, {.looping = true});
  auto doomed = audio.play(bad, {.looping = true});
  ASSERT_TRUE(once && looping && doomed);
  EXPECT_NE(*once, *looping);
  // play() would refuse this index. Pushing the request directly reaches the bounds check in
  // update(), which drops it on the first pass and leaves three.
  audio.requests.push_back(PlayRequest{.id = 99, .sound = 7});  // past the table

  // The pump has not run, so the slots stay pending and just the waiting times grow: 0.1, then
  // 0.2.
  audio.update(assets, 0.1f);
  audio.update(assets, 0.1f);
  ASSERT_EQ(audio.requests.size(), 3u);
  EXPECT_EQ(audio.requests[0].id, *once);
  EXPECT_FLOAT_EQ(audio.requests[0].waited, 0.2f);
  audio.update(assets, 0.1f);  // 0.3 is not below 0.3
  ASSERT_EQ(audio.requests.size(), 2u);
  EXPECT_EQ(audio.requests[0].id, *looping);
  // Another second of waiting, far past the limit that removed the one-shot.
  for (int i = 0; i < 10; ++i) audio.update(assets, 0.1f);
  EXPECT_EQ(audio.requests.size(), 2u);  // looping ones wait as long as it takes

  // Now both sounds resolve in one go: tone.wav loads and bad.wav fails.
  assets.update(world, r);
  audio.update(assets, 0.1f);
  EXPECT_TRUE(audio.requests.empty());  // one became a voice, the failed one was dropped
  auto lock = audio.mixer()->lock();
  ASSERT_EQ(lock->voices.size(), 1u);
  const Voice& v = lock->voices[0];
  EXPECT_EQ(v.id, *looping);
  EXPECT_TRUE(v.looping);
  EXPECT_EQ(v.cursor, 0.0);
  EXPECT_EQ(v.fade, 1.0f);
  // Pan 0 gives the angle pi / 4, where cos and sin times sqrt(2) are 1; at full volumes both
  // gains are exactly 1, which the double arithmetic in voice_gains() provides for.
  EXPECT_EQ(v.gain_left, 1.0f);
  EXPECT_EQ(v.gain_right, 1.0f);
}

TEST_F(AudioTest, PlayRefusesNumbersThatAreNotFinite) {
  Audio audio = Audio::create();
  std::uint32_t id = audio.load("a.wav");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each case spoils one field, so the message shows which check caught it.
  struct Case {
    PlayParams params;
    std::string message;
  };
  const Case cases[] = {
      {{.volume = nan}, "play: volume is not a finite number"},
      {{.pitch = inf}, "play: pitch is not a finite number"},
      {{.pan = -inf}, "play: pan is not a finite number"},
      {{.ref_distance = nan}, "play: ref_distance is not a finite number"},
      {{.max_distance = inf}, "play: max_distance is not a finite number"},
      {{.fade_in = nan}, "play: fade_in is not a finite number"},
      {{.kind = VoiceKind::Positional, .position = {0, nan, 0}}, "play: position is not a finite point"},
      {{.bus = 4}, "play: bus 4 does not exist (0 to 3)"},
  };
  for (const Case& c : cases) {
    auto r = audio.play(id, c.params);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // One sound was loaded, so index 0 is the sole valid one.
  EXPECT_EQ(audio.play(5, {}).error(), "play: sound 5 was never loaded");
  // A refusal must leave nothing behind in the queue.
  EXPECT_TRUE(audio.requests.empty());
  // Finite but out of range: mix() later raises the pitch of 0 to 0.05, and voice_gains() cuts the
  // pan of 9 to 1.
  EXPECT_TRUE(audio.play(id, {.pitch = 0, .pan = 9, .bus = 3}));  // limited when mixed
}

TEST_F(AudioTest, StopFadeAndVolumesActOnTheMixer) {
  write("tone.wav", wav_bytes(sine(440, 0.5, 48000)));
  auto r = renderer();
  auto assets = ostrel_scene::assets::Assets::create(root.string(), r);
  Audio audio = Audio::create();
  std::uint32_t tone = audio.load("tone.wav");
  load_sounds(audio, assets, r);
  std::uint64_t a = *audio.play(tone, {.looping = true});
  std::uint64_t b = *audio.play(tone, {.looping = true, .bus = 1});
  // The pump does not run after this load, so the slot stays pending and the request is still in
  // the queue when stop() looks for it.
  std::uint64_t queued = *audio.play(audio.load("later.wav"), {.looping = true});
  // Makes voices of a and b, in that order, so they are voices[0] and voices[1] below.
  audio.update(assets, 0);
  EXPECT_TRUE(audio.fade_out(a, 0.5f));
  EXPECT_TRUE(audio.stop(queued));
  EXPECT_TRUE(audio.requests.empty());
  // An id that belongs to neither a request nor a voice.
  EXPECT_FALSE(audio.stop(12345));
  audio.set_bus_volume(1, 0.5f);
  // This call and the next must leave no trace: NaN is ignored, and so is a bus past 3. The array
  // checked below shows 0.5 on bus 1 and 1 elsewhere.
  audio.set_bus_volume(1, std::numeric_limits<float>::quiet_NaN());
  audio.set_bus_volume(9, 0.1f);
  // Negative volumes are raised to 0, not ignored.
  audio.set_master_volume(-3);
  {
    auto lock = audio.mixer()->lock();
    ASSERT_EQ(lock->voices.size(), 2u);
    EXPECT_EQ(lock->voices[0].fade_target, 0.0f);
    // 1 / 0.5 s makes a speed of 2 per second.
    EXPECT_FLOAT_EQ(lock->voices[0].fade_speed, 2.0f);
    EXPECT_TRUE(lock->voices[0].stop_when_faded);
    EXPECT_EQ(lock->bus_volumes, (std::array<float, 4>{1, 0.5f, 1, 1}));
    EXPECT_EQ(lock->master_volume, 0.0f);
  }
  EXPECT_TRUE(audio.stop(b));
  auto lock = audio.mixer()->lock();
  // The voice is marked but still listed; mix() is what erases it, and this test completes no
  // buffer that would call for a refill.
  EXPECT_TRUE(lock->voices[1].finished);
}

TEST_F(AudioTest, WithoutADeviceTheRunIsSilentAndVoicesDoNotPileUp) {
  write("tone.wav", wav_bytes(sine(440, 0.5, 480)));
  auto r = renderer();
  auto assets = ostrel_scene::assets::Assets::create(root.string(), r);
  struct Case {
    st::Faults faults;
    std::string message;
  };
  const Case cases[] = {
      {{.open_error = MMSYSERR_BADDEVICEID}, "no sound: no sound device (waveOutOpen error 2)"},
      {{.event_creation_fails = true}, "no sound: could not make an event"},
  };
  for (const Case& c : cases) {
    {
      // Cleared for each case, so that the log holds this case's warning alone.
      std::lock_guard lock(g_log_mutex);
      g_log.clear();
    }
    // Set before Audio::create(), as that is where the event is made and the device opened.
    st::set_faults(c.faults);
    Audio audio = Audio::create();
    EXPECT_FALSE(audio.has_output());
    EXPECT_EQ(logged(), (std::vector<Logged>{{ostrel_log::LogLevel::Warn, "ostrel_audio::win", c.message}}));
    std::uint32_t tone = audio.load("tone.wav");
    load_sounds(audio, assets, r);
    ASSERT_TRUE(audio.play(tone, {}));
    audio.update(assets, 0.1f);
    EXPECT_TRUE(std::holds_alternative<SoundLoaded>(audio.slots[tone]));
    // The sound loads as usual, but the request is dropped without becoming a voice.
    EXPECT_TRUE(audio.requests.empty());
    EXPECT_TRUE(audio.mixer()->lock()->voices.empty());
  }
  // The event is closed when the device does not open.
  std::vector<std::string> calls = st::calls();
  // The first three calls belong to the first case, in which waveOutOpen fails.
  EXPECT_EQ(calls[0], "CreateEventW");
  EXPECT_EQ(calls[1], "waveOutOpen");
  EXPECT_EQ(calls[2], "CloseHandle");
}

TEST_F(AudioTest, OutputThreadKeepsSixBuffersQueuedAndClosesInOrder) {
  {
    // In a scope of its own, so that the closing calls have been recorded by the time the list is
    // read.
    Audio audio = Audio::create();
    ASSERT_TRUE(audio.has_output());
    EXPECT_EQ(st::opened_device(), "manual");
    // The headers start out marked done, so the first pass writes all six unasked.
    ASSERT_TRUE(st::wait_for_writes(6, 2s));
    std::this_thread::sleep_for(50ms);  // nothing more until the device hands one back
    EXPECT_EQ(st::counters().writes, 6u);
    EXPECT_EQ(st::queued(), 6u);
    for (int i = 0; i < 10; ++i) play_one_buffer();
    // Six first fills and ten refills.
    EXPECT_EQ(st::counters().writes, 16u);
    EXPECT_EQ(st::queued(), 6u);
    // Three buffers come back together and all must be refilled, even if their signals merge into
    // one: 16 + 3 = 19.
    ASSERT_TRUE(st::complete(3));
    ASSERT_TRUE(st::wait_for_writes(19, 2s));
  }
  std::vector<std::string> calls = st::calls();
  // One event, one open and six prepared headers make eight calls.
  std::vector<std::string> head(calls.begin(), calls.begin() + 8);
  EXPECT_EQ(head,
            (std::vector<std::string>{"CreateEventW", "waveOutOpen", "waveOutPrepareHeader",
                                      "waveOutPrepareHeader", "waveOutPrepareHeader", "waveOutPrepareHeader",
                                      "waveOutPrepareHeader", "waveOutPrepareHeader"}));
  // Nine calls: the reset, six headers unprepared, the device closed and last the event, which the
  // device signals while it is open.
  std::vector<std::string> tail(calls.end() - 9, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"waveOutReset", "waveOutUnprepareHeader",
                                            "waveOutUnprepareHeader", "waveOutUnprepareHeader",
                                            "waveOutUnprepareHeader", "waveOutUnprepareHeader",
                                            "waveOutUnprepareHeader", "waveOutClose", "CloseHandle"}));
  EXPECT_EQ(st::queued(), 0u);
}

TEST_F(AudioTest, APlayedToneReachesTheDeviceAtItsFrequencyAndLevel) {
  write("tone.wav", wav_bytes(sine(1000, 0.5, 48000)));
  auto r = renderer();
  auto assets = ostrel_scene::assets::Assets::create(root.string(), r);
  Audio audio = Audio::create();
  // Waits until the six silent buffers are written, so that the voice cannot slip into one of them
  // and the sound starts at a known place.
  ASSERT_TRUE(st::wait_for_writes(6, 2s));
  std::uint32_t tone = audio.load("tone.wav");
  load_sounds(audio, assets, r);
  ASSERT_TRUE(audio.play(tone, {.pan = -1}));
  audio.update(assets, 0.016f);
  for (int i = 0; i < 30; ++i) play_one_buffer();

  std::vector<std::int16_t> stream = st::captured();
  // The stream holds the completed buffers, 1024 samples each for 512 stereo frames, and not the
  // six still queued.
  ASSERT_EQ(stream.size(), 30u * 1024u);
  // The first six buffers were mixed before the voice started.
  std::size_t first = 6 * 1024;
  for (std::size_t i = 0; i < first; ++i) ASSERT_EQ(stream[i], 0) << i;
  int peak = 0, right_peak = 0, crossings = 0;
  // Steps by two to stay on the left channel, with the right one at i + 1.
  for (std::size_t i = first; i + 2 < stream.size(); i += 2) {
    peak = std::max(peak, std::abs(static_cast<int>(stream[i])));
    right_peak = std::max(right_peak, std::abs(static_cast<int>(stream[i + 1])));
    if ((stream[i] < 0) != (stream[i + 2] < 0)) ++crossings;
  }
  double seconds = static_cast<double>((stream.size() - first) / 2) / 48000.0;
  // A sine crosses zero twice a cycle. The 24 sounding buffers last 0.256 s, which makes about 512
  // crossings at 1000 Hz.
  EXPECT_NEAR(crossings / 2.0 / seconds, 1000.0, 10.0);
  // Hard left: sqrt(2) x 0.5 of full scale, under the soft-clip knee.
  EXPECT_NEAR(peak, 0.5 * std::numbers::sqrt2 * 32767, 40);
  // Pan -1 gives the angle 0, whose sine is 0, so the right channel is exactly silent.
  EXPECT_EQ(right_peak, 0);
}

TEST_F(AudioTest, AFailedMarkOnTheLockGivesSilenceAndTheMainThreadGoesOn) {
  // A constant level rather than a tone, so that every sounding sample differs from 0 and silence
  // cannot be mistaken for a zero crossing.
  write("tone.wav", wav_bytes(std::vector<std::int16_t>(48000, 12000)));
  auto r = renderer();
  auto assets = ostrel_scene::assets::Assets::create(root.string(), r);
  Audio audio = Audio::create();
  std::uint32_t tone = audio.load("tone.wav");
  load_sounds(audio, assets, r);
  ASSERT_TRUE(audio.play(tone, {.looping = true}));
  audio.update(assets, 0);
  // The buffers filled first must be out before the count of seven below holds.
  ASSERT_TRUE(st::wait_for_writes(6, 2s));
  for (int i = 0; i < 7; ++i) play_one_buffer();  // six silent, then sound
  EXPECT_NE(st::captured().back(), 0);

  try {
    // The exception leaves this block while the lock is held, and that sets the failed mark
    // checked below.
    auto lock = audio.mixer()->lock();
    lock->master_volume = 0.5f;
    throw std::runtime_error("failed while mixing");
  } catch (const std::runtime_error&) {}
  EXPECT_TRUE(audio.mixer()->lock().failed());
  // The mark silences the output, yet set_listener() does not look at it and goes on writing to
  // the mixer.
  EXPECT_TRUE(Audio::set_listener(audio.mixer(), {1, 2, 3}, {1, 2, 0}, {0, 1, 0}));
  EXPECT_EQ(audio.mixer()->lock()->listener_position, (Vec3{1, 2, 3}));

  std::size_t before = st::captured().size();
  // Six to play out what was queued before the mark, and six more that were mixed after it.
  for (int i = 0; i < 12; ++i) play_one_buffer();
  std::vector<std::int16_t> stream = st::captured();
  // The six buffers queued before the mark still play; every refill after it is silent.
  std::size_t silent_from = before + 6 * 1024;
  // The first sample completed after the mark still sounds, because its buffer was mixed earlier.
  EXPECT_NE(stream[before], 0);
  for (std::size_t i = silent_from; i < stream.size(); ++i) ASSERT_EQ(stream[i], 0) << i;
}

TEST_F(AudioTest, ALostDeviceIdlesWithoutSpinningAndStopsCleanly) {
  // Eight writes succeed, the six first fills and two refills, before the error sets in.
  st::set_faults({.writes_before_failure = 8, .write_error = MMSYSERR_NODRIVER});
  // Declared outside the scope below, so that the time its closing brace takes to stop the thread
  // is measured.
  auto stopped = std::chrono::steady_clock::now();
  {
    Audio audio = Audio::create();
    ASSERT_TRUE(st::wait_for_writes(6, 2s));
    ASSERT_TRUE(st::complete(6));  // two refills are taken, four fail
    ASSERT_TRUE(st::wait_for_writes(8, 2s));
    st::Counters at_loss = st::counters();
    std::this_thread::sleep_for(300ms);
    st::Counters later = st::counters();
    // A buffer whose write failed has lost its done flag and is not tried again, so the count
    // stays at eight.
    EXPECT_EQ(later.writes, 8u);
    // Waits of 20 ms each: about 15 in 300 ms, not thousands.
    EXPECT_LE(later.waits - at_loss.waits, 30u);
    // With nothing handed back there is no signal, so the waits have to end by their timeout.
    EXPECT_GE(later.timeouts - at_loss.timeouts, 5u);
    stopped = std::chrono::steady_clock::now();
  }
  // Stopping costs at most the rest of one 20 ms wait and the closing calls, so a second leaves
  // ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  std::vector<Logged> warnings;
  for (const Logged& l : logged()) {
    if (l.target == "ostrel_audio::win") warnings.push_back(l);
  }
  // Four writes failed but one warning was logged, as the output thread reports the loss once.
  EXPECT_EQ(warnings,
            (std::vector<Logged>{{ostrel_log::LogLevel::Warn, "ostrel_audio::win",
                                  "no sound: the device stopped taking sound (waveOutWrite error 6)"}}));
  EXPECT_EQ(st::calls().back(), "CloseHandle");
}

// Through ALSA's file plugin (its slave is ALSA's null device), the sound a
// voice plays reaches ALSA as the device's 16-bit stream.
TEST_F(AudioTest, APlayedToneReachesAlsa) {
  fs::path out = root / "alsa.raw";
  // Replaces the manual device chosen in SetUp, and has to come before Audio::create().
  st::use_device(st::DeviceKind::Alsa, "file:'" + out.string() + "',raw");
  write("tone.wav", wav_bytes(sine(1000, 0.25, 24000)));
  auto r = renderer();
  auto assets = ostrel_scene::assets::Assets::create(root.string(), r);
  {
    // Leaving this scope closes the device, so the file is complete before it is read.
    Audio audio = Audio::create();
    ASSERT_TRUE(audio.has_output());
    // rfind from position 0 tests the prefix; the rest of the name depends on the temporary path.
    EXPECT_EQ(st::opened_device().rfind("alsa:file:", 0), 0u);
    std::uint32_t tone = audio.load("tone.wav");
    load_sounds(audio, assets, r);
    ASSERT_TRUE(audio.play(tone, {}));
    audio.update(assets, 0.016f);
    // Played at its real pace: wait for the voice to end, then for the six
    // buffers queued by then to play out (closing drops what is queued).
    for (int i = 0; i < 200 && !audio.mixer()->lock()->voices.empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(audio.mixer()->lock()->voices.empty());
    const std::uint64_t queued_by = st::counters().writes;
    for (int i = 0; i < 200 && st::counters().completed < queued_by; ++i) std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(out, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* samples = reinterpret_cast<const std::int16_t*>(bytes.data());
  const std::size_t count = bytes.size() / 2;
  int peak = 0, crossings = 0;
  // Starting at opposite ends makes a silent file fail the ASSERT_LT below.
  std::size_t first = count, last = 0;
  for (std::size_t i = 0; i + 2 < count; i += 2) {
    // The comma puts both assignments under the if: first keeps the lowest sounding index and last
    // the highest.
    if (samples[i] != 0) first = std::min(first, i), last = i;
    peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    if ((samples[i] < 0) != (samples[i + 2] < 0)) ++crossings;
  }
  ASSERT_LT(first, last);
  // The indices count samples, so halving gives frames: 24000 frames at 48 kHz last 0.5 s.
  EXPECT_NEAR(static_cast<double>(last - first) / 2 / 48000.0, 0.5, 0.01);  // the whole sound
  EXPECT_NEAR(crossings / 2.0 / 0.5, 1000.0, 10.0);
  // An unpanned voice has a gain of 1 on each side, so the file's own peak comes through.
  EXPECT_NEAR(peak, 0.25 * 32767, 20);
}

// Linux lists the process's threads under /proc/self/task, each with its name in comm. A thread
// that ends during the walk reads as an empty name and is not counted.
int threads_named(const std::string& wanted) {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == wanted;
  }
  return n;
}

// ALSA's null device takes sound as fast as it comes; the output thread
// still writes only as fast as the sound plays (about 94 buffers a second),
// and it is the one thread named "ostrel audio" whichever device it opens.
TEST_F(AudioTest, ADeviceThatNeverBlocksIsFedAtThePaceOfTheSound) {
  struct Case {
    st::DeviceKind kind;
    const char* alsa_name;
    const char* opened;
  };
  const Case cases[] = {
      {st::DeviceKind::Alsa, "null", "alsa:null"},
      {st::DeviceKind::Null, "default", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opened);
    // The previous case's Audio ended with the loop body, so no thread is running while the device
    // is reset and replaced.
    st::reset();
    st::use_device(c.kind, c.alsa_name);
    Audio audio = Audio::create();
    ASSERT_TRUE(audio.has_output());
    EXPECT_EQ(st::opened_device(), c.opened);
    // Exactly one also shows that the thread of the previous case is gone.
    EXPECT_EQ(threads_named("ostrel audio"), 1);
    // Lets the burst of six first fills pass, so that the steady pace is measured.
    std::this_thread::sleep_for(100ms);
    st::Counters start = st::counters();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    st::Counters end = st::counters();
    // Measured rather than assumed, as a sleep may last longer than asked. At 48000 / 512 the
    // sound needs 93.75 buffers a second.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Generous bounds: CI runs many tests at once.
    EXPECT_NEAR(static_cast<double>(end.writes - start.writes) / seconds, 93.75, 30.0);
    // One wait per buffer makes about 94 a second, and timeouts of 20 ms could add at most 50.
    EXPECT_LT(static_cast<double>(end.waits - start.waits) / seconds, 160.0);  // no busy loop
  }
}

// The silent real-time device: one wake-up per 512-frame buffer, about 94 a
// second, and the thread is named.
TEST_F(AudioTest, OnTheRealTimeDeviceTheThreadWakesOncePerBuffer) {
  st::use_device(st::DeviceKind::Null);
  Audio audio = Audio::create();
  ASSERT_TRUE(audio.has_output());
  EXPECT_EQ(st::opened_device(), "null");
  bool named = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == "ostrel audio";
  }
  EXPECT_TRUE(named);
  // Leaves the first fills out of the measurement.
  std::this_thread::sleep_for(200ms);
  st::Counters start = st::counters();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  st::Counters end = st::counters();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Counts the waits ended by the device's signal; waits below counts the timeouts as well.
  double wakes = static_cast<double>(end.signalled - start.signalled) / seconds;
  double waits = static_cast<double>(end.waits - start.waits) / seconds;
  // Generous bounds: CI runs many tests at once.
  EXPECT_GT(wakes, 55.0);
  // More than this would mean signals without a buffer behind them.
  EXPECT_LT(wakes, 125.0);
  EXPECT_LT(waits, 160.0);  // no busy loop
  EXPECT_NEAR(static_cast<double>(end.completed - start.completed) / seconds, 93.75, 25.0);
}

}  // namespace
}  // namespace ostrel_audio

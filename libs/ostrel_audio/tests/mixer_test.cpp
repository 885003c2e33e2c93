/*
 * Plays voices through a Mixer without an audio device and compares the floats it writes with
 * values worked out by hand. Each test pushes voices straight into the mixer's voice list and
 * calls mix on an interleaved left/right buffer, where a 16-bit sample counts as sample / 32768.
 * The mixer keeps cursor, gains and fade in the voice between calls, so tests inspect them after a
 * mix or mix twice to see them carried on. Voices that end are taken out of the list by mix
 * itself, so an index into it holds only until the next call.
 */
#include "ostrel_audio/mixer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <vector>

#include "ostrel_test_support/counting_new.hpp"

namespace ostrel_audio {
namespace {

namespace heap = ostrel_test_support::heap;

std::shared_ptr<const Sound> sound(std::vector<std::int16_t> samples, std::uint32_t rate = 48000,
                                   std::uint16_t channels = 1) {
  return std::make_shared<const Sound>(Sound{std::move(samples), rate, channels});
}

// Fills the stored gains from voice_gains, so the first buffer starts at its target instead of
// ramping towards it. The mixer's master and bus volumes must be set before the call, and changing
// the volume afterwards brings the ramp back.
Voice voice(std::shared_ptr<const Sound> s, const Mixer& m) {
  Voice v;
  v.sound = std::move(s);
  StereoGains g = m.voice_gains(v);
  v.gain_left = g.left;
  v.gain_right = g.right;
  return v;
}

// With the default scale the values climb from -10000 in steps of 7 and start again near the
// bottom at index 2858, where 20006 % 20000 leaves 6. Neighbouring samples therefore differ, and a
// read that is off by one frame shows.
std::vector<std::int16_t> ramp(std::size_t n, int scale = 7) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>((static_cast<int>(i) * scale) % 20000 - 10000);
  return s;
}

TEST(Mixer, AMonoSoundAt48kHzComesOutAsItIs) {
  Mixer m;
  auto s = sound(ramp(2000));
  m.voices.push_back(voice(s, m));
  std::vector<float> out(2 * 512);
  m.mix(out);
  for (std::size_t k = 0; k < 512; ++k) {
    // Exact equality can be asked for because the step is one whole frame and the centre gain is
    // 1. The ramp also peaks near 10000 / 32768 = 0.305, below the 0.8 up to which soft_clip
    // returns its input.
    float expected = static_cast<float>(s->samples[k]) / 32768.0f;
    ASSERT_EQ(out[2 * k], expected) << k;
    ASSERT_EQ(out[2 * k + 1], expected) << k;
  }
  EXPECT_EQ(m.voices[0].cursor, 512.0);

  // A stereo sound keeps its sides.
  Mixer st;
  st.voices.push_back(voice(sound({1000, -2000, 3000, -4000}, 48000, 2), st));
  std::vector<float> two(4);
  // Two output frames use up both stereo frames, and the voice leaves in this same call, not at
  // the start of the next.
  st.mix(two);
  EXPECT_EQ(two, (std::vector<float>{1000 / 32768.0f, -2000 / 32768.0f, 3000 / 32768.0f, -4000 / 32768.0f}));
  EXPECT_TRUE(st.voices.empty());  // it reached its end
}

TEST(Mixer, ResamplesByTheRatioOfRates) {
  struct Case {
    std::uint32_t rate;
    double step;
  };
  for (Case c : {Case{24000, 0.5}, Case{44100, 44100.0 / 48000.0}, Case{96000, 2.0}}) {
    Mixer m;
    auto s = sound(ramp(4000, 13), c.rate);
    m.voices.push_back(voice(s, m));
    std::vector<float> out(2 * 256);
    m.mix(out);
    for (std::size_t k = 0; k < 256; ++k) {
      // At 44100 Hz the step is 0.91875, so frame 10 sits at cursor 9.1875 and takes 0.1875 of the
      // way from sample 9 to sample 10.
      double cursor = c.step * static_cast<double>(k);
      auto i0 = static_cast<std::size_t>(cursor);
      float frac = static_cast<float>(cursor - static_cast<double>(i0));
      float a = s->samples[i0] / 32768.0f, b = s->samples[i0 + 1] / 32768.0f;
      ASSERT_NEAR(out[2 * k], a + (b - a) * frac, 1e-6f) << c.rate << " frame " << k;
    }
    EXPECT_NEAR(m.voices[0].cursor, c.step * 256, 1e-9) << c.rate;
  }
}

TEST(Mixer, PitchIsLimitedToAFortiethAndEightTimes) {
  // Zero and negative pitch end at the lower limit of 0.05, so a voice still moves forward. Over
  // 100 frames the cursor reaches 800 at the upper limit and 5 at the lower one.
  for (auto [pitch, step] :
       {std::pair{100.0f, 8.0}, std::pair{0.0f, 0.05}, std::pair{-3.0f, 0.05}, std::pair{2.0f, 2.0}}) {
    Mixer m;
    Voice v = voice(sound(ramp(100000)), m);
    v.pitch = pitch;
    m.voices.push_back(v);
    std::vector<float> out(2 * 100);
    m.mix(out);
    EXPECT_NEAR(m.voices[0].cursor, step * 100, 1e-5) << pitch;
  }
}

TEST(Mixer, GainLaw) {
  // Pan p gives cos and sin of (p + 1) * pi / 4, both times the root of 2. The centre comes out at
  // 1 on each side, and a hard pan at 1.414 on one side and 0 on the other.
  const float r2 = std::numbers::sqrt2_v<float>;
  struct Case {
    const char* what;
    VoiceKind kind;
    ostrel_math::Vec3 position;
    float volume, pan, bus_volume, master;
    float left, right;
  };
  // Listener at the origin facing -Z, right +X; ref 2, max 40.
  const Case cases[] = {
      {"centre", VoiceKind::Plain, {}, 1, 0, 1, 1, 1, 1},
      {"hard left", VoiceKind::Plain, {}, 1, -1, 1, 1, r2, 0},
      {"hard right", VoiceKind::Plain, {}, 1, 1, 1, 1, 0, r2},
      {"pan clamped", VoiceKind::Plain, {}, 1, -7, 1, 1, r2, 0},
      {"negative volume", VoiceKind::Plain, {}, -2, 0, 1, 1, 0, 0},
      {"bus and master", VoiceKind::Plain, {}, 0.5f, 0, 0.5f, 2, 0.5f, 0.5f},
      {"inside ref", VoiceKind::Positional, {0, 0, -1}, 1, 0, 1, 1, 1, 1},
      {"twice ref", VoiceKind::Positional, {0, 0, -4}, 1, 0, 1, 1, 0.5f, 0.5f},
      {"at max", VoiceKind::Positional, {0, 0, -40}, 1, 0, 1, 1, 0, 0},
      {"beyond max", VoiceKind::Positional, {0, 0, -80}, 1, 0, 1, 1, 0, 0},
      // 35 of 40: 2/35 from distance, (40 - 35) / 10 from the last quarter.
      {"last quarter", VoiceKind::Positional, {0, 0, -35}, 1, 0, 1, 1, 2.0f / 35 * 0.5f, 2.0f / 35 * 0.5f},
      {"at the listener keeps its pan", VoiceKind::Positional, {}, 1, -1, 1, 1, r2, 0},
  };
  for (const Case& c : cases) {
    Mixer m;
    // The voice below is put on this same bus, otherwise the bus volume would not reach its gains.
    // In the bus and master row 0.5 * 0.5 * 2 gives 0.5.
    m.bus_volumes[2] = c.bus_volume;
    m.master_volume = c.master;
    Voice v;
    v.kind = c.kind;
    v.position = c.position;
    v.volume = c.volume;
    v.pan = c.pan;
    v.bus = 2;
    v.ref_distance = 2;
    v.max_distance = 40;
    StereoGains g = m.voice_gains(v);
    EXPECT_NEAR(g.left, c.left, 1e-6f) << c.what;
    EXPECT_NEAR(g.right, c.right, 1e-6f) << c.what;
  }
  // To the listener's right the pan follows: 0.8 of the way at 90 degrees.
  Mixer m;
  // Moving the listener too shows that only the offset counts. The distance is 1, inside the
  // reference distance, so no falloff mixes into the pan: left is about 0.221 and right about
  // 1.397.
  m.listener_position = {10, 0, 0};
  Voice v;
  v.kind = VoiceKind::Positional;
  v.position = {11, 0, 0};
  v.ref_distance = 2;
  v.max_distance = 40;
  StereoGains g = m.voice_gains(v);
  float a = 1.8f * std::numbers::pi_v<float> / 4;
  EXPECT_NEAR(g.left, std::cos(a) * r2, 1e-6f);
  EXPECT_NEAR(g.right, std::min(std::sin(a) * r2, 1.5f), 1e-6f);
}

// A voice whose gains cannot be numbers is silent; the others play on.
TEST(Mixer, AVoiceWithGainsPastTheFloatRangeIsSilentAndTheOthersPlay) {
  const float big = std::numeric_limits<float>::max();
  struct Case {
    const char* what;
    VoiceKind kind;
    ostrel_math::Vec3 position;
    float volume;
    float master;
  };
  // The first row overflows when squared, as 1e40 is past the float maximum of about 3.4e38. The
  // second becomes infinite when multiplied by 4.
  const Case cases[] = {
      {"far past the float range", VoiceKind::Positional, {1e20f, 0, 0}, 1, 1},
      {"volume times master overflows", VoiceKind::Plain, {}, big, 4},
      {"volume not a number", VoiceKind::Plain, {}, std::numeric_limits<float>::quiet_NaN(), 1},
  };
  for (const Case& c : cases) {
    Mixer m;
    m.master_volume = c.master;
    // Zero samples do not hide a bad gain, since infinity times zero is not a number and would
    // spoil the whole sum.
    Voice odd = voice(sound(std::vector<std::int16_t>(1000, 0)), m);
    odd.kind = c.kind;
    odd.position = c.position;
    odd.volume = c.volume;
    StereoGains g = m.voice_gains(odd);
    EXPECT_EQ(g.left, 0.0f) << c.what;
    EXPECT_EQ(g.right, 0.0f) << c.what;
    odd.gain_left = g.left;
    odd.gain_right = g.right;
    m.voices.push_back(odd);
    m.voices.push_back(voice(sound(std::vector<std::int16_t>(1000, 8192)), m));
    // The volume undoes the master, so the target gain is 1. The stored gains are then set to 1 as
    // well, because voice() computed them for volume 1 and they would otherwise ramp.
    m.voices.back().volume = 1.0f / c.master;
    m.voices.back().gain_left = m.voices.back().gain_right = 1.0f;
    std::vector<float> out(2 * 64);
    // The second buffer starts from the gains the first one stored, so a bad value kept in the
    // voice would show here.
    for (int buffer = 0; buffer < 2; ++buffer) {
      m.mix(out);
      EXPECT_FLOAT_EQ(out[0], 0.25f) << c.what << " buffer " << buffer;
      EXPECT_FLOAT_EQ(out[127], 0.25f) << c.what << " buffer " << buffer;
    }
  }
}

TEST(Mixer, AGainChangeRampsOverTheNextBufferWithoutAStep) {
  Mixer m;
  m.voices.push_back(voice(sound(std::vector<std::int16_t>(10000, 16384)), m));
  std::vector<float> first(2 * 512), second(2 * 512);
  m.mix(first);
  // Only the volume changes. The stored gains stay at 1, and mix ramps from them to the new
  // target.
  m.voices[0].volume = 0.25f;
  m.mix(second);
  EXPECT_FLOAT_EQ(first[2 * 511], 0.5f);
  // Frame k of the second buffer is at gain 1 + (0.25 - 1) k / 512.
  for (std::size_t k = 1; k <= 512; ++k) {
    // The ramp moves before a frame is written, so the first frame is already one step down and
    // the last lands on the target. Halfway, at k = 256, the value is 0.5 * 0.625 = 0.3125.
    ASSERT_NEAR(second[2 * (k - 1)], 0.5f * (1.0f - 0.75f * static_cast<float>(k) / 512.0f), 1e-6f) << k;
  }
  EXPECT_LT(std::fabs(second[0] - first[2 * 511]), 0.001f);
  EXPECT_FLOAT_EQ(second[2 * 511], 0.125f);
  EXPECT_FLOAT_EQ(m.voices[0].gain_left, 0.25f);
}

TEST(Mixer, FadeInTakesItsLengthAndFadeOutEndsTheVoice) {
  Mixer m;
  Voice v = voice(sound(std::vector<std::int16_t>(100000, 8192)), m);
  v.fade_in = 0.5f;
  v.fade = 0.0f;
  // The speed is in full fades per second: 2 means 1/24000 per frame at 48 kHz, or half a second
  // from 0 to 1.
  v.fade_speed = 2.0f;
  m.voices.push_back(v);
  std::vector<float> out(2 * 24100);
  m.mix(out);
  EXPECT_NEAR(out[0], 0.25f / 24000.0f, 1e-7f);
  EXPECT_NEAR(out[2 * 12000], 0.125f, 1e-4f);
  // Float steps of 1/24000 reach 1 within a few frames of 24000.
  std::size_t reached = 0;
  while (out[2 * reached] < 0.25f) ++reached;
  // The fade steps before each frame is written, so the 24000th step belongs to frame 23999.
  EXPECT_NEAR(static_cast<double>(reached), 23999.0, 5.0);
  EXPECT_EQ(m.voices[0].fade, 1.0f);

  m.voices[0].fade_target = 0.0f;
  m.voices[0].fade_speed = 48000.0f / 100.0f;  // 100 frames
  m.voices[0].stop_when_faded = true;
  std::vector<float> tail(2 * 512);
  m.mix(tail);
  // Frame 98 has taken 99 of the 100 steps and still holds about 0.01 * 0.25 = 0.0025. Frame 99 is
  // zero but for rounding.
  EXPECT_GT(tail[2 * 98], 0.001f);
  EXPECT_LT(tail[2 * 99], 1e-5f);
  EXPECT_EQ(tail[2 * 101], 0.0f);
  // The sound has tens of thousands of frames left, so it is the finished fade that removes the
  // voice.
  EXPECT_TRUE(m.voices.empty());
}

TEST(Mixer, LoopingWrapsWithTheRemainderEvenWhenAStepIsLongerThanTheSound) {
  Mixer m;
  Voice v = voice(sound({1000, 2000, 3000}, 48000), m);
  v.looping = true;
  // Taking the length off once would leave 8 - 3 = 5, still past the end, so the wrap has to be a
  // true remainder.
  v.pitch = 8.0f;  // 8 frames a step over a 3-frame sound
  m.voices.push_back(v);
  std::vector<float> out(2 * 4);
  m.mix(out);
  // cursors 0, 8 mod 3 = 2, 10 mod 3 = 1, 9 mod 3 = 0
  EXPECT_FLOAT_EQ(out[0], 1000 / 32768.0f);
  EXPECT_FLOAT_EQ(out[2], 3000 / 32768.0f);
  EXPECT_FLOAT_EQ(out[4], 2000 / 32768.0f);
  EXPECT_FLOAT_EQ(out[6], 1000 / 32768.0f);
  EXPECT_DOUBLE_EQ(m.voices[0].cursor, 2.0);

  // A fractional remainder is kept, and the last frame blends into the first.
  Mixer f;
  Voice w = voice(sound({0, 0, 0, 3000}, 48000), f);
  w.looping = true;
  w.pitch = 1.25f;
  // Halfway between the last frame, 3000, and the first, 0, gives 1500. The cursor then goes to
  // 4.75, wraps to 0.75 and ends at 2.
  w.cursor = 3.5;
  f.voices.push_back(w);
  std::vector<float> two(4);
  f.mix(two);
  EXPECT_FLOAT_EQ(two[0], 1500 / 32768.0f);
  EXPECT_DOUBLE_EQ(f.voices[0].cursor, 2.0);
}

TEST(Mixer, SoftClip) {
  EXPECT_EQ(soft_clip(0.5f), 0.5f);
  EXPECT_EQ(soft_clip(-0.79f), -0.79f);
  // Values up to 0.8 pass unchanged and larger ones bend towards 1. The expected number equals 0.8
  // + 0.2 * tanh(0.7 / 0.2).
  EXPECT_NEAR(soft_clip(1.5f), 0.99964f, 1e-5f);
  EXPECT_NEAR(soft_clip(-1.5f), -0.99964f, 1e-5f);
  EXPECT_EQ(soft_clip(0.8f), 0.8f);
  EXPECT_LE(soft_clip(1e30f), 1.0f);
  EXPECT_TRUE(std::isnan(soft_clip(std::numeric_limits<float>::quiet_NaN())));

  // The sum is clipped, not each voice.
  Mixer m;
  // Each voice alone is at 0.5 and would pass unchanged, so only clipping the sum of 1.5 gives the
  // expected value.
  for (int i = 0; i < 3; ++i) m.voices.push_back(voice(sound(std::vector<std::int16_t>(10, 16384)), m));
  std::vector<float> out(2);
  m.mix(out);
  EXPECT_NEAR(out[0], 0.99964f, 1e-5f);
}

TEST(Mixer, FinishedVoicesLeaveAndTheOthersKeepTheirOrder) {
  Mixer m;
  for (std::uint64_t id = 1; id <= 5; ++id) {
    // Even ids have 100 frames and run out within the 512 mixed below, while odd ids have 1000 and
    // go on.
    Voice v = voice(sound(std::vector<std::int16_t>(id % 2 == 0 ? 100 : 1000, 1)), m);
    v.id = id;
    m.voices.push_back(v);
  }
  m.voices[2].finished = true;
  Voice empty = voice(sound({}), m);
  empty.id = 6;
  m.voices.push_back(empty);
  Voice broken = voice(sound({5, 5}), m);
  broken.id = 7;
  // Comparisons with a NaN are false, so a plain test for being past the end would not catch this
  // cursor.
  broken.cursor = std::numeric_limits<double>::quiet_NaN();
  m.voices.push_back(broken);
  std::vector<float> out(2 * 512);
  m.mix(out);
  std::vector<std::uint64_t> ids;
  for (const Voice& v : m.voices) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 5}));
  EXPECT_FALSE(std::isnan(out[0]));

  // Odd and tiny buffers.
  std::vector<float> one{7.0f};
  m.mix(one);
  EXPECT_EQ(one[0], 0.0f);
  std::vector<float> three{7.0f, 7.0f, 7.0f};
  m.mix(three);
  EXPECT_EQ(three[2], 0.0f);
  m.mix({});
}

TEST(Mixer, MixingAllocatesNothing) {
  Mixer m;
  m.voices.reserve(64);
  for (int i = 0; i < 40; ++i) {
    Voice v = voice(sound(ramp(3000 + i), 44100, i % 2 == 0 ? 1 : 2), m);
    v.kind = i % 3 == 0 ? VoiceKind::Positional : VoiceKind::Plain;
    v.position = {static_cast<float>(i), 0, -3};
    v.looping = i % 4 == 0;
    m.voices.push_back(v);
  }
  std::vector<float> out(2 * 512);
  // The counter sees an allocation when there is one.
  std::uint64_t before = heap::thread_allocations();
  auto probe = std::make_unique<std::vector<int>>(100);
  ASSERT_GE(heap::thread_allocations() - before, 1u);
  // The count starts afresh so that the probe is left out. The voices and the output buffer were
  // also built before this point.
  before = heap::thread_allocations();
  // Twenty buffers advance a voice by about 9408 source frames, more than three times the longest
  // sound, so both looping and the removal of ended voices fall inside the measured stretch.
  for (int i = 0; i < 20; ++i) m.mix(out);
  EXPECT_EQ(heap::thread_allocations() - before, 0u);
  EXPECT_LT(m.voices.size(), 40u);  // some ended and were removed meanwhile
}

}  // namespace
}  // namespace ostrel_audio

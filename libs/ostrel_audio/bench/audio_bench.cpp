// Mixing cost per 512-frame buffer by voice count and kind, the lock hold
// time of the output thread's refill, and the output thread's share of a
// core on the real-time silent device.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#include "ostrel_audio/audio.hpp"
#include "ostrel_audio/mixer.hpp"
#include "winmm_standin/test.hpp"

namespace {

using ostrel_audio::Mixer;
using ostrel_audio::Sound;
using ostrel_audio::Voice;
using ostrel_audio::VoiceKind;

// One second of sound. The sine runs over samples, not frames, so the two stereo channels hold
// neighbouring values.
std::shared_ptr<const Sound> tone(std::uint16_t channels, std::uint32_t rate) {
  Sound s;
  s.channels = channels;
  s.sample_rate = rate;
  s.samples.resize(std::size_t{rate} * channels);
  for (std::size_t i = 0; i < s.samples.size(); ++i) {
    s.samples[i] = static_cast<std::int16_t>(8000.0 * std::sin(0.05 * static_cast<double>(i)));
  }
  return std::make_shared<const Sound>(std::move(s));
}

// The values travel as plain benchmark arguments and are cast back in BM_Mix; their order must
// match the argument's name in the report.
enum Variant { kMono, kStereo, kResampled, kPositional };

Mixer mixer_with(int voices, Variant variant) {
  Mixer m;
  auto sound = tone(variant == kStereo ? 2 : 1, variant == kResampled ? 44100 : 48000);
  for (int i = 0; i < voices; ++i) {
    Voice v;
    v.sound = sound;
    // Looping keeps voices from finishing. The mixer removes finished ones, and the count under
    // test would shrink during the run.
    v.looping = true;
    v.volume = 0.02f;
    // Pitches run from 0.90 to 1.09 and repeat after 20 voices, on top of the 44100 to 48000
    // conversion.
    v.pitch = variant == kResampled ? 0.9f + 0.01f * static_cast<float>(i % 20) : 1.0f;
    if (variant == kPositional) {
      v.kind = VoiceKind::Positional;
      // Voices stand in front of the listener, at x from -8 to 7 and z from -1 to -7. Distances
      // stay between 1 and about 10.6, inside the attenuation range.
      v.position = {static_cast<float>(i % 16) - 8.0f, 0.0f, -static_cast<float>(i % 7) - 1.0f};
      v.ref_distance = 1.0f;
      v.max_distance = 60.0f;
    }
    // Staggers the voices: the last of 128 starts at frame 4699, well within the sound.
    v.cursor = static_cast<double>(i * 37);
    m.voices.push_back(v);
  }
  return m;
}

void BM_Mix(benchmark::State& state) {
  Mixer m = mixer_with(static_cast<int>(state.range(0)), static_cast<Variant>(state.range(1)));
  // 512 stereo frames.
  std::vector<float> out(1024);
  for (auto _ : state) {
    m.mix(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["voices"] = static_cast<double>(m.voices.size());
}
BENCHMARK(BM_Mix)
    ->ArgsProduct({{0, 1, 8, 32, 128}, {kMono, kStereo, kResampled, kPositional}})
    ->ArgNames({"voices", "mono0_stereo1_resampled2_positional3"})
    ->Unit(benchmark::kMicrosecond);

// How long the output thread holds the lock for one refill of 32 voices.
void BM_LockHoldP99(benchmark::State& state) {
  // No other thread takes this lock, so the times hold no waiting for it.
  auto shared = std::make_shared<ostrel_audio::Guarded<Mixer>>(mixer_with(32, kPositional));
  std::vector<float> out(1024);
  std::vector<double> held;
  // Reserved up front to keep reallocation out of the loop for the first million or so entries.
  held.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      auto lock = shared->lock();
      lock->mix(out);
    }
    held.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(held.begin(), held.end());
  // With 1000 times this picks index 990, with one time index 0; the index stays below the size.
  state.counters["p99_us"] = held.empty() ? 0.0 : held[held.size() * 99 / 100];
}
BENCHMARK(BM_LockHoldP99)->Unit(benchmark::kMicrosecond);

// The whole process's CPU time while the main thread sleeps: the output
// thread (and the silent device) refilling 94 buffers a second.
void BM_OutputThreadCpuShare(benchmark::State& state) {
  // The device is chosen before the audio system opens one.
  winmm_standin::test::use_device(winmm_standin::test::DeviceKind::Null);
  ostrel_audio::Audio audio = ostrel_audio::Audio::create();
  double share = 0.0;
  for (auto _ : state) {
    timespec c0{}, c1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    // The nanosecond part may be negative: from 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
    double cpu =
        static_cast<double>(c1.tv_sec - c0.tv_sec) + 1e-9 * static_cast<double>(c1.tv_nsec - c0.tv_nsec);
    // Divides by the time that really passed, as a sleep can run long. Each turn overwrites the
    // share, so the last one is reported.
    share = 100.0 * cpu / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["cpu_percent"] = share;
}
// A fixed count is needed because the main thread uses almost no CPU time while asleep, and the
// library would otherwise pick far more one-second turns.
BENCHMARK(BM_OutputThreadCpuShare)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

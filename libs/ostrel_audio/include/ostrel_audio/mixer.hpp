#pragma once
// The mixer: every playing voice, four bus volumes, the master volume and the
// listener, mixed into interleaved stereo floats at 48000 frames a second.
// It lives behind one lock shared by the main thread and the output thread.

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "ostrel_audio/wav.hpp"
#include "ostrel_math/math.hpp"

namespace ostrel_audio {

enum class VoiceKind : std::uint32_t {
  Plain = 0,       // volume, bus and pan as the request sets them
  Positional = 1,  // distance attenuation and pan from the listener
};

struct Voice {
  std::shared_ptr<const Sound> sound;
  std::uint64_t id = 0;
  double cursor = 0.0;  // source frames, fractional
  float gain_left = 0.0f;
  float gain_right = 0.0f;  // reached at the end of the last buffer
  VoiceKind kind = VoiceKind::Plain;
  ostrel_math::Vec3 position;
  float volume = 1.0f;
  float pitch = 1.0f;
  float pan = 0.0f;  // -1 left ... 1 right
  float ref_distance = 1.0f;
  float max_distance = 100.0f;
  float fade_in = 0.0f;  // seconds
  bool looping = false;
  std::uint8_t bus = 0;  // 0 to 3
  float fade = 1.0f;
  float fade_target = 1.0f;
  float fade_speed = 0.0f;  // per second
  bool stop_when_faded = false;
  bool finished = false;
};

struct StereoGains {
  float left = 0.0f;
  float right = 0.0f;
};

struct Mixer {
  std::vector<Voice> voices;  // in the order they were started
  std::array<float, 4> bus_volumes{1.0f, 1.0f, 1.0f, 1.0f};
  float sample_rate = 48000.0f;
  float master_volume = 1.0f;
  ostrel_math::Vec3 listener_position{0.0f, 0.0f, 0.0f};
  ostrel_math::Vec3 listener_right{1.0f, 0.0f, 0.0f};  // unit vector

  // The voice's gains with the listener and volumes as they are now.
  StereoGains voice_gains(const Voice& voice) const;
  // Fills `out` (left, right, left, ...), advances every voice and removes
  // the finished ones. Allocates nothing.
  void mix(std::span<float> out);
};

// The soft clip of the mix: unchanged below 0.8, then bent towards 1.
float soft_clip(float x);

// A value behind a mutex whose lock carries a failed mark: a thread that
// leaves a lock by an exception marks it, and later lockers see the mark.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(&g), lock_(g.mutex_), unwinding_(std::uncaught_exceptions()) {}
    ~Lock() {
      if (std::uncaught_exceptions() > unwinding_) g_->failed_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Set by an earlier holder that failed; the value may be half changed.
    bool failed() const { return g_->failed_; }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  Guarded() = default;
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;
  bool failed_ = false;
  T value_;
};

using SharedMixer = std::shared_ptr<Guarded<Mixer>>;

}  // namespace ostrel_audio

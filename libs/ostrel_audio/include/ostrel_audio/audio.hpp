#pragma once
// Sounds and the mixer that feeds the default sound device from its own
// thread.
//
// This version has no output device: `Audio::create` reports that the run
// is silent, and the mixer keeps only the listener.

#include <memory>
#include <mutex>

#include "ostrel_math/math.hpp"
#include "ostrel_scene/assets.hpp"

namespace ostrel_audio {

// Shared between the main thread and the output thread, behind its mutex.
struct Mixer {
  std::mutex mutex;
  ostrel_math::Vec3 listener_position{0.0f, 0.0f, 0.0f};
  ostrel_math::Vec3 listener_right{1.0f, 0.0f, 0.0f};  // unit vector
};

using SharedMixer = std::shared_ptr<Mixer>;

class Audio {
 public:
  // Opens the default sound device and waits for the outcome; without one
  // the run is silent (logged). No failure reaches the caller.
  static Audio create();

  Audio(Audio&&) noexcept = default;
  Audio& operator=(Audio&&) noexcept = default;

  // Set by code that places the listener itself; the frame then leaves it.
  bool manual_listener = false;
  bool has_output = false;

  const SharedMixer& mixer() const { return mixer_; }

  // Loads pending sounds and starts queued play requests; dt is the real
  // frame time, also while paused.
  void update(ostrel_scene::assets::Assets& assets, float dt);

  // Places the listener at `position` looking at `target`. A degenerate
  // camera (target at the position, or looking along `up`) keeps the previous
  // right vector and answers false.
  static bool set_listener(const SharedMixer& mixer, ostrel_math::Vec3 position, ostrel_math::Vec3 target,
                           ostrel_math::Vec3 up);

 private:
  Audio() = default;
  SharedMixer mixer_;
};

}  // namespace ostrel_audio

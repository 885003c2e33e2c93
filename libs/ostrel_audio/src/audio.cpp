#include "ostrel_audio/audio.hpp"

#include <cmath>

#include "ostrel_log/log.hpp"

namespace ostrel_audio {

Audio Audio::create() {
  Audio audio;
  audio.mixer_ = std::make_shared<Mixer>();
  ostrel_log::log::warn("ostrel_audio", "no sound: {}", "this build has no sound output");
  return audio;
}

void Audio::update(ostrel_scene::assets::Assets&, float) {}

bool Audio::set_listener(const SharedMixer& mixer, ostrel_math::Vec3 position, ostrel_math::Vec3 target,
                         ostrel_math::Vec3 up) {
  if (!mixer) return false;
  ostrel_math::Vec3 forward = target - position;
  float flen = ostrel_math::length(forward);
  float ulen = ostrel_math::length(up);
  if (!(flen > 1e-6f) || !(ulen > 1e-6f)) return false;
  std::lock_guard<std::mutex> lock(mixer->mutex);
  mixer->listener = Listener{position, forward / flen, up / ulen};
  return true;
}

}  // namespace ostrel_audio

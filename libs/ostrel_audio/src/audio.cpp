#include "ostrel_audio/audio.hpp"

#include <cmath>

#include "ostrel_log/log.hpp"

namespace ostrel_audio {

Audio Audio::create() {
  Audio audio;
  audio.mixer_ = std::make_shared<Mixer>();
  ostrel_log::log::warn("ostrel_audio::win", "no sound: {}", "this build has no sound output");
  return audio;
}

void Audio::update(ostrel_scene::assets::Assets&, float) {}

bool Audio::set_listener(const SharedMixer& mixer, ostrel_math::Vec3 position, ostrel_math::Vec3 target,
                         ostrel_math::Vec3 up) {
  if (!mixer) return false;
  ostrel_math::Vec3 forward = target - position;
  float forward_len = ostrel_math::length(forward);
  forward = forward_len > 1e-12f ? forward / forward_len : ostrel_math::Vec3{};
  ostrel_math::Vec3 right = ostrel_math::cross(forward, up);
  float right_len = ostrel_math::length(right);
  bool has_right = right_len > 1e-12f;
  std::lock_guard<std::mutex> lock(mixer->mutex);
  mixer->listener_position = position;
  if (has_right) mixer->listener_right = right / right_len;
  return has_right;
}

}  // namespace ostrel_audio

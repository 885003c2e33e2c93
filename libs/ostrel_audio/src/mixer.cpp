#include "ostrel_audio/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "saturate.hpp"

namespace ostrel_audio {

StereoGains Mixer::voice_gains(const Voice& v) const {
  float g = std::max(v.volume, 0.0f) * bus_volumes[v.bus & 3u] * master_volume;
  float p = std::clamp(v.pan, -1.0f, 1.0f);
  if (v.kind == VoiceKind::Positional) {
    ostrel_math::Vec3 d = v.position - listener_position;
    float dist = ostrel_math::length(d);
    float ref = std::max(v.ref_distance, 0.01f);
    float far = std::max(v.max_distance, ref + 0.01f);
    g *= ref / std::max(dist, ref);
    g *= std::clamp((far - dist) / (0.25f * far), 0.0f, 1.0f);
    // A distance past the f32 range is infinite: silent, and no pan of inf / inf.
    if (dist > 0.0001f && std::isfinite(dist)) {
      p = std::clamp(0.8f * ostrel_math::dot(d, listener_right) / dist, -1.0f, 1.0f);
    }
  }
  // In doubles, so that the centre comes out at exactly g.
  double a = (static_cast<double>(p) + 1.0) * (std::numbers::pi / 4.0);
  float limit = 1.5f * g;
  StereoGains gains{std::min(static_cast<float>(std::cos(a) * std::numbers::sqrt2) * g, limit),
                    std::min(static_cast<float>(std::sin(a) * std::numbers::sqrt2) * g, limit)};
  // Volumes whose product overflows would give inf x 0 = NaN in the sum and
  // silence every other voice: such a voice is silent instead.
  if (!std::isfinite(gains.left) || !std::isfinite(gains.right)) return {};
  return gains;
}

float soft_clip(float x) {
  float m = std::fabs(x);
  if (!(m >= 0.8f)) return x;  // NaN stays NaN
  return std::copysign(0.8f + 0.2f * std::tanh((m - 0.8f) / 0.2f), x);
}

void Mixer::mix(std::span<float> out) {
  if (out.empty()) return;
  std::fill(out.begin(), out.end(), 0.0f);
  if (out.size() == 1) return;
  const std::size_t frames = out.size() / 2;
  const float inv_frames = 1.0f / static_cast<float>(frames);

  for (Voice& v : voices) {
    StereoGains gains = voice_gains(v);
    if (v.finished) continue;
    const Sound& sound = *v.sound;
    const std::size_t ch = std::max<std::size_t>(sound.channels, 1);
    const std::size_t source_frames = sound.samples.size() / ch;
    if (source_frames == 0 || !std::isfinite(v.cursor)) {
      v.finished = true;
      v.gain_left = gains.left;
      v.gain_right = gains.right;
      continue;
    }
    const std::int16_t* s = sound.samples.data();
    const std::size_t right_offset = ch != 1 ? 1 : 0;
    const std::size_t last = source_frames - 1;
    const double source_count = static_cast<double>(source_frames);
    const double step = static_cast<double>(std::clamp(v.pitch, 0.05f, 8.0f)) *
                        (static_cast<double>(sound.sample_rate) / static_cast<double>(sample_rate));
    const float delta = v.fade_speed / sample_rate;
    const float gl0 = v.gain_left;
    const float gr0 = v.gain_right;

    for (std::size_t k = 1; k <= frames; ++k) {
      if (v.fade != v.fade_target) {
        v.fade = v.fade < v.fade_target ? std::min(v.fade + delta, v.fade_target)
                                        : std::max(v.fade - delta, v.fade_target);
      }
      if (v.fade <= 0.0f && v.stop_when_faded) {
        v.finished = true;
        break;
      }
      // Clamped to the last frame: the cursor stays below the frame count,
      // and nothing may read past the sound whatever it holds.
      std::size_t i0 = std::min<std::size_t>(saturate<std::uint64_t>(v.cursor), last);
      float frac = i0 == last && v.cursor > source_count
                       ? 0.0f
                       : static_cast<float>(v.cursor - static_cast<double>(i0));
      std::size_t i1 = i0 >= last ? (v.looping ? 0 : i0) : i0 + 1;
      float l0 = static_cast<float>(s[i0 * ch]) * (1.0f / 32768.0f);
      float l1 = static_cast<float>(s[i1 * ch]) * (1.0f / 32768.0f);
      float r0 = static_cast<float>(s[i0 * ch + right_offset]) * (1.0f / 32768.0f);
      float r1 = static_cast<float>(s[i1 * ch + right_offset]) * (1.0f / 32768.0f);
      float t = static_cast<float>(k) * inv_frames;
      float gl = gl0 + (gains.left - gl0) * t;
      float gr = gr0 + (gains.right - gr0) * t;
      out[2 * (k - 1)] += (l0 + (l1 - l0) * frac) * gl * v.fade;
      out[2 * (k - 1) + 1] += (r0 + (r1 - r0) * frac) * gr * v.fade;
      v.cursor += step;
      if (v.cursor >= source_count) {
        if (!v.looping) {
          v.finished = true;
          break;
        }
        // The remainder, not one subtraction: a step may be longer than the sound.
        v.cursor = std::fmod(v.cursor, source_count);
      }
    }
    v.gain_left = gains.left;
    v.gain_right = gains.right;
  }

  std::erase_if(voices, [](const Voice& v) { return v.finished; });
  for (float& x : out) x = soft_clip(x);
}

}  // namespace ostrel_audio

#pragma once
// The WAV decoder: RIFF/WAVE files of 8, 16, 24 and 32-bit integer PCM,
// 32 and 64-bit float and the extensible format wrapping either, decoded to
// 16-bit samples at the file's own rate. OGG and MP3 files are recognised
// and answered with advice to convert them.

#include <cstdint>
#include <span>
#include <vector>

#include "ostrel_log/result.hpp"

namespace ostrel_audio {

// A decoded sound, shared by its sound slot and every voice playing it.
struct Sound {
  std::vector<std::int16_t> samples;  // frame after frame, left then right
  std::uint32_t sample_rate = 0;      // frames per second, as the file states
  std::uint16_t channels = 1;         // 1 or 2
};

namespace wav {

// A pure function of the bytes; the messages name no file (callers add it).
ostrel_log::Result<Sound> decode(std::span<const std::uint8_t> bytes);

}  // namespace wav
}  // namespace ostrel_audio

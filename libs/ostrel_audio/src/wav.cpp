/*
 * Walks the chunks of a RIFF file, remembers the format and the sample data, and converts the
 * frames to 16 bits by way of float. decode() settles everything that can fail, from the signature
 * to the encoding, before it allocates the samples, so the conversion loop has no error path.
 * Numbers are put together byte by byte, lowest first, so neither alignment nor the machine's byte
 * order matters. The number readers check no bounds: decode() makes sure of the length before it
 * calls them.
 */
#include "ostrel_audio/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "saturate.hpp"

namespace ostrel_audio::wav {
namespace {

std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// False when the bytes end before the tag would, so it can be asked of input of any length.
bool tag_is(std::span<const std::uint8_t> bytes, std::size_t at, const char* tag) {
  std::size_t n = std::strlen(tag);
  return bytes.size() >= at + n && std::memcmp(bytes.data() + at, tag, n) == 0;
}

struct Format {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
};

enum class Encoding { U8, S16, S24, S32, F32, F64 };

// Tag 1 is integer PCM and tag 3 is IEEE float. For the extensible format decode() passes the tag
// found inside it.
std::optional<Encoding> encoding_of(std::uint16_t tag, std::uint16_t bits) {
  if (tag == 1) {
    switch (bits) {
      case 8:
        return Encoding::U8;
      case 16:
        return Encoding::S16;
      case 24:
        return Encoding::S24;
      case 32:
        return Encoding::S32;
      default:
        return std::nullopt;
    }
  }
  if (tag == 3 && bits == 32) return Encoding::F32;
  if (tag == 3 && bits == 64) return Encoding::F64;
  return std::nullopt;
}

float sample_value(Encoding e, const std::uint8_t* p) {
  switch (e) {
    case Encoding::U8:
      // 8-bit samples are unsigned with silence at 128: 0 gives -1.0 and 255 about 0.992.
      return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
    case Encoding::S16:
      return static_cast<float>(static_cast<std::int16_t>(u16(p))) / 32768.0f;
    case Encoding::S24: {
      // The bytes go to the top of the word so that the shift back by 8 carries the sign down: FF
      // FF FF becomes -1, not 16777215.
      std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                 static_cast<std::uint32_t>(p[1]) << 16 |
                                                 static_cast<std::uint32_t>(p[2]) << 24) >>
                       8;
      return static_cast<float>(v) / 8388608.0f;
    }
    case Encoding::S32:
      return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u32(p))) / 2147483648.0);
    case Encoding::F32: {
      float f;
      std::uint32_t bits = u32(p);
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case Encoding::F64: {
      std::uint64_t bits = static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
      double d;
      std::memcpy(&d, &bits, 8);
      return static_cast<float>(d);
    }
  }
  return 0.0f;
}

// NaN passes the clamp and becomes 0 in the saturating conversion.
std::int16_t to_i16(float value) {
  // Scaling by 32767 maps 1.0 to 32767 and -1.0 to -32767. A 16-bit 16384 is read as 0.5, becomes
  // 16383.5 and rounds back to 16384.
  float v = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
  return saturate<std::int16_t>(std::round(static_cast<double>(v)));
}

}  // namespace

ostrel_log::Result<Sound> decode(std::span<const std::uint8_t> bytes) {
  if (!(bytes.size() >= 12 && tag_is(bytes, 0, "RIFF") && tag_is(bytes, 8, "WAVE"))) {
    if (tag_is(bytes, 0, "OggS")) {
      return ostrel_log::fail("this is an OGG file; Ostrel plays WAV (export or convert the sound as WAV)");
    }
    // Either an ID3 tag or an MPEG frame sync, which is eleven set bits: FF, then E0 or more.
    if (tag_is(bytes, 0, "ID3") || (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] >= 0xE0)) {
      return ostrel_log::fail("this is an MP3 file; Ostrel plays WAV (export or convert the sound as WAV)");
    }
    return ostrel_log::fail("not a WAV file");
  }
  if (bytes.size() < 20) return ostrel_log::fail("WAV file has no format chunk");

  std::optional<Format> format;
  std::optional<std::span<const std::uint8_t>> data;
  const std::uint64_t size = bytes.size();
  for (std::uint64_t at = 12; at + 8 <= size;) {
    const std::uint8_t* header = bytes.data() + at;
    std::uint64_t chunk_size = u32(header + 4);
    std::uint64_t begin = at + 8;
    // Capped to what the file holds, so a data chunk that claims more still yields the samples
    // that are there.
    std::uint64_t length = std::min(chunk_size, size - begin);
    std::span<const std::uint8_t> body = bytes.subspan(begin, length);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (body.size() < 16) return ostrel_log::fail("damaged WAV file");
      Format f{u16(body.data()), u16(body.data() + 2), u32(body.data() + 4), u16(body.data() + 14)};
      // 0xFFFE marks the extensible format, whose real tag is the first two bytes of the GUID at
      // offset 24; hence the 26 bytes.
      if (f.tag == 0xFFFE) {
        if (body.size() < 26) return ostrel_log::fail("damaged WAV file");
        f.tag = u16(body.data() + 24);
      }
      format = f;
    } else if (std::memcmp(header, "data", 4) == 0) {
      data = body;
    }
    // Chunks are padded to even length: one of 5 bytes at 12 puts the next header at 26. In 64
    // bits the sum cannot wrap, and a size past the end ends the loop.
    at = begin + chunk_size + (chunk_size & 1);
  }
  if (!format) return ostrel_log::fail("WAV file has no format chunk");
  if (!data) return ostrel_log::fail("WAV file has no sound data");
  // Zero channels would make frame_bytes 0 and the division below undefined.
  if (format->sample_rate == 0 || format->channels == 0) return ostrel_log::fail("damaged WAV file");
  std::optional<Encoding> encoding = encoding_of(format->tag, format->bits);
  if (!encoding) {
    return ostrel_log::fail("WAV format {} at {} bits is not supported; use 16-bit PCM", format->tag,
                            format->bits);
  }

  const std::size_t sample_bytes = (format->bits + 7u) / 8u;
  const std::size_t frame_bytes = format->channels * sample_bytes;
  // A partial frame at the end is dropped: 10 bytes of 16-bit stereo make 2 frames.
  const std::size_t frames = data->size() / frame_bytes;
  const std::uint16_t out_channels = std::min<std::uint16_t>(format->channels, 2);
  Sound sound;
  sound.sample_rate = format->sample_rate;
  sound.channels = out_channels;
  sound.samples.resize(frames * out_channels);
  std::int16_t* out = sound.samples.data();
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint8_t* frame = data->data() + f * frame_bytes;
    // Of more than two channels the first two are kept; frame_bytes still spans them all, so the
    // next frame is found.
    for (std::size_t c = 0; c < out_channels; ++c)
      *out++ = to_i16(sample_value(*encoding, frame + c * sample_bytes));
  }
  return sound;
}

}  // namespace ostrel_audio::wav

/*
 * Builds WAV files in memory, down to single bytes, and checks what wav::decode makes of them: a
 * Sound with 16-bit samples or a message for the user. The small writers append fields to a byte
 * vector, chunk frames a body, and riff puts the file header in front, so a test can state wrong
 * sizes, reorder chunks or cut a file short. The last test instead has the sox program write real
 * files to a temporary directory and compares the decoder with sox's own conversion, so it needs
 * sox on the path.
 */
#include "ostrel_audio/wav.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace ostrel_audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first, as WAV does, and drops anything above 16 bits. The wide parameter
// lets callers pass the result of integer arithmetic without a cast.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
// Copies exactly four characters, so shorter ids need their padding spelled out, as in "fmt ".
void put_tag(Bytes& b, const char* tag) {
  b.insert(b.end(), tag, tag + 4);
}

// A chunk with its pad byte; `size` overrides the stated size.
void chunk(Bytes& b, const char* id, const Bytes& body, std::int64_t size = -1) {
  put_tag(b, id);
  // The override is 64 bits wide so that 0xFFFFFFFF can be stated while -1 still means the real
  // size.
  put32(b, size < 0 ? static_cast<std::uint32_t>(body.size()) : static_cast<std::uint32_t>(size));
  b.insert(b.end(), body.begin(), body.end());
  // The pad byte is not counted in the stated size: a body of 3 bytes says 3 but takes up 4. With
  // an overridden size no pad is written, so the chunk's bytes end exactly where its body does.
  if (body.size() % 2 == 1 && size < 0) b.push_back(0);
}

// Gives the 16-byte body of a plain format chunk, or 40 bytes for tag 0xFFFE, the extensible form,
// which keeps the real format in sub_tag.
Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               std::uint16_t sub_tag = 0) {
  Bytes f;
  put16(f, tag);
  put16(f, channels);
  put32(f, rate);
  // Bits are rounded up to whole bytes, so 12-bit samples count as 2 bytes and 4-bit samples as 1.
  put32(f, rate * channels * ((bits + 7u) / 8u));
  put16(f, channels * ((bits + 7u) / 8u));
  put16(f, bits);
  if (tag == 0xFFFE) {
    // The 22 bytes are 2 for the valid bits, 4 for the channel mask and 16 for the sub-format id,
    // whose first two bytes are sub_tag.
    put16(f, 22);    // extra bytes
    put16(f, bits);  // valid bits
    put32(f, 3);     // channel mask
    put16(f, sub_tag);
    const std::uint8_t guid_rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    f.insert(f.end(), guid_rest, guid_rest + 14);
  }
  return f;
}

Bytes riff(const Bytes& chunks) {
  // The RIFF size counts the "WAVE" form type but not the eight bytes before it, hence 4 more than
  // the chunks.
  auto n = static_cast<std::uint32_t>(chunks.size() + 4);
  Bytes b{'R',
          'I',
          'F',
          'F',
          static_cast<std::uint8_t>(n),
          static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24),
          'W',
          'A',
          'V',
          'E'};
  b.insert(b.end(), chunks.begin(), chunks.end());
  return b;
}

Bytes wav(const Bytes& fmt, const Bytes& data) {
  Bytes c;
  chunk(c, "fmt ", fmt);
  chunk(c, "data", data);
  return riff(c);
}

// Copies the values in the byte order of the machine, which matches the file's order on
// little-endian hosts.
template <class T>
Bytes raw(std::initializer_list<T> values) {
  Bytes b(values.size() * sizeof(T));
  std::size_t i = 0;
  for (T v : values) std::memcpy(b.data() + sizeof(T) * i++, &v, sizeof(T));
  return b;
}

// A failed decode is recorded with its message and yields an empty Sound, so the caller can go on
// to its own checks without touching a missing value.
Sound decoded(const Bytes& bytes) {
  auto s = wav::decode(bytes);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  return s ? *s : Sound{};
}

TEST(Wav, EveryFormatGivesTheTableValueScaledBy32767) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Bytes fmt;
    Bytes data;
    std::vector<std::int16_t> expected;
  };
  // Each sample is first brought to the range -1 to 1, then multiplied by 32767 and rounded. In 8
  // bits 255 becomes 127 / 128 and so 32511, and the 16-bit 32767 loses one step to 32766. The
  // most negative integers map to -32767, so both signs have the same reach. Floats beyond 1 are
  // clamped, and a NaN turns into silence.
  const Case cases[] = {
      {"pcm 8", fmt_body(1, 1, 8000, 8), {255, 0, 128, 192, 64}, {32511, -32767, 0, 16384, -16384}},
      {"pcm 16",
       fmt_body(1, 1, 8000, 16),
       raw<std::int16_t>({32767, -32768, 16384, 0, -1}),
       {32766, -32767, 16384, 0, -1}},
      {"pcm 24",
       fmt_body(1, 1, 8000, 24),
       {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF},
       {32767, -32767, 16384, 0}},
      {"pcm 32",
       fmt_body(1, 1, 8000, 32),
       raw<std::int32_t>({std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(),
                          1 << 30, -(1 << 29)}),
       {32767, -32767, 16384, -8192}},
      {"float 32",
       fmt_body(3, 1, 8000, 32),
       raw<float>({0.5f, 2.0f, -1.5f, nan, 0.25f, -0.5f}),
       {16384, 32767, -32767, 0, 8192, -16384}},
      {"float 64",
       fmt_body(3, 1, 8000, 64),
       raw<double>({0.5, 2.0, -1.5, std::nan(""), 1e300, -0.25}),
       {16384, 32767, -32767, 0, 32767, -8192}},
      {"extensible float", fmt_body(0xFFFE, 1, 8000, 32, 3), raw<float>({0.5f, -1.0f}), {16384, -32767}},
      {"extensible pcm 16",
       fmt_body(0xFFFE, 1, 8000, 16, 1),
       raw<std::int16_t>({-32768, 100}),
       {-32767, 100}},
  };
  for (const Case& c : cases) {
    Sound s = decoded(wav(c.fmt, c.data));
    EXPECT_EQ(s.samples, c.expected) << c.what;
    EXPECT_EQ(s.sample_rate, 8000u) << c.what;
    EXPECT_EQ(s.channels, 1u) << c.what;
  }
}

TEST(Wav, RecognitionAndMessages) {
  const std::string ogg = "this is an OGG file; Ostrel plays WAV (export or convert the sound as WAV)";
  const std::string mp3 = "this is an MP3 file; Ostrel plays WAV (export or convert the sound as WAV)";
  Bytes short_fmt;
  // Two bytes fewer than the smallest format body of 16.
  chunk(short_fmt, "fmt ", Bytes(14, 0));
  Bytes ext = fmt_body(0xFFFE, 1, 8000, 16, 1);
  Bytes short_ext;
  // The cut at 24 bytes falls right before the sub-format id, so the tag says extensible but the
  // real format is absent.
  chunk(short_ext, "fmt ", Bytes(ext.begin(), ext.begin() + 24));
  Bytes only_data;
  chunk(only_data, "data", Bytes(4, 0));
  Bytes only_fmt;
  chunk(only_fmt, "fmt ", fmt_body(1, 1, 8000, 16));
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  // strlen stops at the first zero byte, so the OGG row passes just "OggS" and shows that four
  // bytes are enough to recognise it.
  auto text = [](const char* t) { return Bytes(t, t + std::strlen(t)); };
  // An MP3 frame starts with eleven set bits. 0xFF 0xE0 has just those, while 0xD0 has its third
  // bit clear and is not a match. For extensible files the message names the format from sub_tag,
  // so the ADPCM row reports 2 and not 65534.
  const Case cases[] = {
      {"empty", {}, "not a WAV file"},
      {"ogg", text("OggS\x00\x02"), ogg},
      {"id3", text("ID3\x04"), mp3},
      {"frame sync", {0xFF, 0xFB}, mp3},
      {"frame sync e0", {0xFF, 0xE0, 0x00}, mp3},
      {"not a sync", {0xFF, 0xD0, 0x00}, "not a WAV file"},
      {"riff of another form", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' ', 'L', 'I', 'S', 'T'},
       "not a WAV file"},
      {"too short", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '},
       "WAV file has no format chunk"},
      {"no fmt", riff(only_data), "WAV file has no format chunk"},
      {"no data", riff(only_fmt), "WAV file has no sound data"},
      {"short fmt", riff(short_fmt), "damaged WAV file"},
      {"short extensible", riff(short_ext), "damaged WAV file"},
      {"rate 0", wav(fmt_body(1, 1, 0, 16), {}), "damaged WAV file"},
      {"no channels", wav(fmt_body(1, 0, 8000, 16), {}), "damaged WAV file"},
      {"ima adpcm", wav(fmt_body(17, 1, 8000, 4), {}),
       "WAV format 17 at 4 bits is not supported; use 16-bit PCM"},
      {"pcm 12", wav(fmt_body(1, 1, 8000, 12), {}),
       "WAV format 1 at 12 bits is not supported; use 16-bit PCM"},
      {"float 16", wav(fmt_body(3, 1, 8000, 16), {}),
       "WAV format 3 at 16 bits is not supported; use 16-bit PCM"},
      {"extensible adpcm", wav(fmt_body(0xFFFE, 1, 8000, 4, 2), {}),
       "WAV format 2 at 4 bits is not supported; use 16-bit PCM"},
  };
  for (const Case& c : cases) {
    auto s = wav::decode(c.bytes);
    // Has to stop the test here, because error() may only be asked of a result that holds no
    // value.
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error(), c.message) << c.what;
  }
}

TEST(Wav, ChunkWalk) {
  const Bytes fmt = fmt_body(1, 1, 22050, 16);
  const Bytes data = raw<std::int16_t>({100, -200, 300});
  {  // an odd chunk before data is followed by its pad byte
    Bytes c;
    // A walk that stepped over only the 3 stated bytes would take the pad byte as the start of the
    // next id and miss the format chunk.
    chunk(c, "LIST", {1, 2, 3});
    chunk(c, "fmt ", fmt);
    chunk(c, "data", data);
    EXPECT_EQ(decoded(riff(c)).samples, (std::vector<std::int16_t>{100, -200, 300}));
  }
  {  // fmt after data
    Bytes c;
    // The samples cannot be read until the format is known, so decoding has to wait until the walk
    // has found both chunks.
    chunk(c, "data", data);
    chunk(c, "fmt ", fmt);
    Sound s = decoded(riff(c));
    EXPECT_EQ(s.samples, (std::vector<std::int16_t>{100, -200, 300}));
    EXPECT_EQ(s.sample_rate, 22050u);
  }
  {  // a data size past the end uses the whole frames that are there
    Bytes c;
    chunk(c, "fmt ", fmt);
    // Five bytes are there and a frame takes two, so two frames come out and the lone 3 is
    // dropped.
    chunk(c, "data", Bytes{1, 0, 2, 0, 3}, 1000);
    EXPECT_EQ(decoded(riff(c)).samples, (std::vector<std::int16_t>{1, 2}));
  }
  {  // 0xFFFFFFFF: the walk neither wraps nor reads past the end
    Bytes c;
    chunk(c, "fmt ", fmt);
    // Added in 32 bits, this size would move the position back by one byte instead of past the
    // end.
    chunk(c, "data", Bytes{4, 0, 5, 0}, 0xFFFFFFFF);
    EXPECT_EQ(decoded(riff(c)).samples, (std::vector<std::int16_t>{4, 5}));
    Bytes d;
    // The stated size covers everything after it, so the format chunk that follows counts as part
    // of this body and is not found.
    chunk(d, "JUNK", Bytes(8, 0), 0xFFFFFFFF);
    chunk(d, "fmt ", fmt);
    auto s = wav::decode(riff(d));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "WAV file has no format chunk");
  }
  {  // the last of two chunks of an id counts; a header cut by the end is not read
    Bytes c;
    // The first pair differs from the second in both rate and length, so the checks below show
    // which one was used.
    chunk(c, "fmt ", fmt_body(1, 1, 11025, 16));
    chunk(c, "data", raw<std::int16_t>({9}));
    chunk(c, "fmt ", fmt);
    chunk(c, "data", data);
    // An id with only two of its four size bytes. If it were taken for a chunk, it would displace
    // the data chunk before it.
    c.insert(c.end(), {'d', 'a', 't', 'a', 2, 0});
    Sound s = decoded(riff(c));
    EXPECT_EQ(s.sample_rate, 22050u);
    EXPECT_EQ(s.samples.size(), 3u);
  }
  {  // an empty data chunk gives a sound without samples (a 44-byte file)
    Bytes b = wav(fmt, {});
    // 12 bytes of file header, 8 + 16 for the format chunk and 8 for the data header.
    EXPECT_EQ(b.size(), 44u);
    Sound s = decoded(b);
    EXPECT_TRUE(s.samples.empty());
    EXPECT_EQ(s.channels, 1u);
  }
  {  // stereo keeps its interleaving; six channels keep the first two
    Sound st = decoded(wav(fmt_body(1, 2, 48000, 16), raw<std::int16_t>({1, 2, 3, 4})));
    EXPECT_EQ(st.channels, 2u);
    EXPECT_EQ(st.samples, (std::vector<std::int16_t>{1, 2, 3, 4}));
    // Fifteen samples make two whole frames of six. The third frame is dropped even though its
    // first two channels are present.
    Sound six = decoded(wav(fmt_body(1, 6, 48000, 16),
                            raw<std::int16_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})));
    EXPECT_EQ(six.channels, 2u);
    EXPECT_EQ(six.samples, (std::vector<std::int16_t>{1, 2, 7, 8}));
  }
}

// Every prefix of a file with an odd chunk, an extensible float format and
// stereo data: a message or whole frames of what is there, never a read past
// the end.
TEST(Wav, EveryTruncationGivesAMessageOrFewerFrames) {
  Bytes c;
  chunk(c, "LIST", {1, 2, 3});
  chunk(c, "fmt ", fmt_body(0xFFFE, 2, 48000, 32, 3));
  // Three stereo frames of 8 bytes each. They start at byte 80, after 12 bytes of file header, 12
  // for the padded LIST chunk, 48 for the format chunk and 8 for the data header.
  chunk(c, "data", raw<float>({0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f}));
  const Bytes file = riff(c);
  const Sound whole = decoded(file);
  ASSERT_EQ(whole.samples.size(), 6u);
  for (std::size_t n = 0; n < file.size(); ++n) {
    auto s = wav::decode(std::span(file).first(n));
    // A prefix that ends before the format or the data has been found may be refused; only the
    // accepted ones have samples to compare.
    if (!s) continue;
    EXPECT_EQ(s->channels, 2u) << n;
    EXPECT_EQ(s->samples.size() % 2, 0u) << n;
    // A shorter file must give the beginning of the whole sound, not merely the right number of
    // samples.
    EXPECT_TRUE(std::equal(s->samples.begin(), s->samples.end(), whole.samples.begin())) << n;
  }
  // One byte short: the last frame is partial and left out.
  auto cut = wav::decode(std::span(file).first(file.size() - 1));
  ASSERT_TRUE(cut.has_value());
  // 23 of the 24 data bytes remain, which is two whole frames or four samples.
  EXPECT_EQ(cut->samples.size(), 4u);
}

// sox writes one tone in every supported encoding; each decodes within one
// step of sox's own 16-bit conversion of the same file.
TEST(Wav, SoxFilesDecodeWithinOneStepOfSoxSixteenBit) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("ostrel_wav_sox_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto sox = [&](const std::string& args) {
    // -D turns off dither, whose random noise could push samples more than one step apart.
    std::string command = "sox -D " + args + " 2>&1";
    return std::system(command.c_str());
  };
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // A quarter of a second at 44100 Hz is 11025 frames. The channels carry different tones, so
  // swapped sides would show, and the lowered gain keeps the peaks away from full scale.
  ASSERT_EQ(sox("-n -r 44100 -c 2 -b 32 -e floating-point " + (dir / "tone.wav").string() +
                " synth 0.25 sine 441 sine 882 gain -4"),
            0)
      << "sox must be installed (scripts/setup)";
  struct Case {
    const char* name;
    const char* options;
    std::uint16_t tag;  // as sox writes it
  };
  // With -t wavpcm sox writes the plain tags for the wider encodings too. Without it the 24-bit
  // file comes out as extensible, which is what the last row is for.
  const Case cases[] = {
      {"u8", "-b 8 -e unsigned-integer", 1},           {"s16", "-b 16 -e signed-integer", 1},
      {"s24", "-t wavpcm -b 24 -e signed-integer", 1}, {"s32", "-t wavpcm -b 32 -e signed-integer", 1},
      {"f32", "-t wavpcm -b 32 -e floating-point", 3}, {"f64", "-t wavpcm -b 64 -e floating-point", 3},
      {"ext24", "-b 24 -e signed-integer", 0xFFFE},
  };
  for (const Case& c : cases) {
    fs::path file = dir / (std::string(c.name) + ".wav");
    fs::path reference = dir / (std::string(c.name) + "_16.wav");
    ASSERT_EQ(sox((dir / "tone.wav").string() + " " + c.options + " " + file.string()), 0) << c.name;
    // The reference is made from the encoded file and not from the tone, so both sides start from
    // the same quantised samples.
    ASSERT_EQ(sox(file.string() + " -t wavpcm -b 16 -e signed-integer " + reference.string()), 0) << c.name;
    Bytes bytes = read(file);
    ASSERT_GT(bytes.size(), 22u);
    // The format tag follows the 12-byte file header and the 8-byte chunk header. Checking it
    // proves that each row really exercises the format it is meant for.
    EXPECT_EQ(bytes[20] | (bytes[21] << 8), c.tag) << c.name;
    Sound s = decoded(bytes);
    Sound r = decoded(read(reference));
    EXPECT_EQ(s.sample_rate, 44100u) << c.name;
    EXPECT_EQ(s.channels, 2u) << c.name;
    // Must stop on a mismatch, since the loop below indexes both vectors by the length of the
    // first.
    ASSERT_EQ(s.samples.size(), r.samples.size()) << c.name;
    ASSERT_EQ(s.samples.size(), 2u * 11025u) << c.name;
    int worst = 0;
    for (std::size_t i = 0; i < s.samples.size(); ++i)
      worst = std::max(worst, std::abs(s.samples[i] - r.samples[i]));
    // Eight bits carry only the top byte: sox's 16-bit copy of them is exact,
    // ours is scaled by 32767/32768.
    EXPECT_LE(worst, 1) << c.name;
  }
  // A failed ASSERT returns before this point and leaves the directory in place.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel_audio

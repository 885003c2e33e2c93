// Decoder speed beside the reference libraries, on the same inputs:
// inflate vs zlib's uncompress (MB/s of output), PNG vs libpng with the same
// transforms (pixels/s), JPEG vs libjpeg-turbo's libjpeg API to RGBA with its
// default settings and with fancy upsampling off, the output ours matches
// (pixels/s). Then the listing of a glTF's external files by their count.
//
// The second argument 1 is the cold case: all memory is given back to the
// system between iterations (outside the timing), as when a game loads one
// texture at a time, so the page faults of fresh buffers are counted.

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <malloc.h>
#include <png.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ostrel_assets/gltf.hpp"
#include "ostrel_assets/inflate.hpp"
#include "ostrel_assets/jpeg.hpp"
#include "ostrel_assets/png.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A smooth picture with some texture, like a photo or a painted texture.
Bytes picture(std::uint32_t w, std::uint32_t h, int channels) {
  // The size is worked out in std::size_t, so a large width and height cannot wrap in 32 bits. The
  // fixed seed below makes a given size and channel count yield the same picture on each call.
  Bytes out(std::size_t{w} * h * channels);
  std::mt19937 random(3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        // The two waves keep v between 28 and 228, and the noise below widens that to 24 to 232.
        // At x = y = 0 and c = 0 the sine is 0 and the cosine 1, so v starts at 168 and ends
        // between 164 and 172.
        float v = 128 + 60 * std::sin(x * 0.013f * (c + 1) + y * 0.007f) +
                  40 * std::cos(y * 0.021f - x * 0.004f * c);
        // The remainder becomes a float before 4 is taken off; in unsigned arithmetic a remainder
        // below 4 would wrap to a huge value instead of going negative.
        v += static_cast<float>(random() % 9) - 4;
        out[(std::size_t{y} * w + x) * channels + c] =
            static_cast<std::uint8_t>(std::fmin(255, std::fmax(0, v)));
      }
    }
  }
  return out;
}

Bytes compress(const Bytes& data, int level) {
  // compressBound gives the worst-case length, so compress2 has room even for data that does not
  // shrink. size goes in as the capacity and comes back as the length written, to which the buffer
  // is then cut.
  uLongf size = compressBound(data.size());
  Bytes out(size);
  compress2(out.data(), &size, data.data(), data.size(), level);
  out.resize(size);
  return out;
}

// Frees what an iteration made and, in the cold case, returns the freed
// memory to the system; neither is timed.
template <class T>
void end_iteration(benchmark::State& state, T& made) {
  state.PauseTiming();
  // Assigning an empty value releases the old buffer while the clock is stopped. Left to the
  // destructor at the end of the caller's loop body, the release would fall after ResumeTiming and
  // be counted.
  made = T{};
  // The trim has to follow the release, since memory still in use cannot go back to the system.
  // range(1) is the second argument, so a benchmark that calls this must be registered with two.
  if (state.range(1) != 0) malloc_trim(0);
  state.ResumeTiming();
}

// ---- inflate ----

struct InflateInput {
  // The expected output: its size is passed to the decoders and is the byte count behind the
  // reported speed.
  Bytes raw;
  Bytes stream;
};

// The inputs are built once, on the first call. The benchmarks call this before their timed loop,
// so building and compressing them is not measured. The index is 0, 1 or 2.
const InflateInput& inflate_input(int which) {
  static const std::array<InflateInput, 3> inputs = [] {
    InflateInput png_data, text, runs;
    // Filtered scanlines (filter 1, "sub") of a 1024 x 1024 RGB picture.
    Bytes rgb = picture(1024, 1024, 3);
    for (std::uint32_t y = 0; y < 1024; ++y) {
      png_data.raw.push_back(1);
      for (std::uint32_t i = 0; i < 1024 * 3; ++i) {
        std::size_t at = std::size_t{y} * 1024 * 3 + i;
        // Each byte is stored as its difference from the same channel of the pixel to the left,
        // three bytes back; a row's first pixel has no neighbour and stays as it is. The cast
        // wraps modulo 256, as PNG filters do: 10 after 12 gives -2, stored as 254.
        png_data.raw.push_back(static_cast<std::uint8_t>(rgb[at] - (i >= 3 ? rgb[at - 3] : 0)));
      }
    }
    std::mt19937 random(5);
    const char* words[] = {"asset ",   "the ",  "decoder ", "reads ", "files ", "from ",  "anywhere ", "\n",
                           "inflate ", "zelk ", "engine ",  "of ",    "a ",     "model ", "texture "};
    while (text.raw.size() < 4 << 20) {
      // The 15 is the length of the word list and has to change with it.
      const char* w = words[random() % 15];
      text.raw.insert(text.raw.end(), w, w + std::strlen(w));
    }
    while (runs.raw.size() < 8 << 20) {
      // Each run is 1000 to 20999 bytes of one value from 0 to 3. Two neighbouring runs can draw
      // the same value and merge into a longer one.
      runs.raw.insert(runs.raw.end(), 1000 + random() % 20000, static_cast<std::uint8_t>(random() % 4));
    }
    png_data.stream = compress(png_data.raw, 6);
    text.stream = compress(text.raw, 6);
    runs.stream = compress(runs.raw, 6);
    return std::array<InflateInput, 3>{png_data, text, runs};
  }();
  return inputs[which];
}

void BM_Inflate(benchmark::State& state) {
  const InflateInput& input = inflate_input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = ostrel_assets::inflate::zlib_decompress(input.stream, input.raw.size());
    benchmark::DoNotOptimize(out->data());
    end_iteration(state, out);
  }
  // Output bytes are counted, not compressed ones, so inputs that shrink by different amounts stay
  // comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.raw.size()));
}

void BM_ZlibUncompress(benchmark::State& state) {
  const InflateInput& input = inflate_input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Its output buffer is made per iteration, as ours is.
    Bytes out(input.raw.size());
    // uncompress reads size as the capacity and overwrites it with the length produced, so it is
    // set afresh in each iteration.
    uLongf size = out.size();
    uncompress(out.data(), &size, input.stream.data(), input.stream.size());
    benchmark::DoNotOptimize(out.data());
    end_iteration(state, out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.raw.size()));
}

// ---- PNG ----

void write_to(png_structp png, png_bytep data, png_size_t count) {
  // The io pointer is the Bytes given to png_set_write_fn. Appending may move its storage, so
  // png_file uses the result only once writing has ended.
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}
// write_to leaves nothing buffered, so there is nothing to flush. A null flush function would make
// libpng fall back on its default, which takes the io pointer for a FILE.
void flush_none(png_structp) {}

Bytes png_file(int colour_type, bool interlaced) {
  const std::uint32_t w = 1024, h = 1024;
  // A palette image has one byte per pixel, and the picture's values serve directly as palette
  // indices.
  int channels = colour_type == PNG_COLOR_TYPE_RGBA ? 4 : colour_type == PNG_COLOR_TYPE_RGB ? 3 : 1;
  Bytes pixels = picture(w, h, channels);
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, write_to, flush_none);
  png_set_IHDR(png, info, w, h, 8, colour_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  // All 256 entries are filled so that every byte value is a valid index. Index 200, for example,
  // becomes the colour (200, 55, 90).
  for (int i = 0; i < 256; ++i) palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i), 90};
  // The palette has to be set before png_write_info, which writes it out ahead of the image data.
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 256);
  png_write_info(png, info);
  std::vector<png_bytep> rows(h);
  for (std::uint32_t y = 0; y < h; ++y) rows[y] = pixels.data() + std::size_t{y} * w * channels;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

const Bytes& png_input(int which) {
  static const Bytes files[3] = {png_file(PNG_COLOR_TYPE_RGB, false), png_file(PNG_COLOR_TYPE_RGBA, false),
                                 png_file(PNG_COLOR_TYPE_PALETTE, false)};
  return files[which];
}

struct Source {
  const Bytes* bytes;
  // Offset of the next unread byte. read_from moves it on by what it copied, so a new Source at 0
  // is needed for each decode.
  std::size_t pos;
};
void read_from(png_structp png, png_bytep out, png_size_t count) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  std::memcpy(out, s->bytes->data() + s->pos, count);
  s->pos += count;
}

void BM_PngDecode(benchmark::State& state) {
  const Bytes& file = png_input(static_cast<int>(state.range(0)));
  std::uint32_t pixels = 0;
  for (auto _ : state) {
    auto image = ostrel_assets::png::decode(file);
    pixels = image->width * image->height;
    benchmark::DoNotOptimize(image->pixels.data());
    end_iteration(state, image);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pixels));
}

void BM_Libpng(benchmark::State& state) {
  const Bytes& file = png_input(static_cast<int>(state.range(0)));
  std::uint32_t pixels = 0;
  for (auto _ : state) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Source source{&file, 0};
    png_set_read_fn(png, &source, read_from);
    png_read_info(png, info);
    // Together these calls bring all input kinds to 8-bit RGBA: palettes and low-depth grey are
    // expanded, 16-bit samples cut to 8, grey spread to RGB, and an opaque alpha added where the
    // file has none. They must come after png_read_info and before png_read_update_info, which
    // puts them into effect; the four bytes per pixel below rely on them.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    std::uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    Bytes out(std::size_t{w} * h * 4);
    std::vector<png_bytep> rows(h);
    for (std::uint32_t y = 0; y < h; ++y) rows[y] = out.data() + std::size_t{y} * w * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    pixels = w * h;
    benchmark::DoNotOptimize(out.data());
    end_iteration(state, out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pixels));
}

// ---- JPEG ----

Bytes jpeg_file(bool progressive, int h_sampling, int v_sampling) {
  const std::uint32_t w = 1024, h = 768;
  Bytes rgb = picture(w, h, 3);
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  // The error manager must be in place before jpeg_create_compress, which may already report
  // through it.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 the library allocates the output itself and enlarges it as
  // needed. Destroying the compressor does not release it, hence the free after the copy.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  // Component 0 is luma, and the chroma components keep their default factors of 1. So 2 x 2
  // stores chroma at half the width and height (4:2:0), and 1 x 1 at full size (4:4:4). This has
  // to follow jpeg_set_defaults, which sets the factors itself.
  info.comp_info[0].h_samp_factor = h_sampling;
  info.comp_info[0].v_samp_factor = v_sampling;
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < h) {
    JSAMPROW row = rgb.data() + std::size_t{info.next_scanline} * w * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  // Finishing writes out what is still pending and updates buffer and size, so neither may be read
  // earlier.
  jpeg_finish_compress(&info);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  free(buffer);
  return out;
}

const Bytes& jpeg_input(int which) {
  static const Bytes files[3] = {jpeg_file(false, 2, 2), jpeg_file(false, 1, 1), jpeg_file(true, 2, 2)};
  return files[which];
}

void BM_JpegDecode(benchmark::State& state) {
  const Bytes& file = jpeg_input(static_cast<int>(state.range(0)));
  std::uint32_t pixels = 0;
  for (auto _ : state) {
    auto image = ostrel_assets::jpeg::decode(file);
    pixels = image->width * image->height;
    benchmark::DoNotOptimize(image->pixels.data());
    end_iteration(state, image);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pixels));
}

// libjpeg-turbo; `smooth` keeps its default fancy upsampling (chroma
// interpolated), else it repeats chroma samples as ours does.
void libjpeg(benchmark::State& state, bool smooth) {
  const Bytes& file = jpeg_input(static_cast<int>(state.range(0)));
  std::uint32_t pixels = 0;
  for (auto _ : state) {
    jpeg_decompress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), file.size());
    jpeg_read_header(&info, TRUE);
    // jpeg_read_header fills in default decoding settings, so both overrides come after it, and
    // before jpeg_start_decompress, which acts on them and computes the output size used below.
    info.out_color_space = JCS_EXT_RGBA;
    info.do_fancy_upsampling = smooth ? TRUE : FALSE;
    jpeg_start_decompress(&info);
    Bytes out(std::size_t{info.output_width} * info.output_height * 4);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = out.data() + std::size_t{info.output_scanline} * info.output_width * 4;
      jpeg_read_scanlines(&info, &row, 1);
    }
    pixels = info.output_width * info.output_height;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    benchmark::DoNotOptimize(out.data());
    end_iteration(state, out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pixels));
}

// The registration table holds plain functions that take only the state, so each upsampling
// setting gets its own wrapper.
void BM_LibjpegPlain(benchmark::State& state) {
  libjpeg(state, false);
}
void BM_LibjpegSmooth(benchmark::State& state) {
  libjpeg(state, true);
}

// Reading a glTF whose images name n distinct external files and listing
// them: linear in n, and a model past the cap is turned away as quickly.
void BM_GltfExternalFiles(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string text = R"({"asset":{"version":"2.0"},"images":[)";
  for (std::size_t i = 0; i < n; ++i)
    text += (i == 0 ? "{\"uri\":\"t" : ",{\"uri\":\"t") + std::to_string(i) + ".png\"}";
  text += "]}";
  // The span only views text, which must stay unchanged for as long as the loop runs.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t listed = 0;
  for (auto _ : state) {
    auto container = ostrel_assets::gltf::parse_container("models/a.gltf", bytes);
    // A container that fails to parse counts as 0 files, so the reported counter shows whether a
    // model was listed or refused.
    listed = container ? ostrel_assets::gltf::external_uris(*container).size() : 0;
    benchmark::DoNotOptimize(listed);
  }
  state.counters["listed"] = static_cast<double>(listed);
}
// Each count is four times the one before, so linear work shows as times growing about fourfold.
// There is no second argument, which is why the loop does not call end_iteration.
BENCHMARK(BM_GltfExternalFiles)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

// Each case of ours next to its references, so that they share the
// machine's state of the moment. Inputs: inflate 0 PNG data, 1 text, 2 long
// runs; PNG 1024 x 1024 0 RGB, 1 RGBA, 2 palette; JPEG 1024 x 768 0 baseline
// 4:2:0, 1 baseline 4:4:4, 2 progressive 4:2:0. Second argument: warm (0) or
// cold (1).
void register_side_by_side() {
  struct Pair {
    const char* ours;
    void (*ours_fn)(benchmark::State&);
    std::vector<std::pair<const char*, void (*)(benchmark::State&)>> references;
    // Inputs are numbered from 0 to one below this, so it must not exceed the number of files the
    // matching input function holds.
    int inputs;
  };
  const Pair pairs[] = {
      {"BM_Inflate", BM_Inflate, {{"BM_ZlibUncompress", BM_ZlibUncompress}}, 3},
      {"BM_PngDecode", BM_PngDecode, {{"BM_Libpng", BM_Libpng}}, 3},
      {"BM_JpegDecode",
       BM_JpegDecode,
       {{"BM_LibjpegPlain", BM_LibjpegPlain}, {"BM_LibjpegSmooth", BM_LibjpegSmooth}},
       3},
  };
  for (const Pair& p : pairs) {
    for (int cold : {0, 1}) {
      for (int input = 0; input < p.inputs; ++input) {
        // Args fills range(0) with the input and range(1) with the cold flag. Registering ours and
        // then its references inside the innermost loop is what puts them side by side. The JPEG
        // pair alone gives 2 x 3 x 3 = 18 benchmarks.
        benchmark::RegisterBenchmark(p.ours, p.ours_fn)->Args({input, cold})->Unit(benchmark::kMillisecond);
        for (const auto& [name, fn] : p.references)
          benchmark::RegisterBenchmark(name, fn)->Args({input, cold})->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered by
  // then.
  register_side_by_side();
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv; anything left over is reported and ends the
  // program with status 1 before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

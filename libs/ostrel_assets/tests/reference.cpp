/*
 * Wraps libpng, libjpeg and zlib so that tests can decode and produce data entirely in memory.
 * Both decoders return tightly packed RGBA, four bytes a pixel, so that results can be compared
 * byte for byte. The C libraries report fatal errors by a jump and not by a return value: each
 * wrapper sets its jump target first, and on an error frees the library's structs and returns
 * nothing. Callbacks reach their data through a pointer stored in the library's struct.
 */
#include "reference.hpp"

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace assets_test {

// A file that cannot be opened gives an empty vector, not an error. Binary mode and stream buffer
// iterators keep every byte, including whitespace and line ends.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// The read position in a byte vector that it does not own; the vector must outlive the decode.
struct PngSource {
  const std::vector<std::uint8_t>* bytes;
  std::size_t pos;
};

void png_read_from(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below never runs past the end. This is how a truncated
  // file ends up as no image.
  if (source->pos + count > source->bytes->size()) png_error(png, "read past the end");
  std::memcpy(out, source->bytes->data() + source->pos, count);
  source->pos += count;
}

// Drops warnings, so that files libpng merely complains about decode without output.
void png_quiet(png_structp, png_const_charp) {}

}  // namespace

std::optional<ostrel_assets::Image> libpng_decode(const std::vector<std::uint8_t>& bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, png_quiet);
  png_infop info = png_create_info_struct(png);
  // These objects exist before setjmp, so the jump back cannot skip their destructors. `png` and
  // `info` do not change after it and are still good to destroy there.
  ostrel_assets::Image image;
  std::vector<png_bytep> rows;
  PngSource source{&bytes, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_set_read_fn(png, &source, png_read_from);
  png_read_info(png, info);
  // The transforms bring every format to four 8-bit channels: palette, low-depth grey and tRNS are
  // expanded, 16 bits lose their low byte, grey becomes RGB, and 0xFF is added where there is no
  // alpha yet.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  int passes = png_set_interlace_handling(png);
  (void)passes;
  // Applies the transforms to `info`; they must all be set before this call.
  png_read_update_info(png, info);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  // The row pointers are taken after the pixels have their final size, since a later resize could
  // move them.
  rows.resize(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = image.pixels.data() + std::size_t{y} * image.width * 4;
  png_read_image(png, rows.data());
  // Reads on to the end of the file, so an error after the pixel data also counts as a refusal.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

namespace {

struct JpegError {
  // Must stay the first member: jpeg_fail gets a pointer to the manager and casts it to the whole
  // struct.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg expects error_exit not to return, and its default ends the process. The jump goes back
// to libjpeg_decode instead.
void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

}  // namespace

std::optional<ostrel_assets::Image> libjpeg_decode(const std::vector<std::uint8_t>& bytes) {
  jpeg_decompress_struct info;
  JpegError error;
  // The error manager is set before the decompressor is created, because creating it can already
  // report an error.
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  ostrel_assets::Image image;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), bytes.size());
  jpeg_read_header(&info, TRUE);
  // Reading the header fills in default settings, so these choices must come after it and before
  // the start of decompression.
  info.out_color_space = JCS_EXT_RGBA;
  info.do_fancy_upsampling = FALSE;
  info.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&info);
  image.width = info.output_width;
  image.height = info.output_height;
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  while (info.output_scanline < info.output_height) {
    // jpeg_read_scanlines moves output_scanline on, so the target row is worked out anew each
    // turn.
    JSAMPROW row = image.pixels.data() + std::size_t{info.output_scanline} * image.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return image;
}

std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& data, int level, int strategy) {
  // Zeroed fields make zlib use its own allocator.
  z_stream stream{};
  deflateInit2(&stream, level, Z_DEFLATED, 15, 8, strategy);
  // Room for the worst case lets a single deflate call with Z_FINISH write the whole stream; the
  // vector is then cut to the bytes really written.
  std::vector<std::uint8_t> out(deflateBound(&stream, data.size()) + 64);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

namespace {

void png_write_to(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}
// Nothing is buffered, but a null pointer here would make libpng fall back to flushing a stdio
// file.
void png_flush_none(png_structp) {}

}  // namespace

std::vector<std::uint8_t> libpng_encode(std::uint32_t width, std::uint32_t height, int bit_depth,
                                        int colour_type, bool interlaced,
                                        const std::vector<std::uint8_t>& raw_rows) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, png_write_to, png_flush_none);
  png_set_IHDR(png, info, width, height, bit_depth, colour_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color palette[16];
  for (int i = 0; i < 16; ++i) palette[i] = {static_cast<png_byte>(i * 16), 3, 200};
  // libpng refuses a palette larger than the depth can index: depth 1 gets 2 entries, depth 2 gets
  // 4, depths 4 and 8 get 16.
  if (colour_type == PNG_COLOR_TYPE_PALETTE)
    png_set_PLTE(png, info, palette, bit_depth < 4 ? 1 << bit_depth : 16);
  png_write_info(png, info);
  // The row size comes from the data, so `height` must not be 0 and all rows must be equally long:
  // 95 bytes over 19 rows are 5 each. libpng only reads through the cast pointers.
  std::size_t row = raw_rows.size() / height;
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(raw_rows.data() + y * row);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace assets_test

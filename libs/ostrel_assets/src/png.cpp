/*
 * Turns a PNG file into 8-bit RGBA pixels. The chunk walk gathers the header, palette,
 * transparency and joined compressed data; from the header alone it then works out how many bytes
 * must inflate. Each row is unfiltered into a small two-row buffer and converted from there into
 * the image, at the positions its pass dictates. That buffer lets the inflated data share memory
 * with the image, because a row has been copied out before its pixels are written. Running out of
 * memory becomes an ordinary error at the outer entry point.
 */
#include "ostrel_assets/png.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "ostrel_assets/inflate.hpp"

namespace ostrel_assets::png {

namespace {

using ostrel_log::fail;

// Filled in only after the IHDR values have passed their checks, so later code can rely on a valid
// colour type and depth and on sides within the limit.
struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bit_depth = 0;
  std::uint32_t colour_type = 0;
  std::uint32_t channels = 0;
  bool interlaced = false;
};

struct Rgb {
  std::uint8_t r, g, b;
};

// The widening casts matter: a plain byte promotes to int, and shifting 0x80 or more left by 24
// would not fit in it.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t be16(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 8) | p[1];
}

bool valid_pair(std::uint32_t colour_type, std::uint32_t depth) {
  switch (colour_type) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// A palette index counts as one channel, so type 3 shares the default with greyscale.
std::uint32_t channels_of(std::uint32_t colour_type) {
  switch (colour_type) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

// Row bytes without the filter byte.
std::uint64_t row_bytes(std::uint64_t bits_per_pixel, std::uint64_t width) {
  // Rounds up to whole bytes: 3 pixels of 1 bit take (3 + 7) / 8 = 1 byte, 9 pixels take 2. The
  // 64-bit arguments keep the product from wrapping.
  return (bits_per_pixel * width + 7) / 8;
}

// One pass covers the pixels at x0, x0 + dx, ... in the rows y0, y0 + dy, ... of the full image.
struct Pass {
  std::uint32_t x0, y0, dx, dy;
};
// In stream order: the passes follow one another in the inflated data, so reordering them would
// assign rows to the wrong pixels.
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr Pass kWhole = {0, 0, 1, 1};

// Number of pixels a pass has along one side, rounded up: size 5, first 4, step 8 gives (1 + 7) /
// 8 = 1. The comparison guards the unsigned subtraction and gives 0 when the pass starts beyond
// the image.
std::uint32_t pass_extent(std::uint32_t size, std::uint32_t first, std::uint32_t step) {
  return size > first ? (size - first + step - 1) / step : 0;
}

// Picks whichever of left, above and upper left is nearest to a + b - c. The distances simplify to
// |b - c|, |a - c| and |a + b - 2c|: for a = 10, b = 20, c = 12 they are 8, 2 and 6, so b is
// returned. Ties must go to a, then b, because the encoder predicted with the same order.
std::uint8_t paeth(int a, int b, int c) {
  int pa = b > c ? b - c : c - b;
  int pb = a > c ? a - c : c - a;
  int pc = a + b - 2 * c;
  if (pc < 0) pc = -pc;
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

// Reverses one row's filter into `cur` given the unfiltered row above.
template <std::size_t D>
void unfilter_row(std::uint8_t type, const std::uint8_t* src, std::uint8_t* cur, const std::uint8_t* prev,
                  std::size_t length, std::size_t distance_runtime) {
  // A nonzero D makes the distance a compile-time constant in the loops; D = 0 falls back to the
  // runtime argument.
  const std::size_t d = D != 0 ? D : distance_runtime;
  // The first `head` bytes have no pixel to their left, and that neighbour counts as zero.
  std::size_t head = std::min(d, length);
  switch (type) {
    case 0:
      std::memcpy(cur, src, length);
      break;
    case 1:
      std::memcpy(cur, src, head);
      // Reads bytes of `cur` that this loop has already restored, so it has to run from left to
      // right.
      for (std::size_t i = d; i < length; ++i) cur[i] = static_cast<std::uint8_t>(src[i] + cur[i - d]);
      break;
    case 2:
      for (std::size_t i = 0; i < length; ++i) cur[i] = static_cast<std::uint8_t>(src[i] + prev[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < head; ++i) cur[i] = static_cast<std::uint8_t>(src[i] + (prev[i] >> 1));
      for (std::size_t i = d; i < length; ++i) {
        // The sum is taken in unsigned, not in a byte, so that its ninth bit survives: 200 and 100
        // average to 150.
        cur[i] = static_cast<std::uint8_t>(src[i] + ((unsigned{cur[i - d]} + prev[i]) >> 1));
      }
      break;
    case 4:
      // With left and upper left both zero the Paeth predictor reduces to the byte above.
      for (std::size_t i = 0; i < head; ++i) cur[i] = static_cast<std::uint8_t>(src[i] + prev[i]);
      for (std::size_t i = d; i < length; ++i) {
        cur[i] = static_cast<std::uint8_t>(src[i] + paeth(cur[i - d], prev[i], prev[i - d]));
      }
      break;
  }
}

using UnfilterFn = void (*)(std::uint8_t, const std::uint8_t*, std::uint8_t*, const std::uint8_t*,
                            std::size_t, std::size_t);

// The listed distances are those that the valid colour type and depth pairs produce, from 1 for
// packed or 8-bit grey to 8 for 16-bit RGBA.
UnfilterFn unfilter_for(std::size_t distance) {
  switch (distance) {
    case 1:
      return unfilter_row<1>;
    case 2:
      return unfilter_row<2>;
    case 3:
      return unfilter_row<3>;
    case 4:
      return unfilter_row<4>;
    case 6:
      return unfilter_row<6>;
    case 8:
      return unfilter_row<8>;
    default:
      return unfilter_row<0>;
  }
}

// The raw sample at index column * channels + channel of an unfiltered row.
std::uint32_t sample(std::uint32_t channels, std::uint32_t depth, const std::uint8_t* row, std::size_t column,
                     std::uint32_t channel) {
  std::size_t index = column * channels + channel;
  if (depth == 8) return row[index];
  if (depth == 16) return be16(row + index * 2);
  // Packed samples fill each byte from its high bits down. At depth 2, sample 5 starts at bit 10:
  // byte 1, shift 8 - 2 - 2 = 4, then masked with 3.
  std::size_t bit = index * depth;
  std::uint32_t shift = 8 - depth - static_cast<std::uint32_t>(bit & 7);
  return (row[bit >> 3] >> shift) & ((1u << depth) - 1);
}

// Scales so that the largest sample becomes 255: 15 * 17, 3 * 85 and 1 * 255. A 16-bit sample
// keeps its high byte.
std::uint8_t to8(std::uint32_t value, std::uint32_t depth) {
  switch (depth) {
    case 16:
      return static_cast<std::uint8_t>(value >> 8);
    case 8:
      return static_cast<std::uint8_t>(value);
    case 4:
      return static_cast<std::uint8_t>(value * 17);
    case 2:
      return static_cast<std::uint8_t>(value * 85);
    default:
      return static_cast<std::uint8_t>(value * 255);
  }
}

// Holds a reference to the header, which must outlive it. Transparency keys are stored as raw
// samples at the file's own depth, and `row` compares them before any scaling.
struct Converter {
  const Header& header;
  std::array<std::uint8_t, 4 * 256> palette{};  // RGBA per index
  bool grey_key = false;
  std::uint32_t key[3] = {0, 0, 0};
  bool rgb_key = false;

  Converter(const Header& h, const std::vector<Rgb>& entries, const std::vector<std::uint8_t>& trns)
      : header(h) {
    if (h.colour_type == 3) {
      // All 256 entries are filled so that an index of up to 8 bits stays inside the table.
      // Indices past the palette come out black, and those past the tRNS data opaque.
      for (std::size_t i = 0; i < 256; ++i) {
        std::uint8_t* p = &palette[i * 4];
        if (i < entries.size()) {
          p[0] = entries[i].r;
          p[1] = entries[i].g;
          p[2] = entries[i].b;
        }
        p[3] = i < trns.size() ? trns[i] : 255;
      }
    } else if (h.colour_type == 0 && trns.size() >= 2) {
      grey_key = true;
      key[0] = be16(trns.data());
    } else if (h.colour_type == 2 && trns.size() >= 6) {
      rgb_key = true;
      key[0] = be16(trns.data());
      key[1] = be16(trns.data() + 2);
      key[2] = be16(trns.data() + 4);
    }
  }

  // Converts pass row `row` (count pixels) into the image, every step-th pixel.
  void row(const std::uint8_t* row, std::uint32_t count, std::uint8_t* out, std::size_t step) const {
    const std::uint32_t depth = header.bit_depth;
    const std::size_t stride = step * 4;
    switch (header.colour_type) {
      case 0:
        if (depth == 8 && !grey_key) {
          for (std::uint32_t x = 0; x < count; ++x, out += stride) {
            out[0] = out[1] = out[2] = row[x];
            out[3] = 255;
          }
          return;
        }
        for (std::uint32_t x = 0; x < count; ++x, out += stride) {
          std::uint32_t v = sample(1, depth, row, x, 0);
          out[0] = out[1] = out[2] = to8(v, depth);
          // Compares the raw sample, since scaling merges values: 0x1234 and 0x1235 both become
          // 0x12, but only an exact match with the key is transparent.
          out[3] = grey_key && v == key[0] ? 0 : 255;
        }
        return;
      case 2:
        if (depth == 8 && !rgb_key) {
          for (std::uint32_t x = 0; x < count; ++x, out += stride, row += 3) {
            out[0] = row[0];
            out[1] = row[1];
            out[2] = row[2];
            out[3] = 255;
          }
          return;
        }
        for (std::uint32_t x = 0; x < count; ++x, out += stride) {
          std::uint32_t r = sample(3, depth, row, x, 0);
          std::uint32_t g = sample(3, depth, row, x, 1);
          std::uint32_t b = sample(3, depth, row, x, 2);
          out[0] = to8(r, depth);
          out[1] = to8(g, depth);
          out[2] = to8(b, depth);
          out[3] = rgb_key && r == key[0] && g == key[1] && b == key[2] ? 0 : 255;
        }
        return;
      case 3:
        if (depth == 8) {
          for (std::uint32_t x = 0; x < count; ++x, out += stride) std::memcpy(out, &palette[row[x] * 4u], 4);
          return;
        }
        for (std::uint32_t x = 0; x < count; ++x, out += stride) {
          std::memcpy(out, &palette[sample(1, depth, row, x, 0) * 4], 4);
        }
        return;
      case 4:
        for (std::uint32_t x = 0; x < count; ++x, out += stride) {
          out[0] = out[1] = out[2] = to8(sample(2, depth, row, x, 0), depth);
          out[3] = to8(sample(2, depth, row, x, 1), depth);
        }
        return;
      default:
        if (depth == 8) {
          // With neighbouring output pixels the row already has the image's layout and is copied
          // whole; an interlaced pass with a wider step must place each pixel separately.
          if (step == 1) {
            std::memcpy(out, row, std::size_t{count} * 4);
            return;
          }
          for (std::uint32_t x = 0; x < count; ++x, out += stride, row += 4) std::memcpy(out, row, 4);
          return;
        }
        for (std::uint32_t x = 0; x < count; ++x, out += stride, row += 8) {
          // 16-bit samples are stored high byte first, so the even offsets hold the 8-bit values.
          out[0] = row[0];
          out[1] = row[2];
          out[2] = row[4];
          out[3] = row[6];
        }
        return;
    }
  }
};

Result<Image> decode_png(std::span<const std::uint8_t> bytes, Header& header) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return fail("not a PNG file");

  bool have_header = false;
  std::vector<Rgb> palette;
  std::vector<std::uint8_t> trns;
  std::vector<std::uint8_t> compressed;
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t offset = 8;
  // The first comparison keeps the subtraction from wrapping: after a last chunk whose trailing
  // four bytes are cut off, `offset` can lie past `size`.
  while (offset <= size && size - offset >= 8) {
    std::uint32_t length = be32(data + offset);
    const std::uint8_t* type = data + offset + 4;
    std::size_t start = offset + 8;
    // Compares with the bytes left rather than adding to `start`, so a huge length cannot overflow
    // the sum.
    if (length > size - start) return fail("chunk runs past the end of the file");
    const std::uint8_t* chunk = data + start;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (length < 13) return fail("short IHDR chunk");
      std::uint32_t width = be32(chunk);
      std::uint32_t height = be32(chunk + 4);
      // Checked before any buffer is sized from these numbers.
      if (width < 1 || width > kMaxImageSide || height < 1 || height > kMaxImageSide) {
        return fail("image is {}x{}; sides from 1 to {} are supported", width, height, kMaxImageSide);
      }
      std::uint32_t depth = chunk[8];
      std::uint32_t colour_type = chunk[9];
      if (!valid_pair(colour_type, depth)) {
        return fail("colour type {} with bit depth {} is not valid", colour_type, depth);
      }
      if (chunk[10] != 0 || chunk[11] != 0) return fail("unknown compression or filter method");
      header.width = width;
      header.height = height;
      header.bit_depth = depth;
      header.colour_type = colour_type;
      header.channels = channels_of(colour_type);
      header.interlaced = chunk[12] == 1;
      have_header = true;
    } else if (std::memcmp(type, "PLTE", 4) == 0) {
      // A later palette replaces an earlier one, and bytes beyond the last full triple are
      // ignored.
      palette.resize(length / 3);
      for (std::size_t i = 0; i < palette.size(); ++i) {
        palette[i] = {chunk[i * 3], chunk[i * 3 + 1], chunk[i * 3 + 2]};
      }
    } else if (std::memcmp(type, "tRNS", 4) == 0) {
      trns.assign(chunk, chunk + length);
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      // The IDAT chunks are pieces of a single zlib stream that may be cut anywhere, so they are
      // joined before inflating.
      compressed.insert(compressed.end(), chunk, chunk + length);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    offset = start + length + 4;
  }
  if (!have_header) return fail("PNG has no IHDR chunk");
  if (header.colour_type == 3 && palette.empty()) return fail("palette image has no PLTE chunk");

  const std::uint64_t bits_per_pixel = std::uint64_t{header.channels} * header.bit_depth;
  const std::size_t distance = static_cast<std::size_t>(std::max<std::uint64_t>(1, (bits_per_pixel + 7) / 8));
  const Pass* passes = header.interlaced ? kAdam7 : &kWhole;
  const int pass_count = header.interlaced ? 7 : 1;
  std::uint64_t expected = 0;
  std::uint64_t widest = 0;
  for (int p = 0; p < pass_count; ++p) {
    std::uint32_t columns = pass_extent(header.width, passes[p].x0, passes[p].dx);
    std::uint32_t rows = pass_extent(header.height, passes[p].y0, passes[p].dy);
    // A pass without pixels has no bytes in the stream, not even filter bytes; a 1x1 interlaced
    // image consists of its first pass alone. The decoding loop below has to skip the same passes.
    if (columns == 0 || rows == 0) continue;
    std::uint64_t length = row_bytes(bits_per_pixel, columns);
    widest = std::max(widest, length);
    expected += rows * (length + 1);
  }

  Image image;
  image.width = header.width;
  image.height = header.height;
  const std::size_t image_bytes = std::size_t{header.width} * header.height * 4;
  // A non-interlaced image whose rows inflate to no more than their pixels
  // (up to 8 bits a sample) is inflated into the image's own memory: at its
  // end when a filtered row is shorter than a pixel row, so that each row
  // of pixels is written over rows already read, else (RGBA) at its start,
  // where a filtered row is one byte longer than its pixels.
  const std::uint64_t pixel_row = std::uint64_t{header.width} * 4;
  const std::uint64_t filtered_row = widest + 1;
  const bool in_place = !header.interlaced && filtered_row <= pixel_row + 1;
  ByteBuffer separate;
  const std::uint8_t* src = nullptr;
  std::size_t produced = 0;
  if (in_place) {
    // A 2x2 RGB image has 16 pixel bytes and 2 * (6 + 1) = 14 filtered ones, so the data starts at
    // 2: row 0 is written to bytes 0 to 7 while row 1 waits at 9. For 2x2 RGBA the 18 filtered
    // bytes exceed the 16, and the data starts at 0.
    const std::size_t room = std::max<std::size_t>(image_bytes, expected);
    const std::size_t at = room - static_cast<std::size_t>(expected);
    image.pixels.resize(room + inflate::kOutputSlack);
    auto inflated = inflate::zlib_decompress_into(compressed, image.pixels.data() + at, expected);
    if (!inflated) return ostrel_log::Failure(std::move(inflated.error()));
    produced = *inflated;
    src = image.pixels.data() + at;
  } else {
    auto inflated = inflate::zlib_decompress(compressed, expected);
    if (!inflated) return ostrel_log::Failure(std::move(inflated.error()));
    separate = std::move(*inflated);
    produced = separate.size();
    src = separate.data();
    image.pixels.resize(image_bytes);
  }
  // The row loop advances `src` without bounds checks and depends on this one.
  if (produced < expected) return fail("image data is {} bytes, expected {}", produced, expected);
  compressed = {};

  Converter converter(header, palette, trns);
  UnfilterFn unfilter = unfilter_for(distance);
  // Holds the current row and the one above it, sized for the widest pass.
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(widest) * 2);
  for (int p = 0; p < pass_count; ++p) {
    const Pass& pass = passes[p];
    std::uint32_t columns = pass_extent(header.width, pass.x0, pass.dx);
    std::uint32_t count = pass_extent(header.height, pass.y0, pass.dy);
    if (columns == 0 || count == 0) continue;
    std::size_t length = static_cast<std::size_t>(row_bytes(bits_per_pixel, columns));
    std::uint8_t* cur = rows.data();
    std::uint8_t* prev = rows.data() + widest;
    // Filters do not reach across passes: the first row of each one sees zeros above it.
    std::memset(prev, 0, length);
    for (std::uint32_t r = 0; r < count; ++r) {
      std::uint8_t filter = src[0];
      // Must come before the call, because unfilter_row leaves `cur` untouched for an unknown
      // type.
      if (filter > 4) return fail("unknown row filter {}", filter);
      unfilter(filter, src + 1, cur, prev, length, distance);
      src += length + 1;
      std::size_t y = pass.y0 + std::size_t{r} * pass.dy;
      std::uint8_t* out = image.pixels.data() + (y * header.width + pass.x0) * 4;
      converter.row(cur, columns, out, pass.dx);
      // The row just restored becomes the row above for the next one.
      std::swap(cur, prev);
    }
  }
  // Cuts off the inflater's slack and, for RGBA, the extra filter bytes.
  image.pixels.resize(image_bytes);
  return image;
}

}  // namespace

Result<Image> decode(std::span<const std::uint8_t> bytes) {
  // Declared outside the try block so that the handler can still report the size; it reads 0x0 if
  // memory runs out before the header is parsed.
  Header header;
  try {
    return decode_png(bytes, header);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for a {}x{} image", header.width, header.height);
  }
}

}  // namespace ostrel_assets::png

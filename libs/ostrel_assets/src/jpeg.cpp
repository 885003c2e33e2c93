// JPEG decoding: markers and segments, frame, quantisation and Huffman
// tables, and the entropy-coded scans to coefficients. Reconstruction of the
// picture from them is jpeg_reconstruct.cpp.

#include "ostrel_assets/jpeg.hpp"

#include "jpeg_reconstruct.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace ostrel_assets::jpeg {

namespace {

using ostrel_log::fail;

// A scan can visit every block of the picture however few bytes it holds, so this bounds the work
// a small file can ask for.
constexpr std::uint32_t kMaxScans = 1000;

// Position in zigzag order -> natural index.
constexpr std::uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Codes of up to 9 bits are found in one lookup indexed by the next nine bits. Longer ones use the
// per-length ranges: a code's distance from min_code, added to value_offset, is its index in
// values.
struct HuffmanTable {
  std::uint16_t fast[512] = {};  // length * 256 + value for codes of up to 9 bits
  // For codes whose length plus their extra bits fit in 9: the extended value
  // * 65536 + run * 256 + the bits of code and value; 0 for none.
  std::int32_t with_value[512] = {};
  std::vector<std::uint8_t> values;
  // Holds -1 for a length without codes, which no code read from the stream can be less than or
  // equal to.
  std::int32_t max_code[17] = {};
  std::int32_t min_code[17] = {};
  std::int32_t value_offset[17] = {};
};

// Returned by the block decoders and turned into a message once, when the scan stops.
enum class Fault {
  None,
  BadCode,
  PastEnd,
  NoTable,
  BadRefinement,
};

const char* fault_text(Fault fault) {
  switch (fault) {
    case Fault::BadCode:
      return "bad Huffman code";
    case Fault::PastEnd:
      return "coefficient past the end of a block";
    case Fault::NoTable:
      return "scan uses a Huffman table that was never defined";
    case Fault::BadRefinement:
      return "bad refinement code in progressive JPEG";
    case Fault::None:
      break;
  }
  return "";
}

// Entropy-coded data: stuffed zeros removed, fill bytes skipped; at a marker
// or the end of the data it supplies zero bits.
struct BitReader {
  const std::uint8_t* data;
  std::size_t size;
  // Next byte not yet loaded. It runs ahead of the bits already consumed, by whatever is still
  // waiting in `bits`.
  std::size_t position;
  std::uint64_t bits = 0;  // valid bits at the top
  std::uint32_t count = 0;
  // Once set, further bytes are zeros and position stays put, until a restart clears it.
  bool at_marker = false;

  std::uint32_t next_byte() {
    if (at_marker || position >= size) {
      at_marker = true;
      return 0;
    }
    for (;;) {
      std::uint8_t byte = data[position];
      if (byte != 0xFF) {
        ++position;
        return byte;
      }
      if (position + 1 >= size) {
        at_marker = true;
        return 0;
      }
      std::uint8_t next = data[position + 1];
      // FF 00 stands for a data byte FF; both bytes are passed, one is returned.
      if (next == 0x00) {
        position += 2;
        return 0xFF;
      }
      // Only the first FF is skipped, so position ends on the FF directly before the marker code.
      if (next == 0xFF) {
        ++position;
        continue;
      }
      at_marker = true;
      return 0;
    }
  }

  // Leaves at least 57 valid bits, more than any single code or value here needs. Bits below
  // `count` must be zero, because new bytes are merged with OR.
  void fill() {
    if (count > 56) return;
    // Eight bytes with no FF among them hold neither a marker nor a stuffed
    // zero: the bytes the loop below would take, taken at once.
    if (!at_marker && size - position >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + position, 8);
      // Inverting turns an FF byte into 00, so the usual zero-byte test on the inverted word finds
      // any FF in one step.
      const std::uint64_t inverted = ~word;
      if (((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0) {
        // Takes as many whole bytes as fit. With count 20, n is 5: the mask keeps the top 40 bits,
        // they land below the 20 present, and count becomes 60.
        const std::uint32_t n = (56 - count) / 8 + 1;
        const std::uint64_t taken = __builtin_bswap64(word) & (~std::uint64_t{0} << (64 - 8 * n));
        bits |= taken >> count;
        count += 8 * n;
        position += n;
        return;
      }
    }
    while (count <= 56) {
      bits |= static_cast<std::uint64_t>(next_byte()) << (56 - count);
      count += 8;
    }
  }

  std::uint32_t read_bits(std::uint32_t n) {
    // Shifting a 64-bit value by 64 is undefined, so zero bits are answered separately.
    if (n == 0) return 0;
    if (count < n) fill();
    std::uint32_t value = static_cast<std::uint32_t>(bits >> (64 - n));
    bits <<= n;
    count -= n;
    return value;
  }

  // Reads an n-bit magnitude whose leading 0 marks a negative number. For n = 3, bits 101 give 5,
  // while 010 gives 2 - 8 + 1 = -5.
  std::int32_t receive_extend(std::uint32_t n) {
    if (n == 0) return 0;
    std::int32_t value = static_cast<std::int32_t>(read_bits(n));
    if (value < (std::int32_t{1} << (n - 1))) value = value - (std::int32_t{1} << n) + 1;
    return value;
  }

  // Consumes one code and puts its symbol in `value`; false means no code matched or its index
  // falls outside the table.
  bool decode(const HuffmanTable& table, std::uint32_t& value) {
    if (count < 16) fill();
    std::uint16_t entry = table.fast[bits >> 55];
    // A filled entry is at least 256, since its length is 1 or more, so 0 can mean "no short code"
    // even when the symbol is 0.
    if (entry != 0) {
      std::uint32_t length = entry >> 8;
      bits <<= length;
      count -= length;
      value = entry & 255;
      return true;
    }
    // No code of 9 bits or fewer matches (those are all in `fast`): the
    // canonical walk goes on from length 10.
    std::int32_t code = static_cast<std::int32_t>(bits >> 55);
    bits <<= 9;
    count -= 9;
    for (std::uint32_t length = 10; length <= 16; ++length) {
      code = (code << 1) | static_cast<std::int32_t>(bits >> 63);
      bits <<= 1;
      count -= 1;
      // In canonical order, a code no greater than the largest of its length ends here; a greater
      // one needs another bit.
      if (code <= table.max_code[length]) {
        std::int64_t index = std::int64_t{code} - table.min_code[length] + table.value_offset[length];
        if (index < 0 || index >= static_cast<std::int64_t>(table.values.size())) return false;
        value = table.values[static_cast<std::size_t>(index)];
        return true;
      }
    }
    return false;
  }
};

std::uint32_t be16(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 8) | p[1];
}

// Keeps the low 16 bits, so corrupt data wraps instead of being clamped: 40000 becomes -25536.
std::int16_t wrap16(std::int64_t value) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
}

// Pairs a component of the current frame with its table numbers for one scan. The pointer goes
// into frame_, so the frame must not be replaced while the scan runs.
struct ScanComponent {
  JpegComponent* component;
  std::uint32_t dc_table;
  std::uint32_t ac_table;
};

// One attempt at decoding a file. run() walks the markers, and tables and settings pile up in the
// members; a scan uses whatever they hold when it starts. Its output goes either to the frame's
// coefficients or, when streamed, straight to a finished image.
class Decoder {
 public:
  // `stream`: a baseline frame whose one scan holds every component is
  // reconstructed row by row while the scan is decoded.
  Decoder(std::span<const std::uint8_t> bytes, bool stream)
      : data_(bytes.data()), size_(bytes.size()), stream_(stream) {
    // A table the file does not define stays at all ones.
    for (auto& table : quant_) table.fill(1);
  }

  // Set when something after a streamed scan (another scan, a quantisation
  // table, an Adobe segment) changes what the picture is: the file must be
  // decoded again with the coefficients kept.
  bool needs_coefficients() const { return needs_coefficients_; }

  // Handles segments in file order until the end marker or until the bytes run out. Missing end
  // data is no error in itself: what the scans gave so far is still turned into a picture.
  Result<Image> run() {
    if (size_ < 2 || data_[0] != 0xFF || data_[1] != 0xD8) return fail("not a JPEG file");
    std::size_t pos = 2;
    for (;;) {
      while (pos < size_ && data_[pos] != 0xFF) ++pos;
      if (pos >= size_ || pos + 1 >= size_) break;
      std::uint8_t marker = data_[pos + 1];
      if (marker == 0x00 || marker == 0xFF) {
        // Steps a single byte, because the second FF of a pair may itself begin the marker.
        pos += 1;
        continue;
      }
      // These markers stand alone; reading a length after them would take unrelated bytes for one.
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
        pos += 2;
        continue;
      }
      if (marker == 0xD9) break;
      if (size_ - pos < 4) return fail("truncated JPEG");
      std::uint32_t length = be16(data_ + pos + 2);
      // The length counts its own two bytes but not the marker. A length of 67 leaves a payload of
      // 65, and the next segment starts 69 bytes after pos.
      if (length < 2 || length > size_ - pos - 2) return fail("JPEG segment runs past the end");
      const std::uint8_t* segment = data_ + pos + 4;
      std::size_t segment_size = length - 2;
      std::size_t next = pos + 2 + length;
      Result<void> handled;
      switch (marker) {
        case 0xC0:
        case 0xC1:
        case 0xC2:
          // A new frame replaces the picture already streamed, so the result must come from the
          // new frame's scans.
          streamed_.reset();
          handled = frame_header(segment, segment_size, marker == 0xC2);
          break;
        case 0xC3:
        case 0xC5:
        case 0xC6:
        case 0xC7:
        case 0xC9:
        case 0xCA:
        case 0xCB:
        case 0xCD:
        case 0xCE:
        case 0xCF:
          return fail("lossless, hierarchical and arithmetic-coded JPEGs are not supported");
        case 0xC4:
          handled = huffman_tables(segment, segment_size);
          break;
        case 0xDA:
          // The first scan's coefficients were not kept, so a further scan has nothing to add to.
          if (streamed_) {
            needs_coefficients_ = true;
            break;
          }
          // Moves `next` from the end of the scan header to where the entropy-coded data stopped.
          handled = scan(segment, segment_size, next);
          break;
        case 0xDB:
          if (streamed_) needs_coefficients_ = true;
          handled = quant_tables(segment, segment_size);
          break;
        case 0xDD:
          // Zero, also used for a segment too short to hold the value, turns restarts off.
          restart_interval_ = segment_size >= 2 ? be16(segment) : 0;
          break;
        case 0xEE:
          if (segment_size >= 12 && std::memcmp(segment, "Adobe", 5) == 0) {
            if (streamed_) needs_coefficients_ = true;
            adobe_seen_ = true;
            adobe_transform_ = segment[11];
          }
          break;
        default:
          break;
      }
      if (!handled) return ostrel_log::Failure(std::move(handled.error()));
      // decode() drops this result and runs again, so the text does not reach its caller.
      if (needs_coefficients_) return fail("decode again with the coefficients kept");
      pos = next;
    }
    if (!frame_) return fail("JPEG has no frame header");
    if (frame_scans_ == 0) return fail("JPEG has no scan");
    if (streamed_) return std::move(*streamed_);
    return reconstruct(*frame_, quant_, adobe_seen_, adobe_transform_);
  }

  // Zero until a frame header has been accepted; decode() uses both sizes in its out-of-memory
  // message.
  std::uint32_t width() const { return frame_ ? frame_->width : 0; }
  std::uint32_t height() const { return frame_ ? frame_->height : 0; }

 private:
  // Checks work on a local frame, so a refused header leaves frame_ and its coefficients
  // untouched.
  Result<void> frame_header(const std::uint8_t* s, std::size_t n, bool progressive) {
    if (n + 2 < 8) return fail("short frame header");
    if (s[0] != 8) return fail("{}-bit JPEGs are not supported (8-bit are)", s[0]);
    std::uint32_t height = be16(s + 1);
    std::uint32_t width = be16(s + 3);
    if (width < 1 || width > kMaxImageSide || height < 1 || height > kMaxImageSide) {
      return fail("JPEG is {}x{}; sides from 1 to {} are supported", width, height, kMaxImageSide);
    }
    std::uint32_t count = s[5];
    if (count == 4) return fail("CMYK JPEGs are not supported");
    if (count != 1 && count != 3) return fail("JPEG with {} colour components is not supported", count);
    JpegFrame frame;
    frame.width = width;
    frame.height = height;
    frame.progressive = progressive;
    frame.components.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::size_t at = 6 + std::size_t{i} * 3;
      if (at + 3 > n) return fail("short frame header");
      JpegComponent& c = frame.components[i];
      c.id = s[at];
      // Both sampling factors share a byte: 0x22 means 2 across and 2 down.
      c.h = s[at + 1] >> 4;
      c.v = s[at + 1] & 15;
      c.quant_table = s[at + 2];
      if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.quant_table > 3) {
        return fail("bad component sampling in frame header");
      }
      frame.h_max = std::max(frame.h_max, c.h);
      frame.v_max = std::max(frame.v_max, c.v);
    }
    // Rounds up to whole MCUs. Width 100 with h_max 2 gives (100 + 15) / 16 = 7 MCUs, covering 112
    // pixels.
    frame.mcus_across = (width + 8 * frame.h_max - 1) / (8 * frame.h_max);
    frame.mcus_down = (height + 8 * frame.v_max - 1) / (8 * frame.v_max);
    for (std::size_t i = 0; i < frame.components.size(); ++i) {
      JpegComponent& c = frame.components[i];
      // Includes the padding blocks of the last MCU, which interleaved scans code too. This is
      // also the row stride of the coefficients.
      c.blocks_across = frame.mcus_across * c.h;
      c.blocks_down = frame.mcus_down * c.v;
      // A repeated header of the same geometry keeps the storage; the first
      // scan clears it.
      if (frame_ && frame_->components.size() == frame.components.size()) {
        std::vector<std::int16_t>& old = frame_->components[i].coefficients;
        if (old.size() == std::size_t{c.blocks_across} * c.blocks_down * 64) c.coefficients = std::move(old);
      }
    }
    frame_ = std::move(frame);
    coefficients_ready_ = false;
    // Makes the next scan count as the first of its frame, which streaming depends on.
    frame_scans_ = 0;
    return {};
  }

  // Coefficient storage is made when a scan first needs it, so a header alone
  // (however large the picture it declares) costs nothing.
  void prepare_coefficients() {
    if (coefficients_ready_) return;
    for (JpegComponent& c : frame_->components) {
      // Zeroes kept storage or allocates new. It must happen once per frame, since later scans
      // refine or add to what earlier ones stored.
      c.coefficients.assign(std::size_t{c.blocks_across} * c.blocks_down * 64, 0);
    }
    coefficients_ready_ = true;
  }

  // Reads one or more tables from a segment. Each is built completely before it replaces the one
  // with the same class and number.
  Result<void> huffman_tables(const std::uint8_t* s, std::size_t n) {
    std::size_t p = 0;
    while (p < n) {
      // One byte of class and number, then sixteen counts, one per code length.
      if (n - p < 17) return fail("short Huffman table");
      std::uint32_t total = 0;
      for (int i = 0; i < 16; ++i) total += s[p + 1 + i];
      if (n - p - 17 < total) return fail("short Huffman table");
      HuffmanTable table;
      table.values.assign(s + p + 17, s + p + 17 + total);
      std::int32_t code = 0;
      std::int32_t k = 0;
      // Codes of a length are consecutive, and the next length goes on from twice the following
      // code. Two codes of length 2 are 00 and 01; three of length 3 are then 100, 101 and 110,
      // with value_offset 2.
      for (std::uint32_t length = 1; length <= 16; ++length) {
        std::int32_t count = s[p + length];
        // More codes than the length has room for are refused, which also keeps the fills of
        // `fast` below 512.
        if (code + count > (std::int32_t{1} << length)) return fail("bad Huffman table");
        table.value_offset[length] = k;
        table.min_code[length] = code;
        table.max_code[length] = count > 0 ? code + count - 1 : -1;
        if (length <= 9) {
          for (std::int32_t i = 0; i < count; ++i) {
            // Every nine-bit index that starts with the code gets its entry. Code 101 fills 64
            // places, from 5 << 6 = 320 to 383.
            std::uint32_t first = static_cast<std::uint32_t>(code + i) << (9 - length);
            std::uint32_t span = 1u << (9 - length);
            std::uint16_t entry = static_cast<std::uint16_t>(length * 256 + table.values[k + i]);
            for (std::uint32_t j = 0; j < span; ++j) table.fast[first + j] = entry;
          }
        }
        code += count;
        k += count;
        code <<= 1;
      }
      for (std::uint32_t index = 0; index < 512; ++index) {
        std::uint32_t entry = table.fast[index];
        if (entry == 0) continue;
        std::uint32_t length = entry >> 8;
        std::uint32_t run = (entry & 255) >> 4;
        std::uint32_t size = entry & 15;
        // Symbols without extra bits, such as end of block, keep 0 here and take the ordinary
        // decode path.
        if (size == 0 || length + size > 9) continue;
        // Decodes the extra bits in advance. A 3-bit code for symbol 0x12 has run 1 and size 2;
        // following bits 01 give 1 - 4 + 1 = -2, stored with run 1 and 5 bits used.
        std::int32_t value = static_cast<std::int32_t>((index >> (9 - length - size)) & ((1u << size) - 1));
        if (value < (std::int32_t{1} << (size - 1))) value = value - (std::int32_t{1} << size) + 1;
        table.with_value[index] = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << 16) |
                                  static_cast<std::int32_t>(run << 8 | (length + size));
      }
      std::uint32_t id = s[p] & 15;
      if (id > 3) return fail("bad Huffman table id");
      if ((s[p] >> 4) == 0) {
        dc_[id] = std::move(table);
      } else {
        ac_[id] = std::move(table);
      }
      p += 17 + total;
    }
    return {};
  }

  Result<void> quant_tables(const std::uint8_t* s, std::size_t n) {
    std::size_t p = 0;
    while (p < n) {
      // A wide table has 64 two-byte entries, so 129 bytes with the leading byte; otherwise it
      // takes 65.
      bool wide = (s[p] >> 4) != 0;
      std::size_t need = wide ? 129 : 65;
      if (n - p < need) return fail("short quantisation table");
      std::uint32_t id = s[p] & 15;
      if (id > 3) return fail("bad quantisation table id");
      for (int i = 0; i < 64; ++i) {
        std::uint16_t value = wide ? static_cast<std::uint16_t>(be16(s + p + 1 + i * 2)) : s[p + 1 + i];
        // The file lists entries in zigzag order; they are stored in natural order, as the
        // coefficients are.
        quant_[id][kZigzag[i]] = value;
      }
      p += need;
    }
    return {};
  }

  // Reads the scan header, chooses between streaming and stored coefficients, then decodes block
  // after block. On success `next` tells run() where to resume.
  Result<void> scan(const std::uint8_t* s, std::size_t n, std::size_t& next) {
    if (!frame_) return fail("JPEG scan comes before its frame header");
    if (n == 0) return fail("short scan header");
    std::uint32_t count = s[0];
    // One count byte, two bytes per component and three parameter bytes make 2 * count + 4.
    if (count == 0 || count > 4 || n < 2 * std::size_t{count} + 4) return fail("bad scan header");
    if (++scans_ > kMaxScans) return fail("JPEG has more than {} scans", kMaxScans);
    JpegFrame& frame = *frame_;
    ScanComponent list[4];
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t id = s[1 + i * 2];
      std::uint8_t tables = s[2 + i * 2];
      JpegComponent* found = nullptr;
      for (JpegComponent& c : frame.components) {
        if (c.id == id) {
          found = &c;
          break;
        }
      }
      if (!found) return fail("scan names an unknown component");
      // The masks keep table numbers within the four slots of dc_ and ac_.
      list[i] = {found, (tables >> 4) & 3u, tables & 3u};
    }
    std::uint32_t ss = s[1 + count * 2];
    std::uint32_t se = s[2 + count * 2];
    std::uint32_t ah = s[3 + count * 2] >> 4;
    std::uint32_t al = s[3 + count * 2] & 15;
    if (frame.progressive) {
      // A progressive scan carries either DC alone or a range of AC coefficients, so a start of 0
      // requires an end of 0.
      if (se < ss || se > 63 || (ss == 0 && se != 0)) return fail("bad progressive scan range");
    } else {
      ss = 0;
      se = 63;
      ah = 0;
      al = 0;
    }
    ss_ = ss;
    se_ = se;
    ah_ = ah;
    al_ = al;
    ++frame_scans_;
    // Only the first scan of a baseline frame can be streamed, and only when
    // it holds every component (a later scan is caught by run()).
    const bool streaming =
        stream_ && !frame.progressive && frame_scans_ == 1 && count == frame.components.size();
    if (!streaming) prepare_coefficients();
    std::optional<Reconstruction> out;
    std::vector<std::int16_t> rows[4];
    const std::int16_t* row_starts[4] = {};
    if (streaming) {
      // Takes the tables and colour settings as they stand now, which is why later changes to them
      // force a second decode.
      out.emplace(frame, quant_, adobe_seen_, adobe_transform_);
      for (std::size_t i = 0; i < frame.components.size(); ++i) {
        const JpegComponent& c = frame.components[i];
        rows[i].resize(std::size_t{c.blocks_across} * c.v * 64);
        // The buffers are not resized after this, so the pointers hold for the whole scan.
        row_starts[i] = rows[i].data();
      }
    }
    // Streaming keeps one row of MCUs: each starts from zeros.
    auto begin_row = [&] {
      // Blocks are written only where a coefficient is coded, so values of the previous row would
      // otherwise show through.
      for (std::size_t i = 0; i < frame.components.size(); ++i) std::fill(rows[i].begin(), rows[i].end(), 0);
    };

    // Bounded by the whole file, because the coded data has no length of its own and ends at a
    // marker.
    BitReader reader{data_, size_, static_cast<std::size_t>(s + n - data_)};
    for (JpegComponent& c : frame.components) c.dc_prediction = 0;
    eob_run_ = 0;
    std::uint32_t countdown = restart_interval_;

    // Must run before each coded unit, an MCU or, in a one-component scan, a block. With interval
    // 4, four calls bring the countdown to 0 and the fifth, before unit five, resets the decoder
    // state.
    auto restart = [&] {
      if (restart_interval_ == 0) return;
      if (countdown == 0) {
        // Bits left in the reader are padding of the finished interval and must not lead into the
        // next.
        reader.bits = 0;
        reader.count = 0;
        reader.at_marker = false;
        std::size_t p = reader.position;
        // Looks for the restart marker and steps past it. At any other marker it stops without
        // passing, so the reader supplies zeros from there.
        while (p + 1 < size_) {
          if (data_[p] != 0xFF) {
            ++p;
            continue;
          }
          std::uint8_t m = data_[p + 1];
          if (m >= 0xD0 && m <= 0xD7) {
            p += 2;
            break;
          }
          if (m == 0x00 || m == 0xFF) {
            ++p;
            continue;
          }
          break;
        }
        reader.position = p;
        for (JpegComponent& c : frame.components) c.dc_prediction = 0;
        eob_run_ = 0;
        countdown = restart_interval_;
      }
      --countdown;
    };

    Fault fault = Fault::None;
    // A scan of one component is not grouped in MCUs: it codes only the blocks that cover the
    // picture, so both sizes are worked out anew.
    if (count == 1) {
      JpegComponent& c = *list[0].component;
      // Scales the width to the component, then rounds up to blocks. Width 100 with h = h_max = 2
      // gives 13, although blocks_across is 14.
      std::uint32_t across = ((frame.width * c.h + frame.h_max - 1) / frame.h_max + 7) / 8;
      std::uint32_t down = ((frame.height * c.v + frame.v_max - 1) / frame.v_max + 7) / 8;
      // Streamed, every row of MCUs is made, the last one perhaps partly
      // coded.
      const std::uint32_t rows_made = streaming ? frame.mcus_down * c.v : down;
      for (std::uint32_t row = 0; row < rows_made && fault == Fault::None; ++row) {
        if (streaming && row % c.v == 0) begin_row();
        // Rows past `down` are not coded; they remain zero but still complete the last MCU row.
        for (std::uint32_t col = 0; col < across && row < down; ++col) {
          restart();
          std::int16_t* block = streaming ? &rows[0][(std::size_t{row % c.v} * c.blocks_across + col) * 64]
                                          : &c.coefficients[(std::size_t{row} * c.blocks_across + col) * 64];
          fault = decode_block(reader, list[0], block);
          if (fault != Fault::None) break;
        }
        // Hands over the buffer once all c.v block rows of the MCU row are decoded.
        if (streaming && fault == Fault::None && row % c.v == c.v - 1) out->mcu_row(row / c.v, row_starts);
      }
    } else {
      for (std::uint32_t my = 0; my < frame.mcus_down && fault == Fault::None; ++my) {
        if (streaming) begin_row();
        for (std::uint32_t mx = 0; mx < frame.mcus_across && fault == Fault::None; ++mx) {
          restart();
          for (std::uint32_t i = 0; i < count && fault == Fault::None; ++i) {
            JpegComponent& c = *list[i].component;
            // The scan may list components in another order than the frame, and the row buffers
            // follow the frame's order.
            const std::size_t index = static_cast<std::size_t>(list[i].component - frame.components.data());
            for (std::uint32_t by = 0; by < c.v && fault == Fault::None; ++by) {
              for (std::uint32_t bx = 0; bx < c.h; ++bx) {
                std::size_t row = std::size_t{my} * c.v + by;
                std::size_t col = std::size_t{mx} * c.h + bx;
                std::int16_t* block = streaming ? &rows[index][(std::size_t{by} * c.blocks_across + col) * 64]
                                                : &c.coefficients[(row * c.blocks_across + col) * 64];
                fault = decode_block(reader, list[i], block);
                if (fault != Fault::None) break;
              }
            }
          }
        }
        if (streaming && fault == Fault::None) out->mcu_row(my, row_starts);
      }
    }
    if (fault != Fault::None) return fail(fault_text(fault));
    if (streaming) streamed_ = out->take();
    // The reader does not pass an ordinary marker, so run() finds the next one from here.
    next = reader.position;
    return {};
  }

  // The DC value is coded as a difference from the previous block of the same component. The
  // prediction stays unshifted; only the stored value is moved up by `shift`.
  Fault decode_dc(BitReader& reader, const ScanComponent& sc, std::int16_t* block, std::uint32_t shift) {
    const HuffmanTable* table = dc_[sc.dc_table] ? &*dc_[sc.dc_table] : nullptr;
    if (!table) return Fault::NoTable;
    std::int32_t diff = 0;
    if (reader.count < 16) reader.fill();
    std::int32_t quick = table->with_value[reader.bits >> 55];
    // Shortcut entries split the symbol into run and size, but a DC symbol is a size alone. One
    // with a run part goes to the full decode, where 0x12 is 18 and is refused.
    if (quick != 0 && ((quick >> 8) & 15) == 0) {
      reader.bits <<= quick & 15;
      reader.count -= quick & 15;
      diff = quick >> 16;
    } else {
      std::uint32_t t = 0;
      if (!reader.decode(*table, t)) return Fault::BadCode;
      // A bit count above 16 exists in no valid file.
      if (t > 16) return Fault::BadCode;
      diff = reader.receive_extend(t);
    }
    JpegComponent& c = *sc.component;
    // Unsigned addition makes an overflow from corrupt differences wrap instead of being
    // undefined.
    std::uint32_t prediction = static_cast<std::uint32_t>(c.dc_prediction) + static_cast<std::uint32_t>(diff);
    c.dc_prediction = static_cast<std::int32_t>(prediction);
    block[0] = static_cast<std::int16_t>(static_cast<std::uint16_t>(prediction << shift));
    return Fault::None;
  }

  // Decodes one block's share of the current scan. Baseline frames get everything at once;
  // progressive ones take one of four paths, by whether ss_ is 0 (DC or AC) and whether ah_ is 0
  // (first pass or refinement).
  Fault decode_block(BitReader& reader, const ScanComponent& sc, std::int16_t* block) {
    if (!frame_->progressive) {
      Fault fault = decode_dc(reader, sc, block, 0);
      if (fault != Fault::None) return fault;
      const HuffmanTable* table = ac_[sc.ac_table] ? &*ac_[sc.ac_table] : nullptr;
      if (!table) return Fault::NoTable;
      std::uint32_t k = 1;
      while (k < 64) {
        if (reader.count < 16) reader.fill();
        std::int32_t quick = table->with_value[reader.bits >> 55];
        if (quick != 0) {
          std::uint32_t used = quick & 15;
          std::uint32_t r = (quick >> 8) & 15;
          // Tested before the write, as a run from corrupt data could lead past the 64
          // coefficients.
          if (k + r > 63) return Fault::PastEnd;
          // A single lookup has given code and value bits together, so both are consumed here.
          reader.bits <<= used;
          reader.count -= used;
          k += r;
          block[kZigzag[k]] = static_cast<std::int16_t>(quick >> 16);
          ++k;
          continue;
        }
        std::uint32_t rs = 0;
        if (!reader.decode(*table, rs)) return Fault::BadCode;
        std::uint32_t r = rs >> 4;
        std::uint32_t s = rs & 15;
        if (s != 0) {
          if (k + r > 63) return Fault::PastEnd;
          k += r;
          block[kZigzag[k]] = wrap16(reader.receive_extend(s));
          ++k;
        } else if (rs == 0xF0) {
          // 0xF0 means sixteen zeros. Passing 63 this way simply ends the loop; other symbols of
          // size 0 end the block.
          k += 16;
        } else {
          break;
        }
      }
      return Fault::None;
    }

    if (ss_ == 0) {
      if (ah_ == 0) return decode_dc(reader, sc, block, al_);
      // DC refinement has no Huffman code: one raw bit per block fills in bit al_. With al_ 1, a
      // set bit turns 12 into 14.
      if (reader.read_bits(1)) block[0] = wrap16(static_cast<std::uint16_t>(block[0]) | (1u << al_));
      return Fault::None;
    }
    const HuffmanTable* table = ac_[sc.ac_table] ? &*ac_[sc.ac_table] : nullptr;
    if (!table) return Fault::NoTable;
    if (ah_ == 0) {
      // An earlier block announced that this one has no new coefficients in the range, so no bits
      // are read.
      if (eob_run_ > 0) {
        --eob_run_;
        return Fault::None;
      }
      std::uint32_t k = ss_;
      while (k <= se_) {
        std::uint32_t rs = 0;
        if (!reader.decode(*table, rs)) return Fault::BadCode;
        std::uint32_t r = rs >> 4;
        std::uint32_t s = rs & 15;
        if (s != 0) {
          if (k + r > 63) return Fault::PastEnd;
          k += r;
          // Stores the value at its final scale: -3 with al_ 2 becomes -12, leaving the low bits
          // for refinement scans.
          block[kZigzag[k]] =
              wrap16(static_cast<std::int64_t>(reader.receive_extend(s)) * (std::int64_t{1} << al_));
          ++k;
        } else if (r < 15) {
          // Counts the further blocks that end here as well, this one excluded. With r = 3 and
          // bits 101 that is 8 - 1 + 5 = 12.
          eob_run_ = (1u << r) - 1 + reader.read_bits(r);
          break;
        } else {
          k += 16;
        }
      }
      return Fault::None;
    }

    const std::int32_t p = std::int32_t{1} << al_;
    // Adds one bit of precision to a nonzero coefficient, moving it away from zero: -4 with p = 2
    // becomes -6. The bit is read first, so it is consumed even if the coefficient already has
    // that bit set.
    auto refine = [&](std::int16_t& coefficient) {
      if (reader.read_bits(1) && (coefficient & p) == 0) {
        coefficient =
            wrap16(coefficient >= 0 ? std::int64_t{coefficient} + p : std::int64_t{coefficient} - p);
      }
    };
    std::uint32_t k = ss_;
    if (eob_run_ > 0) {
      --eob_run_;
      // Even in an end-of-band run, nonzero coefficients have correction bits in the stream;
      // leaving them unread would put everything after out of step.
      for (; k <= se_; ++k) {
        std::int16_t& c = block[kZigzag[k]];
        if (c != 0) refine(c);
      }
      return Fault::None;
    }
    while (k <= se_) {
      std::uint32_t rs = 0;
      if (!reader.decode(*table, rs)) return Fault::BadCode;
      std::uint32_t r = rs >> 4;
      std::uint32_t s = rs & 15;
      std::int32_t value = 0;
      if (s == 1) {
        // The sign comes before the correction bits of the coefficients passed over, so it must be
        // read now and placed later.
        value = reader.read_bits(1) ? p : -p;
      } else if (s == 0) {
        if (r < 15) {
          eob_run_ = (1u << r) - 1 + reader.read_bits(r);
          for (; k <= se_; ++k) {
            std::int16_t& c = block[kZigzag[k]];
            if (c != 0) refine(c);
          }
          return Fault::None;
        }
      } else {
        return Fault::BadRefinement;
      }
      // The run counts only coefficients that are still zero. With r = 2 and 0, 5, 0, 0 ahead, the
      // 5 is refined on the way and the new value lands on the fourth.
      std::uint32_t skip = r;
      while (k <= se_) {
        std::int16_t& c = block[kZigzag[k]];
        ++k;
        if (c != 0) {
          refine(c);
        } else if (skip > 0) {
          --skip;
        } else {
          // For symbol 0xF0 the value is 0: fifteen zeros are skipped and the sixteenth is passed
          // unchanged.
          if (value != 0) c = wrap16(value);
          break;
        }
      }
    }
    return Fault::None;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::array<QuantTable, 4> quant_{};
  std::optional<HuffmanTable> dc_[4];
  std::optional<HuffmanTable> ac_[4];
  std::uint32_t restart_interval_ = 0;
  bool adobe_seen_ = false;
  std::uint8_t adobe_transform_ = 0;
  bool stream_;
  bool needs_coefficients_ = false;
  std::optional<Image> streamed_;  // the picture of a streamed scan
  std::optional<JpegFrame> frame_;
  std::uint32_t scans_ = 0;  // over the whole file: a new frame header does not restart the count
  // Restarts with each frame header; run() also uses it to tell that the last frame had no scan.
  std::uint32_t frame_scans_ = 0;
  bool coefficients_ready_ = false;
  // Carries over from block to block within a scan; cleared when a scan starts and at each
  // restart.
  std::uint32_t eob_run_ = 0;
  std::uint32_t ss_ = 0, se_ = 63, ah_ = 0, al_ = 0;
};

}  // namespace

// Tries streaming first, which needs only one MCU row of coefficients, and decodes again with all
// of them kept if the file turns out to need it. Each attempt has its own Decoder, so nothing
// carries over.
Result<Image> decode(std::span<const std::uint8_t> bytes) {
  auto run = [&](bool stream, bool& again) -> Result<Image> {
    Decoder decoder(bytes, stream);
    try {
      Result<Image> image = decoder.run();
      // Not reached when memory runs out, so `again` stays false and that failure is returned
      // without a second attempt.
      again = decoder.needs_coefficients();
      return image;
    } catch (const std::bad_alloc&) {
      return fail("not enough memory for a {}x{} image", decoder.width(), decoder.height());
    }
  };
  bool again = false;
  Result<Image> image = run(true, again);
  if (!again) return image;
  return run(false, again);
}

}  // namespace ostrel_assets::jpeg

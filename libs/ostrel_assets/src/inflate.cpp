/*
 * Turns a zlib stream into raw bytes, either in a buffer it grows itself or in memory the caller
 * supplies. Both entry points check the two-byte header and hand the rest to an Inflater, which
 * walks the DEFLATE blocks: a block is either copied through byte for byte or decoded symbol by
 * symbol with two Huffman tables, one for literals and lengths and one for distances. One bit
 * reader carries its position from block to block, and matches copy from output already written.
 * Reaching the expected size ends decoding at once and counts as success.
 */
#include "ostrel_assets/inflate.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

namespace ostrel_assets::inflate {

namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian words");

// Indexed by symbol - 257; extra bits from the stream are added to the base. Symbol 265 has index
// 8: base 11 and one extra bit, so the match is 11 or 12 bytes long.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by distance symbol: symbol 4 has base 5 and one extra bit, so it means 5 or 6. The last
// entry reaches furthest back, 24577 plus 13 extra bits, at most 24577 + 8191 = 32768.
constexpr std::uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                             33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The i-th length sent in a dynamic block header belongs to symbol kCodeLengthOrder[i]. A header
// may stop after four lengths, which covers 16, 17, 18 and 0.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// DEFLATE's densest form: a 258-byte match in 2 bits (one-bit codes).
constexpr std::size_t kMaxExpansion = 1032;

enum class Status {
  Ok,
  Full,  // the expected size is reached: stop decoding
  EndsEarly,
  BadCode,
  BadLiteral,
  BadDistanceCode,
  DistanceTooFar,
  StoredLength,
  LengthRepeat,
  LengthsOverflow,
  ReservedBlock,
  OutOfMemory,
};

const char* message(Status status) {
  switch (status) {
    case Status::EndsEarly:
      return "compressed data ends early";
    case Status::BadCode:
      return "bad Huffman code";
    case Status::BadLiteral:
      return "bad literal/length code";
    case Status::BadDistanceCode:
      return "bad distance code";
    case Status::DistanceTooFar:
      return "distance reaches before the start of the data";
    case Status::StoredLength:
      return "stored block length check failed";
    case Status::LengthRepeat:
      return "length repeat with nothing before it";
    case Status::LengthsOverflow:
      return "code lengths overflow";
    case Status::ReservedBlock:
      return "reserved DEFLATE block type";
    case Status::OutOfMemory:
      return "not enough memory for the decompressed data";
    // Neither is a failure: run and run_into turn Full into Ok, and the entry points ask for a
    // message only when the status is not Ok.
    case Status::Ok:
    case Status::Full:
      break;
  }
  return "";
}

// The 9-bit values with their bits in reverse order.
constexpr std::array<std::uint16_t, 512> kReversed9 = [] {
  std::array<std::uint16_t, 512> out{};
  for (std::uint32_t i = 0; i < 512; ++i) {
    std::uint32_t r = 0;
    // Bit b moves to bit 8 - b, so 6 (bits 1 and 2) becomes 192 (bits 7 and 6).
    for (std::uint32_t b = 0; b < 9; ++b) r |= ((i >> b) & 1u) << (8 - b);
    out[i] = static_cast<std::uint16_t>(r);
  }
  return out;
}();

const HuffmanTable& fixed_literals() {
  // Built on first use and shared by later calls.
  static const HuffmanTable table = [] {
    std::uint8_t lengths[288];
    for (int i = 0; i < 144; ++i) lengths[i] = 8;
    for (int i = 144; i < 256; ++i) lengths[i] = 9;
    for (int i = 256; i < 280; ++i) lengths[i] = 7;
    // Symbols 286 and 287 are rejected when decoded but must be in the table: canonical codes
    // follow from the counts, and without these two the 9-bit codes would start at 396 instead of
    // 400.
    for (int i = 280; i < 288; ++i) lengths[i] = 8;
    return build_table(lengths);
  }();
  return table;
}

const HuffmanTable& fixed_distances() {
  static const HuffmanTable table = [] {
    std::uint8_t lengths[30];
    // Five bits allow 32 codes but 30 are assigned, so the two left over match nothing and decode
    // reports BadCode.
    for (auto& length : lengths) length = 5;
    return build_table(lengths);
  }();
  return table;
}

#define OSTREL_INLINE inline __attribute__((always_inline))

// The DEFLATE bit source. Past the data come at most 8 zero bytes.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  // Next byte to load. It runs past `size`, up to size + 8, while padding is handed out.
  std::size_t pos;
  std::uint64_t bits;  // taken from the low end
  // How many low bits of `bits` may be used. Bits above them can already hold part of the next
  // byte.
  std::uint32_t count;
};

// Loads whole bytes until more than 56 bits are held.
OSTREL_INLINE bool refill(Reader& r) {
  if (r.pos + 8 <= r.size) {
    std::uint64_t word;
    std::memcpy(&word, r.data + r.pos, 8);
    // The shift needs a count below 64; callers refill with at most 15 bits held. With 13 held, n
    // is 51 >> 3 = 6 and the count becomes 61. The top 3 bits then hold the start of a byte not
    // yet counted; the next refill ORs the same values over them, which changes nothing.
    r.bits |= word << r.count;
    std::uint32_t n = (64 - r.count) >> 3;
    r.pos += n;
    r.count += n * 8;
    return true;
  }
  while (r.count <= 56) {
    if (r.pos < r.size) {
      r.bits |= static_cast<std::uint64_t>(r.data[r.pos]) << r.count;
    } else if (r.pos >= r.size + 8) {
      // All 8 padding bytes are loaded and at most 56 bits are still held, so at least 8 padding
      // bits have been consumed: the stream has run out.
      return false;
    }
    ++r.pos;
    r.count += 8;
  }
  return true;
}

OSTREL_INLINE void consume(Reader& r, std::uint32_t n) {
  r.bits >>= n;
  r.count -= n;
}

OSTREL_INLINE Status take(Reader& r, std::uint32_t n, std::uint32_t& value) {
  // With n = 0 this reads nothing and gives 0, which symbols without extra bits rely on. On
  // failure `value` is left as it was.
  if (r.count < n && !refill(r)) return Status::EndsEarly;
  value = static_cast<std::uint32_t>(r.bits & ((std::uint64_t{1} << n) - 1));
  consume(r, n);
  return Status::Ok;
}

OSTREL_INLINE Status decode(Reader& r, const HuffmanTable& table, std::uint32_t& symbol) {
  // A code has at most 15 bits, so 16 held bits are enough for the whole function and the steps
  // below need no further refill.
  if (r.count <= 15 && !refill(r)) return Status::EndsEarly;
  std::uint16_t entry = table.fast[r.bits & 511];
  if (entry != 0) {
    // The low 9 bits hold the symbol and the bits above them the code length: 3840 is 7 * 512 +
    // 256, symbol 256 with a 7-bit code. A length is at least 1, so a used entry cannot be 0.
    symbol = entry & 511;
    consume(r, entry >> 9);
    return Status::Ok;
  }
  // No code of 9 bits or fewer begins these bits (each such code has a
  // `fast` entry), so the walk over lengths 1 to 9 would only have built up
  // the first 9 bits: start at length 10.
  std::uint32_t code = kReversed9[r.bits & 511];
  consume(r, 9);
  std::uint32_t first = table.first_after_9;
  std::uint32_t index = table.index_after_9;
  for (std::uint32_t length = 10; length <= 15; ++length) {
    code = (code << 1) | static_cast<std::uint32_t>(r.bits & 1);
    consume(r, 1);
    std::uint32_t count = table.counts[length];
    // `first` is the first code of this length and `index` its place in `symbols`. The subtraction
    // cannot wrap: a prefix with no `fast` entry lies beyond the shorter codes, and a failed step
    // leaves code at or above first + count, so doubling both keeps the order.
    if (code < first + count) {
      std::size_t at = static_cast<std::size_t>(index) + (code - first);
      if (at >= table.symbols.size()) return Status::BadCode;
      symbol = table.symbols[at];
      return Status::Ok;
    }
    index += count;
    first = (first + count) << 1;
  }
  return Status::BadCode;
}

class Inflater {
 public:
  Inflater(std::span<const std::uint8_t> data, std::size_t limit)
      : in_{data.data(), data.size(), 0, 0, 0}, limit_(limit) {}

  Status run(ByteBuffer& out) {
    // Reserves no more than the input could expand to, however large the expected size: 100 bytes
    // of input give 100 * 1032 + 512 = 103712. The first branch avoids overflow in the product and
    // leaves room to add the slack.
    std::size_t bound = in_.size > (std::numeric_limits<std::size_t>::max() - 512) / kMaxExpansion
                            ? std::numeric_limits<std::size_t>::max() - kSlack
                            : in_.size * kMaxExpansion + 512;
    if (!grow_to(std::min(limit_, bound))) return Status::OutOfMemory;
    Status status = blocks();
    if (status == Status::Full) status = Status::Ok;
    if (status == Status::Ok) {
      // Cuts off the slack and unused capacity. The stream may end before the limit, so the result
      // can be shorter than expected. `out` is assigned on success alone.
      out_.resize(produced_);
      out = std::move(out_);
    }
    return status;
  }

  // Into `out`, which holds limit + kOutputSlack bytes and is never grown.
  Status run_into(std::uint8_t* out, std::size_t& produced) {
    fixed_ = out;
    // With the capacity equal to the limit and lengths cut to the limit, reserve finds enough room
    // and does not reach grow_to.
    capacity_ = limit_;
    Status status = blocks();
    if (status == Status::Full) status = Status::Ok;
    // Set on failure too; the buffer then holds the bytes decoded so far.
    produced = produced_;
    return status;
  }

 private:
  // Bytes past the usable size, so that short matches can copy whole 8-byte
  // pieces; they are cut off at the end.
  static constexpr std::size_t kSlack = kOutputSlack;

  std::uint8_t* data() { return fixed_ != nullptr ? fixed_ : out_.data(); }

  // A fixed output is never grown: every length stops at the limit first.
  bool grow_to(std::size_t usable) {
    if (fixed_ != nullptr) return false;
    try {
      // Resizing can move the buffer, so pointers from data() must be fetched again afterwards.
      out_.resize(usable + kSlack);
    } catch (const std::bad_alloc&) {
      return false;
    }
    capacity_ = usable;
    return true;
  }

  bool reserve(std::size_t extra) {
    if (capacity_ - produced_ >= extra) return true;
    // Roughly doubles, so repeated small requests do not each resize: 10000 becomes 24096, unless
    // the limit is lower or the request needs more.
    std::size_t want = std::max(produced_ + extra, std::min(limit_, capacity_ * 2 + 4096));
    return grow_to(std::min(want, limit_));
  }

  Status blocks() {
    for (;;) {
      // Guarantees that block decoders start with room for at least one byte; compressed depends
      // on it. Blocks after the limit is reached are left unread, final or not.
      if (produced_ == limit_) return Status::Full;
      std::uint32_t final_block = 0;
      std::uint32_t type = 0;
      Status status = take(in_, 1, final_block);
      if (status != Status::Ok) return status;
      status = take(in_, 2, type);
      if (status != Status::Ok) return status;
      switch (type) {
        case 0:
          status = stored();
          break;
        case 1:
          status = compressed(fixed_literals(), fixed_distances());
          break;
        case 2:
          status = dynamic();
          break;
        default:
          return Status::ReservedBlock;
      }
      if (status != Status::Ok) return status;
      if (final_block) return Status::Ok;
    }
  }

  Status stored() {
    // A stored block starts on a byte boundary. Refills add whole bytes, so count & 7 is what
    // remains of the current byte: after a 3-bit header taken from 64 bits, 61 & 7 = 5 bits are
    // dropped.
    consume(in_, in_.count & 7);
    std::uint32_t length = 0;
    std::uint32_t check = 0;
    Status status = take(in_, 16, length);
    if (status != Status::Ok) return status;
    status = take(in_, 16, check);
    if (status != Status::Ok) return status;
    // The second field must be the complement of the first: length 5 needs 65530.
    if ((length ^ 0xFFFF) != check) return Status::StoredLength;
    std::size_t remaining = length;
    bool full = false;
    if (remaining > limit_ - produced_) {
      remaining = limit_ - produced_;
      full = true;
    }
    if (!reserve(remaining)) return Status::OutOfMemory;
    std::uint8_t* out = data();
    while (remaining > 0) {
      // Bytes already in the bit reader come first in the stream, so they are drained one at a
      // time through take before the direct copy can start.
      if (in_.count == 0 && remaining >= 8 && in_.pos + 8 <= in_.size) {
        // Whole 8-byte loads that would be used up at once: copy them directly.
        std::size_t chunk = std::min(remaining, in_.size - in_.pos) & ~std::size_t{7};
        std::memcpy(out + produced_, in_.data + in_.pos, chunk);
        produced_ += chunk;
        in_.pos += chunk;
        remaining -= chunk;
        // The bits above the count may hold part of a byte just skipped by the copy; left in
        // place, they would be ORed into the next load and corrupt it.
        in_.bits = 0;
        continue;
      }
      std::uint32_t byte = 0;
      status = take(in_, 8, byte);
      if (status != Status::Ok) return status;
      out[produced_++] = static_cast<std::uint8_t>(byte);
      --remaining;
    }
    return full ? Status::Full : Status::Ok;
  }

  Status dynamic() {
    std::uint32_t hlit = 0;
    std::uint32_t hdist = 0;
    std::uint32_t hclen = 0;
    Status status = take(in_, 5, hlit);
    if (status != Status::Ok) return status;
    status = take(in_, 5, hdist);
    if (status != Status::Ok) return status;
    status = take(in_, 4, hclen);
    if (status != Status::Ok) return status;
    hlit += 257;
    hdist += 1;
    hclen += 4;

    // Lengths the header does not send must be zero, meaning the symbol has no code.
    std::uint8_t code_lengths[19] = {};
    for (std::uint32_t i = 0; i < hclen; ++i) {
      std::uint32_t value = 0;
      status = take(in_, 3, value);
      if (status != Status::Ok) return status;
      code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(value);
    }
    HuffmanTable length_table = build_table(code_lengths);

    // The 5-bit fields allow at most 31 + 257 = 288 literal lengths and 31 + 1 = 32 distance
    // lengths. Both sets are read as one sequence because a repeat may run from the first into the
    // second.
    std::uint8_t lengths[288 + 32] = {};
    std::uint32_t total = hlit + hdist;
    std::uint32_t i = 0;
    while (i < total) {
      std::uint32_t symbol = 0;
      status = decode(in_, length_table, symbol);
      if (status != Status::Ok) return status;
      if (symbol < 16) {
        lengths[i++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      std::uint32_t repeat = 0;
      std::uint8_t value = 0;
      if (symbol == 16) {
        if (i == 0) return Status::LengthRepeat;
        // Symbol 16 repeats the previous length 3 to 6 times; 17 and 18 write 3 to 10 and 11 to
        // 138 zeros. The status is checked once, after the branches.
        status = take(in_, 2, repeat);
        repeat += 3;
        value = lengths[i - 1];
      } else if (symbol == 17) {
        status = take(in_, 3, repeat);
        repeat += 3;
      } else {
        status = take(in_, 7, repeat);
        repeat += 11;
      }
      if (status != Status::Ok) return status;
      // Checked before the memset, so a repeat cannot write past the declared lengths.
      if (i + repeat > total) return Status::LengthsOverflow;
      std::memset(lengths + i, value, repeat);
      i += repeat;
    }
    HuffmanTable literals = build_table(std::span<const std::uint8_t>(lengths, hlit));
    HuffmanTable distances = build_table(std::span<const std::uint8_t>(lengths + hlit, hdist));
    return compressed(literals, distances);
  }

  // The hot loop works on local copies of the reader and the output state, so
  // that byte stores to the output cannot force them back to memory.
  Status compressed(const HuffmanTable& literals, const HuffmanTable& distances) {
    Reader r = in_;
    std::uint8_t* out = data();
    std::size_t produced = produced_;
    std::size_t capacity = capacity_;
    const std::size_t limit = limit_;
    Status status = Status::Ok;
    for (;;) {
      std::uint32_t symbol = 0;
      status = decode(r, literals, symbol);
      if (status != Status::Ok) break;
      if (symbol < 256) {
        if (produced == capacity) {
          // reserve works from the member, so the local count must be stored first; afterwards
          // both the pointer and the capacity may have changed.
          produced_ = produced;
          if (!reserve(1)) {
            status = Status::OutOfMemory;
            break;
          }
          out = data();
          capacity = capacity_;
        }
        out[produced++] = static_cast<std::uint8_t>(symbol);
        // Stopping here keeps produced below limit at the top of the loop, so the match path has
        // at least one byte to write.
        if (produced == limit) {
          status = Status::Full;
          break;
        }
        continue;
      }
      // End of block: the status is still Ok, and blocks moves on to the next header or finishes.
      if (symbol == 256) break;
      if (symbol >= 286) {
        status = Status::BadLiteral;
        break;
      }
      std::uint32_t index = symbol - 257;
      std::uint32_t extra = 0;
      status = take(r, kLengthExtra[index], extra);
      if (status != Status::Ok) break;
      std::size_t length = kLengthBase[index] + extra;

      std::uint32_t distance_symbol = 0;
      status = decode(r, distances, distance_symbol);
      if (status != Status::Ok) break;
      if (distance_symbol >= 30) {
        status = Status::BadDistanceCode;
        break;
      }
      status = take(r, kDistanceExtra[distance_symbol], extra);
      if (status != Status::Ok) break;
      std::size_t distance = kDistanceBase[distance_symbol] + extra;
      // A match may reach back into earlier blocks, but not before the first output byte.
      if (distance > produced) {
        status = Status::DistanceTooFar;
        break;
      }

      bool full = false;
      // Equality counts as full too: with 10 bytes left, a match of 10 or of 258 writes 10 and
      // ends decoding.
      if (length >= limit - produced) {
        length = limit - produced;
        full = true;
      }
      if (capacity - produced < length) {
        produced_ = produced;
        if (!reserve(length)) {
          status = Status::OutOfMemory;
          break;
        }
        out = data();
        capacity = capacity_;
      }
      std::uint8_t* to = out + produced;
      const std::uint8_t* from = to - distance;
      std::uint8_t* end = to + length;
      if (distance >= 8) {
        // Each 8-byte piece reads only bytes written before it; the last may
        // run into the slack.
        do {
          std::memcpy(to, from, 8);
          to += 8;
          from += 8;
        } while (to < end);
      } else if (distance == 1) {
        std::memset(to, *from, length);
      } else {
        // For distances 2 to 7 the source overlaps what is being written, and the copy must read
        // its own output: distance 3 after "abc" with length 7 appends "abcabca". Larger pieces
        // would read bytes not yet written.
        for (; to < end; ++to, ++from) *to = *from;
      }
      produced += length;
      if (full) {
        status = Status::Full;
        break;
      }
    }
    // Each exit from the loop comes through here, so the next block continues from the right bit
    // and output position.
    in_ = r;
    produced_ = produced;
    return status;
  }

  Reader in_;
  std::size_t limit_;
  ByteBuffer out_;
  std::uint8_t* fixed_ = nullptr;  // the caller's output, when it gives one
  // Excludes the slack: the buffer itself is kOutputSlack bytes longer.
  std::size_t capacity_ = 0;       // usable bytes of the output
  std::size_t produced_ = 0;
};

}  // namespace

// Builds canonical codes from one length per symbol, where 0 means unused. Within a length, codes
// rise with the symbol; each length starts at twice the end of the one before. For the fixed
// literals, 24 codes of 7 bits start at 0, 152 of 8 bits at (0 + 24) * 2 = 48, and 112 of 9 bits
// at (48 + 152) * 2 = 400. Symbols must stay below 512 to fit a `fast` entry.
HuffmanTable build_table(std::span<const std::uint8_t> lengths) {
  HuffmanTable table;
  for (std::uint8_t length : lengths) {
    if (length > 0 && length <= 15) ++table.counts[length];
  }
  std::uint32_t offsets[16] = {};
  std::uint32_t total = 0;
  for (std::uint32_t length = 1; length <= 15; ++length) {
    offsets[length] = total;
    total += table.counts[length];
  }
  table.symbols.resize(total);
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    std::uint8_t length = lengths[symbol];
    // Sorts the symbols by length, then by value, the order in which decode counts through the
    // codes longer than 9 bits.
    if (length > 0 && length <= 15) table.symbols[offsets[length]++] = static_cast<std::uint16_t>(symbol);
  }
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (std::uint32_t length = 1; length <= 15; ++length) {
    code = (code + table.counts[length - 1]) << 1;
    next[length] = code;
  }
  std::uint32_t first = 0;
  std::uint32_t index = 0;
  // Runs the steps of decode's walk for lengths 1 to 9 ahead of time, leaving the first code and
  // symbol index of length 10.
  for (std::uint32_t length = 1; length <= 9; ++length) {
    index += table.counts[length];
    first = (first + table.counts[length]) << 1;
  }
  table.first_after_9 = first;
  table.index_after_9 = index;
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    std::uint32_t length = lengths[symbol];
    if (length == 0 || length > 9) continue;
    // The mask keeps the code within its length even when the lengths claim more codes than exist,
    // so the index below stays under 512.
    std::uint32_t value = next[length]++ & ((1u << length) - 1);
    std::uint32_t reversed = 0;
    for (std::uint32_t b = 0; b < length; ++b) reversed |= ((value >> b) & 1u) << (length - 1 - b);
    // A short code fills each slot whose low bits match it, whatever follows. The 7-bit code 1
    // reverses to 64 and fills 64, 192, 320 and 448.
    for (std::uint32_t i = reversed; i < 512; i += 1u << length) {
      table.fast[i] = static_cast<std::uint16_t>(length * 512 + symbol);
    }
  }
  return table;
}

namespace {

// The two-byte zlib header in front of the DEFLATE data.
Result<void> check_header(std::span<const std::uint8_t> stream) {
  if (stream.empty()) return ostrel_log::fail("empty zlib stream");
  if (stream.size() == 1) return ostrel_log::fail("short zlib stream");
  std::uint32_t cmf = stream[0];
  std::uint32_t flg = stream[1];
  if ((cmf & 15) != 8) return ostrel_log::fail("zlib stream is not DEFLATE");
  // The two bytes, read as one big-endian number, must be a multiple of 31: 0x78 0x9C is 30876 =
  // 31 * 996.
  if ((cmf * 256 + flg) % 31 != 0) return ostrel_log::fail("bad zlib header");
  if (flg & 32) return ostrel_log::fail("zlib preset dictionaries are not supported");
  return {};
}

}  // namespace

Result<ByteBuffer> zlib_decompress(std::span<const std::uint8_t> stream, std::size_t expected) {
  if (auto header = check_header(stream); !header) return ostrel_log::Failure(std::move(header.error()));
  ByteBuffer out;
  // The header is still checked when nothing is expected, but no block is read.
  if (expected == 0) return out;
  Inflater inflater(stream.subspan(2), expected);
  Status status = inflater.run(out);
  if (status != Status::Ok) return ostrel_log::fail(message(status));
  return out;
}

// `out` must have room for expected + kOutputSlack bytes, since match copies can write past the
// expected size. The result is the number of bytes produced, which is below `expected` when the
// final block ends sooner.
Result<std::size_t> zlib_decompress_into(std::span<const std::uint8_t> stream, std::uint8_t* out,
                                         std::size_t expected) {
  if (auto header = check_header(stream); !header) return ostrel_log::Failure(std::move(header.error()));
  if (expected == 0) return std::size_t{0};
  Inflater inflater(stream.subspan(2), expected);
  std::size_t produced = 0;
  Status status = inflater.run_into(out, produced);
  if (status != Status::Ok) return ostrel_log::fail(message(status));
  return produced;
}

}  // namespace ostrel_assets::inflate

#include "ostrel_assets/inflate.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

namespace ostrel_assets::inflate {

namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian words");

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                             33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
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
    for (std::uint32_t b = 0; b < 9; ++b) r |= ((i >> b) & 1u) << (8 - b);
    out[i] = static_cast<std::uint16_t>(r);
  }
  return out;
}();

const HuffmanTable& fixed_literals() {
  static const HuffmanTable table = [] {
    std::uint8_t lengths[288];
    for (int i = 0; i < 144; ++i) lengths[i] = 8;
    for (int i = 144; i < 256; ++i) lengths[i] = 9;
    for (int i = 256; i < 280; ++i) lengths[i] = 7;
    for (int i = 280; i < 288; ++i) lengths[i] = 8;
    return build_table(lengths);
  }();
  return table;
}

const HuffmanTable& fixed_distances() {
  static const HuffmanTable table = [] {
    std::uint8_t lengths[30];
    for (auto& length : lengths) length = 5;
    return build_table(lengths);
  }();
  return table;
}

class Inflater {
 public:
  Inflater(std::span<const std::uint8_t> data, std::size_t limit)
      : data_(data.data()), size_(data.size()), limit_(limit) {}

  Status run(std::vector<std::uint8_t>& out) {
    std::size_t bound = size_ > (std::numeric_limits<std::size_t>::max() - 512) / kMaxExpansion
                            ? std::numeric_limits<std::size_t>::max()
                            : size_ * kMaxExpansion + 512;
    std::size_t first = std::min(limit_, bound);
    try {
      out_.resize(first);
    } catch (const std::bad_alloc&) {
      return Status::OutOfMemory;
    }
    Status status = blocks();
    if (status == Status::Full) status = Status::Ok;
    if (status == Status::Ok) {
      out_.resize(produced_);
      out = std::move(out_);
    }
    return status;
  }

 private:
  // Loads whole bytes until more than 56 bits are held; past the data come at
  // most 8 zero bytes.
  bool refill() {
    if (pos_ + 8 <= size_) {
      std::uint64_t word;
      std::memcpy(&word, data_ + pos_, 8);
      bits_ |= word << count_;
      std::uint32_t n = (64 - count_) >> 3;
      pos_ += n;
      count_ += n * 8;
      return true;
    }
    while (count_ <= 56) {
      if (pos_ < size_) {
        bits_ |= static_cast<std::uint64_t>(data_[pos_]) << count_;
      } else if (pos_ >= size_ + 8) {
        return false;
      }
      ++pos_;
      count_ += 8;
    }
    return true;
  }

  void consume(std::uint32_t n) {
    bits_ >>= n;
    count_ -= n;
  }

  Status take(std::uint32_t n, std::uint32_t& value) {
    if (count_ < n && !refill()) return Status::EndsEarly;
    value = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
    consume(n);
    return Status::Ok;
  }

  Status decode(const HuffmanTable& table, std::uint32_t& symbol) {
    if (count_ <= 15 && !refill()) return Status::EndsEarly;
    std::uint16_t entry = table.fast[bits_ & 511];
    if (entry != 0) {
      symbol = entry & 511;
      consume(entry >> 9);
      return Status::Ok;
    }
    // No code of 9 bits or fewer begins these bits (each such code has a
    // `fast` entry), so the walk over lengths 1 to 9 would only have built
    // up the first 9 bits: start at length 10.
    std::uint32_t code = kReversed9[bits_ & 511];
    consume(9);
    std::uint32_t first = table.first_after_9;
    std::uint32_t index = table.index_after_9;
    for (std::uint32_t length = 10; length <= 15; ++length) {
      code = (code << 1) | static_cast<std::uint32_t>(bits_ & 1);
      consume(1);
      std::uint32_t count = table.counts[length];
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

  bool reserve(std::size_t extra) {
    if (out_.size() - produced_ >= extra) return true;
    std::size_t want = std::max(produced_ + extra, std::min(limit_, out_.size() * 2 + 4096));
    want = std::min(want, limit_);
    try {
      out_.resize(want);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  Status blocks() {
    for (;;) {
      if (produced_ == limit_) return Status::Full;
      std::uint32_t final_block = 0;
      std::uint32_t type = 0;
      Status status = take(1, final_block);
      if (status != Status::Ok) return status;
      status = take(2, type);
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
    consume(count_ & 7);
    std::uint32_t length = 0;
    std::uint32_t check = 0;
    Status status = take(16, length);
    if (status != Status::Ok) return status;
    status = take(16, check);
    if (status != Status::Ok) return status;
    if ((length ^ 0xFFFF) != check) return Status::StoredLength;
    std::size_t remaining = length;
    bool full = false;
    if (remaining > limit_ - produced_) {
      remaining = limit_ - produced_;
      full = true;
    }
    if (!reserve(remaining)) return Status::OutOfMemory;
    std::uint8_t* out = out_.data();
    while (remaining > 0) {
      if (count_ == 0 && remaining >= 8 && pos_ + 8 <= size_) {
        // Whole 8-byte loads that would be used up at once: copy them directly.
        std::size_t chunk = std::min(remaining, size_ - pos_) & ~std::size_t{7};
        std::memcpy(out + produced_, data_ + pos_, chunk);
        produced_ += chunk;
        pos_ += chunk;
        remaining -= chunk;
        bits_ = 0;
        continue;
      }
      std::uint32_t byte = 0;
      status = take(8, byte);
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
    Status status = take(5, hlit);
    if (status != Status::Ok) return status;
    status = take(5, hdist);
    if (status != Status::Ok) return status;
    status = take(4, hclen);
    if (status != Status::Ok) return status;
    hlit += 257;
    hdist += 1;
    hclen += 4;

    std::uint8_t code_lengths[19] = {};
    for (std::uint32_t i = 0; i < hclen; ++i) {
      std::uint32_t value = 0;
      status = take(3, value);
      if (status != Status::Ok) return status;
      code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(value);
    }
    HuffmanTable length_table = build_table(code_lengths);

    std::uint8_t lengths[288 + 32] = {};
    std::uint32_t total = hlit + hdist;
    std::uint32_t i = 0;
    while (i < total) {
      std::uint32_t symbol = 0;
      status = decode(length_table, symbol);
      if (status != Status::Ok) return status;
      if (symbol < 16) {
        lengths[i++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      std::uint32_t repeat = 0;
      std::uint8_t value = 0;
      if (symbol == 16) {
        if (i == 0) return Status::LengthRepeat;
        status = take(2, repeat);
        repeat += 3;
        value = lengths[i - 1];
      } else if (symbol == 17) {
        status = take(3, repeat);
        repeat += 3;
      } else {
        status = take(7, repeat);
        repeat += 11;
      }
      if (status != Status::Ok) return status;
      if (i + repeat > total) return Status::LengthsOverflow;
      std::memset(lengths + i, value, repeat);
      i += repeat;
    }
    HuffmanTable literals = build_table(std::span<const std::uint8_t>(lengths, hlit));
    HuffmanTable distances = build_table(std::span<const std::uint8_t>(lengths + hlit, hdist));
    return compressed(literals, distances);
  }

  Status compressed(const HuffmanTable& literals, const HuffmanTable& distances) {
    for (;;) {
      std::uint32_t symbol = 0;
      Status status = decode(literals, symbol);
      if (status != Status::Ok) return status;
      if (symbol < 256) {
        if (produced_ == out_.size() && !reserve(1)) return Status::OutOfMemory;
        out_[produced_++] = static_cast<std::uint8_t>(symbol);
        if (produced_ == limit_) return Status::Full;
        continue;
      }
      if (symbol == 256) return Status::Ok;
      if (symbol >= 286) return Status::BadLiteral;
      std::uint32_t index = symbol - 257;
      std::uint32_t extra = 0;
      status = take(kLengthExtra[index], extra);
      if (status != Status::Ok) return status;
      std::size_t length = kLengthBase[index] + extra;

      std::uint32_t distance_symbol = 0;
      status = decode(distances, distance_symbol);
      if (status != Status::Ok) return status;
      if (distance_symbol >= 30) return Status::BadDistanceCode;
      status = take(kDistanceExtra[distance_symbol], extra);
      if (status != Status::Ok) return status;
      std::size_t distance = kDistanceBase[distance_symbol] + extra;
      if (distance > produced_) return Status::DistanceTooFar;

      bool full = false;
      if (length >= limit_ - produced_) {
        length = limit_ - produced_;
        full = true;
      }
      if (!reserve(length)) return Status::OutOfMemory;
      std::uint8_t* to = out_.data() + produced_;
      const std::uint8_t* from = to - distance;
      if (distance >= length) {
        std::memcpy(to, from, length);
      } else if (distance == 1) {
        std::memset(to, *from, length);
      } else if (distance >= 8) {
        // Each 8-byte piece reads only bytes written before it.
        std::size_t done = 0;
        for (; done + 8 <= length; done += 8) std::memcpy(to + done, from + done, 8);
        for (; done < length; ++done) to[done] = from[done];
      } else {
        for (std::size_t k = 0; k < length; ++k) to[k] = from[k];
      }
      produced_ += length;
      if (full) return Status::Full;
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint64_t bits_ = 0;
  std::uint32_t count_ = 0;
  std::size_t limit_;
  std::vector<std::uint8_t> out_;
  std::size_t produced_ = 0;
};

}  // namespace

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
  for (std::uint32_t length = 1; length <= 9; ++length) {
    index += table.counts[length];
    first = (first + table.counts[length]) << 1;
  }
  table.first_after_9 = first;
  table.index_after_9 = index;
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    std::uint32_t length = lengths[symbol];
    if (length == 0 || length > 9) continue;
    std::uint32_t value = next[length]++ & ((1u << length) - 1);
    std::uint32_t reversed = 0;
    for (std::uint32_t b = 0; b < length; ++b) reversed |= ((value >> b) & 1u) << (length - 1 - b);
    for (std::uint32_t i = reversed; i < 512; i += 1u << length) {
      table.fast[i] = static_cast<std::uint16_t>(length * 512 + symbol);
    }
  }
  return table;
}

Result<std::vector<std::uint8_t>> zlib_decompress(std::span<const std::uint8_t> stream,
                                                  std::size_t expected) {
  if (stream.empty()) return ostrel_log::fail("empty zlib stream");
  if (stream.size() == 1) return ostrel_log::fail("short zlib stream");
  std::uint32_t cmf = stream[0];
  std::uint32_t flg = stream[1];
  if ((cmf & 15) != 8) return ostrel_log::fail("zlib stream is not DEFLATE");
  if ((cmf * 256 + flg) % 31 != 0) return ostrel_log::fail("bad zlib header");
  if (flg & 32) return ostrel_log::fail("zlib preset dictionaries are not supported");
  std::vector<std::uint8_t> out;
  if (expected == 0) return out;
  Inflater inflater(stream.subspan(2), expected);
  Status status = inflater.run(out);
  if (status != Status::Ok) return ostrel_log::fail(message(status));
  return out;
}

}  // namespace ostrel_assets::inflate

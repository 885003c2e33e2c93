/*
 * Turns the bytes of a TrueType file into a Font, and draws glyph outlines, advances and kerning
 * from it. parse finds the tables by tag, reads the character map and the kerning pairs up front,
 * and stores only offsets for the glyph and metric tables before moving the bytes into the Font.
 * outline and advance go back to those bytes on every call, so their reads are checked again
 * through Bytes. A bad header, table directory or character map fails the parse, a bad kerning
 * table only loses the kerning, and a bad glyph gives an empty outline.
 */
#include "ostrel_ui/font.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace ostrel_ui {

CharMap::CharMap(std::vector<std::pair<std::uint32_t, std::uint16_t>> entries)
    : entries_(std::move(entries)) {
  // find does a binary search, and the map readers append codes last segment or group first, so
  // the order has to be made here. Pairs sort by code and then by glyph, so if a code came twice
  // find would return the lower glyph.
  std::sort(entries_.begin(), entries_.end());
}

std::optional<std::uint16_t> CharMap::find(std::uint32_t code) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), code,
                             [](const auto& e, std::uint32_t c) { return e.first < c; });
  // lower_bound stops at the first code not below the one asked for, so a gap lands on the next
  // larger code and has to be told apart from a hit.
  if (it == entries_.end() || it->first != code) return std::nullopt;
  return it->second;
}

namespace font {
namespace {

// Every read is checked against the file; offsets are 64-bit so no sum of
// file fields can wrap.
struct Bytes {
  std::span<const std::uint8_t> data;

  // The subtraction runs only once at is known to be within the data, so it can't wrap, and a huge
  // n can't overflow a sum.
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= data.size() && n <= data.size() - at; }
  std::optional<std::uint8_t> u8(std::uint64_t at) const {
    if (!has(at, 1)) return std::nullopt;
    return data[at];
  }
  std::optional<std::uint16_t> u16(std::uint64_t at) const {
    if (!has(at, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
  }
  std::optional<std::int16_t> i16(std::uint64_t at) const {
    auto v = u16(at);
    if (!v) return std::nullopt;
    // Reads the same two bytes as two's complement: FF FE is 65534 as u16 and -2 here.
    return static_cast<std::int16_t>(*v);
  }
  std::optional<std::uint32_t> u32(std::uint64_t at) const {
    if (!has(at, 4)) return std::nullopt;
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(data[at]) << 24 | static_cast<std::uint32_t>(data[at + 1]) << 16 |
           static_cast<std::uint32_t>(data[at + 2]) << 8 | static_cast<std::uint32_t>(data[at + 3]);
  }
  bool tag(std::uint64_t at, const char* t) const {
    return has(at, 4) && std::memcmp(data.data() + at, t, 4) == 0;
  }
};

constexpr const char* kDamaged = "not a TrueType font, or a damaged one";
constexpr const char* kNoMap =
    "the font's character map can't be read (it needs a Unicode map, format 4 or 12)";

using Entries = std::vector<std::pair<std::uint32_t, std::uint16_t>>;

// Groups are taken last to first, each entering only the codes no later
// group has entered, so every code is written once however the groups
// overlap: time and memory stay bounded by the 0x110000 code points.
std::optional<Entries> read_format12(const Bytes& b, std::uint64_t table) {
  auto count = b.u32(table + 12);
  if (!count) return std::nullopt;
  struct Group {
    std::uint32_t start, end, glyph;
  };
  std::vector<Group> groups;
  // This one check covers the whole group array. It bounds the reserve below by the file's size
  // and lets the loop dereference its reads without testing them.
  if (!b.has(table + 16, std::uint64_t{*count} * 12)) return std::nullopt;
  groups.reserve(*count);
  for (std::uint64_t g = 0; g < *count; ++g) {
    std::uint64_t at = table + 16 + 12 * g;
    groups.push_back({*b.u32(at), *b.u32(at + 4), *b.u32(at + 8)});
  }
  constexpr std::uint32_t kLastCode = 0x10FFFF;
  std::map<std::uint32_t, std::uint32_t> entered;  // disjoint [first, last] ranges
  Entries entries;
  for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
    std::uint64_t start = g->start;
    // Glyph ids have 16 bits, so a group is cut to 65,536 codes. A group whose start is past its
    // end, or past the last code point, is skipped by the next test.
    std::uint64_t end = std::min<std::uint64_t>({g->end, start + 0xFFFF, kLastCode});
    if (start > end) continue;
    auto enter = [&](std::uint64_t from, std::uint64_t to) {
      for (std::uint64_t c = from; c <= to; ++c) {
        std::uint64_t glyph = std::min<std::uint64_t>(std::uint64_t{g->glyph} + (c - start), 0xFFFF);
        entries.emplace_back(static_cast<std::uint32_t>(c), static_cast<std::uint16_t>(glyph));
      }
    };
    // cur is the first code of this group not yet dealt with. With [15, 30] entered and a group of
    // 10 to 20, the loop enters 10 to 14, jumps to 31 and stops.
    std::uint64_t cur = start;
    auto it = entered.upper_bound(static_cast<std::uint32_t>(start));
    // Only the range beginning at or before start can already cover it, as the ranges are
    // disjoint; if it does, begin just past its end.
    if (it != entered.begin() && std::prev(it)->second >= cur) cur = std::uint64_t{std::prev(it)->second} + 1;
    while (cur <= end) {
      it = entered.lower_bound(static_cast<std::uint32_t>(cur));
      if (it == entered.end() || it->first > end) {
        enter(cur, end);
        break;
      }
      if (it->first > cur) enter(cur, it->first - 1);
      cur = std::uint64_t{it->second} + 1;
    }
    // Merge [start, end] with the ranges it touches.
    std::uint32_t lo = static_cast<std::uint32_t>(start), hi = static_cast<std::uint32_t>(end);
    // Searching from lo - 1 also finds ranges that merely touch this one; code 0 is kept apart
    // because the subtraction would wrap. With [5, 9] entered, adding 10 to 20 leaves the single
    // range [5, 20]. Without the merge the ranges would overlap, and the walk above relies on them
    // being disjoint.
    it = entered.lower_bound(lo == 0 ? 0 : lo - 1);
    if (it != entered.begin() && std::prev(it)->second + 1 >= lo) --it;
    while (it != entered.end() && it->first <= hi + 1) {
      lo = std::min(lo, it->first);
      hi = std::max(hi, it->second);
      it = entered.erase(it);
    }
    entered.emplace(lo, hi);
  }
  return entries;
}

// Segments are taken last to first and each code is looked at by the last
// segment that covers it only, so overlapping segments cost no more than
// the 65,536 codes. Real fonts' segments do not overlap; for overlapping
// ones the last segment decides a code even where it maps it to nothing.
std::optional<Entries> read_format4(const Bytes& b, std::uint64_t table) {
  auto seg2_field = b.u16(table + 6);
  if (!seg2_field) return std::nullopt;
  // The field holds twice the segment count, which is also the byte length of each of the four
  // arrays; an odd value is rounded down. Two bytes of padding follow the end codes. With three
  // segments seg2 is 6, so the arrays begin at 14, 22, 28 and 34 from the table.
  std::uint64_t seg2 = *seg2_field & ~1u;
  std::uint64_t ends = table + 14, starts = table + 16 + seg2, deltas = table + 16 + 2 * seg2,
                ranges = table + 16 + 3 * seg2;
  // next[c]: the smallest code at or after c that no later segment has
  // looked at (65536 when none), with the paths shortened as they are walked.
  std::vector<std::uint32_t> next(65537);
  for (std::uint32_t c = 0; c <= 65536; ++c) next[c] = c;
  // Follows the links to a code that points at itself, then points every code on the way straight
  // at it. Once 65 to 70 are decided, undecided(65) gives 71. Entry 65536 is never decided, so the
  // walk has an end even after code 65535.
  auto undecided = [&](std::uint32_t c) {
    std::uint32_t root = c;
    while (next[root] != root) root = next[root];
    while (next[c] != root) c = std::exchange(next[c], root);
    return root;
  };
  Entries entries;
  // The test uses i before the decrement, so the body runs from the last segment down to 0 and not
  // at all when there are none.
  for (std::uint64_t i = seg2 / 2; i-- > 0;) {
    auto end = b.u16(ends + 2 * i);
    auto start = b.u16(starts + 2 * i);
    auto delta = b.u16(deltas + 2 * i);
    std::uint64_t range_at = ranges + 2 * i;
    auto range = b.u16(range_at);
    if (!end || !start || !delta || !range) return std::nullopt;
    // A segment starting at 0xFFFF is the table's closing one and maps no character. It is passed
    // over before the range check below, so an odd offset in it can't fail the whole map.
    if (*start == 0xFFFF) continue;
    // The whole glyph array in the file, whichever of its codes a later
    // segment has already decided.
    if (*range != 0 && *start <= *end && !b.has(range_at + *range, 2 * (std::uint64_t{*end} - *start + 1))) {
      return std::nullopt;
    }
    for (std::uint32_t c = undecided(*start); c <= *end; c = undecided(c + 1)) {
      // The code is marked before its glyph is known, so it counts as decided even when the lookup
      // gives 0 and the loop continues.
      next[c] = c + 1;
      std::uint32_t glyph;
      if (*range == 0) {
        // The delta is added modulo 65,536, which lets it act as a negative number: code 65 with
        // delta 0xFFE2 gives 0x10023, cut to glyph 35.
        glyph = (c + *delta) & 0xFFFF;
      } else {
        // The offset counts from the position of its own field in the file, not from the table's
        // start. The check before the loop covered the array up to the last code, so this read has
        // a value.
        const std::uint16_t g = *b.u16(range_at + *range + 2 * std::uint64_t{c - *start});
        // A stored 0 means no glyph and must be caught before the delta is added, which would turn
        // it into some other glyph.
        if (g == 0) continue;
        glyph = (g + *delta) & 0xFFFF;
      }
      if (glyph != 0) entries.emplace_back(c, static_cast<std::uint16_t>(glyph));
    }
  }
  return entries;
}

// Ranks the listed maps and reads only the best: Unicode format 12 is 2, Unicode format 4 is 1,
// anything else 0. Every record must be readable, even one that would not be chosen, and if the
// chosen map fails there is no second try with another.
std::optional<Entries> read_cmap(const Bytes& b, std::uint64_t cmap) {
  auto count = b.u16(cmap + 2);
  if (!count || *count == 0) return std::nullopt;
  int best_rank = 0;
  std::uint64_t best = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    std::uint64_t at = cmap + 4 + 8 * i;
    auto platform = b.u16(at);
    auto encoding = b.u16(at + 2);
    auto offset = b.u32(at + 4);
    if (!platform || !encoding || !offset) return std::nullopt;
    auto format = b.u16(cmap + *offset);
    if (!format) return std::nullopt;
    bool unicode = *platform == 0 || (*platform == 3 && (*encoding == 1 || *encoding == 10));
    int rank = !unicode ? 0 : *format == 12 ? 2 : *format == 4 ? 1 : 0;
    // The strict comparison keeps the first of equally ranked maps, and rank 0 can never be
    // chosen.
    if (rank > best_rank) {
      best_rank = rank;
      best = cmap + *offset;
    }
  }
  if (best_rank == 2) return read_format12(b, best);
  if (best_rank == 1) return read_format4(b, best);
  return std::nullopt;
}

using Kerning = std::map<std::pair<std::uint16_t, std::uint16_t>, std::int16_t>;

std::optional<Kerning> read_kern(const Bytes& b, std::uint64_t kern) {
  auto count = b.u16(kern + 2);
  if (!count) return std::nullopt;
  Kerning pairs;
  // Subtables may claim overlapping pair lists; no more pairs are read than
  // the bytes after the table could hold, so a small file stays quick.
  std::uint64_t budget = (b.data.size() - std::min<std::uint64_t>(kern, b.data.size())) / 6;
  std::uint64_t at = kern + 4;
  for (std::uint32_t s = 0; s < *count; ++s) {
    auto length = b.u16(at + 2);
    auto format = b.u8(at + 4);
    auto flags = b.u8(at + 5);
    if (!length || !format || !flags) return std::nullopt;
    // Only format 0 subtables with the horizontal bit set are read; others are stepped over by
    // their length.
    if (*format == 0 && (*flags & 1)) {
      auto n = b.u16(at + 6);
      if (!n || !b.has(at + 14, std::uint64_t{*n} * 6) || *n > budget) return std::nullopt;
      budget -= *n;
      for (std::uint64_t k = 0; k < *n; ++k) {
        std::uint64_t p = at + 14 + 6 * k;
        // A pair listed again replaces the earlier value, so later subtables win.
        pairs[{*b.u16(p), *b.u16(p + 2)}] = *b.i16(p + 4);
      }
    }
    // A length shorter than the six-byte subtable header still moves on by six, so the walk always
    // advances.
    at += *length < 7 ? 6 : *length;
  }
  return pairs;
}

}  // namespace

ostrel_log::Result<Font> parse(std::vector<std::uint8_t> bytes) {
  Bytes b{bytes};
  std::uint64_t header = 0;
  // A collection holds several fonts, and the offset at byte 12 is that of the first, the only one
  // read. Table offsets inside it count from the start of the file, not from that header, so they
  // are used unchanged below.
  if (b.tag(0, "ttcf")) {
    if (bytes.size() <= 15) return ostrel_log::fail(kDamaged);
    header = *b.u32(12);
  }
  if (!b.has(header, 4)) return ostrel_log::fail(kDamaged);
  if (b.tag(header, "OTTO")) {
    return ostrel_log::fail(
        "this font has CFF (PostScript) outlines; use a TrueType (.ttf) font, or convert it in Drovast's "
        "font tool");
  }
  auto tables = b.u16(header + 4);
  if (!tables) return ostrel_log::fail(kDamaged);
  // Tags are compared byte for byte; only ASCII tags are ever looked up.
  std::unordered_map<std::string, std::uint64_t> offsets;
  for (std::uint64_t i = 0; i < *tables; ++i) {
    // The directory follows a 12-byte header in records of 16 bytes, with the tag first and the
    // table's offset at byte 8. If a tag comes twice, the last record is kept.
    std::uint64_t rec = header + 12 + 16 * i;
    auto offset = b.u32(rec + 8);
    if (!b.has(rec, 4) || !offset) return ostrel_log::fail(kDamaged);
    offsets[std::string(reinterpret_cast<const char*>(bytes.data() + rec), 4)] = *offset;
  }
  // A found offset is not yet known to lie inside the file; the reads made through it find that
  // out.
  auto table = [&](const char* tag) -> std::optional<std::uint64_t> {
    auto it = offsets.find(tag);
    if (it == offsets.end()) return std::nullopt;
    return it->second;
  };
  std::array<std::uint64_t, 4> core{};
  const char* core_tags[] = {"head", "hhea", "maxp", "glyf"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto t = table(core_tags[i]);
    if (!t) return ostrel_log::fail("the font has no '{}' table", core_tags[i]);
    core[i] = *t;
  }
  auto [head, hhea, maxp, glyf] = core;
  auto upem = b.u16(head + 18);
  auto loc0 = b.u8(head + 50);
  auto loc1 = b.u8(head + 51);
  auto ascender = b.i16(hhea + 4);
  auto descender = b.i16(hhea + 6);
  auto line_gap = b.i16(hhea + 8);
  auto metrics = b.u16(hhea + 34);
  auto glyphs = b.u16(maxp + 4);
  if (!upem || !loc0 || !loc1 || !ascender || !descender || !line_gap || !metrics || !glyphs) {
    return ostrel_log::fail(kDamaged);
  }
  std::array<std::uint64_t, 3> more{};
  const char* more_tags[] = {"loca", "hmtx", "cmap"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto t = table(more_tags[i]);
    if (!t) return ostrel_log::fail("the font has no '{}' table", more_tags[i]);
    more[i] = *t;
  }
  auto entries = read_cmap(b, more[2]);
  if (!entries || entries->empty()) return ostrel_log::fail(kNoMap);

  Font font;
  font.cmap = CharMap(std::move(*entries));
  // Kerning is optional: with no table, or one that read_kern refuses, the font still loads and
  // every pair kerns by 0.
  if (auto kern = table("kern")) {
    if (auto pairs = read_kern(b, *kern)) font.kerning = std::move(*pairs);
  }
  font.loca_offset = more[0];
  font.glyf_offset = glyf;
  font.hmtx_offset = more[1];
  // 0 and 1 both become 1.0, so a division by it can't be by zero.
  font.units_per_em = *upem < 2 ? 1.0f : static_cast<float>(*upem);
  font.ascender = *ascender;
  font.descender = *descender;
  font.line_gap = *line_gap;
  font.glyph_count = *glyphs;
  font.h_metric_count = *metrics;
  // The flag is a 16-bit number at byte 50 of head, and either byte being set means 32-bit glyph
  // offsets.
  font.long_loca = *loc0 != 0 || *loc1 != 0;
  // Last, because b and the reads above look into this buffer.
  font.data = std::move(bytes);
  return font;
}

namespace {

struct GlyphRange {
  std::uint64_t begin = 0, end = 0;
};

// Gives the glyph's bytes as file offsets, end excluded. None covers an id past the glyph count,
// an unreadable or empty entry, bytes past the file's end, and data too short for the 10-byte
// glyph header; read_glyph treats all of these as blank.
std::optional<GlyphRange> glyph_range(const Font& f, std::uint16_t glyph) {
  if (glyph >= f.glyph_count) return std::nullopt;
  Bytes b{f.data};
  std::optional<std::uint64_t> begin, end;
  if (f.long_loca) {
    auto a = b.u32(f.loca_offset + 4 * std::uint64_t{glyph});
    auto z = b.u32(f.loca_offset + 4 * (std::uint64_t{glyph} + 1));
    if (a && z) begin = *a, end = *z;
  } else {
    auto a = b.u16(f.loca_offset + 2 * std::uint64_t{glyph});
    auto z = b.u16(f.loca_offset + 2 * (std::uint64_t{glyph} + 1));
    // The short form stores half the offset, so a stored 100 means byte 200.
    if (a && z) begin = 2 * std::uint64_t{*a}, end = 2 * std::uint64_t{*z};
  }
  if (!begin || !end || *end <= *begin) return std::nullopt;
  std::uint64_t from = f.glyf_offset + *begin, to = f.glyf_offset + *end;
  if (to > f.data.size() || to - from < 10) return std::nullopt;
  return GlyphRange{from, to};
}

// The glyph asked for has depth 0, so components may nest eight levels below it. This also ends a
// composite that contains itself.
constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxPoints = 1 << 18;
// Glyphs read for one outline: a composite that names itself many times
// would otherwise take time exponential in the depth.
constexpr std::size_t kMaxGlyphReads = 1024;

// Maps x to a*x + c*y + dx and y to b*x + d*y + dy; the defaults leave a point where it is.
struct Transform {
  float a = 1, b = 0, c = 0, d = 1, dx = 0, dy = 0;
};

// One Budget is passed by reference through the whole recursion, so the limits hold for the
// finished outline and not for each component.
struct Budget {
  std::size_t points = 0;
  std::size_t reads = 0;
};

// A simple glyph of `nc` contours at `g`, placed by `t`.
bool read_simple(const Bytes& b, std::uint64_t g, std::uint64_t nc, const Transform& t, Outline& out,
                 Budget& budget) {
  std::vector<std::uint16_t> ends(nc);
  for (std::uint64_t i = 0; i < nc; ++i) {
    auto e = b.u16(g + 10 + 2 * i);
    // The ends are the last point number of each contour and may not go down. Two equal ends make
    // an empty contour, which is dropped below.
    if (!e || (i > 0 && *e < ends[i - 1])) return false;
    ends[i] = *e;
  }
  if (nc == 0) return true;
  std::uint64_t n = std::uint64_t{ends.back()} + 1;
  if (budget.points + n > kMaxPoints) return false;
  auto instructions = b.u16(g + 10 + 2 * nc);
  if (!instructions) return false;
  // The flags begin after the contour ends, the two-byte instruction length and the instructions,
  // which are skipped.
  std::uint64_t at = g + 12 + 2 * nc + *instructions;
  std::vector<std::uint8_t> flags;
  flags.reserve(n);
  while (flags.size() < n) {
    auto fl = b.u8(at++);
    if (!fl) return false;
    flags.push_back(*fl);
    if (*fl & 8) {
      auto repeat = b.u8(at++);
      if (!repeat) return false;
      // A repeat count running past the last point is cut off, so flags holds exactly n entries.
      for (int r = 0; r < *repeat && flags.size() < n; ++r) flags.push_back(*fl);
    }
  }
  std::vector<float> xs(n), ys(n);
  // All x values are stored before all y values, so at runs on from the flags through both passes.
  // Values are steps from the previous point; at most 65,536 steps of at most 32,768 each fit in
  // v.
  for (int axis = 0; axis < 2; ++axis) {
    const std::uint8_t short_bit = axis == 0 ? 2 : 4, same_bit = axis == 0 ? 16 : 32;
    std::int32_t v = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (flags[i] & short_bit) {
        auto d = b.u8(at++);
        if (!d) return false;
        // For a one-byte step the second bit is the sign: a byte of 5 adds 5 when it is set and
        // subtracts 5 when not. For a two-byte step the same bit means no step is stored and the
        // value stays.
        v += (flags[i] & same_bit) ? *d : -static_cast<std::int32_t>(*d);
      } else if (!(flags[i] & same_bit)) {
        auto d = b.i16(at);
        if (!d) return false;
        at += 2;
        v += *d;
      }
      (axis == 0 ? xs : ys)[i] = static_cast<float>(v);
    }
  }
  std::uint64_t first = 0;
  for (std::uint64_t c = 0; c < nc; ++c) {
    std::vector<OutlinePoint> contour;
    for (std::uint64_t i = first; i <= ends[c]; ++i) {
      contour.push_back(
          {t.a * xs[i] + t.c * ys[i] + t.dx, t.b * xs[i] + t.d * ys[i] + t.dy, (flags[i] & 1) != 0});
    }
    first = std::uint64_t{ends[c]} + 1;
    // Kept whatever its size: composites match points by their number.
    if (!contour.empty()) out.contours.push_back(std::move(contour));
  }
  budget.points += n;
  return true;
}

bool read_glyph(const Font& f, std::uint16_t glyph, const Transform& t, int depth, Outline& out,
                Budget& budget) {
  if (depth > kMaxDepth || ++budget.reads > kMaxGlyphReads) return false;
  auto range = glyph_range(f, glyph);
  if (!range) return true;  // a blank glyph
  // The view stops at this glyph's end, so a damaged glyph can't read on into the next one, while
  // positions remain offsets from the start of the file.
  Bytes b{std::span<const std::uint8_t>(f.data).first(range->end)};
  const std::uint64_t g = range->begin;
  auto contours = b.i16(g);
  if (!contours) return false;
  if (*contours >= 0) return read_simple(b, g, static_cast<std::uint64_t>(*contours), t, out, budget);
  // A composite: components placed by their offsets or by matching one of
  // their points to one of the points placed before them, and 2x2 matrices.
  auto point_at = [](const Outline& o, std::size_t index, std::size_t from) -> std::optional<OutlinePoint> {
    std::size_t skipped = 0;
    for (std::size_t c = 0; c < o.contours.size(); ++c) {
      for (const OutlinePoint& p : o.contours[c]) {
        if (skipped++ == from + index) return p;
      }
    }
    return std::nullopt;
  };
  // out may already hold points from components placed before this composite, while its point
  // numbers count from its own first point.
  std::size_t first_point = 0;  // this composite's point 0 in `out`
  for (const auto& contour : out.contours) first_point += contour.size();
  std::uint64_t at = g + 10;
  for (;;) {
    auto flags = b.u16(at);
    auto component = b.u16(at + 2);
    if (!flags || !component) return false;
    at += 4;
    float dx = 0, dy = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> match;  // (ours, the component's)
    if (*flags & 1) {
      auto x = b.u16(at);
      auto y = b.u16(at + 2);
      if (!x || !y) return false;
      // The same two fields are signed offsets or unsigned point numbers depending on this bit: a
      // byte of 0xFE is -2 as an offset and 254 as a point.
      if (*flags & 2) {
        dx = static_cast<std::int16_t>(*x), dy = static_cast<std::int16_t>(*y);
      } else {
        match.emplace(*x, *y);
      }
      at += 4;
    } else {
      auto x = b.u8(at);
      auto y = b.u8(at + 1);
      if (!x || !y) return false;
      if (*flags & 2) {
        dx = static_cast<std::int8_t>(*x), dy = static_cast<std::int8_t>(*y);
      } else {
        match.emplace(*x, *y);
      }
      at += 2;
    }
    // Signed fixed point with 14 fraction bits: 0x4000 is 1.0, 0x2000 is 0.5 and 0xC000 is -1.0.
    auto f2dot14 = [&](std::uint64_t p) -> std::optional<float> {
      auto v = b.i16(p);
      if (!v) return std::nullopt;
      return static_cast<float>(*v) / 16384.0f;
    };
    Transform m;
    if (*flags & 8) {
      auto s = f2dot14(at);
      if (!s) return false;
      m.a = m.d = *s;
      at += 2;
    } else if (*flags & 0x40) {
      auto sx = f2dot14(at), sy = f2dot14(at + 2);
      if (!sx || !sy) return false;
      m.a = *sx, m.d = *sy;
      at += 4;
    } else if (*flags & 0x80) {
      auto a = f2dot14(at), bb = f2dot14(at + 2), c = f2dot14(at + 4), d = f2dot14(at + 6);
      if (!a || !bb || !c || !d) return false;
      m.a = *a, m.b = *bb, m.c = *c, m.d = *d;
      at += 8;
    }
    // The component's own transform, then the parent's.
    Transform combined;
    // The offset goes through the parent's matrix but not the component's own. With a parent of
    // scale 2 and dx 10, and a component of scale 0.5 and offset 3, the scale is 1 and dx is 2 * 3
    // + 10 = 16.
    combined.a = t.a * m.a + t.c * m.b;
    combined.b = t.b * m.a + t.d * m.b;
    combined.c = t.a * m.c + t.c * m.d;
    combined.d = t.b * m.c + t.d * m.d;
    combined.dx = t.a * dx + t.c * dy + t.dx;
    combined.dy = t.b * dx + t.d * dy + t.dy;
    if (!match) {
      if (!read_glyph(f, *component, combined, depth + 1, out, budget)) return false;
    } else {
      // Placed where its point lands on ours, both as transformed.
      Outline placed;
      // Read into an outline of its own so its points number from 0 and can be moved without
      // touching those already placed.
      if (!read_glyph(f, *component, combined, depth + 1, placed, budget)) return false;
      auto ours = point_at(out, match->first, first_point);
      // Both points are copies, so the shift stays the same while the loop moves the contour that
      // holds the matched point.
      auto theirs = point_at(placed, match->second, 0);
      if (!ours || !theirs) return false;
      for (auto& contour : placed.contours) {
        for (OutlinePoint& p : contour) {
          p.x += ours->x - theirs->x;
          p.y += ours->y - theirs->y;
        }
        out.contours.push_back(std::move(contour));
      }
    }
    if (!(*flags & 0x20)) return true;
  }
}

}  // namespace

Outline outline(const Font& font, std::uint16_t glyph) {
  Outline out;
  Budget budget;
  // A failure may come after some components were added, so the partial outline is thrown away.
  if (!read_glyph(font, glyph, Transform{}, 0, out, budget)) return Outline{};
  bool first = true;
  for (const auto& contour : out.contours) {
    for (const OutlinePoint& p : contour) {
      // The box starts from the first point, not from zero, and takes in off-curve control points,
      // so it can be larger than the drawn shape.
      if (first) {
        out.x_min = out.x_max = p.x;
        out.y_min = out.y_max = p.y;
        first = false;
      }
      out.x_min = std::min(out.x_min, p.x);
      out.x_max = std::max(out.x_max, p.x);
      out.y_min = std::min(out.y_min, p.y);
      out.y_max = std::max(out.y_max, p.y);
    }
  }
  return out;
}

std::uint16_t advance(const Font& font, std::uint16_t glyph) {
  if (font.h_metric_count == 0) return 0;
  // Glyphs past the last metric share its advance: with 3 metrics, glyph 10 uses index 2. Each
  // record is four bytes with the advance first.
  std::uint64_t index = std::min<std::uint64_t>(glyph, font.h_metric_count - 1u);
  return Bytes{font.data}.u16(font.hmtx_offset + 4 * index).value_or(0);
}

// The pair is ordered, so left and right can't be swapped; a pair not listed kerns by 0.
std::int16_t kerning(const Font& font, std::uint16_t left, std::uint16_t right) {
  auto it = font.kerning.find({left, right});
  return it == font.kerning.end() ? 0 : it->second;
}

}  // namespace font
}  // namespace ostrel_ui

/*
 * Turns a ShaderCode into a flat byte blob and back. serialize writes a magic and then the fields
 * through Writer, and deserialize takes them in the same order through Reader. The blob carries no
 * field names or tags, so a change of order or width on one side needs the same change on the
 * other. Reader does not stop at bad input: it clears ok and hands out zeros or empty values, and
 * deserialize gives its verdict after the last field.
 */
#include <cstring>

#include "shader_code.hpp"

namespace d3d11_standin {
namespace {

// Has no terminating zero, so users must pass the length of 8 themselves.
constexpr char kMagic[8] = {'O', 'S', 'D', '3', 'D', 'B', 'C', '1'};

struct Writer {
  std::vector<std::uint8_t> out;
  // Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  void list(const std::vector<std::uint32_t>& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    for (auto x : v) u32(x);
  }
  void signature(const std::vector<SignatureElement>& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    for (const auto& e : v) {
      text(e.semantic);
      u32(e.index);
      u32(e.components);
      u32(e.is_float);
      u32(static_cast<std::uint32_t>(e.location));
    }
  }
};

struct Reader {
  const std::uint8_t* p;
  std::size_t left;
  // Once false it stays false, so one check at the end covers all the reads.
  bool ok = true;
  std::uint32_t u32() {
    if (left < 4) {
      ok = false;
      return 0;
    }
    // The top byte is widened before the shift, since p[3] would otherwise promote to a signed int
    // and a value of 128 or more would not fit after << 24.
    std::uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
    p += 4;
    left -= 4;
    return v;
  }
  std::uint64_t u64() {
    // Read in its own statement because the operands of | have no fixed order, and the low half
    // comes first in the blob.
    std::uint64_t lo = u32();
    return lo | (std::uint64_t{u32()} << 32);
  }
  std::string text() {
    std::uint32_t n = u32();
    // Compares the length with what is left before p moves, so a huge n cannot form a pointer past
    // the end.
    if (!ok || n > left) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return s;
  }
  // Counts are bounded by what is left, so a damaged blob cannot ask for much.
  std::uint32_t count() {
    std::uint32_t n = u32();
    // Each counted element takes at least 4 bytes, so a count above the bytes left cannot be
    // valid. The bound is loose: with 10 bytes left a list count of 5 passes here, then its third
    // u32 fails. After a failure the result is 0, which keeps later vectors empty.
    if (n > left) ok = false;
    return ok ? n : 0;
  }
  std::vector<std::uint32_t> list() {
    std::vector<std::uint32_t> v(count());
    for (auto& x : v) x = u32();
    return v;
  }
  std::vector<SignatureElement> signature() {
    std::vector<SignatureElement> v(count());
    for (auto& e : v) {
      e.semantic = text();
      e.index = u32();
      e.components = u32();
      e.is_float = u32() != 0;
      e.location = static_cast<int>(u32());
    }
    return v;
  }
};

}  // namespace

std::vector<std::uint8_t> serialize(const ShaderCode& c) {
  Writer w;
  w.out.assign(kMagic, kMagic + 8);
  w.u32(static_cast<std::uint32_t>(c.stage));
  w.text(c.entry);
  w.u32(static_cast<std::uint32_t>(c.cbuffers.size()));
  for (const Cbuffer& cb : c.cbuffers) {
    w.text(cb.name);
    w.u32(cb.slot);
    w.u32(cb.size);
    w.text(cb.gl_name);
    w.u32(cb.flattened);
    w.u32(static_cast<std::uint32_t>(cb.members.size()));
    for (const CbufferMember& m : cb.members) {
      w.text(m.name);
      w.u32(m.offset);
      w.u32(m.size);
    }
  }
  w.list(c.textures);
  w.list(c.samplers);
  w.list(c.comparison_samplers);
  w.signature(c.inputs);
  w.signature(c.outputs);
  w.u32(static_cast<std::uint32_t>(c.pairs.size()));
  for (const SamplerPair& p : c.pairs) {
    w.u32(p.texture);
    // A sampler of -1 is stored as 0xFFFFFFFF and becomes -1 again when read, which the range
    // check in deserialize accepts.
    w.u32(static_cast<std::uint32_t>(p.sampler));
    w.u32(p.comparison);
    w.u32(p.unit);
  }
  w.text(c.glsl);
  w.u64(c.hash);
  // A member of a local is not moved implicitly on return, so without std::move the whole blob
  // would be copied.
  return std::move(w.out);
}

std::optional<ShaderCode> deserialize(const void* bytes, std::size_t size) {
  if (bytes == nullptr || size < 8 || std::memcmp(bytes, kMagic, 8) != 0) return std::nullopt;
  Reader r{static_cast<const std::uint8_t*>(bytes) + 8, size - 8};
  ShaderCode c;
  std::uint32_t stage = r.u32();
  // Tested before the cast so that the enum holds only 0 or 1. A blob cut short here reads as 0
  // and passes, but ok is already false.
  if (stage > 1) return std::nullopt;
  c.stage = static_cast<Stage>(stage);
  c.entry = r.text();
  c.cbuffers.resize(r.count());
  for (Cbuffer& cb : c.cbuffers) {
    cb.name = r.text();
    cb.slot = r.u32();
    cb.size = r.u32();
    cb.gl_name = r.text();
    cb.flattened = r.u32() != 0;
    cb.members.resize(r.count());
    for (CbufferMember& m : cb.members) {
      m.name = r.text();
      m.offset = r.u32();
      m.size = r.u32();
    }
    if (cb.slot >= 14) r.ok = false;
  }
  c.textures = r.list();
  c.samplers = r.list();
  c.comparison_samplers = r.list();
  c.inputs = r.signature();
  c.outputs = r.signature();
  c.pairs.resize(r.count());
  for (SamplerPair& p : c.pairs) {
    p.texture = r.u32();
    p.sampler = static_cast<int>(r.u32());
    p.comparison = r.u32() != 0;
    p.unit = r.u32();
  }
  c.glsl = r.text();
  c.hash = r.u64();
  for (auto t : c.textures)
    if (t >= 128) r.ok = false;
  for (auto s : c.samplers)
    if (s >= 16) r.ok = false;
  for (auto s : c.comparison_samplers)
    if (s >= 16) r.ok = false;
  for (const SamplerPair& p : c.pairs)
    if (p.texture >= 128 || p.sampler >= 16 || p.sampler < -1 || p.unit >= 64) r.ok = false;
  // Leftover bytes also reject the blob, so even one extra byte after the hash gives nullopt.
  if (!r.ok || r.left != 0) return std::nullopt;
  return c;
}

}  // namespace d3d11_standin

// Uniform blocks in HLSL at WGSL's byte offsets. WGSL aligns each member to
// its type (vec3 to 16, vec2 to 8); HLSL packs constant buffers in 16-byte
// registers at 4-byte steps, starting arrays, matrices and structures on a
// register and ending a structure's register with it. Where WGSL puts a
// member later than HLSL would, padding members close the gap; where it puts
// one earlier, or spaces array elements or matrix columns closer than 16
// bytes, HLSL cannot follow and the translation fails.

#include <algorithm>
#include <unordered_set>

#include "ostrel_shader/hlsl.hpp"
#include "try.hpp"

namespace ostrel_shader::hlsl {

using ostrel_log::fail;
using ostrel_log::Result;

namespace {

// The most a uniform block holds (4096 registers), in WGSL and in HLSL. Every
// extent is held to it, so that no @size, @align or array length can make
// the arithmetic wrap or the padding huge.
constexpr std::uint64_t kMaxUniformBytes = 65536;

constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t step) {
  return (value + step - 1) / step * step;
}

struct Extent {
  std::uint64_t align = 4;  // WGSL
  std::uint64_t size = 0;   // WGSL
  std::uint64_t hlsl_size = 0;
  bool starts_register = false;  // HLSL: begins on a 16-byte boundary
};

class Planner {
 public:
  Planner(HlslWriter& w, const parser::GlobalVar& var) : w_(w), var_(var) {}

  // The extents of `type`; checks (and pads) the structures inside it.
  Result<Extent> extent(const HlslType& type, std::string_view owner, std::string_view member) {
    switch (type.tag) {
      case HlslTypeKind::Scalar:
        return Extent{4, 4, 4, false};
      case HlslTypeKind::Vector: {
        const std::uint64_t size = 4u * type.size;
        return Extent{type.size == 2 ? 8u : 16u, size, size, false};
      }
      case HlslTypeKind::Matrix: {
        if (type.rows == 2) {
          return fail(
              "line {}: uniform {}: member {}.{} has matrix columns 8 bytes apart in WGSL; HLSL puts them 16 "
              "apart",
              var_.line, var_.name, owner, member);
        }
        return Extent{16, 16u * type.columns, 16u * (type.columns - 1) + 4u * type.rows, true};
      }
      case HlslTypeKind::Array: {
        if (type.element.empty() || type.length == 0) return Extent{16, 0, 0, true};
        TRY_ASSIGN(Extent element, extent(type.element[0], owner, member));
        const std::uint64_t stride = round_up(element.size, element.align);
        if (stride != round_up(element.hlsl_size, 16)) {
          return fail(
              "line {}: uniform {}: member {}.{} has array elements {} bytes apart in WGSL; HLSL puts them "
              "{} "
              "apart",
              var_.line, var_.name, owner, member, stride, round_up(element.hlsl_size, 16));
        }
        if (stride * type.length > kMaxUniformBytes) {
          return fail("line {}: uniform {}: member {}.{} is {} bytes long; a uniform block holds at most {}",
                      var_.line, var_.name, owner, member, stride * type.length, kMaxUniformBytes);
        }
        return Extent{element.align, stride * type.length, stride * (type.length - 1) + element.hlsl_size,
                      true};
      }
      case HlslTypeKind::Struct:
        return structure(type.name);
      default:
        // Textures and samplers are refused in uniform blocks elsewhere.
        return Extent{4, 4, 4, false};
    }
  }

 private:
  Result<Extent> structure(const std::string& name) {
    if (auto done = extents_.find(name); done != extents_.end()) return done->second;
    auto found = w_.structs.find(name);
    if (found == w_.structs.end()) return Extent{16, 0, 0, true};
    // A structure inside itself has no size (and would recurse for ever).
    if (!open_.insert(name).second) {
      return fail("line {}: uniform {}: structure {} contains itself", var_.line, var_.name, name);
    }
    const parser::StructDecl& decl = *found->second;
    std::vector<std::vector<HlslType>> padding(decl.members.size());
    bool padded = false;
    std::uint64_t wgsl_end = 0;
    std::uint64_t hlsl_end = 0;
    std::uint64_t align = 4;
    for (std::size_t i = 0; i < decl.members.size(); ++i) {
      const parser::StructMember& m = decl.members[i];
      TRY_ASSIGN(HlslType type, map_type(w_, m.ty, var_.line));
      TRY_ASSIGN(Extent e, extent(type, decl.name, m.name));
      if (auto a = attribute_number(m.attributes, "align")) e.align = std::max<std::uint64_t>(*a, 1);
      if (auto s = attribute_number(m.attributes, "size")) e.size = *s;
      align = std::max(align, e.align);
      const std::uint64_t wgsl_at = round_up(wgsl_end, e.align);
      if (wgsl_at + e.size > kMaxUniformBytes) {
        return fail("line {}: uniform {}: member {}.{} ends at byte {}; a uniform block holds at most {}",
                    var_.line, var_.name, decl.name, m.name, wgsl_at + e.size, kMaxUniformBytes);
      }
      std::uint64_t hlsl_at = place(hlsl_end, e);
      if (hlsl_at < wgsl_at) {
        pad(padding[i], hlsl_end, wgsl_at);
        padded = true;
        hlsl_at = place(wgsl_at, e);
      }
      if (hlsl_at != wgsl_at) {
        return fail(
            "line {}: uniform {}: member {}.{} is at byte {} in WGSL, where HLSL's constant buffer packing "
            "cannot put it",
            var_.line, var_.name, decl.name, m.name, wgsl_at);
      }
      wgsl_end = wgsl_at + e.size;
      hlsl_end = hlsl_at + e.hlsl_size;
    }
    open_.erase(name);
    if (padded) w_.struct_padding[name] = std::move(padding);
    Extent out{align, round_up(wgsl_end, align), round_up(hlsl_end, 16), true};
    extents_[name] = out;
    return out;
  }

  // Where HLSL puts a value of extent `e` when the last one ended at `end`.
  static std::uint64_t place(std::uint64_t end, const Extent& e) {
    if (e.starts_register) return round_up(end, 16);
    const std::uint64_t at = round_up(end, 4);
    if (at % 16 + e.hlsl_size > 16) return round_up(at, 16);
    return at;
  }

  // One float member per 4 bytes from `from` to `to`: scalars sit at any
  // 4-byte offset under every packing rule (HLSL's and the std140-like rules
  // of other HLSL compilers), where a float3 of padding might be moved.
  static void pad(std::vector<HlslType>& out, std::uint64_t from, std::uint64_t to) {
    for (from = round_up(from, 4); from < to; from += 4) out.push_back(HlslType::scalar(ScalarKind::F32));
  }

  HlslWriter& w_;
  const parser::GlobalVar& var_;
  std::unordered_map<std::string, Extent> extents_;
  std::unordered_set<std::string> open_;  // structures being laid out
};

}  // namespace

Result<void> plan_uniform_layouts(HlslWriter& w, const parser::Module& module) {
  for (const parser::Item& item : module.items) {
    const auto* var = std::get_if<parser::GlobalVar>(&item);
    if (var == nullptr || !var->address_space || *var->address_space != "uniform") continue;
    TRY_ASSIGN(HlslType type, map_type(w, var->ty, var->line));
    Planner planner(w, *var);
    TRY(planner.extent(type, var->name, var->name));
  }
  return {};
}

}  // namespace ostrel_shader::hlsl

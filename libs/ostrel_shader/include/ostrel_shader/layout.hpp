#pragma once
// Pipeline layouts and the register rule that ties the shader translator to
// the device's bind-group binding. Both sides take their registers from the
// functions below, so the HLSL a shader is translated to and the slots a bind
// group is bound at cannot drift apart. They live with the translator, the
// lower of the two: the GPU layer, which runs the translator, takes them from
// here (ostrel_gpu/layout.hpp).
//
// The rule: registers are numbered per class (b for uniform buffers, t for
// textures, s for samplers), densely from 0 across the whole layout, in group
// order and, within a group, in binding order.

#include <cstdint>
#include <string_view>
#include <vector>

namespace ostrel_shader {

enum class BindingKind : std::uint8_t {
  Uniform = 0,
  Texture = 1,
  Sampler = 2,
  DepthTexture = 3,
  ComparisonSampler = 4,
};

// Bind groups, each a list of kinds in binding order: WGSL group n is
// groups[n], binding i its entry i.
struct PipelineLayout {
  std::vector<std::vector<BindingKind>> groups;
};

enum class RegisterClass : std::uint8_t { B = 0, T = 1, S = 2 };

constexpr RegisterClass register_class(BindingKind kind) {
  switch (kind) {
    case BindingKind::Uniform:
      return RegisterClass::B;
    case BindingKind::Texture:
    case BindingKind::DepthTexture:
      return RegisterClass::T;
    case BindingKind::Sampler:
    case BindingKind::ComparisonSampler:
      return RegisterClass::S;
  }
  return RegisterClass::B;
}

constexpr char register_letter(RegisterClass cls) {
  switch (cls) {
    case RegisterClass::B:
      return 'b';
    case RegisterClass::T:
      return 't';
    case RegisterClass::S:
      return 's';
  }
  return 'b';
}

constexpr std::string_view binding_kind_name(BindingKind kind) {
  switch (kind) {
    case BindingKind::Uniform:
      return "Uniform";
    case BindingKind::Texture:
      return "Texture";
    case BindingKind::Sampler:
      return "Sampler";
    case BindingKind::DepthTexture:
      return "DepthTexture";
    case BindingKind::ComparisonSampler:
      return "ComparisonSampler";
  }
  return "Uniform";
}

// Next free register of each class; advance() hands one out.
struct RegisterCounters {
  std::uint32_t next[3] = {0, 0, 0};

  std::uint32_t advance(RegisterClass cls) { return next[static_cast<int>(cls)]++; }
  std::uint32_t operator[](RegisterClass cls) const { return next[static_cast<int>(cls)]; }
};

// The first register of each class that group `group` binds at: the count of
// each class over groups 0 to group - 1 (all groups when the layout has
// fewer). Reads nothing of the groups from `group` on.
inline RegisterCounters group_register_bases(const PipelineLayout& layout, std::uint32_t group) {
  RegisterCounters counters;
  const std::size_t end = group < layout.groups.size() ? group : layout.groups.size();
  for (std::size_t g = 0; g < end; ++g) {
    for (BindingKind kind : layout.groups[g]) counters.advance(register_class(kind));
  }
  return counters;
}

struct Register {
  RegisterClass cls;
  std::uint32_t index;

  bool operator==(const Register&) const = default;
};

// Where each entry of a bind group set at `group` is bound: entries take the
// next register of their own class, starting at the group's bases. A bind
// group longer than the layout's group binds its extra entries at the
// following registers.
inline std::vector<Register> bind_group_registers(const PipelineLayout& layout, std::uint32_t group,
                                                  const std::vector<BindingKind>& entries) {
  RegisterCounters counters = group_register_bases(layout, group);
  std::vector<Register> out;
  out.reserve(entries.size());
  for (BindingKind kind : entries) {
    RegisterClass cls = register_class(kind);
    out.push_back({cls, counters.advance(cls)});
  }
  return out;
}

// The register of the layout's own entry (group, binding); the caller checks
// that the entry exists.
inline Register binding_register(const PipelineLayout& layout, std::uint32_t group, std::uint32_t binding) {
  RegisterCounters counters = group_register_bases(layout, group);
  const std::vector<BindingKind>& entries = layout.groups[group];
  for (std::uint32_t i = 0; i < binding; ++i) counters.advance(register_class(entries[i]));
  RegisterClass cls = register_class(entries[binding]);
  return {cls, counters[cls]};
}

}  // namespace ostrel_shader

#pragma once
// What D3DCompile's code blob carries: the stage, the reflection the front
// validates against (D3D's packing of constant buffers, registers used,
// signatures by semantic) and the GLSL the OpenGL executor compiles.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace d3d11_standin {

enum class Stage : std::uint8_t { Vertex = 0, Pixel = 1 };

struct CbufferMember {
  std::string name;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct Cbuffer {
  std::string name;
  std::uint32_t slot = 0;  // register b
  std::uint32_t size = 0;  // bytes, a multiple of 16
  std::vector<CbufferMember> members;
  // The GL block: flattened blocks become a vec4 array uploaded from the bytes.
  std::string gl_name;
  bool flattened = false;
};

struct SignatureElement {
  std::string semantic;  // upper case, without the index: "TEXCOORD", "SV_POSITION"
  std::uint32_t index = 0;
  std::uint32_t components = 4;
  bool is_float = true;
  int location = -1;  // GL location (user semantics), -1 for system values
};

// One texture read of the shader: texture register t with sampler register s
// (-1 when read without a sampler, as by Load), on GL texture unit `unit`.
struct SamplerPair {
  std::uint32_t texture = 0;
  int sampler = -1;
  bool comparison = false;
  std::uint32_t unit = 0;
};

struct ShaderCode {
  Stage stage = Stage::Vertex;
  std::string entry;
  std::vector<Cbuffer> cbuffers;
  std::vector<std::uint32_t> textures;             // t registers used
  std::vector<std::uint32_t> samplers;             // s registers used
  std::vector<std::uint32_t> comparison_samplers;  // s registers used with SampleCmp
  std::vector<SignatureElement> inputs;
  std::vector<SignatureElement> outputs;
  std::vector<SamplerPair> pairs;
  std::string glsl;
  std::uint64_t hash = 0;  // of the GLSL, for the executor's caches
};

std::vector<std::uint8_t> serialize(const ShaderCode& code);
std::optional<ShaderCode> deserialize(const void* bytes, std::size_t size);

}  // namespace d3d11_standin

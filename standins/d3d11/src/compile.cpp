// D3DCompile: glslang's HLSL front end to SPIR-V, SPIRV-Cross to GLSL 4.50,
// and the reflection the front validates draws against. Constant buffers are
// laid out by D3D's packing rule, computed here from the shader's types and
// compared with glslang's offsets: the engine writes bytes by D3D's rule, so
// any difference is a compile error rather than silently wrong data.

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv_cross/spirv_cross_c.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sstream>
#include <string>

#include "front.hpp"
#include "shader_code.hpp"
#include "text.hpp"

namespace d3d11_standin {
namespace {

// HLSL semantics ignore case, so split_semantic folds them here before location_of and the
// SV_TARGET test compare plain strings. The cast to unsigned char matters because std::toupper is
// undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "TEXCOORD12" -> ("TEXCOORD", 12).
std::pair<std::string, std::uint32_t> split_semantic(const std::string& text) {
  std::string s = upper(text);
  // Walks back over trailing digits only, so digits inside a name stay part of it. With no digits
  // at the end the index is 0, which makes "COLOR" and "COLOR0" the same semantic.
  std::size_t end = s.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(s[end - 1]))) --end;
  std::uint32_t index = end < s.size() ? static_cast<std::uint32_t>(std::stoul(s.substr(end))) : 0;
  return {s.substr(0, end), index};
}

// Varying locations by semantic, the same for every stage, so that stages
// link as D3D links them.
int location_of(const std::string& semantic, std::uint32_t index) {
  // The three ranges must stay disjoint: TEXCOORD takes 0 to 23, COLOR 24 to 27 and NORMAL 28 to
  // 31, so COLOR2 is location 26. Any other name or a larger index gives -1, which the caller
  // turns into a compile error.
  if (semantic == "TEXCOORD" && index < 24) return static_cast<int>(index);
  if (semantic == "COLOR" && index < 4) return 24 + static_cast<int>(index);
  if (semantic == "NORMAL" && index < 4) return 28 + static_cast<int>(index);
  return -1;
}

// glslang's "ERROR: name:12: 'x' : message" lines as "name(12,1): error: 'x' : message".
std::string compiler_messages(const std::string& log, const std::string& name) {
  std::istringstream in(log);
  std::string line, out;
  while (std::getline(in, line)) {
    std::string kind;
    if (line.rfind("ERROR: ", 0) == 0)
      kind = "error";
    else if (line.rfind("WARNING: ", 0) == 0)
      kind = "warning";
    else
      continue;
    // 7 and 9 are the lengths of "ERROR: " and "WARNING: ". Lines with neither prefix were already
    // dropped by the continue above.
    std::string rest = line.substr(kind == "error" ? 7 : 9);
    std::string prefix = name + ":";
    std::size_t at = rest.find(prefix);
    if (at == 0) {
      // The search starts after the whole "name:" prefix, so a colon inside the source name does
      // no harm. For name "sky.hlsl" and rest "sky.hlsl:12: 'x' : bad", number is "12" and the
      // output is "sky.hlsl(12,1): error: 'x' : bad". The column is fixed at 1 because the input
      // line gives no column.
      std::size_t colon = rest.find(':', prefix.size());
      std::string number = rest.substr(prefix.size(), colon - prefix.size());
      bool digits = !number.empty() && std::all_of(number.begin(), number.end(), ::isdigit);
      // If no second colon exists, number runs to the end of the line and may still be all digits.
      // The npos test keeps colon + 1 from being used in that case, and the line falls through to
      // the form without a position.
      if (digits && colon != std::string::npos) {
        std::string message = rest.substr(colon + 1);
        while (!message.empty() && message[0] == ' ') message.erase(0, 1);
        out += format("{}({},1): {}: {}\n", name, number, kind, message);
        continue;
      }
    }
    // Summary lines carry no diagnosis of their own, so they are left out.
    if (rest.find("compilation terminated") != std::string::npos) continue;
    if (rest.find("error(s) generated") != std::string::npos) continue;
    out += format("{}: {}: {}\n", name, kind, rest);
  }
  // When no line was recognised, the raw log is passed on whole so that a failure keeps its
  // explanation. An empty log still gives an empty string.
  if (out.empty() && !log.empty()) out = format("{}: error: {}\n", name, log);
  return out;
}

// Owns the SPIRV-Cross context, which in turn owns the parsed module, the compiler, the type
// handles and the strings obtained through it. Whatever must outlive compile() has to be copied
// out before this object is destroyed.
struct Spvc {
  spvc_context context = nullptr;
  ~Spvc() {
    if (context) spvc_context_destroy(context);
  }
};

// D3D's packing rule over a SPIR-V type: vectors do not straddle a 16-byte
// register; arrays, structures and matrices start on a register, each array
// element on its own; what follows an array or structure may pack into its
// last register.
struct Packer {
  // Used for every type lookup; error keeps the first mismatch found, and stays empty when both
  // layouts agree.
  spvc_compiler compiler;
  std::string error;

  // Structures never reach this: element_size handles them first. The default covers 32-bit types,
  // and booleans, which take 4 bytes in a constant buffer.
  std::uint32_t scalar_bytes(spvc_type t) {
    switch (spvc_type_get_basetype(t)) {
      case SPVC_BASETYPE_FP64:
      case SPVC_BASETYPE_INT64:
      case SPVC_BASETYPE_UINT64:
        return 8;
      case SPVC_BASETYPE_FP16:
      case SPVC_BASETYPE_INT16:
      case SPVC_BASETYPE_UINT16:
        return 2;
      default:
        return 4;
    }
  }

  // Size of one element (arrays stripped) as D3D packs it, starting on a register.
  std::uint32_t element_size(spvc_type t, bool row_major, const std::string& path) {
    if (spvc_type_get_basetype(t) == SPVC_BASETYPE_STRUCT) {
      // A nested structure is packed from its own zero because it starts on a register anyway, so
      // its member offsets are relative to it, as glslang reports them. The size returned is not
      // rounded up, which lets a following member use the rest of the last register.
      std::uint32_t cursor = 0;
      pack_struct(t, path, &cursor);
      return cursor;
    }
    std::uint32_t vec = spvc_type_get_vector_size(t), cols = spvc_type_get_columns(t);
    std::uint32_t bytes = scalar_bytes(t);
    if (cols > 1) {
      // Each matrix column, or row when row-major, takes a register, and the last one counts only
      // the components it uses. With 3 columns of 4 floats, column-major gives 2 * 16 + 16 = 48
      // bytes, and row-major gives 3 * 16 + 12 = 60.
      std::uint32_t regs = row_major ? vec : cols, comps = row_major ? cols : vec;
      return (regs - 1) * 16 + comps * bytes;
    }
    return vec * bytes;
  }

  // Packs one member at *cursor; returns its D3D offset.
  std::uint32_t pack(spvc_type t, bool row_major, const std::string& path, std::uint32_t* cursor) {
    // Advances *cursor to the first byte after the member, without trailing padding. It calls
    // element_size, which calls pack_struct for structures, so nested types are checked on the way
    // down.
    unsigned dims = spvc_type_get_num_array_dimensions(t);
    bool is_struct = spvc_type_get_basetype(t) == SPVC_BASETYPE_STRUCT;
    bool is_matrix = spvc_type_get_columns(t) > 1;
    if (dims > 0) {
      std::uint32_t count = 1;
      // Multiple dimensions are flattened into one count, so [2][3] is laid out as 6 elements. A
      // dimension reported as 0 counts as 1, which keeps (count - 1) below from wrapping.
      for (unsigned d = 0; d < dims; ++d)
        count *= std::max<std::uint32_t>(spvc_type_get_array_dimension(t, d), 1);
      // Every element but the last is padded to whole registers. For float a[3] at cursor 4, start
      // is 16, elem is 4 and the cursor ends at 16 + 2 * 16 + 4 = 52, so a following float lands
      // at 52, inside the last element's register.
      std::uint32_t start = (*cursor + 15) / 16 * 16;
      std::uint32_t elem = element_size(t, row_major, path);
      *cursor = start + (count - 1) * ((elem + 15) / 16 * 16) + elem;
      return start;
    }
    std::uint32_t size = element_size(t, row_major, path);
    std::uint32_t start = *cursor;
    // A float3 at cursor 4 stays there, since 4 + 12 fills the register exactly. At cursor 8 it
    // would reach 20, so it moves to 16.
    if (is_struct || is_matrix || (start % 16) + size > 16) start = (start + 15) / 16 * 16;
    *cursor = start + size;
    return start;
  }

  // Packs a structure's members after *cursor, comparing glslang's offsets.
  void pack_struct(spvc_type t, const std::string& path, std::uint32_t* cursor,
                   std::vector<CbufferMember>* members = nullptr) {
    // Names and decorations belong to the base type id, so member queries use this id while sizes
    // and offsets use the type handle.
    spvc_type_id id = spvc_type_get_base_type_id(t);
    unsigned n = spvc_type_get_num_member_types(t);
    std::uint32_t base = 0;
    for (unsigned i = 0; i < n; ++i) {
      spvc_type_id mid = spvc_type_get_member_type(t, i);
      spvc_type mt = spvc_compiler_get_type_handle(compiler, mid);
      const char* mname = spvc_compiler_get_member_name(compiler, id, i);
      // The dotted path, such as "light.color", is what the error message shows for nested
      // members.
      std::string name = path + (path.empty() ? "" : ".") + (mname ? mname : format("member{}", i));
      bool row_major = spvc_compiler_has_member_decoration(compiler, id, i, SpvDecorationRowMajor);
      std::uint32_t d3d = pack(mt, row_major, name, cursor);
      if (i == 0 && members == nullptr) base = d3d;
      unsigned theirs = 0;
      spvc_compiler_type_struct_member_offset(compiler, t, i, &theirs);
      std::uint32_t relative = d3d - base;
      // Only the first mismatch is kept, because one misplaced member usually shifts those after
      // it.
      if (theirs != relative && error.empty())
        error = format("'{}' is at byte {} by Direct3D's packing, but the compiler placed it at {}", name,
                       relative, theirs);
      // The member list is passed only for the outermost block, so nested structure members are
      // checked but not listed. The size leaves out trailing padding: a float[3] is recorded as 36
      // bytes.
      if (members) members->push_back({name, d3d, *cursor - d3d});
    }
  }
};

// std140 as GLSL with explicit offsets can state it: each member at a multiple
// of its base alignment, arrays and matrices with a 16-byte stride.
bool std140_expressible(spvc_compiler compiler, spvc_type t) {
  // Decides whether a constant buffer can remain a uniform block or has to be flattened. A false
  // result is not an error.
  unsigned n = spvc_type_get_num_member_types(t);
  for (unsigned i = 0; i < n; ++i) {
    spvc_type mt = spvc_compiler_get_type_handle(compiler, spvc_type_get_member_type(t, i));
    unsigned offset = 0;
    spvc_compiler_type_struct_member_offset(compiler, t, i, &offset);
    unsigned vec = spvc_type_get_vector_size(mt), cols = spvc_type_get_columns(mt);
    bool aggregate = spvc_type_get_num_array_dimensions(mt) > 0 || cols > 1 ||
                     spvc_type_get_basetype(mt) == SPVC_BASETYPE_STRUCT;
    // D3D lets a float2 sit at byte 4, where std140 wants a multiple of 8, and a float3 at byte 4,
    // where std140 wants 16. Either makes the block inexpressible.
    unsigned align = aggregate ? 16 : (vec == 1 ? 4 : vec == 2 ? 8 : 16);
    if (offset % align != 0) return false;
    // Offsets of nested members are relative to their structure, which the test above has already
    // placed on a multiple of 16, so the recursion can check them alone.
    if (spvc_type_get_basetype(mt) == SPVC_BASETYPE_STRUCT && !std140_expressible(compiler, mt)) return false;
  }
  return true;
}

// 64-bit FNV-1a: the XOR comes before the multiply, and unsigned overflow is meant to wrap.
// Reading bytes as unsigned char keeps non-ASCII text from being sign-extended.
std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The code is set only on success. Callers must test code rather than errors, since a failure with
// an empty log leaves errors empty too.
struct Compiled {
  std::optional<ShaderCode> code;
  std::string errors;
};

// Runs the whole chain in a fixed order: parse, link, SPIR-V, reflection, renaming and rebinding,
// then GLSL. Reflection reads the D3D register numbers from the same decorations that are later
// overwritten with GL ones, so each number must be read before it is replaced.
Compiled compile(const std::string& source, const std::string& name, const std::string& entry, Stage stage,
                 const std::string& preamble) {
  static std::once_flag once;
  // glslang needs its process-wide setup before the first TShader. call_once makes concurrent
  // first callers wait until it has finished.
  std::call_once(once, [] { glslang::InitializeProcess(); });
  Compiled result;
  EShLanguage lang = stage == Stage::Vertex ? EShLangVertex : EShLangFragment;
  glslang::TShader shader(lang);
  // The shader keeps pointers to the text, length, names and preamble instead of copying them, so
  // these must stay alive until parsing is done.
  const char* text = source.c_str();
  int length = static_cast<int>(source.size());
  const char* names[] = {name.c_str()};
  shader.setStringsWithLengthsAndNames(&text, &length, names, 1);
  if (!preamble.empty()) shader.setPreamble(preamble.c_str());
  shader.setEntryPoint(entry.c_str());
  shader.setSourceEntryPoint(entry.c_str());
  shader.setEnvInput(glslang::EShSourceHlsl, lang, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  // Makes glslang write HLSL semantics into the SPIR-V as decorations. The signature step below
  // reads them, and without them it would reject inputs and outputs as having no semantic.
  shader.setEnvTargetHlslFunctionality1();
  // In a D3D pixel shader SV_Position.w holds w, while Vulkan's fragment coordinate holds 1/w.
  // This makes glslang insert the reciprocal.
  shader.setDxPositionW(true);
  // Resources declared without a register get a free binding when mapIO runs.
  shader.setAutoMapBindings(true);
  // EShMsgHlslOffsets asks glslang to place block members by HLSL packing; Packer then verifies
  // the result.
  auto messages =
      static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules | EShMsgReadHlsl | EShMsgHlslOffsets);
  if (!shader.parse(GetDefaultResources(), 100, false, messages)) {
    result.errors = compiler_messages(shader.getInfoLog(), name);
    return result;
  }
  // Declared after the shader so that it is destroyed first: glslang requires a linked program to
  // go before its shaders.
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages) || !program.mapIO()) {
    result.errors = compiler_messages(program.getInfoLog(), name);
    return result;
  }
  std::vector<unsigned> spirv;
  glslang::SpvOptions options;
  options.disableOptimizer = false;
  options.validate = false;
  spv::SpvBuildLogger logger;
  glslang::GlslangToSpv(*program.getIntermediate(lang), spirv, &logger, &options);

  Spvc spvc;
  spvc_parsed_ir ir = nullptr;
  spvc_compiler compiler = nullptr;
  // Returns a copy of result holding just the message. Reflection data gathers in the separate
  // local code, so a failure part way through never returns half-filled shader code.
  auto fail = [&](const std::string& message) {
    result.errors = format("{}: error: {}\n", name, message);
    return result;
  };
  if (spvc_context_create(&spvc.context) != SPVC_SUCCESS) return fail("SPIRV-Cross is unavailable");
  // The compiler takes ownership of the parsed module, so ir must not be used after this.
  if (spvc_context_parse_spirv(spvc.context, spirv.data(), spirv.size(), &ir) != SPVC_SUCCESS ||
      spvc_context_create_compiler(spvc.context, SPVC_BACKEND_GLSL, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP,
                                   &compiler) != SPVC_SUCCESS)
    return fail(format("SPIRV-Cross: {}", spvc_context_get_last_error_string(spvc.context)));

  ShaderCode code;
  code.stage = stage;
  code.entry = entry;
  const char* prefix = stage == Stage::Vertex ? "VS" : "PS";
  // GL binding points are shared by the stages of a program, so each stage gets its own range:
  // uniform blocks 0 to 13 for vertex and 14 to 27 for pixel, texture units 0 to 31 and 32 to 63.
  const std::uint32_t stage_index = stage == Stage::Vertex ? 0 : 1;

  spvc_set active = nullptr;
  spvc_resources resources = nullptr;
  // Limits reflection to variables the entry point uses, so a constant buffer or texture that is
  // declared but unused does not appear in the result.
  spvc_compiler_get_active_interface_variables(compiler, &active);
  spvc_compiler_create_shader_resources_for_active_variables(compiler, &resources, active);
  const spvc_reflected_resource* list = nullptr;
  size_t count = 0;

  // Constant buffers: D3D packing, per-stage GL names and bindings.
  spvc_resources_get_resource_list_for_type(resources, SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, &list, &count);
  for (size_t i = 0; i < count; ++i) {
    Cbuffer cb;
    // This is the D3D register; it has to be read before the binding decoration is replaced
    // further down.
    cb.slot = spvc_compiler_get_decoration(compiler, list[i].id, SpvDecorationBinding);
    const char* block = spvc_compiler_get_name(compiler, list[i].base_type_id);
    cb.name = block && *block ? block : list[i].name;
    if (cb.slot >= D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT)
      return fail(format("constant buffer {} at b{} (at most b13)", cb.name, cb.slot));
    spvc_type type = spvc_compiler_get_type_handle(compiler, list[i].base_type_id);
    Packer packer{compiler, {}};
    std::uint32_t cursor = 0;
    // The empty path gives top-level members their bare names, and cursor ends at the unpadded
    // size of the block.
    packer.pack_struct(type, "", &cursor, &cb.members);
    if (!packer.error.empty()) return fail(format("constant buffer {}: {}", cb.name, packer.error));
    // Constant buffers come in whole 16-byte registers, so a cursor of 52 gives a size of 64.
    cb.size = (cursor + 15) / 16 * 16;
    // Both stages may declare a buffer of the same name with different contents. GLSL requires
    // blocks that share a name to match across linked stages, so the prefix keeps them apart.
    cb.gl_name = format("{}_{}", prefix, cb.name);
    spvc_compiler_set_name(compiler, list[i].base_type_id, cb.gl_name.c_str());
    spvc_compiler_set_name(compiler, list[i].id, (cb.gl_name + "_var").c_str());
    // Descriptor sets do not exist in OpenGL GLSL. The binding is the stage's base plus the slot,
    // so b2 in a pixel shader becomes 14 + 2 = 16.
    spvc_compiler_unset_decoration(compiler, list[i].id, SpvDecorationDescriptorSet);
    spvc_compiler_set_decoration(compiler, list[i].id, SpvDecorationBinding, stage_index * 14 + cb.slot);
    // Flattening replaces the block with a plain uniform array of vec4 registers, where D3D's byte
    // layout holds as it is. The flag records that the data then has to be supplied as uniforms,
    // not through a buffer binding.
    if (!std140_expressible(compiler, type)) {
      if (spvc_compiler_flatten_buffer_block(compiler, list[i].id) != SPVC_SUCCESS)
        return fail(format("constant buffer {} cannot be expressed for OpenGL: {}", cb.name,
                           spvc_context_get_last_error_string(spvc.context)));
      cb.flattened = true;
    }
    code.cbuffers.push_back(std::move(cb));
  }
  std::sort(code.cbuffers.begin(), code.cbuffers.end(),
            [](const Cbuffer& a, const Cbuffer& b) { return a.slot < b.slot; });

  // Stage inputs and outputs by semantic.
  auto signature = [&](spvc_resource_type kind, std::vector<SignatureElement>* out, bool is_output) -> bool {
    // Reuses the outer list and count, so earlier lists are no longer reachable through them after
    // this call.
    spvc_resources_get_resource_list_for_type(resources, kind, &list, &count);
    for (size_t i = 0; i < count; ++i) {
      const char* sem = spvc_compiler_get_decoration_string(compiler, list[i].id, SpvDecorationUserSemantic);
      if (sem == nullptr || *sem == 0) {
        // Errors are written straight into result and signalled by false, so the callers below can
        // return result unchanged.
        result.errors = format("{}: error: {} '{}' has no semantic\n", name, is_output ? "output" : "input",
                               list[i].name);
        return false;
      }
      auto [semantic, index] = split_semantic(sem);
      SignatureElement e;
      e.semantic = semantic;
      e.index = index;
      spvc_type t = spvc_compiler_get_type_handle(compiler, list[i].type_id);
      e.components = spvc_type_get_vector_size(t);
      spvc_basetype bt = spvc_type_get_basetype(t);
      e.is_float = bt == SPVC_BASETYPE_FP32 || bt == SPVC_BASETYPE_FP16 || bt == SPVC_BASETYPE_FP64;
      if (semantic == "SV_TARGET") {
        // The index of SV_TARGET is the render target number, so SV_Target1 goes to location 1.
        e.location = static_cast<int>(index);
      } else {
        e.location = location_of(semantic, index);
        bool vertex_input = stage == Stage::Vertex && !is_output;
        // Vertex inputs are held to locations 0 to 15, while values passed between stages may use
        // all 32.
        if (e.location < 0 || (vertex_input && e.location >= 16)) {
          result.errors = format(
              "{}: error: semantic {}{} is not supported here (TEXCOORD0..{}, COLOR0..3, "
              "NORMAL0..3)\n",
              name, semantic, index, vertex_input ? 15 : 23);
          return false;
        }
      }
      // Replaces the location glslang assigned. Both stages then derive the same number from the
      // semantic, so a pixel shader may declare its inputs in another order than the vertex
      // shader's outputs.
      spvc_compiler_set_decoration(compiler, list[i].id, SpvDecorationLocation,
                                   static_cast<unsigned>(e.location));
      out->push_back(e);
    }
    return true;
  };
  if (!signature(SPVC_RESOURCE_TYPE_STAGE_INPUT, &code.inputs, false)) return result;
  if (!signature(SPVC_RESOURCE_TYPE_STAGE_OUTPUT, &code.outputs, true)) return result;
  // SV_Position is a built-in, not in the lists.
  if (stage == Stage::Vertex) code.outputs.push_back({"SV_POSITION", 0, 4, true, -1});

  // Textures and samplers.
  spvc_resources_get_resource_list_for_type(resources, SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, &list, &count);
  for (size_t i = 0; i < count; ++i) {
    std::uint32_t t = spvc_compiler_get_decoration(compiler, list[i].id, SpvDecorationBinding);
    if (t >= D3D11_COMMONSHADER_INPUT_RESOURCE_SLOT_COUNT) return fail(format("texture at t{}", t));
    // These are the D3D slots, kept for validation; the GL units are assigned per texture and
    // sampler pair below.
    code.textures.push_back(t);
  }
  spvc_resources_get_resource_list_for_type(resources, SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS, &list, &count);
  for (size_t i = 0; i < count; ++i) {
    std::uint32_t s = spvc_compiler_get_decoration(compiler, list[i].id, SpvDecorationBinding);
    if (s >= D3D11_COMMONSHADER_SAMPLER_SLOT_COUNT) return fail(format("sampler at s{}", s));
    code.samplers.push_back(s);
  }
  std::sort(code.textures.begin(), code.textures.end());
  std::sort(code.samplers.begin(), code.samplers.end());

  // HLSL Load reads a texture without a sampler, but GLSL needs a combined sampler even for that.
  // The dummy has to be built before the pairs are, and stays 0 if no texture needs it.
  spvc_variable_id dummy = 0;
  spvc_compiler_build_dummy_sampler_for_combined_images(compiler, &dummy);
  spvc_compiler_build_combined_image_samplers(compiler);
  const spvc_combined_image_sampler* combined = nullptr;
  size_t combined_count = 0;
  spvc_compiler_get_combined_image_samplers(compiler, &combined, &combined_count);
  for (size_t k = 0; k < combined_count; ++k) {
    SamplerPair p;
    p.texture = spvc_compiler_get_decoration(compiler, combined[k].image_id, SpvDecorationBinding);
    // -1 marks a texture read without a sampler, so no sampler slot is needed for that pair.
    p.sampler = combined[k].sampler_id == dummy
                    ? -1
                    : static_cast<int>(spvc_compiler_get_decoration(compiler, combined[k].sampler_id,
                                                                    SpvDecorationBinding));
    // True when the pair is used for depth comparison, which needs a different GLSL sampler type
    // and a comparison sampler bound in D3D.
    p.comparison = spvc_compiler_variable_is_depth_or_compare(compiler, combined[k].combined_id);
    // One texture used with two samplers makes two pairs and takes two units. The third pair of a
    // pixel shader gets 32 + 2 = 34.
    p.unit = stage_index * 32 + static_cast<std::uint32_t>(k);
    // A 33rd vertex pair would get unit 32, which is the first pixel unit, so it is refused before
    // the binding is written.
    if (k >= 32) return fail("more than 32 texture and sampler pairs");
    spvc_compiler_unset_decoration(compiler, combined[k].combined_id, SpvDecorationDescriptorSet);
    spvc_compiler_set_decoration(compiler, combined[k].combined_id, SpvDecorationBinding, p.unit);
    // Gives names such as "PS_t0_s1", or "PS_t3" without a sampler. The stage prefix stops equal
    // slots in the two stages from becoming one uniform at link time.
    std::string cname = p.sampler < 0 ? format("{}_t{}", prefix, p.texture)
                                      : format("{}_t{}_s{}", prefix, p.texture, p.sampler);
    spvc_compiler_set_name(compiler, combined[k].combined_id, cname.c_str());
    // A comparison sampler may serve several textures, so its slot is added only once.
    if (p.comparison && p.sampler >= 0 &&
        std::find(code.comparison_samplers.begin(), code.comparison_samplers.end(),
                  static_cast<std::uint32_t>(p.sampler)) == code.comparison_samplers.end())
      code.comparison_samplers.push_back(static_cast<std::uint32_t>(p.sampler));
    code.pairs.push_back(p);
  }
  std::sort(code.comparison_samplers.begin(), code.comparison_samplers.end());

  spvc_compiler_options opts = nullptr;
  spvc_compiler_create_compiler_options(compiler, &opts);
  spvc_compiler_options_set_uint(opts, SPVC_COMPILER_OPTION_GLSL_VERSION, 450);
  spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_ES, SPVC_FALSE);
  // Plain OpenGL output has no separate textures and samplers, which is why the combined pairs had
  // to be built first.
  spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_VULKAN_SEMANTICS, SPVC_FALSE);
  // This and the next option leave the vertex position as the shader wrote it: the generated text
  // neither remaps depth nor flips Y.
  spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_FIXUP_DEPTH_CONVENTION, SPVC_FALSE);
  spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_FLIP_VERTEX_Y, SPVC_FALSE);
  // SV_InstanceID counts from 0 in D3D whatever the start instance is, so the base instance must
  // not be added to it.
  spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_SUPPORT_NONZERO_BASE_INSTANCE, SPVC_FALSE);
  spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_SEPARATE_SHADER_OBJECTS, SPVC_FALSE);
  spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_ENABLE_420PACK_EXTENSION, SPVC_TRUE);
  spvc_compiler_install_compiler_options(compiler, opts);
  const char* glsl = nullptr;
  // All names, bindings and locations must be final here, since later changes would not reach the
  // generated text.
  if (spvc_compiler_compile(compiler, &glsl) != SPVC_SUCCESS)
    return fail(format("SPIRV-Cross: {}", spvc_context_get_last_error_string(spvc.context)));
  // Copies the text, which belongs to the context and goes away when compile() returns.
  code.glsl = glsl;
  // Hashes the generated GLSL and not the source, so sources that translate to the same text share
  // a hash.
  code.hash = fnv1a(code.glsl);
  result.code = std::move(code);
  return result;
}

}  // namespace
}  // namespace d3d11_standin

using namespace d3d11_standin;

// Misused arguments are recorded as findings and return E_INVALIDARG. An unsupported target or a
// shader that does not compile returns E_FAIL with a message blob, as faults of the shader and not
// of the call.
HRESULT WINAPI D3DCompile(LPCVOID pSrcData, SIZE_T SrcDataSize, LPCSTR pSourceName,
                          const D3D_SHADER_MACRO* pDefines, ID3DInclude* pInclude, LPCSTR pEntrypoint,
                          LPCSTR pTarget, UINT Flags1, UINT Flags2, ID3DBlob** ppCode,
                          ID3DBlob** ppErrorMsgs) {
  // Cleared before any early return, so that every failure, injected ones included, leaves null
  // and not a stale pointer.
  if (ppCode) *ppCode = nullptr;
  if (ppErrorMsgs) *ppErrorMsgs = nullptr;
  HRESULT hr;
  if (injected("D3DCompile", &hr)) return hr;
  const ObjectBase* none = nullptr;
  // The source name and the error pointer are optional, so neither is tested here.
  if (pSrcData == nullptr || pEntrypoint == nullptr || pTarget == nullptr || ppCode == nullptr) {
    report("D3DCompile", none, "no source, entry point, target or code pointer");
    return E_INVALIDARG;
  }
  if (pInclude != nullptr) {
    report("D3DCompile", none, "include handlers are not supported");
    return E_INVALIDARG;
  }
  if (Flags2 != 0) {
    report("D3DCompile", none, "effect flags must be 0");
    return E_INVALIDARG;
  }
  (void)Flags1;
  std::string target = pTarget;
  Stage stage;
  // The comparison is exact and case-sensitive: other shader models and stages end in the X3501
  // message.
  if (target == "vs_5_0") {
    stage = Stage::Vertex;
  } else if (target == "ps_5_0") {
    stage = Stage::Pixel;
  } else {
    std::string text = format("error X3501: target '{}' is not supported (vs_5_0, ps_5_0)\n", target);
    if (ppErrorMsgs) *ppErrorMsgs = make_blob(std::vector<std::uint8_t>(text.begin(), text.end()));
    return E_FAIL;
  }
  std::string preamble;
  // The array ends at the first entry with a null Name, and a null array means no macros. A macro
  // without a definition becomes 1, so {"FOG", nullptr} yields "#define FOG 1".
  for (const D3D_SHADER_MACRO* m = pDefines; m && m->Name; ++m)
    preamble += format("#define {} {}\n", m->Name, m->Definition ? m->Definition : "1");
  std::string name = pSourceName && *pSourceName ? pSourceName : "source";
  // Copies exactly SrcDataSize bytes, so the source does not need a terminating zero.
  std::string source(static_cast<const char*>(pSrcData), SrcDataSize);
  Compiled c = compile(source, name, pEntrypoint, stage, preamble);
  if (!c.code) {
    // Messages are handed out only on failure; after a successful compile *ppErrorMsgs stays null.
    if (ppErrorMsgs) *ppErrorMsgs = make_blob(std::vector<std::uint8_t>(c.errors.begin(), c.errors.end()));
    return E_FAIL;
  }
  *ppCode = make_blob(serialize(*c.code));
  return S_OK;
}

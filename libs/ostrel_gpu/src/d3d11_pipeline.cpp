// Shader compilation, pipelines, passes and draws.

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "d3d11_native.hpp"
#include "ostrel_gpu/d3d11.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_shader/shader.hpp"

namespace ostrel_gpu::d3d11 {

using ostrel_log::fail;
using ostrel_log::Result;

// Turns shader source and plain descriptions into Direct3D pipelines, then records passes and
// draws with them. create_pipeline translates WGSL to HLSL, compiles it through a cache shared by
// the whole process, and stores the shaders and fixed state under an id. In a frame, begin_pass
// binds and clears the targets, set_pipeline comes next, then the buffers and draws, and end_pass
// resolves and closes the timing. The pipeline must be set before its vertex buffers, because
// their strides come from it. Ids that are out of range or no longer live are skipped or bound as
// null.
std::string numbered_listing(std::string_view text) {
  std::string out;
  std::uint32_t number = 1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += ostrel_log::format("{:4} {}\n", number++, line);
    start = next;
  }
  return out;
}

namespace {

// Invalid sequences become U+FFFD.
std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  while (i < in.size()) {
    unsigned char c = s[i];
    // The lead byte gives the length; 0 marks a stray continuation byte or an impossible lead.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
    }
    if (ok) {
      // Smallest code point for each length, which rejects overlong forms: C0 80 decodes to 0,
      // below the 0x80 that two bytes require. Surrogates and values past 0x10FFFF fail too.
      static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Moves on by one byte only, so a valid character right after a bad byte is still found; C0
      // 80 gives two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Bytecode keyed by HLSL text, entry point and target. The mutex guards the map, and nothing here
// removes entries, so it grows with each distinct shader.
struct CompileCache {
  std::mutex mutex;
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::uint8_t>, std::less<>> code;
};

CompileCache& compile_cache() {
  static CompileCache cache;
  return cache;
}

}  // namespace

// Returns bytecode from the cache or compiles it. Callers get their own copy, so no reference into
// the map outlives the lock.
Result<std::vector<std::uint8_t>> compile(std::string_view hlsl, std::string_view entry,
                                          std::string_view target, std::string_view label) {
  CompileCache& cache = compile_cache();
  // The label is left out, so the same source under another label shares the result. Failures
  // aren't stored and compile again on each request.
  auto key = std::make_tuple(std::string(hlsl), std::string(entry), std::string(target));
  {
    // The lock is held for the lookup only, so a slow compile doesn't hold up other threads.
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.code.find(key); it != cache.code.end()) return it->second;
  }
  // D3DCompile wants zero-terminated names, which a string_view doesn't promise; the source itself
  // is passed with its length.
  const std::string entry_z(entry);
  const std::string target_z(target);
  const std::string label_z(label);
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  HRESULT hr = D3DCompile(hlsl.data(), hlsl.size(), label_z.c_str(), nullptr, nullptr, entry_z.c_str(),
                          target_z.c_str(), D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
  // Takes over both references at once, so each return below releases them. The error blob can
  // also hold warnings after a success; those are dropped.
  Com<ID3DBlob> code_ref(code);
  Com<ID3DBlob> error_ref(errors);
  if (hr < 0 || !code_ref) {
    std::string text;
    if (error_ref) {
      // The blob's size can include the closing zero, so trailing zeros are trimmed; invalid bytes
      // are replaced to keep the message valid UTF-8.
      text = valid_utf8(std::string_view(static_cast<const char*>(error_ref->GetBufferPointer()),
                                         error_ref->GetBufferSize()));
      while (!text.empty() && text.back() == '\0') text.pop_back();
    } else {
      text = ostrel_log::format("error 0x{:08x}", static_cast<std::uint32_t>(hr));
    }
    // The compiler's messages cite lines of the translated HLSL, not of the WGSL, so the numbered
    // listing is needed to follow them.
    return fail(ostrel_log::format("Shader '{}' did not compile for Direct3D:\n{}\nTranslated HLSL:\n{}",
                                   label, text, numbered_listing(hlsl)));
  }
  const auto* bytes = static_cast<const std::uint8_t*>(code_ref->GetBufferPointer());
  std::vector<std::uint8_t> out(bytes, bytes + code_ref->GetBufferSize());
  std::lock_guard lock(cache.mutex);
  // If another thread stored the same key in the meantime, emplace keeps that entry and this call
  // still returns its own result.
  cache.code.emplace(std::move(key), out);
  return out;
}

namespace {

DXGI_FORMAT vertex_format(VertexFormat f) {
  switch (f) {
    case VertexFormat::Float2:
      return DXGI_FORMAT_R32G32_FLOAT;
    case VertexFormat::Float3:
      return DXGI_FORMAT_R32G32B32_FLOAT;
    case VertexFormat::Float4:
      return DXGI_FORMAT_R32G32B32A32_FLOAT;
  }
  // Reached only by a value outside the enum; it is then treated as Float4.
  return DXGI_FORMAT_R32G32B32A32_FLOAT;
}

D3D11_CULL_MODE cull_mode(CullMode c) {
  switch (c) {
    case CullMode::None:
      return D3D11_CULL_NONE;
    case CullMode::Back:
      return D3D11_CULL_BACK;
    case CullMode::Front:
      return D3D11_CULL_FRONT;
  }
  return D3D11_CULL_NONE;
}

D3D11_COMPARISON_FUNC compare_func(CompareFunction f) {
  switch (f) {
    case CompareFunction::Less:
      return D3D11_COMPARISON_LESS;
    case CompareFunction::LessEqual:
      return D3D11_COMPARISON_LESS_EQUAL;
    case CompareFunction::Greater:
      return D3D11_COMPARISON_GREATER;
    case CompareFunction::GreaterEqual:
      return D3D11_COMPARISON_GREATER_EQUAL;
    case CompareFunction::Always:
      return D3D11_COMPARISON_ALWAYS;
  }
  // A value outside the enum compares as Always, so it rejects no pixels.
  return D3D11_COMPARISON_ALWAYS;
}

}  // namespace

// Translates once and compiles both entry points from the same HLSL. The entry joins the table
// only after the last step succeeds, so a failure uses up no id and the partial objects are
// released on return.
Result<PipelineId> GpuDevice::create_pipeline(const PipelineDesc& desc) {
  Native& n = *native_;
  auto hlsl = ostrel_shader::shader::translate(desc.source, desc.layout);
  if (!hlsl) return fail(ostrel_log::format("Shader '{}': {}", desc.label, hlsl.error()));
  auto vs_code = compile(*hlsl, desc.vertex_entry, "vs_5_0", desc.label);
  if (!vs_code) return fail(std::move(vs_code.error()));
  std::vector<std::uint8_t> ps_code;
  if (desc.fragment_entry) {
    auto ps = compile(*hlsl, *desc.fragment_entry, "ps_5_0", desc.label);
    if (!ps) return fail(std::move(ps.error()));
    ps_code = std::move(*ps);
  }

  PipelineEntry p;
  p.layout = desc.layout;
  // Position here is the vertex-buffer slot; set_vertex_buffer looks the stride up by the same
  // index.
  for (const VertexBufferLayout& b : desc.vertex_buffers) p.strides.push_back(b.stride);
  p.topology = desc.lines ? D3D11_PRIMITIVE_TOPOLOGY_LINELIST : D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST;

  if (auto m = check(n.device->CreateVertexShader(vs_code->data(), vs_code->size(), nullptr, p.vertex.put()),
                     "Creating a vertex shader")) {
    return fail(std::move(*m));
  }
  // Without a fragment entry p.pixel stays null, and set_pipeline then binds no pixel shader,
  // leaving depth output only.
  if (desc.fragment_entry) {
    if (auto m = check(n.device->CreatePixelShader(ps_code.data(), ps_code.size(), nullptr, p.pixel.put()),
                       "Creating a pixel shader")) {
      return fail(std::move(*m));
    }
  }

  std::vector<D3D11_INPUT_ELEMENT_DESC> elements;
  for (std::size_t b = 0; b < desc.vertex_buffers.size(); ++b) {
    const VertexBufferLayout& layout = desc.vertex_buffers[b];
    for (const VertexAttribute& a : layout.attributes) {
      D3D11_INPUT_ELEMENT_DESC e{};
      // Attributes are matched by TEXCOORD plus the location, so location 3 feeds TEXCOORD3 in the
      // vertex shader.
      e.SemanticName = "TEXCOORD";
      e.SemanticIndex = a.location;
      e.Format = vertex_format(a.format);
      e.InputSlot = static_cast<UINT>(b);
      e.AlignedByteOffset = a.offset;
      e.InputSlotClass = layout.per_instance ? D3D11_INPUT_PER_INSTANCE_DATA : D3D11_INPUT_PER_VERTEX_DATA;
      // Direct3D requires a step rate of 0 for per-vertex data; 1 moves to the next element with
      // each instance.
      e.InstanceDataStepRate = layout.per_instance ? 1 : 0;
      elements.push_back(e);
    }
  }
  // A pipeline without attributes keeps a null input layout, which suits a vertex shader that
  // reads no vertex buffers.
  if (!elements.empty()) {
    // Direct3D checks the elements against the vertex shader's input signature, so the bytecode
    // goes in too and a missing attribute fails here and not at draw time.
    if (auto m = check(n.device->CreateInputLayout(elements.data(), static_cast<UINT>(elements.size()),
                                                   vs_code->data(), vs_code->size(), p.input.put()),
                       "Creating the vertex input layout")) {
      return fail(std::move(*m));
    }
  }

  const bool depth_off = desc.depth == DepthMode::Off;
  D3D11_RASTERIZER_DESC rd{};
  rd.FillMode = D3D11_FILL_SOLID;
  rd.CullMode = cull_mode(desc.cull);
  // Counter-clockwise triangles are the front faces, so CullMode::Back drops the clockwise ones.
  // Changing this swaps the meaning of Back and Front.
  rd.FrontCounterClockwise = TRUE;
  rd.DepthBias = depth_off ? 0 : desc.depth_bias;
  rd.DepthBiasClamp = 0.0f;
  rd.SlopeScaledDepthBias = depth_off ? 0.0f : desc.slope_bias;
  rd.DepthClipEnable = TRUE;
  rd.ScissorEnable = FALSE;
  // Sample counts of 0 and 1 both mean no multisampling.
  rd.MultisampleEnable = desc.sample_count >= 2 ? TRUE : FALSE;
  rd.AntialiasedLineEnable = FALSE;
  if (auto m = check(n.device->CreateRasterizerState(&rd, p.rasterizer.put()), "Creating rasterizer state")) {
    return fail(std::move(*m));
  }

  D3D11_BLEND_DESC bd{};
  bd.AlphaToCoverageEnable = FALSE;
  bd.IndependentBlendEnable = FALSE;
  // With independent blending off only the first target's settings apply; the rest are filled in
  // alike.
  for (D3D11_RENDER_TARGET_BLEND_DESC& t : bd.RenderTarget) {
    t.BlendEnable = desc.blend != BlendMode::Opaque ? TRUE : FALSE;
    // Alpha expects colour not yet multiplied by alpha: 0.8 at alpha 0.25 over 0.4 gives 0.2 + 0.3
    // = 0.5. Additive sums both at full weight.
    t.SrcBlend = desc.blend == BlendMode::Alpha ? D3D11_BLEND_SRC_ALPHA : D3D11_BLEND_ONE;
    t.DestBlend = desc.blend == BlendMode::Alpha      ? D3D11_BLEND_INV_SRC_ALPHA
                  : desc.blend == BlendMode::Additive ? D3D11_BLEND_ONE
                                                      : D3D11_BLEND_ZERO;
    t.BlendOp = D3D11_BLEND_OP_ADD;
    // Source alpha is weighted by one, not by itself, so coverage builds up: 0.5 over 0.5 gives
    // 0.5 + 0.25 = 0.75.
    t.SrcBlendAlpha = D3D11_BLEND_ONE;
    t.DestBlendAlpha = t.DestBlend;
    t.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    t.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
  }
  if (auto m = check(n.device->CreateBlendState(&bd, p.blend.put()), "Creating blend state")) {
    return fail(std::move(*m));
  }

  D3D11_DEPTH_STENCIL_DESC dd{};
  dd.DepthEnable = depth_off ? FALSE : TRUE;
  // Read tests against the depth buffer without changing it; only ReadWrite stores new depth.
  dd.DepthWriteMask =
      desc.depth == DepthMode::ReadWrite ? D3D11_DEPTH_WRITE_MASK_ALL : D3D11_DEPTH_WRITE_MASK_ZERO;
  dd.DepthFunc = depth_off ? D3D11_COMPARISON_ALWAYS : compare_func(desc.compare);
  dd.StencilEnable = FALSE;
  dd.StencilReadMask = D3D11_DEFAULT_STENCIL_READ_MASK;
  dd.StencilWriteMask = D3D11_DEFAULT_STENCIL_WRITE_MASK;
  dd.FrontFace = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                  D3D11_COMPARISON_ALWAYS};
  dd.BackFace = dd.FrontFace;
  if (auto m = check(n.device->CreateDepthStencilState(&dd, p.depth.put()), "Creating depth state")) {
    return fail(std::move(*m));
  }

  n.pipelines.push_back(std::move(p));
  return static_cast<PipelineId>(n.pipelines.size() - 1);
}

// Binds the targets, sets a viewport over the whole target and clears what was asked for. A dead
// texture id leaves its target unbound, and a viewport with no target to measure is 1 by 1.
void GpuDevice::begin_pass(const PassDesc& desc) {
  Native& n = *native_;
  // A timer_slot of kTimerBuckets or more leaves the pass untimed. The timestamp comes first so
  // that the clears count towards the pass.
  n.pass_begin = timer_slot < kTimerBuckets ? timestamp() : std::nullopt;

  ID3D11RenderTargetView* color = nullptr;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  TextureEntry* depth_tex = desc.depth ? n.live_texture(*desc.depth) : nullptr;
  switch (desc.color.kind) {
    case ColorTargetKind::Surface:
      color = n.back_buffer_view.get();
      width = n.width;
      height = n.height;
      break;
    case ColorTargetKind::Texture:
      if (TextureEntry* t = n.live_texture(desc.color.texture)) {
        color = t->target_view.get();
        width = std::max(t->desc.width, 1u);
        height = std::max(t->desc.height, 1u);
      }
      break;
    // With no colour target, the depth texture sets the viewport size.
    case ColorTargetKind::None:
      if (depth_tex != nullptr) {
        width = std::max(depth_tex->desc.width, 1u);
        height = std::max(depth_tex->desc.height, 1u);
      }
      break;
  }
  ID3D11DepthStencilView* depth = depth_tex != nullptr ? depth_tex->depth_view.get() : nullptr;

  // Only a texture target can be resolved; with Surface or None the request is ignored. The ids
  // are kept, not pointers, and end_pass looks them up again.
  n.pending_resolve = desc.color.kind == ColorTargetKind::Texture && desc.resolve.has_value();
  if (n.pending_resolve) {
    n.resolve_source = desc.color.texture;
    n.resolve_target = *desc.resolve;
  }

  // Every texture register a layout can reach (the lit layout goes to t8),
  // so that no target of this pass stays bound as an input.
  static constexpr UINT kUnboundSlots = 16;
  ID3D11ShaderResourceView* none[kUnboundSlots] = {};
  // This clears t0 to t15 in both stages, so textures have to be bound after begin_pass.
  n.context->PSSetShaderResources(0, kUnboundSlots, none);
  n.context->VSSetShaderResources(0, kUnboundSlots, none);

  n.context->OMSetRenderTargets(color != nullptr ? 1 : 0, color != nullptr ? &color : nullptr, depth);
  D3D11_VIEWPORT vp{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
  n.context->RSSetViewports(1, &vp);
  // Clears cover the whole view whatever the viewport. Without a clear value the earlier contents
  // stay.
  if (color != nullptr && desc.clear_color) n.context->ClearRenderTargetView(color, desc.clear_color->data());
  if (depth != nullptr && desc.clear_depth)
    n.context->ClearDepthStencilView(depth, D3D11_CLEAR_DEPTH, *desc.clear_depth, 0);
}

// Resolves first and takes the closing timestamp after it, so the resolve is counted in the pass's
// time.
void GpuDevice::end_pass() {
  Native& n = *native_;
  if (n.pending_resolve) {
    n.pending_resolve = false;
    TextureEntry* src = n.live_texture(n.resolve_source);
    TextureEntry* dst = n.live_texture(n.resolve_target);
    if (src != nullptr && dst != nullptr && src->texture && dst->texture) {
      // Resolves subresource 0 only, the top mip level, in the destination's format.
      n.context->ResolveSubresource(dst->texture.get(), 0, src->texture.get(), 0,
                                    texture_dxgi_format(dst->desc.format));
    }
  }
  if (n.pass_begin) {
    std::uint32_t begin = *n.pass_begin;
    n.pass_begin.reset();
    std::optional<std::uint32_t> end = timestamp();
    // timer_slot is read again here, so it must keep its value through the pass for the time to
    // land in the right bucket. Without an end timestamp the pass isn't recorded.
    if (end && timer_slot < kTimerBuckets) {
      n.timer_slots[n.current_slot].passes.push_back(PassTiming{begin, timer_slot, *end});
    }
  }
}

// Binds all of the pipeline's state in one go. An unknown id changes nothing, so the previous
// pipeline stays in force.
void GpuDevice::set_pipeline(PipelineId id) {
  Native& n = *native_;
  if (id >= n.pipelines.size()) return;
  const PipelineEntry& p = n.pipelines[id];
  ID3D11DeviceContext* c = n.context.get();
  c->IASetInputLayout(p.input.get());
  c->VSSetShader(p.vertex.get(), nullptr, 0);
  c->PSSetShader(p.pixel.get(), nullptr, 0);
  c->RSSetState(p.rasterizer.get());
  // No blend mode here uses a blend factor, so null will do; the full mask writes all samples.
  c->OMSetBlendState(p.blend.get(), nullptr, 0xffffffffu);
  c->OMSetDepthStencilState(p.depth.get(), 0);
  c->IASetPrimitiveTopology(p.topology);
  n.current_pipeline = id;
}

// Takes the stride from the current pipeline, so it has to follow set_pipeline, and buffers must
// be set again after a switch to a pipeline with other strides.
void GpuDevice::set_vertex_buffer(std::uint32_t slot, BufferId id) {
  Native& n = *native_;
  if (slot >= D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT) return;
  BufferEntry* e = n.live_buffer(id);
  ID3D11Buffer* b = e != nullptr ? e->buffer.get() : nullptr;
  UINT stride = 0;
  if (n.current_pipeline) {
    const std::vector<std::uint32_t>& strides = n.pipelines[*n.current_pipeline].strides;
    // With strides {32, 64}, slot 1 gets 64, while slot 2 keeps 0 and reads the same element for
    // each vertex.
    if (slot < strides.size()) stride = strides[slot];
  }
  UINT offset = 0;
  n.context->IASetVertexBuffers(slot, 1, &b, &stride, &offset);
}

void GpuDevice::set_index_buffer(BufferId id) {
  Native& n = *native_;
  BufferEntry* e = n.live_buffer(id);
  // Indices are 32-bit; a buffer of 16-bit indices would be misread. A dead id unbinds the index
  // buffer.
  n.context->IASetIndexBuffer(e != nullptr ? e->buffer.get() : nullptr, DXGI_FORMAT_R32_UINT, 0);
}

// Replaces the full-target viewport from begin_pass and lasts until the next begin_pass or call;
// depth keeps the full 0 to 1 range.
void GpuDevice::set_viewport(float x, float y, float width, float height) {
  D3D11_VIEWPORT vp{x, y, width, height, 0.0f, 1.0f};
  native_->context->RSSetViewports(1, &vp);
}

// first_instance shifts where per-instance buffers are read, but SV_InstanceID in the shader still
// starts at 0. Indices start at the buffer's beginning, with no base vertex added.
void GpuDevice::draw_indexed(std::uint32_t indices, std::uint32_t instances, std::uint32_t first_instance) {
  native_->context->DrawIndexedInstanced(indices, instances, 0, 0, first_instance);
}

// Uses no index buffer; vertices and instances both start at 0.
void GpuDevice::draw(std::uint32_t vertices, std::uint32_t instances) {
  native_->context->DrawInstanced(vertices, instances, 0, 0);
}

}  // namespace ostrel_gpu::d3d11

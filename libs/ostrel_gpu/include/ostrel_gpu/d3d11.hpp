#pragma once
// The program's one Direct3D 11 device: the window's swap chain, the tables
// of GPU resources behind the ids, pipelines, passes, draws and the GPU
// timers. This module is the only engine code that talks to Direct3D; its
// objects stay behind `Native`, so callers see ids and plain descriptions.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_gpu/gpu.hpp"
#include "ostrel_gpu/layout.hpp"
#include "ostrel_log/result.hpp"

namespace ostrel_gpu::d3d11 {

// "{step} failed (error 0x{:08x})" for a failing result (negative), with the
// result's 32 bits unsigned; none for success.
std::optional<std::string> check(std::int32_t hresult, std::string_view step);

// Each line as "{:4} {}\n" numbered from 1; a CR before the LF is dropped
// and no empty line follows a final LF.
std::string numbered_listing(std::string_view text);

// HLSL to byte code for target "vs_5_0" or "ps_5_0" at optimisation level 3.
// A failure is the whole "Shader '{label}' did not compile for Direct3D"
// text with the compiler's message and the numbered HLSL. Successful
// compilations are kept by (HLSL, entry, target), so a pipeline made again
// does not compile again.
ostrel_log::Result<std::vector<std::uint8_t>> compile(std::string_view hlsl, std::string_view entry,
                                                      std::string_view target, std::string_view label);

struct Native;

class GpuDevice {
 public:
  // Opens the device and the swap chain on the window (an HWND). Fails with
  // the first failing step's message and leaves nothing open.
  static ostrel_log::Result<GpuDevice> open(void* window, bool vsync);

  GpuDevice(GpuDevice&&) noexcept;
  GpuDevice& operator=(GpuDevice&&) noexcept;
  ~GpuDevice();

  // A side of 0 or the current size does nothing. A failing swap-chain
  // resize is logged and keeps the old size; a failing view leaves frames
  // skipped until a later resize, to any size, makes one.
  void resize(std::uint32_t width, std::uint32_t height);
  std::uint32_t width() const;
  std::uint32_t height() const;

  // False: nothing is drawn or presented this frame.
  bool begin_frame();
  // Closes the frame's timing and presents.
  void end_frame();
  // One timestamp query in the current timer slot, while the frame is timed.
  std::optional<std::uint32_t> timestamp();

  const std::string& adapter_name() const;
  // The last frame whose measurements were read (about four frames old).
  const GpuTimings& timings() const;

  // Timing bucket of the next pass, 0 to 15; 16 or more is not timed.
  std::uint32_t timer_slot = 0;

  // Resources. Creation failures are logged and still give an id, which
  // binds as nothing. Bad or freed ids are ignored everywhere.
  BufferId create_buffer(BufferKind kind, std::uint64_t size,
                         std::optional<std::span<const std::uint8_t>> initial = std::nullopt);
  void write_buffer(BufferId buffer, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  void destroy_buffer(BufferId buffer);
  GpuTextureId create_texture(const TextureDesc& desc);
  // Needs max(height >> mip, 1) rows of max(width >> mip, 1) * 4 bytes (8 for
  // Rgba16Float); a short array, a bad mip, a multisampled or depth texture
  // writes nothing and logs the fault.
  void write_texture(GpuTextureId texture, std::uint32_t mip, std::span<const std::uint8_t> bytes);
  void generate_mips(GpuTextureId texture);
  void destroy_texture(GpuTextureId texture);
  SamplerId create_sampler(const SamplerDesc& desc);
  BindGroupId create_bind_group(std::span<const BindingResource> entries);
  void destroy_bind_group(BindGroupId group);
  // Binds at the registers the translator gives group `group` of the current
  // pipeline's layout (ostrel_gpu::group_register_bases).
  void set_bind_group(std::uint32_t group, BindGroupId id);

  // Translates the WGSL against the layout, compiles both stages and makes
  // the state objects; the first failure releases what was made.
  ostrel_log::Result<PipelineId> create_pipeline(const PipelineDesc& desc);

  void begin_pass(const PassDesc& desc);
  void end_pass();
  void set_pipeline(PipelineId pipeline);
  void set_vertex_buffer(std::uint32_t slot, BufferId buffer);
  void set_index_buffer(BufferId buffer);
  void set_viewport(float x, float y, float width, float height);
  void draw_indexed(std::uint32_t indices, std::uint32_t instances, std::uint32_t first_instance);
  void draw(std::uint32_t vertices, std::uint32_t instances);

  // The Direct3D objects, for the layer's own tests.
  Native& native() { return *native_; }

 private:
  explicit GpuDevice(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

}  // namespace ostrel_gpu::d3d11

// The thirteen built-in pipelines through a recording device: their input
// elements, and a failure at each creation step of each one.

#include <gtest/gtest.h>

#include "recording_context.hpp"
#include "render_support.hpp"

namespace ostrel_render::testing {
namespace {

using ostrel_gpu::testing::DeviceRecording;

ostrel_gpu::d3d11::GpuDevice open_device() {
  auto d = ostrel_gpu::d3d11::GpuDevice::open(ostrel_test_support::test_window(), false);
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// States the expected mapping separately from the device's own, so a wrong format there cannot
// agree with itself. A value outside the enumerators gives UNKNOWN.
DXGI_FORMAT format_of(ostrel_gpu::VertexFormat f) {
  switch (f) {
    case ostrel_gpu::VertexFormat::Float2:
      return DXGI_FORMAT_R32G32_FLOAT;
    case ostrel_gpu::VertexFormat::Float3:
      return DXGI_FORMAT_R32G32B32_FLOAT;
    case ostrel_gpu::VertexFormat::Float4:
      return DXGI_FORMAT_R32G32B32A32_FLOAT;
  }
  return DXGI_FORMAT_UNKNOWN;
}

TEST_F(RendererTest, InputElementsFollowEachVertexLayout) {
  ostrel_gpu::d3d11::GpuDevice d = open_device();
  DeviceRecording rec(d);
  for (const ostrel_gpu::PipelineDesc& desc : renderer::builtin_pipelines(4)) {
    // Emptied for each pipeline so that k can count from 0 and the final size check covers this
    // pipeline alone.
    rec.device().input_elements.clear();
    ASSERT_TRUE(d.create_pipeline(desc).has_value()) << desc.label;
    std::size_t k = 0;
    // The recorder holds one flat list for the whole layout, so k keeps running across slots: with
    // two attributes in slot 0, the first of slot 1 is element 2.
    for (std::size_t slot = 0; slot < desc.vertex_buffers.size(); ++slot) {
      const ostrel_gpu::VertexBufferLayout& b = desc.vertex_buffers[slot];
      for (const ostrel_gpu::VertexAttribute& a : b.attributes) {
        ASSERT_LT(k, rec.device().input_elements.size()) << desc.label;
        const D3D11_INPUT_ELEMENT_DESC& e = rec.device().input_elements[k++];
        EXPECT_STREQ(e.SemanticName, "TEXCOORD");
        // Direct3D matches inputs to the shader by semantic name and index, so the attribute's
        // location travels as the n of TEXCOORDn.
        EXPECT_EQ(e.SemanticIndex, a.location) << desc.label;
        EXPECT_EQ(e.Format, format_of(a.format)) << desc.label;
        EXPECT_EQ(e.InputSlot, slot) << desc.label;
        EXPECT_EQ(e.AlignedByteOffset, a.offset) << desc.label;
        EXPECT_EQ(e.InputSlotClass,
                  b.per_instance ? D3D11_INPUT_PER_INSTANCE_DATA : D3D11_INPUT_PER_VERTEX_DATA);
        // Direct3D 11 requires a step rate of 0 for per-vertex data; 1 moves to the next element
        // with each instance.
        EXPECT_EQ(e.InstanceDataStepRate, b.per_instance ? 1u : 0u);
      }
    }
    // Catches surplus elements, and for a pipeline without vertex buffers it demands that none
    // were recorded.
    EXPECT_EQ(k, rec.device().input_elements.size()) << desc.label;
  }
}

TEST_F(RendererTest, AFailureAtEachStepOfEachBuiltInPipeline) {
  ostrel_gpu::d3d11::GpuDevice d = open_device();
  const auto table = renderer::builtin_pipelines(4);
  for (const auto& desc : table)
    ASSERT_TRUE(d.create_pipeline(desc).has_value());  // fills the compiler cache
  // Counted after the warm-up, so the objects of the finished pipelines belong to the baseline and
  // only leftovers of a failed attempt can change it.
  const std::size_t live = st::live_count("");
  const std::size_t pipelines = d.native().pipelines.size();
  struct Step {
    const char* method;
    const char* text;
  };
  const Step steps[] = {{"CreateVertexShader", "Creating a vertex shader"},
                        {"CreatePixelShader", "Creating a pixel shader"},
                        {"CreateInputLayout", "Creating the vertex input layout"},
                        {"CreateRasterizerState", "Creating rasterizer state"},
                        {"CreateBlendState", "Creating blend state"},
                        {"CreateDepthStencilState", "Creating depth state"}};
  DeviceRecording rec(d);
  int failures = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (const Step& s : steps) {
      // A step that the pipeline does not perform must be skipped: the armed failure would never
      // fire and creation would succeed.
      const bool applies = (std::string(s.method) != "CreatePixelShader" || table[i].fragment_entry) &&
                           (std::string(s.method) != "CreateInputLayout" || !table[i].vertex_buffers.empty());
      if (!applies) continue;
      rec.device().fail_method = s.method;
      // A countdown of 1 fails the next call of that method. It is armed again for each case.
      rec.device().fail_countdown = 1;
      auto id = d.create_pipeline(table[i]);
      ASSERT_FALSE(id.has_value()) << table[i].label << " " << s.method;
      // 0x8007000e is E_OUTOFMEMORY, which the recorder returns here without a fail_result being
      // set.
      EXPECT_EQ(id.error(), std::string(s.text) + " failed (error 0x8007000e)");
      EXPECT_EQ(st::live_count(""), live) << table[i].label << " " << s.method << ": made objects released";
      ++failures;
    }
  }
  // A failed creation must not leave an entry in the device's list either.
  EXPECT_EQ(d.native().pipelines.size(), pipelines);
  // 13 pipelines times 6 steps are 78, less 1 pixel shader and 4 input layouts: 73 failures. The
  // count shows that no case was skipped unnoticed.
  EXPECT_EQ(failures, 13 * 6 - 1 - 4) << "shadow has no pixel shader; bloom and post have no buffers";
}

TEST_F(RendererTest, AFailureAtEachPipelineEndsConstructionWithItsMessage) {
  const std::size_t pipelines = renderer::builtin_pipelines(4).size();
  ASSERT_EQ(pipelines, 13u);
  for (unsigned k = 1; k <= pipelines; ++k) {
    // A new device for each round, since create_on takes it by move and the failed construction
    // uses it up.
    ostrel_gpu::d3d11::GpuDevice d = open_device();
    // The recorder takes the device's reference for good; the renderer's
    // teardown releases the real device through it.
    auto recorder = std::make_unique<ostrel_gpu::testing::RecordingDevice>(d.native().device.get());
    // The line below overwrites the smart pointer's raw slot with no AddRef or Release, so
    // ownership of the real device has to move to the recorder by this flag.
    recorder->owns_reference = true;
    *reinterpret_cast<ID3D11Device**>(&d.native().device) = recorder.get();
    // Each pipeline makes one rasterizer state: the k-th call fails.
    recorder->fail_method = "CreateRasterizerState";
    recorder->fail_countdown = static_cast<int>(k);
    // A result that differs for each k ties the message to the pipeline that failed: for k = 3 the
    // text must end in 0x80070003.
    recorder->fail_result = static_cast<HRESULT>(0x80070000u + k);
    auto r = Renderer::create_on(std::move(d), 4);
    ASSERT_FALSE(r.has_value()) << k;
    EXPECT_EQ(r.error(),
              ostrel_log::format("Creating rasterizer state failed (error 0x{:08x})", 0x80070000u + k));
    // Read while r and the recorder are still in scope, so the cleanup must have happened inside
    // create_on and not in a later destructor.
    EXPECT_EQ(st::live_count(""), 0u)
        << "pipeline " << k << ": the failed construction released what it made";
  }
}

}  // namespace
}  // namespace ostrel_render::testing

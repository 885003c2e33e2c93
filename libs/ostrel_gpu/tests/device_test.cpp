// Opening, the failure rule, resizing and the GPU timer ring.

#include <gtest/gtest.h>

#include "gpu_support.hpp"

namespace ostrel_gpu::testing {
namespace {

using d3d11::GpuDevice;

// HRESULT is signed and failures are negative, so the value has to be printed as its 32 bits:
// E_INVALIDARG must read 0x80070057. S_FALSE is a success code other than zero, and like S_OK it
// gives no text.
TEST(Check, FormatsTheStepAndTheResultsThirtyTwoBitsUnsigned) {
  struct Case {
    HRESULT hr;
    const char* step;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {E_INVALIDARG, "Creating a buffer", "Creating a buffer failed (error 0x80070057)"},
      {DXGI_ERROR_DEVICE_REMOVED, "Showing", "Showing failed (error 0x887a0005)"},
      {static_cast<HRESULT>(0x80000000u), "x", "x failed (error 0x80000000)"},
      {S_FALSE, "Creating a buffer", std::nullopt},
      {S_OK, "Creating a buffer", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(d3d11::check(c.hr, c.step), c.want) << c.hr;
}

// A final newline adds no extra line, a carriage return before it is dropped, and an empty line
// still gets its number and a space. The width is a minimum: 9999 fills the four columns and 10000
// pushes its text one column right.
TEST(NumberedListing, NumbersEveryLineInFourColumns) {
  EXPECT_EQ(d3d11::numbered_listing(""), "");
  EXPECT_EQ(d3d11::numbered_listing("a"), "   1 a\n");
  EXPECT_EQ(d3d11::numbered_listing("a\n"), "   1 a\n");
  EXPECT_EQ(d3d11::numbered_listing("a\r\n\nb"), "   1 a\n   2 \n   3 b\n");
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "x\n";
  const std::string listing = d3d11::numbered_listing(many);
  EXPECT_NE(listing.find("\n   9 x\n  10 x\n"), std::string::npos);
  EXPECT_NE(listing.find("\n9999 x\n10000 x\n"), std::string::npos);
}

TEST_F(Gpu, OpensOnTheWindowsClientArea) {
  GpuDevice d = open(200, 120);
  EXPECT_EQ(d.width(), 200u);
  EXPECT_EQ(d.height(), 120u);
  EXPECT_EQ(d.adapter_name(), "Stand-in adapter (Direct3D 11)");
  EXPECT_FALSE(d.timings().valid);
  D3D11_RENDER_TARGET_VIEW_DESC view{};
  d.native().back_buffer_view->GetDesc(&view);
  // The sRGB conversion sits in the view because flip-model swap chains do not accept sRGB buffer
  // formats; the buffers themselves stay UNORM.
  EXPECT_EQ(view.Format, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB);
  DXGI_SWAP_CHAIN_DESC1 chain{};
  d.native().swap_chain->GetDesc1(&chain);
  EXPECT_EQ(chain.Width, 200u);
  EXPECT_EQ(chain.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(chain.BufferCount, 2u);
  EXPECT_EQ(chain.SwapEffect, DXGI_SWAP_EFFECT_FLIP_DISCARD);
  EXPECT_EQ(chain.BufferUsage, DXGI_USAGE_RENDER_TARGET_OUTPUT);
}

TEST_F(Gpu, AZeroClientAreaGivesAOneByOneSwapChain) {
  GpuDevice d = open(0, 0);
  EXPECT_EQ(d.width(), 1u);
  EXPECT_EQ(d.height(), 1u);
}

TEST_F(Gpu, AdapterNames) {
  st::set_dxgi_1_6(false);
  {
    GpuDevice d = open();
    EXPECT_EQ(d.adapter_name(), "default adapter (Direct3D 11)");
  }
  DestroyWindow(window_);
  window_ = nullptr;
  st::set_dxgi_1_6(true);
  std::u16string name = u"GPU ";
  // Lone surrogates are appended as numbers because a string literal cannot spell them. Each one
  // has to come out as U+FFFD, whose UTF-8 bytes are EF BF BD.
  name += static_cast<char16_t>(0xD800);  // unpaired high surrogate
  name += u"x";
  name += static_cast<char16_t>(0xDC00);  // unpaired low surrogate at the end
  st::set_adapter(true, name);
  {
    GpuDevice d = open();
    EXPECT_EQ(d.adapter_name(), "GPU \xEF\xBF\xBDx\xEF\xBF\xBD (Direct3D 11)");
  }
  DestroyWindow(window_);
  window_ = nullptr;
  st::set_adapter(true, std::u16string(u"\U0001F600 wide"));
  GpuDevice d = open();
  EXPECT_EQ(d.adapter_name(), "\xF0\x9F\x98\x80 wide (Direct3D 11)");
}

// The cases follow the order of opening, so each later one fails with more objects already made.
// The zero live count shows that open released them.
TEST_F(Gpu, AFailureAtEachOpeningStepIsReturnedAndLeavesNothingOpen) {
  struct Case {
    const char* method;
    const char* message;
  };
  const Case cases[] = {
      {"CreateDXGIFactory2", "Creating the DXGI factory failed (error 0x80004005)"},
      {"D3D11CreateDevice",
       "Opening the GPU with Direct3D 11 (it needs a DirectX 11 graphics card) failed (error 0x80004005)"},
      {"CreateSwapChainForHwnd", "Creating the swap chain failed (error 0x80004005)"},
      {"GetBuffer", "Getting the swap chain image failed (error 0x80004005)"},
      {"CreateRenderTargetView", "Creating the swap chain view failed (error 0x80004005)"},
  };
  HWND w = window();
  for (const Case& c : cases) {
    st::fail_next(c.method, E_FAIL);
    auto d = GpuDevice::open(w, true);
    ASSERT_FALSE(d.has_value()) << c.method;
    EXPECT_EQ(d.error(), c.message);
    EXPECT_EQ(st::live_count(""), 0u) << c.method;
  }
  // A missing adapter choice is silent.
  st::fail_next("EnumAdapterByGpuPreference", DXGI_ERROR_NOT_FOUND);
  auto d = GpuDevice::open(w, true);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->adapter_name(), "default adapter (Direct3D 11)");
}

// ResizeBuffers and the view can fail separately. If the first fails, the old size and buffers
// stay usable; if only the view fails, the new size is already in force and begin_frame returns
// false until a later resize makes the view.
TEST_F(Gpu, ResizeKeepsTheSizeOnFailureAndSkipsFramesWithoutAView) {
  GpuDevice d = open(64, 48);
  d.resize(0, 10);
  d.resize(10, 0);
  d.resize(64, 48);
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(d.width(), 64u);

  st::fail_next("ResizeBuffers", E_OUTOFMEMORY);
  d.resize(100, 80);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0], "ostrel_gpu::d3d11: Resizing the swap chain failed (error 0x8007000e)");
  EXPECT_EQ(d.width(), 64u);
  EXPECT_EQ(d.height(), 48u);
  EXPECT_TRUE(d.begin_frame()) << "the old buffers are still there";
  d.end_frame();

  st::fail_next("CreateRenderTargetView", E_OUTOFMEMORY);
  d.resize(100, 80);
  EXPECT_EQ(logged().back(), "ostrel_gpu::d3d11: Creating the swap chain view failed (error 0x8007000e)");
  EXPECT_EQ(d.width(), 100u);
  EXPECT_FALSE(d.begin_frame());
  EXPECT_FALSE(d.begin_frame());
  // The equal-size shortcut must not apply while the view is missing, or the device would skip
  // frames until the window changed size.
  d.resize(100, 80);  // the same size again makes the view
  EXPECT_TRUE(d.begin_frame());
  d.end_frame();
  d.resize(100, 80);  // and then does nothing
  EXPECT_TRUE(d.begin_frame());
  d.end_frame();
  d.resize(120, 90);
  EXPECT_TRUE(d.begin_frame());
  d.end_frame();
  DXGI_SWAP_CHAIN_DESC1 chain{};
  d.native().swap_chain->GetDesc1(&chain);
  EXPECT_EQ(chain.Width, 120u);
  EXPECT_EQ(chain.Height, 90u);
}

TEST_F(Gpu, AFailingPresentIsLoggedAndTheNextFrameGoesOn) {
  GpuDevice d = open();
  st::fail_next("Present", DXGI_ERROR_DEVICE_REMOVED);
  ASSERT_TRUE(d.begin_frame());
  d.end_frame();
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0],
            "ostrel_gpu::d3d11: Showing the frame failed (error 0x887a0005); the GPU may have been reset");
  ASSERT_TRUE(d.begin_frame());
  d.end_frame();
  EXPECT_EQ(logged().size(), 1u);
}

// One frame with passes in the given buckets; each pass takes two ticks.
void timed_frame(GpuDevice& d, std::initializer_list<std::uint32_t> buckets) {
  ASSERT_TRUE(d.begin_frame());
  for (std::uint32_t b : buckets) {
    d.timer_slot = b;
    PassDesc p;
    p.color = ColorTarget::surface();
    d.begin_pass(p);
    d.end_pass();
  }
  d.end_frame();
}

// Four slots are used in turn, so frame 5 comes back to the slot of frame 1 and reads its results
// before using it again. Until then the timings stay invalid.
TEST_F(Gpu, TheTimerRingReadsFrameOneAtFrameFive) {
  GpuDevice d = open();
  // Frame k (from 1) issues 6 timestamps: bucket 1 twice (2 ms, 3 ms) and
  // bucket 4 once (1 ms), 1 ms gaps between the passes.
  st::TimestampScript script;
  script.frequency = 1000;  // ticks are milliseconds
  for (int frame = 0; frame < 8; ++frame) {
    const UINT64 base = 1000 * static_cast<UINT64>(frame);
    for (UINT64 t : {0, 2, 3, 6, 7, 8}) script.ticks.push_back(base + t);
  }
  st::set_timestamps(script);
  for (int frame = 1; frame <= 4; ++frame) {
    timed_frame(d, {1, 1, 4});
    EXPECT_FALSE(d.timings().valid) << frame;
  }
  timed_frame(d, {1, 1, 4});
  const GpuTimings& t = d.timings();
  ASSERT_TRUE(t.valid);
  // Bucket 1 is (2 - 0) + (6 - 3) = 5 and bucket 4 is 8 - 7 = 1. Their sum is 6, while the frame
  // runs from 0 to 8.
  EXPECT_FLOAT_EQ(t.pass_ms[1], 5.0f);
  EXPECT_FLOAT_EQ(t.pass_ms[4], 1.0f);
  EXPECT_FLOAT_EQ(t.pass_ms[0], 0.0f);
  EXPECT_FLOAT_EQ(t.frame_ms, 8.0f) << "from the first begin to the last end, gaps included";

  // A bucket of 16 or more is not timed at all.
  timed_frame(d, {16, 99});
  timed_frame(d, {});
  EXPECT_TRUE(d.timings().valid);
}

TEST_F(Gpu, DisjointAndUnreadyFramesAreDroppedOrSkipped) {
  GpuDevice d = open();
  st::TimestampScript script;
  script.frequency = 1000;
  script.ticks = {0, 4};
  script.disjoint = true;
  st::set_timestamps(script);
  // Six frames go round the four slots, so results have come due for reading. A disjoint one means
  // the clock was unreliable, and its numbers are thrown away.
  for (int frame = 0; frame < 6; ++frame) timed_frame(d, {2});
  EXPECT_FALSE(d.timings().valid) << "disjoint counters give nothing";

  script.disjoint = false;
  script.ready_after_presents = 100;
  st::set_timestamps(script);
  for (int frame = 0; frame < 6; ++frame) timed_frame(d, {2});
  EXPECT_FALSE(d.timings().valid) << "results never ready: frames drawn untimed, no wait";

  script.ready_after_presents = 1;
  script.ticks.clear();
  // Each scripted pair is 4 ticks apart at 1000 ticks a second, so 4 ms is right whichever frame
  // was read last.
  for (UINT64 frame = 0; frame < 200; ++frame)
    script.ticks.insert(script.ticks.end(), {frame * 10, frame * 10 + 4});
  st::set_timestamps(script);
  for (int frame = 0; frame < 120; ++frame) timed_frame(d, {2});
  EXPECT_TRUE(d.timings().valid);
  EXPECT_FLOAT_EQ(d.timings().pass_ms[2], 4.0f);
}

// Eight frames are two rounds of the ring, so the second round already has to reuse: 4 + 4 * 6 =
// 28 queries, still 28 after 40 more frames.
TEST_F(Gpu, TimestampQueriesAreMadeOnceAndReused) {
  GpuDevice d = open();
  for (int frame = 0; frame < 8; ++frame) timed_frame(d, {0, 1, 2});
  // Four disjoint queries and, per slot, two timestamps for each of the three passes.
  EXPECT_EQ(st::live_count("ID3D11Query"), 4u + 4u * 6u);
  for (int frame = 0; frame < 40; ++frame) timed_frame(d, {0, 1, 2});
  EXPECT_EQ(st::live_count("ID3D11Query"), 4u + 4u * 6u);
  // Queries grow per slot and on demand: only the slot this frame uses gets two more, making 30.
  timed_frame(d, {0, 1, 2, 3});
  EXPECT_EQ(st::live_count("ID3D11Query"), 4u + 4u * 6u + 2u) << "one more pass: two more in its slot";
}

// One failed query switches timing off for good, although later calls would succeed. Frames are
// still drawn, which timed_frame checks through begin_frame.
TEST_F(Gpu, AFailedQueryTurnsTimingOffForTheRun) {
  GpuDevice d = open();
  st::fail_next("CreateQuery", E_OUTOFMEMORY);
  for (int frame = 0; frame < 8; ++frame) timed_frame(d, {1});
  EXPECT_FALSE(d.timings().valid);
  EXPECT_FALSE(d.native().timing_active);
  EXPECT_TRUE(d.native().timers_unavailable);
  EXPECT_TRUE(logged().empty()) << "timer failures never reach the caller";
}

}  // namespace
}  // namespace ostrel_gpu::testing

/*
 * Test support shared by the GPU tests: a fixture that resets the simulated Direct3D and Win32
 * layers around each test, plus helpers for log capture, image paths and WGSL text. SetUp selects
 * the Null executor and strict validation before a test opens a device, and TearDown turns any
 * leftover validation finding into a failure. Log text flows through a hook into one list that
 * lives outside the fixture.
 */
#pragma once
// A window and a device on the Direct3D 11 stand-in, with strict validation.

#include <gtest/gtest.h>

#include <d3d11_standin/test.hpp>
#include <win32_standin/test.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "d3d11_native.hpp"
#include "ostrel_gpu/d3d11.hpp"
#include "ostrel_gpu/layout.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_test_support/test_window.hpp"

namespace ostrel_gpu::testing {

namespace st = d3d11_standin::test;

// Log records kept while a test runs.
inline std::vector<std::string>& logged() {
  // A function-local static in an inline function gives a single list for every source file that
  // includes this header.
  static std::vector<std::string> records;
  return records;
}

class Gpu : public ::testing::Test {
 protected:
  void SetUp() override {
    st::reset();
    st::set_executor(st::Executor::Null);
    st::set_strict(true);
    win32_standin::test::reset();
    logged().clear();
    // The hook captures nothing and reaches the list through logged(). It builds its own strings,
    // stored as "target: message".
    ostrel_log::log::set_hook([](const ostrel_log::LogRecord& r) {
      logged().push_back(std::string(r.target) + ": " + std::string(r.message));
    });
  }
  void TearDown() override {
    ostrel_log::log::set_hook(nullptr);
    if (window_ != nullptr) DestroyWindow(window_);
    // A test passes only if no finding was left behind, even when its own assertions held.
    // Findings are read before the reset below, and devices local to the test body are already
    // destroyed here, so findings from their teardown count too.
    EXPECT_TRUE(st::findings().empty()) << (st::findings().empty() ? "" : st::findings()[0].text());
    st::reset();
  }

  // A window whose client area is width x height.
  HWND window(int width = 64, int height = 48) {
    // The handle is kept so that TearDown can destroy the window after the test's local device has
    // gone.
    window_ = static_cast<HWND>(ostrel_test_support::test_window(width, height));
    return window_;
  }

  d3d11::GpuDevice open(int width = 64, int height = 48, bool vsync = false) {
    auto d = d3d11::GpuDevice::open(window(width, height), vsync);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
    return std::move(*d);
  }

  HWND window_ = nullptr;
};

// Where test images go: the build tree.
inline std::string image_path(const std::string& name) {
  // Succeeds without change when the directory exists. The path is relative to the working
  // directory of the test run.
  std::filesystem::create_directories("images");
  return (std::filesystem::current_path() / "images" / name).string();
}

// WGSL declaring every binding of the layout, named g{group}_{binding}.
inline std::string declarations(const PipelineLayout& layout) {
  // U is declared once, up front, because each uniform binding below uses it as its type.
  std::string out = "struct U { v: vec4<f32>, };\n";
  for (std::size_t g = 0; g < layout.groups.size(); ++g) {
    for (std::size_t b = 0; b < layout.groups[g].size(); ++b) {
      const std::string name = "g" + std::to_string(g) + "_" + std::to_string(b);
      // The numbers are positions in the layout, so {{Uniform, Texture}} gives g0_0 and g0_1. The
      // text stops right after "var" because a uniform continues with "<uniform>" while the other
      // kinds continue with a space.
      out += "@group(" + std::to_string(g) + ") @binding(" + std::to_string(b) + ") var";
      switch (layout.groups[g][b]) {
        case BindingKind::Uniform:
          out += "<uniform> " + name + ": U;\n";
          break;
        case BindingKind::Texture:
          out += " " + name + ": texture_2d<f32>;\n";
          break;
        case BindingKind::DepthTexture:
          out += " " + name + ": texture_depth_2d;\n";
          break;
        case BindingKind::Sampler:
          out += " " + name + ": sampler;\n";
          break;
        case BindingKind::ComparisonSampler:
          out += " " + name + ": sampler_comparison;\n";
          break;
      }
    }
  }
  return out;
}

}  // namespace ostrel_gpu::testing

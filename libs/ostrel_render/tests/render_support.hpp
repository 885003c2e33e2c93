#pragma once
// A renderer on the Direct3D 11 stand-in with strict validation, and the
// helpers its tests share.

#include <gtest/gtest.h>

#include <d3d11_standin/test.hpp>
#include <win32_standin/test.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "ostrel_log/log.hpp"
#include "ostrel_render/renderer.hpp"
#include "ostrel_test_support/test_window.hpp"

namespace ostrel_render::testing {

namespace st = d3d11_standin::test;

inline std::vector<std::string>& logged() {
  static std::vector<std::string> records;
  return records;
}

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st::reset();
    st::set_executor(executor());
    st::set_strict(true);
    win32_standin::test::reset();
    logged().clear();
    // The hook captures nothing, so it reaches the list through logged().
    ostrel_log::log::set_hook([](const ostrel_log::LogRecord& r) {
      logged().push_back(std::string(r.target) + ": " + std::string(r.message));
    });
  }
  void TearDown() override {
    ostrel_log::log::set_hook(nullptr);
    EXPECT_TRUE(st::findings().empty()) << (st::findings().empty() ? "" : st::findings()[0].text());
    st::reset();
  }
  // SetUp calls this on the finished object, so an override in a derived fixture takes effect.
  virtual st::Executor executor() const { return st::Executor::Null; }

  Renderer make(int width = 160, int height = 90, std::uint32_t msaa = 4) {
    ostrel_platform::win32::Window window(ostrel_test_support::test_window(width, height));
    auto r = Renderer::create(window, msaa, false);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return std::move(*r);
  }
};

inline std::string image_path(const std::string& name) {
  std::filesystem::create_directories("images");
  return (std::filesystem::current_path() / "images" / name).string();
}

}  // namespace ostrel_render::testing

#pragma once
// Shared set-up for the stand-in's tests: a device and a window.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "d3d11_standin/d3d11.hpp"
#include "d3d11_standin/test.hpp"
#include "win32_standin/test.hpp"

namespace d3d11_standin::testing_support {

namespace t = d3d11_standin::test;

// Releases an interface pointer and nulls it.
template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Where tests write their images: beside the test program, in the build tree.
inline std::string image_path(const std::string& name) {
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pixels";
  std::filesystem::create_directories(dir);
  return (dir / (name + ".png")).string();
}

inline HWND make_window(int width, int height) {
  // Registered each time: a reset of the window stand-in forgets classes.
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"D3DTest";
  RegisterClassExW(&wc);
  RECT r{0, 0, width, height};
  AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, 96);
  return CreateWindowExW(0, u"D3DTest", u"test", WS_OVERLAPPEDWINDOW, 0, 0, r.right - r.left,
                         r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
}

// The swap chain the GPU layer asks for: two RGBA8 flip-discard buffers of
// the given size (0 x 0: the window's).
inline DXGI_SWAP_CHAIN_DESC1 flip_chain_desc(UINT width, UINT height) {
  return DXGI_SWAP_CHAIN_DESC1{width,
                               height,
                               DXGI_FORMAT_R8G8B8A8_UNORM,
                               FALSE,
                               {1, 0},
                               DXGI_USAGE_RENDER_TARGET_OUTPUT,
                               2,
                               DXGI_SCALING_STRETCH,
                               DXGI_SWAP_EFFECT_FLIP_DISCARD,
                               DXGI_ALPHA_MODE_UNSPECIFIED,
                               0};
}

// A device on the executor asked for; findings are collected, not fatal.
class DeviceTest : public ::testing::Test {
 public:
  void open(t::Executor executor) {
    t::reset();
    t::set_strict(false);
    t::set_executor(executor);
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                nullptr, 0, D3D11_SDK_VERSION, &device, nullptr, &context),
              S_OK);
  }
  void TearDown() override {
    release(context);
    release(device);
    EXPECT_EQ(t::live_count(""), 0u) << live_text();
    t::reset();
  }
  static std::string live_text() {
    std::string out;
    for (auto& s : t::live_objects()) out += s + "\n";
    return out;
  }
  static std::string findings_text() {
    std::string out;
    for (auto& f : t::findings()) out += f.text() + "\n";
    return out;
  }

 public:
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
};

}  // namespace d3d11_standin::testing_support

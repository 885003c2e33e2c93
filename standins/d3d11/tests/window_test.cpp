// The swap chain presents into a real X window (a private Xvfb): what the
// X server shows is what was drawn, upright, at the window's size.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "support.hpp"

// After the test framework: Xlib's macros would rename its identifiers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace d3d11_standin {
namespace {

using namespace testing_support;

const char* kTopHalf = R"(
float4 vs_main(uint id : SV_VertexID) : SV_Position {
  float2 uv = float2((id << 1) & 2, id & 2);
  return float4(uv.x * 2 - 1, 1 - uv.y * 2, 0.5, 1);
}
float4 ps_main() : SV_Target0 { return float4(1, 0.5, 0, 1); }
)";

// A private X server. Xvfb picks a free display itself (-displayfd), so tests
// running at the same time never share one, and it dies with the test.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::close(fds[0]);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      // The write end keeps its number across exec, since pipe() sets no close-on-exec flag, so
      // the server can be given it as text.
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Reads up to the newline, waiting at most 10 seconds for each byte. Because the parent has
    // closed its write end, a child that exits early gives end-of-file at once instead of using up
    // the wait.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && ::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // The digits "99" become ":99". After a failed pipe, fork or exec the name stays empty, which
    // SetUp turns into a test failure.
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXServer() {
    // The guard matters: kill() with -1 would signal every process it may reach. Waiting
    // afterwards reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class D3dWindow : public DeviceTest {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<PrivateXServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_FALSE(server_->display().empty()) << "Xvfb could not be started (scripts/setup installs it)";
    // reset() goes back to headless, so it must come before use_display(), which in turn affects
    // only windows made after it.
    win32_standin::test::reset();
    win32_standin::test::use_display(server_->display());
    peer_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(peer_, nullptr);
    window_ = make_window(64, 48);
    ASSERT_NE(window_, nullptr);
    ShowWindow(window_, SW_SHOW);
    xid_ = static_cast<::Window>(win32_standin::test::x_window(window_));
    ASSERT_NE(xid_, 0u);
    // Mapping is asynchronous, so this polls up to 200 times, about a second at 5 ms each. Running
    // out is not an error here; screen() checks the map state again.
    for (int i = 0; i < 200; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(peer_, xid_, &a) && a.map_state == IsViewable) break;
      pump();
    }
    open(t::Executor::Gl);
    ASSERT_EQ(t::active_executor(), t::Executor::Gl);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at an assertion, so context, window_ and peer_ may
    // each still be null.
    if (context) context->ClearState();
    DeviceTest::TearDown();
    if (window_) DestroyWindow(window_);
    if (peer_) XCloseDisplay(peer_);
    win32_standin::test::reset();
  }
  void pump() {
    // Sends this connection's buffered requests, such as a resize, and waits until the server has
    // handled them; queued events are kept.
    XSync(peer_, False);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The window's pixels as the X server has them, as RGBA8.
  t::Image screen(UINT w, UINT h) {
    XSync(peer_, False);
    XWindowAttributes a{};
    XGetWindowAttributes(peer_, xid_, &a);
    EXPECT_EQ(a.map_state, IsViewable);
    EXPECT_GE(static_cast<UINT>(a.width), w);
    EXPECT_GE(static_cast<UINT>(a.height), h);
    // The EXPECT checks above do not stop the function. XGetImage on an unviewable window or an
    // area outside it raises an X error, and Xlib's default handler ends the process.
    if (a.map_state != IsViewable || static_cast<UINT>(a.width) < w || static_cast<UINT>(a.height) < h)
      return {};
    t::Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    XImage* x = XGetImage(peer_, xid_, 0, 0, w, h, AllPlanes, ZPixmap);
    if (x == nullptr) return {};
    for (UINT y = 0; y < h; ++y)
      for (UINT i = 0; i < w; ++i) {
        unsigned long p = XGetPixel(x, static_cast<int>(i), static_cast<int>(y));
        std::uint8_t* o = &img.rgba[(std::size_t{y} * w + i) * 4];
        // Pixels are read as 0xRRGGBB: orange, 0xFFBC00, gives 255, 188, 0. Alpha is set to 255 to
        // match the opaque colours drawn.
        o[0] = static_cast<std::uint8_t>(p >> 16);
        o[1] = static_cast<std::uint8_t>(p >> 8);
        o[2] = static_cast<std::uint8_t>(p);
        o[3] = 255;
      }
    XDestroyImage(x);
    return img;
  }

  static inline std::unique_ptr<PrivateXServer> server_;
  ::Display* peer_ = nullptr;
  HWND window_ = nullptr;
  ::Window xid_ = 0;
};

TEST_F(D3dWindow, PresentShowsTheBackBufferUprightAndFollowsResizes) {
  IDXGIFactory2* factory = nullptr;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(&factory)), S_OK);
  // Zero width and height make the chain take its size from the window's client area.
  DXGI_SWAP_CHAIN_DESC1 d = flip_chain_desc(0, 0);
  IDXGISwapChain1* chain = nullptr;
  ASSERT_EQ(factory->CreateSwapChainForHwnd(device, window_, &d, nullptr, nullptr, &chain), S_OK);
  ID3DBlob *vcode = nullptr, *pcode = nullptr;
  ASSERT_EQ(D3DCompile(kTopHalf, std::strlen(kTopHalf), "window", nullptr, nullptr, "vs_main", "vs_5_0", 0, 0,
                       &vcode, nullptr),
            S_OK);
  ASSERT_EQ(D3DCompile(kTopHalf, std::strlen(kTopHalf), "window", nullptr, nullptr, "ps_main", "ps_5_0", 0, 0,
                       &pcode, nullptr),
            S_OK);
  ID3D11VertexShader* vs = nullptr;
  ID3D11PixelShader* ps = nullptr;
  ASSERT_EQ(device->CreateVertexShader(vcode->GetBufferPointer(), vcode->GetBufferSize(), nullptr, &vs),
            S_OK);
  ASSERT_EQ(device->CreatePixelShader(pcode->GetBufferPointer(), pcode->GetBufferSize(), nullptr, &ps), S_OK);
  release(vcode);
  release(pcode);

  // A failed ASSERT inside this lambda returns from the lambda only; the test body carries on.
  auto frame = [&](UINT w, UINT h) {
    ID3D11Texture2D* back = nullptr;
    ASSERT_EQ(chain->GetBuffer(0, IID_PPV_ARGS(&back)), S_OK);
    D3D11_RENDER_TARGET_VIEW_DESC vd{};
    // Through an sRGB view the clear and shader colours are linear and get encoded on write, which
    // is why 0.2 is read back as 124.
    vd.Format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
    vd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    ID3D11RenderTargetView* view = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(back, &vd, &view), S_OK);
    release(back);
    const float sky[4] = {0.2f, 0.4f, 0.8f, 1};
    context->ClearRenderTargetView(view, sky);
    context->OMSetRenderTargets(1, &view, nullptr);
    // The top half is orange.
    D3D11_VIEWPORT vp{0, 0, float(w), float(h) / 2, 0, 1};
    // The three vertices land at (-1, 1), (3, 1) and (-1, -3), covering the whole viewport, so its
    // half height alone limits the orange: rows 0 to 23 of 48. A flipped image would show it at
    // the bottom.
    context->RSSetViewports(1, &vp);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->VSSetShader(vs, nullptr, 0);
    context->PSSetShader(ps, nullptr, 0);
    context->DrawInstanced(3, 1, 0, 0);
    ASSERT_EQ(chain->Present(1, 0), S_OK);
    // ResizeBuffers fails while anything still refers to a back buffer, so the view is unbound and
    // released within the frame.
    context->OMSetRenderTargets(0, nullptr, nullptr);
    release(view);
    t::Image shown = screen(w, h);
    t::write_png(image_path(w == 64 ? "window" : "window_resized"), shown);
    auto drawn = t::presented();
    ASSERT_TRUE(drawn);
    ASSERT_EQ(drawn->width, w);
    EXPECT_EQ(shown.rgba, drawn->rgba);
    EXPECT_EQ(shown.at(2, 2, 0), 255);          // orange at the top
    EXPECT_EQ(shown.at(2, h - 3, 0), 124);      // sky below, sRGB-encoded 0.2
    EXPECT_EQ(shown.at(w - 3, h - 3, 2), 231);  // and 0.8
  };
  frame(64, 48);
  // The user drags the window larger.
  XResizeWindow(peer_, xid_, 96, 80);
  for (int i = 0; i < 40; ++i) pump();
  RECT client{};
  ASSERT_TRUE(GetClientRect(window_, &client));
  // Zeros and UNKNOWN keep the buffer count and format and take the size from the client area
  // again.
  ASSERT_EQ(chain->ResizeBuffers(0, 0, 0, DXGI_FORMAT_UNKNOWN, 0), S_OK);
  DXGI_SWAP_CHAIN_DESC1 got{};
  chain->GetDesc1(&got);
  EXPECT_EQ(got.Width, static_cast<UINT>(client.right));
  EXPECT_EQ(got.Height, static_cast<UINT>(client.bottom));
  frame(got.Width, got.Height);
  release(vs);
  release(ps);
  release(chain);
  release(factory);
  EXPECT_TRUE(t::findings().empty()) << findings_text();
}

}  // namespace
}  // namespace d3d11_standin

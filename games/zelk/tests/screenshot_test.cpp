// zelk in a real window on a private X server: what the window shows for
// each camera preset by day and once by night, and the default view at the
// game's own 1280 x 720, against reference images
// (tests/fixtures/screens/*.png) within a tolerance.
//
// A missing reference is written beside the test program and the test
// fails: look at it, then copy it into the fixtures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "d3d11_standin/test.hpp"
#include "game_fixture.hpp"
#include "ostrel_assets/lib.hpp"
#include "win32_standin/test.hpp"
#include "win32_standin/xvfb.hpp"

// Last: X's macros (None, Bool, Status) would reach everything after them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelk_game::testing {
namespace {

using ostrel_platform::Key;
namespace d3d = d3d11_standin::test;

constexpr int kWidth = 480;
constexpr int kHeight = 270;

struct Difference {
  double mean = 0.0;       // per channel, 0..255
  double far_share = 0.0;  // of pixels with a channel off by more than 48
};

Difference compare(const d3d::Image& a, const ostrel_assets::Image& b) {
  Difference d;
  if (a.width != b.width || a.height != b.height) return {255.0, 1.0};
  std::size_t pixels = std::size_t{a.width} * a.height;
  double sum = 0.0;
  std::size_t far = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) {
      int delta = std::abs(int{a.rgba[4 * i + c]} - int{b.pixels[4 * i + c]});
      sum += delta;
      worst = std::max(worst, delta);
    }
    if (worst > 48) ++far;
  }
  d.mean = sum / static_cast<double>(pixels * 3);
  d.far_share = static_cast<double>(far) / static_cast<double>(pixels);
  return d;
}

class Screens : public GameTest {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<win32_standin::test::Xvfb>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_FALSE(server_->display().empty()) << "Xvfb could not be started (scripts/setup installs it)";
    win32_standin::test::reset();
    win32_standin::test::use_display(server_->display());
    d3d::reset();
    d3d::set_executor(d3d::Executor::Gl);
    ostrel_app::AppConfig config = app_config();
    config.vsync = false;
    config.width = static_cast<std::uint32_t>(width_);
    config.height = static_cast<std::uint32_t>(height_);
    windows_.push_back(
        std::make_unique<ostrel_platform::win32::Window>(ostrel_test_support::test_window(width_, height_)));
    auto* hwnd = static_cast<HWND>(windows_.back()->raw());
    ShowWindow(hwnd, SW_SHOW);
    auto app =
        ostrel_app::App<GameState>::create_with_host(*windows_.back(), std::move(config), std::nullopt);
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
    ctx().renderer.resize(static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_));
  }
  void TearDown() override {
    app_.reset();
    d3d::reset();
    win32_standin::test::reset();
  }

  void frames(int n) {
    for (int i = 0; i < n; ++i) app_->tick(1.0 / 60.0, true);
  }
  void tap(Key key) {
    ctx().input.key(key, true, false);
    frames(1);
    ctx().input.key(key, false, false);
  }

  // The window's client area as the X server holds it.
  std::vector<std::uint32_t> window_pixels() {
    ::Display* peer = XOpenDisplay(server_->display().c_str());
    std::vector<std::uint32_t> out;
    if (peer == nullptr) return out;
    auto xid =
        static_cast<::Window>(win32_standin::test::x_window(static_cast<HWND>(windows_.back()->raw())));
    XSync(peer, False);
    if (XImage* image = XGetImage(peer, xid, 0, 0, static_cast<unsigned>(width_),
                                  static_cast<unsigned>(height_), AllPlanes, ZPixmap)) {
      for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)));
      }
      XDestroyImage(image);
    }
    XCloseDisplay(peer);
    return out;
  }

  void check_against_reference(const std::string& name) {
    std::optional<d3d::Image> shown = d3d::presented();
    ASSERT_TRUE(shown) << name;
    std::string written = "zelk_" + name + ".png";
    ASSERT_TRUE(d3d::write_png(written, *shown));
    std::string reference = std::string(OSTREL_TEST_FIXTURES) + "/screens/zelk_" + name + ".png";
    std::ifstream in(reference, std::ios::binary);
    ASSERT_TRUE(in) << "no reference " << reference << "; look at " << written << " and copy it there";
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto expected = ostrel_assets::image::decode(bytes);
    ASSERT_TRUE(expected) << expected.error();
    Difference d = compare(*shown, *expected);
    EXPECT_LT(d.mean, 4.0) << name << ": see " << written;
    EXPECT_LT(d.far_share, 0.03) << name << ": see " << written;
  }

  int width_ = kWidth;
  int height_ = kHeight;
  static inline std::unique_ptr<win32_standin::test::Xvfb> server_;
};

// At the game's own size, where the software rasteriser's cost is real: a
// frame that stalls shows in this test's time.
class FullSizeScreens : public Screens {
 protected:
  FullSizeScreens() {
    width_ = 1280;
    height_ = 720;
  }
};

TEST_F(Screens, ThePresetsByDayAndTheMiddleByNight) {
  struct Shot {
    Key key;
    const char* name;
  };
  const Shot shots[] = {{Key::Digit1, "middle"},     {Key::Digit2, "yard"}, {Key::Digit3, "crates"},
                        {Key::Digit4, "playground"}, {Key::Digit5, "hill"}, {Key::Digit6, "ragdolls"}};
  frames(3);  // the scene file's ground arrives through the asset pump
  for (const Shot& shot : shots) {
    tap(shot.key);
    frames(2);
    check_against_reference(std::string("day_") + shot.name);
  }
  tap(Key::Digit1);
  tap(Key::KeyN);
  frames(2);
  check_against_reference("night_middle");
}

TEST_F(FullSizeScreens, TheDefaultViewByDay) {
  frames(3);  // the scene file's ground arrives through the asset pump
  check_against_reference("day_default_1280x720");
}

TEST_F(Screens, TheWindowShowsTheGameNotOneColour) {
  frames(5);
  std::vector<std::uint32_t> pixels = window_pixels();
  ASSERT_EQ(pixels.size(), std::size_t{kWidth} * kHeight);
  std::sort(pixels.begin(), pixels.end());
  auto distinct = std::unique(pixels.begin(), pixels.end()) - pixels.begin();
  EXPECT_GT(distinct, 100);
}

}  // namespace
}  // namespace zelk_game::testing

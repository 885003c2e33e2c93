/*
 * Opens windows of several sizes and checks through the window system that each has the client
 * area asked for.
 */
#include "ostrel_test_support/test_window.hpp"

#include <gtest/gtest.h>

#include OSTREL_WINDOWS_HEADER

namespace {

TEST(TestWindow, ClientAreaIsTheSizeAskedForAndEachWindowIsItsOwn) {
  struct Case {
    int width;
    int height;
  };
  const Case cases[] = {{64, 48}, {320, 80}, {1280, 720}};
  void* previous = nullptr;
  for (const Case& c : cases) {
    void* handle = ostrel_test_support::test_window(c.width, c.height);
    ASSERT_NE(handle, nullptr) << c.width << " x " << c.height;
    // The previous window is still open, so its handle cannot have been reused; the first pass
    // compares with null.
    EXPECT_NE(handle, previous);
    RECT r{};
    ASSERT_TRUE(GetClientRect(static_cast<HWND>(handle), &r));
    EXPECT_EQ(r.right - r.left, c.width);
    EXPECT_EQ(r.bottom - r.top, c.height);
    previous = handle;
  }
}

}  // namespace

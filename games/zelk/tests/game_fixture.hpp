#pragma once
// A headless zelk on the stand-ins: the whole App with the game's own
// configuration, driven one tick or one hook at a time.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrel_app/runner.hpp"
#include "ostrel_ecs/transform.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_test_support/test_window.hpp"
#include "zelk_game/components.hpp"
#include "zelk_game/lib.hpp"

namespace zelk_game::testing {

using ostrel_math::transform::Transform;

class GameTest : public ::testing::Test {
 protected:
  void SetUp() override { app_ = make_app(); }

  // Each App on its own stand-in window: a window takes one swap chain.
  std::unique_ptr<ostrel_app::App<GameState>> make_app() {
    ostrel_app::AppConfig config = app_config();
    config.vsync = false;
    windows_.push_back(std::make_unique<ostrel_platform::win32::Window>(
        ostrel_test_support::test_window(static_cast<int>(config.width), static_cast<int>(config.height))));
    auto app =
        ostrel_app::App<GameState>::create_with_host(*windows_.back(), std::move(config), std::nullopt);
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
    return app ? std::move(*app) : nullptr;
  }

  GameState& game() { return app_->game; }
  ostrel_app::AppContext& ctx() { return app_->context; }
  ostrel_ecs::World& world() { return app_->context.world; }

  template <class T>
  std::size_t count() {
    return world().query<const T&>().entities().size();
  }

  // Presses the keys for one frame and runs the game's update hook alone.
  void press(std::initializer_list<ostrel_platform::Key> keys) {
    for (ostrel_platform::Key k : keys) ctx().input.key(k, true, false);
    game().update(ctx());
    for (ostrel_platform::Key k : keys) ctx().input.key(k, false, false);
    ctx().input.end_frame();
  }

  std::vector<std::unique_ptr<ostrel_platform::win32::Window>> windows_;
  std::unique_ptr<ostrel_app::App<GameState>> app_;
};

}  // namespace zelk_game::testing

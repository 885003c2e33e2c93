#pragma once
// zelk's app for the benchmarks, each on a stand-in window of its own: a
// window takes one swap chain.

#include <memory>
#include <optional>
#include <vector>

#include "ostrel_app/runner.hpp"
#include "ostrel_test_support/test_window.hpp"
#include "zelk_game/lib.hpp"

namespace zelk_bench {

inline std::unique_ptr<ostrel_app::App<zelk_game::GameState>> make_app() {
  ostrel_app::AppConfig config = zelk_game::app_config();
  config.vsync = false;
  static std::vector<std::unique_ptr<ostrel_platform::win32::Window>> windows;
  windows.push_back(std::make_unique<ostrel_platform::win32::Window>(
      ostrel_test_support::test_window(static_cast<int>(config.width), static_cast<int>(config.height))));
  auto app = ostrel_app::App<zelk_game::GameState>::create_with_host(*windows.back(), std::move(config),
                                                                     std::nullopt);
  if (!app) return nullptr;
  return std::move(*app);
}

}  // namespace zelk_bench

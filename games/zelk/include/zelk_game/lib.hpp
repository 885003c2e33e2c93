#pragma once
// The game: its configuration and the four hooks the application frame
// calls.

#include <cstdint>

#include "ostrel_app/runner.hpp"

namespace zelk_game {

// The engine's defaults with the game's title and its own asset folder.
ostrel_app::AppConfig app_config();

inline constexpr const char* kMainScene = "scenes/main.scene.json";

struct GameState {
  std::uint32_t scene_request = 0;  // the spawn request of the main scene

  // Registers the game's components and requests the main scene.
  static GameState init(ostrel_app::AppContext& context);
  void fixed_update(ostrel_app::AppContext& context);
  void update(ostrel_app::AppContext& context);
  void render(ostrel_app::AppContext& context, ostrel_render::RenderFrame& frame);
};

}  // namespace zelk_game

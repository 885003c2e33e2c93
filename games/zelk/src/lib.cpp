/*
 * Supplies the default configuration with the game's title and asset directory, and starts the
 * game by registering its components before the main scene is requested; the update and render
 * hooks do nothing.
 */
#include "zelk_game/lib.hpp"

#include "zelk_game/components.hpp"

namespace zelk_game {

ostrel_app::AppConfig app_config() {
  ostrel_app::AppConfig config = ostrel_app::AppConfig::defaults();
  config.title = "Ostrel zelk";
  config.assets = ZELK_ASSETS_DIR;
  return config;
}

GameState GameState::init(ostrel_app::AppContext& context) {
  register_components(context.world);
  GameState game;
  game.scene_request = context.assets.spawn_scene(kMainScene);
  return game;
}

void GameState::fixed_update(ostrel_app::AppContext&) {}

void GameState::update(ostrel_app::AppContext&) {}

void GameState::render(ostrel_app::AppContext&, ostrel_render::RenderFrame&) {}

}  // namespace zelk_game

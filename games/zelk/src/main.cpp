// The program's entry: the game's configuration handed to the runner.

#include "zelk_game/lib.hpp"

int main() {
  return ostrel_app::runner::run<zelk_game::GameState>(zelk_game::app_config());
}

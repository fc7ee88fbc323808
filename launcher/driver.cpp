#include "launcher/driver.h"

#include "runtime/game_info.h"
#include "shell/crash.h"

namespace zant::launcher {
namespace {
const GameInfo* currentGame = nullptr;
}

const GameInfo* gameInfo() { return currentGame; }

int runMain(int argc, char** argv, GameInfo* game) {
  currentGame = game;
  zant::crash::install();
  if (!game || !game->runGame) return 1;
  return game->runGame(argc, argv);
}

}  // namespace zant::launcher

#pragma once

struct GameInfo;

namespace zant::launcher {

// The program's driver: `main` hands it the command line and the game record;
// its result is the process's exit code.
int runMain(int argc, char** argv, GameInfo* game);

// The record the driver keeps for the process (null before runMain).
const GameInfo* gameInfo();

}  // namespace zant::launcher

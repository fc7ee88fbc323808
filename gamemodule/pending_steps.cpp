// Seams of the attach and of the per-frame work for the game's features that
// this build does not hold yet: each keeps its place in the order with its
// final signature and does nothing; the feature's own file replaces it.

#include "gamemodule/game_steps.h"

namespace skorvanhel2 {}  // namespace skorvanhel2

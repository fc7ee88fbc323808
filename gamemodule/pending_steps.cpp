// Seams of the attach and of the per-frame work for the game's features that
// this build does not hold yet: each keeps its place in the order with its
// final signature and does nothing; the feature's own file replaces it.

#include "gamemodule/game_steps.h"

namespace skorvanhel2 {

void installStripLogger(PS2Runtime&) {}           // strip draw logger
void startTestMemoryTools(PS2Runtime&) {}         // RAM dumps and timed pokes
void installScriptLogger(PS2Runtime&, const char*) {}  // script call logger
void startStateDump(PS2Runtime&) {}               // periodic state dump
void installSdkTracer(PS2Runtime&) {}             // SDK call tracer and DMA chain dump

void stepBot(uint8_t*, PS2Runtime*, uint64_t, bool) {}  // test bot

}  // namespace skorvanhel2

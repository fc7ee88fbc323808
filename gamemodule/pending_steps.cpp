// Seams of the attach and of the per-frame work for the game's features that
// this build does not hold yet: each keeps its place in the order with its
// final signature and does nothing; the feature's own file replaces it.

#include "gamemodule/game_steps.h"

namespace zant::native {
void reportTick(uint64_t) {}  // the native replacements' statistics report
}  // namespace zant::native

namespace skorvanhel2 {

void installWidescreen(PS2Runtime&) {}            // picture shape, HUD and field of view, screen hooks
void installSkipIntro(PS2Runtime&) {}             // skip intro

void trackScreens(uint64_t) {}                        // screen tracker and picture choice
void replacePromptTextures(uint8_t*) {}               // button prompt textures

}  // namespace skorvanhel2

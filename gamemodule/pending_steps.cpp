// Attach and per-frame steps of features that are not part of this build
// yet: each keeps its place in the order and does nothing.

#include "gamemodule/game_steps.h"

namespace zant::native {
void configure(PS2Runtime&, const char*, const char*) {}
void reportTick(uint64_t) {}
}  // namespace zant::native

namespace skorvanhel2 {

void installWidescreen(PS2Runtime&) {}
void installSkipIntro(PS2Runtime&) {}
void installAchievementHooks(PS2Runtime&) {}
void installStripLogger(PS2Runtime&) {}
void startTestMemoryTools(PS2Runtime&) {}
void installScriptLogger(PS2Runtime&, const char*) {}
void startStateDump(PS2Runtime&) {}
void installSdkTracer(PS2Runtime&) {}

void trackScreens(uint64_t) {}
void stepBot(uint8_t*, PS2Runtime*, uint64_t, bool) {}
void stepAchievements(uint8_t*, uint64_t) {}
void replacePromptTextures(uint8_t*) {}

}  // namespace skorvanhel2

#pragma once

// The steps of the attach and of the per-frame work that belong to the
// game's other features (picture and screens, native replacements, skip
// intro, achievements, test bot, trace tools, button prompt textures).

#include <cstdint>

class PS2Runtime;

namespace zant::native {
void configure(PS2Runtime& runtime, const char* settingPrefix, const char* defaultMode);
void reportTick(uint64_t frame);
}  // namespace zant::native

namespace skorvanhel2 {

void installWidescreen(PS2Runtime& runtime);
void installSkipIntro(PS2Runtime& runtime);
void installAchievementHooks(PS2Runtime& runtime);
void installStripLogger(PS2Runtime& runtime);
void startTestMemoryTools(PS2Runtime& runtime);
void installScriptLogger(PS2Runtime& runtime, const char* ranges);
void startStateDump(PS2Runtime& runtime);
void installSdkTracer(PS2Runtime& runtime);

void trackScreens(uint64_t frame);
void stepBot(uint8_t* rdram, PS2Runtime* runtime, uint64_t frame, bool sceneSetUp);
void stepAchievements(uint8_t* rdram, uint64_t frame);
void replacePromptTextures(uint8_t* rdram);

}  // namespace skorvanhel2

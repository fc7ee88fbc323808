/*
 * Wraps guest functions with the module's own and runs the per-frame features from one of those
 * wrappers. Installation goes through applyOverrides, applyButtonPrompts and applySettingsMenu; a
 * wrapper then does its work and calls the function it displaced, so the guest still gets the
 * original behaviour. Frame steps are gated by the vertical-blank count, which also dates the
 * scene flag. The scene frame and prompt style are relaxed atomics, each a lone value that orders
 * no other data.
 */
#include "gamemodule/game_attach.h"

#include <atomic>
#include <cstdlib>

#include "gamemodule/game_features.h"
#include "gamemodule/game_module.h"
#include "gamemodule/game_steps.h"
#include "gamemodule/test_tools.h"
#include "runtime/guest_scheduler.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"
#include "runtime/settings.h"

namespace skorvanhel2 {
namespace {

// The frame gate: the last vertical-blank count handled (-1: none yet).
constinit int64_t lastFrameHandled = -1;

// Kept functions: written once at installation, before the game thread runs.
constinit GuestFunction keptFrame = nullptr;
constinit GuestFunction keptPadRead = nullptr;


// The start value lies far enough back that frame 0 gives a difference of 100000, so no scene
// counts as set up.
constinit std::atomic<int64_t> sceneFrame{-100000};
constinit std::atomic<int> promptStyle{-1};
constinit AttachStepWatcher stepWatcher = nullptr;

// Called ahead of the step it names, so the last name a watcher got is the step still running.
// Installation steps pass frame 0.
inline void announce(const char* step, uint64_t frame) {
  if (stepWatcher != nullptr) [[unlikely]]
    stepWatcher(step, frame);
}

}  // namespace

uint64_t frameCountOf(const PS2Runtime* runtime) {
  const GuestScheduler* s = runtime != nullptr ? runtime->scheduler() : nullptr;
  return s != nullptr ? s->frameCount() : 0;
}

// The lookup has to come before the registration, or the wrapper could be handed itself as the
// function to call. Null means nothing was registered.
GuestFunction hookIfPresent(PS2Runtime& runtime, uint32_t address, GuestFunction wrapper) {
  if (!PS2Runtime::hasFunction(address)) return nullptr;
  GuestFunction kept = runtime.lookupFunction(address);
  PS2Runtime::registerFunction(address, wrapper);
  return kept;
}

double emulatedSeconds(const PS2Runtime& runtime) {
  return static_cast<double>(frameCountOf(&runtime)) / 59.94;
}

int64_t sceneSetupFrame() { return sceneFrame.load(std::memory_order_relaxed); }
void setSceneSetupFrame(int64_t frame) { sceneFrame.store(frame, std::memory_order_relaxed); }
// With 500 stored, frame 512 gives 12 and is true, 513 gives 13 and is false. The signed
// difference also makes frames before 500 true.
bool sceneIsSetUp(uint64_t frame) { return static_cast<int64_t>(frame) - sceneSetupFrame() < 13; }

// Case is ignored; null and unknown words give 0, the PlayStation style.
int parsePromptStyle(const char* text) {
  const std::string style = lowercaseAscii(text != nullptr ? text : "");
  if (style == "auto") return -1;
  if (style == "xbox") return 1;
  if (style == "switch") return 2;
  if (style == "keyboard") return 3;
  return 0;
}
void setPromptStyle(const char* text) { promptStyle.store(parsePromptStyle(text), std::memory_order_relaxed); }
int promptStyleInForce() { return promptStyle.load(std::memory_order_relaxed); }

void setAttachStepWatcher(AttachStepWatcher watcher) { stepWatcher = watcher; }

void applyOverrides(PS2Runtime& runtime) {
  discardWaitingToolThreads();  // what a failed earlier load asked for
  announce("voices", 0);
  checkUndubVoices();
  announce("widescreen", 0);
  installWidescreen(runtime);
  announce("frame hook", 0);
  if (GuestFunction kept = hookIfPresent(runtime, kFrameFunction, &onFrame)) keptFrame = kept;
  announce("spin waits", 0);
  installSpinWaitHooks(runtime);
  announce("native", 0);
  zant::native::configure(runtime, "SKORVANHEL2_NATIVE", "on");
  announce("skip intro", 0);
  installSkipIntro(runtime);
  announce("infinite health", 0);
  loadInfiniteHealthSetting();
  announce("achievements", 0);
  installAchievementHooks(runtime);
  announce("strip logger", 0);
  installStripLogger(runtime);
  announce("memory tools", 0);
  startTestMemoryTools(runtime);
  announce("script logger", 0);
  if (const char* ranges = std::getenv("SKORVANHEL2_SCRIPT")) installScriptLogger(runtime, ranges);
  announce("state dump", 0);
  startStateDump(runtime);
  announce("sdk tracer", 0);
  installSdkTracer(runtime);
}

void applyButtonPrompts(PS2Runtime& runtime) {
  const char* value = zant::settings::lookup("SKORVANHEL2_PROMPTS", "input.prompts");
  setPromptStyle(value != nullptr ? value : "auto");
  if (GuestFunction kept = hookIfPresent(runtime, kPadReadFunction, &onPadReadPrompts)) keptPadRead = kept;
}

void applySettingsMenu(PS2Runtime&) { addSettingRows(); }

void onFrame(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // Entries at another pc skip the steps and go straight to the kept function. Several calls
  // within one vertical blank run the steps once.
  if (ctx->pc == kFrameFunction) {
    const uint64_t n = frameCountOf(runtime);
    if (static_cast<int64_t>(n) != lastFrameHandled) {
      lastFrameHandled = static_cast<int64_t>(n);
      if (runtime != nullptr) startWaitingToolThreads(*runtime);  // the load has succeeded
      announce("screens", n);
      trackScreens(n);
      announce("scene flag", n);
      // Read once, so the bot and infinite health act on the same answer within a frame.
      const bool scene = sceneIsSetUp(n);
      announce("bot", n);
      stepBot(rdram, runtime, n, scene);
      announce("infinite health", n);
      applyInfiniteHealth(rdram, scene);
      announce("native report", n);
      zant::native::reportTick(n);
      announce("achievements", n);
      stepAchievements(rdram, n);
    }
  }
  keptFrame(rdram, ctx, runtime);
}

// Has no frame gate: each pad read can advance the texture walk.
void onPadReadPrompts(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  keptPadRead(rdram, ctx, runtime);
  replacePromptTextures(rdram);
}

}  // namespace skorvanhel2

namespace skorvanhel2::testing {
// No count equals -1, so even frame 0 is handled next. Kept functions, prompt style and watcher
// stay.
void resetAttachState() {
  lastFrameHandled = -1;
  setSceneSetupFrame(-100000);
}
}  // namespace skorvanhel2::testing

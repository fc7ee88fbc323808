// The twenty screen hooks and, once per vertical blank, the choice between
// the wide picture and 4:3 with the view-adjust block that goes with it. All
// of it runs on the game thread; the last choice is remembered so that the
// presentation aspect and the block are handed over once per change.

#include <array>
#include <cstdio>
#include <utility>

#include "gamemodule/game_attach.h"
#include "gamemodule/game_steps.h"
#include "gamemodule/picture.h"
#include "gpu/display_settings.h"
#include "runtime/guest_memory.h"
#include "runtime/host_control.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"
#include "runtime/settings.h"

namespace skorvanhel2 {


namespace {

// Far enough back that a screen never seen is not up even at frame 0, where the difference is
// 100000, provided kScreenUpGap is smaller. A minimum int64_t would overflow in that subtraction.
constexpr int64_t kLongAgo = -100000;

// lastSeen and step are written by the wrapper at each live call; the logged pair holds what
// logScreens last printed, so that it prints changes only.
struct ScreenState {
  int64_t lastSeen = kLongAgo;
  uint32_t step = 0;
  bool loggedUp = false;
  uint32_t loggedStep = 0;
};
constinit ScreenState screens[kScreenCount] = {};
// Kept functions: written once at installation, before the game thread runs.
constinit GuestFunction keptScreens[kScreenCount] = {};

// The last choice handed over.
struct Choice {
  // Mode 0 stands for the neutral block, and only there does autoAspect count; the fields in
  // between describe modes 1 and 2.
  int mode = 0;  // 0 none, 1 wide, 2 4:3
  float applied = 0.0f;
  bool fit = false;
  bool pause = false;
  float autoAspect = 0.0f;
};
constinit Choice last{};

constinit ViewLogSwitch screenLog;
constinit ViewLogSwitch pictureLog;
constinit testing::ViewBlockSink blockSink = nullptr;

// A sink set by a test receives the block instead of GsViewAdjust, not in addition to it.
void handOver(const GsViewParams& block) {
  if (blockSink != nullptr) blockSink(block);
  else GsViewAdjust::set(block);
}

template <int Row>
void screenWrapper(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  constexpr const ScreenRow& row = kScreens[Row];
  // Only an entry at the function's first address is sampled; with any other pc register 4 need
  // not hold the screen any more, and the call is just passed on.
  if (ctx->pc == row.function) {
    const uint32_t screen = readGpr32(ctx, 4);
    // The word at liveOffset says whether the screen is live, and the word just before it is its
    // step. Both are read before the kept function runs, which may change them.
    if (ps2_runtime::readGuest32(rdram, screen + row.liveOffset) != 0) {
      screens[Row].step = ps2_runtime::readGuest32(rdram, screen + row.liveOffset - 4);
      screens[Row].lastSeen = static_cast<int64_t>(frameCountOf(runtime));
    }
  }
  keptScreens[Row](rdram, ctx, runtime);
}

template <int... Rows>
constexpr std::array<GuestFunction, kScreenCount> wrappers(std::integer_sequence<int, Rows...>) {
  // Entry i is the wrapper for row i of kScreens; installScreenHooks relies on that order.
  return {&screenWrapper<Rows>...};
}

bool anyUp(ScreenKind kind, uint64_t frame) {
  for (int i = 0; i < kScreenCount; ++i)
    if (kScreens[i].kind == kind && screenIsUp(i, frame)) return true;
  return false;
}

void logScreens(uint64_t frame) {
  const bool scene = sceneIsSetUp(frame);
  for (int i = 0; i < kScreenCount; ++i) {
    ScreenState& s = screens[i];
    const bool up = screenIsUp(i, frame);
    // Prints when a screen comes or goes, and when its step changes while it is up. A step change
    // on a screen that is gone is ignored.
    if (up == s.loggedUp && (!up || s.step == s.loggedStep)) continue;
    // Frames become seconds at 59.94 per second: frame 600 is printed as t=10.01s.
    std::fprintf(stderr, "[view] t=%.2fs screen %s %s, step %u (a scene %s)\n", double(frame) / 59.94,
                 kScreens[i].name, up ? "up" : "gone", s.step, scene ? "is set up" : "is not");
    s.loggedUp = up;
    s.loggedStep = s.step;
  }
}

// The fields every block shares: 640 wide, flat at depth 65535, far from
// 16777215, the last switch on; the rules and the text runs are the caller's.
GsViewParams baseBlock(float factor) {
  GsViewParams b;
  b.horizontalScale = factor;
  b.screenWidth = 640.0f;
  b.flatDepth = 65535.0f;
  b.depthLimit = 16777215.0f;
  b.depthSprites = 1;
  return b;
}

// With the game's glyph texture and the text-run memory.
GsViewParams blockWithRules(float factor, const GsViewRegion (&rules)[8]) {
  GsViewParams b = baseBlock(factor);
  b.textTexture = 0x3FF9;
  for (int i = 0; i < 8; ++i) b.regions[i] = rules[i];
  b.useHistory = 1;
  return b;
}

constexpr GsViewRegion kNormalRules[8] = {
    {500, 344, 516, 360, 2, 1},      {-640, -640, 330, 60, -1, 1}, {-640, 60, 100, 330, -1, 1},
    {330, 300, 1280, 1000, 1, 1},    {-640, -640, 330, 80, -1, 2}, {330, 300, 1280, 1000, 1, 2},
    {-32, 330, 300, 512, -1, 0},     {470, -32, 672, 170, 1, 0},
};
// The first three rules split the band down to 40 at 213 and 427, the thirds of a 640 wide
// picture. The empty ones fill up the eight that blockWithRules copies.
constexpr GsViewRegion kPauseRules[8] = {
    {-640, -640, 213, 40, -1, 3}, {213, -640, 427, 40, 2, 3}, {427, -640, 1280, 40, 1, 3}, {-640, 40, 300, 330, -1, 3},
    {}, {}, {}, {},
};

}  // namespace

constinit const std::array<GuestFunction, kScreenCount> onScreenUp =
    wrappers(std::make_integer_sequence<int, kScreenCount>{});

void installScreenHooks(PS2Runtime& runtime) {
  for (int i = 0; i < kScreenCount; ++i) {
    screens[i].lastSeen = kLongAgo;
    // A null answer leaves the slot as it was, so a kept function is not replaced by nothing.
    if (GuestFunction kept = hookIfPresent(runtime, kScreens[i].function, onScreenUp[size_t(i)]))
      keptScreens[i] = kept;
  }
}

// No hook reports a closing screen: it counts as up until kScreenUpGap frames have passed without
// a live call. The subtraction is signed, so a sighting later than frame gives a negative number
// instead of a huge one.
bool screenIsUp(int row, uint64_t frame) {
  return static_cast<int64_t>(frame) - screens[row].lastSeen <= kScreenUpGap;
}

GsViewParams neutralViewBlock() { return baseBlock(1.0f); }
GsViewParams normalViewBlock(float horizontalFactor) { return blockWithRules(horizontalFactor, kNormalRules); }
GsViewParams pauseViewBlock(float horizontalFactor) { return blockWithRules(horizontalFactor, kPauseRules); }

// The window's size is passed on before the choice is made, so that the choice follows the current
// shape and not that of the previous blank.
void trackScreens(uint64_t frame) {
  followWindowShape(zant::host::windowWidth.load(std::memory_order_relaxed),
                    zant::host::windowHeight.load(std::memory_order_relaxed));
  if (screenLog.on()) logScreens(frame);
  choosePictureAspect(frame);
}

void choosePictureAspect(uint64_t frame) {
  const float b = appliedAspect();
  const float target = wideTargetAspect();
  // Neither a wide aspect nor a target: the picture follows the automatic aspect, or the
  // configured one if that is not positive. Written as !(x > 0) so that a NaN also counts as
  // unset.
  if (!(b > 0.0f) && !(target > 0.0f)) {
    const float r = autoPictureAspect();
    if (last.mode == 0 && r == last.autoAspect) return;
    setPresentAspect(r > 0.0f ? r : aspectRatioOf(zant::settings::lookup("ZANT_ASPECT", "display.aspect")));
    // The neutral block is needed only to undo one from mode 1 or 2. The other fields of last may
    // stay stale, because the changed mode alone forces the next handover.
    if (last.mode != 0) handOver(neutralViewBlock());
    last.autoAspect = r;
    last.mode = 0;
    return;
  }
  bool wide = false, fit = false, pause = false;
  // With a target but no applied aspect b is not positive, so the picture stays 4:3. fit and pause
  // can be set only inside this branch.
  if (b > 0.0f && sceneIsSetUp(frame) && !anyUp(ScreenKind::FourThirds, frame)) {
    wide = true;
    fit = hudFit();
    pause = anyUp(ScreenKind::PauseMenu, frame);
  }
  const int mode = wide ? 1 : 2;
  if (mode == last.mode && b == last.applied && fit == last.fit && pause == last.pause) return;
  last.mode = mode;
  last.applied = b;
  last.fit = fit;
  last.pause = pause;
  if (pictureLog.on())
    std::fprintf(stderr, "[view] t=%.2fs the picture is %s%s\n", double(frame) / 59.94,
                 wide ? "the wider one" : "4:3", pause ? ", under the pause menu" : "");
  setPresentAspect(wide ? b : kFourThirds);
  // Narrows by the ratio of the two shapes: for a 16:9 picture 1.333 / 1.778 = 0.75. fit implies b
  // > 0, so there is no division by zero.
  const float factor = fit ? kFourThirds / b : 1.0f;
  handOver(pause ? pauseViewBlock(factor) : normalViewBlock(factor));
}

}  // namespace skorvanhel2

namespace skorvanhel2::testing {
void resetScreenTracker() {
  // Assigning {} brings back the member defaults, kLongAgo included. The kept functions and the
  // sink stay, so installed hooks go on working.
  for (ScreenState& s : screens) s = {};
  last = {};
  screenLog = {};
  pictureLog = {};
}
void setViewBlockSink(ViewBlockSink sink) { blockSink = sink; }
}  // namespace skorvanhel2::testing

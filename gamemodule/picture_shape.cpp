// The picture-shape settings, the state the rows, the view hooks and the
// screen tracker share, and the three view hooks with their "[view]" lines.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gamemodule/game_attach.h"
#include "gamemodule/game_steps.h"
#include "gamemodule/picture.h"
#include "platform/c_number.h"
#include "runtime/guest_memory.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"
#include "runtime/settings.h"

namespace skorvanhel2 {
namespace {

// Guards the auto mode and the automatic picture aspect, and the writes of
// the wide target aspect that go with them.
constinit std::mutex shapeMutex;
// 0 means a fixed aspect: followWindowShape then leaves the wide target as it is.
constinit int autoModeValue = 0;
// 0 until a window size arrives in one of the automatic modes.
constinit float autoAspectValue = 0.0f;

// Width over height, or 0 for no widening. Writers of the shape hold the mutex, while the game
// thread reads this without it.
constinit std::atomic<float> wideTarget{0.0f};
constinit std::atomic<float> fovValue{1.0f};
constinit std::atomic<bool> hudFitValue{true};

// Kept functions: written once at installation, before the game thread runs.
constinit GuestFunction keptCameraSetup = nullptr;
constinit GuestFunction keptViewSetup = nullptr;
constinit GuestFunction keptScreenProjection = nullptr;

// Game thread.
constinit float appliedAspectValue = 0.0f;
// Written by the camera hook and read by the view hook, so that both scale alike.
constinit float appliedFovValue = 1.0f;
// Far enough back that the first view set-up never seems to follow closely on an earlier one.
constinit int64_t lastViewSetupFrame = -100000;

// The per-object states, created on first use and never shrunk.
std::unordered_map<uint32_t, ViewScaleState>& cameraStates() {
  static std::unordered_map<uint32_t, ViewScaleState> states;
  return states;
}
std::unordered_map<uint32_t, ViewScaleState>& viewStates() {
  static std::unordered_map<uint32_t, ViewScaleState> states;
  return states;
}

constinit ViewLogSwitch viewSetupLog;
constinit ViewLogSwitch projectionLog;

// The four values of the view line last printed.
constinit bool viewPrinted = false;
constinit uint32_t viewPrintedBits[4] = {};

using ProjectionKey = std::array<uint32_t, 9>;  // ra, then f12 to f19 as words
// An ordered map, because std::array can be compared but has no standard hash.
std::map<ProjectionKey, uint32_t>& projectionCounts() {
  static std::map<ProjectionKey, uint32_t> counts;
  return counts;
}

float readFloat(const uint8_t* rdram, uint32_t address) {
  const uint32_t bits = ps2_runtime::readGuest32(rdram, address);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}
void writeFloat(uint8_t* rdram, uint32_t address, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  ps2_runtime::writeGuest32(rdram, address, bits);
}
uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// The width multiplier of a wide target: d over 4:3, or 1 without one.
float widthMultiplier(float target) { return target > 0.0f ? target * 0.75f : 1.0f; }

// A missing setting (null) is not automatic; letter case does not matter.
bool isAutomatic(const char* aspect) { return aspect != nullptr && lowercaseAscii(aspect) == "auto"; }

// SKORVANHEL2_WIDESCREEN as the game module reads it itself, "%f:%f".
void applyWidescreenVariable(const char* value, bool automatic) {
  // Text that is not two numbers joined by a colon, such as "1", stands for 16:9, while "21:9"
  // gives 2.33. With the aspect set to auto, a full pair is still stored as the target but the
  // mode stays as it was, 0 at load, so the window does not replace it.
  float width = 0.0f, height = 0.0f;
  bool both = false;
  if (const char* at = zant::readCNumber(value, width); at != nullptr && *at == ':')
    both = zant::readCNumber(at + 1, height) != nullptr;
  if (!both) {
    width = 16.0f;
    height = 9.0f;
  }
  // Must come before the rest, since "0" is no pair and would otherwise count as 16:9. Without the
  // automatic mode nothing is stored, and the target keeps its starting 0.
  if (std::strcmp(value, "0") == 0) {
    if (automatic) setAutoAspect(false);
    return;
  }
  if (automatic && !both) {
    setAutoAspect(true);
    return;
  }
  if (width > 0.0f && height > 0.0f) {
    std::lock_guard<std::mutex> lock(shapeMutex);
    wideTarget.store(width / height, std::memory_order_relaxed);
  }
}

}  // namespace

float aspectRatioOf(const char* text) {
  if (text == nullptr) return 0.0f;
  const zant::CNumberPair pair = zant::scanCNumberPair(text);
  // Written as !(x > 0) so that a NaN is refused too, which x <= 0 would let through. 16:9 gives
  // 1.7778.
  if (pair.fields == 0 || !(pair.first > 0.0f)) return 0.0f;
  if (pair.fields == 3 && !(pair.second > 0.0f)) return 0.0f;
  return pair.first / pair.second;
}

bool ViewLogSwitch::on() {
  // The environment is looked at once per switch; a later change to it has no effect.
  if (state < 0) state = std::getenv("SKORVANHEL2_VIEW_LOG") != nullptr ? 1 : 0;
  return state == 1;
}

void setAutoAspect(bool widescreen) {
  std::lock_guard<std::mutex> lock(shapeMutex);
  autoModeValue = widescreen ? 1 : 2;
  // Mode 2 stops the widening at once. Mode 1 keeps the present target until followWindowShape
  // next gets a usable window size.
  if (!widescreen) wideTarget.store(0.0f, std::memory_order_relaxed);
}

// 1.7778 is kept as the target and 1.3333 becomes 0. The automatic picture aspect is not cleared
// here but at the next followWindowShape call, which sees mode 0.
void setFixedAspect(float aspect) {
  std::lock_guard<std::mutex> lock(shapeMutex);
  autoModeValue = 0;
  wideTarget.store(aspect > kWiderThanFourThirds ? aspect : 0.0f, std::memory_order_relaxed);
}

void setFovPercent(double percent) {
  // The finite test comes before the clamp, so infinity gives 1 and not 2. 300 gives 2 and 10
  // gives 0.5.
  const float factor = std::isfinite(percent) && percent > 0.0 ? float(std::clamp(percent, 50.0, 200.0) / 100.0) : 1.0f;
  fovValue.store(factor, std::memory_order_relaxed);
}

void setHudFit(bool fit) { hudFitValue.store(fit, std::memory_order_relaxed); }

float wideTargetAspect() { return wideTarget.load(std::memory_order_relaxed); }
bool hudFit() { return hudFitValue.load(std::memory_order_relaxed); }
float fovFactor() { return fovValue.load(std::memory_order_relaxed); }
int autoMode() {
  std::lock_guard<std::mutex> lock(shapeMutex);
  return autoModeValue;
}
float autoPictureAspect() {
  std::lock_guard<std::mutex> lock(shapeMutex);
  return autoAspectValue;
}
float appliedAspect() { return appliedAspectValue; }
float appliedFovFactor() { return appliedFovValue; }

void followWindowShape(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(shapeMutex);
  if (autoModeValue == 0) {
    autoAspectValue = 0.0f;
    return;
  }
  // A window without a size, as a caller may report, leaves the last shape in force.
  if (width <= 0 || height <= 0) return;
  // A 2560 by 1080 window gives 2.37: mode 1 widens the scene to it and sets the picture aspect to
  // 4:3, mode 2 does not widen and sets the picture aspect to 2.37. A tall window is raised to
  // 4:3, which means no widening.
  const float a = std::clamp(float(width) / float(height), kFourThirds, kWidestWindow);
  wideTarget.store(autoModeValue == 1 && a > kWiderThanFourThirds ? a : 0.0f, std::memory_order_relaxed);
  autoAspectValue = autoModeValue == 1 ? kFourThirds : a;
}

void installWidescreen(PS2Runtime& runtime) {
  const char* aspect = zant::settings::lookup("ZANT_ASPECT", "display.aspect");
  const bool automatic = isAutomatic(aspect);
  if (const char* variable = std::getenv("SKORVANHEL2_WIDESCREEN")) {
    applyWidescreenVariable(variable, automatic);
  } else {
    const bool widescreen = zant::settings::flag(nullptr, "display.widescreen", true);
    if (automatic) {
      setAutoAspect(widescreen);
    } else if (widescreen) {
      const float ratio = aspectRatioOf(aspect);
      // Unreadable text gives a ratio of 0, which fails this test as well and leaves the target
      // alone.
      if (ratio > kWiderThanFourThirds) {
        std::lock_guard<std::mutex> lock(shapeMutex);
        wideTarget.store(ratio, std::memory_order_relaxed);
      }
    }
  }
  // Any text other than "stretch" turns the fit on; without the setting the present value stays.
  if (const char* hud = zant::settings::lookup("SKORVANHEL2_HUD", "display.hud"))
    setHudFit(std::strcmp(hud, "stretch") != 0);
  if (const char* fov = zant::settings::lookup("SKORVANHEL2_FOV", "display.fov")) {
    // Starts at 0 because setFovPercent turns 0 into the factor 1.
    double percent = 0.0;
    zant::readCNumber(fov, percent);
    setFovPercent(percent);
  }

  // All three hooks go in or none, since the view hook scales by what the camera hook recorded.
  // The settings read above are stored in either case.
  if (!PS2Runtime::hasFunction(kScreenProjectionFunction) || !PS2Runtime::hasFunction(kCameraSetupFunction) ||
      !PS2Runtime::hasFunction(kViewSetupFunction))
    return;
  // A kept pointer is stored only when a hook was placed. The hooks call it without a null test,
  // so they must not be reached through a call that has none behind it.
  if (GuestFunction kept = hookIfPresent(runtime, kViewSetupFunction, &onViewSetup)) keptViewSetup = kept;
  if (GuestFunction kept = hookIfPresent(runtime, kScreenProjectionFunction, &onScreenProjection))
    keptScreenProjection = kept;
  if (GuestFunction kept = hookIfPresent(runtime, kCameraSetupFunction, &onCameraSetup)) keptCameraSetup = kept;
  installScreenHooks(runtime);
}

// Remembering the last written values keeps the scaling from piling up. With 640 by 480 and
// factors 1.3333 and 1, the first call writes 853.33. The next call finds 853.33, knows it as its
// own and scales 640 again; without that it would write about 1138.
bool widenView(uint8_t* rdram, uint32_t widthAddress, uint32_t heightAddress, ViewScaleState& state,
               float widthFactor, float heightFactor) {
  const float h = readFloat(rdram, heightAddress);
  if (!(h > 0.0f)) return false;
  const float w = readFloat(rdram, widthAddress);
  if (!std::isfinite(w) || !std::isfinite(h)) return false;
  // The height is settled before the width, because the 4:3 test below divides by the base height.
  // The height now in memory may be the hook's own scaled one and would spoil that test.
  if (!(state.writtenHeight > 0.0f) || h != state.writtenHeight) {
    state.baseHeight = h;
    state.writtenHeight = 0.0f;
  }
  if (!(state.writtenWidth > 0.0f) || w != state.writtenWidth) {
    state.writtenWidth = 0.0f;
    // A base width of 0 marks a pair that is not 4:3 and is to be left alone until the game writes
    // another width.
    state.baseWidth = std::fabs(w / state.baseHeight - kFourThirds) < 0.01f ? w : 0.0f;
  }
  if (!(state.baseWidth > 0.0f)) return false;
  const float newWidth = state.baseWidth * widthFactor;
  // When a factor goes back to 1, this comparison is what brings the game's own value back into
  // memory.
  if (newWidth != w) writeFloat(rdram, widthAddress, newWidth);
  const float newHeight = state.baseHeight * heightFactor;
  if (newHeight != h) writeFloat(rdram, heightAddress, newHeight);
  // A value equal to the base is not marked as the hook's, so the next call takes it as the
  // game's.
  state.writtenWidth = newWidth == state.baseWidth ? 0.0f : newWidth;
  state.writtenHeight = newHeight == state.baseHeight ? 0.0f : newHeight;
  return true;
}

void onCameraSetup(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // Widening happens just on entry at the function's first address; with any other pc the call
  // goes straight through to the kept function.
  if (ctx->pc == kCameraSetupFunction) {
    const float target = wideTargetAspect();
    const float fov = fovFactor();
    const uint32_t camera = readGpr32(ctx, 4);
    // The fields are changed before the kept function runs, so that it works with the widened
    // pair. The field-of-view factor goes into both sides: a 16:9 target with 1.2 gives 1.6 for
    // the width and 1.2 for the height, which keeps the shape at 1.7778.
    const bool widened = widenView(rdram, camera + kCameraWidthOffset, camera + kCameraHeightOffset,
                                   cameraStates()[camera], widthMultiplier(target) * fov, fov);
    // A pair that was left alone is recorded as 0 and 1, which keeps the view hook from widening
    // by a setting the camera did not take.
    appliedAspectValue = widened && target > 0.0f ? target : 0.0f;
    appliedFovValue = widened ? fov : 1.0f;
  }
  keptCameraSetup(rdram, ctx, runtime);
}

void onViewSetup(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (ctx->pc == kViewSetupFunction) {
    const auto n = static_cast<int64_t>(frameCountOf(runtime));
    // Set-ups at frames 100 and 112 mark the scene as set up; at 100 and 113 they do not. The
    // comparison must come before the last frame is replaced.
    if (n - lastViewSetupFrame <= kSceneViewGap) setSceneSetupFrame(n);
    lastViewSetupFrame = n;
    const uint32_t view = readGpr32(ctx, 4);
    // Uses the applied values and not the current settings, which the main thread may have changed
    // since the camera was set up.
    widenView(rdram, view + kViewWidthOffset, view + kViewHeightOffset, viewStates()[view],
              appliedFovValue * widthMultiplier(appliedAspectValue), appliedFovValue);
    if (viewSetupLog.on()) {
      // Read back after the widening, so the line shows the values that the kept function will
      // see.
      const float values[4] = {readFloat(rdram, view + kViewWidthOffset), readFloat(rdram, view + kViewHeightOffset),
                               readFloat(rdram, view + kViewThirdOffset), ctx->f[12]};
      const uint32_t bits[4] = {bitsOf(values[0]), bitsOf(values[1]), bitsOf(values[2]), bitsOf(values[3])};
      // Compared as words and not as floats, so a NaN that stays the same does not print again at
      // each call.
      if (!viewPrinted || std::memcmp(bits, viewPrintedBits, sizeof bits) != 0) {
        viewPrinted = true;
        std::memcpy(viewPrintedBits, bits, sizeof bits);
        std::fprintf(stderr, "[view] t=%.2fs view %08x: %g by %g at %g, angle up %g\n",
                     runtime != nullptr ? emulatedSeconds(*runtime) : 0.0, view, double(values[0]), double(values[1]),
                     double(values[2]), double(values[3]));
      }
    }
  }
  keptViewSetup(rdram, ctx, runtime);
}

void onScreenProjection(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // This hook only watches: it changes neither registers nor guest memory.
  if (ctx->pc == kScreenProjectionFunction && projectionLog.on()) {
    ProjectionKey key;
    // Register 31 holds the return address, so the same values from two call sites count as two
    // entries.
    key[0] = readGpr32(ctx, 31);
    for (int i = 0; i < 8; ++i) key[size_t(i) + 1] = bitsOf(ctx->f[12 + i]);
    auto& counts = projectionCounts();
    if (auto found = counts.find(key); found != counts.end()) {
      ++found->second;
    } else if (counts.size() < size_t(kViewLogKeyCap)) {
      counts.emplace(key, 1u);
      const float* f = ctx->f;
      // The time is derived from the frame count: 600 frames print as 10.01 s.
      std::fprintf(stderr,
                   "[view] t=%.2fs from %08x into %08x: scrz=%g ax=%g ay=%g centre=(%g, %g) z=%g..%g near=%g\n",
                   double(frameCountOf(runtime)) / 59.94, key[0], readGpr32(ctx, 4), double(f[12]), double(f[13]),
                   double(f[14]), double(f[15]), double(f[16]), double(f[17]), double(f[18]), double(f[19]));
    }
  }
  keptScreenProjection(rdram, ctx, runtime);
}

}  // namespace skorvanhel2

namespace skorvanhel2::testing {
// The kept functions stay as they are, because hooks already placed still call through them.
// viewPrintedBits needs no clearing, as it is not looked at while viewPrinted is false.
void resetPictureState() {
  {
    std::lock_guard<std::mutex> lock(shapeMutex);
    autoModeValue = 0;
    autoAspectValue = 0.0f;
    wideTarget.store(0.0f);
  }
  fovValue.store(1.0f);
  hudFitValue.store(true);
  appliedAspectValue = 0.0f;
  appliedFovValue = 1.0f;
  lastViewSetupFrame = -100000;
  cameraStates().clear();
  viewStates().clear();
  viewSetupLog = {};
  projectionLog = {};
  viewPrinted = false;
  projectionCounts().clear();
  resetScreenTracker();
}
}  // namespace skorvanhel2::testing

/*
 * Holds the shared flags' starting values and the decision whether the game thread may run its
 * next frame. gameHeld combines the focus pause, the open menu and the granted frames, in that
 * order, and spends a grant only when the other two leave the choice open. The flags use relaxed
 * ordering, so each stands for itself and publishes no other data.
 */
#include "runtime/host_control.h"

#include <cstdlib>
#include <string>

#include "runtime/settings.h"

namespace zant::host {

constinit std::atomic<bool> menuOpen{false};
constinit std::atomic<int32_t> menuPadHold{0};
constinit std::atomic<int32_t> menuGrantFrames{0};
constinit std::atomic<bool> quitRequested{false};
constinit std::atomic<bool> unfocusedPause{false};
constinit std::atomic<bool> cursorReleased{false};
constinit std::atomic<float> mouseLookX{0.0f};
constinit std::atomic<float> mouseLookY{0.0f};
constinit std::atomic<float> mouseSensitivityOverride{-1.0f};
constinit std::atomic<int32_t> mouseLookOverride{-1};
constinit std::atomic<float> deadZoneOverride{-1.0f};
constinit std::atomic<int32_t> windowWidth{0};
constinit std::atomic<int32_t> windowHeight{0};

bool takeGrantedFrame() {
  int32_t left = menuGrantFrames.load(std::memory_order_relaxed);
  while (left > 0) {
    // A failed exchange reloads `left`, so the loop tests the fresh count again and cannot take it
    // below 0.
    if (menuGrantFrames.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace zant::host

namespace zant::settings {

bool gameHeld() {
  // Tested first, so a paused window uses up no granted frames.
  if (zant::host::unfocusedPause.load(std::memory_order_relaxed)) return true;
  if (!zant::host::menuOpen.load(std::memory_order_relaxed)) return false;
  return !zant::host::takeGrantedFrame();
}

}  // namespace zant::settings

namespace zant::settings {

int parseUnfocusedPolicy(const char* text) {
  if (!text) return 0;
  const std::string policy = lowercaseAscii(trimWhitespace(text));
  if (policy == "mute") return 1;
  if (policy == "pause") return 2;
  return 0;
}

bool padScriptEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("ZANT_PAD_SCRIPT");
    return v && *v;
  }();
  return enabled;
}

}  // namespace zant::settings

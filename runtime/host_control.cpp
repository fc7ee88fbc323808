#include "runtime/host_control.h"

namespace zant::host {

constinit std::atomic<bool> menuOpen{false};
constinit std::atomic<int32_t> menuPadHold{0};
constinit std::atomic<int32_t> menuGrantFrames{0};
constinit std::atomic<bool> quitRequested{false};
constinit std::atomic<bool> unfocusedPause{false};

bool takeGrantedFrame() {
  int32_t left = menuGrantFrames.load(std::memory_order_relaxed);
  while (left > 0) {
    if (menuGrantFrames.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace zant::host

namespace zant::settings {

bool gameHeld() {
  if (zant::host::unfocusedPause.load(std::memory_order_relaxed)) return true;
  if (!zant::host::menuOpen.load(std::memory_order_relaxed)) return false;
  return !zant::host::takeGrantedFrame();
}

}  // namespace zant::settings

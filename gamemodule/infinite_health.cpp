#include <atomic>

#include "gamemodule/game_features.h"
#include "runtime/guest_memory.h"
#include "runtime/settings.h"

namespace skorvanhel2 {
namespace {
constinit std::atomic<bool> cheatOn{false};
// Counts the switch's turns to on, so that turning it off and on again
// between two vertical blanks also starts the tracking afresh.
constinit std::atomic<uint32_t> switchOns{0};
// Game thread: the highest health seen while the cheat applies (0 when not
// tracking) and the turn count it belongs to.
constinit int32_t highestHealth = 0;
constinit uint32_t trackedTurn = 0;
}  // namespace

void loadInfiniteHealthSetting() {
  setInfiniteHealth(zant::settings::flag("SKORVANHEL2_CHEAT_HEALTH", "cheats.infinite_health", false));
}
void setInfiniteHealth(bool on) {
  if (on && !cheatOn.load(std::memory_order_relaxed)) switchOns.fetch_add(1, std::memory_order_relaxed);
  cheatOn.store(on, std::memory_order_relaxed);
}
bool isInfiniteHealthOn() { return cheatOn.load(std::memory_order_relaxed); }

void applyInfiniteHealth(uint8_t* rdram, bool sceneSetUp) {
  if (!isInfiniteHealthOn() || !sceneSetUp || ps2_runtime::readGuest32(rdram, kPlayerMarkerAddress) != kPlayerMarker) {
    highestHealth = 0;
    return;
  }
  const uint32_t turn = switchOns.load(std::memory_order_relaxed);
  if (turn != trackedTurn) {
    trackedTurn = turn;
    highestHealth = 0;
  }
  const auto health = static_cast<int32_t>(ps2_runtime::readGuest32(rdram, kPlayerHealthAddress));
  if (health > highestHealth)
    highestHealth = health;
  else if (health < highestHealth)
    ps2_runtime::writeGuest32(rdram, kPlayerHealthAddress, static_cast<uint32_t>(highestHealth));
}

}  // namespace skorvanhel2

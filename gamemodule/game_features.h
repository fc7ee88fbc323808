#pragma once

// The game module's own small features: the voices check, the
// infinite-health cheat and the spin-wait elision.

#include <cstdint>

#include "runtime/function_table.h"

class PS2Runtime;

namespace skorvanhel2 {

// With "game.voices" "japanese" (any letter case) points the disc overlay at
// the folder "undub" of the disc's host folder and says so on standard error.
void checkUndubVoices();

// The cheat's switch: read from "cheats.infinite_health" at the load, set by
// its menu row.
void loadInfiniteHealthSetting();
void setInfiniteHealth(bool on);
bool isInfiniteHealthOn();
// Once per new vertical blank: while the switch is on, a scene is set up and
// the player marker is present, keeps the player's health at the highest
// value seen; otherwise forgets that value.
void applyInfiniteHealth(uint8_t* rdram, bool sceneSetUp);

inline constexpr uint32_t kPlayerMarkerAddress = 0x495764;
inline constexpr uint32_t kPlayerMarker = 0x595560;
inline constexpr uint32_t kPlayerHealthAddress = 0x4959F0;

// Replaces the game's two spinning waits with advances of emulated time,
// unless SKORVANHEL2_SPIN is set, not empty and not beginning with "0".
void installSpinWaitHooks(PS2Runtime& runtime);
void onWaitLoop(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void onTimerWait(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

inline constexpr uint32_t kWaitLoopFunction = 0x2D3230;
inline constexpr uint32_t kWaitSlotIndexOffset = 0x1530;  // from gp
inline constexpr uint32_t kWaitSlotTable = 0x6CE710;
inline constexpr uint32_t kWaitSlotCount = 64;
inline constexpr uint32_t kWaitSlotSize = 16;
inline constexpr uint32_t kWaitLoopStep = 4096;  // cycles
inline constexpr uint32_t kTimerWaitFunction = 0x102104;
inline constexpr uint32_t kTimerWaitCaller = 0x19CA04;  // the one return address elided
inline constexpr uint32_t kTimer1Count = 0x10000800;
inline constexpr uint32_t kTimerWaitTarget = 375;
inline constexpr uint32_t kTimerWaitStep = 512;  // cycles

}  // namespace skorvanhel2

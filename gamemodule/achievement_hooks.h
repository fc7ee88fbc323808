#pragma once

// The game module's glue to the achievements: their start at the load, the
// casual marks of test tools and the cheat, the bracket around the game's save
// loader, the per-frame step, and the "[watch]" log of the game variables the
// rules read.

#include <cstdint>

#include "runtime/function_table.h"

class PS2Runtime;

namespace skorvanhel2 {

inline constexpr uint32_t kSaveLoaderFunction = 0x34B870;
inline constexpr uint32_t kSaveLoaderBytes = 812;
inline constexpr uint32_t kPlayTimeAddress = 0x4C3FD4;
inline constexpr uint32_t kMissionClockAddress = 0x4C37C8;
inline constexpr uint32_t kGaugeAddress = 0x57521C;
// A play time that moves on by more than this in one call is a jump.
inline constexpr uint32_t kPlayTimeStep = 30;

struct WatchedVariable {
  const char* name;
  uint32_t address;
  uint32_t size;     // bytes of one element: 1, 2, 4 or 16 (a name)
  uint32_t count;
  uint32_t stride;
  int32_t minLevel;  // the watch level a change needs to be printed
  uint32_t columns;  // not 0: the index printed as row and column
};
extern const WatchedVariable kWatchTable[24];

// A tool's switch as the tools read it: set, not empty, not beginning with "0".
bool toolSwitchOn(const char* name);

void onSaveLoader(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void logWatchedVariables(const uint8_t* rdram, uint64_t frame);

}  // namespace skorvanhel2

namespace skorvanhel2::testing {
// Forgets the watch level, the start, the bracket and the watch log's memory.
void resetAchievementHooks();
bool saveLoadBracketOpen();
}  // namespace skorvanhel2::testing

/*
 * Connects the running game to the achievement rules and logs changes in the game's variables. The
 * install starts the rules and puts onSaveLoader in front of the game's own loader, which that
 * hook still calls. Once per frame stepAchievements first logs, then marks cheating, then has the
 * rules evaluated. The log compares main memory with a copy kept from the previous call. The state
 * is plain file-scope variables without a lock, so the install must be finished before the game
 * thread starts.
 */
#include "gamemodule/achievement_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gamemodule/achievements.h"
#include "gamemodule/game_attach.h"
#include "gamemodule/game_features.h"
#include "gamemodule/game_module.h"
#include "gamemodule/game_steps.h"
#include "runtime/host_control.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"

namespace skorvanhel2 {

// Element k of a row lies at address + k * stride. In the first row element 20 is at 0x57918C + 40
// = 0x5791B4 and, with 6 columns, prints as [3][2]. A stride larger than the size skips the bytes
// between elements, as in the two rows with stride 12. The shadow copy is laid out in this order.
const WatchedVariable kWatchTable[24] = {
    {"step", 0x57918C, 2, 114, 2, 1, 6},
    {"route", 0x5792B4, 2, 19, 2, 1, 0},
    {"chapter", 0x5792DA, 1, 1, 1, 1, 0},
    {"endings", 0x5792F0, 4, 1, 4, 1, 0},
    {"shown chapter", 0x5792F8, 4, 1, 4, 1, 0},
    {"chapter script", 0x5792FC, 4, 1, 4, 1, 0},
    {"verse label", 0x579300, 4, 2, 4, 1, 0},
    {"party", 0x57903C, 4, 1, 4, 1, 0},
    {"weapon given", 0x57904C, 1, 71, 1, 1, 0},
    {"place", 0x579270, 1, 29, 1, 1, 0},
    {"game state", 0x4C37A4, 4, 1, 4, 1, 0},
    {"mission kills", 0x4C37AC, 4, 1, 4, 2, 0},
    {"mission money", 0x4C37C4, 4, 1, 4, 1, 0},
    {"most health", 0x4C3B24, 4, 5, 4, 1, 0},
    {"level", 0x4C3B74, 4, 5, 4, 1, 0},
    {"3b9c", 0x4C3B9C, 2, 1, 2, 1, 0},
    {"weapons owned", 0x4C3BA4, 4, 1, 4, 1, 0},
    {"weapon owned", 0x4C3BA8, 4, 71, 12, 1, 0},
    {"weapon level", 0x4C3BB0, 4, 71, 12, 1, 0},
    {"weapon in hand", 0x4C3F0C, 4, 1, 4, 1, 0},
    {"money", 0x4C3F34, 4, 1, 4, 1, 0},
    {"kills", 0x4C3FD8, 4, 1, 4, 1, 0},
    {"chapter script name", 0x565D6C, 16, 1, 16, 1, 0},
    {"mission", 0x565D94, 16, 1, 16, 1, 0},
};

namespace {

// Keeps the low 25 bits, so any address falls inside 32 MB: 0x2057918C reads the same place as
// 0x57918C.
constexpr uint32_t kRdramMask = 0x1FFFFFF;
constexpr double kFramesPerSecond = 59.94;

// Game thread (the install on the main thread before it starts).
int watchLevel = 0;
bool achievementsRunning = false;
// Pairs each beginSaveLoad with one endSaveLoad, even when the loader is entered several times for
// one load.
bool bracketOpen = false;
// The game's own loader. onSaveLoader calls it unconditionally, so it has to be set before the
// game can reach the hook.
GuestFunction keptSaveLoader = nullptr;

struct WatchMemory {
  std::vector<uint8_t> shadow;
  bool primed = false;
  uint32_t playTime = 0;
  uint32_t missionClock = 0;
  float gauge = 0.0f;
};
WatchMemory& watchMemory() {
  static WatchMemory memory;
  return memory;
}

// Counts the bytes compared, not the gaps: 71 elements of 4 bytes with stride 12 take 284 bytes
// here.
size_t watchBytes() {
  size_t total = 0;
  for (const WatchedVariable& row : kWatchTable) total += size_t(row.count) * row.size;
  return total;
}

uint32_t read32(const uint8_t* rdram, uint32_t address) {
  uint32_t v;
  std::memcpy(&v, rdram + (address & kRdramMask), 4);
  return v;
}

// Builds the value from the last byte down: the bytes 34 12 give 0x1234.
uint32_t littleEndian(const uint8_t* bytes, uint32_t size) {
  uint32_t v = 0;
  for (uint32_t i = size; i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

// Stops at the first byte that is not printable ASCII, or after 16, as a name filling its whole
// field has no terminator.
std::string nameText(const uint8_t* bytes) {
  std::string text;
  for (int i = 0; i < 16 && bytes[i] >= 32 && bytes[i] <= 126; ++i) text += static_cast<char>(bytes[i]);
  return text;
}

// Unlike toolSwitchOn, this also accepts "0".
bool setAndNotEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

// Only the first character decides, so "off" and "false" both count as on.
bool toolSwitchOn(const char* name) {
  const char* value = std::getenv(name);
  return value && *value && *value != '0';
}

void installAchievementHooks(PS2Runtime& runtime) {
  // Read before the early return below, so the log works in a run without achievements too.
  if (const char* level = std::getenv("SKORVANHEL2_ACHIEVEMENT_WATCH")) watchLevel = std::atoi(level);
  achievementsRunning =
      zant::achievements::start(achievementDefinitions().c_str(), "skorvanhel2", achievementVersion().c_str());
  if (!achievementsRunning) return;
  // Comes after the start so that setCasual logs its line, and before the first frame so that no
  // unlock escapes the mark.
  if (toolSwitchOn("SKORVANHEL2_BOT") || toolSwitchOn("SKORVANHEL2_BOT_HEALTH") || setAndNotEmpty("SKORVANHEL2_POKE") ||
      zant::settings::padScriptEnabled())
    zant::achievements::setCasual("test");
  const char* loads = std::getenv("SKORVANHEL2_ACHIEVEMENT_LOADS");
  if (loads && loads[0] == '0') {
    std::fprintf(stderr, "[achievements] SKORVANHEL2_ACHIEVEMENT_LOADS=0: a save's load is not heard\n");
    return;
  }
  if (GuestFunction kept = hookIfPresent(runtime, kSaveLoaderFunction, &onSaveLoader)) {
    keptSaveLoader = kept;
  } else {
    std::fprintf(stderr, "[achievements] the game has no function at 0x%08X: a loaded save is told from play by the rules alone\n",
                 kSaveLoaderFunction);
  }
}

void onSaveLoader(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // The loader can yield and be entered again further in. Only a pc at its first address is a new
  // call, where the arguments are still in their registers.
  if (ctx->pc == kSaveLoaderFunction) {
    // Register 5 carries the second argument in the MIPS calling convention; register 2, read at
    // the end, carries the result.
    const uint32_t part = readGpr32(ctx, 5);
    if (watchLevel > 0)
      std::fprintf(stderr, "[watch] t=%.2fs the save's loader, part %u\n", runtime ? emulatedSeconds(*runtime) : 0.0,
                   part);
    if (part != 0 && !bracketOpen) {
      bracketOpen = true;
      zant::achievements::beginSaveLoad();
    }
  }
  keptSaveLoader(rdram, ctx, runtime);
  if (!bracketOpen) return;
  // The subtraction is unsigned, so a pc below the loader wraps to a huge number and one
  // comparison checks both ends. With 812 bytes, 0x34B870 to 0x34BB9B count as inside.
  if (ctx->pc - kSaveLoaderFunction < kSaveLoaderBytes) return;  // yielded inside: it comes back
  bracketOpen = false;
  // Only a result of 1 makes the rules start over; with any other the bracket just closes.
  zant::achievements::endSaveLoad(readGpr32(ctx, 2) == 1);
}

void stepAchievements(uint8_t* rdram, uint64_t frame) {
  if (watchLevel > 0) logWatchedVariables(rdram, frame);
  if (!achievementsRunning) return;
  // Before the evaluation, so an unlock in this very frame is already casual. Repeating it each
  // frame is cheap, as setCasual returns early once a reason is set.
  if (isInfiniteHealthOn()) zant::achievements::setCasual("cheats");
  zant::achievements::onVerticalBlank(rdram, frame, nullptr);
}

void logWatchedVariables(const uint8_t* rdram, uint64_t frame) {
  WatchMemory& memory = watchMemory();
  const double t = static_cast<double>(frame) / kFramesPerSecond;
  // The first call only fills the shadow. Printing then would report every variable that is not
  // zero as a change.
  const bool mayPrint = memory.shadow.size() == watchBytes();
  if (!mayPrint) memory.shadow.assign(watchBytes(), 0);
  uint8_t* shadow = memory.shadow.data();
  for (const WatchedVariable& row : kWatchTable) {
    // The shadow pointer moves in the loop header, so the continue for an unchanged element still
    // advances it.
    for (uint32_t k = 0; k < row.count; ++k, shadow += row.size) {
      const uint32_t base = (row.address + k * row.stride) & kRdramMask;
      const uint8_t* now = rdram + base;
      if (std::memcmp(now, shadow, row.size) == 0) continue;
      if (mayPrint && watchLevel >= row.minLevel) {
        if (row.size == 16) {
          std::fprintf(stderr, "[watch] t=%.2fs %s \"%s\" -> \"%s\"\n", t, row.name, nameText(shadow).c_str(),
                       nameText(now).c_str());
        } else {
          char index[32] = "";
          if (row.columns) std::snprintf(index, sizeof index, "[%u][%u]", k / row.columns, k % row.columns);
          else if (row.count > 1) std::snprintf(index, sizeof index, "[%u]", k);
          const uint32_t before = littleEndian(shadow, row.size);
          const uint32_t after = littleEndian(now, row.size);
          std::fprintf(stderr, "[watch] t=%.2fs %s%s %u -> %u (0x%X)\n", t, row.name, index, before, after, after);
        }
      }
      // Copied even when the level kept the change from being printed.
      std::memcpy(shadow, now, row.size);
    }
  }
  const uint32_t playTime = read32(rdram, kPlayTimeAddress);
  const uint32_t missionClock = read32(rdram, kMissionClockAddress);
  float gauge;
  std::memcpy(&gauge, rdram + (kGaugeAddress & kRdramMask), 4);
  if (memory.primed) {
    // Normal progress stays silent: from 1000, 1030 prints nothing, while 1031 or 999 does. The
    // test for a smaller value comes first, so the subtraction cannot wrap.
    if (playTime < memory.playTime || playTime - memory.playTime > kPlayTimeStep)
      std::fprintf(stderr, "[watch] t=%.2fs play time %u -> %u\n", t, memory.playTime, playTime);
    if (watchLevel >= 2 && missionClock < memory.missionClock)
      std::fprintf(stderr, "[watch] t=%.2fs mission clock %u -> %u\n", t, memory.missionClock, missionClock);
    if (watchLevel >= 2 && gauge < memory.gauge)
      std::fprintf(stderr, "[watch] t=%.2fs gauge %.2f -> %.2f\n", t, memory.gauge, gauge);
  }
  memory.playTime = playTime;
  memory.missionClock = missionClock;
  memory.gauge = gauge;
  memory.primed = true;
}

}  // namespace skorvanhel2

namespace skorvanhel2::testing {
void resetAchievementHooks() {
  watchLevel = 0;
  achievementsRunning = false;
  bracketOpen = false;
  keptSaveLoader = nullptr;
  // An empty shadow makes the next log call a silent first one again.
  watchMemory() = WatchMemory();
}
bool saveLoadBracketOpen() { return bracketOpen; }
}  // namespace skorvanhel2::testing

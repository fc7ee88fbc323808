#pragma once

// The game override registry: records that name a boot file (and optionally
// its entry point and CRC-32) and a function that attaches game-specific code
// to the runtime. The boot executable's loader applies the matching ones once
// the executable is in guest memory, before any guest code runs.

#include <cstdint>
#include <string>
#include <vector>

class PS2Runtime;

struct GameOverrideDescriptor {
  const char* name = nullptr;          // null or empty: "unnamed" in the log
  const char* bootFileName = nullptr;  // null or empty: any file; else compared ignoring ASCII case
  uint32_t entryPoint = 0;             // 0: any
  uint32_t crc = 0;                    // CRC-32 of the whole file; 0: any
  void (*apply)(PS2Runtime& runtime) = nullptr;  // required
};

namespace game_overrides {

// Adds a copy at the end of the registry. One without an apply function is
// refused with "[game_overrides] ignoring descriptor with null apply
// callback." on standard error.
void registerDescriptor(const GameOverrideDescriptor& descriptor);

// A copy of the registry in registration order.
std::vector<GameOverrideDescriptor> registry();

// Applies, in registration order, every descriptor whose boot file name,
// entry point and CRC match the loaded executable (a non-zero CRC needs a
// known one), each after the runtime-log line
// "[game_overrides] applying '<name>'"; then, when any was applied,
// "[game_overrides] applied <count> matching override(s).". The registry is
// copied first: descriptors registered by an apply function are not seen.
// Exceptions of apply functions are not caught. Returns the count applied.
int applyMatching(PS2Runtime& runtime, const std::string& elfPath, uint32_t entryPoint, uint32_t crc,
                  bool crcKnown);

// Registers a descriptor while the program starts (a namespace-scope object).
struct Registration {
  explicit Registration(const GameOverrideDescriptor& descriptor) { registerDescriptor(descriptor); }
};

}  // namespace game_overrides

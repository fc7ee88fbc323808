#pragma once

#include <cstdint>

class PS2Runtime;

// State of the in-game debug panel; the boot callback keeps it on its stack
// and hands it to the runtime's host hooks as their user data.
struct DebugPanel {
  bool initialised = false;
  bool open = true;
  bool showRegisters = true;
  uint32_t memoryAddress = 0x100000;
  uint32_t memoryBytes = 256;

  static void init(DebugPanel* state);
  static void draw(DebugPanel* state, PS2Runtime* runtime);
  static void shutdown(DebugPanel* state);
};

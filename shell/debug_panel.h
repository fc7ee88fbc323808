#pragma once

// The overlay host and the "Runtime Debugger" window. The boot callback keeps
// the one DebugPanel on its stack and hands it to the runtime's host hooks as
// their user data; init, draw and shutdown run on the main thread at the end
// of the runtime's set-up, once per host frame and when the run loop ends.

#include <cstdint>
#include <filesystem>

class PS2Runtime;
struct GsContextRegs;

struct DebugPanel {
  bool initialised = false;  // the overlay's ImGui set-up has run
  bool open = true;          // the "Runtime Debugger" window is shown
  bool showRegisters = true;
  uint32_t memoryAddress = 0x100000;
  uint32_t memoryBytes = 256;  // kept within 16..4096

  static void init(DebugPanel* state);
  static void draw(DebugPanel* state, PS2Runtime* runtime);
  static void shutdown(DebugPanel* state);

  // The window's tabs, one function each, called once per frame while its tab
  // is selected (shell/debug_views_*.cpp; library zant_shell_debug_views).
  static void drawCpuTab(PS2Runtime& runtime, bool showRegisters);
  static void drawThreadsTab(PS2Runtime& runtime);
  static void drawKernelTab(PS2Runtime& runtime);
  static void drawIopSifTab(PS2Runtime& runtime);
  static void drawRpcHistoryTab(PS2Runtime& runtime);
  static void drawPadTab();
  static void drawFileCdTab(PS2Runtime& runtime);
  static void drawGsTab(PS2Runtime& runtime);
  static void drawDmaIoTab(PS2Runtime& runtime);
  static void drawLogsTab();
  static void drawMemoryTab(DebugPanel& panel, PS2Runtime& runtime);

  // Pieces the tabs share.
  static void drawHexDump(uint8_t* rdram, uint32_t start, uint32_t bytes);
  static void drawPathRow(const char* label, const std::filesystem::path& path);
  static void drawGsContext(const char* label, const GsContextRegs& context);
};

namespace zant::overlay::testing {
// What the frame hook did since the process started: ImGui frames begun and
// calls of the menu's picture hook.
struct HostCounts {
  int framesBegun = 0;
  int grabCalls = 0;
};
const HostCounts& hostCounts();
}  // namespace zant::overlay::testing

#pragma once

#include <cstdint>
#include <filesystem>

class PS2Runtime;
struct GsContextRegs;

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

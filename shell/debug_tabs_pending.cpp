// The Runtime Debugger's tab views are not built yet: each tab is an empty
// page until its view lands in place of these.
#include "shell/debug_panel.h"

void DebugPanel::drawCpuTab(PS2Runtime*, bool) {}
void DebugPanel::drawThreadsTab(PS2Runtime*) {}
void DebugPanel::drawKernelTab(PS2Runtime*) {}
void DebugPanel::drawIopSifTab(PS2Runtime*) {}
void DebugPanel::drawRpcHistoryTab(PS2Runtime*) {}
void DebugPanel::drawPadTab() {}
void DebugPanel::drawFileCdTab(PS2Runtime*) {}
void DebugPanel::drawGsTab(PS2Runtime*) {}
void DebugPanel::drawDmaIoTab(PS2Runtime*) {}
void DebugPanel::drawLogsTab() {}
void DebugPanel::drawMemoryTab(DebugPanel&, PS2Runtime*) {}

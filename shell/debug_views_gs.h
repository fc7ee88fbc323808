#pragma once

// The GS tab of the Runtime Debugger and the GS debug dump: the privileged
// registers, the front end's drawing state and both contexts, and its draw
// history with the frame and draw filters. Builders of rows and texts, the
// dump writer, and the drawing.

#include <array>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "gs/gs_types.h"
#include "shell/debug_views.h"

class GsFrontEnd;
class PS2Memory;

namespace zant::debugger {

const char* gsRegisterName(uint8_t reg);
const char* gsPrimitiveName(uint8_t type);
const char* gsRecordKindName(uint8_t kind);
const char* gsGifFormatName(uint8_t format);

// PMODE, SMODE2, DISPFB1, DISPLAY1, DISPFB2, DISPLAY2, BGCOLOR, CSR, IMR,
// BUSDIR, SIGLBLID.
using GsPrivileged = std::array<uint64_t, 11>;
extern const std::array<const char*, 11> gsPrivilegedNames;
GsPrivileged readGsPrivileged(const PS2Memory& memory);
TextRows gsPrivilegedRows(const GsPrivileged& regs);

// The "GS draw state" lines and a context's tree-node lines.
std::vector<std::string> gsDrawStateLines(const GsDebugSnapshot& snapshot);
std::vector<std::string> gsContextLines(const GsContextRegs& context);

// The frame of the newest record, 0 without records.
uint32_t gsLatestFrame(const std::vector<GsDrawRecord>& history);
// Indices into the history (oldest first), newest first, filtered.
std::vector<uint32_t> gsHistoryOrder(const std::vector<GsDrawRecord>& history, bool currentFrameOnly, bool drawsOnly,
                                     uint32_t latestFrame);
std::array<std::string, 16> gsHistoryCells(const GsDrawRecord& record);

void writeGsContextText(std::ostream& out, const char* label, const GsContextRegs& context);
bool dumpGsDebugText(const std::filesystem::path& path, const GsPrivileged& regs, const GsDebugSnapshot& snapshot,
                     const std::vector<GsDrawRecord>& history, bool currentFrameOnly, bool drawsOnly,
                     uint32_t latestFrame, std::string& error);

// The check boxes and the last dump of the GS tab, for the whole process.
struct GsViewState {
  bool currentFrameOnly = false;
  bool drawsOnly = false;
  DumpOutcome dump;
  std::vector<GsDrawRecord> history;  // this frame's copy, kept for its storage
};
GsViewState& gsViewState();

inline constexpr const char* kGsPrivColumns[] = {"Reg", "Hex64", "Dec", "Split"};
inline constexpr const char* kGsHistoryColumns[] = {"Seq",  "Frame", "Tick", "Kind", "Prim", "Ctx",
                                                    "FBP/PSM", "ZBP/PSM", "TEST", "ALPHA", "TEX0", "XY",
                                                    "Z",    "A",     "GIF/REG/XFER", "Present"};
inline constexpr TableSpec kGsPrivTable{"gspriv", kGsPrivColumns};
inline constexpr TableSpec kGsHistoryTable{"gs_history", kGsHistoryColumns};

// The tab's drawing over a front end and the privileged registers.
void drawGsView(GsFrontEnd& gs, const GsPrivileged& regs);

}  // namespace zant::debugger

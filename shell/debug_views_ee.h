#pragma once

// The Emotion Engine tabs of the Runtime Debugger (CPU, Threads, Kernel,
// DMA/IO, Memory) as builders of their rows and texts; the tab functions
// (DebugPanel::draw*Tab) gather the inputs from the runtime and draw what the
// builders give. Nothing here keeps state of its own.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ee/ee_scheduler.h"
#include "shell/debug_views.h"

class PS2Memory;
struct R5900Context;

namespace zant::debugger {

const char* threadStatusName(uint8_t status);
const char* threadWaitName(uint8_t waitKind);

// The running guest thread's pc, ra, sp and gp as the runtime mirrors them.
struct MirrorWords {
  uint32_t pc = 0, ra = 0, sp = 0, gp = 0;
};

// The CPU tab's head: which thread row was chosen and what it shows.
struct CpuHead {
  const EeThreadRow* row = nullptr;  // into the snapshot; null: the mirror words
  uint32_t pc = 0, ra = 0, sp = 0, gp = 0;
  std::string runtimeLine;   // "Runtime: ..."
  std::string executorLine;  // "EE executor: ..."
  std::string threadText;    // "(thread %d: %s/%s)", empty without a row
  std::string clipboardText; // "pc=0x... ra=0x... sp=0x... gp=0x..."
};
// Outside guest code: the running thread's row, else the first row not
// dormant, else the first row; inside guest code, or with no rows: none.
const EeThreadRow* chooseThreadRow(const EeSchedulerSnapshot& snapshot, bool inGuestCode);
CpuHead buildCpuHead(const EeSchedulerSnapshot& snapshot, bool inGuestCode, MirrorWords mirror, bool stopRequested);

// The registers of the main context that the CPU tab shows, copied word by
// word while the game thread may write them.
struct ContextWords {
  uint32_t gpr[32][4] = {};
  uint32_t cop0[32] = {};
};
ContextWords copyContextWords(const R5900Context& context);
TextRows gprRows(const ContextWords& words);
std::string cop0Line(const ContextWords& words);

std::string threadsCountLine(const EeSchedulerSnapshot& snapshot);
std::string threadsCycleLine(const EeSchedulerSnapshot& snapshot);
TextRows threadRows(const EeSchedulerSnapshot& snapshot);
TextRows semaphoreRows(const EeSchedulerSnapshot& snapshot);
TextRows eventFlagRows(const EeSchedulerSnapshot& snapshot);

struct IoRegisterEntry {
  const char* name;
  uint32_t address;
};
extern const std::array<IoRegisterEntry, 21> ioRegisterTable;
// Name, address and value of each row, read without a guest read's effects.
TextRows ioRegisterRows(const PS2Memory& memory);

// The hex dump's rows: the byte count clamped to 16..4096, rows of 16 bytes
// from the start address with its low four bits cleared.
uint32_t clampMemoryBytes(uint32_t bytes);
std::vector<std::string> hexDumpRows(uint8_t* rdram, uint32_t address, uint32_t bytes);

inline constexpr const char* kGprColumns[] = {"Reg", "Lo32", "Hi32[1]", "Hi64[2:3]"};
inline constexpr const char* kThreadColumns[] = {"ID", "Status", "Wait", "WaitId", "PC", "RA", "SP", "Ctx GP",
                                                 "Entry", "Stack", "GP", "Prio", "Wake", "Susp", "Inv"};
inline constexpr const char* kSemaColumns[] = {"ID", "Count", "Max", "Init", "Waiters", "Attr", "Deleted"};
inline constexpr const char* kEventFlagColumns[] = {"ID", "Bits", "Init", "Waiters", "Attr", "Deleted"};
inline constexpr const char* kIoColumns[] = {"Name", "Addr", "Value"};
inline constexpr TableSpec kGprTable{"gpr", kGprColumns};
inline constexpr TableSpec kThreadTable{"threads", kThreadColumns};
inline constexpr TableSpec kSemaTable{"semas", kSemaColumns};
inline constexpr TableSpec kEventFlagTable{"evf", kEventFlagColumns};
inline constexpr TableSpec kIoTable{"ioregs", kIoColumns};

}  // namespace zant::debugger

struct DebugPanel;

namespace zant::debugger {

// The tabs' drawing over gathered inputs (the DebugPanel tab functions gather
// them from the runtime; tests hand in their own).
void drawCpuView(const CpuHead& head, const ContextWords& context, bool showRegisters);
void drawThreadsView(const EeSchedulerSnapshot& snapshot);
void drawKernelView(const EeSchedulerSnapshot& snapshot);
void drawIoView(const TextRows& rows);
void drawMemoryView(DebugPanel& panel, MirrorWords mirror, uint8_t* rdram);

}  // namespace zant::debugger

/*
 * Turns the state of the emulated EE into text and draws it as the CPU, Threads, Kernel, DMA/IO
 * and Memory tabs. The DebugPanel functions at the end gather the runtime's state, the builders in
 * the first half make lines and rows from it without touching ImGui, and the draw functions put
 * those on screen. Scheduler data arrives as a snapshot by value, while registers, program
 * counters and guest memory are read live and may change between two loads.
 */
#include "shell/debug_views_ee.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "ee/ps2_syscalls.h"
#include "platform/unsynchronised.h"
#include "runtime/ps2_memory.h"
#include "runtime/r5900_context.h"

namespace zant::debugger {

namespace {
constexpr const char* kStatusNames[] = {"RUN", "READY", "WAIT", "WAITSUSP", "SUSPEND", "DORMANT"};
constexpr const char* kWaitNames[] = {"NONE", "SLEEP", "SEMA", "EVENT", "VSYNC", "EXTERNAL", "MPEG"};
// The index of "DORMANT" in kStatusNames; chooseThreadRow depends on the two staying in step.
constexpr uint8_t kDormant = 5;
}  // namespace

// The array's order is the status numbering, so 2 gives "WAIT"; a value past the end, such as 6,
// gives "?" instead of reading outside the array.
const char* threadStatusName(uint8_t status) { return status < std::size(kStatusNames) ? kStatusNames[status] : "?"; }
const char* threadWaitName(uint8_t waitKind) { return waitKind < std::size(kWaitNames) ? kWaitNames[waitKind] : "?"; }

// The order here is the order of the rows on screen. The size in the type has to follow the
// entries: one too many does not compile, while one too few leaves a zeroed entry that would still
// become a row.
const std::array<IoRegisterEntry, 21> ioRegisterTable = {{
    {"D_STAT", 0x1000E010},        {"VIF0_STAT", 0x10003800}, {"VIF0_FBRST", 0x10003810},
    {"VIF0_ERR", 0x10003830},      {"VIF1_STAT", 0x10003C00}, {"VIF1_FBRST", 0x10003C10},
    {"VIF1_ERR", 0x10003C30},      {"VIF0_CHCR", 0x10008000}, {"VIF0_MADR", 0x10008010},
    {"VIF0_QWC", 0x10008020},      {"VIF0_TADR", 0x10008030}, {"VIF1_CHCR", 0x10009000},
    {"VIF1_MADR", 0x10009010},     {"VIF1_QWC", 0x10009020},  {"VIF1_TADR", 0x10009030},
    {"GIF_CHCR", 0x1000A000},      {"GIF_MADR", 0x1000A010},  {"GIF_QWC", 0x1000A020},
    {"GIF_TADR", 0x1000A030},      {"IPU_FROM_CHCR", 0x1000B000}, {"IPU_TO_CHCR", 0x1000B400},
}};

// Tries the current thread first, then the first thread that is not dormant, then simply the
// first. Null, while guest code runs or without threads, makes buildCpuHead use the mirror words.
// The result points into the snapshot's own vector, so it is valid only as long as that snapshot
// lives unchanged.
const EeThreadRow* chooseThreadRow(const EeSchedulerSnapshot& snapshot, bool inGuestCode) {
  if (inGuestCode || snapshot.threads.empty()) return nullptr;
  for (const EeThreadRow& row : snapshot.threads)
    if (row.id == snapshot.currentThreadId) return &row;
  for (const EeThreadRow& row : snapshot.threads)
    if (row.status != kDormant) return &row;
  return &snapshot.threads.front();
}

// The four registers come either all from the chosen thread's row or all from the mirror, never
// mixed. head.row keeps pointing into the snapshot, so the caller must hold the snapshot until the
// head has been drawn. threadText is filled only when there is a row.
CpuHead buildCpuHead(const EeSchedulerSnapshot& snapshot, bool inGuestCode, MirrorWords mirror, bool stopRequested) {
  CpuHead head;
  head.row = chooseThreadRow(snapshot, inGuestCode);
  if (head.row) {
    head.pc = head.row->pc;
    head.ra = head.row->ra;
    head.sp = head.row->sp;
    head.gp = head.row->gp;
    head.threadText = format("(thread %d: %s/%s)", head.row->id, threadStatusName(head.row->status),
                             threadWaitName(head.row->waitKind));
  } else {
    head.pc = mirror.pc;
    head.ra = mirror.ra;
    head.sp = mirror.sp;
    head.gp = mirror.gp;
  }
  head.runtimeLine = format("Runtime: %s", stopRequested ? "stop requested" : "running");
  head.executorLine = format("EE executor: %s", inGuestCode ? "guest" : "scheduler");
  head.clipboardText = format("pc=0x%08X ra=0x%08X sp=0x%08X gp=0x%08X", head.pc, head.ra, head.sp, head.gp);
  return head;
}

// Copies word by word while the guest may be running, so the four lanes of one register can stem
// from different moments. The rows and the COP0 line are then built from this one copy.
ZANT_UNSYNCHRONISED_READER ContextWords copyContextWords(const R5900Context& context) {
  using zant::unsynchronised::loadWord;
  ContextWords words;
  for (int r = 0; r < 32; ++r)
    for (int lane = 0; lane < 4; ++lane) words.gpr[r][lane] = loadWord(context.r[r].u32[lane]);
  for (int n = 0; n < 32; ++n) words.cop0[n] = loadWord(context.cop0[n]);
  return words;
}

TextRows gprRows(const ContextWords& words) {
  TextRows rows;
  rows.reserve(32);
  for (int r = 0; r < 32; ++r) {
    const uint32_t* w = words.gpr[r];
    // Lanes 0 and 1 get a column each; the upper 64 bits share one, high word first. Lanes {1, 2,
    // 3, 4} read 0x00000001, 0x00000002 and 0x00000004_00000003.
    rows.push_back({format("r%d", r), format("0x%08X", w[0]), format("0x%08X", w[1]),
                    format("0x%08X_%08X", w[3], w[2])});
  }
  return rows;
}

std::string cop0Line(const ContextWords& words) {
  const uint32_t* c = words.cop0;
  // The indices are the MIPS COP0 register numbers, listed in reading order and not in numeric
  // order.
  return format("Status=0x%08X Cause=0x%08X EPC=0x%08X Count=0x%08X Compare=0x%08X BadVAddr=0x%08X", c[12], c[13],
                c[14], c[9], c[11], c[8]);
}

std::string threadsCountLine(const EeSchedulerSnapshot& snapshot) {
  return format("Threads: %zu running=%d", snapshot.threads.size(), snapshot.currentThreadId);
}

std::string threadsCycleLine(const EeSchedulerSnapshot& snapshot) {
  return format("EE cycle: %llu  slice end: %llu  next event: %llu", static_cast<unsigned long long>(snapshot.cycles),
                static_cast<unsigned long long>(snapshot.sliceEnd),
                static_cast<unsigned long long>(snapshot.nextDeadline));
}

// The cells are matched to the columns of kThreadTable by position alone, so a cell added or moved
// here needs the same change there.
TextRows threadRows(const EeSchedulerSnapshot& snapshot) {
  TextRows rows;
  rows.reserve(snapshot.threads.size());
  for (const EeThreadRow& t : snapshot.threads) {
    rows.push_back({format("%d", t.id), threadStatusName(t.status), threadWaitName(t.waitKind), format("%d", t.waitId),
                    format("0x%08X", t.pc), format("0x%08X", t.ra), format("0x%08X", t.sp), format("0x%08X", t.gp),
                    format("0x%08X", t.entry), format("0x%08X/%u", t.stack, static_cast<uint32_t>(t.stackSize)),
                    format("0x%08X", t.creationGp), format("%d/%d", t.currentPriority, t.initialPriority),
                    format("%u", static_cast<uint32_t>(t.wakeupCount)), format("%d", t.suspendCount),
                    format("%u", static_cast<uint32_t>(t.invocationDepth))});
  }
  return rows;
}

TextRows semaphoreRows(const EeSchedulerSnapshot& snapshot) {
  TextRows rows;
  for (const EeSemaphoreRow& s : snapshot.semaphores)
    rows.push_back({format("%d", s.id), format("%d", s.count), format("%d", s.maxCount), "-",
                    format("%u", static_cast<uint32_t>(s.waiters)), "-", "0"});
  return rows;
}

TextRows eventFlagRows(const EeSchedulerSnapshot& snapshot) {
  TextRows rows;
  for (const EeEventFlagRow& e : snapshot.eventFlags)
    rows.push_back({format("%d", e.id), format("0x%08X", e.bits), format("0x%08X", e.initBits),
                    format("%u", static_cast<uint32_t>(e.waiters)), format("0x%08X", e.attr), "0"});
  return rows;
}

TextRows ioRegisterRows(const PS2Memory& memory) {
  TextRows rows;
  rows.reserve(ioRegisterTable.size());
  for (const IoRegisterEntry& entry : ioRegisterTable)
    rows.push_back({entry.name, format("0x%08X", entry.address), format("0x%08X", memory.peekIORegister(entry.address))});
  return rows;
}

// Used both for the input field and inside hexDumpRows, so a dump has at least one row and at most
// 256, whoever calls.
uint32_t clampMemoryBytes(uint32_t bytes) { return std::clamp<uint32_t>(bytes, 16, 4096); }

std::vector<std::string> hexDumpRows(uint8_t* rdram, uint32_t address, uint32_t bytes) {
  const uint32_t count = clampMemoryBytes(bytes);
  // Rounds down to a 16-byte row: address 0x100007 starts the dump at 0x100000.
  const uint32_t start = address & ~0xFu;
  std::vector<std::string> rows;
  rows.reserve(count / 16 + 1);
  // A count that is no multiple of 16 still gets a full last row: 20 bytes give offsets 0 and 16,
  // so two rows.
  for (uint32_t offset = 0; offset < count; offset += 16) {
    const uint32_t rowAddress = start + offset;
    // Each row is mapped on its own, so a dump that runs out of valid memory marks only the rows
    // concerned as invalid and goes on with the next.
    const uint8_t* mapped = rdram ? ps2_syscalls::guestSpan(rdram, rowAddress, 16, 16) : nullptr;
    if (!mapped) {
      rows.push_back(format("%08X: <invalid>", rowAddress));
      continue;
    }
    // The hex and the text column are both made from this copy, so they agree even if the game
    // writes to the memory meanwhile.
    uint8_t b[16];
    copyGuestBytes(mapped, b, 16);
    char hex[16 * 3 + 1];
    char text[17];
    for (int i = 0; i < 16; ++i) {
      // Size 4 holds two digits, a space and the terminator, which the next byte's digits
      // overwrite. The last call starts at 45 and ends the string at index 48, the final element
      // of hex.
      std::snprintf(hex + 3 * i, 4, "%02X ", b[i]);
      // Only printable ASCII is shown as itself; control bytes and those from 127 up become a dot.
      text[i] = (b[i] >= 32 && b[i] <= 126) ? static_cast<char>(b[i]) : '.';
    }
    text[16] = '\0';
    rows.push_back(format("%08X: %s |%s|", rowAddress, hex, text));
  }
  return rows;
}

}  // namespace zant::debugger

// ---------------------------------------------------------------------------
// Drawing

#include "runtime/ps2_runtime.h"
#include "shell/debug_panel.h"

namespace zant::debugger {

namespace {
// Each load is atomic but the four are not taken together, so PC and SP may belong to slightly
// different moments.
MirrorWords mirrorWords(const PS2Runtime& runtime) {
  return {runtime.guestPc.load(std::memory_order_relaxed), runtime.guestRa.load(std::memory_order_relaxed),
          runtime.guestSp.load(std::memory_order_relaxed), runtime.guestGp.load(std::memory_order_relaxed)};
}

// Without a scheduler the snapshot is empty: the tables have no rows and the CPU tab shows the
// mirror words.
EeSchedulerSnapshot schedulerSnapshot(const PS2Runtime& runtime) {
  const EeScheduler* scheduler = runtime.eeScheduler();
  return scheduler ? scheduler->snapshot() : EeSchedulerSnapshot{};
}
}  // namespace

void drawCpuView(const CpuHead& head, const ContextWords& context, bool showRegisters) {
  ImGui::TextUnformatted(head.runtimeLine.c_str());
  ImGui::TextUnformatted(head.executorLine.c_str());
  if (head.row) {
    // Puts the thread's text on the executor's line; without a row nothing follows it there.
    ImGui::SameLine();
    disabledText("%s", head.threadText.c_str());
  }
  ImGui::Separator();
  ImGui::Text("%s: 0x%08X", "PC", head.pc);
  ImGui::SameLine();
  ImGui::Text("%s: 0x%08X", "RA", head.ra);
  ImGui::Text("%s: 0x%08X", "SP", head.sp);
  ImGui::SameLine();
  ImGui::Text("%s: 0x%08X", "GP", head.gp);
  if (ImGui::Button("Copy PC/RA/SP/GP")) putOnClipboard(head.clipboardText);
  disabledText("full context snapshot is best-effort while guest is running");
  if (showRegisters) drawTextTable(kGprTable, gprRows(context), TableLook::Plain);
  separatorText("COP0");
  ImGui::TextUnformatted(cop0Line(context).c_str());
}

void drawThreadsView(const EeSchedulerSnapshot& snapshot) {
  ImGui::TextUnformatted(threadsCountLine(snapshot).c_str());
  ImGui::TextUnformatted(threadsCycleLine(snapshot).c_str());
  drawTextTable(kThreadTable, threadRows(snapshot), TableLook::Scrolling, 320.0f);
}

void drawKernelView(const EeSchedulerSnapshot& snapshot) {
  separatorText("Semaphores");
  drawTextTable(kSemaTable, semaphoreRows(snapshot), TableLook::Plain);
  separatorText("Event flags");
  drawTextTable(kEventFlagTable, eventFlagRows(snapshot), TableLook::Plain);
}

void drawIoView(const TextRows& rows) {
  separatorText("DMA/VIF/GIF IO registers");
  drawTextTable(kIoTable, rows, TableLook::Plain);
}

void drawMemoryView(DebugPanel& panel, MirrorWords mirror, uint8_t* rdram) {
  ImGui::InputScalar("Address", ImGuiDataType_U32, &panel.memoryAddress, nullptr, nullptr, "%08X",
                     ImGuiInputTextFlags_CharsHexadecimal);
  // The field edits a copy, and the clamp below brings the stored value into range before the dump
  // uses it: 5 becomes 16 and 5000 becomes 4096.
  uint32_t bytes = panel.memoryBytes;
  if (ImGui::InputScalar("Bytes", ImGuiDataType_U32, &bytes, nullptr, nullptr, "%u")) panel.memoryBytes = bytes;
  panel.memoryBytes = clampMemoryBytes(panel.memoryBytes);
  ImGui::SameLine();
  // The buttons come before the dump, so a click already moves the dump drawn in this same frame.
  if (ImGui::Button("PC")) panel.memoryAddress = mirror.pc;
  ImGui::SameLine();
  if (ImGui::Button("SP")) panel.memoryAddress = mirror.sp;
  ImGui::SameLine();
  if (ImGui::Button("GP")) panel.memoryAddress = mirror.gp;
  ImGui::Separator();
  DebugPanel::drawHexDump(rdram, panel.memoryAddress, panel.memoryBytes);
}

}  // namespace zant::debugger

using namespace zant::debugger;

void DebugPanel::drawCpuTab(PS2Runtime& runtime, bool showRegisters) {
  const EeScheduler* scheduler = runtime.eeScheduler();
  // Read once, so the choice of thread and the executor line rest on the same answer; a missing
  // scheduler counts as not in guest code.
  const bool inGuest = scheduler && scheduler->inGuestCode();
  // Held in a local because head.row points into it until drawCpuView returns.
  const EeSchedulerSnapshot snapshot = schedulerSnapshot(runtime);
  const CpuHead head = buildCpuHead(snapshot, inGuest, mirrorWords(runtime), runtime.isStopRequested());
  drawCpuView(head, copyContextWords(runtime.mainContext), showRegisters);
}

void DebugPanel::drawThreadsTab(PS2Runtime& runtime) { drawThreadsView(schedulerSnapshot(runtime)); }

void DebugPanel::drawKernelTab(PS2Runtime& runtime) { drawKernelView(schedulerSnapshot(runtime)); }

void DebugPanel::drawDmaIoTab(PS2Runtime& runtime) { drawIoView(ioRegisterRows(runtime.memory)); }

void DebugPanel::drawMemoryTab(DebugPanel& panel, PS2Runtime& runtime) {
  drawMemoryView(panel, mirrorWords(runtime), runtime.memory.rdram);
}

// The text of the whole range is built on each call; the clipper only spares ImGui the lines out
// of view.
void DebugPanel::drawHexDump(uint8_t* rdram, uint32_t start, uint32_t bytes) {
  const std::vector<std::string> rows = hexDumpRows(rdram, start, bytes);
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows.size()));
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
      ImGui::TextUnformatted(rows[static_cast<size_t>(i)].c_str());
}

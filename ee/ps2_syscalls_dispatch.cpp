// The system-call dispatcher, guest-installed handlers, the vector table,
// guest address helpers, the write-watch hook and unimplemented-call reports.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "ee/ee_context.h"
#include "ee/ee_scheduler.h"
#include "ee/ps2_sif_commands.h"
#include "ee/ps2_syscalls.h"
#include "runtime/guest_diagnostics.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"

namespace ps2_syscalls {

// ---------------------------------------------------------------------------
// Guest addresses

namespace {

// The scratchpad offset of an address in the scratchpad window, or -1.
inline int64_t scratchpadOffset(uint32_t address) {
  // The subtraction is unsigned, so an address below the window wraps to a huge value and this one
  // comparison checks both ends.
  if (address - kScratchpadWindow < kScratchpadBytes) return address - kScratchpadWindow;
  // The window is also recognised with bit 31 set: 0x80000000 + kScratchpadWindow + 0x10 gives
  // offset 0x10, just as the plain address does.
  if ((address & 0x80000000u) != 0 && (address & 0x7FFFFFFFu) - kScratchpadWindow <= kScratchpadBytes - 1)
    return (address & 0x7FFFFFFFu) - kScratchpadWindow;
  return -1;
}

// The base can be null, so guestPointer and guestSpan test it before they add an offset.
inline uint8_t* scratchpad() { return ps2_runtime::scratchpadBase.load(std::memory_order_acquire); }

// The RDRAM offset of an address outside the scratchpad window (the 32 MiB
// wrap applied); false for the addresses that have none and give the first
// byte of RDRAM.
inline bool rdramOffset(uint32_t address, uint32_t& offset) {
  uint32_t a = address;
  // Two address ranges above 0x1FFFFFFF fold onto physical memory by dropping the top three bits:
  // 0x80100000 and 0x20100000 both become 0x00100000. Other high addresses have no offset.
  if (a > 0x1FFFFFFFu) {
    if ((a >= 0x20000000u && a <= 0x3FFFFFFFu) || (a >= 0x80000000u && a <= 0xBFFFFFFFu))
      a &= 0x1FFFFFFFu;
    else
      return false;
  }
  // The mask works as a wrap because the RDRAM size is a power of two: 0x02000010 becomes offset
  // 0x10.
  offset = a & (kRdramBytes - 1);
  return true;
}

}  // namespace

// Translates one address and checks no length, so a caller that touches more than one byte must
// know that its access stays inside the region. An address without an RDRAM offset gives the first
// byte of RDRAM, not null. Null comes back only when rdram is null or when a scratchpad address is
// used without a scratchpad base.
uint8_t* guestPointer(uint8_t* rdram, uint32_t address) {
  if (!rdram) return nullptr;
  const int64_t sp = scratchpadOffset(address);
  if (sp >= 0) {
    uint8_t* base = scratchpad();
    return base ? base + sp : nullptr;
  }
  uint32_t offset;
  return rdramOffset(address, offset) ? rdram + offset : rdram;
}

// The strict counterpart of guestPointer: the whole range must fit in one region, and nothing
// wraps or falls back to the first byte. Address 0x02000000 with size 4 is refused here, while
// guestPointer maps it to offset 0.
uint8_t* guestSpan(uint8_t* rdram, uint32_t address, uint32_t size, uint32_t alignment) {
  if (!rdram) return nullptr;
  // The mask test needs a power of two for the alignment; 0 and 1 both accept any address.
  if (alignment > 1 && (address & (alignment - 1)) != 0) return nullptr;
  const int64_t sp = scratchpadOffset(address);
  if (sp >= 0) {
    // The size is tested first, because kScratchpadBytes - size would wrap for a larger size and
    // let the range through.
    if (size > kScratchpadBytes || static_cast<uint64_t>(sp) > kScratchpadBytes - size) return nullptr;
    uint8_t* base = scratchpad();
    return base ? base + sp : nullptr;
  }
  uint32_t a = address;
  // Only addresses past the end of RDRAM need folding. Those from 0x02000000 to 0x1FFFFFFF match
  // neither range and are refused.
  if (a >= kRdramBytes) {
    if ((a >= 0x20000000u && a <= 0x3FFFFFFFu) || (a >= 0x80000000u && a <= 0xBFFFFFFFu))
      a &= 0x1FFFFFFFu;
    else
      return nullptr;
  }
  // Size comes first here too, to keep the subtraction from wrapping. Offset 0x01FFFFFC passes
  // with size 4 and fails with size 8.
  if (size > kRdramBytes || a > kRdramBytes - size) return nullptr;
  return rdram + a;
}

// Tells how far a pointer from guestPointer can be advanced before the guest region ends:
// 0x01FFFFF0 gives 16. An address that guestPointer maps to the first byte of RDRAM gives the full
// RDRAM size, so the two functions agree.
uint32_t bytesToRegionEnd(uint32_t address) {
  const int64_t sp = scratchpadOffset(address);
  if (sp >= 0) return kScratchpadBytes - static_cast<uint32_t>(sp);
  uint32_t offset;
  return rdramOffset(address, offset) ? kRdramBytes - offset : kRdramBytes;
}

// A null pointer is paired with length 0, so the length never promises bytes that cannot be
// reached.
GuestRun guestRunSlow(uint8_t* rdram, uint32_t address) {
  uint8_t* p = guestPointer(rdram, address);
  return {p, p ? bytesToRegionEnd(address) : 0};
}

uint8_t* validatedRecord24(uint8_t* rdram, uint32_t address) { return guestSpan(rdram, address, 24, 4); }
uint8_t* validatedWord(uint8_t* rdram, uint32_t address) { return guestSpan(rdram, address, 4, 4); }

// The callers in these files report just before they store, so memory still holds the old bytes
// when the report is made.
void noteGuestWrite(uint8_t*, uint32_t address, uint32_t size, const char* name, const R5900Context* ctx) {
  if (zant::debug::writeTouchesWatch(address, size))
    zant::debug::reportWatchedWrite(address, size, 0, 0, name, ctx);
}

// The runtime's own scheduler is preferred and the process-wide one is the fallback. The guest
// context is bound here, before the caller uses the scheduler; with a null ctx the scheduler is
// returned without binding.
EeScheduler* syncSchedulerContext(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (!runtime) return nullptr;
  EeScheduler* s = runtime->eeScheduler();
  if (!s) s = EeScheduler::processScheduler();
  if (s && ctx) s->bindGuestContext(ctx, rdram);
  return s;
}

// ---------------------------------------------------------------------------
// Small calls served here

void returnZero(uint8_t*, R5900Context* ctx, PS2Runtime*) { ee_context::setResult(*ctx, 0); }

// Without a scheduler the result is 0, whereas the calls that go through schedulerFor throw.
void currentThreadId(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler* s = syncSchedulerContext(rdram, ctx, runtime);
  ee_context::setResult(*ctx, s ? s->currentThreadId() : 0);
}

// Takes the call number in a0 and the handler address in a1. dispatchSyscallOverride looks here
// before the kernel's own table, so an installed handler can replace a built-in call. The result
// is 0 whether or not anything was stored.
void setSyscallHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t n = ctx->r[4].u32[0];
  const uint32_t h = ctx->r[5].u32[0];
  if (runtime) {
    // dispatchSyscallOverride takes the same mutex for its lookup. Holding it to the end of the
    // block keeps the handler map, the guest's table word and lowMemoryWords in step.
    std::lock_guard<std::mutex> lock(runtime->syscallHandlerMutex);
    // A zero address removes the entry, which brings the built-in call back.
    if (h != 0)
      runtime->syscallHandlers[n] = h;
    else
      runtime->syscallHandlers.erase(n);
    const int32_t signedN = static_cast<int32_t>(n);
    // The number is compared as signed because interrupt-context calls are negative and their
    // entries lie below the table base: number -4 is 16 bytes under it. The range check confines
    // the write to the table; numbers outside it are still kept in the map.
    if (rdram && signedN >= kVectorTableLowest && signedN <= kVectorTableHighest) {
      const uint32_t offset = static_cast<uint32_t>(static_cast<int64_t>(kVectorTableBase) + 4 * int64_t{signedN});
      std::memcpy(rdram + offset, &h, 4);
      // lowMemoryWords holds exactly those offsets whose latest stored handler through this call
      // was not zero.
      if (h != 0)
        runtime->lowMemoryWords.insert(offset);
      else
        runtime->lowMemoryWords.erase(offset);
    }
  }
  ee_context::setResult(*ctx, 0);
}

void syscallHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  // The word is read from guest memory, not from the handler map. Number 4 gives 0x80011F90, which
  // is RDRAM offset 0x11F90; the sum wraps at 32 bits, so a negative number reads below the base.
  const uint32_t address = 0x80011F80u + 4u * ctx->r[4].u32[0];
  // Always 4-byte aligned, so the word lies wholly inside RDRAM or the scratchpad.
  const uint8_t* p = guestPointer(rdram, address);
  // Stays 0 when the address has no host memory behind it.
  uint32_t word = 0;
  if (p) std::memcpy(&word, p, 4);
  ee_context::setResult(*ctx, static_cast<int32_t>(word));
}

// ---------------------------------------------------------------------------
// The call-number table

namespace {

// A row's handler: the call number tells the interrupt-context form (< 0).
using KernelEntry = void (*)(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int32_t number);

struct KernelRow {
  int32_t number;
  KernelEntry entry;  // null: not served yet; the caller reports the call as unknown
};

// Adapts an ordinary guest function to KernelEntry. The function is a template argument, so each
// instance is a plain function pointer that fits a constant table. The number is dropped, so rows
// of either sign behave alike.
template <GuestFunction F>
void plain(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int32_t) {
  F(rdram, ctx, runtime);
}

using FlaggedCall = void (*)(uint8_t*, R5900Context*, PS2Runtime*, bool);
// Turns the sign of the number into a flag, so that one function serves both forms: 41 calls
// setThreadPriority with false, -42 with true.
template <FlaggedCall F>
void flagged(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int32_t number) {
  F(rdram, ctx, runtime, number < 0);
}

using ControllerCall = void (*)(uint8_t*, R5900Context*, PS2Runtime*, InterruptController);
// Fixes the controller at compile time, which lets rows 16 and 18 share addInterruptHandler.
template <ControllerCall F, InterruptController C>
void onController(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int32_t) {
  F(rdram, ctx, runtime, C);
}
template <InterruptController C, bool On>
void enabling(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int32_t) {
  setInterruptHandlerEnabled(rdram, ctx, runtime, C, On);
}

// Thread id 0 is refused here before the shared function sees it; row 53 passes the id on without
// this test.
void cancelWakeupsFromInterrupt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int32_t) {
  if (ctx->r[4].u32[0] == 0) return ee_context::setResult(*ctx, kErrorUnknownThread);
  cancelPendingWakeups(rdram, ctx, runtime);
}

void zeroResult(uint8_t*, R5900Context* ctx, PS2Runtime*, int32_t) { ee_context::setResult(*ctx, 0); }
void minusOne(uint8_t*, R5900Context* ctx, PS2Runtime*, int32_t) { ee_context::setResult(*ctx, -1); }
// Leaves v0 as the guest had it, unlike zeroResult and minusOne.
void keepResult(uint8_t*, R5900Context*, PS2Runtime*, int32_t) {}
// No cache is touched; the call serves as the moment to refresh the overlays. Without a runtime it
// still succeeds with 0.
void flushCaches(uint8_t*, R5900Context* ctx, PS2Runtime* runtime, int32_t) {
  if (runtime) runtime->refreshOverlays();
  ee_context::setResult(*ctx, 0);
}

// Every number the kernel knows; any other number (0 among them) is unknown.
constexpr KernelRow kRows[] = {
    // nothing; v0 = 0
    {1, zeroResult}, {97, zeroResult}, {98, zeroResult}, {120, zeroResult}, {133, zeroResult}, {-120, zeroResult},
    // GS output mode
    {2, plain<GsSetCrt>},
    // thread end
    {4, plain<ExitThread>}, {35, plain<ExitThread>},
    // interrupt handlers and causes
    {16, onController<addInterruptHandler, InterruptController::Intc>},
    {17, onController<removeInterruptHandler, InterruptController::Intc>},
    {18, onController<addInterruptHandler, InterruptController::Dmac>},
    {19, onController<removeInterruptHandler, InterruptController::Dmac>},
    {20, plain<enableInterruptCause>}, {-26, plain<enableInterruptCause>},
    {21, plain<disableInterruptCause>}, {-27, plain<disableInterruptCause>},
    {22, plain<enableDmaChannelInterrupt>}, {-28, plain<enableDmaChannelInterrupt>},
    {23, plain<disableDmaChannelInterrupt>}, {-29, plain<disableDmaChannelInterrupt>},
    // alarms
    {24, plain<startAlarm>}, {252, plain<startAlarm>}, {-30, plain<startAlarm>}, {-253, plain<startAlarm>},
    {25, plain<cancelAlarm>}, {254, plain<cancelAlarm>}, {-31, plain<cancelAlarm>}, {-255, plain<cancelAlarm>},
    // threads
    {32, plain<createThread>}, {33, plain<deleteThread>}, {34, plain<startThread>}, {36, plain<exitAndDeleteThread>},
    {37, plain<terminateThread>}, {-38, plain<terminateThread>},
    {41, flagged<setThreadPriority>}, {-42, flagged<setThreadPriority>}, {43, flagged<rotateReadyQueue>},
    {-44, flagged<rotateReadyQueue>}, {45, flagged<releaseWaitingThread>}, {-46, flagged<releaseWaitingThread>},
    {47, plain<currentThreadId>}, {-47, plain<currentThreadId>},
    {48, plain<threadStatus>}, {-49, plain<threadStatus>}, {50, plain<sleepThread>}, {51, flagged<wakeThread>},
    {-52, flagged<wakeThread>},
    {53, plain<cancelPendingWakeups>}, {-54, cancelWakeupsFromInterrupt}, {55, plain<suspendThread>},
    {-56, plain<suspendThread>}, {57, plain<resumeThread>}, {-58, plain<resumeThread>},
    // set-up calls
    {60, plain<setUpMainThread>}, {61, plain<setUpHeap>}, {62, plain<heapEnd>},
    // semaphores
    {64, plain<createSemaphore>}, {65, flagged<deleteSemaphore>}, {-73, flagged<deleteSemaphore>},
    {66, plain<signalSemaphore>}, {-67, plain<signalSemaphoreInInterrupt>}, {68, plain<waitSemaphore>},
    {69, plain<pollSemaphore>}, {-70, plain<pollSemaphore>}, {71, plain<semaphoreStatus>}, {-72, plain<semaphoreStatus>},
    // OSD configuration word
    {74, plain<SetOsdConfigParam>}, {75, plain<GetOsdConfigParam>},
    // event flags
    {80, plain<createEventFlag>}, {81, plain<deleteEventFlag>}, {82, flagged<setEventFlagBits>},
    {-83, flagged<setEventFlagBits>}, {84, plain<clearEventFlagBits>}, {-85, plain<clearEventFlagBits>},
    {86, plain<waitEventFlag>}, {87, plain<pollEventFlag>}, {-88, plain<pollEventFlag>}, {89, plain<eventFlagStatus>},
    {-90, plain<eventFlagStatus>},
    // guest copy, vector entry
    {90, plain<syscallCopy>}, {91, plain<syscallHandler>},
    // handler enables
    {92, enabling<InterruptController::Intc, true>}, {-92, enabling<InterruptController::Intc, true>},
    {93, enabling<InterruptController::Intc, false>}, {-93, enabling<InterruptController::Intc, false>},
    {94, enabling<InterruptController::Dmac, true>}, {-94, enabling<InterruptController::Dmac, true>},
    {95, enabling<InterruptController::Dmac, false>}, {-95, enabling<InterruptController::Dmac, false>},
    // caches
    {100, flushCaches}, {-104, flushCaches},
    // OSD block, GS interrupt mask
    {110, plain<SetOsdConfigParam2>}, {111, plain<GetOsdConfigParam2>}, {112, plain<GsGetIMR>}, {-112, plain<GsGetIMR>},
    {113, plain<GsPutIMR>}, {-113, plain<GsPutIMR>},
    // vertical-blank flags, handler installation
    {115, plain<setVblankFlagAddresses>}, {116, plain<setSyscallHandler>},
    {118, minusOne}, {-118, minusOne},
    // SIF
    {119, plain<startSifDma>}, {-119, plain<startSifDma>}, {121, plain<writeSifRegister>},
    {-121, plain<writeSifRegister>}, {122, plain<readSifRegister>}, {-122, plain<readSifRegister>},
    {124, keepResult}, {-124, keepResult},
    {127, plain<memorySize>}, {130, plain<resetTlbEntries>}, {131, plain<findWordAddress>},
};

// Derived from the array, so a new row needs no count to be kept up to date.
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

// Sorts at compile time, so kRows can stay grouped by subject while findRow gets the ascending
// order that its binary search needs.
constexpr std::array<KernelRow, kRowCount> sortedRows() {
  std::array<KernelRow, kRowCount> rows{};
  for (size_t i = 0; i < kRowCount; ++i) rows[i] = kRows[i];
  std::sort(rows.begin(), rows.end(), [](const KernelRow& a, const KernelRow& b) { return a.number < b.number; });
  return rows;
}

constexpr std::array<KernelRow, kRowCount> kTable = sortedRows();

// Comparing neighbours is enough, because equal numbers stand next to each other once sorted.
constexpr bool numbersUnique() {
  for (size_t i = 1; i < kRowCount; ++i)
    if (kTable[i - 1].number == kTable[i].number) return false;
  return true;
}
// With two rows for one number, findRow would return whichever the sort happened to put first, so
// the build stops instead.
static_assert(numbersUnique(), "a call number appears in two rows");

// lower_bound gives the first row that is not below the number, which need not be equal to it.
// Searching for 3 lands on row 4, and the equality test turns that into null.
const KernelRow* findRow(int32_t number) {
  const auto it = std::lower_bound(kTable.begin(), kTable.end(), number,
                                   [](const KernelRow& r, int32_t n) { return r.number < n; });
  return (it != kTable.end() && it->number == number) ? &*it : nullptr;
}

}  // namespace

// Looks only at the table: a number that has just a guest-installed handler is not known here,
// while a row with a null entry is, although dispatchSyscall returns false for it.
bool knownSyscall(uint32_t number) { return findRow(static_cast<int32_t>(number)) != nullptr; }

// Runs the guest's own handler for a number, if one is installed. Returning false means the call
// has not been dealt with, and dispatchSyscall goes on to the kernel table.
bool dispatchSyscallOverride(uint32_t number, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (!runtime || !ctx) return false;
  uint32_t handler = 0;
  {
    // The lock covers only the copying of the address. It is released before the handler is
    // invoked, since a handler may itself call setSyscallHandler, which takes the same mutex.
    std::lock_guard<std::mutex> lock(runtime->syscallHandlerMutex);
    const auto it = runtime->syscallHandlers.find(number);
    if (it == runtime->syscallHandlers.end()) return false;
    handler = it->second;
  }
  EeScheduler* s = syncSchedulerContext(rdram, ctx, runtime);
  if (!s) return false;
  // While this number's handler is still pending, the call falls through to the table. A handler
  // can thus issue its own number to reach the built-in call without being invoked again.
  if (s->hasPendingInvocation(GuestInvocationKind::SyscallHandler, number)) return false;
  // An installed address with no function behind it uses up the call with -1; the built-in call is
  // not tried.
  if (!PS2Runtime::hasFunction(handler)) {
    ee_context::setResult(*ctx, -1);
    return true;
  }
  GuestInvocation inv;
  inv.kind = GuestInvocationKind::SyscallHandler;
  inv.key = number;
  // The handler starts from a copy of the caller's registers, so it finds the call's arguments in
  // place and its own changes stay out of the caller's context.
  inv.context = *ctx;
  inv.context.pc = handler;
  // Register 29 is the stack pointer: the handler runs on the scheduler's invocation stack and not
  // on the caller's.
  ee_context::setGpr64(inv.context, 29, s->invocationStack());
  // Clears the return address that came along with the copy, which belongs to the caller.
  inv.context.r[31] = Reg128{};
  // Only v0, at its full 128 bits, passes back to the caller; the other registers the handler
  // changed are not copied.
  inv.completion = [](R5900Context& finished, R5900Context& resumed) { resumed.r[2] = finished.r[2]; };
  s->invokeNow(std::move(inv));
}

// Guest handlers go first, so they take precedence over the table. The number is then read as
// signed, 0xFFFFFFDA being -38, and handed to the row, where flagged uses its sign. False means
// that there is no row or that its entry is null.
bool dispatchSyscall(uint32_t number, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (dispatchSyscallOverride(number, rdram, ctx, runtime)) return true;
  const KernelRow* row = findRow(static_cast<int32_t>(number));
  if (!row || !row->entry) return false;
  row->entry(rdram, ctx, runtime, static_cast<int32_t>(number));
  return true;
}

// Relaxed order is enough because the pointer publishes no other data with it.
void bindSyscallDispatcher() { ps2_runtime::syscallDispatcher.store(&dispatchSyscall, std::memory_order_relaxed); }

}  // namespace ps2_syscalls

// ---------------------------------------------------------------------------
// Unimplemented library functions

namespace ps2_stubs {

// The first eight calls under a name print a report and throw. The ninth prints one line saying
// that further reports stop, and from then on the call just returns -1 to the guest.
void warnUnimplemented(const char* name, R5900Context* ctx) {
  static constexpr uint64_t kReportedCalls = 8;
  const std::string n = name ? name : "unknown";
  uint64_t count = 0;
  {
    // The lock covers only the increment, so printing happens outside it. Each call keeps its own
    // count, so exactly one call per name sees the value 9 and prints the last line.
    static std::mutex countMutex;
    static std::unordered_map<std::string, uint64_t> counts;
    std::lock_guard<std::mutex> lock(countMutex);
    count = ++counts[n];
  }
  if (count <= kReportedCalls) {
    const uint32_t pc = ctx ? ctx->pc : 0;
    // Reads as 0 without a context, so the report can be printed in any case.
    auto reg = [ctx](int i) { return ctx ? ctx->r[i].u32[0] : 0u; };
    std::fprintf(stderr,
                 "Warning: Unimplemented PS2 stub called. name=%s PC=0x%x, RA=0x%x, Stub# guess (from $v0)=0x%x\n",
                 n.c_str(), pc, reg(31), reg(2));
    std::fprintf(stderr, "  Args: $a0=0x%x, $a1=0x%x, $a2=0x%x, $a3=0x%x\n", reg(4), reg(5), reg(6), reg(7));
    throw std::runtime_error("Unimplemented PS2 stub called: " + n);
  }
  if (count == kReportedCalls + 1)
    std::fprintf(stderr, "Warning: Further calls to PS2 stub '%s' are suppressed after %u warnings\n", n.c_str(),
                 static_cast<unsigned>(kReportedCalls));
  // Reached only past the limit, since the earlier calls have thrown by now.
  if (ctx) ee_context::setResult(*ctx, -1);
}

// Each of these passes its own name, so each has its own count of eight reports.
void sceDeci2Open(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceDeci2Open", ctx); }
void sceDeci2Close(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceDeci2Close", ctx); }
void sceDeci2ReqSend(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceDeci2ReqSend", ctx); }
void sceDeci2Poll(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceDeci2Poll", ctx); }
void sceDeci2ExRecv(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceDeci2ExRecv", ctx); }
void sceDeci2ExSend(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceDeci2ExSend", ctx); }
void sceDeci2ExLock(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceDeci2ExLock", ctx); }
void sceDeci2ExUnLock(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceDeci2ExUnLock", ctx); }

}  // namespace ps2_stubs

namespace ps2_stubs {

// Copies in one go when guestRecord yields a pointer, and otherwise translates byte by byte. The
// slow path follows guestPointer's wrap: 4 bytes from 0x01FFFFFE come from offsets 0x01FFFFFE,
// 0x01FFFFFF, 0 and 1.
bool readGuestBytes(uint8_t* rdram, uint32_t address, uint32_t size, uint8_t* out) {
  if (const uint8_t* span = guestRecord(rdram, address, size)) {
    std::memcpy(out, span, size);
    return true;
  }
  for (uint32_t i = 0; i < size; ++i) {
    const uint8_t* p = ps2_syscalls::guestPointer(rdram, address + i);
    // On failure the bytes before this one are already in out, so the caller must not use the
    // buffer after false.
    if (!p) return false;
    out[i] = *p;
  }
  return true;
}

// Mirrors readGuestBytes for writing, with the same wrap on the slow path. The write watch is not
// consulted here.
bool writeGuestRecord(uint8_t* rdram, uint32_t address, const void* bytes, uint32_t size) {
  const auto* in = static_cast<const uint8_t*>(bytes);
  if (uint8_t* span = guestRecord(rdram, address, size)) {
    std::memcpy(span, in, size);
    return true;
  }
  for (uint32_t i = 0; i < size; ++i) {
    uint8_t* p = ps2_syscalls::guestPointer(rdram, address + i);
    // The bytes already stored stay in guest memory when a later one fails.
    if (!p) return false;
    *p = in[i];
  }
  return true;
}

}  // namespace ps2_stubs

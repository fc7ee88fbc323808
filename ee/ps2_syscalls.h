#pragma once

// The EE kernel's system calls: the dispatcher with its call-number table,
// guest-installed call handlers and the guest-visible vector table, the guest
// address helpers every kernel call and library stub uses, the write-watch
// hook of stubs that write guest memory, and the report of library functions
// without an implementation.
//
// A kernel call takes (rdram, ctx, runtime), reads its arguments from the low
// 32 bits of a0..a3 and writes its result to v0 as a whole 128-bit register.
// A negative call number is the interrupt-context form of the same call.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;
class EeScheduler;

namespace ps2_syscalls {

// Kernel error codes (negative v0).
inline constexpr int32_t kErrorBadAddress = -1;
inline constexpr int32_t kErrorIllegalWaitMode = -405;
inline constexpr int32_t kErrorUnknownThread = -406;
inline constexpr int32_t kErrorUnknownSemaphore = -408;
inline constexpr int32_t kErrorUnknownEventFlag = -409;
inline constexpr int32_t kErrorReleasedWait = -418;
inline constexpr int32_t kErrorSemaphoreZero = -419;
inline constexpr int32_t kErrorSemaphoreFull = -420;
inline constexpr int32_t kErrorEventFlagCondition = -421;
inline constexpr int32_t kErrorEventFlagMultipleWaiters = -422;
inline constexpr int32_t kErrorEventFlagZeroPattern = -423;
inline constexpr int32_t kErrorDeletedWhileWaiting = -425;

// The guest-visible syscall vector table in RDRAM: word n at 0x11F80 + 4 n.
inline constexpr uint32_t kVectorTableBase = 0x11F80;
inline constexpr int32_t kVectorTableLowest = -18400;
inline constexpr int32_t kVectorTableHighest = 112671;

inline constexpr uint32_t kScratchpadWindow = 0x70000000;
inline constexpr uint32_t kScratchpadBytes = 0x4000;
inline constexpr uint32_t kRdramBytes = 0x2000000;

// Guest address to host pointer into RDRAM (repeated every 32 MiB; KSEG0,
// KSEG1 and the 0x20000000 mirror reduced to 29 bits) or the scratchpad
// window; other high addresses give the start of RDRAM. It carries no
// length: prefer guestSpan wherever the size is known.
uint8_t* guestPointer(uint8_t* rdram, uint32_t address);

// A host pointer to `size` bytes at guest address `address` when the whole
// range lies inside the scratchpad window or inside RDRAM (below 0x2000000,
// or in the 0x20000000 / KSEG0 / KSEG1 mirrors reduced to 29 bits) and the
// address is a multiple of `alignment` (a power of two); null otherwise
// (also with no RDRAM, or in the scratchpad window with no scratchpad).
uint8_t* guestSpan(uint8_t* rdram, uint32_t address, uint32_t size, uint32_t alignment = 4);

// The bytes from a guest address to the end of the region it translates
// into: 0x4000 - offset in the scratchpad window, 0x2000000 - offset (after
// the 32 MiB wrap) in RDRAM, 0x2000000 for the addresses that give the start
// of RDRAM. A range of that many bytes from guestPointer stays inside its
// buffer.
uint32_t bytesToRegionEnd(uint32_t address);

// guestPointer and bytesToRegionEnd of one address at once: the host
// pointer (null when there is none) and the bytes up to its region's end
// (0 with no pointer). Plain and KSEG0 RDRAM addresses are answered inline.
struct GuestRun {
  uint8_t* pointer;
  uint32_t room;
};
GuestRun guestRunSlow(uint8_t* rdram, uint32_t address);
inline GuestRun guestRun(uint8_t* rdram, uint32_t address) {
  if (rdram) [[likely]] {
    if (address < kRdramBytes) return {rdram + address, kRdramBytes - address};
    if (address - 0x80000000u < kRdramBytes) return {rdram + (address - 0x80000000u), kRdramBytes - (address - 0x80000000u)};
  }
  return guestRunSlow(rdram, address);
}

// The checked ranges of the kernel's records: 24 bytes and one word, 4-byte
// aligned, wholly inside the scratchpad or RDRAM.
uint8_t* validatedRecord24(uint8_t* rdram, uint32_t address);
uint8_t* validatedWord(uint8_t* rdram, uint32_t address);

// Reports a write a stub makes into guest memory to the write watch (when
// the watch is armed and the range touches it). Call it before the write.
void noteGuestWrite(uint8_t* rdram, uint32_t address, uint32_t size, const char* name, const R5900Context* ctx);

// Binds the scheduler to the calling context and returns it (null without a
// runtime or without an EE scheduler).
EeScheduler* syncSchedulerContext(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// The system-call entry: true when a guest handler or a built-in call took
// the number; false (context untouched) for an unknown number.
bool dispatchSyscall(uint32_t number, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// The guest handler the game installed for the number, run as an invocation
// on the calling thread; false when there is none (or when the handler is the
// one issuing the number again).
bool dispatchSyscallOverride(uint32_t number, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Whether the built-in table has a row for the number.
bool knownSyscall(uint32_t number);

// Call 116: install (a1 != 0) or remove (a1 = 0) the guest handler of call a0.
void setSyscallHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Call 91: v0 = the vector-table word of call a0.
void syscallHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// A kernel-call-shaped stub: v0 = 0.
void returnZero(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// Call 47 and its interrupt form: v0 = the current thread's id.
void currentThreadId(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// Plugs dispatchSyscall into the runtime's syscall entry.
void bindSyscallDispatcher();

}  // namespace ps2_syscalls

namespace ps2_stubs {

// Guest records of fixed or guest-given size: the host pointer when all
// `size` bytes lie in the region their address translates into (guestSpan),
// null otherwise.
inline uint8_t* guestRecord(uint8_t* rdram, uint32_t address, uint32_t size) {
  return ps2_syscalls::guestSpan(rdram, address, size, 1);
}
// Copies a record between guest memory and a host buffer: through the span
// when it fits, else byte by byte, each address translated afresh (a record
// running past the end of RDRAM goes on at its start). False when a byte
// does not translate.
bool readGuestBytes(uint8_t* rdram, uint32_t address, uint32_t size, uint8_t* out);
bool writeGuestRecord(uint8_t* rdram, uint32_t address, const void* bytes, uint32_t size);

// The report of a library function without an implementation: the first
// eight calls of a name print two lines on standard error and raise a runtime
// fault; the ninth prints a suppression line; from then on v0 = -1.
void warnUnimplemented(const char* name, R5900Context* ctx);

// The debugger-interface stubs: each only reports itself as unimplemented.
void sceDeci2Open(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDeci2Close(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDeci2ReqSend(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDeci2Poll(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDeci2ExRecv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDeci2ExSend(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDeci2ExLock(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDeci2ExUnLock(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace ps2_stubs

namespace ps2_syscalls {

// Thread-call error codes.
inline constexpr int32_t kErrorBadPriority = -403;
inline constexpr int32_t kErrorNoSuchThread = -407;
inline constexpr int32_t kErrorThreadDormant = -413;
inline constexpr int32_t kErrorThreadNotDormant = -414;
inline constexpr int32_t kErrorThreadNotSuspended = -415;
inline constexpr int32_t kErrorThreadNotWaiting = -416;

// Thread calls. `interruptForm` is set for the negative call numbers: such a
// call may mark a switch but never switches at once.
void createThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void deleteThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void startThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
[[noreturn]] void ExitThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
[[noreturn]] void exitAndDeleteThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
[[noreturn]] void exitThreadWithHandlers(int32_t id, R5900Context* ctx, PS2Runtime* runtime, bool deleteThread);
void terminateThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void setThreadPriority(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interruptForm);
void rotateReadyQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interruptForm);
void releaseWaitingThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interruptForm);
void threadStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sleepThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void wakeThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interruptForm);
void cancelPendingWakeups(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void suspendThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void resumeThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace ps2_syscalls

namespace ps2_syscalls {

// Event-flag wait modes.
inline constexpr uint32_t kWaitOr = 0x01;
inline constexpr uint32_t kWaitClearPattern = 0x10;
inline constexpr uint32_t kWaitClearAll = 0x20;
// Event-flag attribute: several threads may wait at once.
inline constexpr uint32_t kEventFlagMultipleWaiters = 0x2;

// Takes a free id from `counter` (1.. 0x7FFFFFFF, wrapping) among the keys
// `inUse` answers for; -1 when none is free.
template <typename InUse>
int32_t allocateKernelId(int32_t& counter, InUse inUse) {
  const int32_t start = counter < 1 ? 1 : counter;
  int32_t id = start;
  while (inUse(id)) {
    id = id == 0x7FFFFFFF ? 1 : id + 1;
    if (id == start) return -1;
  }
  counter = id == 0x7FFFFFFF ? 1 : id + 1;
  return id;
}

// Semaphores and event flags.
void createSemaphore(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void deleteSemaphore(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interruptForm);
void signalSemaphore(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void signalSemaphoreInInterrupt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void waitSemaphore(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void pollSemaphore(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void semaphoreStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void createEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void deleteEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void setEventFlagBits(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interruptForm);
void clearEventFlagBits(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void waitEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void pollEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void eventFlagStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace ps2_syscalls

namespace ps2_syscalls {

// Alarm time: one tick in EE cycles and in host nanoseconds.
inline constexpr uint64_t kAlarmTickCycles = 18875;
inline constexpr int64_t kAlarmTickNs = 64000;

enum class InterruptController : uint8_t { Intc = 0, Dmac = 1 };

// Alarms, interrupt handlers and masks, vertical-blank flags.
void startAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void cancelAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void addInterruptHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, InterruptController controller);
void removeInterruptHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                            InterruptController controller);
void setInterruptHandlerEnabled(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                                InterruptController controller, bool on);
void enableInterruptCause(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void disableInterruptCause(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void enableDmaChannelInterrupt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void disableDmaChannelInterrupt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void setVblankFlagAddresses(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Blocks the caller until the next vertical blank; it then receives `result`
// (the field parity when negative).
[[noreturn]] void waitOnScheduler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int32_t result);

}  // namespace ps2_syscalls

namespace ps2_syscalls {

// Set-up calls, the GS output mode and mask, the OSD configuration.
void GsSetCrt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void GsGetIMR(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void GsPutIMR(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void SetOsdConfigParam(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void GetOsdConfigParam(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void SetOsdConfigParam2(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void GetOsdConfigParam2(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void setUpMainThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void setUpHeap(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void heapEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memorySize(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void syscallCopy(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void resetTlbEntries(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void findWordAddress(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

uint32_t normalizeOsdConfigWord(uint32_t word);
// Loads the defaults (the host's time zone) unless the state is initialised.
void ensureOsdDefaults();
// Back to the state at process start (word and block 0, not initialised).
void clearOsdConfiguration();

}  // namespace ps2_syscalls

namespace ps2_stubs {

// Replacements bound at the game's kernel-call wrappers: each sets pc to ra
// first, then does what its kernel call does (normal or interrupt form).
void setThreadPriority(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void rotateReadyQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void rotateReadyQueueInInterrupt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void wakeThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void wakeThreadInInterrupt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void flushCache(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void deleteSemaphore(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void addInterruptControllerHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void AddDmacHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void removeInterruptControllerHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void removeDmaControllerHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void GsSetCrt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace ps2_stubs

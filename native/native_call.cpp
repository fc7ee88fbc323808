/*
 * Carries out the operations a native body reaches through NativeCall. A live call sends cycles
 * and interrupts to the scheduler and the memory system; in a dry run a NativeCycleBudget in the
 * context counts the cycles and interrupts are dropped. prepareCall must tie a call to its context
 * before a body or footprint function uses it. A charge or checkpoint asks for a leave by
 * returning true, and callGuest reads the epoch and guestThreadState.unwinding to tell a finished
 * callee from one that stopped on the way.
 */
#include "native/native_call.h"

#include <cstring>

#include "native/native_slot.h"
#include "runtime/guest_memory.h"
#include "runtime/guest_thread_state.h"
#include "runtime/ps2_runtime.h"

namespace zant::native {

namespace {

// The DMA channel and controller registers bodies write most: one cached
// pointer per 16 bytes from 0x10008000, for the register generation of the
// memory that filled them (0: none; a clear or another memory moves it).
constexpr uint32_t kCacheBase = 0x10008000;
// 0x700 entries of 16 bytes cover 0x10008000 to 0x1000EFFF.
constexpr uint32_t kCacheEntries = 0x700;
constinit uint32_t* ioCache[kCacheEntries] = {};
constinit uint64_t ioCacheGeneration = 0;

PS2Runtime& runtimeOf(NativeCall* call) { return *call->context->runtime; }
bool live(const NativeCall* call) { return call->context->budget == nullptr; }

uint32_t* ioRegisterOp(NativeCall* call, uint32_t address) {
  PS2Memory& memory = runtimeOf(call).memory;
  const uint32_t rel = address - kCacheBase;
  // An address below the base wraps to a huge unsigned value and fails the same test. 0x1000A000
  // gives rel 0x2000 and entry 0x200.
  if (rel < kCacheEntries * 16 && (rel & 15) == 0) {
    // Has to come before the entry is read, since the pointers held may belong to another memory
    // or to erased registers.
    if (ioCacheGeneration != memory.ioRegisterGeneration()) [[unlikely]] {
      clearIoRegisterCache();
      ioCacheGeneration = memory.ioRegisterGeneration();
    }
    uint32_t*& cached = ioCache[rel >> 4];
    // A null answer leaves the entry empty, so the next call asks the memory again.
    if (cached == nullptr) cached = memory.ioRegister(address);
    return cached;
  }
  return memory.ioRegister(address);
}

bool findIoRegisterOp(NativeCall* call, uint32_t address, uint32_t* value) {
  return runtimeOf(call).memory.storedIORegister(address, *value);
}

// With a limit of 20, charges of 8 bring `consumed` to 8, 16 and 24, and the third returns true;
// the charge that triggers the leave still counts. A budget with `unlimited` set does not stop
// here but in betweenEntriesLimitReached.
bool addCyclesOp(NativeCall* call, uint32_t cycles) {
  if (NativeCycleBudget* budget = call->context->budget) {
    budget->consumed += cycles;
    if (budget->unlimited == 0 && budget->limit != 0 && budget->consumed >= budget->limit) {
      ++budget->yields;
      return true;
    }
    return false;
  }
  const bool leave = runtimeOf(call).scheduler()->shouldYield(cycles);
  if (leave) guestThreadState.unwinding = true;
  return leave;
}

// The context counts in both modes and the memory's counter is raised here only when live, so a
// check can add the two without counting a start twice.
void countDmaStartOp(NativeCall* call) {
  ++call->context->dmaStarts;
  if (live(call)) runtimeOf(call).memory.dmaStarts.fetch_add(1, std::memory_order_relaxed);
}

void raiseDmaInterruptOp(NativeCall* call, uint32_t channel) {
  if (!live(call)) return;
  runtimeOf(call).memory.queueDmaInterrupt(channel);
  runtimeOf(call).drainPendingInterrupts();
}

void countVu0CodeWriteOp(NativeCall* call) {
  ++call->context->vu0CodeWrites;
  if (live(call)) runtimeOf(call).memory.vu0MicrocodeWrites.fetch_add(1, std::memory_order_relaxed);
}

void noteCodeWriteOp(NativeCall* call, uint32_t address, uint32_t length) {
  if (live(call)) runtimeOf(call).memory.markCodeModified(address, length);
}

void declineOp(NativeCall* call, const char* reason) {
  if (NativeSlot* slot = call->context->slot) slot->countDecline(reason);
}

bool callGuestOp(NativeCall* call, uint32_t address, uint32_t kind) {
  return callGuest(*call, address, kind, nullptr);
}

// The scheduler has work that must run before guest code goes on.
bool schedulerHasWork(PS2Runtime& runtime) {
  GuestScheduler* scheduler = runtime.scheduler();
  return scheduler == nullptr || scheduler->hasPendingWork();
}

// The epoch a yield (live) or a dry-run leave moves.
uint64_t epochOf(const NativeCall& call) {
  // A value that moved across a call means the callee left through a yield, whatever pc and sp
  // say.
  const NativeCycleBudget* budget = call.context->budget;
  return budget != nullptr ? budget->yields : schedulerYieldCount;
}

bool betweenEntriesLimitReached(const NativeCycleBudget& budget) {
  return budget.unlimited != 0 && budget.limit != 0 && budget.consumed >= budget.limit;
}

bool isTableFunction(uint32_t pc) { return pc != 0 && (pc & 3) == 0 && PS2Runtime::hasFunction(pc); }

}  // namespace

void clearIoRegisterCache() {
  for (uint32_t*& entry : ioCache) entry = nullptr;
  ioCacheGeneration = 0;
}

// Entries fill from the front, so the first empty one ends the search. Only the pointer is kept,
// so `reason` must outlive the slot; once the table is full, a new reason goes uncounted.
void NativeSlot::countDecline(const char* reason) {
  for (DeclineReason& entry : declineReasons) {
    if (entry.text == nullptr) {
      entry.text = reason;
      entry.count = 1;
      return;
    }
    if (entry.text == reason || std::strcmp(entry.text, reason) == 0) {
      ++entry.count;
      return;
    }
  }
}

// In a dry run only a budget with `unlimited` set can stop at the first test. Otherwise the
// checkpoint costs 8 cycles, and that charge may itself ask for the leave.
bool NativeCall::yield(NativeCall& call) {
  if (NativeCycleBudget* budget = call.context->budget) {
    if (betweenEntriesLimitReached(*budget)) {
      ++budget->yields;
      return true;
    }
  } else if (schedulerHasWork(*call.context->runtime)) {
    guestThreadState.unwinding = true;
    return true;
  }
  guestThreadState.unwinding = false;
  return call.addCycles(&call, 8);
}

bool callGuest(NativeCall& call, uint32_t address, uint32_t kind, GuestFunction function) {
  // True means leave here, the reverse of the other kinds.
  if (kind == kCallCheckpoint) return NativeCall::yield(call);
  NativeCallContext& context = *call.context;
  R5900Context* ctx = context.guest;
  PS2Runtime& runtime = *context.runtime;
  // Set before the charges, so that a leave at one of them has pc at the callee, where the thread
  // must go on.
  ctx->pc = address;
  const uint32_t ra = gpr32(ctx, 31);
  const uint32_t sp = gpr32(ctx, 29);
  if (kind == kCallPlain || kind == kCallThenYield) {
    if (call.addCycles(&call, 8)) return false;
    if (kind == kCallThenYield) {
      call.yieldRequested = true;
      if (NativeCall::yield(call)) return false;
    }
  }
  if (function == nullptr) {
    if (!isTableFunction(address)) {
      guestThreadState.unwinding = true;
      return false;
    }
    function = runtime.lookupFunction(address);
  }
  guestThreadState.unwinding = false;
  const uint64_t epoch = epochOf(call);
  function(call.rdram, ctx, &runtime);
  // A function that ended with pc still at its own entry, without a leave, has returned without
  // setting pc itself.
  if (epochOf(call) == epoch && ctx->pc == address && !guestThreadState.unwinding) ctx->pc = ra;
  bool resumed = false;
  for (;;) {
    if (epochOf(call) != epoch) return false;
    // Both must match: a recursive callee can reach the same return address with a deeper stack.
    if (ctx->pc == ra && gpr32(ctx, 29) == sp) {
      const bool r = resumed || guestThreadState.unwinding;
      guestThreadState.unwinding = false;
      if (!r) return true;
      // The callee came back only after a stop or a second dispatch, so the body's own call must
      // end through the scheduler too.
      call.yieldRequested = true;
      if (kind == kCallPlain) return !NativeCall::yield(call);
      return true;
    }
    if (!isTableFunction(ctx->pc) || runtime.isStopRequested()) {
      guestThreadState.unwinding = true;
      return false;
    }
    if (NativeCycleBudget* budget = context.budget) {
      if (betweenEntriesLimitReached(*budget)) {
        ++budget->yields;
        return false;
      }
    } else if (schedulerHasWork(runtime)) {
      guestThreadState.unwinding = true;
      return false;
    }
    GuestFunction next = runtime.lookupFunction(ctx->pc);
    if (runtime.scheduler()->shouldYield(8)) {
      guestThreadState.unwinding = true;
      return false;
    }
    next(call.rdram, ctx, &runtime);
    resumed = true;
  }
}

void prepareCall(NativeCall& call, NativeCallContext& context) {
  PS2Memory& memory = context.runtime->memory;
  call.rdram = memory.rdram;
  call.scratchpad = memory.scratchpad;
  call.vu0Data = memory.vu0Data;
  call.vu0Code = memory.vu0Code;
  call.vif0State = &memory.vif0Regs;
  call.yieldRequested = false;
  // Only the address is kept, so the context must live as long as the call.
  call.context = &context;
  call.ioRegister = &ioRegisterOp;
  call.findIoRegister = &findIoRegisterOp;
  call.addCycles = &addCyclesOp;
  call.countDmaStart = &countDmaStartOp;
  call.raiseDmaInterrupt = &raiseDmaInterruptOp;
  call.countVu0CodeWrite = &countVu0CodeWriteOp;
  call.noteCodeWrite = &noteCodeWriteOp;
  call.decline = &declineOp;
  call.callGuest = &callGuestOp;
}

}  // namespace zant::native

/*
 * Decides, for each guest call of a replaced function, whether the native body or the recompiled
 * function runs. A trampoline per slot index ties the plain guest signature to its slot; the full
 * path weighs recording, checks and timing, while the fast one takes a prepared call from the pool
 * and falls back to the full one when it cannot. A body that answers false is followed by the
 * recompiled function. runOriginal resumes recompiled code until it is back at its caller or has
 * to go to the scheduler. fillDispatchPool must run before the first fast call.
 */
#include "native/native_dispatch.h"

#include <x86intrin.h>

#include <array>
#include <utility>

#include "native/native_check.h"
#include "native/native_record.h"
#include "runtime/guest_thread_state.h"
#include "runtime/ps2_runtime.h"

namespace zant::native {

namespace {

// A guest function has no parameter for a slot, so the index is a template argument and each slot
// gets its own function.
template <uint32_t I>
void fullTrampoline(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  dispatch(slots[I], rdram, ctx, runtime);
}
template <uint32_t I>
void fastTrampoline(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  dispatchFast(slots[I], rdram, ctx, runtime);
}
template <uint32_t... I>
constexpr std::array<GuestFunction, kSlotCount> fullTable(std::integer_sequence<uint32_t, I...>) {
  return {&fullTrampoline<I>...};
}
template <uint32_t... I>
constexpr std::array<GuestFunction, kSlotCount> fastTable(std::integer_sequence<uint32_t, I...>) {
  return {&fastTrampoline<I>...};
}

uint32_t returnAddress(const R5900Context* ctx) { return gpr32(ctx, 31); }

// What a body's true answer means for the call (step 5 of the fast path).
void endBodyCall(NativeSlot& slot, const R5900Context* ctx, const NativeCall& call, uint32_t ra) {
  // `ra` was read before the body ran, since the body may overwrite register 31. A call that ends
  // elsewhere counts as left at a checkpoint, even if it also asked for a yield.
  if (ctx->pc != ra) {
    ++slot.leftAtCheckpoint;
  } else if (call.yieldRequested) {
    guestThreadState.unwinding = true;
    ++slot.endedThroughScheduler;
  }
}

// Steps 3 to 5 of the fast path, the body timed.
void runPooledTimed(NativeSlot& slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // The caller has already made sure that the depth is below kPoolDepth.
  DispatchPoolEntry& entry = dispatchPool[dispatchPoolDepth];
  entry.context.slot = &slot;
  entry.context.guest = ctx;
  entry.call.yieldRequested = false;
  const uint32_t ra = returnAddress(ctx);
  // Raised before the body starts, so that a fast call nested in it takes the next entry and
  // leaves this one alone.
  ++dispatchPoolDepth;
  bool done;
  {
    // The block ends before a declined call runs as recompiled, so the level is free again by
    // then.
    PoolEntryGuard guard;
    const uint64_t start = readTicks();
    done = slot.callee.body(rdram, ctx, &entry.call);
    slot.bodyTicks += readTicks() - start;
    ++slot.bodyTimed;
  }
  ++slot.bodyCalls;
  if (!done) {
    slot.runDeclined(rdram, ctx, runtime, true);
    return;
  }
  endBodyCall(slot, ctx, entry.call, ra);
}

// Puts the pool depth back to the level taken, however the body's frame ends.
struct PoolLevelGuard {
  explicit PoolLevelGuard(uint32_t taken) : level(taken) {}
  PoolLevelGuard(const PoolLevelGuard&) = delete;
  PoolLevelGuard& operator=(const PoolLevelGuard&) = delete;
  ~PoolLevelGuard() { dispatchPoolDepth = level; }
  uint32_t level;
};

}  // namespace

constinit DispatchSettings dispatchSettings;
constinit NativeSlot slots[kSlotCount] = {};
constinit uint32_t slotsFilled = 0;
constinit bool checkMarker = false;
constinit DispatchPoolEntry dispatchPool[kPoolDepth] = {};
constinit uint32_t dispatchPoolDepth = 0;
constinit CheckCall checkCall = &checkNativeCall;

constinit const std::array<GuestFunction, kSlotCount> fullTrampolines =
    fullTable(std::make_integer_sequence<uint32_t, kSlotCount>{});
constinit const std::array<GuestFunction, kSlotCount> fastTrampolines =
    fastTable(std::make_integer_sequence<uint32_t, kSlotCount>{});

uint64_t readTicks() { return __rdtsc(); }

int NativeSlot::runOriginal(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t returnPc, uint32_t sp) {
  const int result = zant::native::runOriginal(rdram, ctx, runtime, recompiled, returnPc, sp, nullptr, true);
  if (result == kReturnedAfterResume) {
    guestThreadState.unwinding = true;
    ++endedThroughScheduler;
  } else if (result == kHandedBetweenEntries) {
    ++handedBetweenEntries;
  }
  return result;
}

void NativeSlot::runDeclined(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool timed) {
  // Nothing is rolled back here: the recompiled function starts from the state the body left, so a
  // body must decline before it changes anything.
  ++declined;
  ++recompiledCalls;
  if (!timed) {
    recompiled(rdram, ctx, runtime);
    return;
  }
  const uint64_t start = readTicks();
  recompiled(rdram, ctx, runtime);
  recompiledTicks += readTicks() - start;
  ++recompiledTimed;
}

void fillDispatchPool(PS2Runtime& runtime) {
  for (DispatchPoolEntry& entry : dispatchPool) {
    entry.context = NativeCallContext{&runtime, nullptr, nullptr, nullptr, 0, 0};
    prepareCall(entry.call, entry.context);
  }
  dispatchPoolDepth = 0;
}

// The untimed path takes the pool level and gives it back as the depth it
// read: a store of a kept value, not a second read of the word that the
// body's own nested calls moved and put back.
void dispatchFast(NativeSlot& slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t depth = dispatchPoolDepth;
  // With a pool of 8, the ninth nested call finds depth 8 and goes to dispatch, which builds its
  // call on the stack. The test comes before the count below because dispatch does its own
  // counting.
  if (ctx->pc != slot.callee.address || depth == kPoolDepth) [[unlikely]] {
    dispatch(slot, rdram, ctx, runtime);
    return;
  }
  // The mask is a power of two less one: with 15, calls 16, 32 and so on are timed.
  if ((++slot.calls & dispatchSettings.timingMask) == 0) [[unlikely]] {
    dispatchFastTimed(slot, rdram, ctx, runtime);
    return;
  }
  DispatchPoolEntry& entry = dispatchPool[depth];
  entry.context.slot = &slot;
  entry.context.guest = ctx;
  entry.call.yieldRequested = false;
  const uint32_t ra = returnAddress(ctx);
  dispatchPoolDepth = depth + 1;
  bool done;
  {
    PoolLevelGuard guard{depth};
    done = slot.callee.body(rdram, ctx, &entry.call);
  }
  ++slot.bodyCalls;
  if (!done) [[unlikely]] {
    slot.runDeclined(rdram, ctx, runtime, false);
    return;
  }
  endBodyCall(slot, ctx, entry.call, ra);
}

void dispatchFastTimed(NativeSlot& slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  runPooledTimed(slot, rdram, ctx, runtime);
}

void dispatch(NativeSlot& slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // An entry at another pc cannot be taken up by a body that starts at the function's address.
  // Such calls are not counted.
  if (ctx->pc != slot.callee.address || checkMarker) {
    slot.recompiled(rdram, ctx, runtime);
    return;
  }
  ++slot.calls;
  const DispatchSettings& settings = dispatchSettings;
  // True means the call has already run, so going on would execute it twice.
  if (settings.recording && slot.record && recordStep(slot, rdram, ctx, runtime)) return;
  if (slot.enabled) {
    bool bodyPath = settings.mode == kModeOn || slot.forced;
    if (!bodyPath && settings.mode == kModeCheck) {
      // With checkEvery 4 and identityEvery 3, an ordinary slot is checked at calls 4, 8 and 12,
      // an identity slot at 12 and 24, where the turn is 3 and 6.
      const uint64_t turn = slot.calls / settings.checkEvery;
      if (slot.calls % settings.checkEvery == 0 && (!slot.identity || turn % settings.identityEvery == 0)) {
        checkCall(slot, rdram, ctx, runtime);
        return;
      }
    }
    if (bodyPath) {
      NativeCallContext context{runtime, &slot, ctx, nullptr, 0, 0};
      NativeCall call;
      prepareCall(call, context);
      const uint32_t ra = returnAddress(ctx);
      const uint64_t start = readTicks();
      const bool done = slot.callee.body(rdram, ctx, &call);
      slot.bodyTicks += readTicks() - start;
      ++slot.bodyTimed;
      ++slot.bodyCalls;
      if (done) {
        endBodyCall(slot, ctx, call, ra);
        return;
      }
      ++slot.declined;
    }
  }
  ++slot.recompiledCalls;
  if (settings.mode == kModeOn && (slot.calls & settings.timingMask) != 0) {
    slot.recompiled(rdram, ctx, runtime);
    return;
  }
  const uint64_t start = readTicks();
  // Time mode follows the function through its resumes, so the ticks are not just those up to its
  // first exit.
  if (settings.mode == kModeTime)
    slot.runOriginal(rdram, ctx, runtime, gpr32(ctx, 31), gpr32(ctx, 29));
  else
    slot.recompiled(rdram, ctx, runtime);
  slot.recompiledTicks += readTicks() - start;
  ++slot.recompiledTimed;
}

int runOriginal(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, GuestFunction function, uint32_t returnPc,
                uint32_t sp, NativeCycleBudget* budget, bool fixPc) {
  // A dry run counts yields in its budget, a real run in the scheduler's counter.
  const auto epoch = [budget] { return budget != nullptr ? uint64_t{budget->yields} : schedulerYieldCount; };
  const uint64_t noted = epoch();
  const uint32_t entryPc = ctx->pc;
  function(rdram, ctx, runtime);
  // An unchanged pc, with no yield and no unwinding, is taken as a return that did not store its
  // target. Without this the loop below would enter the function again.
  if (fixPc && epoch() == noted && ctx->pc == entryPc && !guestThreadState.unwinding) ctx->pc = returnPc;
  bool resumed = false;
  for (;;) {
    if (epoch() != noted) return kYieldedInside;
    // Both must match: in a recursion the same return address can come up in a deeper frame, where
    // the stack pointer differs.
    if (ctx->pc == returnPc && gpr32(ctx, 29) == sp)
      return resumed || guestThreadState.unwinding ? kReturnedAfterResume : kReturned;
    if (ctx->pc == 0 || (ctx->pc & 3) != 0 || !PS2Runtime::hasFunction(ctx->pc) || runtime->isStopRequested()) {
      guestThreadState.unwinding = true;
      return kHandedBetweenEntries;
    }
    if (budget != nullptr) {
      if (budget->unlimited != 0 && budget->limit != 0 && budget->consumed >= budget->limit) {
        // The raised count makes an enclosing run on the same budget answer kYieldedInside instead
        // of resuming. With a limit of 500, the run stops here once 500 are consumed.
        ++budget->yields;
        return kHandedBetweenEntries;
      }
    } else if (runtime->scheduler() == nullptr || runtime->scheduler()->hasPendingWork()) {
      guestThreadState.unwinding = true;
      return kHandedBetweenEntries;
    }
    GuestFunction next = runtime->lookupFunction(ctx->pc);
    if (runtime->scheduler()->shouldYield(8)) {
      guestThreadState.unwinding = true;
      return kYieldedInside;
    }
    next(rdram, ctx, runtime);
    resumed = true;
  }
}

}  // namespace zant::native

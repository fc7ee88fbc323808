#pragma once

// The dispatch behind every function the native layer took over: the slot
// table, the two trampoline tables bound to it, the pool of prepared calls
// of the fast path, and the run of a recompiled function to its end.

#include <array>
#include <cstdint>

#include "native/native_slot.h"

namespace zant::native {

inline constexpr uint32_t kSlotCount = 256;
inline constexpr uint32_t kPoolDepth = 8;

enum NativeMode : uint32_t { kModeOff = 0, kModeOn = 1, kModeCheck = 2, kModeTime = 3 };

// The settings the dispatch reads on every call; written by configure.
struct DispatchSettings {
  NativeMode mode = kModeOff;
  uint64_t timingMask = 15;    // one call in timingMask + 1 is timed (mode on)
  uint32_t checkEvery = 1;     // check mode: every N-th call is checked
  uint32_t identityEvery = 1;  // check mode: identity slots, every N-th check turn
  bool recording = false;      // a record folder is set
};
extern constinit DispatchSettings dispatchSettings;

extern constinit NativeSlot slots[kSlotCount];
extern constinit uint32_t slotsFilled;

// Set while a body runs on a dry run: every dispatch passes straight to the
// recompiled function.
extern constinit bool checkMarker;

// Index i forwards to dispatch / dispatchFast with slot i.
extern const std::array<GuestFunction, kSlotCount> fullTrampolines;
extern const std::array<GuestFunction, kSlotCount> fastTrampolines;

// One prepared call per nesting level of the fast path.
struct DispatchPoolEntry {
  NativeCallContext context;
  NativeCall call;
};
extern constinit DispatchPoolEntry dispatchPool[kPoolDepth];
extern constinit uint32_t dispatchPoolDepth;
// Fills the pool's calls for `runtime` (depth 0).
void fillDispatchPool(PS2Runtime& runtime);

void dispatch(NativeSlot& slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void dispatchFast(NativeSlot& slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void dispatchFastTimed(NativeSlot& slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// Gives one pool level back.
inline void releasePoolEntry() { --dispatchPoolDepth; }
// Gives the level back however the body's frame ends (a guest thread switch
// unwinds through it with EeDispatcherTransfer).
struct PoolEntryGuard {
  PoolEntryGuard() = default;
  PoolEntryGuard(const PoolEntryGuard&) = delete;
  PoolEntryGuard& operator=(const PoolEntryGuard&) = delete;
  ~PoolEntryGuard() { releasePoolEntry(); }
};

// Results of runOriginal.
enum RunResult : int {
  kReturned = 0,             // returned to its caller directly
  kReturnedAfterResume = 1,  // returned after a resume between entries, or unwinding
  kYieldedInside = 2,        // the thread belongs to the scheduler now
  kHandedBetweenEntries = 3  // stopped between entries, handed to the scheduler
};

// Runs guest code from `function` until it returns to `returnPc` with the
// stack pointer `sp`, resuming it in place between entries.
int runOriginal(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, GuestFunction function, uint32_t returnPc,
                uint32_t sp, NativeCycleBudget* budget, bool fixPc);

// The check of one call against the recompiled function (check mode):
// checkNativeCall (native/native_check.h); tests put their own in its place.
using CheckCall = void (*)(NativeSlot& slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
extern constinit CheckCall checkCall;

// The processor's time-stamp counter.
uint64_t readTicks();

}  // namespace zant::native

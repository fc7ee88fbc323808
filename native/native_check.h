#pragma once

// Check mode: one call of a replaced function runs its body on a dry run
// (guest time still, interrupts held, nested replaced functions as
// recompiled), the machine state is put back, the recompiled function runs
// for real, and what the two produced is compared. The game always goes on
// with the recompiled function's results.

#include <cstdint>

#include "native/native_dispatch.h"
#include "runtime/guest_thread_state.h"

namespace zant::native {

// The dry-run state for the life of the object: the budget installed as the
// scheduler's and `checkMarker` set; both and the thread's unwinding flag
// are put back however the frame ends.
class DryRunScope {
 public:
  explicit DryRunScope(NativeCycleBudget* budget)
      : budget_(nativeCycleBudget), marker_(checkMarker), unwinding_(guestThreadState.unwinding) {
    nativeCycleBudget = budget;
    checkMarker = true;
  }
  ~DryRunScope() {
    nativeCycleBudget = budget_;
    checkMarker = marker_;
    guestThreadState.unwinding = unwinding_;
  }
  DryRunScope(const DryRunScope&) = delete;
  DryRunScope& operator=(const DryRunScope&) = delete;

 private:
  NativeCycleBudget* budget_;
  bool marker_;
  bool unwinding_;
};

// The record's outcome code of a runOriginal result.
uint32_t outcomeCode(int runResult);

// One call under check (what `checkCall` points at).
void checkNativeCall(NativeSlot& slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// The leave tests' generator: x = x * 1664525 + 1013904223, from 2463534242.
uint32_t stepLeaveGenerator();

namespace testing {
void resetLeaveGenerator();
}  // namespace testing

}  // namespace zant::native

#pragma once

// What the guest-code contract asks of the EE thread scheduler, and the
// cycle budget through which the native-replacement checker takes the
// scheduler's place while it runs a body on copied machine state.

#include <cstdint>

struct R5900Context;

// Interrupt controllers of raiseInterrupt.
inline constexpr uint32_t kInterruptControllerIntc = 0;
inline constexpr uint32_t kInterruptControllerDmac = 1;

class GuestScheduler {
 public:
  virtual ~GuestScheduler() = default;

  // Charges `cycles` EE cycles and answers whether generated code must return
  // to the scheduler now.
  virtual bool shouldYield(uint32_t cycles) = 0;
  // Queues interrupt `cause` of `controller` (INTC 0, DMAC 1).
  virtual void raiseInterrupt(uint32_t controller, uint32_t cause) = 0;
  // Vertical blanks so far.
  virtual uint64_t frameCount() const = 0;
  // Sets the shutdown and attention flags and wakes every waiter (the stop
  // request; may be called from another thread).
  virtual void requestShutdown() = 0;
  // The running guest thread's context, or null when none runs.
  virtual R5900Context* currentContext() { return nullptr; }
  // Work that must run before guest code continues (the checkpoints of the
  // native replacements leave when it is there).
  virtual bool hasPendingWork() const { return false; }
  // EE cycles of emulated time so far (the native checker and recorder
  // measure the cycles a run of guest code used with it).
  virtual uint64_t cycleCount() const { return 0; }
};

// The checker's budget: while installed, the scheduler's shouldYield and
// raiseInterrupt only count into it.
struct NativeCycleBudget {
  uint64_t consumed = 0;
  uint64_t limit = 0;  // 0 = none
  uint32_t yields = 0;      // shouldYield answers of true
  uint32_t interrupts = 0;  // interrupts asked for
  uint8_t unlimited = 0;
};

// Null except while the checker runs a body; game thread only.
extern constinit NativeCycleBudget* nativeCycleBudget;

// Incremented by the scheduler on every true answer of shouldYield; the
// native replacements read it to notice scheduler checkpoints.
extern constinit uint64_t schedulerYieldCount;

// The budget's side of shouldYield: false when no budget is installed (the
// scheduler answers itself); otherwise charges max(cycles, 1), sets `answer`
// (limit reached, unless unlimited or without a limit), counts it and
// returns true. Emulated time does not advance.
inline bool chargeNativeCycleBudget(uint32_t cycles, bool& answer) {
  NativeCycleBudget* budget = nativeCycleBudget;
  if (budget == nullptr) return false;
  budget->consumed += cycles > 1 ? cycles : 1;
  answer = budget->unlimited == 0 && budget->limit != 0 && budget->consumed >= budget->limit;
  budget->yields += answer ? 1 : 0;
  return true;
}

// The budget's side of raiseInterrupt: false when no budget is installed;
// otherwise counts the request (nothing is delivered) and returns true.
inline bool countNativeInterrupt() {
  NativeCycleBudget* budget = nativeCycleBudget;
  if (budget == nullptr) return false;
  ++budget->interrupts;
  return true;
}

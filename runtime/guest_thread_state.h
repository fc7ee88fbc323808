#pragma once

// Per-host-thread record of guest calls: the ring of the last call targets,
// the unwinding flag and the detailed call history. Every thread that runs
// guest code keeps its own; it starts all zero and is never reset.

#include <cstdint>

struct CallHistoryEntry {
  uint32_t to;
  uint32_t from;
  uint32_t sp;  // r[29], low 32 bits
  uint32_t ra;  // r[31], low 32 bits
  // 'c' a call was made, 'j' a jump was made (to = target, from = source);
  // 'r' a call returned normally, 'x' a call left elsewhere (to = pc after
  // the call, from = the call's target).
  char kind;
};

struct GuestThreadState {
  static constexpr uint32_t kRingSize = 64;
  static constexpr uint32_t kHistorySize = 4096;

  uint32_t callRing[kRingSize];
  uint32_t ringIndex;  // next slot to write
  bool ringWrapped;    // set once the index has wrapped to 0
  // While set, every guest call in progress on this thread returns false as
  // soon as its callee returns, so generated code unwinds to the scheduler.
  bool unwinding;
  CallHistoryEntry history[kHistorySize];  // written only with the call history on
  uint32_t historyIndex;                   // next entry to write
  uint64_t historyTotal;                   // entries ever written
};

// Constant-initialised: reaching it needs no thread-local init wrapper.
extern thread_local constinit GuestThreadState guestThreadState;

namespace ps2_runtime {

// Records a call target (or looked-up pc) in the calling thread's ring.
inline void pushCallTarget(uint32_t target) {
  GuestThreadState& state = guestThreadState;
  state.callRing[state.ringIndex] = target;
  state.ringIndex = (state.ringIndex + 1) % GuestThreadState::kRingSize;
  if (state.ringIndex == 0) state.ringWrapped = true;
}

}  // namespace ps2_runtime

#pragma once

// One dispatch slot per function the native layer took over: the copy of
// its registration, the recompiled function it stands for, its switches and
// the counters the statistics report prints.

#include <cstdint>
#include <string>

#include "native/native_call.h"

namespace zant::native {

struct MachineState;

// One registration of a native body.
struct NativeCallee {
  uint32_t address;
  const char* role;  // static storage
  NativeBody body;   // null for a recording-only entry
  FootprintFunction footprint;
};

struct DeclineReason {
  const char* text;
  uint64_t count;
};

struct NativeSlot {
  static constexpr uint32_t kDeclineReasons = 12;

  NativeCallee callee;
  GuestFunction recompiled;
  bool enabled;
  bool record;
  bool identity;
  bool forced;
  uint64_t calls;
  uint64_t declined;
  uint64_t leftAtCheckpoint;
  uint64_t checksDone;
  uint64_t recompiledLeft;
  uint64_t notComparable;
  uint64_t leaveTests;
  uint64_t leaveTestsDropped;
  uint64_t droppedBodyStayed;
  uint64_t droppedRestUnfinished;
  uint64_t droppedRecompiledStayed;
  uint64_t deep;
  uint64_t mismatches;
  uint64_t recorded;
  uint64_t endedThroughScheduler;
  uint64_t handedBetweenEntries;
  uint64_t bodyTicks;
  uint64_t recompiledTicks;
  uint64_t bodyTimed;
  uint64_t recompiledTimed;
  uint64_t bodyCalls;
  uint64_t recompiledCalls;
  uint32_t recordedInBurst;
  DeclineReason declineReasons[kDeclineReasons];

  // Counts a decline reason: the entry holding the same text (same pointer
  // or same characters) goes up by one, else the first free entry takes it;
  // with all twelve taken by other texts it is not counted.
  void countDecline(const char* reason);
  // After a decline on the fast path: the recompiled function, timed or not.
  void runDeclined(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool timed);
  // The recompiled function run to its end (no budget, pc fixed), its
  // outcome counted; the result of runOriginal.
  int runOriginal(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t returnPc, uint32_t sp);

  // Check mode's findings (native/machine_state.cpp, native/native_record.cpp).
  // Words of main memory that differ from `mainBefore` outside the
  // footprint's main-memory ranges, reported as written by `who`.
  void checkOutsideFootprint(const char* who, const uint8_t* rdram, const uint8_t* mainBefore,
                             const Footprint& footprint);
  // Counts a mismatch and prints it while within the number shown.
  void reportMismatch(const char* heading, const std::string& text);
  // Writes the mismatch's record while within the number shown.
  void recordMismatch(uint8_t* rdram, const NativeCall& call, const Footprint& footprint, const MachineState& before,
                      const MachineState& after, uint32_t cycles, uint32_t outcome);
};

}  // namespace zant::native

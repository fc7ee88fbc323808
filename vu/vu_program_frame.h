#pragma once

// The frame of a run of precompiled VU1 programs: what the interpreter would
// still have in flight while a program counts cycles in a local variable and
// writes results straight into the unit (flag updates not yet visible,
// register writes not yet landed, the place it stopped), and the operations
// programs use on it. The run loop sets it up on its stack, hands it to every
// program of a chain and writes it back into the unit, which then goes on as
// if it had run those cycles itself. Frame cycles count from `startCycle`.

#include <cstdint>

#include "vu/vu_core.h"
#include "vu/vu_seams.h"

// One staged flag update. `kinds`: 1 MAC, 2 status from an arithmetic result,
// 4 sticky status (the FSSET form), 8 clip.
struct VuStagedFlag {
  uint32_t cycle;       // frame cycle of issue; visible from cycle + 4
  uint32_t kinds;
  uint32_t value;       // kinds 1, 2: the MAC-layout result flags; 4: the status word; 8: the clip flag
  uint32_t productMac;  // product flags of a multiply-add (MAC layout): the sticky bits only
};

inline constexpr uint32_t kVuStagedMac = 1, kVuStagedStatus = 2, kVuStagedSticky = 4, kVuStagedClip = 8;

// The fallback upper executor's last result.
struct VuFallbackResult {
  float value[4];
  uint32_t mac;          // the 16-bit MAC value
  uint32_t statusBits;   // Z S U O of the enabled fields (bits 0-3)
  uint32_t productBits;  // the product flags of the multiply-add families and OPMSUB
  uint32_t clip;         // CLIP's six judgement bits
  bool writesFlags;      // mac, statusBits and productBits are valid
  bool writesClip;       // clip is valid
};

struct VuXgkickProgress {
  uint32_t cycle;  // frame cycle reached
  bool running;
};

struct VuProgramFrame {
  VuCore* unit;
  VuRegisterBlock* registers;
  uint8_t* dataMemory;
  uint64_t startCycle;
  uint64_t writeCounter;  // the owner's VU1 microcode write counter at set-up (0 without owner)
  uint32_t vfReadyAt[32][4];  // frame cycle the latest write lands; not after `elapsed`: landed
  uint32_t viReadyAt[16];
  VuStagedFlag stagedFlags[512];
  VuFallbackResult fallbackResult;
  uint32_t pendingStickyWrites;
  uint64_t pairsExecuted;
  uint32_t elapsed;
  VuStagedFlag* stagedBegin;
  VuStagedFlag* stagedEnd;
  uint32_t clipShadow;
  uint32_t viBackupValue;
  uint32_t viBackupRegister;  // 0: none
  bool xgkickInFlight;
  bool interrupted;
  bool finished;
  bool ended;
  uint32_t endPc;
  uint32_t endBranchTarget;
  bool endBranchPending;
  bool endEndPending;

  // The run loop's set-up for a unit with nothing pending.
  void setUp(VuCore& u, uint64_t ownerWriteCounter);

  bool xgkickAt(uint32_t cycle, uint32_t pc);
  VuXgkickProgress xgkickUntil(uint32_t from, uint32_t to, uint32_t pc, bool wait);
  // Applies the staged updates of [first, end) visible by `cycle`; the first
  // one left.
  VuStagedFlag* settleFlags(VuStagedFlag* first, VuStagedFlag* end, uint32_t cycle);
  struct StagedRange {
    VuStagedFlag* first;
    VuStagedFlag* end;
  };
  // settleFlags, then the updates left moved to the start of `stagedFlags`.
  StagedRange settleFlagsInto(VuStagedFlag* first, VuStagedFlag* end, uint32_t cycle);
  void clearFlagBits(VuStagedFlag* first, VuStagedFlag* end, uint32_t cycle, uint32_t kinds);
  VuStagedFlag* settleQ(VuStagedFlag* first, VuStagedFlag* end, uint32_t cycle);
  void settleP(uint32_t cycle);
  void writeBack();
  // The upper instruction `word` computed on the unit's registers as the
  // unit's own executor computes it, changing nothing in the unit: the result
  // fields named in its destination mask (the others 0) and its flags go to
  // `fallbackResult`, rewritten on every call. NOP and reserved words leave
  // it all zero, without a report.
  void executeUpper(uint32_t word);
  // executeUpper's four-lane pass, taken as the unit takes it (with native
  // code on); false when the per-field path must give the result.
  bool fourLaneUpper(uint32_t word, VuArithKind kind, VuSecondOperand second);
  uint32_t endAt(uint32_t pc);
  uint32_t endWithBranch();
  uint32_t endAndStop(uint32_t pc);
};

// The execution loop's whole-program slot: looks a program up at the unit's
// pc in its program table and runs it and the programs it chains to.
VuProgramAttempt runProgramAtPc(VuCore& core, const uint8_t* micro, uint32_t microSize, uint64_t cycleLimit,
                                uint64_t writeCounter);

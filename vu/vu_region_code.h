#pragma once

// The runtime half of precompiled region code: the guard, the wait, the count
// and the close of every pair's step, and the tests a fused four-pair path
// makes before it runs. Region functions (generated, or written in their form)
// include this header and fold everything else about their pairs into
// constants; all state stays in the unit.
//
// A pair's step in region code:
//   if (!vuregion::beginPair(u, limit, decoded)) return false;
//   ... the pair's effects, its write-backs and `markIssued` ...
//   if (vuregion::endPair(u, address, eBit)) return true;

#include <atomic>
#include <bit>
#include <cstdint>

#include "vu/vu_core.h"
#include "vu/vu_profile.h"

namespace vuregion {

// The microcode the unit was bound for is still in place.
inline bool microcodeUnchanged(const VuCore& u) {
  const uint64_t now = u.ownerWrites != nullptr ? u.ownerWrites->load(std::memory_order_relaxed) : 0;
  return now == u.boundWriteCounter;
}

// One cycle: `cycle` + 1, retire what is due, move a running transfer on.
inline void cycleStep(VuCore& u) { u.stepCycle(); }

// Readiness of operands named as constants, which region code tests before
// it works out how long to wait: VF lanes, a VI register, ACC lanes, no Q
// result on its way.
inline bool vfReady(const VuCore& u, unsigned reg, uint8_t mask) {
  for (unsigned f = 0; f < 4; ++f) {
    if ((mask & (8u >> f)) != 0 && u.vfReadyCycle[reg][f] > u.cycle) return false;
  }
  return true;
}
inline bool viReady(const VuCore& u, unsigned reg) { return u.viReadyCycle[reg] <= u.cycle; }
inline bool accReady(const VuCore& u, uint8_t mask) {
  for (unsigned f = 0; f < 4; ++f) {
    if ((mask & (8u >> f)) != 0 && u.accReadyCycle[f] > u.cycle) return false;
  }
  return true;
}
inline bool noQPending(const VuCore& u) { return !u.qResult.pending || u.qResult.readyCycle <= u.cycle; }

// The guard, the wait for the pair's operands and the count. `readyNow`
// says from the pair's constant operand list that nothing is to wait for
// (false only costs the general test). False, with the pair not run and pc
// still at it, when the limit is reached, the unit is stopped or the
// microcode changed.
inline bool beginPair(VuCore& u, uint64_t limit, const VuDecodedPair& pair, bool readyNow = false) {
  if (u.cycle >= limit || u.stopRequested || !microcodeUnchanged(u)) return false;
  // The cycles of a wait, up to the limit at most (the cycles in which
  // nothing lands pass at once).
  for (uint64_t ready = readyNow ? u.cycle : u.operandReadyCycle(pair); ready > u.cycle;
       ready = u.operandReadyCycle(pair)) {
    if (ready >= limit) {
      u.advanceTo(limit);
      break;
    }
    u.advanceTo(ready);
  }
  if (u.cycle >= limit) return false;
  ++u.nativePairs;
  u.currentUpperWord = pair.upperWord;
  return true;
}

// After the pair's effects: VF0 and VI0, the next pc or a branch target after
// its delay slot, the end test and the pair's closing cycle. True when the
// microprogram ended with this pair.
inline bool endPair(VuCore& u, uint32_t address, bool eBit) {
  u.vf[0][0] = u.vf[0][1] = u.vf[0][2] = 0;
  u.vf[0][3] = 0x3F800000u;
  u.vi[0] = 0;
  u.pc = address + 8 < u.boundMicrocodeSize ? address + 8 : 0;
  if (u.branchPending) {
    if (u.branchDelay > 0) {
      --u.branchDelay;
    } else {
      u.pc = u.branchTarget & u.pcMask();
      u.branchPending = false;
    }
  }
  bool ended;
  if (u.stopAfterDelaySlot) {
    u.stoppedByD = u.deferredStopD;
    u.stoppedByT = u.deferredStopT;
    ended = true;
  } else if (eBit) {
    ended = u.endPending;
    u.endPending = true;
  } else {
    ended = u.endPending;
  }
  cycleStep(u);
  return ended;
}

// The conditions under which a fused path may run a whole region of `span`
// cycles from pc (all but the region's own operand readiness, which
// `lanesReadyBy` and `viReadyBy` test).
inline bool fusedMayRun(const VuCore& u, uint64_t limit, uint32_t span) {
  if (u.cycle >= UINT64_MAX - (span + 4) || limit < u.cycle || limit - u.cycle < span) return false;
  if (u.pc + 32 > u.boundMicrocodeSize) return false;
  if (u.stopRequested || u.branchPending || u.endPending || u.stopAfterDelaySlot || u.xgkickRunning) return false;
  if (u.qResult.pending || u.pResults[0].pending || u.pResults[1].pending || u.accSlotsInUse != 0) return false;
  if (u.dataMemory == nullptr || u.dataMemorySize < 16) return false;
  if (!microcodeUnchanged(u)) return false;
  for (uint32_t bits = u.flagSlotsInUse; bits != 0; bits &= bits - 1) {
    if (u.flagPipeline[std::countr_zero(bits)].readyCycle > u.cycle + 3) return false;
  }
  return true;
}

inline bool lanesReadyBy(const VuCore& u, unsigned reg, uint8_t mask, uint32_t offset) {
  const uint64_t by = u.cycle + offset;
  for (unsigned f = 0; f < 4; ++f) {
    if ((mask & (8u >> f)) != 0 && u.vfReadyCycle[reg][f] > by) return false;
  }
  return true;
}

// A fused path that ran: the four pairs counted, and in the thread's region
// profile while profiling is on.
inline void countFused(VuCore& u, uint32_t pairs) {
  u.nativePairs += pairs;
  if (vuRegionSwitches().profileRegions) VuProfile::addFused(u.unitIndex, pairs);
}

inline bool viReadyBy(const VuCore& u, unsigned reg, uint32_t offset) { return u.viReadyCycle[reg] <= u.cycle + offset; }

}  // namespace vuregion

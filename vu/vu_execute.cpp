// The driver of a vector unit: microprogram start, the run loop over
// precompiled code and the interpreter, and the pair-level rules (I bit,
// the hazard between the two halves of a pair, write-back latencies, the
// branch and E-bit delay slots, D/T stops, the stop after a fault).
//
// One interpreted pair, in this order: reserved test, stall, count, execute,
// write-backs, VF0/VI0, pc, branch, end test, one cycle. A straight stretch
// of pairs may instead go as one timed run (VuPairRun), whose timing was
// worked out once and which leaves what those steps would have left.

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "vu/vu_bits.h"
#include "vu/vu_core.h"
#include "vu/vu_hot.h"
#include "vu/vu_host.h"
#include "vu/vu_seams.h"

namespace {

using namespace vubits;

constexpr uint32_t kBindableMicroSize = 16384;
constexpr uint64_t kProgramMinimumBudget = 4096;

bool envSet(const char* name) { return std::getenv(name) != nullptr; }

bool profileExecution() {
  static const bool on = envSet("PS2_VU_PROFILE_EXECUTION");
  return on;
}

#if ZANT_VU_DIAGNOSTICS
bool aotProfile() {
  static const bool on = [] {
    const char* value = std::getenv("PS2_VU_AOT_PROFILE");
    return value != nullptr && value[0] != '\0';
  }();
  return on;
}

const char* captureFolder() {
  static const char* const folder = [] {
    const char* value = std::getenv("PS2_VU_CAPTURE_DIR");
    return value != nullptr && value[0] != '\0' ? value : static_cast<const char*>(nullptr);
  }();
  return folder;
}
#endif

struct OwnerView {
  const uint8_t* micro = nullptr;
  const std::atomic<uint64_t>* writes = nullptr;

  uint64_t counter() const { return writes != nullptr ? writes->load(std::memory_order_relaxed) : 0; }
};

OwnerView ownerView(PS2Memory* owner, uint8_t unitIndex) {
  OwnerView view;
  if (owner == nullptr) return view;
  if (const auto query = vuHost().ownerUnit) {
    const VuOwnerUnit unit = query(owner, unitIndex);
    view.micro = unit.microMemory;
    view.writes = unit.microcodeWrites;
  }
  return view;
}

}  // namespace

void VuCore::startMicroprogram(const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize,
                               GsFrontEnd* gs, PS2Memory* runOwner, uint32_t startPc, uint32_t startTop,
                               uint32_t startItop, uint32_t budget) {
  clearPipelines();
  endPending = false;
  stopAfterDelaySlot = false;
  stoppedByD = false;
  stoppedByT = false;
  branchPending = false;
  branchTarget = 0;
  branchDelay = 0;
  pc = startPc & pcMask();
  top = startTop;
  itop = startItop;
  vf[0][0] = vf[0][1] = vf[0][2] = 0;
  vf[0][3] = kOne;
#if ZANT_VU_DIAGNOSTICS
  if (const char* folder = captureFolder(); folder != nullptr && runOwner != nullptr) {
    if (const auto write = vuSeams().writeCapture) {
      write(folder, unitIndex == 1, micro, microSize, ownerView(runOwner, unitIndex).counter(), data, dataSize,
            registerBlock());
    }
  }
#endif
  execute(micro, microSize, data, dataSize, gs, runOwner, budget);
}

void VuCore::execute(const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GsFrontEnd* gs,
                     PS2Memory* runOwner, uint32_t budget) {
  const uint64_t pairsAtEntry = nativePairs + fallbackPairs;
  dataMemory = data;
  dataMemorySize = dataSize;
  gifSink = gs;
  owner = runOwner;
  // Put back before the statistics below, which print under the caller's mode.
  std::optional<VuRunRounding> rounding(std::in_place, *this);
  const uint64_t limit = cycle + budget;

  const OwnerView view = ownerView(runOwner, unitIndex);
  ownerWrites = view.writes;
  const bool ownersMicro = micro != nullptr && view.micro == micro;
  const bool bindable = ownersMicro && microSize <= kBindableMicroSize;
  if (bindable && !(bindingValid && boundMicrocode == micro && boundOwner == runOwner &&
                    boundMicrocodeSize == microSize)) {
    bindRegions(micro, microSize, runOwner, view.counter());
  }

  tickPipelines();
  resyncDueRing();

  bool ended = false;
  const VuSeams& seams = vuSeams();
  if (bindable && unitIndex == 1 && nativeEnabled && limit - cycle >= kProgramMinimumBudget && readyForProgram()) {
    const VuProgramAttempt attempt = seams.runProgram != nullptr
                                         ? seams.runProgram(*this, micro, microSize, limit, view.counter())
                                         : VuProgramAttempt::NoProgram;
    if (attempt == VuProgramAttempt::NoProgram) {
#if ZANT_VU_DIAGNOSTICS
      if (seams.recordUnknownProgram != nullptr) seams.recordUnknownProgram(micro, microSize, pc);
#endif
    } else if (attempt == VuProgramAttempt::Ended) {
      ended = true;
    }
    resyncDueRing();
  }

  const bool regions = nativeEnabled;
#if ZANT_VU_DIAGNOSTICS
  const bool feedAot = aotProfile() && seams.recordAotBlock != nullptr;
#endif
  VuDecodedPair local;
  // Timed runs need the pairs after the current one in the decode cache as
  // the unit is bound (and no per-pair feed of the diagnostics).
  bool runsAllowed = pairPlans && timedRuns && bindable;
#if ZANT_VU_DIAGNOSTICS
  if (feedAot) runsAllowed = false;
#endif
  while (!ended && cycle < limit && !stopRequested && pc + 8 <= microSize) {
    const VuDecodedPair* entry;
    const bool aligned = (pc & 7) == 0;
    if (bindable && aligned) {
      if (view.counter() != boundWriteCounter) bindRegions(micro, microSize, runOwner, view.counter());
      const uint32_t index = pc / 8;
      entry = &decodeCache[index];
      if (regions && regionFunctions[index] != nullptr) {
        const uint32_t pcBefore = pc;
        const uint64_t cycleBefore = cycle;
        const bool regionEnded = regionFunctions[index](*this, limit);
        resyncDueRing();  // region code fills the pools itself
        if (regionEnded) {
          ended = true;
          break;
        }
        // A region that declined without moving on (its guard saw the
        // microcode change under it) leaves the pair to the loop: bind again
        // when the counter moved, else interpret the pair here.
        if (pc != pcBefore || cycle != cycleBefore || stopRequested || cycle >= limit ||
            view.counter() != boundWriteCounter) {
          continue;
        }
      }
    } else if (aligned && ownersMicro) {
      if (!(bindingValid && boundMicrocode == micro && boundOwner == runOwner && boundMicrocodeSize == microSize &&
            boundWriteCounter == view.counter())) {
        bindRegions(micro, microSize, runOwner, view.counter());
      }
      const uint32_t index = pc / 8;
      if (index < kVuPairSlots) {
        entry = &decodeCache[index];
      } else {
        local = decodePair(micro, pc);
        entry = &local;
      }
    } else {
      local = decodePair(micro, pc);
      entry = &local;
    }
#if ZANT_VU_DIAGNOSTICS
    if (feedAot && pc + 32 <= microSize) seams.recordAotBlock(unitIndex == 1, micro + pc);
#endif

    PairOutcome outcome;
    const VuPairRun* timed = nullptr;
    if (runsAllowed && entry != &local) timed = pairRunAt(pc / 8);
    if (!pairPlans) {
      outcome = interpretPair(*entry, limit, microSize);
    } else if (timed != nullptr) {
      outcome = runTimed(pc / 8, *timed, limit, microSize);
    } else if (const VuPairRunner run = entry->plan.run; run != nullptr) {
      outcome = run(*this, *entry, limit, microSize);
    } else {
      outcome = runPlan(*entry, limit, microSize);
    }
    if (outcome == PairOutcome::Ended) ended = true;
    if (outcome == PairOutcome::NotIssued) break;
  }

  if (ended) {
    drainPipelines();
    endPending = false;
    stopAfterDelaySlot = false;
    deferredStopD = false;
    deferredStopT = false;
  }
  runOpen = !ended && !stopRequested && cycle >= limit;
  reportedCycle = cycle;
  rounding.reset();

  const uint64_t pairsNow = nativePairs + fallbackPairs;
  if (seams.addProfileTotal != nullptr) seams.addProfileTotal(unitIndex, pairsNow - pairsAtEntry);
  if (profileExecution() && (pairsAtEntry >> 24) != (pairsNow >> 24)) {
    const uint64_t total = nativePairs + fallbackPairs;
    std::fprintf(stderr, "[VU%u execution] native=%llu fallback=%llu (%.1f%% native)\n", unitIndex == 1 ? 1u : 0u,
                 static_cast<unsigned long long>(nativePairs), static_cast<unsigned long long>(fallbackPairs),
                 total != 0 ? 100.0 * static_cast<double>(nativePairs) / static_cast<double>(total) : 0.0);
  }
}

bool VuCore::finishMicroprogram(const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize,
                                GsFrontEnd* gs, PS2Memory* runOwner, uint32_t budget, uint64_t cycleCap) {
  if (budget == 0) return !runOpen;
  const uint64_t start = cycle;
  while (runOpen && !stopRequested && cycle - start < cycleCap) {
    const uint64_t left = cycleCap - (cycle - start);
    execute(micro, microSize, data, dataSize, gs, runOwner,
            static_cast<uint32_t>(left < budget ? left : static_cast<uint64_t>(budget)));
  }
  if (stopRequested) runOpen = false;
  return !runOpen;
}

ZANT_VU_HOT VuCore::PairOutcome VuCore::interpretPair(const VuDecodedPair& e, uint64_t limit, uint32_t microSize) {
  // 1. Reserved instructions stop the unit before the pair issues.
  if (e.upper.reserved) {
    reportError(true, e.upperWord);
    return PairOutcome::NotIssued;
  }
  if (e.lower.reserved) {
    reportError(false, e.lowerWord);
    return PairOutcome::NotIssued;
  }

  // 2. Stall until the operands are ready, or up to the limit.
  if (const uint64_t reads = readsReadyCycle(e); !operandsReadyFrom(e, reads)) {
    if (!stallUntilIssue(e, reads, limit)) return PairOutcome::NotIssued;
  }

  // 3. Count.
  if (cycle >= limit) return PairOutcome::NotIssued;
  ++fallbackPairs;

  // 4. What the write-back needs from before the pair.
  const uint32_t viMask = e.lower.viWrites & 0xFFFEu;
  const unsigned viReg = viMask != 0 ? static_cast<unsigned>(std::countr_zero(viMask)) : 0;
  const uint32_t oldVi = vi[viReg];
  const unsigned upperDest = e.upper.writeReg & 31;
  const unsigned lowerDest = e.lower.writeReg & 31;
  const bool lowerDelayed = lowerDest != 0 && lowerDest != e.bothWriteSameRegister && lowerDest != upperDest;
  uint32_t oldUpper[4] = {};
  uint32_t oldLower[4] = {};
  uint32_t oldAcc[4] = {};
  if (upperDest != 0) std::memcpy(oldUpper, vf[upperDest], 16);
  if (lowerDelayed) std::memcpy(oldLower, vf[lowerDest], 16);
  const uint8_t accMask = e.upper.accWrites;
  if (accMask != 0) std::memcpy(oldAcc, acc, 16);

  // 5. Execute. Empty halves (the NOP words) are passed over.
  const bool upperEmpty = vuUpperEmpty(e.upperWord);
  const bool lowerEmpty = vuLowerEmpty(e.lowerWord);
  if (e.iBit) {
    if (upperEmpty) {
      currentUpperWord = e.upperWord;
    } else {
      runEntryUpper(e);
    }
    i = clampVuBits(e.lowerWord);
  } else if (const unsigned h = e.lowerTouchesUpperDest & 31; h != 0) {
    uint32_t kept[4];
    uint32_t upperResult[4];
    std::memcpy(kept, vf[h], 16);
    runEntryUpper(e);
    std::memcpy(upperResult, vf[h], 16);
    std::memcpy(vf[h], kept, 16);
    runEntryLower(e);
    std::memcpy(vf[h], upperResult, 16);
  } else {
    if (upperEmpty) {
      currentUpperWord = e.upperWord;
    } else {
      runEntryUpper(e);
    }
    if (!lowerEmpty) runEntryLower(e);
  }

  // 6. A VI value saved by the previous pair has been seen.
  viBackupValid = false;

  // 7-11. Results become write-backs that land after their latency.
  if (upperDest != 0) {
    uint32_t fresh[4];
    std::memcpy(fresh, vf[upperDest], 16);
    std::memcpy(vf[upperDest], oldUpper, 16);
    if (e.upper.writeMask != 0) queueVf(static_cast<uint8_t>(upperDest), e.upper.writeMask, fresh, e.upper.latency);
  }
  if (lowerDelayed) {
    uint32_t fresh[4];
    std::memcpy(fresh, vf[lowerDest], 16);
    std::memcpy(vf[lowerDest], oldLower, 16);
    if (e.lower.writeMask != 0) queueVf(static_cast<uint8_t>(lowerDest), e.lower.writeMask, fresh, e.lower.latency);
  }
  if (accMask != 0) {
    uint32_t fresh[4];
    std::memcpy(fresh, acc, 16);
    std::memcpy(acc, oldAcc, 16);
    queueAcc(accMask, fresh);
  }
  if (viReg != 0) {
    const uint32_t fresh = vi[viReg];
    vi[viReg] = oldVi;
    queueVi(static_cast<uint8_t>(viReg), fresh, e.lower.viLatency != 0 ? e.lower.viLatency : e.lower.latency);
    noteIssued(e);
    if (e.lower.integerViWrite) saveViBackup(static_cast<uint8_t>(viReg), oldVi);
  } else {
    noteIssued(e);
  }

  // 12-16.
  const uint8_t endBits = static_cast<uint8_t>((e.dBit ? VuPairPlan::kD : 0) | (e.tBit ? VuPairPlan::kT : 0) |
                                               (e.eBit ? VuPairPlan::kE : 0));
  return closePair(endBits, e.lower.unitClass == VuUnitClass::Branch, microSize);
}

// Stalls a pair whose operands are not ready (their ready cycle `reads`)
// until it can issue; false when the limit came first (the unit is then at
// the limit).
ZANT_VU_HOT bool VuCore::stallUntilIssue(const VuDecodedPair& e, uint64_t reads, uint64_t limit) {
  // Retiring results moves no ready cycle, so the one worked out here holds
  // for the whole stall; only a running XGKICK moves its own each cycle.
  for (uint64_t ready = issueReadyFrom(e, reads); ready > cycle;) {
    if (ready >= limit) {
      interpretedAdvance(limit);
      return false;
    }
    stallTo(ready);
    if (e.lower.unitClass != VuUnitClass::Xgkick) break;
    ready = issueReadyCycle(e);
  }
  return true;
}

// A plan's stall until its operands are ready, or up to the limit: whether
// the pair issues before the limit.
ZANT_VU_HOT bool VuCore::stallForPlan(const VuDecodedPair& e, const VuPairPlan& p, uint64_t limit) {
  using P = VuPairPlan;
  if (p.ready == P::Operands) {
    // No unit to wait for: the operands alone say when the pair issues.
    if (planOperandsLate(p)) {
      const uint64_t reads = planReadsReady(p);
      if (reads >= limit) {
        interpretedAdvance(limit);
        return false;
      }
      stallTo(reads);
    }
  } else if (p.ready == P::Units) {
    const uint64_t reads = planReadsReady(p);
    if (!operandsReadyFrom(e, reads) && !stallUntilIssue(e, reads, limit)) return false;
  }
  return cycle < limit;
}

// One pair from its plan: the steps of interpretPair, with every decision
// that the pair alone settles taken from the plan.
ZANT_VU_HOT VuCore::PairOutcome VuCore::runPlan(const VuDecodedPair& e, uint64_t limit, uint32_t microSize) {
  using P = VuPairPlan;
  const VuPairPlan& p = e.plan;
  // 1. Reserved instructions stop the unit before the pair issues.
  if (p.form == P::Reserved) [[unlikely]] {
    if (e.upper.reserved) {
      reportError(true, e.upperWord);
    } else {
      reportError(false, e.lowerWord);
    }
    return PairOutcome::NotIssued;
  }

  // 2. Stall until the operands are ready, or up to the limit. 3. Count.
  if (!stallForPlan(e, p, limit)) return PairOutcome::NotIssued;
  ++fallbackPairs;

  // 4. What the write-back needs from before the pair.
  const uint8_t writeBacks = p.writeBacks;
  // Each is read back only under the bit that saved it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  uint32_t oldUpper[4];
  uint32_t oldLower[4];
  uint32_t oldAcc[4];
  uint32_t oldVi = 0;
  if (writeBacks != 0) {
    if (writeBacks & P::kUpperVf) std::memcpy(oldUpper, vf[p.upperDest], 16);
    if (writeBacks & P::kLowerVf) std::memcpy(oldLower, vf[p.lowerDest], 16);
    if (writeBacks & P::kAcc) std::memcpy(oldAcc, acc, 16);
    if (writeBacks & P::kVi) oldVi = vi[p.viReg];
  }

  // 5. Execute.
  currentUpperWord = e.upperWord;
  switch (p.form) {
    case P::Plain:
      if (p.upper != nullptr) p.upper(*this, e.upperWord);
      if (p.lower != nullptr) p.lower(*this, e.lowerWord);
      break;
    case P::IBit:
      if (p.upper != nullptr) p.upper(*this, e.upperWord);
      i = p.iValue;
      break;
    default: {  // Hazard
      const unsigned h = p.hazardReg;
      uint32_t kept[4];
      uint32_t upperResult[4];
      std::memcpy(kept, vf[h], 16);
      if (p.upper != nullptr) p.upper(*this, e.upperWord);
      std::memcpy(upperResult, vf[h], 16);
      std::memcpy(vf[h], kept, 16);
      if (p.lower != nullptr) p.lower(*this, e.lowerWord);
      std::memcpy(vf[h], upperResult, 16);
      break;
    }
  }

  // 6. A VI value saved by the previous pair has been seen.
  viBackupValid = false;

  // 7-11. Results become write-backs that land after their latency. A pair
  // with none moves no ready cycle either.
  if (writeBacks != 0) {
    if (writeBacks & P::kUpperVf) {
      uint32_t fresh[4];
      std::memcpy(fresh, vf[p.upperDest], 16);
      std::memcpy(vf[p.upperDest], oldUpper, 16);
      if (p.upperMask != 0) queueVf(p.upperDest, p.upperMask, fresh, p.upperLatency);
    }
    if (writeBacks & P::kLowerVf) {
      uint32_t fresh[4];
      std::memcpy(fresh, vf[p.lowerDest], 16);
      std::memcpy(vf[p.lowerDest], oldLower, 16);
      if (p.lowerMask != 0) queueVf(p.lowerDest, p.lowerMask, fresh, p.lowerLatency);
    }
    if (writeBacks & P::kAcc) {
      uint32_t fresh[4];
      std::memcpy(fresh, acc, 16);
      std::memcpy(acc, oldAcc, 16);
      queueAcc(p.accMask, fresh);
    }
    if (writeBacks & P::kVi) {
      const uint32_t fresh = vi[p.viReg];
      vi[p.viReg] = oldVi;
      queueVi(p.viReg, fresh, p.viLatency);
      notePlanIssued(p);
      if (p.keepsViBackup) saveViBackup(p.viReg, oldVi);
    } else {
      notePlanIssued(p);
    }
  }

#pragma GCC diagnostic pop

  // 12-16.
  return closePair(p.endBits, p.branch, microSize);
}

// The timed run from a pair, worked out on first use (null: none from it).
const VuPairRun* VuCore::pairRunAt(uint32_t index) {
  uint8_t& state = pairRunState[index];
  if (state == kRunUnknown) [[unlikely]] {
    const uint32_t bound = (boundMicrocodeSize / 8 < kVuPairSlots ? boundMicrocodeSize / 8 : kVuPairSlots);
    state = index < bound && buildVuPairRun(decodeCache + index, regionFunctions + index, bound - index, pairRuns[index])
                ? kRunReady
                : kRunNone;
  }
  return state == kRunReady ? &pairRuns[index] : nullptr;
}

// Whether a timed run may go on from its first pair, issuing this cycle:
// its last pair issues before the limit, nothing of the end, a branch or a
// transfer is under way, what it reads from outside has landed by its
// readers' cycles, and nothing older lands on what it writes after its
// first write.
ZANT_VU_HOT bool VuCore::runMayEnter(const VuPairRun& r, uint64_t limit) const {
  const uint64_t c = cycle;
  if (limit - c <= r.issue[r.count - 1]) return false;
  if (branchPending | endPending | stopAfterDelaySlot | xgkickRunning | stopRequested | !dueRingExact) return false;
  if (r.usesQ && qResult.pending) return false;
  for (uint32_t bits = vfSlotsInUse; bits != 0; bits &= bits - 1) {
    const VuVfWrite& e = vfWriteBack[std::countr_zero(bits)];
    if (((r.vfWritten >> (e.reg & 31)) & 1) != 0 && e.readyCycle > c + r.firstVfWrite) return false;
  }
  for (uint32_t bits = viSlotsInUse; bits != 0; bits &= bits - 1) {
    const VuViWrite& e = viWriteBack[std::countr_zero(bits)];
    if (((r.viWritten >> (e.reg & 15)) & 1) != 0 && e.readyCycle > c + r.firstViWrite) return false;
  }
  if (r.accWritten != 0) {
    for (uint32_t bits = accSlotsInUse; bits != 0; bits &= bits - 1) {
      if (accWriteBack[std::countr_zero(bits)].readyCycle > c + r.firstAccWrite) return false;
    }
  }
  // Flag entries of earlier pairs all land before the run's first.
  for (uint32_t bits = flagSlotsInUse; bits != 0; bits &= bits - 1) {
    if (flagPipeline[std::countr_zero(bits)].readyCycle > c + 3) return false;
  }
  for (unsigned k = 0; k < r.readCount; ++k) {
    const VuPairRun::Read& x = r.reads[k];
    if (vuhot::lanesLate(vfReadyCycle[x.reg], x.mask, c + x.by)) return false;
  }
  for (uint32_t bits = r.viOutside; bits != 0; bits &= bits - 1) {
    if (viReadyCycle[std::countr_zero(bits)] > c + r.viBy) return false;
  }
  if (r.accOutside != 0 && vuhot::lanesLate(accReadyCycle, r.accOutside, c + r.accBy)) return false;
  return true;
}

// A timed run as it goes round: what holds every time round, and what one
// time round shares between the steps of its pairs.
struct VuRunRound {
  const VuPairRun* run;
  uint32_t index;        // the run's first pair
  uint32_t after;        // the pc after its last pair
  uint32_t branchPc;     // its branch's (the last pair but its delay slot), with VuPairRun::branch
  uint32_t repeatPc;     // the pc it goes round again from (~0: it does not)
  uint64_t repeatBelow;  // it goes round again while the cycle is below this (its last pair issues before the limit)
  bool usesQ;            // a Q result may still be on its way at its end
  bool clearBackup;      // its last pair keeps no VI value for a branch
  bool again;            // runRound stopped to go on in its other form
  uint8_t flagsNow;      // VuPairRun::kStepFlagsNow when MAC and status land at once this time round
  uint32_t dueAfter;     // this time round (VuPairRun::dueAfter)
  uint64_t entry;        // the cycle this time round began at
  uint64_t rounds;       // times round so far
  unsigned keep;         // keeps and tails taken so far this time round
  unsigned tail;
  alignas(16) uint32_t kept[VuPairRun::kMaxKeeps][4];
  alignas(16) uint32_t fresh[VuPairRun::kMaxTails][4];
};

// A timed run from the pair at `index`: the first pair's stall as its own
// steps take it, then, where the run may go on, every pair at its worked-out
// cycle with its results straight in the registers, and at the end what is
// still on its way put into the pools. Otherwise the pair's own steps.
VuCore::PairOutcome VuCore::runTimed(uint32_t index, const VuPairRun& r, uint64_t limit, uint32_t microSize) {
  const VuDecodedPair& first = decodeCache[index];
  const VuPairPlan& p0 = first.plan;
  if (!stallForPlan(first, p0, limit)) return PairOutcome::NotIssued;
  if (!runMayEnter(r, limit)) {
    // The pair is ready: its own steps issue it at once.
    if (const VuPairRunner run = p0.run; run != nullptr) return run(*this, first, limit, microSize);
    return runPlan(first, limit, microSize);
  }

  using R = VuPairRun;
  const unsigned count = r.count;
  VuRunRound round;
  round.run = &r;
  round.index = index;
  const uint32_t next = (index + count) * 8;
  round.after = next >= microSize ? 0 : next;
  round.branchPc = (index + count - 2) * 8;
  // A loop whose body the run is (VuPairRun::again), with no region bound at
  // its first pair.
  const bool mayRepeat = r.again && !(nativeEnabled && regionFunctions[index] != nullptr);
  round.repeatPc = mayRepeat ? index * 8 : ~0u;
  const uint64_t lastIssue = r.issue[count - 1];
  round.repeatBelow = limit > lastIssue ? limit - lastIssue : 0;
  // Only where one of the run's Q results does not land at once.
  round.usesQ = r.usesQ && !r.qNow;
  // A VI value kept for a branch is cleared after the next pair, which is
  // the branch: the round leaves that to its end (nothing else reads it).
  round.clearBackup = (r.steps[count - 1] & R::kStepBackup) == 0;
  round.rounds = 0;
  round.keep = 0;
  round.tail = 0;
  qAtOnce = r.qNow;
  enterRound(round);
  do {
    if (round.flagsNow != 0) {
      runRound<true>(round);
    } else {
      runRound<false>(round);
    }
  } while (round.again);
  qAtOnce = false;
  reportedCycle = cycle;
  currentUpperWord = decodeCache[index + count - 1].upperWord;
  fallbackPairs += round.rounds * count;
  runPairs += round.rounds * count;
  // The ready cycles the pairs' steps leave (the last time round sets every
  // one the earlier times would have).
  const uint64_t entry = round.entry;
  for (unsigned k = 0; k < r.rowCount; ++k) {
    const R::Row& x = r.rows[k];
    vuhot::setLanes(vfReadyCycle[x.reg], x.mask, entry + x.at);
  }
  for (uint32_t bits = r.viWritten; bits != 0; bits &= bits - 1) {
    const int reg = std::countr_zero(bits);
    viReadyCycle[reg] = entry + r.viAt[reg];
  }
  for (unsigned k = 0; k < r.accRowCount; ++k) {
    vuhot::setLanes(accReadyCycle, r.accRows[k].mask, entry + r.accRows[k].at);
  }
  return PairOutcome::Issued;
}

// The start of a time round a timed run: its cycle, whether its MAC and
// status entries land at once (where the run has no reader of them, once
// those of earlier pairs have landed), the pairs after which something may
// fall due before the next one issues (those marked for what the run queues
// itself, and those issued before the last cycle at which a result queued
// before the run falls due; the ring is exact at entry), and the pc its
// branch reads (nothing else in a run reads pc).
ZANT_VU_HOT void VuCore::enterRound(VuRunRound& round) {
  using R = VuPairRun;
  const VuPairRun& r = *round.run;
  round.entry = cycle;
  uint8_t flagsNow = 0;
  if (r.flagsNow) {
    if (flagSlotsInUse != 0) landFlagsBeforeRun(r.issue[r.count]);
    if (flagSlotsInUse == 0) flagsNow = R::kStepFlagsNow;
  }
  round.flagsNow = flagsNow;
  uint32_t dueAfter = r.dueAfter[flagsNow != 0 ? 0 : 1];
  if (const uint64_t ahead = std::rotr(dueRing, static_cast<int>((round.entry + 1) & 63)); ahead != 0) {
    const unsigned earlyDue = 64u - static_cast<unsigned>(std::countl_zero(ahead));
    for (unsigned k = 0; k < r.count && r.issue[k] < earlyDue; ++k) dueAfter |= 1u << k;
  }
  round.dueAfter = dueAfter;
  if (r.branch) pc = round.branchPc;
}

// The end of a time round: the VI value kept for the branch, the results
// still on their way, the pc after the run; whether it goes round again at
// once from its first pair, as the loop would take it there: the run's
// branch went back to that pair and nothing from outside is in the way (the
// limit, a stop, a Q result on its way, changed microcode). Nothing a run's
// pairs do sets an end, a D/T stop or a transfer, and the branch has been
// taken. Nothing reads a ready cycle, the pair counts, reportedCycle or the
// current upper word inside the run.
ZANT_VU_HOT bool VuCore::endRound(VuRunRound& round) {
  const VuPairRun& r = *round.run;
  if (round.clearBackup) viBackupValid = false;
  ++round.rounds;
  if ((r.keepCount | r.tailCount) != 0) [[unlikely]] settleRunTails(round);
  pc = round.after;
  if (branchPending) {  // the run ended with a branch's delay slot
    pc = branchTarget & pcMask();
    branchPending = false;
    branchDelay = 0;
  }
  return pc == round.repeatPc && cycle < round.repeatBelow && !stopRequested && dueRingExact &&
         !(round.usesQ && qResult.pending) &&
         (ownerWrites != nullptr ? ownerWrites->load(std::memory_order_relaxed) : 0) == boundWriteCounter;
}

// The results of a time round still on their way: their lanes as the steps
// would have left them, and the pool entries the steps would have made.
void VuCore::settleRunTails(VuRunRound& round) {
  using R = VuPairRun;
  const VuPairRun& r = *round.run;
  for (unsigned t = 0; t < r.keepCount; ++t) vuhot::copyLanes(vf[r.keeps[t].reg], round.kept[t], r.keeps[t].mask);
  for (unsigned t = 0; t < r.tailCount; ++t) {
    // Each lands after the last pair's closing cycle, which `cycle` now is.
    const R::Tail& x = r.tails[t];
    queueVf(x.reg, x.mask, round.fresh[t], static_cast<uint32_t>(round.entry + x.lands - cycle));
  }
  round.keep = 0;
  round.tail = 0;
}

// Times round a timed run: every pair at its worked-out cycle, most of them
// with nothing but their halves, the rest through runWorkStep. After each
// pair the cycle moves straight on to the next one's issue (its closing
// cycle and the next pair's stall in one), the last pair's closing cycle
// after it; nothing but these steps moves it inside the run. Kept out of
// line, with the work steps and the cycle steps out of its own line too, so
// that what it holds stays in registers across the handlers; once for times
// round at which MAC and status entries land at once, once for the others
// (flagsAtOnce stays false): it stops, with `again`, where the next time
// round takes the other form.
template <bool flagsNow>
[[gnu::noinline]] void VuCore::runRound(VuRunRound& round) {
  using R = VuPairRun;
  const VuPairRun& r = *round.run;
  const VuDecodedPair* const pairs = decodeCache + round.index;
  const unsigned count = r.count;
  // Where flag entries land at once, they do for every pair but those
  // marked otherwise, which take the work step.
  constexpr uint8_t work = flagsNow ? R::kStepWork | R::kStepFlagsLater : R::kStepWork;
  if constexpr (flagsNow) flagsAtOnce = true;
  round.again = false;
  for (;;) {
    const VuDecodedPair* e = pairs;
    uint32_t dueAfter = round.dueAfter;
    auto pairStep = [&](unsigned k, bool first) __attribute__((always_inline)) {
      const uint8_t step = r.steps[k];
      if ((step & work) == 0) [[likely]] {  // the common pair: its halves alone
        if (const VuUpperHandler upper = e->plan.upper; upper != nullptr) {
          currentUpperWord = e->upperWord;
          upper(*this, e->upperWord);
        }
        if (const VuLowerHandler lower = e->plan.lower; lower != nullptr) lower(*this, e->lowerWord);
        // A VI value kept by the pair before the run has been seen; later
        // ones are kept only for the branch (endRound clears them).
        if (first) viBackupValid = false;
      } else {
        runWorkStep(round, k, step);
      }
      // The first pair sees VF0 and VI0 as they stood at entry; later ones
      // see them put back (by the work step of a pair that may write VF0;
      // no executor writes VI0).
      if (first) keepConstantRegisters();
      // Nothing reads reportedCycle before the run's end.
      if (dueAfter & 1) {
        advanceInRun(cycle + r.gap[k]);
      } else {
        cycle += r.gap[k];
      }
      dueAfter >>= 1;
      ++e;
    };
    pairStep(0, true);
    for (unsigned k = 1; k < count; ++k) pairStep(k, false);
    if (!endRound(round)) break;
    enterRound(round);
    if (round.flagsNow != (flagsNow ? R::kStepFlagsNow : 0)) {
      round.again = true;
      break;
    }
  }
  if constexpr (flagsNow) flagsAtOnce = false;
}

// The step of a pair that does more than run its halves (VuPairRun::kStep...).
[[gnu::noinline]] void VuCore::runWorkStep(VuRunRound& round, unsigned k, uint8_t step) {
  using R = VuPairRun;
  const VuPairRun& r = *round.run;
  const VuDecodedPair& e = decodeCache[round.index + k];
  const VuPairPlan& p = e.plan;
  flagsAtOnce = (step & round.flagsNow) != 0;
  currentUpperWord = e.upperWord;
  if (step & R::kStepTail) {
    for (; round.keep < r.keepCount && r.keeps[round.keep].pair == k && !r.keeps[round.keep].after; ++round.keep) {
      std::memcpy(round.kept[round.keep], vf[r.keeps[round.keep].reg], 16);
    }
  }
  const uint32_t oldVi = vi[p.viReg];
  if (p.upper != nullptr) p.upper(*this, e.upperWord);
  if (p.lower != nullptr) {
    if (step & R::kStepQNow) {
      qAtOnce = true;
      p.lower(*this, e.lowerWord);
      qAtOnce = false;
    } else {
      p.lower(*this, e.lowerWord);
    }
  }
  if (step & R::kStepIBit) i = p.iValue;
  // A VI result lands, sign-extended, before the next pair reads it.
  if (step & R::kStepVi) vi[p.viReg] = vubits::signExtend16(vi[p.viReg]);
  if (step & R::kStepTail) {
    for (; round.keep < r.keepCount && r.keeps[round.keep].pair == k; ++round.keep) {
      std::memcpy(round.kept[round.keep], vf[r.keeps[round.keep].reg], 16);
    }
    for (; round.tail < r.tailCount && r.tails[round.tail].pair == k; ++round.tail) {
      std::memcpy(round.fresh[round.tail], vf[r.tails[round.tail].reg], 16);
    }
  }
  viBackupValid = false;
  if (step & R::kStepBackup) saveViBackup(p.viReg, oldVi);
  if (step & R::kStepConst) keepConstantRegisters();
  flagsAtOnce = round.flagsNow != 0;
}

// A timed run's cycle step where something may fall due.
[[gnu::noinline]] void VuCore::advanceInRun(uint64_t target) { runAdvance(target); }

// Flag entries of earlier pairs still on their way when a run that reads
// neither MAC nor status enters: when each is a MAC and status entry alone
// that lands within the run's first three cycles and before its end, they
// land now, in the order of their cycles, as no pair of the run can see when
// they do (the status bits a Q result lands on are others) and they all land
// before the run's own first entry would. Otherwise they stay.
void VuCore::landFlagsBeforeRun(unsigned runCycles) {
  using vuhot::kArithmeticFlagWrites;
  const uint64_t last = cycle + (runCycles < 3 ? runCycles : 3u);
  for (uint32_t bits = flagSlotsInUse; bits != 0; bits &= bits - 1) {
    const VuFlagEntry& e = flagPipeline[std::countr_zero(bits)];
    uint32_t writes;
    std::memcpy(&writes, &e.writesMac, sizeof writes);
    if (!dueRingExact || writes != kArithmeticFlagWrites || e.readyCycle <= cycle || e.readyCycle > last) return;
  }
  for (uint64_t c = cycle + 1; c <= last; ++c) {
    if (((flagSlotsInUse >> ((c & 3) * 2)) & 3u) == 0) continue;
    landFlags(c);
    // Nothing else of the flags is due then: a retirement pass need not stop.
    uint8_t& kinds = dueKinds[c & 63];
    kinds = static_cast<uint8_t>(kinds & ~kDueFlags);
    if (kinds == 0) dueRing &= ~(1ull << (c & 63));
  }
}

// runPlan for the pair runners, where their own way gives out.
VuCore::PairOutcome VuCore::runPlanOutOfLine(const VuDecodedPair& e, uint64_t limit, uint32_t microSize) {
  return runPlan(e, limit, microSize);
}

void VuCore::stepCycle() { interpretedCycle(); }

void VuCore::advanceTo(uint64_t target) { interpretedAdvance(target); }

// Cycles up to the target; those in which nothing lands pass at once.
void VuCore::interpretedAdvance(uint64_t target) {
  while (cycle < target) {
    if (xgkickRunning || !dueRingExact || target == cycle + 1) {
      interpretedCycle();
      continue;
    }
    // Straight to the next cycle at which a result may be due.
    const uint64_t ahead = std::rotr(dueRing, static_cast<int>((cycle + 1) & 63));
    uint64_t to = ahead == 0 ? target : cycle + 1 + static_cast<uint64_t>(std::countr_zero(ahead));
    if (to > target) to = target;
    cycle = to - 1;
    interpretedCycle();
  }
}

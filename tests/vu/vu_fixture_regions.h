#pragma once

// Precompiled regions written by hand in the form a generator emits, over the
// loop of the vertex transform (vuprog::vertexTransform, pairs 0x48-0xA0):
// every pair's words, decoded form, latencies and effects are constants of
// its function; the guard, wait and close of each pair come from
// vu/vu_region_code.h. The regions and their table:
//   0x48 LQI, MULAx, MADDAy, MADDAz: per pair, or fused (span 7)
//   0x68 MADDw, DIV, WAITQ, ISUBIU+MULq: per pair (a variant with the E bit
//        on its second pair, over microcode that carries it)
//   0x80 ISUBIU+MULq: one pair
//   0x88 FTOI4, SQI, IBNE, delay slot: a branch tail, per pair or fused (span 7)

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/vu/vu_encode.h"
#include "tests/vu/vu_programs.h"
#include "tests/vu/vu_test_host.h"
#include "vu/vu_bits.h"
#include "vu/vu_core.h"
#include "vu/vu_region_code.h"

namespace vufixture {

using namespace vuenc;
using vutest::pairOf;

// The loop's words, as the generator saw them.
inline constexpr uint32_t kLqiLower = lowerExt(lx::LQI, XYZW, 1, 1);            // 0x48
inline constexpr uint32_t kMulaxUpper = upperExt(ux::MULAbc + 0, XYZW, 10, 1);  // 0x50
inline constexpr uint32_t kMaddayUpper = upperExt(ux::MADDAbc + 1, XYZW, 11, 1);
inline constexpr uint32_t kMaddazUpper = upperExt(ux::MADDAbc + 2, XYZW, 12, 1);
inline constexpr uint32_t kMaddwUpper = upper(up::MADDbc + 3, XYZW, 2, 13, 1);  // 0x68
inline constexpr uint32_t kDivLower = lowerExtLanes(lx::DIV, 0, 3, 2, 3);       // 0x70
inline constexpr uint32_t kWaitqLower = lowerExt(lx::WAITQ, 0, 0, 0);           // 0x78
inline constexpr uint32_t kIsubiuLower = lower(lo::ISUBIU, 0, 3, 3, 1);         // 0x80
inline constexpr uint32_t kMulqUpper = upper(up::MULq, XYZW, 3, 2, 0);
inline constexpr uint32_t kFtoi4Upper = upperExt(ux::FTOI0 + 1, XYZW, 3, 4);    // 0x88
inline constexpr uint32_t kSqiLower = lowerExt(lx::SQI, XYZW, 2, 4);            // 0x90
inline constexpr uint32_t kIbneLower = branch(lo::IBNE, 0, 3, -11);             // 0x98, to 0x48

inline constexpr uint32_t kLoopStart = 0x48;
inline constexpr uint32_t kLoopPairs = 12;

// The loop's pairs from 0x48, with upper bits or-ed into the pair at `eAt`.
inline std::vector<uint64_t> loopPairs(uint32_t eAt = 0, uint32_t upperBits = 0) {
  std::vector<uint64_t> p = {
      pairOf(kLqiLower, kUpperNop),    pairOf(kLowerNop, kMulaxUpper),
      pairOf(kLowerNop, kMaddayUpper), pairOf(kLowerNop, kMaddazUpper),
      pairOf(kLowerNop, kMaddwUpper),  pairOf(kDivLower, kUpperNop),
      pairOf(kWaitqLower, kUpperNop),  pairOf(kIsubiuLower, kMulqUpper),
      pairOf(kLowerNop, kFtoi4Upper),  pairOf(kSqiLower, kUpperNop),
      pairOf(kIbneLower, kUpperNop),   pairOf(kLowerNop, kUpperNop),
  };
  if (eAt != 0) p[(eAt - kLoopStart) / 8] |= static_cast<uint64_t>(upperBits) << 32;
  return p;
}

// Decoded forms of the pairs at `first`, as constants of one region.
template <uint32_t first, uint32_t count, uint32_t eAt = 0>
const VuDecodedPair* decodedPairs() {
  static const std::vector<VuDecodedPair> d = [] {
    const std::vector<uint64_t> pairs = loopPairs(eAt, kEBit);
    std::vector<VuDecodedPair> out;
    for (uint32_t k = 0; k < count; ++k) {
      const uint64_t pair = pairs[(first - kLoopStart) / 8 + k];
      out.push_back(decodeVuPair(static_cast<uint32_t>(pair), static_cast<uint32_t>(pair >> 32), 1));
    }
    return out;
  }();
  return d.data();
}

// --- Effects of one pair, run after its wait and count. ---

inline uint32_t quadwordAt(const VuCore& u, uint32_t base) { return (base & 0xFFFFu) * 16u & (u.dataMemorySize - 1u); }
inline bool fits(const VuCore& u, uint32_t address) {
  return u.dataMemory != nullptr && u.dataMemorySize >= 16 && address <= u.dataMemorySize - 16;
}

// An FMAC result into ACC (`direct`: stored now, as a fused path may) or a
// write-back of VF fd after four cycles.
template <VuArithKind kind, VuSecondOperand second, bool toAcc>
inline void fmac(VuCore& u, uint32_t word, uint32_t (&fresh)[4], unsigned fd = 0) {
  uint32_t* target = toAcc ? u.acc : u.vf[fd];
  uint32_t old[4];
  std::memcpy(old, target, 16);
  if (!u.tryFourLane(word, kind, second, toAcc)) u.executeUpper(word);
  std::memcpy(fresh, target, 16);
  std::memcpy(target, old, 16);
}

inline void storeDirectAcc(VuCore& u, const uint32_t value[4]) {
  std::memcpy(u.acc, value, 16);
  const uint64_t seq = ++u.writeSequence;
  for (unsigned f = 0; f < 4; ++f) {
    u.accLastWriter[f] = seq;
    u.accReadyCycle[f] = u.cycle + 1;
  }
}

inline void storeDirectVf(VuCore& u, unsigned reg, const uint32_t value[4], uint32_t latency) {
  std::memcpy(u.vf[reg], value, 16);
  const uint64_t seq = ++u.writeSequence;
  for (unsigned f = 0; f < 4; ++f) {
    u.vfLastWriter[reg][f] = seq;
    u.vfReadyCycle[reg][f] = u.cycle + latency;
  }
}

inline void storeDirectVi(VuCore& u, unsigned reg, uint32_t value) {
  u.vi[reg] = vubits::signExtend16(value);
  u.viLastWriter[reg] = ++u.writeSequence;
  u.viReadyCycle[reg] = u.cycle + 1;
}

// 0x48: LQI.xyzw VF1, (VI1++)
inline void lqiPair(VuCore& u, const VuDecodedPair& d) {
  uint32_t fresh[4];
  std::memcpy(fresh, u.vf[1], 16);
  if (const uint32_t address = quadwordAt(u, u.vi[1]); fits(u, address)) std::memcpy(fresh, u.dataMemory + address, 16);
  const uint32_t oldVi = u.vi[1];
  u.viBackupValid = false;
  u.scheduleVfWrite(1, 0xF, fresh, 4);
  u.scheduleViWrite(1, vubits::signExtend16(oldVi + 1), 1);
  u.markIssued(d);
  u.saveViBackup(1, oldVi);
}

template <VuArithKind kind, uint32_t word>
inline void accPair(VuCore& u, const VuDecodedPair& d) {
  uint32_t fresh[4];
  fmac<kind, VuSecondOperand::Broadcast, true>(u, word, fresh);
  u.viBackupValid = false;
  u.scheduleAccWrite(0xF, fresh);
  u.markIssued(d);
}

// 0x68: MADDw.xyzw VF2, VF13, VF1w
inline void maddwPair(VuCore& u, const VuDecodedPair& d) {
  uint32_t fresh[4];
  fmac<VuArithKind::Madd, VuSecondOperand::Broadcast, false>(u, kMaddwUpper, fresh, 2);
  u.viBackupValid = false;
  u.scheduleVfWrite(2, 0xF, fresh, 4);
  u.markIssued(d);
}

// 0x70: DIV Q, VF0w, VF2w
inline void divPair(VuCore& u, const VuDecodedPair& d) {
  u.executeLower(kDivLower, u.dataMemory, u.dataMemorySize, u.gifSink, u.owner, d.upperWord);
  u.viBackupValid = false;
}

// 0x78: WAITQ (the wait is all)
inline void waitqPair(VuCore& u, const VuDecodedPair&) { u.viBackupValid = false; }

// 0x80: ISUBIU VI3, VI3, 1 and MULq.xyzw VF3, VF2, Q
inline void isubiuMulqPair(VuCore& u, const VuDecodedPair& d) {
  uint32_t fresh[4];
  fmac<VuArithKind::Mul, VuSecondOperand::Q, false>(u, kMulqUpper, fresh, 3);
  const uint32_t oldVi = u.vi[3];
  u.viBackupValid = false;
  u.scheduleVfWrite(3, 0xF, fresh, 4);
  u.scheduleViWrite(3, vubits::signExtend16(oldVi - 1), 1);
  u.markIssued(d);
  u.saveViBackup(3, oldVi);
}

// 0x88: FTOI4.xyzw VF4, VF3
inline void ftoiResult(VuCore& u, uint32_t (&fresh)[4]) {
  uint32_t old[4];
  std::memcpy(old, u.vf[4], 16);
  u.executeUpper(kFtoi4Upper);
  std::memcpy(fresh, u.vf[4], 16);
  std::memcpy(u.vf[4], old, 16);
}
inline void ftoiPair(VuCore& u, const VuDecodedPair& d) {
  uint32_t fresh[4];
  ftoiResult(u, fresh);
  u.viBackupValid = false;
  u.scheduleVfWrite(4, 0xF, fresh, 4);
  u.markIssued(d);
}

// 0x90: SQI.xyzw VF4, (VI2++)
inline void sqiStore(VuCore& u) {
  if (const uint32_t address = quadwordAt(u, u.vi[2]); fits(u, address)) std::memcpy(u.dataMemory + address, u.vf[4], 16);
}
inline void sqiPair(VuCore& u, const VuDecodedPair& d) {
  sqiStore(u);
  const uint32_t oldVi = u.vi[2];
  u.viBackupValid = false;
  u.scheduleViWrite(2, vubits::signExtend16(oldVi + 1), 1);
  u.markIssued(d);
  u.saveViBackup(2, oldVi);
}

// 0x98: IBNE VI3, VI0, 0x48 (VI3 as it was before an integer write of the
// previous pair)
inline bool ibneTaken(const VuCore& u) {
  const uint32_t v = u.viBackupValid && u.viBackupRegister == 3 ? u.viBackupValue : u.vi[3];
  return (v & 0xFFFFu) != 0;
}
inline void ibnePair(VuCore& u, const VuDecodedPair&) {
  if (ibneTaken(u)) {
    u.branchTarget = kLoopStart & u.pcMask();
    u.branchPending = true;
    u.branchDelay = 1;
  }
  u.viBackupValid = false;
}

inline void nopPair(VuCore& u, const VuDecodedPair&) { u.viBackupValid = false; }

// The per-pair path over pairs from `first`: each pair's step from its guard;
// back to the loop when a pair ends the microprogram or pc leaves the region.
// A pair is its operands' readiness test and its effects.
using PairReady = bool (*)(const VuCore&);
using PairEffect = void (*)(VuCore&, const VuDecodedPair&);
template <PairReady readyTest, PairEffect effects>
struct PairCode {
  static constexpr PairReady ready = readyTest;
  static constexpr PairEffect effect = effects;
};
template <uint32_t first, uint32_t eAt, typename... Pairs>
inline bool perPair(VuCore& u, uint64_t limit, const VuDecodedPair* d) {
  uint32_t k = 0;
  bool ended = false;
  auto step = [&]<typename Code>() {  // true: the region returns
    const uint32_t address = first + 8 * k;
    if (k > 0 && u.pc != address) return true;
    if (!vuregion::beginPair(u, limit, d[k], Code::ready(u))) return true;
    Code::effect(u, d[k]);
    ++k;
    ended = vuregion::endPair(u, address, address == eAt);
    return ended;
  };
  (step.template operator()<Pairs>() || ...);
  return ended;
}

// First-write offsets of a fused region: `span` except where it writes.
template <uint8_t span>
struct FirstWrites {
  uint8_t vf[32][4];
  uint8_t vi[16];
  constexpr FirstWrites() : vf{}, vi{} {
    for (auto& row : vf) {
      for (uint8_t& lane : row) lane = span;
    }
    for (uint8_t& r : vi) r = span;
  }
};

// --- The regions. ---

// 0x48: fused when nothing outside can interfere (LQI at 0, the ACC chain at
// 4, 5 and 6: the multiply waits for the load).
inline bool fusedLoad(VuCore& u, uint64_t limit) {
  constexpr uint32_t kSpan = 7;
  static constexpr FirstWrites<kSpan> kFirst = [] {
    FirstWrites<kSpan> f;
    for (uint8_t& lane : f.vf[1]) lane = 0;
    f.vi[1] = 0;
    return f;
  }();
  if (!vuregion::fusedMayRun(u, limit, kSpan)) return false;
  if (!vuregion::viReadyBy(u, 1, 0) || !vuregion::lanesReadyBy(u, 10, 0xF, 4) ||
      !vuregion::lanesReadyBy(u, 11, 0xF, 5) || !vuregion::lanesReadyBy(u, 12, 0xF, 6)) {
    return false;
  }
  u.retireAhead(kFirst.vf, kFirst.vi);
  const uint64_t c = u.cycle;
  uint32_t loaded[4];
  std::memcpy(loaded, u.vf[1], 16);
  if (const uint32_t address = quadwordAt(u, u.vi[1]); fits(u, address)) std::memcpy(loaded, u.dataMemory + address, 16);
  storeDirectVf(u, 1, loaded, 4);
  storeDirectVi(u, 1, u.vi[1] + 1);
  uint32_t fresh[4];
  u.cycle = c + 4;
  fmac<VuArithKind::Mul, VuSecondOperand::Broadcast, true>(u, kMulaxUpper, fresh);
  storeDirectAcc(u, fresh);
  u.cycle = c + 5;
  fmac<VuArithKind::Madd, VuSecondOperand::Broadcast, true>(u, kMaddayUpper, fresh);
  storeDirectAcc(u, fresh);
  u.cycle = c + 6;
  fmac<VuArithKind::Madd, VuSecondOperand::Broadcast, true>(u, kMaddazUpper, fresh);
  storeDirectAcc(u, fresh);
  u.viBackupValid = false;
  u.currentUpperWord = kMaddazUpper;
  u.cycle = u.reportedCycle = c + kSpan;
  u.pc = kLoopStart + 32 == u.boundMicrocodeSize ? 0 : kLoopStart + 32;
  vuregion::countFused(u, 4);
  return true;
}

// The operands each pair reads.
inline bool lqiReady(const VuCore& u) { return vuregion::viReady(u, 1); }
template <unsigned matrixColumn, uint8_t lane>
bool chainReady(const VuCore& u) {
  return vuregion::vfReady(u, matrixColumn, 0xF) && vuregion::vfReady(u, 1, lane) &&
         (lane == 8 || vuregion::accReady(u, 0xF));
}
inline bool maddwReady(const VuCore& u) { return chainReady<13, 1>(u); }
inline bool divReady(const VuCore& u) { return vuregion::vfReady(u, 2, 1) && vuregion::noQPending(u); }
inline bool waitqReady(const VuCore& u) { return vuregion::noQPending(u); }
inline bool scaleReady(const VuCore& u) { return vuregion::viReady(u, 3) && vuregion::vfReady(u, 2, 0xF); }
inline bool ftoiReady(const VuCore& u) { return vuregion::vfReady(u, 3, 0xF); }
inline bool sqiReady(const VuCore& u) { return vuregion::vfReady(u, 4, 0xF) && vuregion::viReady(u, 2); }
inline bool ibneReady(const VuCore& u) { return vuregion::viReady(u, 3); }
inline bool noOperands(const VuCore&) { return true; }

inline bool loadPerPair(VuCore& u, uint64_t limit) {
  return perPair<0x48, 0, PairCode<lqiReady, lqiPair>,
                 PairCode<chainReady<10, 8>, accPair<VuArithKind::Mul, kMulaxUpper>>,
                 PairCode<chainReady<11, 4>, accPair<VuArithKind::Madd, kMaddayUpper>>,
                 PairCode<chainReady<12, 2>, accPair<VuArithKind::Madd, kMaddazUpper>>>(u, limit,
                                                                                        decodedPairs<0x48, 4>());
}

inline bool loadRegion(VuCore& u, uint64_t limit) {
  if (fusedLoad(u, limit)) return false;
  return loadPerPair(u, limit);
}

// 0x68, per pair only (a pending Q decides its waits). `eAt` 0x70: the
// variant for microcode whose DIV pair carries the E bit.
template <uint32_t eAt>
bool divideRegion(VuCore& u, uint64_t limit) {
  return perPair<0x68, eAt, PairCode<maddwReady, maddwPair>, PairCode<divReady, divPair>,
                 PairCode<waitqReady, waitqPair>, PairCode<scaleReady, isubiuMulqPair>>(u, limit,
                                                                                      decodedPairs<0x68, 4, eAt>());
}

inline bool scaleRegion(VuCore& u, uint64_t limit) {
  return perPair<0x80, 0, PairCode<scaleReady, isubiuMulqPair>>(u, limit, decodedPairs<0x80, 1>());
}

// 0x88: a branch tail; fused (FTOI4 at 0, SQI at 4, IBNE at 5, the delay slot
// at 6) unless branch tails are off.
inline bool fusedTail(VuCore& u, uint64_t limit) {
  constexpr uint32_t kSpan = 7;
  static constexpr FirstWrites<kSpan> kFirst = [] {
    FirstWrites<kSpan> f;
    for (uint8_t& lane : f.vf[4]) lane = 0;
    f.vi[2] = 4;
    return f;
  }();
  if (vuRegionSwitches().branchTailsOff || !vuregion::fusedMayRun(u, limit, kSpan)) return false;
  if (!vuregion::lanesReadyBy(u, 3, 0xF, 0) || !vuregion::viReadyBy(u, 2, 4) || !vuregion::viReadyBy(u, 3, 5)) {
    return false;
  }
  u.retireAhead(kFirst.vf, kFirst.vi);
  const uint64_t c = u.cycle;
  uint32_t fresh[4];
  ftoiResult(u, fresh);
  storeDirectVf(u, 4, fresh, 4);
  u.cycle = c + 4;
  sqiStore(u);
  storeDirectVi(u, 2, u.vi[2] + 1);
  const bool taken = (u.vi[3] & 0xFFFFu) != 0;  // the SQI's backup is of VI2
  u.viBackupValid = false;
  u.currentUpperWord = kUpperNop;
  u.cycle = u.reportedCycle = c + kSpan;
  if (taken) {
    u.branchTarget = kLoopStart & u.pcMask();
    u.branchDelay = 0;
    u.pc = u.branchTarget;
  } else {
    u.pc = 0x88 + 32 == u.boundMicrocodeSize ? 0 : 0x88 + 32;
  }
  vuregion::countFused(u, 4);
  return true;
}

inline bool tailPerPair(VuCore& u, uint64_t limit) {
  return perPair<0x88, 0, PairCode<ftoiReady, ftoiPair>, PairCode<sqiReady, sqiPair>, PairCode<ibneReady, ibnePair>,
                 PairCode<noOperands, nopPair>>(u, limit, decodedPairs<0x88, 4>());
}

inline bool tailRegion(VuCore& u, uint64_t limit) {
  if (fusedTail(u, limit)) return false;
  return tailPerPair(u, limit);
}

inline VuRegionRecord record(uint32_t first, uint32_t count, VuRegionFunction fn, uint32_t eAt = 0) {
  const std::vector<uint64_t> pairs = loopPairs(eAt, kEBit);
  VuRegionRecord r{};
  r.unit = 1;
  for (uint32_t k = 0; k < count; ++k) r.pairs[k] = pairs[(first - kLoopStart) / 8 + k];
  r.function = fn;
  r.length = count * 8;
  return r;
}

// The fixture table, sorted by first pair. `eOnDivide`: the table for
// microcode whose DIV pair carries the E bit; `fused`: false for regions
// without their fused paths.
inline std::vector<VuRegionRecord> table(bool eOnDivide = false, bool fused = true) {
  std::vector<VuRegionRecord> t = {
      record(0x48, 4, fused ? &loadRegion : &loadPerPair),
      eOnDivide ? record(0x68, 4, &divideRegion<0x70>, 0x70) : record(0x68, 4, &divideRegion<0>),
      record(0x80, 1, &scaleRegion),
      record(0x88, 4, fused ? &tailRegion : &tailPerPair),
  };
  std::sort(t.begin(), t.end(), [](const VuRegionRecord& a, const VuRegionRecord& b) { return a.pairs[0] < b.pairs[0]; });
  return t;
}

}  // namespace vufixture

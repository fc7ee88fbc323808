#pragma once

// The interpreter's per-pair and per-cycle pieces, kept inline for the
// sources of the vector units that run them (the loop, the pipelines, the
// upper and lower executors). Not for use outside vu/.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "vu/vu_bits.h"
#include "vu/vu_core.h"

#define ZANT_VU_HOT [[gnu::always_inline]] inline

// Vector constants of the four-lane forms, one 32-bit value in all four
// lanes. They are defined in another source than the one using them
// (vu_core.cpp), so they are loaded from memory rather than built in
// registers at every use.
enum VuLaneConstant : unsigned {
  kLaneSign,             // 0x80000000
  kLaneMaxFloat,         // 0x7F7FFFFF
  kLaneMagnitude,        // 0x7FFFFFFF
  kLaneMinNormal,        // 0x00800000
  kLaneMantissa,         // 0x007FFFFF: the magnitudes below the smallest normal
  kLaneBelowExponent2,   // 0x00FFFFFF: magnitudes above it have an exponent of 2 or more
  kLaneExponent254,      // 0x7F000000: magnitudes below it have an exponent of 253 or less
  kLaneExponent253,      // 0x7E800000
  kLaneExponents19,      // 0x09800000: 19 steps of the exponent
  kLaneBelowExponent64,  // 0x1FFFFFFF: magnitudes above it have an exponent above 63
  kLaneTwo31,            // 0x4F000000: 2^31
  kLaneMacBytes,         // byte shuffles of the flag packing (vu_upper.cpp)
  kLaneFlagBytes,
  kLaneClipBytes,
  kLaneConstantCount
};
struct VuLaneConstants {
  alignas(16) uint32_t lanes[kLaneConstantCount][4];
};
extern const VuLaneConstants kVuLaneConstants;

namespace vuhot {

// The lower free slot of the group {2g, 2g + 1}, or -1.
ZANT_VU_HOT int freeInGroup(uint32_t inUse, unsigned group) {
  const unsigned first = group * 2;
  if (!(inUse & (1u << first))) return static_cast<int>(first);
  if (!(inUse & (1u << (first + 1)))) return static_cast<int>(first + 1);
  return -1;
}

#if defined(__AVX2__)
// Lane i of a movemask is field i; masks keep x in bit 3.
inline constexpr uint8_t kLaneOrder[16] = {0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                           0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF};

// All-ones 64-bit lanes for the fields of a mask (x = 8 ... w = 1), field x
// first.
struct alignas(32) LaneSelect64 {
  int64_t lane[16][4];
};
inline constexpr LaneSelect64 kLaneSelect64 = [] {
  LaneSelect64 t{};
  for (unsigned m = 0; m < 16; ++m) {
    for (unsigned f = 0; f < 4; ++f) t.lane[m][f] = (m & (8u >> f)) ? -1 : 0;
  }
  return t;
}();

ZANT_VU_HOT __m256i laneSelect64(uint8_t mask) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneSelect64.lane[mask & 0xF]));
}
#endif

ZANT_VU_HOT void setLanes(uint64_t lanes[4], uint8_t mask, uint64_t value) {
#if defined(__AVX2__)
  // A blend of the whole row (a masked store is slow on some processors).
  __m256i* row = reinterpret_cast<__m256i*>(lanes);
  _mm256_storeu_si256(row, _mm256_blendv_epi8(_mm256_loadu_si256(row), _mm256_set1_epi64x(static_cast<long long>(value)),
                                               laneSelect64(mask)));
#else
  if (mask & 8) lanes[0] = value;
  if (mask & 4) lanes[1] = value;
  if (mask & 2) lanes[2] = value;
  if (mask & 1) lanes[3] = value;
#endif
}

#if defined(__AVX2__)

// No lane of the mask lands after cycle c (cycles stay far below 2^63).
ZANT_VU_HOT bool lanesReady(const uint64_t lanes[4], uint8_t mask, __m256i c) {
  const __m256i ready = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
  const int late = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(ready, c)));
  return (late & kLaneOrder[mask & 0xF]) == 0;
}
#endif

// Some lane of the mask lands after cycle c (cycles stay far below 2^63).
ZANT_VU_HOT bool lanesLate(const uint64_t lanes[4], uint8_t mask, uint64_t c) {
#if defined(__AVX2__)
  return !lanesReady(lanes, mask, _mm256_set1_epi64x(static_cast<long long>(c)));
#else
  return ((mask & 8) && lanes[0] > c) || ((mask & 4) && lanes[1] > c) || ((mask & 2) && lanes[2] > c) ||
         ((mask & 1) && lanes[3] > c);
#endif
}

#if defined(__AVX2__)
// All-ones 32-bit lanes for the bits of a movemask (lane i: bit i).
inline constexpr int32_t kSelect32[16][4] = {
    {0, 0, 0, 0},   {-1, 0, 0, 0},   {0, -1, 0, 0},   {-1, -1, 0, 0},   {0, 0, -1, 0},   {-1, 0, -1, 0},
    {0, -1, -1, 0}, {-1, -1, -1, 0}, {0, 0, 0, -1},   {-1, 0, 0, -1},   {0, -1, 0, -1},  {-1, -1, 0, -1},
    {0, 0, -1, -1}, {-1, 0, -1, -1}, {0, -1, -1, -1}, {-1, -1, -1, -1}};

// The lanes of movemask `take` from `value` into `lanes`.
ZANT_VU_HOT void blendLanes(uint32_t lanes[4], const uint32_t value[4], int take) {
  const __m128i select = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSelect32[take & 0xF]));
  const __m128i merged = _mm_blendv_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(value)), select);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), merged);
}
#endif

// Copies the lanes of a mask (x = 8 ... w = 1) from `value` into `lanes`.
ZANT_VU_HOT void copyLanes(uint32_t lanes[4], const uint32_t value[4], uint8_t mask) {
#if defined(__AVX2__)
  blendLanes(lanes, value, kLaneOrder[mask & 0xF]);
#else
  if (mask & 8) lanes[0] = value[0];
  if (mask & 4) lanes[1] = value[1];
  if (mask & 2) lanes[2] = value[2];
  if (mask & 1) lanes[3] = value[3];
#endif
}

// Copies the lanes of a mask (x = 8 ... w = 1) from `value` into `lanes`
// where the lane's newest write is `seq`.
ZANT_VU_HOT void landLanes(uint32_t lanes[4], const uint64_t writers[4], uint64_t seq, uint8_t mask,
                           const uint32_t value[4]) {
#if defined(__AVX2__)
  const __m256i same = _mm256_cmpeq_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(writers)),
                                          _mm256_set1_epi64x(static_cast<long long>(seq)));
  const int take = _mm256_movemask_pd(_mm256_castsi256_pd(same)) & kLaneOrder[mask & 0xF];
  if (take == 0) return;
  blendLanes(lanes, value, take);
#else
  if ((mask & 8) && writers[0] == seq) lanes[0] = value[0];
  if ((mask & 4) && writers[1] == seq) lanes[1] = value[1];
  if ((mask & 2) && writers[2] == seq) lanes[2] = value[2];
  if ((mask & 1) && writers[3] == seq) lanes[3] = value[3];
#endif
}

}  // namespace vuhot

namespace vuhot {
// writesMac and writesStatus set, writesSticky and writesClip clear, as the
// four bytes read at once (little-endian).
inline constexpr uint32_t kArithmeticFlagWrites = 0x0101u;
static_assert(std::endian::native == std::endian::little);
}  // namespace vuhot

// What an upper instruction's flag entry does when it lands (Z S U O in
// `statusBits`, the product's in `productBits`).
ZANT_VU_HOT void VuCore::landUpperFlags(uint32_t macValue, uint32_t statusBits, uint32_t productBits) {
  landUpperStatus(macValue, vuLandedStatus(statusBits, productBits));
}

// The same with the status bits it sets worked out (vuLandedStatus): I, D,
// IS and DS keep their values.
ZANT_VU_HOT void VuCore::landUpperStatus(uint32_t macValue, uint32_t landed) {
  mac = macValue;
  status = (status & 0xFF0u) | landed;
}

ZANT_VU_HOT void VuCore::landFlags(uint64_t c) {
  using vuhot::kArithmeticFlagWrites;
  const unsigned first = static_cast<unsigned>(c & 3) * 2;
  for (uint32_t bits = (flagSlotsInUse >> first) & 3u; bits != 0; bits &= bits - 1) {
    const unsigned slot = first + static_cast<unsigned>(std::countr_zero(bits));
    VuFlagEntry& e = flagPipeline[slot];
    if (e.readyCycle > c) continue;
    // The four write marks at once; an arithmetic instruction's entry (MAC
    // and status only) is by far the commonest.
    uint32_t writes;
    static_assert(offsetof(VuFlagEntry, writesClip) == offsetof(VuFlagEntry, writesMac) + 3);
    std::memcpy(&writes, &e.writesMac, sizeof writes);
    const uint32_t s = e.statusBits & 0xF;
    if (writes == kArithmeticFlagWrites) {
      landUpperFlags(e.mac, s, e.productBits);
    } else {
      if (e.writesMac) mac = e.mac;
      if (e.writesStatus) status = (status & 0xFF0u) | ((s | e.productBits) << 6) | s;
      if (e.writesSticky) status = (status & 0x03Fu) | (e.statusBits & 0xFC0u);
      if (e.writesClip) clip = e.clip;
    }
    e.inUse = false;
    flagSlotsInUse &= ~(1u << slot);
  }
}

ZANT_VU_HOT void VuCore::landScalars(uint64_t c) {
  if (qResult.pending && qResult.readyCycle <= c) {
    q = qResult.value;
    const uint32_t b = qResult.statusBits & 0x30u;
    status = (status & 0xFCFu) | (b << 6) | b;
    qResult = VuScalarResult{};
  }
  for (VuScalarResult& result : pResults) {
    if (result.pending && result.readyCycle <= c) {
      p = result.value;
      result = VuScalarResult{};
    }
  }
}

ZANT_VU_HOT void VuCore::landVf(uint64_t c) {
  const unsigned first = static_cast<unsigned>(c & 7) * 2;
  for (uint32_t bits = (vfSlotsInUse >> first) & 3u; bits != 0; bits &= bits - 1) {
    const unsigned slot = first + static_cast<unsigned>(std::countr_zero(bits));
    VuVfWrite& e = vfWriteBack[slot];
    if (e.readyCycle > c) continue;
    vuhot::landLanes(vf[e.reg], vfLastWriter[e.reg], e.sequence, e.laneMask, e.value);
    e.pending = false;
    vfSlotsInUse &= ~(1u << slot);
  }
}

ZANT_VU_HOT void VuCore::landVi(uint64_t c) {
  const unsigned first = static_cast<unsigned>(c & 3) * 2;
  for (uint32_t bits = (viSlotsInUse >> first) & 3u; bits != 0; bits &= bits - 1) {
    const unsigned slot = first + static_cast<unsigned>(std::countr_zero(bits));
    VuViWrite& e = viWriteBack[slot];
    if (e.readyCycle > c) continue;
    if (viLastWriter[e.reg] == e.sequence) vi[e.reg] = vubits::signExtend16(e.value);
    e.pending = false;
    viSlotsInUse &= ~(1u << slot);
  }
}

ZANT_VU_HOT void VuCore::landAcc(uint64_t c) {
  for (uint32_t bits = accSlotsInUse; bits != 0; bits &= bits - 1) {
    const int slot = std::countr_zero(bits);
    VuAccWrite& e = accWriteBack[slot];
    if (e.readyCycle > c) continue;
    vuhot::landLanes(acc, accLastWriter, e.sequence, e.laneMask, e.value);
    e.pending = false;
    accSlotsInUse &= ~(1u << slot);
  }
}

// The retirement of one cycle, walking only the pools with an entry in the
// cycle's group (the order of tickPipelines).
ZANT_VU_HOT void VuCore::interpretedTick() {
  const uint64_t c = cycle;
  if (dueRingExact) {
    // Every pending result lands exactly at its own cycle, which its bit and
    // kinds mark, so only the pools marked for this cycle have anything due.
    const uint64_t bit = 1ull << (c & 63);
    if ((dueRing & bit) == 0) return;
    dueRing &= ~bit;
    const uint8_t kinds = dueKinds[c & 63];
    dueKinds[c & 63] = 0;
    if (kinds == (kDueFlags | kDueVf)) {  // an upper result with its flags
      landFlags(c);
      landVf(c);
      return;
    }
    if (kinds & kDueFlags) landFlags(c);
    if (kinds & kDueScalars) landScalars(c);
    if (kinds & kDueVf) landVf(c);
    if (kinds & kDueVi) landVi(c);
    if (kinds & kDueAcc) landAcc(c);
    return;
  }
  const uint32_t flags = (flagSlotsInUse >> ((c & 3) * 2)) & 3u;
  const uint32_t vfs = (vfSlotsInUse >> ((c & 7) * 2)) & 3u;
  const uint32_t vis = (viSlotsInUse >> ((c & 3) * 2)) & 3u;
  const bool scalars = qResult.pending || pResults[0].pending || pResults[1].pending;
  if ((flags | vfs | vis | accSlotsInUse) == 0 && !scalars) return;
  if (flags != 0) landFlags(c);
  if (scalars) landScalars(c);
  if (vfs != 0) landVf(c);
  if (vis != 0) landVi(c);
  if (accSlotsInUse != 0) landAcc(c);
  if (!dueRingExact) resyncDueRing();
}

ZANT_VU_HOT void VuCore::interpretedCycle() {
  ++cycle;
  reportedCycle = cycle;
  interpretedTick();
  if (xgkickRunning) stepXgkick();
}

// interpretedAdvance with the commonest stalls inline: one cycle, or cycles
// with nothing due before the target (the ring exact, no transfer running),
// which pass at once with only the target's own retired.
ZANT_VU_HOT void VuCore::stallTo(uint64_t target) {
  if (target == cycle + 1) {
    interpretedCycle();
    return;
  }
  if (!xgkickRunning && dueRingExact && target > cycle) {
    const uint64_t ahead = std::rotr(dueRing, static_cast<int>((cycle + 1) & 63));
    if (ahead == 0 || static_cast<uint64_t>(std::countr_zero(ahead)) >= target - cycle - 1) {
      cycle = target - 1;
      interpretedCycle();
      return;
    }
  }
  interpretedAdvance(target);
}

// A timed run's way from one pair to the next one's issue cycle (no
// transfer runs inside a run): straight to each cycle at which the ring says
// something is due, retiring it there, then to the target.
ZANT_VU_HOT void VuCore::runAdvance(uint64_t target) {
  while (dueRingExact && target - cycle < 64) {
    const uint64_t span = target - cycle;
    const uint64_t ahead = std::rotr(dueRing, static_cast<int>((cycle + 1) & 63)) & ((2ull << (span - 1)) - 1);
    if (ahead == 0) {
      cycle = target;
      return;
    }
    cycle += 1 + static_cast<uint64_t>(std::countr_zero(ahead));
    interpretedTick();
    if (cycle == target) return;
  }
  interpretedAdvance(target);
}

// VF0 and VI0 read as constants from the next pair on.
ZANT_VU_HOT void VuCore::keepConstantRegisters() {
  vf[0][0] = vf[0][1] = vf[0][2] = 0;
  vf[0][3] = vubits::kOne;
  vi[0] = 0;
}

// The end of an issued pair: VF0/VI0, pc, branch, end test (with the pair's
// D, T and E bits as VuPairPlan::kD ... and whether its lower half is a
// branch), closing cycle.
ZANT_VU_HOT VuCore::PairOutcome VuCore::closePair(uint8_t endBits, bool branch, uint32_t microSize) {
  // 12.
  keepConstantRegisters();

  // 13-14. Next pair, or the target after a branch's delay slot.
  pc = pc + 8 >= microSize ? 0 : pc + 8;
  if (branchPending) {
    if (branchDelay == 0) {
      pc = branchTarget & pcMask();
      branchPending = false;
    } else {
      --branchDelay;
    }
  }

  // 15. End test. Most pairs have no end bit and follow none.
  if ((endBits | static_cast<uint8_t>(stopAfterDelaySlot | endPending)) == 0) {
    interpretedCycle();
    return PairOutcome::Issued;
  }
  bool ended = false;
  const bool d = (endBits & VuPairPlan::kD) && dBitEnabled;
  const bool t = (endBits & VuPairPlan::kT) && tBitEnabled;
  const bool eBit = (endBits & VuPairPlan::kE) != 0;
  if (stopAfterDelaySlot) {
    stoppedByD = deferredStopD;
    stoppedByT = deferredStopT;
    ended = true;
  } else if (endPending) {
    ended = true;
  } else if ((d || t) && !branch) {
    stoppedByD = d;
    stoppedByT = t;
    ended = true;
  } else if (eBit) {
    endPending = true;
  } else if (d || t) {
    stopAfterDelaySlot = true;
    deferredStopD = d;
    deferredStopT = t;
  }

  // 16. The pair's closing cycle.
  interpretedCycle();
  return ended ? PairOutcome::Ended : PairOutcome::Issued;
}

#if defined(__AVX2__)
namespace vuhot {

// The lanes of a mask from a ready-cycle row (the others zero).
ZANT_VU_HOT __m256i maskedLanes(const uint64_t lanes[4], uint8_t mask) {
  return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes)), laneSelect64(mask));
}

// Lane-wise maximum of cycles (all far below 2^63).
ZANT_VU_HOT __m256i maxLanes(__m256i a, __m256i b) { return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(b, a)); }

ZANT_VU_HOT uint64_t horizontalMax(__m256i v) {
  const __m256i halves = maxLanes(v, _mm256_permute4x64_epi64(v, 0x4E));
  const __m256i all = maxLanes(halves, _mm256_shuffle_epi32(halves, 0x4E));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(all)));
}

}  // namespace vuhot
#else
namespace vuhot {

// Raises ready to the latest cycle of a ready-cycle row's masked lanes.
inline void raiseToMaskedLanes(uint64_t& ready, const uint64_t row[4], uint8_t mask) {
  if ((mask & 8) && row[0] > ready) ready = row[0];
  if ((mask & 4) && row[1] > ready) ready = row[1];
  if ((mask & 2) && row[2] > ready) ready = row[2];
  if ((mask & 1) && row[3] > ready) ready = row[3];
}

}  // namespace vuhot
#endif

// The latest ready cycle of the VF, VI and ACC operands of both halves (at
// least the current cycle).
ZANT_VU_HOT uint64_t VuCore::readsReadyCycle(const VuDecodedPair& e) const {
#if defined(__AVX2__)
  __m256i r = _mm256_set1_epi64x(static_cast<long long>(cycle));
  const VuOpInfo& u = e.upper;
  const VuOpInfo& l = e.lower;
  if (u.readCount > 0) r = vuhot::maxLanes(r, vuhot::maskedLanes(vfReadyCycle[u.reads[0].reg & 31], u.reads[0].mask));
  if (u.readCount > 1) r = vuhot::maxLanes(r, vuhot::maskedLanes(vfReadyCycle[u.reads[1].reg & 31], u.reads[1].mask));
  if (l.readCount > 0) r = vuhot::maxLanes(r, vuhot::maskedLanes(vfReadyCycle[l.reads[0].reg & 31], l.reads[0].mask));
  if (l.readCount > 1) r = vuhot::maxLanes(r, vuhot::maskedLanes(vfReadyCycle[l.reads[1].reg & 31], l.reads[1].mask));
  if (const uint8_t accMask = u.accReads | l.accReads; accMask != 0) {
    r = vuhot::maxLanes(r, vuhot::maskedLanes(accReadyCycle, accMask));
  }
  uint64_t ready = vuhot::horizontalMax(r);
#else
  uint64_t ready = cycle;
  auto lanes = [&](const uint64_t row[4], uint8_t mask) { vuhot::raiseToMaskedLanes(ready, row, mask); };
  for (const VuOpInfo* op : {&e.upper, &e.lower}) {
    if (op->readCount > 0) lanes(vfReadyCycle[op->reads[0].reg & 31], op->reads[0].mask);
    if (op->readCount > 1) lanes(vfReadyCycle[op->reads[1].reg & 31], op->reads[1].mask);
    if (op->accReads != 0) lanes(accReadyCycle, op->accReads);
  }
#endif
  for (uint32_t bits = (e.upper.viReads | e.lower.viReads) & 0xFFFEu; bits != 0; bits &= bits - 1) {
    const uint64_t v = viReadyCycle[std::countr_zero(bits)];
    if (v > ready) ready = v;
  }
  return ready;
}

// readsReadyCycle from a plan's operand rows.
ZANT_VU_HOT uint64_t VuCore::planReadsReady(const VuPairPlan& p) const {
#if defined(__AVX2__)
  __m256i r = _mm256_set1_epi64x(static_cast<long long>(cycle));
  auto row = [&](unsigned k) {
    r = vuhot::maxLanes(r, vuhot::maskedLanes(vfReadyCycle[p.vfReads[k].reg], p.vfReads[k].mask));
  };
  // With any row, the first two are read whether used or not: an unused row
  // is VF0 with no lanes, so it raises nothing.
  if (p.vfReadCount != 0) {
    row(0);
    row(1);
    if (p.vfReadCount > 2) [[unlikely]] {
      row(2);
      if (p.vfReadCount > 3) row(3);
    }
  }
  if (p.accReads != 0) r = vuhot::maxLanes(r, vuhot::maskedLanes(accReadyCycle, p.accReads));
  uint64_t ready = vuhot::horizontalMax(r);
#else
  uint64_t ready = cycle;
  auto lanes = [&](const uint64_t row[4], uint8_t mask) { vuhot::raiseToMaskedLanes(ready, row, mask); };
  for (unsigned k = 0; k < p.vfReadCount; ++k) lanes(vfReadyCycle[p.vfReads[k].reg], p.vfReads[k].mask);
  if (p.accReads != 0) lanes(accReadyCycle, p.accReads);
#endif
  for (uint32_t bits = p.viReads; bits != 0; bits &= bits - 1) {
    const uint64_t v = viReadyCycle[std::countr_zero(bits)];
    if (v > ready) ready = v;
  }
  return ready;
}

// Whether some VF, VI or ACC operand of a plan lands after the current
// cycle: the common answer, no, without working out when they land
// (planReadsReady gives that).
ZANT_VU_HOT bool VuCore::planOperandsLate(const VuPairPlan& p) const {
#if defined(__AVX2__)
  const __m256i c = _mm256_set1_epi64x(static_cast<long long>(cycle));
  auto late = [&](const uint64_t lanes[4], uint8_t mask) {
    const __m256i ready = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
    return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(ready, c))) & vuhot::kLaneOrder[mask & 0xF];
  };
  // As in planReadsReady, an unused row of the first two is VF0 with no lanes.
  int any = 0;
  if (p.vfReadCount != 0) {
    any = late(vfReadyCycle[p.vfReads[0].reg], p.vfReads[0].mask) | late(vfReadyCycle[p.vfReads[1].reg], p.vfReads[1].mask);
    if (p.vfReadCount > 2) [[unlikely]] {
      any |= late(vfReadyCycle[p.vfReads[2].reg], p.vfReads[2].mask);
      if (p.vfReadCount > 3) any |= late(vfReadyCycle[p.vfReads[3].reg], p.vfReads[3].mask);
    }
  }
  if (p.accReads != 0) any |= late(accReadyCycle, p.accReads);
  if (any != 0) return true;
#else
  const uint64_t c = cycle;
  auto late = [&](const uint64_t row[4], uint8_t mask) {
    return ((mask & 8) && row[0] > c) || ((mask & 4) && row[1] > c) || ((mask & 2) && row[2] > c) ||
           ((mask & 1) && row[3] > c);
  };
  for (unsigned k = 0; k < p.vfReadCount; ++k) {
    if (late(vfReadyCycle[p.vfReads[k].reg], p.vfReads[k].mask)) return true;
  }
  if (p.accReads != 0 && late(accReadyCycle, p.accReads)) return true;
#endif
  for (uint32_t bits = p.viReads; bits != 0; bits &= bits - 1) {
    if (viReadyCycle[std::countr_zero(bits)] > cycle) return true;
  }
  return false;
}

// The cycle at which the pair can issue, from the ready cycle of its
// operands (readsReadyCycle).
ZANT_VU_HOT uint64_t VuCore::issueReadyFrom(const VuDecodedPair& e, uint64_t reads) const {
  uint64_t r = reads;
  auto raiseTo = [&](uint64_t v) {
    if (v > r) r = v;
  };
  const VuOpInfo& lower = e.lower;
  switch (lower.unitClass) {
    case VuUnitClass::None:
    case VuUnitClass::Fmac:
    case VuUnitClass::LoadStore:
    case VuUnitClass::Integer:
    case VuUnitClass::Branch:
      break;
    case VuUnitClass::Fdiv:
      if (qResult.pending) raiseTo(qResult.readyCycle);
      break;
    case VuUnitClass::Efu:
      raiseTo(efuBusyUntil);
      if (lower.waitsP) {
        if (pResults[0].pending) raiseTo(pResults[0].readyCycle);
        if (pResults[1].pending) raiseTo(pResults[1].readyCycle);
      }
      return r;
    case VuUnitClass::Xgkick:
      if (xgkickRunning) raiseTo(cycle + 1);
      return r;
  }
  if (lower.waitsQ && qResult.pending) raiseTo(qResult.readyCycle);
  if (lower.waitsP) {
    if (pResults[0].pending) raiseTo(pResults[0].readyCycle);
    if (pResults[1].pending) raiseTo(pResults[1].readyCycle);
  }
  return r;
}

ZANT_VU_HOT uint64_t VuCore::issueReadyCycle(const VuDecodedPair& e) const {
  return issueReadyFrom(e, readsReadyCycle(e));
}

// Whether the pair can issue this cycle, from the ready cycle of its
// operands. For the classes without a unit of their own only a Q wait counts
// besides the operands.
ZANT_VU_HOT bool VuCore::operandsReadyFrom(const VuDecodedPair& e, uint64_t reads) const {
  switch (e.lower.unitClass) {
    case VuUnitClass::None:
    case VuUnitClass::Fmac:
    case VuUnitClass::LoadStore:
    case VuUnitClass::Integer:
    case VuUnitClass::Branch:
      return reads <= cycle && !(e.lower.waitsQ && qResult.pending && qResult.readyCycle > cycle);
    default:
      return issueReadyFrom(e, reads) <= cycle;
  }
}


// Queue a VF, VI or ACC result that lands after its latency (ACC: one cycle);
// a full pool reports its code and drops the result.
ZANT_VU_HOT bool VuCore::queueVf(uint8_t reg, uint8_t laneMask, const uint32_t value[4], uint32_t latency) {
  const uint64_t ready = cycle + latency;
  const int slot = vuhot::freeInGroup(vfSlotsInUse, static_cast<unsigned>(ready & 7));
  if (slot < 0) [[unlikely]] {
    reportError(false, static_cast<uint32_t>(kVuFaultVfFull));
    return false;
  }
  vfSlotsInUse |= 1u << slot;
  markDue(ready, kDueVf);
  fillVfWrite(slot, ready, reg, laneMask, value);
  return true;
}

// The entry of a VF result in its slot (taken, and its cycle marked, by the
// caller), and the lanes' newest write.
ZANT_VU_HOT void VuCore::fillVfWrite(int slot, uint64_t ready, uint8_t reg, uint8_t laneMask, const uint32_t value[4]) {
  const uint64_t seq = ++writeSequence;
  VuVfWrite& e = vfWriteBack[slot];
  e.readyCycle = ready;
  e.sequence = seq;
  e.value[0] = value[0];
  e.value[1] = value[1];
  e.value[2] = value[2];
  e.value[3] = value[3];
  e.reg = reg & 31;
  e.laneMask = laneMask & 0xF;
  e.pending = true;
  vuhot::setLanes(vfLastWriter[reg & 31], laneMask, seq);
}

ZANT_VU_HOT bool VuCore::queueVi(uint8_t reg, uint32_t value, uint32_t latency) {
  const uint64_t ready = cycle + latency;
  const int slot = vuhot::freeInGroup(viSlotsInUse, static_cast<unsigned>(ready & 3));
  if (slot < 0) [[unlikely]] {
    reportError(false, static_cast<uint32_t>(kVuFaultViFull));
    return false;
  }
  viSlotsInUse |= 1u << slot;
  markDue(ready, kDueVi);
  const uint64_t seq = ++writeSequence;
  VuViWrite& e = viWriteBack[slot];
  e.readyCycle = ready;
  e.sequence = seq;
  e.value = value;
  e.reg = reg & 15;
  e.pending = true;
  viLastWriter[reg & 15] = seq;
  return true;
}

ZANT_VU_HOT bool VuCore::queueAcc(uint8_t laneMask, const uint32_t value[4]) {
  const uint32_t freeSlots = ~accSlotsInUse & 0xFFu;
  if (freeSlots == 0) [[unlikely]] {
    reportError(true, static_cast<uint32_t>(kVuFaultAccFull));
    return false;
  }
  const int slot = std::countr_zero(freeSlots);
  accSlotsInUse |= 1u << slot;
  const uint64_t ready = cycle + 1;
  markDue(ready, kDueAcc);
  const uint64_t seq = ++writeSequence;
  VuAccWrite& e = accWriteBack[slot];
  e.readyCycle = ready;
  e.sequence = seq;
  e.value[0] = value[0];
  e.value[1] = value[1];
  e.value[2] = value[2];
  e.value[3] = value[3];
  e.laneMask = laneMask & 0xF;
  e.pending = true;
  vuhot::setLanes(accLastWriter, laneMask, seq);
  return true;
}

// A Q result (its value through the operand clamp) that lands after its
// latency; inside a timed run where no pair sees it land, at once.
ZANT_VU_HOT void VuCore::scheduleClampedQ(uint32_t valueBits, uint32_t latency, uint32_t statusBits) {
  const uint32_t b = statusBits & 0x30u;
  if (qAtOnce) {
    q = valueBits;
    status = (status & 0xFCFu) | (b << 6) | b;
    qResult = VuScalarResult{};
    return;
  }
  const uint64_t ready = cycle + latency;
  qResult.readyCycle = ready;
  markDue(ready, kDueScalars);
  qResult.value = valueBits;
  qResult.statusBits = b;
  qResult.pending = true;
}

// The flag entry of an arithmetic upper instruction with a non-empty mask.
ZANT_VU_HOT void VuCore::postFlags(uint32_t macValue, uint32_t statusBits, uint32_t productBits) {
  if (flagsAtOnce) {
    landUpperFlags(macValue, statusBits, productBits);
    return;
  }
  const int slot = vuhot::freeInGroup(flagSlotsInUse, static_cast<unsigned>((cycle + 4) & 3));
  if (slot < 0) [[unlikely]] {
    reportError(true, static_cast<uint32_t>(kVuFaultUpperFlags));
    return;
  }
  flagSlotsInUse |= 1u << slot;
  markDue(cycle + 4, kDueFlags);
  fillUpperFlags(slot, macValue, statusBits, productBits);
}

// CLIP's judgement bits shifted into the clip flag as it will be, and the
// entry that writes it four cycles on; a full group reports -3.
ZANT_VU_HOT void VuCore::queueClip(uint32_t judgementBits) {
  clipShadow = ((clipShadow << 6) | (judgementBits & 0x3Fu)) & 0xFFFFFFu;
  // Inside a timed run where no pair sees it land (VuPairRun::kStepFlagsNow).
  if (flagsAtOnce) {
    clip = clipShadow;
    return;
  }
  const int slot = vuhot::freeInGroup(flagSlotsInUse, static_cast<unsigned>(cycle & 3));
  if (slot < 0) [[unlikely]] {
    reportError(true, static_cast<uint32_t>(kVuFaultClip));
    return;
  }
  flagSlotsInUse |= 1u << slot;
  markDue(cycle + 4, kDueFlags);
  VuFlagEntry& e = flagPipeline[slot];
  e = VuFlagEntry{};
  e.readyCycle = cycle + 4;
  e.issueCycle = cycle;
  e.inUse = true;
  e.clip = clipShadow;
  e.writesClip = true;
}

// The entry of an upper instruction's flags in its slot (taken, and its
// cycle marked, by the caller).
ZANT_VU_HOT void VuCore::fillUpperFlags(int slot, uint32_t macValue, uint32_t statusBits, uint32_t productBits) {
  VuFlagEntry& e = flagPipeline[slot];
  e.readyCycle = cycle + 4;
  e.issueCycle = cycle;
  e.mac = macValue;
  e.statusBits = statusBits & 0xF;
  e.productBits = productBits & 0xF;
  e.clip = 0;
  e.inUse = true;
  e.writesMac = true;
  e.writesStatus = true;
  e.writesSticky = false;
  e.writesClip = false;
}

// noteIssued from a plan.
ZANT_VU_HOT void VuCore::notePlanIssued(const VuPairPlan& p) {
  if (p.lowerReadyDest != 0) vuhot::setLanes(vfReadyCycle[p.lowerReadyDest & 31], p.lowerMask, cycle + p.lowerLatency);
  if (p.upperDest != 0) vuhot::setLanes(vfReadyCycle[p.upperDest], p.upperMask, cycle + p.upperLatency);
  notePlanViIssued(p);
  if (p.accMask != 0) vuhot::setLanes(accReadyCycle, p.accMask, cycle + 1);
}

// The VI part of notePlanIssued.
ZANT_VU_HOT void VuCore::notePlanViIssued(const VuPairPlan& p) {
  if (p.viReadyWrites != 0) {
    const uint64_t viReady = cycle + p.viLatency;
    for (uint32_t bits = p.viReadyWrites; bits != 0; bits &= bits - 1) viReadyCycle[std::countr_zero(bits)] = viReady;
  }
}

ZANT_VU_HOT void VuCore::noteIssued(const VuDecodedPair& pair) {
  const VuOpInfo& lower = pair.lower;
  const VuOpInfo& upper = pair.upper;
  if (lower.writeReg != 0 && lower.writeReg != pair.bothWriteSameRegister) {
    vuhot::setLanes(vfReadyCycle[lower.writeReg & 31], lower.writeMask, cycle + lower.latency);
  }
  if (upper.writeReg != 0) vuhot::setLanes(vfReadyCycle[upper.writeReg & 31], upper.writeMask, cycle + upper.latency);
  if (const uint32_t viBits = lower.viWrites & 0xFFFEu; viBits != 0) {
    const uint64_t viReady = cycle + (lower.viLatency != 0 ? lower.viLatency : lower.latency);
    for (uint32_t bits = viBits; bits != 0; bits &= bits - 1) viReadyCycle[std::countr_zero(bits)] = viReady;
  }
  if (upper.accWrites != 0) vuhot::setLanes(accReadyCycle, upper.accWrites, cycle + 1);
}

// Result pools, scoreboard and retirement of a vector unit. Every emulated
// cycle of every run goes through tickPipelines, so it walks only the slots of
// the current cycle's group (flags, VF, VI), the set bits of the ACC pool and
// the three scalar results.

#include <bit>
#include <cstring>

#include "vu/vu_bits.h"
#include "vu/vu_core.h"

namespace {

using namespace vubits;

constexpr bool laneOn(uint8_t mask, unsigned field) { return (mask & (8u >> field)) != 0; }

inline void raise(uint64_t& r, uint64_t v) {
  if (v > r) r = v;
}


// The lower free slot of the group {2g, 2g + 1}, or -1.
inline int freeInGroup(uint32_t inUse, unsigned group) {
  const unsigned first = group * 2;
  if (!(inUse & (1u << first))) return static_cast<int>(first);
  if (!(inUse & (1u << (first + 1)))) return static_cast<int>(first + 1);
  return -1;
}

}  // namespace

void VuCore::clearPipelines() {
  std::memset(flagPipeline, 0, sizeof flagPipeline);
  std::memset(vfWriteBack, 0, sizeof vfWriteBack);
  std::memset(viWriteBack, 0, sizeof viWriteBack);
  std::memset(accWriteBack, 0, sizeof accWriteBack);
  qResult = VuScalarResult{};
  pResults[0] = VuScalarResult{};
  pResults[1] = VuScalarResult{};
  flagSlotsInUse = vfSlotsInUse = viSlotsInUse = accSlotsInUse = 0;

  xgkickAddress = xgkickPacketBytes = xgkickCopied = xgkickTagEnd = xgkickCredit = 0;
  xgkickStartCycle = 0;
  xgkickRunning = false;
  xgkickEop = false;

  std::memset(vfReadyCycle, 0, sizeof vfReadyCycle);
  std::memset(viReadyCycle, 0, sizeof viReadyCycle);
  std::memset(accReadyCycle, 0, sizeof accReadyCycle);
  std::memset(vfLastWriter, 0, sizeof vfLastWriter);
  std::memset(viLastWriter, 0, sizeof viLastWriter);
  std::memset(accLastWriter, 0, sizeof accLastWriter);
  writeSequence = 0;
  efuBusyUntil = 0;
  clipShadow = clip;

  viBackupValue = 0;
  viBackupRegister = 0;
  viBackupValid = false;
  stopRequested = false;
  deferredStopD = false;
  deferredStopT = false;
}

namespace {

// The latest ready cycle of the lanes of a mask (x = 8 ... w = 1); no branch
// per lane.
inline uint64_t laneMax(const uint64_t lanes[4], uint8_t mask) {
  const uint64_t x = (mask & 8) ? lanes[0] : 0;
  const uint64_t y = (mask & 4) ? lanes[1] : 0;
  const uint64_t z = (mask & 2) ? lanes[2] : 0;
  const uint64_t w = (mask & 1) ? lanes[3] : 0;
  const uint64_t a = x > y ? x : y;
  const uint64_t b = z > w ? z : w;
  return a > b ? a : b;
}

inline void setLanes(uint64_t lanes[4], uint8_t mask, uint64_t value) {
  if (mask & 8) lanes[0] = value;
  if (mask & 4) lanes[1] = value;
  if (mask & 2) lanes[2] = value;
  if (mask & 1) lanes[3] = value;
}

}  // namespace

uint64_t VuCore::operandReadyCycle(const VuDecodedPair& pair) const {
  uint64_t r = cycle;
  auto half = [&](const VuOpInfo& op) {
    if (op.readCount > 0) raise(r, laneMax(vfReadyCycle[op.reads[0].reg & 31], op.reads[0].mask));
    if (op.readCount > 1) raise(r, laneMax(vfReadyCycle[op.reads[1].reg & 31], op.reads[1].mask));
    for (uint32_t bits = op.viReads & 0xFFFEu; bits != 0; bits &= bits - 1) {
      raise(r, viReadyCycle[std::countr_zero(bits)]);
    }
    if (op.accReads != 0) raise(r, laneMax(accReadyCycle, op.accReads));
  };
  half(pair.upper);
  half(pair.lower);
  const VuOpInfo& lower = pair.lower;
  switch (lower.unitClass) {
    case VuUnitClass::None:
    case VuUnitClass::Fmac:
    case VuUnitClass::LoadStore:
    case VuUnitClass::Integer:
    case VuUnitClass::Branch:
      break;
    case VuUnitClass::Fdiv:
      if (qResult.pending) raise(r, qResult.readyCycle);
      break;
    case VuUnitClass::Efu:
      raise(r, efuBusyUntil);
      if (lower.waitsP) {
        for (const VuScalarResult& p : pResults) {
          if (p.pending) raise(r, p.readyCycle);
        }
      }
      return r;
    case VuUnitClass::Xgkick:
      if (xgkickRunning) raise(r, cycle + 1);
      return r;
  }
  if (lower.waitsQ && qResult.pending) raise(r, qResult.readyCycle);
  if (lower.waitsP) {
    for (const VuScalarResult& p : pResults) {
      if (p.pending) raise(r, p.readyCycle);
    }
  }
  return r;
}

void VuCore::markIssued(const VuDecodedPair& pair) {
  const VuOpInfo& lower = pair.lower;
  const VuOpInfo& upper = pair.upper;
  if (lower.writeReg != 0 && lower.writeReg != pair.bothWriteSameRegister) {
    setLanes(vfReadyCycle[lower.writeReg & 31], lower.writeMask, cycle + lower.latency);
  }
  if (upper.writeReg != 0) setLanes(vfReadyCycle[upper.writeReg & 31], upper.writeMask, cycle + upper.latency);
  if (const uint32_t viBits = lower.viWrites & 0xFFFEu; viBits != 0) {
    const uint64_t viReady = cycle + (lower.viLatency != 0 ? lower.viLatency : lower.latency);
    for (uint32_t bits = viBits; bits != 0; bits &= bits - 1) viReadyCycle[std::countr_zero(bits)] = viReady;
  }
  if (upper.accWrites != 0) setLanes(accReadyCycle, upper.accWrites, cycle + 1);
}

VuFlagEntry* VuCore::allocFlagEntry(uint64_t groupCycle) {
  const int slot = freeInGroup(flagSlotsInUse, static_cast<unsigned>(groupCycle & 3));
  if (slot < 0) return nullptr;
  flagSlotsInUse |= 1u << slot;
  flagPipeline[slot] = VuFlagEntry{};
  return &flagPipeline[slot];
}

VuVfWrite* VuCore::allocVfWrite(uint64_t readyCycle) {
  const int slot = freeInGroup(vfSlotsInUse, static_cast<unsigned>(readyCycle & 7));
  if (slot < 0) return nullptr;
  vfSlotsInUse |= 1u << slot;
  vfWriteBack[slot] = VuVfWrite{};
  return &vfWriteBack[slot];
}

VuViWrite* VuCore::allocViWrite(uint64_t readyCycle) {
  const int slot = freeInGroup(viSlotsInUse, static_cast<unsigned>(readyCycle & 3));
  if (slot < 0) return nullptr;
  viSlotsInUse |= 1u << slot;
  viWriteBack[slot] = VuViWrite{};
  return &viWriteBack[slot];
}

VuAccWrite* VuCore::allocAccWrite() {
  const uint32_t freeSlots = ~accSlotsInUse & 0xFFu;
  if (freeSlots == 0) return nullptr;
  const int slot = std::countr_zero(freeSlots);
  accSlotsInUse |= 1u << slot;
  accWriteBack[slot] = VuAccWrite{};
  return &accWriteBack[slot];
}

bool VuCore::scheduleVfWrite(uint8_t reg, uint8_t laneMask, const uint32_t value[4], uint32_t latency) {
  if (laneMask == 0) return true;
  const uint64_t ready = cycle + latency;
  VuVfWrite* e = allocVfWrite(ready);
  if (e == nullptr) {
    reportError(false, static_cast<uint32_t>(kVuFaultVfFull));
    return false;
  }
  if (ready < dueVf) dueVf = ready;
  noteDue(ready);
  ++writeSequence;
  e->readyCycle = ready;
  e->sequence = writeSequence;
  std::memcpy(e->value, value, sizeof e->value);
  e->reg = reg & 31;
  e->laneMask = laneMask & 0xF;
  e->pending = true;
  for (unsigned f = 0; f < 4; ++f) {
    if (laneOn(laneMask, f)) vfLastWriter[reg & 31][f] = writeSequence;
  }
  return true;
}

bool VuCore::scheduleViWrite(uint8_t reg, uint32_t value, uint32_t latency) {
  const uint64_t ready = cycle + latency;
  VuViWrite* e = allocViWrite(ready);
  if (e == nullptr) {
    reportError(false, static_cast<uint32_t>(kVuFaultViFull));
    return false;
  }
  if (ready < dueVi) dueVi = ready;
  noteDue(ready);
  ++writeSequence;
  e->readyCycle = ready;
  e->sequence = writeSequence;
  e->value = value;
  e->reg = reg & 15;
  e->pending = true;
  viLastWriter[reg & 15] = writeSequence;
  return true;
}

bool VuCore::scheduleAccWrite(uint8_t laneMask, const uint32_t value[4]) {
  if (laneMask == 0) return true;
  VuAccWrite* e = allocAccWrite();
  if (e == nullptr) {
    reportError(true, static_cast<uint32_t>(kVuFaultAccFull));
    return false;
  }
  if (cycle + 1 < dueAcc) dueAcc = cycle + 1;
  noteDue(cycle + 1);
  ++writeSequence;
  e->readyCycle = cycle + 1;
  e->sequence = writeSequence;
  std::memcpy(e->value, value, sizeof e->value);
  e->laneMask = laneMask & 0xF;
  e->pending = true;
  for (unsigned f = 0; f < 4; ++f) {
    if (laneOn(laneMask, f)) accLastWriter[f] = writeSequence;
  }
  return true;
}

void VuCore::landFlags(uint64_t c) {
  const unsigned first = static_cast<unsigned>(c & 3) * 2;
  for (uint32_t bits = (flagSlotsInUse >> first) & 3u; bits != 0; bits &= bits - 1) {
    const unsigned slot = first + static_cast<unsigned>(std::countr_zero(bits));
    VuFlagEntry& e = flagPipeline[slot];
    if (e.readyCycle > c) continue;
    if (e.writesMac) mac = e.mac;
    if (e.writesStatus) {
      const uint32_t s = e.statusBits & 0xF;
      status = (status & 0xFF0u) | ((s | e.productBits) << 6) | s;
    }
    if (e.writesSticky) status = (status & 0x03Fu) | (e.statusBits & 0xFC0u);
    if (e.writesClip) clip = e.clip;
    e.inUse = false;
    flagSlotsInUse &= ~(1u << slot);
  }
}

void VuCore::landScalars(uint64_t c) {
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

void VuCore::landVf(uint64_t c) {
  const unsigned first = static_cast<unsigned>(c & 7) * 2;
  for (uint32_t bits = (vfSlotsInUse >> first) & 3u; bits != 0; bits &= bits - 1) {
    const unsigned slot = first + static_cast<unsigned>(std::countr_zero(bits));
    VuVfWrite& e = vfWriteBack[slot];
    if (e.readyCycle > c) continue;
    const uint64_t* writers = vfLastWriter[e.reg];
    uint32_t* lanes = vf[e.reg];
    const uint64_t seq = e.sequence;
    const uint8_t mask = e.laneMask;
    if ((mask & 8) && writers[0] == seq) lanes[0] = e.value[0];
    if ((mask & 4) && writers[1] == seq) lanes[1] = e.value[1];
    if ((mask & 2) && writers[2] == seq) lanes[2] = e.value[2];
    if ((mask & 1) && writers[3] == seq) lanes[3] = e.value[3];
    e.pending = false;
    vfSlotsInUse &= ~(1u << slot);
  }
}

void VuCore::landVi(uint64_t c) {
  const unsigned first = static_cast<unsigned>(c & 3) * 2;
  for (uint32_t bits = (viSlotsInUse >> first) & 3u; bits != 0; bits &= bits - 1) {
    const unsigned slot = first + static_cast<unsigned>(std::countr_zero(bits));
    VuViWrite& e = viWriteBack[slot];
    if (e.readyCycle > c) continue;
    if (viLastWriter[e.reg] == e.sequence) vi[e.reg] = signExtend16(e.value);
    e.pending = false;
    viSlotsInUse &= ~(1u << slot);
  }
}

void VuCore::landAcc(uint64_t c) {
  for (uint32_t bits = accSlotsInUse; bits != 0; bits &= bits - 1) {
    const int slot = std::countr_zero(bits);
    VuAccWrite& e = accWriteBack[slot];
    if (e.readyCycle > c) continue;
    const uint64_t seq = e.sequence;
    const uint8_t mask = e.laneMask;
    if ((mask & 8) && accLastWriter[0] == seq) acc[0] = e.value[0];
    if ((mask & 4) && accLastWriter[1] == seq) acc[1] = e.value[1];
    if ((mask & 2) && accLastWriter[2] == seq) acc[2] = e.value[2];
    if ((mask & 1) && accLastWriter[3] == seq) acc[3] = e.value[3];
    e.pending = false;
    accSlotsInUse &= ~(1u << slot);
  }
}

void VuCore::tickPipelines() {
  const bool scalars = qResult.pending || pResults[0].pending || pResults[1].pending;
  if ((flagSlotsInUse | vfSlotsInUse | viSlotsInUse | accSlotsInUse) == 0 && !scalars) return;
  const uint64_t c = cycle;
  if (flagSlotsInUse != 0) landFlags(c);
  if (scalars) landScalars(c);
  if (vfSlotsInUse != 0) landVf(c);
  if (viSlotsInUse != 0) landVi(c);
  if (accSlotsInUse != 0) landAcc(c);
}

namespace {

template <typename Entry, size_t N>
inline uint64_t earliest(const Entry (&pool)[N], uint32_t inUse) {
  uint64_t next = UINT64_MAX;
  for (uint32_t bits = inUse; bits != 0; bits &= bits - 1) {
    const uint64_t ready = pool[std::countr_zero(bits)].readyCycle;
    if (ready < next) next = ready;
  }
  return next;
}

}  // namespace

uint64_t VuCore::earliestScalar() const {
  uint64_t next = UINT64_MAX;
  if (qResult.pending && qResult.readyCycle < next) next = qResult.readyCycle;
  if (pResults[0].pending && pResults[0].readyCycle < next) next = pResults[0].readyCycle;
  if (pResults[1].pending && pResults[1].readyCycle < next) next = pResults[1].readyCycle;
  return next;
}

void VuCore::resyncDueCycles() {
  dueFlags = earliest(flagPipeline, flagSlotsInUse);
  dueScalars = earliestScalar();
  dueVf = earliest(vfWriteBack, vfSlotsInUse);
  dueVi = earliest(viWriteBack, viSlotsInUse);
  dueAcc = earliest(accWriteBack, accSlotsInUse);
  refreshNextDue();
}

void VuCore::interpretedTick() {
  // Only the pools with a result due by now are walked; the order of the
  // pools is that of tickPipelines.
  const uint64_t c = cycle;
  if (c >= dueFlags) {
    landFlags(c);
    dueFlags = earliest(flagPipeline, flagSlotsInUse);
  }
  if (c >= dueScalars) {
    landScalars(c);
    dueScalars = earliestScalar();
  }
  if (c >= dueVf) {
    landVf(c);
    dueVf = earliest(vfWriteBack, vfSlotsInUse);
  }
  if (c >= dueVi) {
    landVi(c);
    dueVi = earliest(viWriteBack, viSlotsInUse);
  }
  if (c >= dueAcc) {
    landAcc(c);
    dueAcc = earliest(accWriteBack, accSlotsInUse);
  }
  refreshNextDue();
}

uint64_t VuCore::nextLandingCycle() const {
  uint64_t next = UINT64_MAX;
  auto consider = [&](uint64_t ready) {
    if (ready < next) next = ready;
  };
  for (uint32_t bits = flagSlotsInUse; bits != 0; bits &= bits - 1) consider(flagPipeline[std::countr_zero(bits)].readyCycle);
  for (uint32_t bits = vfSlotsInUse; bits != 0; bits &= bits - 1) consider(vfWriteBack[std::countr_zero(bits)].readyCycle);
  for (uint32_t bits = viSlotsInUse; bits != 0; bits &= bits - 1) consider(viWriteBack[std::countr_zero(bits)].readyCycle);
  for (uint32_t bits = accSlotsInUse; bits != 0; bits &= bits - 1) consider(accWriteBack[std::countr_zero(bits)].readyCycle);
  if (qResult.pending) consider(qResult.readyCycle);
  if (pResults[0].pending) consider(pResults[0].readyCycle);
  if (pResults[1].pending) consider(pResults[1].readyCycle);
  return next;
}

void VuCore::advanceCycles(uint64_t target) {
  while (cycle < target) {
    if (xgkickRunning) {
      // The transfer moves every cycle.
      ++cycle;
      reportedCycle = cycle;
      tickPipelines();
      stepXgkick();
      continue;
    }
    // Cycles in which nothing lands pass at once: go straight to the next
    // cycle at which a pending result is due (every entry sits in the group
    // of its ready cycle, so it lands exactly then), or to the target.
    uint64_t to = cycle + 1;
    if (target > to) {
      const uint64_t next = nextLandingCycle();
      if (next >= target) {
        cycle = target;
        reportedCycle = target;
        if (next == target) tickPipelines();
        return;
      }
      if (next > to) to = next;
    }
    cycle = to;
    reportedCycle = to;
    tickPipelines();
  }
}

void VuCore::pushClipFlag(uint32_t judgementBits) {
  clipShadow = ((clipShadow << 6) | (judgementBits & 0x3Fu)) & 0xFFFFFFu;
  VuFlagEntry* e = allocFlagEntry(cycle);
  if (e == nullptr) {
    reportError(true, static_cast<uint32_t>(kVuFaultClip));
    return;
  }
  noteFlagDue(cycle + 4);
  e->readyCycle = cycle + 4;
  e->issueCycle = cycle;
  e->inUse = true;
  e->clip = clipShadow;
  e->writesClip = true;
}

void VuCore::setClipFlag(uint32_t value) {
  clipShadow = value & 0xFFFFFFu;
  for (uint32_t bits = flagSlotsInUse; bits != 0; bits &= bits - 1) {
    VuFlagEntry& e = flagPipeline[std::countr_zero(bits)];
    if (e.issueCycle == cycle) e.writesClip = false;
  }
  VuFlagEntry* e = allocFlagEntry(cycle);
  if (e == nullptr) {
    reportError(false, static_cast<uint32_t>(kVuFaultClipSet));
    return;
  }
  noteFlagDue(cycle + 4);
  e->readyCycle = cycle + 4;
  e->issueCycle = cycle;
  e->inUse = true;
  e->clip = clipShadow;
  e->writesClip = true;
}

void VuCore::setStatusFlag(uint16_t value) {
  for (uint32_t bits = flagSlotsInUse; bits != 0; bits &= bits - 1) {
    VuFlagEntry& e = flagPipeline[std::countr_zero(bits)];
    if (e.issueCycle == cycle) e.writesStatus = false;
  }
  VuFlagEntry* e = allocFlagEntry(cycle);
  if (e == nullptr) {
    reportError(false, static_cast<uint32_t>(kVuFaultStatusSet));
    return;
  }
  noteFlagDue(cycle + 4);
  e->readyCycle = cycle + 4;
  e->issueCycle = cycle;
  e->inUse = true;
  e->statusBits = value & 0xFC0u;
  e->writesSticky = true;
}

uint64_t VuCore::scheduleQ(float value, uint32_t latency, uint32_t statusBits) {
  qResult.readyCycle = cycle + latency;
  if (qResult.readyCycle < dueScalars) dueScalars = qResult.readyCycle;
  noteDue(qResult.readyCycle);
  qResult.value = clampVuBits(std::bit_cast<uint32_t>(value));
  qResult.statusBits = statusBits & 0x30u;
  qResult.pending = true;
  return qResult.readyCycle;
}

void VuCore::scheduleP(float value, uint32_t latency) {
  for (VuScalarResult& result : pResults) {
    if (result.pending) continue;
    result.readyCycle = cycle + latency;
    if (result.readyCycle < dueScalars) dueScalars = result.readyCycle;
    noteDue(result.readyCycle);
    result.value = clampVuBits(std::bit_cast<uint32_t>(value));
    result.statusBits = 0;
    result.pending = true;
    efuBusyUntil = latency != 0 ? cycle + latency - 1 : cycle;
    return;
  }
  reportError(false, static_cast<uint32_t>(kVuFaultEfuFull));
}

bool VuCore::hasPendingWork() const {
  return qResult.pending || xgkickRunning || pResults[0].pending || pResults[1].pending || flagSlotsInUse != 0 ||
         vfSlotsInUse != 0 || viSlotsInUse != 0 || accSlotsInUse != 0;
}

bool VuCore::readyForProgram() const {
  return unitIndex == 1 && nativeEnabled && !hasPendingWork() && !branchPending && !endPending &&
         !stopAfterDelaySlot && !stopRequested && !deferredStopD && !deferredStopT && !dBitEnabled &&
         !tBitEnabled && dataMemory != nullptr && dataMemorySize == 16384 && owner != nullptr;
}

// Result pools, scoreboard and retirement of a vector unit. Every emulated
// cycle of every run goes through tickPipelines, so it walks only the slots of
// the current cycle's group (flags, VF, VI), the set bits of the ACC pool and
// the three scalar results.

#include <bit>
#include <cstring>

#include "vu/vu_core.h"

namespace {

constexpr bool laneOn(uint8_t mask, unsigned field) { return (mask & (8u >> field)) != 0; }

inline void raise(uint64_t& r, uint64_t v) {
  if (v > r) r = v;
}

constexpr uint32_t signExtend16(uint32_t v) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF))));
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

uint64_t VuCore::operandReadyCycle(const VuDecodedPair& pair) const {
  uint64_t r = cycle;
  auto half = [&](const VuOpInfo& op) {
    for (unsigned k = 0; k < op.readCount; ++k) {
      const VuRegRead& read = op.reads[k];
      const uint64_t* lanes = vfReadyCycle[read.reg & 31];
      for (unsigned f = 0; f < 4; ++f) {
        if (laneOn(read.mask, f)) raise(r, lanes[f]);
      }
    }
    for (uint32_t bits = op.viReads & 0xFFFEu; bits != 0; bits &= bits - 1) {
      raise(r, viReadyCycle[std::countr_zero(bits)]);
    }
    for (unsigned f = 0; f < 4; ++f) {
      if (laneOn(op.accReads, f)) raise(r, accReadyCycle[f]);
    }
  };
  half(pair.upper);
  half(pair.lower);
  const VuOpInfo& lower = pair.lower;
  if (lower.unitClass == VuUnitClass::Fdiv && qResult.pending) raise(r, qResult.readyCycle);
  if (lower.unitClass == VuUnitClass::Efu) raise(r, efuBusyUntil);
  if (lower.waitsQ && qResult.pending) raise(r, qResult.readyCycle);
  if (lower.waitsP) {
    for (const VuScalarResult& p : pResults) {
      if (p.pending) raise(r, p.readyCycle);
    }
  }
  if (lower.unitClass == VuUnitClass::Xgkick && xgkickRunning) raise(r, cycle + 1);
  return r;
}

void VuCore::markIssued(const VuDecodedPair& pair) {
  const VuOpInfo& lower = pair.lower;
  const VuOpInfo& upper = pair.upper;
  if (lower.writeReg != 0 && lower.writeReg != pair.bothWriteSameRegister) {
    for (unsigned f = 0; f < 4; ++f) {
      if (laneOn(lower.writeMask, f)) vfReadyCycle[lower.writeReg & 31][f] = cycle + lower.latency;
    }
  }
  if (upper.writeReg != 0) {
    for (unsigned f = 0; f < 4; ++f) {
      if (laneOn(upper.writeMask, f)) vfReadyCycle[upper.writeReg & 31][f] = cycle + upper.latency;
    }
  }
  const uint64_t viReady = cycle + (lower.viLatency != 0 ? lower.viLatency : lower.latency);
  for (uint32_t bits = lower.viWrites & 0xFFFEu; bits != 0; bits &= bits - 1) {
    viReadyCycle[std::countr_zero(bits)] = viReady;
  }
  for (unsigned f = 0; f < 4; ++f) {
    if (laneOn(upper.accWrites, f)) accReadyCycle[f] = cycle + 1;
  }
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

void VuCore::tickPipelines() {
  if ((flagSlotsInUse | vfSlotsInUse | viSlotsInUse | accSlotsInUse) == 0 && !qResult.pending &&
      !pResults[0].pending && !pResults[1].pending) {
    return;
  }
  const uint64_t c = cycle;

  if (flagSlotsInUse != 0) {
    const unsigned first = static_cast<unsigned>(c & 3) * 2;
    for (unsigned slot = first; slot < first + 2; ++slot) {
      if (!(flagSlotsInUse & (1u << slot))) continue;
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

  if (vfSlotsInUse != 0) {
    const unsigned first = static_cast<unsigned>(c & 7) * 2;
    for (unsigned slot = first; slot < first + 2; ++slot) {
      if (!(vfSlotsInUse & (1u << slot))) continue;
      VuVfWrite& e = vfWriteBack[slot];
      if (e.readyCycle > c) continue;
      for (unsigned f = 0; f < 4; ++f) {
        if (laneOn(e.laneMask, f) && vfLastWriter[e.reg][f] == e.sequence) vf[e.reg][f] = e.value[f];
      }
      e.pending = false;
      vfSlotsInUse &= ~(1u << slot);
    }
  }

  if (viSlotsInUse != 0) {
    const unsigned first = static_cast<unsigned>(c & 3) * 2;
    for (unsigned slot = first; slot < first + 2; ++slot) {
      if (!(viSlotsInUse & (1u << slot))) continue;
      VuViWrite& e = viWriteBack[slot];
      if (e.readyCycle > c) continue;
      if (viLastWriter[e.reg] == e.sequence) vi[e.reg] = signExtend16(e.value);
      e.pending = false;
      viSlotsInUse &= ~(1u << slot);
    }
  }

  for (uint32_t bits = accSlotsInUse; bits != 0; bits &= bits - 1) {
    const int slot = std::countr_zero(bits);
    VuAccWrite& e = accWriteBack[slot];
    if (e.readyCycle > c) continue;
    for (unsigned f = 0; f < 4; ++f) {
      if (laneOn(e.laneMask, f) && accLastWriter[f] == e.sequence) acc[f] = e.value[f];
    }
    e.pending = false;
    accSlotsInUse &= ~(1u << slot);
  }
}

void VuCore::advanceCycles(uint64_t target) {
  while (cycle < target) {
    if (!hasPendingWork()) {
      // Nothing would land or move on the way: the cycles pass at once.
      cycle = target;
      reportedCycle = target;
      return;
    }
    ++cycle;
    reportedCycle = cycle;
    tickPipelines();
    if (xgkickRunning) stepXgkick();
  }
}

void VuCore::pushClipFlag(uint32_t judgementBits) {
  clipShadow = ((clipShadow << 6) | (judgementBits & 0x3Fu)) & 0xFFFFFFu;
  VuFlagEntry* e = allocFlagEntry(cycle);
  if (e == nullptr) {
    reportError(true, static_cast<uint32_t>(kVuFaultClip));
    return;
  }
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
  e->readyCycle = cycle + 4;
  e->issueCycle = cycle;
  e->inUse = true;
  e->statusBits = value & 0xFC0u;
  e->writesSticky = true;
}

uint64_t VuCore::scheduleQ(float value, uint32_t latency, uint32_t statusBits) {
  qResult.readyCycle = cycle + latency;
  qResult.value = clampVuBits(std::bit_cast<uint32_t>(value));
  qResult.statusBits = statusBits & 0x30u;
  qResult.pending = true;
  return qResult.readyCycle;
}

void VuCore::scheduleP(float value, uint32_t latency) {
  for (VuScalarResult& result : pResults) {
    if (result.pending) continue;
    result.readyCycle = cycle + latency;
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

// Result pools, scoreboard and retirement of a vector unit. Every emulated
// cycle of every run goes through tickPipelines, so it walks only the slots of
// the current cycle's group (flags, VF, VI), the set bits of the ACC pool and
// the three scalar results.

#include <bit>
#include <cstring>

#include "vu/vu_bits.h"
#include "vu/vu_core.h"
#include "vu/vu_hot.h"

namespace {

using namespace vubits;

// Results that finish later wait in small pools, and a bit mask per pool says which slots are
// taken. The schedule and set calls take a slot for the cycle at which a result lands, and
// tickPipelines hands over what is due once the clock reaches that cycle. advanceCycles moves that
// clock and must not step over a waiting result, so it asks nextLandingCycle how far it may jump.
// Sequence numbers tell a register's newest write from one already overtaken. retireAhead lands
// results before their cycle, and resyncDueRing rebuilds the due ring from the pools.
constexpr bool laneOn(uint8_t mask, unsigned field) { return (mask & (8u >> field)) != 0; }



// The lower free slot of the group {2g, 2g + 1}, or -1.
inline int freeInGroup(uint32_t inUse, unsigned group) {
  // Group 3 owns slots 6 and 7. A full group gives -1 even when other groups have room, because a
  // tick looks only at the group of its own cycle.
  const unsigned first = group * 2;
  if (!(inUse & (1u << first))) return static_cast<int>(first);
  if (!(inUse & (1u << (first + 1)))) return static_cast<int>(first + 1);
  return -1;
}

}  // namespace

// Pending results are dropped without landing, while the registers and the clock keep their
// values.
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
  // Writers count up before they take a number, so 0 in the last-writer tables matches no queued
  // write.
  writeSequence = 0;
  efuBusyUntil = 0;
  // With the queued clip updates gone, the visible clip flag is also the newest one.
  clipShadow = clip;
  dueRing = 0;
  // An empty ring describes empty pools exactly.
  dueRingExact = true;
  std::memset(dueKinds, 0, sizeof dueKinds);

  viBackupValue = 0;
  viBackupRegister = 0;
  viBackupValid = false;
  stopRequested = false;
  deferredStopD = false;
  deferredStopT = false;
}

uint64_t VuCore::operandReadyCycle(const VuDecodedPair& pair) const { return issueReadyCycle(pair); }

void VuCore::markIssued(const VuDecodedPair& pair) { noteIssued(pair); }

VuFlagEntry* VuCore::allocFlagEntry(uint64_t groupCycle) {
  // Callers may pass the issue cycle, since landing four cycles later gives the same group: issue
  // 10 and landing 14 both select group 2, slots 4 and 5. The entry comes back zeroed with its
  // slot already marked as taken, so the caller must fill it in.
  const int slot = freeInGroup(flagSlotsInUse, static_cast<unsigned>(groupCycle & 3));
  if (slot < 0) return nullptr;
  flagSlotsInUse |= 1u << slot;
  flagPipeline[slot] = VuFlagEntry{};
  return &flagPipeline[slot];
}

bool VuCore::scheduleVfWrite(uint8_t reg, uint8_t laneMask, const uint32_t value[4], uint32_t latency) {
  // A write without lanes counts as done and takes no slot; false is left for a write that could
  // not be queued.
  if (laneMask == 0) return true;
  return queueVf(reg, laneMask, value, latency);
}

bool VuCore::scheduleViWrite(uint8_t reg, uint32_t value, uint32_t latency) { return queueVi(reg, value, latency); }

bool VuCore::scheduleAccWrite(uint8_t laneMask, const uint32_t value[4]) {
  if (laneMask == 0) return true;
  return queueAcc(laneMask, value);
}

void VuCore::tickPipelines() {
  const bool scalars = qResult.pending || pResults[0].pending || pResults[1].pending;
  if ((flagSlotsInUse | vfSlotsInUse | viSlotsInUse | accSlotsInUse) == 0 && !scalars) return;
  const uint64_t c = cycle;
  // Flags go before the scalars, so a Q result that lands in the same cycle meets a status already
  // updated. VuProgramFrame::settleQ keeps the same order when sticky writes are waiting.
  if (flagSlotsInUse != 0) landFlags(c);
  if (scalars) landScalars(c);
  if (vfSlotsInUse != 0) landVf(c);
  if (viSlotsInUse != 0) landVi(c);
  if (accSlotsInUse != 0) landAcc(c);
}

// Lands flag, VF and VI results due within the next four cycles at once; ACC and the scalar
// results stay queued. The two tables hold offsets from the current cycle: a result that lands
// later than its register's offset is discarded instead of stored.
void VuCore::retireAhead(const uint8_t firstVfWrite[32][4], const uint8_t firstViWrite[16]) {
  const uint64_t c = cycle;
  if (flagSlotsInUse != 0) {
    // Flag entries land four cycles after issue, so these four steps cover what was issued up to
    // now, in landing order.
    for (uint64_t k = 1; k <= 4; ++k) landFlags(c + k);
  }
  // The loop walks a copy of the mask, so slots can be released on the way.
  for (uint32_t bits = vfSlotsInUse; bits != 0; bits &= bits - 1) {
    const unsigned slot = static_cast<unsigned>(std::countr_zero(bits));
    VuVfWrite& e = vfWriteBack[slot];
    if (e.readyCycle > c + 4) continue;
    for (unsigned f = 0; f < 4; ++f) {
      // The lane must be enabled, this entry must still be its newest write, and it must land in
      // time. At cycle 100 an entry ready at 103 is stored with an offset of 3, but with an offset
      // of 2 its value is dropped. The slot is released either way.
      if (laneOn(e.laneMask, f) && vfLastWriter[e.reg][f] == e.sequence && e.readyCycle <= c + firstVfWrite[e.reg][f]) {
        vf[e.reg][f] = e.value[f];
      }
    }
    e.pending = false;
    vfSlotsInUse &= ~(1u << slot);
  }
  for (uint32_t bits = viSlotsInUse; bits != 0; bits &= bits - 1) {
    const unsigned slot = static_cast<unsigned>(std::countr_zero(bits));
    VuViWrite& e = viWriteBack[slot];
    if (e.readyCycle > c + 4) continue;
    if (viLastWriter[e.reg] == e.sequence && e.readyCycle <= c + firstViWrite[e.reg]) vi[e.reg] = signExtend16(e.value);
    e.pending = false;
    viSlotsInUse &= ~(1u << slot);
  }
}

// Rebuilds from the pools a 64-bit ring with one bit per landing cycle, and beside it the kinds of
// result due at that bit.
void VuCore::resyncDueRing() {
  uint64_t ring = 0;
  bool exact = true;
  std::memset(dueKinds, 0, sizeof dueKinds);
  auto add = [&](uint64_t ready, uint8_t kind) {
    // The ring can tell apart only distances of 1 to 63 cycles. At cycle 100, ready 107 sets bit
    // 43, but ready 164 would share bit 36 with cycle 100 itself. Such an entry is left out and
    // the ring is marked as not exact.
    if (ready <= cycle || ready - cycle >= 64) {
      exact = false;
    } else {
      ring |= 1ull << (ready & 63);
      // Several pools may land in one cycle, so their kinds are combined.
      dueKinds[ready & 63] |= kind;
    }
  };
  for (uint32_t bits = flagSlotsInUse; bits != 0; bits &= bits - 1) {
    add(flagPipeline[std::countr_zero(bits)].readyCycle, kDueFlags);
  }
  for (uint32_t bits = vfSlotsInUse; bits != 0; bits &= bits - 1) add(vfWriteBack[std::countr_zero(bits)].readyCycle, kDueVf);
  for (uint32_t bits = viSlotsInUse; bits != 0; bits &= bits - 1) add(viWriteBack[std::countr_zero(bits)].readyCycle, kDueVi);
  for (uint32_t bits = accSlotsInUse; bits != 0; bits &= bits - 1) {
    add(accWriteBack[std::countr_zero(bits)].readyCycle, kDueAcc);
  }
  if (qResult.pending) add(qResult.readyCycle, kDueScalars);
  if (pResults[0].pending) add(pResults[0].readyCycle, kDueScalars);
  if (pResults[1].pending) add(pResults[1].readyCycle, kDueScalars);
  dueRing = ring;
  dueRingExact = exact;
}

uint64_t VuCore::nextLandingCycle() const {
  // This value stays when nothing is pending, so advanceCycles can then jump straight to its
  // target.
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
      // Results land before the transfer takes its step of the same cycle.
      tickPipelines();
      stepXgkick();
      continue;
    }
    // Cycles in which nothing lands pass at once: go straight to the next
    // cycle at which a pending result is due (every entry sits in the group
    // of its ready cycle, so it lands exactly then), or to the target.
    uint64_t to = cycle + 1;
    // A single step needs no search through the pools. For a longer way, with cycle 100, target
    // 110 and the next landing at 104, the clock goes to 104, ticks there and searches again.
    if (target > to) {
      const uint64_t next = nextLandingCycle();
      if (next >= target) {
        cycle = target;
        reportedCycle = target;
        // A result due exactly at the target must still land before the return.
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

void VuCore::pushClipFlag(uint32_t judgementBits) { queueClip(judgementBits); }

void VuCore::setClipFlag(uint32_t value) {
  // The shadow takes the new 24-bit value at once, while the visible clip flag follows through the
  // queued entry four cycles later.
  clipShadow = value & 0xFFFFFFu;
  for (uint32_t bits = flagSlotsInUse; bits != 0; bits &= bits - 1) {
    VuFlagEntry& e = flagPipeline[std::countr_zero(bits)];
    // An update issued in this same cycle loses its clip part, so that the explicit value wins;
    // its MAC and status parts still land.
    if (e.issueCycle == cycle) e.writesClip = false;
  }
  VuFlagEntry* e = allocFlagEntry(cycle);
  if (e == nullptr) {
    reportError(false, static_cast<uint32_t>(kVuFaultClipSet));
    return;
  }
  markDue(cycle + 4, kDueFlags);
  e->readyCycle = cycle + 4;
  e->issueCycle = cycle;
  e->inUse = true;
  e->clip = clipShadow;
  e->writesClip = true;
}

void VuCore::setStatusFlag(uint16_t value) {
  for (uint32_t bits = flagSlotsInUse; bits != 0; bits &= bits - 1) {
    VuFlagEntry& e = flagPipeline[std::countr_zero(bits)];
    // Only the arithmetic status part of this cycle's updates is cancelled; their MAC flags still
    // land.
    if (e.issueCycle == cycle) e.writesStatus = false;
  }
  VuFlagEntry* e = allocFlagEntry(cycle);
  if (e == nullptr) {
    reportError(false, static_cast<uint32_t>(kVuFaultStatusSet));
    return;
  }
  markDue(cycle + 4, kDueFlags);
  e->readyCycle = cycle + 4;
  e->issueCycle = cycle;
  e->inUse = true;
  // Only the sticky bits 6 to 11 are taken from the value.
  e->statusBits = value & 0xFC0u;
  e->writesSticky = true;
}

uint64_t VuCore::scheduleQ(float value, uint32_t latency, uint32_t statusBits) {
  scheduleClampedQ(clampVuBits(std::bit_cast<uint32_t>(value)), latency, statusBits);
  // The caller gets the cycle at which Q becomes visible.
  return cycle + latency;
}

void VuCore::scheduleP(float value, uint32_t latency) {
  // Two P results can be in flight, and the first free slot is taken, so slot order says nothing
  // about landing order. With both taken, the new result is reported as a fault and not queued.
  for (VuScalarResult& result : pResults) {
    if (result.pending) continue;
    result.readyCycle = cycle + latency;
    markDue(result.readyCycle, kDueScalars);
    result.value = clampVuBits(std::bit_cast<uint32_t>(value));
    result.statusBits = 0;
    result.pending = true;
    // The unit is busy until one cycle before the landing: issued at 50 with latency 10, P lands
    // at 60 and the busy mark is 59. Zero latency is split off because subtracting one would give
    // a cycle before the current one.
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
  // A program frame starts with empty ready tables and no staged flags, so anything still in
  // flight, or a branch, end or stop still open, would be unknown to it.
  return unitIndex == 1 && nativeEnabled && !hasPendingWork() && !branchPending && !endPending &&
         !stopAfterDelaySlot && !stopRequested && !deferredStopD && !deferredStopT && !dBitEnabled &&
         !tBitEnabled && dataMemory != nullptr && dataMemorySize == 16384 && owner != nullptr;
}

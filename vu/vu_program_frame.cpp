// The program frame's operations: batched flag settling, Q and P, the XGKICK
// steps of programs, and the write-back into the unit.

#include "vu/vu_program_frame.h"

#include <cassert>
#include <cstring>

#include "vu/vu_float.h"
#include "vu/vu_hot.h"
#include "vu/vu_seams.h"

namespace {

// Runs a chain of precompiled programs on one frame and then brings the unit to the state it would
// have reached cycle by cycle. Programs change registers directly, while the frame remembers when
// those writes land and keeps flag updates in issue order. The settle functions apply what has
// become visible by a given frame cycle. writeBack settles what is due, turns the rest into pool
// entries and moves the unit's clock. runPrecompiledProgram passes control from program to program
// until an end function sets `finished` or no program is found for the next pc.
uint64_t writeCounterOf(const VuCore& u) {
  return u.ownerWrites != nullptr ? u.ownerWrites->load(std::memory_order_relaxed) : 0;
}

}  // namespace

void VuProgramFrame::setUp(VuCore& u, uint64_t ownerWriteCounter) {
  unit = &u;
  registers = &u.registerBlock();
  dataMemory = u.dataMemory;
  startCycle = u.cycle;
  writeCounter = ownerWriteCounter;
  // A ready cycle of 0 means landed, which holds only because the unit has nothing pending at
  // set-up.
  std::memset(vfReadyAt, 0, sizeof vfReadyAt);
  std::memset(viReadyAt, 0, sizeof viReadyAt);
  stagedBegin = stagedEnd = stagedFlags;
  fallbackResult = VuFallbackResult{};
  pendingStickyWrites = 0;
  pairsExecuted = 0;
  elapsed = 0;
  clipShadow = u.clipShadow;
  viBackupValue = u.viBackupValue;
  // The frame folds the valid flag into the register number, with 0 for none; writeBack unfolds it
  // again.
  viBackupRegister = u.viBackupValid ? u.viBackupRegister : 0;
  xgkickInFlight = interrupted = finished = ended = false;
  endPc = endBranchTarget = 0;
  endBranchPending = endEndPending = false;
}

bool VuProgramFrame::xgkickAt(uint32_t cycle, uint32_t pc) {
  unit->pc = pc;
  // The step sees the right pc and reported cycle, although the unit's own clock stays behind
  // until writeBack.
  unit->reportedCycle = startCycle + cycle;
  unit->stepXgkick();
  if (unit->xgkickRunning) return true;
  // Checked only once the transfer has ended: if the microcode write counter has moved since
  // set-up, or a stop was requested, the run is marked as interrupted.
  if (writeCounterOf(*unit) != writeCounter || unit->stopRequested) interrupted = true;
  return false;
}

VuXgkickProgress VuProgramFrame::xgkickUntil(uint32_t from, uint32_t to, uint32_t pc, bool wait) {
  // The caller must have a transfer running, as this is assumed and not looked up.
  bool running = true;
  uint32_t c = from;
  // Steps the cycles after `from` up to and including `to`. With from 10, to 12 and a transfer
  // that ends at 15, waiting returns cycle 15 and not running, otherwise cycle 12 and still
  // running. A transfer that ends at 11 still lets the count go on to 12.
  while (c < to || (wait && running)) {
    ++c;
    if (running) running = xgkickAt(c, pc);
  }
  return VuXgkickProgress{c, running};
}

VuStagedFlag* VuProgramFrame::settleFlags(VuStagedFlag* first, VuStagedFlag* end, uint32_t cycle) {
  // The last update visible by `cycle` (they are in issue order).
  VuStagedFlag* last = end;
  while (last != first && !(static_cast<uint64_t>(last[-1].cycle) + 4 <= cycle)) --last;
  if (last == first) return first;

  uint32_t kinds = 0;
  for (const VuStagedFlag* f = first; f != last; ++f) kinds |= f->kinds;
  uint32_t macValue = unit->mac;
  uint32_t status = unit->status;
  uint32_t clip = unit->clip;
  uint32_t b = 0;  // field flags of the latest arithmetic result
  uint32_t s = 0;  // sticky contributions since the last sticky write
  bool statusSince = false;
  for (const VuStagedFlag* f = first; f != last; ++f) {
    if (f->kinds & kVuStagedMac) macValue = f->value;
    if (f->kinds & kVuStagedStatus) {
      b = vuMacFieldFlags(f->value);
      // Product flags reach only the sticky part; the current flags in `b` come from the final
      // result alone.
      s |= vuMacFieldFlags(f->value | f->productMac);
      statusSince = true;
    }
    if (f->kinds & kVuStagedSticky) {
      // A sticky write replaces bits 6 to 11, so sticky bits gathered before it are dropped. The
      // current flags of the last result before it must still be stored first, because the write
      // keeps the low six bits.
      if (statusSince) status = (status & 0xFF0u) | b;
      status = (f->value & 0xFC0u) | (status & 0x3Fu);
      s = 0;
      statusSince = false;
      if (pendingStickyWrites != 0) --pendingStickyWrites;
    }
    if (f->kinds & kVuStagedClip) clip = f->value;
  }
  // Current flags are replaced and sticky ones accumulate. From status 0, two results with flags 1
  // and then 2 give s = 3 and b = 2, so the status becomes 0xC2. Bits 4 and 5 belong to Q and are
  // kept.
  if (statusSince) status = (status & 0xFF0u) | ((s | b) << 6) | b;
  if (kinds & kVuStagedMac) unit->mac = macValue;
  if (kinds & (kVuStagedStatus | kVuStagedSticky)) unit->status = status;
  if (kinds & kVuStagedClip) unit->clip = clip;
  return last;
}

VuProgramFrame::StagedRange VuProgramFrame::settleFlagsInto(VuStagedFlag* first, VuStagedFlag* end, uint32_t cycle) {
  first = settleFlags(first, end, cycle);
  const size_t n = static_cast<size_t>(end - first);
  // Source and target lie in the same array and may overlap. Moving the rest to the front frees
  // the space behind it for new updates, and pointers from before the call no longer fit.
  std::memmove(stagedFlags, first, n * sizeof(VuStagedFlag));
  return StagedRange{stagedFlags, stagedFlags + n};
}

void VuProgramFrame::clearFlagBits(VuStagedFlag* first, VuStagedFlag* end, uint32_t cycle, uint32_t kinds) {
  for (VuStagedFlag* f = first; f != end; ++f) {
    // The update stays in the list even with no kinds left, so issue order is undisturbed.
    if (f->cycle == cycle) f->kinds &= ~kinds;
  }
}

VuStagedFlag* VuProgramFrame::settleQ(VuStagedFlag* first, VuStagedFlag* end, uint32_t cycle) {
  VuScalarResult& qr = unit->qResult;
  if (!qr.pending || qr.readyCycle > startCycle + cycle) return first;
  // A sticky write visible by Q's landing must be applied first, or it would later wipe the sticky
  // bits Q sets. Arithmetic updates can wait, since they keep bits 4 and 5 and only add sticky
  // bits.
  if (pendingStickyWrites != 0) {
    const uint32_t at = qr.readyCycle > startCycle ? static_cast<uint32_t>(qr.readyCycle - startCycle) : 0;
    first = settleFlags(first, end, at);
  }
  unit->q = qr.value;
  const uint32_t t = qr.statusBits & 0x30u;
  // Bits 4 and 5 are replaced, and their sticky copies six places higher are added: 0x20 sets
  // 0x820 in the status.
  unit->status = (unit->status & 0xFCFu) | (t << 6) | t;
  qr = VuScalarResult{};
  return first;
}

void VuProgramFrame::settleP(uint32_t cycle) {
  VuScalarResult* order[2] = {&unit->pResults[0], &unit->pResults[1]};
  // The earlier landing goes first, so that when both are due the later one stays in P. With slot
  // 0 due at 40 and slot 1 at 35, slot 1 is applied first.
  if (order[0]->pending && order[1]->pending && order[1]->readyCycle < order[0]->readyCycle) {
    order[0] = &unit->pResults[1];
    order[1] = &unit->pResults[0];
  }
  for (VuScalarResult* r : order) {
    if (!r->pending || r->readyCycle > startCycle + cycle) continue;
    unit->p = r->value;
    *r = VuScalarResult{};
  }
}

void VuProgramFrame::writeBack() {
  VuCore& u = *unit;
  // Q goes before the general flag settling, so that settleQ can still split the staged updates at
  // Q's own landing cycle.
  stagedBegin = settleQ(stagedBegin, stagedEnd, elapsed);
  settleP(elapsed);
  stagedBegin = settleFlags(stagedBegin, stagedEnd, elapsed);

  // Updates not yet visible become the unit's flag entries.
  for (const VuStagedFlag* f = stagedBegin; f != stagedEnd; ++f) {
    const uint64_t issue = startCycle + f->cycle;
    // The group follows from the landing cycle, because that is where the unit's tick will look.
    const int slot = vuhot::freeInGroup(u.flagSlotsInUse, static_cast<unsigned>((issue + 4) & 3));
    assert(slot >= 0 && "a program's flag update found its group full at write-back");
    if (slot < 0) continue;
    const bool arithmetic = (f->kinds & (kVuStagedMac | kVuStagedStatus)) != 0;
    VuFlagEntry& e = u.flagPipeline[slot];
    e = VuFlagEntry{};
    e.issueCycle = issue;
    e.readyCycle = issue + 4;
    e.mac = arithmetic ? f->value : 0;
    // One field serves both forms: current flags in the low bits for arithmetic, or the status
    // word for a sticky write.
    e.statusBits = arithmetic ? vuMacFieldFlags(f->value) : (f->kinds & kVuStagedSticky) ? f->value : 0;
    e.productBits = arithmetic ? vuMacFieldFlags(f->productMac) : 0;
    e.clip = (f->kinds & kVuStagedClip) ? f->value : 0;
    e.inUse = true;
    e.writesMac = (f->kinds & kVuStagedMac) != 0;
    e.writesStatus = (f->kinds & kVuStagedStatus) != 0;
    e.writesSticky = (f->kinds & kVuStagedSticky) != 0;
    e.writesClip = (f->kinds & kVuStagedClip) != 0;
    u.flagSlotsInUse |= 1u << slot;
  }
  stagedBegin = stagedEnd;

  // VF writes not yet landed: one entry per register and landing cycle.
  for (unsigned reg = 1; reg < 32; ++reg) {
    uint8_t taken = 0;
    for (unsigned f = 0; f < 4; ++f) {
      const uint32_t at = vfReadyAt[reg][f];
      // Lanes that land together share an entry. At elapsed 10, with x and y due at 12, z at 14
      // and w landed, this makes two entries with masks 0xC and 0x2.
      if (at <= elapsed || (taken & (8u >> f)) != 0) continue;
      uint8_t mask = 0;
      for (unsigned g = f; g < 4; ++g) {
        if (vfReadyAt[reg][g] == at) mask |= static_cast<uint8_t>(8u >> g);
      }
      taken |= mask;
      const uint64_t ready = startCycle + at;
      const int slot = vuhot::freeInGroup(u.vfSlotsInUse, static_cast<unsigned>(ready & 7));
      assert(slot >= 0 && "a program's VF write found its group full at write-back");
      if (slot < 0) continue;
      const uint64_t seq = ++u.writeSequence;
      VuVfWrite& e = u.vfWriteBack[slot];
      e.readyCycle = ready;
      e.sequence = seq;
      // The register already holds the new value, so the whole vector is copied and the mask picks
      // the lanes that count.
      std::memcpy(e.value, u.vf[reg], 16);
      e.reg = static_cast<uint8_t>(reg);
      e.laneMask = mask;
      e.pending = true;
      u.vfSlotsInUse |= 1u << slot;
      for (unsigned g = 0; g < 4; ++g) {
        if (mask & (8u >> g)) {
          // The unit's scoreboard must name this entry as the newest write, or its landing would
          // be taken for an overtaken one.
          u.vfLastWriter[reg][g] = seq;
          u.vfReadyCycle[reg][g] = ready;
        }
      }
    }
  }
  // VI writes not yet landed.
  for (unsigned reg = 1; reg < 16; ++reg) {
    const uint32_t at = viReadyAt[reg];
    // Same scheme as for VF, with one value per register and four groups instead of eight.
    if (at <= elapsed) continue;
    const uint64_t ready = startCycle + at;
    const int slot = vuhot::freeInGroup(u.viSlotsInUse, static_cast<unsigned>(ready & 3));
    assert(slot >= 0 && "a program's VI write found its group full at write-back");
    if (slot < 0) continue;
    const uint64_t seq = ++u.writeSequence;
    VuViWrite& e = u.viWriteBack[slot];
    e.readyCycle = ready;
    e.sequence = seq;
    e.value = u.vi[reg];
    e.reg = static_cast<uint8_t>(reg);
    e.pending = true;
    u.viSlotsInUse |= 1u << slot;
    u.viLastWriter[reg] = seq;
    u.viReadyCycle[reg] = ready;
  }

  u.nativePairs += pairsExecuted;
  pairsExecuted = 0;
  u.cycle = u.reportedCycle = startCycle + elapsed;
  u.clipShadow = clipShadow;
  u.viBackupValue = viBackupValue;
  u.viBackupRegister = static_cast<uint8_t>(viBackupRegister);
  u.viBackupValid = viBackupRegister != 0;
}

// Ends the chain with `ended` left false, so the run counts as handed back and the unit goes on
// from this pc.
uint32_t VuProgramFrame::endAt(uint32_t pc) {
  unit->pc = pc;
  writeBack();
  finished = true;
  return pc;
}

uint32_t VuProgramFrame::endWithBranch() {
  // Stops with a branch or program end still open, so the program must have filled the frame's end
  // fields before this call.
  unit->pc = endPc;
  unit->branchPending = endBranchPending;
  if (endBranchPending) unit->branchTarget = endBranchTarget;
  unit->branchDelay = 0;
  unit->endPending = endEndPending;
  writeBack();
  finished = true;
  return endPc;
}

uint32_t VuProgramFrame::endAndStop(uint32_t pc) {
  unit->pc = pc;
  writeBack();
  finished = true;
  // This is what makes runPrecompiledProgram return true and the attempt count as Ended.
  ended = true;
  return pc;
}

bool VuCore::runPrecompiledProgram(const uint64_t* micro, uint32_t microSize, uint64_t cycleLimit,
                                   VuProgramFunction first) {
  VuProgramFrame frame;
  frame.setUp(*this, writeCounterOf(*this));
  uint32_t next = first(frame, cycleLimit);
  // A program returns the pc to go on from, and the next one runs on the same frame, so ready
  // cycles and staged flags carry over without a write-back in between.
  while (!frame.finished) {
    const VuProgramFunction program = findPrecompiledProgram(micro, microSize, next, frame.writeCounter, programTable);
    if (program == nullptr) {
      if (const auto record = vuSeams().recordUnknownProgram) {
        record(reinterpret_cast<const uint8_t*>(micro), microSize, next);
      }
      // The unit gets the pc that has no program and all state in flight, so that it can continue
      // there itself.
      pc = next;
      frame.writeBack();
      return false;
    }
    next = program(frame, cycleLimit);
  }
  return frame.ended;
}

VuProgramAttempt runProgramAtPc(VuCore& core, const uint8_t* micro, uint32_t microSize, uint64_t cycleLimit,
                                uint64_t writeCounter) {
  const auto* pairs = reinterpret_cast<const uint64_t*>(micro);
  const VuProgramFunction program = findPrecompiledProgram(pairs, microSize, core.pc, writeCounter, core.programTable);
  // Nothing in the unit has changed at this point, unlike HandedBack, where programs have already
  // run.
  if (program == nullptr) return VuProgramAttempt::NoProgram;
  return core.runPrecompiledProgram(pairs, microSize, cycleLimit, program) ? VuProgramAttempt::Ended
                                                                            : VuProgramAttempt::HandedBack;
}

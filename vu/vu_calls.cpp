/*
 * Carries out microprogram calls on the two vector units. Each VU1 call first finishes a run still
 * open, then sets the stop enables and hands the unit to the run function passed in; the unit's
 * D/T stop flags are the result. The VU0 call instead copies a COP2 register block into the unit,
 * runs it and copies the registers back. The interpreter entry points only adapt the unit's own
 * methods to the signatures those run functions have.
 */
#include "vu/vu_calls.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vu/vu_core.h"
#include "vu/vu_host.h"
#include "vu/vu_seams.h"

namespace {

constexpr uint32_t kOne = 0x3F800000u;

// Set by the first unfinished run, so the warning appears once per process.
constinit std::atomic<bool> gFinishWarned{false};

#if ZANT_VU_DIAGNOSTICS
// The environment is read on the first call only; an empty value counts as unset.
const char* captureFolder() {
  static const char* const folder = [] {
    const char* value = std::getenv("PS2_VU_CAPTURE_DIR");
    return value != nullptr && value[0] != '\0' ? value : static_cast<const char*>(nullptr);
  }();
  return folder;
}
#endif

VuStopBits stopsOf(const VuCore& unit) { return VuStopBits{unit.stoppedByD, unit.stoppedByT}; }

// 0x8000 becomes 0xFFFF8000, 0x7FFF stays 0x7FFF.
uint32_t signExtend16(uint16_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }

}  // namespace

void vuInterpretStart(VuCore& core, const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize,
                      GsFrontEnd* gs, PS2Memory* owner, uint32_t startPc, uint32_t top, uint32_t itop,
                      uint32_t budget) {
  core.startMicroprogram(micro, microSize, data, dataSize, gs, owner, startPc, top, itop, budget);
}

void vuInterpretExecute(VuCore& core, const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize,
                        GsFrontEnd* gs, PS2Memory* owner, uint32_t budget) {
  core.execute(micro, microSize, data, dataSize, gs, owner, budget);
}

// With no run open this returns the flags the last run left, so calling it twice in a row is
// harmless.
VuStopBits vu1FinishMicroprogram(VuCore& vu1, const VuRunTarget& target) {
  if (!vu1.runOpen) return stopsOf(vu1);
  const bool finished = vu1.finishMicroprogram(target.micro, target.microSize, target.data, target.dataSize,
                                               target.gs, target.owner, kVu1CallBudget, kVu1FinishCycleCap);
  if (!finished && !gFinishWarned.exchange(true)) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "[VU1] microprogram still running after %llu cycles at pc=0x%x; the next VIF1 code cuts it off\n",
                  static_cast<unsigned long long>(kVu1FinishCycleCap), static_cast<unsigned>(vu1.pc));
    std::fputs(line, stderr);
    if (const auto append = vuHost().appendLog) append(line);
  }
  return stopsOf(vu1);
}

VuStopBits vu1StartMicroprogram(VuCore& vu1, const VuRunTarget& target, uint32_t startAddress, uint32_t top,
                                uint32_t itop, VuStopBits enables, VuMicroprogramStart run) {
  // Must precede the new enables: the open run finishes under those it already had.
  vu1FinishMicroprogram(vu1, target);
  vu1.dBitEnabled = enables.d;
  vu1.tBitEnabled = enables.t;
  if (run != nullptr) {
    run(vu1, target.micro, target.microSize, target.data, target.dataSize, target.gs, target.owner, startAddress,
        top, itop, kVu1CallBudget);
  }
  return stopsOf(vu1);
}

VuStopBits vu1ContinueMicroprogram(VuCore& vu1, const VuRunTarget& target, uint32_t top, uint32_t itop,
                                   VuStopBits enables, VuMicroprogramExecute run) {
  vu1FinishMicroprogram(vu1, target);
  vu1.dBitEnabled = enables.d;
  vu1.tBitEnabled = enables.t;
  // Set on the unit itself because the execute signature, unlike the start one, has no arguments
  // for them.
  vu1.top = top;
  vu1.itop = itop;
  // Cleared before the run, so a null run reports no stop.
  vu1.stoppedByD = false;
  vu1.stoppedByT = false;
#if ZANT_VU_DIAGNOSTICS
  if (const char* folder = captureFolder(); folder != nullptr) {
    const bool atRest = !vu1.hasPendingWork() && !vu1.branchPending && !vu1.stopRequested && !vu1.viBackupValid;
    if (atRest) {
      if (const auto write = vuSeams().writeCapture) {
        // Stays 0 without an owner, a host binding or a counter.
        uint64_t counter = 0;
        if (target.owner != nullptr) {
          if (const auto query = vuHost().ownerUnit) {
            const VuOwnerUnit unit = query(target.owner, 1);
            if (unit.microcodeWrites != nullptr) counter = unit.microcodeWrites->load(std::memory_order_relaxed);
          }
        }
        // Written before the run, so the capture holds the state the run sets out from.
        write(folder, true, target.micro, target.microSize, counter, target.data, target.dataSize,
              vu1.registerBlock());
      }
    }
  }
#endif
  if (run != nullptr) {
    run(vu1, target.micro, target.microSize, target.data, target.dataSize, target.gs, target.owner, kVu1CallBudget);
  }
  return stopsOf(vu1);
}

bool vu0CallMicroprogram(VuCore& vu0, const VuRunTarget& target, VuCop2Registers& cop2, uint32_t startAddress) {
  // Rounds down to a whole 8-byte pair: 0x1C becomes 0x18.
  const uint32_t start = startAddress & ~7u;
  // The size is tested before the subtraction, which would wrap below 8. With 4096 bytes the last
  // start accepted is 0xFF8. A refused call changes neither the unit nor the COP2 block.
  if (target.micro == nullptr || target.data == nullptr || target.microSize < 8 || start > target.microSize - 8) {
    return false;
  }
  vu0.reset();
  std::memcpy(vu0.vf, cop2.vf, sizeof vu0.vf);
  for (unsigned k = 0; k < 16; ++k) vu0.vi[k] = signExtend16(cop2.vi[k]);
  std::memcpy(vu0.acc, cop2.acc, sizeof vu0.acc);
  vu0.q = cop2.q;
  vu0.p = cop2.p;
  vu0.i = cop2.i;
  // Keeps 23 mantissa bits under the exponent of 1.0, so 0x123 becomes 0x3F800123.
  vu0.r = kOne | (cop2.r & 0x7FFFFFu);
  vu0.mac = cop2.mac;
  vu0.clip = cop2.clip;
  vu0.status = cop2.status;
  vu0.itop = cop2.itop;
  vu0.dBitEnabled = (cop2.fbrst & 0x4u) != 0;
  vu0.tBitEnabled = (cop2.fbrst & 0x8u) != 0;
  // VF0 is the constant (0, 0, 0, 1) and VI0 is zero, whatever the COP2 block held.
  vu0.vf[0][0] = vu0.vf[0][1] = vu0.vf[0][2] = 0;
  vu0.vf[0][3] = kOne;
  vu0.vi[0] = 0;

  vu0.startMicroprogram(target.micro, target.microSize, target.data, target.dataSize, target.gs, target.owner, start,
                        0, cop2.itop, kVu0CallBudget);

  std::memcpy(cop2.vf, vu0.vf, sizeof cop2.vf);
  for (unsigned k = 0; k < 16; ++k) cop2.vi[k] = static_cast<uint16_t>(vu0.vi[k]);
  std::memcpy(cop2.acc, vu0.acc, sizeof cop2.acc);
  cop2.q = vu0.q;
  cop2.p = vu0.p;
  cop2.i = vu0.i;
  cop2.r = vu0.r;
  cop2.mac = vu0.mac;
  cop2.clip = vu0.clip;
  cop2.status = vu0.status;
  cop2.itop = vu0.itop;
  cop2.pc = vu0.pc;
  // Bits 8 to 15 are kept, the low byte is rebuilt: 0x0203 with a T stop alone becomes 0x0204.
  cop2.vpuStat = (cop2.vpuStat & 0xFF00u) | (vu0.stoppedByD ? 0x2u : 0u) | (vu0.stoppedByT ? 0x4u : 0u);
  return true;
}

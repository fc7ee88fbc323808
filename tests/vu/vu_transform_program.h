#pragma once

// The vertex transform of vu_programs.h (vertexTransform) as the recompiler
// writes a whole program: the prologue, the loop and the kick with its E bit
// as straight-line blocks over the frame. Results go straight into the
// registers with their landing cycles in the frame; each pair stalls on the
// VF, VI and Q readiness it needs (ACC, one cycle behind, is always ready for
// the next pair); flag updates are staged and settled at every loop head;
// DIV's quotient waits in the unit's Q result until WAITQ settles it; the
// upper results come from the frame's fallback executor. The loop head tests
// the budget and hands back to the interpreter there when one more iteration
// might not fit. Built like the unit's own sources, with -frounding-math.

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/vu/vu_encode.h"
#include "tests/vu/vu_programs.h"
#include "vu/vu_bits.h"
#include "vu/vu_float.h"
#include "vu/vu_program_frame.h"
#include "vu/vu_programs.h"

namespace vuprog {

namespace transform {

using namespace vuenc;

inline constexpr uint32_t kMulaX = upperExt(ux::MULAbc + 0, XYZW, 10, 1);
inline constexpr uint32_t kMaddaY = upperExt(ux::MADDAbc + 1, XYZW, 11, 1);
inline constexpr uint32_t kMaddaZ = upperExt(ux::MADDAbc + 2, XYZW, 12, 1);
inline constexpr uint32_t kMaddW = upper(up::MADDbc + 3, XYZW, 2, 13, 1);
inline constexpr uint32_t kMulQ = upper(up::MULq, XYZW, 3, 2, 0);
inline constexpr uint32_t kFtoi4 = upperExt(ux::FTOI0 + 1, XYZW, 3, 4);
inline constexpr uint32_t kPrologueBound = 16;   // cycles of 0x00-0x40 at most
inline constexpr uint32_t kIterationBound = 32;  // cycles of one pass 0x48-0xA0 at most
inline constexpr uint32_t kEpilogueBound = 4;

inline uint32_t laterOf(uint32_t a, uint32_t b) { return a > b ? a : b; }
// The cycle a read of VF `reg` (lanes of `mask`) can issue at.
inline uint32_t vfReady(const VuProgramFrame& f, uint32_t cycle, unsigned reg, uint8_t mask) {
  for (unsigned k = 0; k < 4; ++k)
    if (mask & (8u >> k)) cycle = laterOf(cycle, f.vfReadyAt[reg][k]);
  return cycle;
}
inline void landsAt(VuProgramFrame& f, unsigned reg, uint32_t at) {
  for (unsigned k = 0; k < 4; ++k) f.vfReadyAt[reg][k] = at;
}
inline uint32_t dataAddress(const VuProgramFrame& f, uint32_t base, uint32_t offset) {
  return ((base & 0xFFFFu) + offset) * 16u & (f.unit->dataMemorySize - 1u);
}
// An integer write of a pair: the old value kept for the next pair's branch.
inline void writeVi(VuProgramFrame& f, uint32_t cycle, unsigned reg, uint32_t value) {
  f.viBackupRegister = reg;
  f.viBackupValue = f.registers->vi[reg];
  f.registers->vi[reg] = vubits::signExtend16(value);
  f.viReadyAt[reg] = cycle + 1;
}
// An arithmetic upper instruction issued at `cycle`: its result into `target`
// (landing after four cycles when it is a VF register) and its flags staged.
inline void arithmetic(VuProgramFrame& f, uint32_t cycle, uint32_t word, uint32_t* target, int vfReg) {
  f.executeUpper(word);
  const VuFallbackResult& r = f.fallbackResult;
  std::memcpy(target, r.value, 16);
  if (vfReg > 0) landsAt(f, static_cast<unsigned>(vfReg), cycle + 4);
  if (r.writesFlags) {
    const uint32_t product = ((r.productBits & kVuFlagZ) ? 0x1u : 0u) | ((r.productBits & kVuFlagS) ? 0x10u : 0u) |
                             ((r.productBits & kVuFlagU) ? 0x100u : 0u) | ((r.productBits & kVuFlagO) ? 0x1000u : 0u);
    *f.stagedEnd++ = VuStagedFlag{cycle, kVuStagedMac | kVuStagedStatus, r.mac, product};
  }
}

}  // namespace transform

inline uint32_t transformProgram(VuProgramFrame& f, uint64_t cycleLimit) {
  using namespace transform;
  const uint64_t budget = cycleLimit > f.startCycle ? cycleLimit - f.startCycle : 0;
  // A transfer still running or a quotient on its way: the interpreter's.
  if (f.xgkickInFlight || f.unit->qResult.pending) return f.endAt(0x00);
  if (f.elapsed + kPrologueBound >= budget) return f.endAt(0x00);
  VuRegisterBlock& r = *f.registers;
  uint8_t* data = f.dataMemory;
  uint32_t c = f.elapsed;

  // 0x00-0x18: the matrix columns into VF10-VF13.
  for (unsigned k = 0; k < 4; ++k) {
    std::memcpy(r.vf[10 + k], data + dataAddress(f, 0, kMatrixQword + k), 16);
    landsAt(f, 10 + k, c + 4);
    f.viBackupRegister = 0;
    ++c;
  }
  writeVi(f, c++, 1, kInputQword);       // 0x20
  writeVi(f, c++, 2, kOutputQword + 1);  // 0x28
  r.vi[3] = r.itop & 0x3FFu;             // 0x30 XITOP
  f.viReadyAt[3] = c++ + 1;
  f.viBackupRegister = 0;
  std::memcpy(r.vf[5], data + dataAddress(f, 0, kTagQword), 16);  // 0x38
  landsAt(f, 5, c + 4);
  ++c;
  c = vfReady(f, c, 5, 0xF);  // 0x40 SQ VF5
  std::memcpy(data + dataAddress(f, 0, kOutputQword), r.vf[5], 16);
  ++c;
  f.pairsExecuted += 9;

  for (;;) {
    // 0x48: the loop head.
    if (c + kIterationBound >= budget) {
      f.elapsed = c;
      return f.endAt(kTransformLoop);
    }
    const VuProgramFrame::StagedRange staged = f.settleFlagsInto(f.stagedBegin, f.stagedEnd, c);
    f.stagedBegin = staged.first;
    f.stagedEnd = staged.end;
    c = laterOf(c, f.viReadyAt[1]);  // LQI VF1, (VI1++)
    std::memcpy(r.vf[1], data + dataAddress(f, r.vi[1], 0), 16);
    landsAt(f, 1, c + 4);
    writeVi(f, c++, 1, r.vi[1] + 1);
    c = vfReady(f, vfReady(f, c, 10, 0xF), 1, 0x8);  // 0x50 MULAx
    arithmetic(f, c++, kMulaX, r.acc, -1);
    f.viBackupRegister = 0;
    c = vfReady(f, vfReady(f, c, 11, 0xF), 1, 0x4);  // 0x58 MADDAy
    arithmetic(f, c++, kMaddaY, r.acc, -1);
    c = vfReady(f, vfReady(f, c, 12, 0xF), 1, 0x2);  // 0x60 MADDAz
    arithmetic(f, c++, kMaddaZ, r.acc, -1);
    c = vfReady(f, vfReady(f, c, 13, 0xF), 1, 0x1);  // 0x68 MADDw VF2
    arithmetic(f, c++, kMaddW, r.vf[2], 2);
    c = vfReady(f, c, 2, 0x1);  // 0x70 DIV Q = VF0.w / VF2.w
    {
      const float n = clampVuFloat(r.vf[0][3]);
      const float d = clampVuFloat(r.vf[2][3]);
      VuScalarResult& q = f.unit->qResult;
      float value;
      uint32_t status = 0;
      if (d != 0.0f) {
        value = n / d;
      } else {
        const bool negative = ((std::bit_cast<uint32_t>(n) ^ std::bit_cast<uint32_t>(d)) & 0x80000000u) != 0;
        value = std::bit_cast<float>(negative ? 0xFF7FFFFFu : kVuMaxFloatBits);
        status = n == 0.0f ? 0x10u : 0x20u;
      }
      (void)classifyVuFloat(value);
      q.readyCycle = f.startCycle + c + 7;
      q.value = clampVuBits(std::bit_cast<uint32_t>(value));
      q.statusBits = status;
      q.pending = true;
    }
    ++c;
    c = laterOf(c, static_cast<uint32_t>(f.unit->qResult.readyCycle - f.startCycle));  // 0x78 WAITQ
    f.stagedBegin = f.settleQ(f.stagedBegin, f.stagedEnd, c);
    ++c;
    c = vfReady(f, laterOf(c, f.viReadyAt[3]), 2, 0xF);  // 0x80 ISUBIU VI3; MULq VF3
    arithmetic(f, c, kMulQ, r.vf[3], 3);
    writeVi(f, c++, 3, r.vi[3] - 1);
    c = vfReady(f, c, 3, 0xF);  // 0x88 FTOI4 VF4
    arithmetic(f, c++, kFtoi4, r.vf[4], 4);
    f.viBackupRegister = 0;
    c = vfReady(f, laterOf(c, f.viReadyAt[2]), 4, 0xF);  // 0x90 SQI VF4, (VI2++)
    std::memcpy(data + dataAddress(f, r.vi[2], 0), r.vf[4], 16);
    writeVi(f, c++, 2, r.vi[2] + 1);
    c = laterOf(c, f.viReadyAt[3]);  // 0x98 IBNE VI3, VI0
    const bool again = (r.vi[3] & 0xFFFFu) != 0;
    if (again) r.branchTarget = kTransformLoop;
    f.viBackupRegister = 0;
    ++c;
    ++c;  // 0xA0 the delay slot
    f.pairsExecuted += 12;
    if (!again) break;
  }

  // 0xA8-0xB8: the packet kicked, the E bit, the pair after it.
  if (c + kEpilogueBound >= budget) {
    f.elapsed = c;
    return f.endAt(0xA8);
  }
  writeVi(f, c++, 4, kOutputQword);  // 0xA8
  c = laterOf(c, f.viReadyAt[4]);    // 0xB0 XGKICK VI4 (E bit)
  f.viBackupRegister = 0;
  f.unit->cycle = f.startCycle + c;
  f.unit->startXgkick(r.vi[4] & 0xFFFFu);
  ++c;
  bool running = f.unit->xgkickRunning && f.xgkickAt(c, 0xB8);
  if (f.interrupted) {  // the microcode changed or a stop came: the E bit is still to take effect
    f.elapsed = c;
    f.xgkickInFlight = running;
    f.pairsExecuted += 2;
    f.endPc = 0xB8;
    f.endBranchPending = false;
    f.endEndPending = true;
    return f.endWithBranch();
  }
  ++c;  // 0xB8
  if (running) running = f.xgkickAt(c, 0xC0);
  f.pairsExecuted += 3;
  f.elapsed = c;
  f.xgkickInFlight = running;
  return f.endAndStop(0xC0);
}

// The record of the program: every pair of the microcode checked.
struct TransformRecord {
  uint16_t indices[24];
  uint64_t pairs[24];
  TransformRecord() {
    const std::vector<uint64_t> micro = vertexTransform();
    for (uint16_t k = 0; k < 24; ++k) {
      indices[k] = k;
      pairs[k] = micro[k];
    }
  }
  VuProgramRecord record() const { return VuProgramRecord{0x0, 24, indices, pairs, &transformProgram}; }
};

}  // namespace vuprog

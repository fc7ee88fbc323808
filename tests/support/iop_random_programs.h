#pragma once

// Random R3000 programs, data and register contexts for the tests that run
// two roads of the IOP's execution side by side, and the comparisons of
// their contexts and memories.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>

#include "iop/iop_cpu.h"

namespace zant::test {

using zant::iop::detail::IopCpuState;
using zant::iop::detail::IopMemory;
namespace iop_cop0 = zant::iop::detail::iop_cop0;

// Random programs for the differential tests of the IOP interpreter and
// the emulation core's step: 64 instructions at 0x8000 of
// every kind (reserved ones, coprocessor 0, branches mostly inside the
// program, loads and stores reaching RAM, the scratchpad and the I/O
// window), a random data page, and random starting contexts.
struct RandomIopPrograms {
  static constexpr uint32_t kCode = 0x8000;
  static constexpr uint32_t kWords = 64;
  std::mt19937 random{20261219};

  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(random() % n); }

  // Register values reaching RAM at every alignment, its end, the
  // scratchpad, the I/O window, unmapped space and the arithmetic edges.
  uint32_t value() {
    switch (pick(10)) {
      case 0: return 0x2000 + pick(0x1000);
      case 1: return 0x80002000 + pick(0x1000);
      case 2: return IopMemory::kRamBytes - 8 + pick(16);
      case 3: return IopMemory::kScratchBase + pick(IopMemory::kScratchBytes);
      case 4: return 0x1F801000 + pick(0x600);
      case 5: return 0x7FFFFFFF + pick(3);
      case 6: return pick(8);
      case 7: return 0xFFFFFFF8 + pick(8);
      case 8: return kCode + 4 * pick(kWords);
      default: return static_cast<uint32_t>(random());
    }
  }

  uint32_t instruction() {
    uint32_t ins = static_cast<uint32_t>(random());
    const uint32_t kind = pick(8);
    if (kind < 3) ins &= 0x03FFFFFF;  // SPECIAL, any funct
    if (kind == 3) ins = (ins & ~0xFC000000u) | (0x01u << 26);  // REGIMM
    if (kind == 4) ins = (ins & ~0xFC000000u) | ((0x20u + pick(16)) << 26);  // loads and stores
    if (kind == 5) ins = (ins & ~0xFC00FFF8u) | ((0x20u + pick(16)) << 26) | (pick(8) - 4);  // near offsets
    if (kind == 6) ins = (ins & ~0xFFE00000u) | (0x10u << 26) | ((pick(2) == 0 ? 0u : 4u) << 21);  // MFC0/MTC0
    if (kind == 7 && pick(4) == 0) ins = 0x42000010;  // RFE
    // Branches and jumps stay in the program most of the time.
    const uint32_t op = ins >> 26;
    if ((op >= 4 && op <= 7) || op == 1) ins = (ins & 0xFFFF0000u) | ((pick(2 * kWords) - kWords) & 0xFFFF);
    if ((op == 2 || op == 3) && pick(4) != 0) ins = (op << 26) | ((kCode >> 2) + pick(kWords));
    return ins;
  }

  // The same program and data into each memory, after a reset. Some
  // programs hold import-stub pairs and plain `jr ra`s.
  void load(std::initializer_list<IopMemory*> memories) {
    for (IopMemory* memory : memories) memory->reset();
    const bool stubs = pick(2) == 0;
    for (uint32_t i = 0; i < kWords; ++i) {
      uint32_t ins = instruction();
      if (stubs && pick(6) == 0) ins = 0x03E00008;
      if (i > 0 && stubs && pick(2) == 0 && (*memories.begin())->read32(kCode + 4 * i - 4) == 0x03E00008) {
        ins = 0x24000000 | pick(0x10000);
      }
      for (IopMemory* memory : memories) memory->write32(kCode + 4 * i, ins);
    }
    for (uint32_t a = 0x2000; a < 0x3000; a += 4) {
      const uint32_t word = static_cast<uint32_t>(random());
      for (IopMemory* memory : memories) memory->write32(a, word);
    }
  }

  IopCpuState context() {
    IopCpuState start;
    start.pc = kCode + 4 * pick(kWords);
    for (int i = 1; i < 32; ++i) start.gpr[i] = value();
    start.hi = value();
    start.lo = value();
    start.cop0[iop_cop0::kStatus] = pick(2) == 0 ? 0 : iop_cop0::kStatusBev | pick(64);
    start.loadDelayPending = pick(3) == 0;
    start.loadDelayRegister = pick(32);
    start.loadDelayValue = value();
    start.inDelaySlot = pick(4) == 0;
    start.branchTarget = kCode + 4 * pick(kWords);
    start.yieldRequested = pick(4) == 0;
    start.exceptionRaised = pick(4) == 0;
    return start;
  }
};

// Every field, the ones a later instruction cannot observe (a landed load's
// register and value, a not-taken branch's target) included when `exact`.
inline void expectSameState(const IopCpuState& a, const IopCpuState& b, bool exact) {
  for (int i = 0; i < 32; ++i) EXPECT_EQ(a.gpr[i], b.gpr[i]) << "r" << i;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(a.cop0[i], b.cop0[i]) << "cop0 " << i;
  EXPECT_EQ(a.hi, b.hi);
  EXPECT_EQ(a.lo, b.lo);
  EXPECT_EQ(a.pc, b.pc);
  EXPECT_EQ(a.loadDelayPending, b.loadDelayPending);
  if (exact || a.loadDelayPending) {
    EXPECT_EQ(a.loadDelayRegister, b.loadDelayRegister);
    EXPECT_EQ(a.loadDelayValue, b.loadDelayValue);
  }
  EXPECT_EQ(a.inDelaySlot, b.inDelaySlot);
  if (exact || a.inDelaySlot) {
    EXPECT_EQ(a.branchTarget, b.branchTarget);
  }
  EXPECT_EQ(a.halted, b.halted);
  EXPECT_EQ(a.exceptionRaised, b.exceptionRaised);
  if (exact) {
    EXPECT_EQ(a.yieldRequested, b.yieldRequested);
  }
}

inline void expectSameMemory(const IopMemory& a, const IopMemory& b) {
  EXPECT_EQ(std::memcmp(a.ram(), b.ram(), IopMemory::kRamBytes), 0);
  EXPECT_EQ(std::memcmp(a.marks(), b.marks(), IopMemory::kRamBytes), 0);
  for (uint32_t page = 0; page < IopMemory::kRamBytes; page += 1u << IopMemory::kWritePageShift) {
    EXPECT_EQ(a.writesIn(page, page), b.writesIn(page, page)) << "page 0x" << std::hex << page;
  }
  EXPECT_EQ(a.interruptStatus(), b.interruptStatus());
  EXPECT_EQ(a.interruptMask(), b.interruptMask());
  EXPECT_EQ(a.interruptControl(), b.interruptControl());
  EXPECT_EQ(a.dmaChannel(0).control, b.dmaChannel(0).control);
  EXPECT_EQ(a.dmaChannel(1).control, b.dmaChannel(1).control);
}

}  // namespace zant::test

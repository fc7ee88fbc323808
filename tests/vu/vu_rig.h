#pragma once

// A unit with stand-in memories and a recording host, for tests that run
// microprograms through the execution loop.

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/vu/vu_encode.h"
#include "tests/vu/vu_test_host.h"
#include "vu/vu_core.h"
#include "vu/vu_program_frame.h"
#include "vu/vu_seams.h"

namespace vutest {

constexpr uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
constexpr float flt(uint32_t b) { return std::bit_cast<float>(b); }

// Lower IADDIU VIt = VI0 + imm: marks that a pair ran.
constexpr uint32_t mark(uint32_t it, uint32_t imm) {
  return vuenc::lower(vuenc::lo::IADDIU, (imm >> 11) & 0xF, it, 0, imm & 0x7FF);
}

constexpr uint64_t nopPair(uint32_t upperBits = 0) { return pairOf(vuenc::kLowerNop, vuenc::kUpperNop | upperBits); }

struct Rig {
  Recorder host;
  std::unique_ptr<Memories> mem = makeMemories();
  std::unique_ptr<VuCore> unit;

  explicit Rig(uint8_t index = 1) : unit(makeUnit(index)) {
    host.attach(*mem);
    host.unit = unit.get();
  }

  VuCore& u() { return *unit; }
  uint8_t index() const { return unit->unitIndex; }
  uint32_t size() const { return mem->size(unit->unitIndex); }

  void load(const std::vector<uint64_t>& pairs, uint32_t at = 0) { mem->loadMicrocode(index(), at, pairs); }

  void start(uint32_t startPc = 0, uint32_t budget = 65536, uint32_t top = 0, uint32_t itop = 0) {
    unit->startMicroprogram(mem->micro(index()), size(), mem->data(index()), size(), fakeFrontEnd(), mem->owner(),
                            startPc, top, itop, budget);
  }
  void resume(uint32_t budget = 65536) {
    unit->execute(mem->micro(index()), size(), mem->data(index()), size(), fakeFrontEnd(), mem->owner(), budget);
  }
  // Runs one pair {lower, upper} with the E bit and an empty delay slot.
  void runPair(uint32_t lowerWord, uint32_t upperWord, uint32_t budget = 65536) {
    load({pairOf(lowerWord, upperWord | vuenc::kEBit), nopPair()});
    start(0, budget);
  }
  uint32_t viLow(unsigned r) const { return unit->vi[r] & 0xFFFF; }
  void setVf(unsigned r, float x, float y, float z, float w) {
    unit->vf[r][0] = bits(x);
    unit->vf[r][1] = bits(y);
    unit->vf[r][2] = bits(z);
    unit->vf[r][3] = bits(w);
  }
  void setVfBits(unsigned r, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    unit->vf[r][0] = x;
    unit->vf[r][1] = y;
    unit->vf[r][2] = z;
    unit->vf[r][3] = w;
  }
};

// Two VU1 units on memories of their own, both sending to one recorder: the
// program unit runs through its program table, the other through the
// interpreter alone.
struct ProgramAndInterpreter {
  Recorder host;
  std::unique_ptr<Memories> memProgram = makeMemories();
  std::unique_ptr<Memories> memInterp = makeMemories();
  std::unique_ptr<VuCore> program = makeUnit(1);
  std::unique_ptr<VuCore> interp = makeUnit(1);

  ProgramAndInterpreter() {
    host.attach(*memProgram);
    host.attach(*memInterp);
  }

  // Starts both at pc 0, with the program road installed for the run only.
  void startBoth(uint32_t itop = 0, uint32_t budget = 65536) {
    VuSeams seams;
    seams.runProgram = &runProgramAtPc;
    installVuSeams(seams);
    program->startMicroprogram(memProgram->vu1Micro, 16384, memProgram->vu1Data, 16384, nullptr, memProgram->owner(),
                               0, 0, itop, budget);
    interp->startMicroprogram(memInterp->vu1Micro, 16384, memInterp->vu1Data, 16384, nullptr, memInterp->owner(), 0,
                              0, itop, budget);
    installVuSeams(VuSeams{});
  }

  // The recorded packets, split by the unit that sent them.
  void splitPackets(std::vector<std::vector<uint8_t>>& fromProgram,
                    std::vector<std::vector<uint8_t>>& fromInterpreter) const {
    for (const Packet& p : host.packets) {
      (p.target == memProgram->owner() ? fromProgram : fromInterpreter).push_back(p.bytes);
    }
  }
};

}  // namespace vutest

// The run loop of precompiled VU1 programs through the execution loop's
// whole-program slot: chaining by returned pc, handing back to the
// interpreter where no program starts, and programs tried only at the start
// of a call.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vu/vu_rig.h"
#include "tests/vu/vu_state_diff.h"
#include "vu/vu_bits.h"
#include "vu/vu_program_frame.h"
#include "vu/vu_seams.h"

namespace {

using namespace vuenc;
using vutest::mark;
using vutest::nopPair;
using vutest::pairOf;

struct Log {
  static inline std::vector<std::string> calls;
  static inline std::vector<uint32_t> unknown;
};

// Programs that say they ran, write one VI register as a program does
// (straight into the registers) and move the frame on.
uint32_t programA(VuProgramFrame& f, uint64_t) {
  Log::calls.push_back("A");
  f.registers->vi[1] = 5;
  f.pairsExecuted += 1;
  f.elapsed += 1;
  return 0x8;  // B's start
}
uint32_t programB(VuProgramFrame& f, uint64_t) {
  Log::calls.push_back("B");
  f.registers->vi[2] = 7;
  f.pairsExecuted += 2;
  f.elapsed += 2;
  return f.endAndStop(0x18);
}
uint32_t programEndsAt8(VuProgramFrame& f, uint64_t) {
  Log::calls.push_back("A'");
  f.registers->vi[1] = 5;
  f.pairsExecuted += 1;
  f.elapsed += 1;
  f.endAt(0x8);
  return 0x1234;  // not used: the frame is finished
}
uint32_t programAt10(VuProgramFrame& f, uint64_t) {
  Log::calls.push_back("C");
  return f.endAt(0x10);
}

void recordUnknown(const uint8_t*, uint32_t, uint32_t pc) { Log::unknown.push_back(pc); }

const std::vector<uint64_t> kMicro = {pairOf(mark(1, 5), kUpperNop), pairOf(mark(2, 7), kUpperNop | kEBit), nopPair(),
                                      pairOf(mark(3, 9), kUpperNop | kEBit), nopPair()};

TEST(VuProgramRun, ChainsByReturnedPcAndHandsBackWhereNoProgramStarts) {
  const uint16_t at0[] = {0};
  const uint16_t at1[] = {1};
  const uint16_t at2[] = {2};
  const uint64_t want0[] = {kMicro[0]};
  const uint64_t want1[] = {kMicro[1]};
  const uint64_t wrong1[] = {kMicro[1] ^ 1};
  const uint64_t want2[] = {kMicro[2]};
  struct Case {
    const char* name;
    std::vector<VuProgramRecord> records;
    std::vector<std::string> calls;
    std::vector<uint32_t> unknown;
    uint64_t nativePairs;
    uint64_t fallbackPairs;
  };
  const std::vector<Case> cases = {
      {"A returns B's start and B ends the microprogram",
       {{0x0, 1, at0, want0, &programA}, {0x8, 1, at1, want1, &programB}}, {"A", "B"}, {}, 3, 0},
      {"B's check pair fails: the interpreter goes on at B's start",
       {{0x0, 1, at0, want0, &programA}, {0x8, 1, at1, wrong1, &programB}}, {"A"}, {0x8}, 1, 2},
      {"a program that ended through endAt stops the chain whatever it returns",
       {{0x0, 1, at0, want0, &programEndsAt8}, {0x8, 1, at1, want1, &programB}}, {"A'"}, {}, 1, 2},
      {"no program at the start: interpreted, and not switched to one later in the call",
       {{0x10, 1, at2, want2, &programAt10}}, {}, {0x0}, 0, 3},
  };
  VuSeams seams;
  seams.runProgram = &runProgramAtPc;
  seams.recordUnknownProgram = &recordUnknown;
  installVuSeams(seams);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log::calls.clear();
    Log::unknown.clear();
    vutest::Rig rig;  // a new unit: a new reset generation, so no cached lookup answers
    std::vector<VuProgramRecord> records = c.records;
    records.push_back(VuProgramRecord{kVuProgramTerminator, 0, nullptr, nullptr, nullptr});
    rig.u().programTable = VuProgramTableView{records.data(), static_cast<uint32_t>(c.records.size())};
    rig.load(kMicro);
    rig.start(0, 65536);
    EXPECT_EQ(Log::calls, c.calls);
    EXPECT_EQ(Log::unknown, c.unknown);
    EXPECT_EQ(rig.u().nativePairs, c.nativePairs);
    EXPECT_EQ(rig.u().fallbackPairs, c.fallbackPairs);
    EXPECT_EQ(rig.viLow(1), 5u);
    EXPECT_EQ(rig.viLow(2), 7u);
    EXPECT_EQ(rig.viLow(3), 0u);  // the microprogram ended before pair 3
    EXPECT_FALSE(rig.u().runOpen);
  }
  installVuSeams(VuSeams{});
}

// A program in the generated form over kMicro's first three pairs (two
// IADDIU, the second with the E bit, and the delay slot): one block, the
// budget test at entry, VI results straight into the registers with their
// landing cycles in the frame, the VI backup carried, the end after the pair
// that follows the E bit.
uint32_t twoPairProgram(VuProgramFrame& f, uint64_t cycleLimit) {
  constexpr uint32_t kBlockBound = 3;
  const uint64_t budget = cycleLimit > f.startCycle ? cycleLimit - f.startCycle : 0;
  if (f.elapsed + kBlockBound >= budget) return f.endAt(0x0);
  VuRegisterBlock& r = *f.registers;
  uint32_t cycle = f.elapsed;
  f.pairsExecuted += 3;
  // 0x00: IADDIU VI1, VI0, 5
  f.viBackupValue = r.vi[1];
  r.vi[1] = 5;
  f.viReadyAt[1] = cycle + 1;
  cycle += 1;
  // 0x08: IADDIU VI2, VI0, 7 (E bit)
  f.viBackupValue = r.vi[2];
  r.vi[2] = 7;
  f.viReadyAt[2] = cycle + 1;
  cycle += 1;
  // 0x10: the delay slot
  cycle += 1;
  f.elapsed = cycle;
  f.viBackupRegister = 0;
  return f.endAndStop(0x18);
}

TEST(VuProgramRun, AProgramInTheGeneratedFormLeavesTheStateTheInterpreterLeaves) {
  vutest::Recorder host;
  auto memProgram = vutest::makeMemories();
  auto memInterp = vutest::makeMemories();
  host.attach(*memProgram);
  host.attach(*memInterp);
  auto program = vutest::makeUnit(1);
  auto interp = vutest::makeUnit(1);
  const uint16_t checks[] = {0, 1, 2};
  const uint64_t expected[] = {kMicro[0], kMicro[1], kMicro[2]};
  const VuProgramRecord records[] = {{0x0, 3, checks, expected, &twoPairProgram},
                                     {kVuProgramTerminator, 0, nullptr, nullptr, nullptr}};
  program->programTable = VuProgramTableView{records, 1};
  VuSeams seams;
  seams.runProgram = &runProgramAtPc;
  installVuSeams(seams);
  for (auto* m : {memProgram.get(), memInterp.get()}) m->loadMicrocode(1, 0, kMicro);
  for (VuCore* u : {program.get(), interp.get()}) {
    u->vi[1] = 0x111;
    u->vi[2] = 0x222;
  }
  program->startMicroprogram(memProgram->vu1Micro, 16384, memProgram->vu1Data, 16384, nullptr, memProgram->owner(), 0,
                             0, 0, 65536);
  interp->startMicroprogram(memInterp->vu1Micro, 16384, memInterp->vu1Data, 16384, nullptr, memInterp->owner(), 0, 0,
                            0, 65536);
  installVuSeams(VuSeams{});
  EXPECT_EQ(program->nativePairs, 3u);
  EXPECT_EQ(interp->fallbackPairs, 3u);
  EXPECT_EQ(vudiff::differences(*program, *interp, vudiff::Allow::Programs), std::vector<std::string>{});
}

}  // namespace

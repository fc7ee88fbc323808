// The run loop of precompiled VU1 programs through the execution loop's
// whole-program slot: chaining by returned pc, handing back to the
// interpreter where no program starts, and programs tried only at the start
// of a call; fixture programs in the generated form (a two-segment
// dispatcher, a jump through a register, transfers running under a program)
// against the interpreter.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/vu/vu_rig.h"
#include "tests/vu/vu_state_diff.h"
#include "vu/vu_bits.h"
#include "vu/vu_program_frame.h"
#include "vu/vu_programs.h"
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

// Runs `micro` from pc 0 once through programs of `records` and once through
// the interpreter alone; the differences the harness finds.
std::vector<std::string> programAgainstInterpreter(const std::vector<uint64_t>& micro,
                                                   std::vector<VuProgramRecord> records, uint64_t expectedNativePairs) {
  vutest::Recorder host;
  auto memProgram = vutest::makeMemories();
  auto memInterp = vutest::makeMemories();
  host.attach(*memProgram);
  host.attach(*memInterp);
  auto program = vutest::makeUnit(1);
  auto interp = vutest::makeUnit(1);
  const auto count = static_cast<uint32_t>(records.size());
  records.push_back(VuProgramRecord{kVuProgramTerminator, 0, nullptr, nullptr, nullptr});
  program->programTable = VuProgramTableView{records.data(), count};
  VuSeams seams;
  seams.runProgram = &runProgramAtPc;
  installVuSeams(seams);
  for (auto* m : {memProgram.get(), memInterp.get()}) m->loadMicrocode(1, 0, micro);
  for (VuCore* u : {program.get(), interp.get()}) {
    for (unsigned r = 1; r < 16; ++r) u->vi[r] = 0x100 * r;
  }
  program->startMicroprogram(memProgram->vu1Micro, 16384, memProgram->vu1Data, 16384, nullptr, memProgram->owner(), 0,
                             0, 0, 65536);
  interp->startMicroprogram(memInterp->vu1Micro, 16384, memInterp->vu1Data, 16384, nullptr, memInterp->owner(), 0, 0,
                            0, 65536);
  installVuSeams(VuSeams{});
  EXPECT_EQ(program->nativePairs, expectedNativePairs);
  EXPECT_EQ(program->fallbackPairs, 0u);
  EXPECT_TRUE(host.log.empty());
  return vudiff::differences(*program, *interp, vudiff::Allow::Programs);
}

// One IADDIU of a program at the frame cycle: the VI backup of the pair, the
// register written at once, its landing cycle in the frame.
void programIaddiu(VuProgramFrame& f, uint32_t cycle, unsigned reg, uint32_t value) {
  f.viBackupRegister = reg;
  f.viBackupValue = f.registers->vi[reg];
  f.registers->vi[reg] = value;
  f.viReadyAt[reg] = cycle + 1;
}

// The pairs (address / 8) of a record's check list and the pairs expected.
struct Checks {
  std::vector<uint16_t> indices;
  std::vector<uint64_t> pairs;
  Checks(const std::vector<uint64_t>& micro, uint16_t first, uint16_t last) {
    for (uint16_t k = first; k <= last; ++k) {
      indices.push_back(k);
      pairs.push_back(micro[k]);
    }
  }
  VuProgramRecord record(uint32_t startPc, VuProgramFunction function) const {
    return {startPc, static_cast<uint32_t>(indices.size()), indices.data(), pairs.data(), function};
  }
};

// Two segments: 0x00 and 0x08 in segment 0, which goes on in segment 1 at its
// first block; 0x10 (E bit) and 0x18 there.
const std::vector<uint64_t> kSegmentMicro = {pairOf(mark(1, 5), kUpperNop), pairOf(mark(2, 7), kUpperNop),
                                             pairOf(mark(3, 9), kUpperNop | kEBit), nopPair()};

struct SegmentLog {
  static inline std::vector<std::pair<int, uint32_t>> calls;
};

uint32_t segment0(VuProgramFrame& f, uint64_t cycleLimit, uint32_t resume) {
  SegmentLog::calls.emplace_back(0, resume);
  constexpr uint32_t kBlockBound = 2;
  const uint64_t budget = cycleLimit > f.startCycle ? cycleLimit - f.startCycle : 0;
  if (f.elapsed + kBlockBound >= budget) return f.endAt(0x0);
  uint32_t cycle = f.elapsed;
  f.pairsExecuted += 2;
  programIaddiu(f, cycle++, 1, 5);
  programIaddiu(f, cycle++, 2, 7);
  f.elapsed = cycle;
  return vuSegmentCode(1, 0);
}

uint32_t segment1(VuProgramFrame& f, uint64_t cycleLimit, uint32_t resume) {
  SegmentLog::calls.emplace_back(1, resume);
  constexpr uint32_t kBlockBound = 2;
  const uint64_t budget = cycleLimit > f.startCycle ? cycleLimit - f.startCycle : 0;
  if (f.elapsed + kBlockBound >= budget) return f.endAt(0x10);
  uint32_t cycle = f.elapsed;
  f.pairsExecuted += 2;
  programIaddiu(f, cycle++, 3, 9);
  f.viBackupRegister = 0;  // the pair after the E pair writes no VI
  ++cycle;
  f.elapsed = cycle;
  return f.endAndStop(0x20);
}

uint32_t segmentDispatcher(VuProgramFrame& f, uint64_t cycleLimit) {
  return runProgramSegments(f, cycleLimit, &segment0, &segment1);
}

TEST(VuProgramRun, ATwoSegmentDispatcherLeavesTheStateTheInterpreterLeaves) {
  EXPECT_EQ(vuSegmentCode(1, 0), 0x10100u);
  EXPECT_EQ(vuSegmentCode(1, 1), 0x10101u);
  EXPECT_EQ(vuSegmentCode(0, 1), 0x10001u);
  SegmentLog::calls.clear();
  const Checks checks(kSegmentMicro, 0, 3);
  EXPECT_EQ(programAgainstInterpreter(kSegmentMicro, {checks.record(0x0, &segmentDispatcher)}, 4),
            std::vector<std::string>{});
  const std::vector<std::pair<int, uint32_t>> expected = {{0, 0}, {1, 0}};
  EXPECT_EQ(SegmentLog::calls, expected);
}

// Segment codes back and forth with resume indices: the dispatcher calls what
// each code names and returns the first pc.
uint32_t bouncing0(VuProgramFrame& f, uint64_t, uint32_t resume) {
  SegmentLog::calls.emplace_back(0, resume);
  return resume == 0 ? vuSegmentCode(1, 1) : 0x678;
}
uint32_t bouncing1(VuProgramFrame& f, uint64_t, uint32_t resume) {
  SegmentLog::calls.emplace_back(1, resume);
  return resume == 1 ? vuSegmentCode(1, 0) : vuSegmentCode(0, 1);
}

TEST(VuProgramRun, TheDispatcherFollowsSegmentCodesUntilAPc) {
  SegmentLog::calls.clear();
  auto frame = std::make_unique<VuProgramFrame>();
  EXPECT_EQ(runProgramSegments(*frame, 0, &bouncing0, &bouncing1), 0x678u);
  const std::vector<std::pair<int, uint32_t>> expected = {{0, 0}, {1, 1}, {1, 0}, {0, 1}};
  EXPECT_EQ(SegmentLog::calls, expected);
}

// JR VI4 with VI4 = 5: a program over 0x00-0x18 (the delay slot) that returns
// the jump's target, 0x28, where a second program runs to the end.
const std::vector<uint64_t> kJrMicro = {
    pairOf(mark(4, 5), kUpperNop),                   // 0x00
    nopPair(),                                       // 0x08
    pairOf(branch(lo::JR, 0, 4, 0), kUpperNop),      // 0x10 JR VI4
    pairOf(mark(1, 3), kUpperNop),                   // 0x18 delay slot
    pairOf(mark(2, 0x77), kUpperNop),                // 0x20 jumped over
    pairOf(mark(3, 9), kUpperNop | kEBit),           // 0x28
    nopPair(),                                       // 0x30
};

uint32_t jrProgram(VuProgramFrame& f, uint64_t cycleLimit) {
  constexpr uint32_t kBlockBound = 4;
  const uint64_t budget = cycleLimit > f.startCycle ? cycleLimit - f.startCycle : 0;
  if (f.elapsed + kBlockBound >= budget) return f.endAt(0x0);
  VuRegisterBlock& r = *f.registers;
  uint32_t cycle = f.elapsed;
  f.pairsExecuted += 4;
  programIaddiu(f, cycle++, 4, 5);
  f.viBackupRegister = 0;
  ++cycle;
  const uint32_t target = (r.vi[4] << 3) & 0x3FF8u;
  r.branchTarget = target;
  ++cycle;
  programIaddiu(f, cycle++, 1, 3);
  f.elapsed = cycle;
  return target;
}

uint32_t afterJr(VuProgramFrame& f, uint64_t cycleLimit) {
  constexpr uint32_t kBlockBound = 2;
  const uint64_t budget = cycleLimit > f.startCycle ? cycleLimit - f.startCycle : 0;
  if (f.elapsed + kBlockBound >= budget) return f.endAt(0x28);
  uint32_t cycle = f.elapsed;
  f.pairsExecuted += 2;
  programIaddiu(f, cycle++, 3, 9);
  f.viBackupRegister = 0;
  ++cycle;
  f.elapsed = cycle;
  return f.endAndStop(0x38);
}

TEST(VuProgramRun, AJumpThroughARegisterChainsToTheProgramAtItsTarget) {
  const Checks first(kJrMicro, 0, 3);
  const Checks second(kJrMicro, 5, 6);
  EXPECT_EQ(programAgainstInterpreter(kJrMicro, {first.record(0x0, &jrProgram), second.record(0x28, &afterJr)}, 6),
            std::vector<std::string>{});
}

}  // namespace

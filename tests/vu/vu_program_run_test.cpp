// The run loop of precompiled VU1 programs through the execution loop's
// whole-program slot: chaining by returned pc, handing back to the
// interpreter where no program starts, and programs tried only at the start
// of a call; fixture programs in the generated form (a two-segment
// dispatcher, a jump through a register, transfers running under a program)
// against the interpreter.

#include <gtest/gtest.h>

#include <cstring>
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
  vutest::ProgramAndInterpreter both;
  const uint16_t checks[] = {0, 1, 2};
  const uint64_t expected[] = {kMicro[0], kMicro[1], kMicro[2]};
  const VuProgramRecord records[] = {{0x0, 3, checks, expected, &twoPairProgram},
                                     {kVuProgramTerminator, 0, nullptr, nullptr, nullptr}};
  both.program->programTable = VuProgramTableView{records, 1};
  for (auto* m : {both.memProgram.get(), both.memInterp.get()}) m->loadMicrocode(1, 0, kMicro);
  for (VuCore* u : {both.program.get(), both.interp.get()}) {
    u->vi[1] = 0x111;
    u->vi[2] = 0x222;
  }
  both.startBoth();
  EXPECT_EQ(both.program->nativePairs, 3u);
  EXPECT_EQ(both.interp->fallbackPairs, 3u);
  EXPECT_EQ(vudiff::differences(*both.program, *both.interp, vudiff::Allow::Programs), std::vector<std::string>{});
}

// Runs `micro` from pc 0 once through programs of `records` and once through
// the interpreter alone; the differences the harness finds.
struct RunOutcome {
  std::vector<std::string> differences;
  std::vector<std::vector<uint8_t>> programPackets, interpreterPackets;
};

RunOutcome runBothWays(const std::vector<uint64_t>& micro, std::vector<VuProgramRecord> records,
                       uint64_t expectedNativePairs, const std::vector<std::pair<uint32_t, uint64_t>>& data = {}) {
  vutest::ProgramAndInterpreter both;
  const auto count = static_cast<uint32_t>(records.size());
  records.push_back(VuProgramRecord{kVuProgramTerminator, 0, nullptr, nullptr, nullptr});
  both.program->programTable = VuProgramTableView{records.data(), count};
  for (auto* m : {both.memProgram.get(), both.memInterp.get()}) {
    m->loadMicrocode(1, 0, micro);
    for (const auto& [offset, value] : data) std::memcpy(m->vu1Data + offset, &value, 8);
  }
  for (VuCore* u : {both.program.get(), both.interp.get()}) {
    for (unsigned r = 1; r < 16; ++r) u->vi[r] = 0x100 * r;
  }
  both.startBoth();
  EXPECT_EQ(both.program->nativePairs, expectedNativePairs);
  EXPECT_EQ(both.program->fallbackPairs, 0u);
  EXPECT_TRUE(both.host.log.empty());
  RunOutcome out;
  out.differences = vudiff::differences(*both.program, *both.interp, vudiff::Allow::Programs);
  both.splitPackets(out.programPackets, out.interpreterPackets);
  return out;
}

std::vector<std::string> programAgainstInterpreter(const std::vector<uint64_t>& micro,
                                                   std::vector<VuProgramRecord> records, uint64_t expectedNativePairs) {
  return runBothWays(micro, std::move(records), expectedNativePairs).differences;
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

// The pair steps of a program while a transfer may run: its locals (cycle,
// running flag) and what it stores at a hand-over.
struct TransferLocals {
  VuProgramFrame& f;
  uint32_t cycle;
  bool running;
  explicit TransferLocals(VuProgramFrame& frame) : f(frame), cycle(frame.elapsed), running(frame.xgkickInFlight) {}

  // Before a pair at pc: the transfer moves on to the pair's stall target.
  void before(uint32_t pc, uint32_t stallTo = 0) {
    if (!running) {
      cycle = cycle > stallTo ? cycle : stallTo;
      return;
    }
    const VuXgkickProgress r = f.xgkickUntil(cycle, stallTo, pc, false);
    cycle = r.cycle;
    running = r.running;
  }
  // After the pair: one cycle, the transfer's step with the next pair's pc;
  // false when the step interrupted the program (the frame then ended).
  bool after(uint32_t nextPc, bool inDelaySlot = false, uint32_t branchTarget = 0) {
    const bool wasRunning = running;
    ++cycle;
    ++f.pairsExecuted;
    if (wasRunning) running = f.xgkickAt(cycle, nextPc);
    if (!f.interrupted) return true;
    store();
    f.endPc = nextPc;
    f.endBranchPending = inDelaySlot;
    f.endBranchTarget = branchTarget;
    f.endEndPending = false;
    f.endWithBranch();
    return false;
  }
  // XGKICK VI[reg]: waits for a running transfer, then starts the next.
  void kick(uint32_t pc, unsigned reg) {
    if (running) {
      const VuXgkickProgress r = f.xgkickUntil(cycle, 0, pc, true);
      cycle = r.cycle;
      running = r.running;
    }
    f.unit->cycle = f.startCycle + cycle;
    f.unit->startXgkick(f.registers->vi[reg] & 0xFFFF);
    running = f.unit->xgkickRunning;
  }
  void store() {
    f.elapsed = cycle;
    f.xgkickInFlight = running;
  }
};

// A six-qword packet (tag and five data qwords) at data qword `qword`.
std::vector<std::pair<uint32_t, uint64_t>> sixQwordPacket(uint32_t qword) {
  std::vector<std::pair<uint32_t, uint64_t>> data = {{qword * 16, 5u | 1ull << 15 | 1ull << 60}, {qword * 16 + 8, 0x5}};
  for (uint32_t k = 1; k <= 5; ++k) data.emplace_back((qword + k) * 16, 0x1111111111111111ull * k);
  return data;
}

// A transfer started at 0x08 runs on while the branch at 0x20 goes to 0xC0,
// through its delay slot and on past the target; the E bit at 0xD0.
std::vector<uint64_t> branchWithTransferMicro() {
  std::vector<uint64_t> micro(0xE0 / 8, pairOf(mark(4, 0x44), kUpperNop));  // jumped over
  micro[0x00 / 8] = pairOf(mark(2, 0x10), kUpperNop);
  micro[0x08 / 8] = pairOf(lowerExt(lx::XGKICK, 0, 0, 2), kUpperNop);
  micro[0x10 / 8] = pairOf(mark(1, 1), kUpperNop);
  micro[0x18 / 8] = nopPair();
  micro[0x20 / 8] = pairOf(branch(lo::B, 0, 0, (0xC0 - 0x28) / 8), kUpperNop);
  micro[0x28 / 8] = pairOf(mark(3, 3), kUpperNop);
  micro[0xC0 / 8] = pairOf(mark(5, 5), kUpperNop);
  micro[0xC8 / 8] = nopPair();
  micro[0xD0 / 8] = pairOf(mark(6, 6), kUpperNop | kEBit);
  micro[0xD8 / 8] = nopPair();
  return micro;
}

uint32_t branchWithTransfer(VuProgramFrame& f, uint64_t cycleLimit) {
  constexpr uint32_t kFirstBound = 6 + 8208, kSecondBound = 4;
  const uint64_t budget = cycleLimit > f.startCycle ? cycleLimit - f.startCycle : 0;
  if (f.elapsed + kFirstBound >= budget) return f.endAt(0x0);
  TransferLocals l(f);
  l.before(0x00);
  programIaddiu(f, l.cycle, 2, 0x10);
  if (!l.after(0x08)) return 0;
  l.before(0x08);
  f.viBackupRegister = 0;
  l.kick(0x08, 2);
  if (!l.after(0x10)) return 0;
  l.before(0x10);
  programIaddiu(f, l.cycle, 1, 1);
  if (!l.after(0x18)) return 0;
  l.before(0x18);
  f.viBackupRegister = 0;
  if (!l.after(0x20)) return 0;
  l.before(0x20);
  f.registers->branchTarget = 0xC0;
  if (!l.after(0x28, true, 0xC0)) return 0;
  l.before(0x28);
  programIaddiu(f, l.cycle, 3, 3);
  if (!l.after(0xC0)) return 0;
  // The target's block, compiled into this program.
  if (l.cycle + kSecondBound >= budget) {
    l.store();
    return f.endAt(0xC0);
  }
  l.before(0xC0);
  programIaddiu(f, l.cycle, 5, 5);
  if (!l.after(0xC8)) return 0;
  l.before(0xC8);
  f.viBackupRegister = 0;
  if (!l.after(0xD0)) return 0;
  l.before(0xD0);
  programIaddiu(f, l.cycle, 6, 6);
  if (!l.after(0xD8)) return 0;
  l.before(0xD8);
  f.viBackupRegister = 0;
  if (!l.after(0xE0)) return 0;
  l.store();
  return f.endAndStop(0xE0);
}

TEST(VuProgramRun, ABranchWithATransferRunningLeavesTheStateTheInterpreterLeaves) {
  const std::vector<uint64_t> micro = branchWithTransferMicro();
  Checks checks(micro, 0, 5);
  const Checks target(micro, 0xC0 / 8, 0xD8 / 8);
  checks.indices.insert(checks.indices.end(), target.indices.begin(), target.indices.end());
  checks.pairs.insert(checks.pairs.end(), target.pairs.begin(), target.pairs.end());
  const RunOutcome out = runBothWays(micro, {checks.record(0x0, &branchWithTransfer)}, 10, sixQwordPacket(0x10));
  EXPECT_EQ(out.differences, std::vector<std::string>{});
  ASSERT_EQ(out.interpreterPackets.size(), 1u);
  EXPECT_EQ(out.interpreterPackets[0].size(), 96u);
  EXPECT_EQ(out.programPackets, out.interpreterPackets);
}

// A second XGKICK while the first transfer runs waits for it to end.
const std::vector<uint64_t> kKickWaitMicro = {
    pairOf(mark(2, 0x10), kUpperNop),               // 0x00
    pairOf(lowerExt(lx::XGKICK, 0, 0, 2), kUpperNop),  // 0x08
    pairOf(mark(3, 0x20), kUpperNop),               // 0x10
    pairOf(lowerExt(lx::XGKICK, 0, 0, 3), kUpperNop),  // 0x18 waits
    pairOf(mark(1, 1), kUpperNop | kEBit),          // 0x20
    nopPair(),                                      // 0x28
};

uint32_t kickWait(VuProgramFrame& f, uint64_t cycleLimit) {
  constexpr uint32_t kBound = 6 + 2 * 8208;
  const uint64_t budget = cycleLimit > f.startCycle ? cycleLimit - f.startCycle : 0;
  if (f.elapsed + kBound >= budget) return f.endAt(0x0);
  TransferLocals l(f);
  l.before(0x00);
  programIaddiu(f, l.cycle, 2, 0x10);
  if (!l.after(0x08)) return 0;
  l.before(0x08);
  f.viBackupRegister = 0;
  l.kick(0x08, 2);
  if (!l.after(0x10)) return 0;
  l.before(0x10);
  programIaddiu(f, l.cycle, 3, 0x20);
  if (!l.after(0x18)) return 0;
  l.before(0x18);
  f.viBackupRegister = 0;
  l.kick(0x18, 3);
  if (!l.after(0x20)) return 0;
  l.before(0x20);
  programIaddiu(f, l.cycle, 1, 1);
  if (!l.after(0x28)) return 0;
  l.before(0x28);
  f.viBackupRegister = 0;
  if (!l.after(0x30)) return 0;
  l.store();
  return f.endAndStop(0x30);
}

TEST(VuProgramRun, AnXgkickWaitingForARunningTransferLeavesTheStateTheInterpreterLeaves) {
  const Checks checks(kKickWaitMicro, 0, 5);
  std::vector<std::pair<uint32_t, uint64_t>> data = sixQwordPacket(0x10);
  const std::vector<std::pair<uint32_t, uint64_t>> second = sixQwordPacket(0x20);
  data.insert(data.end(), second.begin(), second.end());
  const RunOutcome out = runBothWays(kKickWaitMicro, {checks.record(0x0, &kickWait)}, 6, data);
  EXPECT_EQ(out.differences, std::vector<std::string>{});
  ASSERT_EQ(out.interpreterPackets.size(), 2u);
  EXPECT_EQ(out.programPackets, out.interpreterPackets);
}

}  // namespace

/*
 * Checks the CPU interpreter in two ways: against results worked out by hand, and by running its
 * different execution paths against each other. The hand-made part runs assembled snippets to a
 * return sentinel, or single instructions in place, and compares registers, coprocessor 0 and RAM.
 * The random part gives two memories and two contexts the same program, advances one by the fast
 * path or by blocks and the other by the reference path, and compares them as they go. Both sides
 * must therefore load from the same program and take the same number of instructions before a
 * comparison means anything.
 */
#include "iop/iop_cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "snippets.h"
#include "tests/support/iop_fixture.h"
#include "tests/support/iop_random_programs.h"

namespace {

using namespace zant::iop::detail;
using zant::test::kIopReturnSentinel;
using zant::test::expectSameMemory;
using zant::test::expectSameState;
using zant::test::RandomIopPrograms;
namespace sym = iop_fixture_snippets::symbols;

struct Reg {
  int index;
  uint32_t value;
};
struct Word {
  uint32_t address;
  uint32_t value;
};

// One row: registers set before the run and the values expected after it. Registers that are not
// listed go unchecked, apart from r0 and r26, which the test checks for all rows.
struct Snippet {
  const char* name;
  uint32_t entry;
  std::vector<Reg> in;
  std::vector<Reg> out;
  std::vector<Reg> cop0;  // expected coprocessor-0 registers afterwards
  // True when the snippet is expected to raise an exception that the handler in the image takes.
  // Rows with false also prove that no handler ran, because r26 must then be 0.
  bool handlerRuns = false;
  std::vector<Word> memory = {};  // expected RAM words afterwards
  uint32_t steps = 0;             // 0: run to the sentinel; else run this many and expect pcAfter
  uint32_t pcAfter = 0;
};

constexpr int kEpc = iop_cop0::kEpc;
constexpr int kCause = iop_cop0::kCause;
constexpr int kBad = iop_cop0::kBadVAddr;
constexpr int kStatus = iop_cop0::kStatus;
constexpr uint32_t kBd = iop_cop0::kCauseBranchDelay;
// Places an exception code in bits 2 to 6 of Cause; code 12, overflow, becomes 0x30.
constexpr uint32_t code(uint32_t c) { return c << 2; }

// The eight bytes at data_bytes with `value` stored at offset n, as two words.
std::vector<Word> storedAt(uint32_t n, uint32_t value) {
  // With n = 1 and 0xA1B2C3D4 the bytes become 10 D4 C3 B2 A1 15 16 17, that is the words
  // 0xB2C3D410 and 0x171615A1. n must stay at 4 or below for the copy to fit, and the copies
  // assume a little-endian host.
  uint8_t bytes[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  std::memcpy(bytes + n, &value, 4);
  uint32_t words[2];
  std::memcpy(words, bytes, 8);
  return {{sym::data_bytes, words[0]}, {sym::data_bytes + 4, words[1]}};
}

std::vector<Snippet> snippets() {
  const uint32_t handler = kIopReturnSentinel;
  // Worked rows: for LWL/LWR +1 the first load brings in only the top byte, 0x14, and the second
  // completes 0x14131211 from bytes 1 to 4. MULT of -3 and 5 gives -15, while MULTU sees
  // 0xFFFFFFFD * 5, whose upper word is 4. RFE copies bits 2 to 5 of Status down by two and leaves
  // bits 4 and 5, so 0x34 becomes 0x3D. The BEV row is stepped twice and stops at the boot vector
  // instead of running to the sentinel.
  std::vector<Snippet> rows = {
      {"load delay: the next instruction sees the old value", sym::load_delay, {{4, sym::data_word}, {5, 0x11}},
       {{6, 0x11}, {7, 0x600DF00D}, {5, 0x600DF00D}}, {}},
      {"load delay: a direct write wins", sym::load_overwritten, {{4, sym::data_word}, {5, 0x11}}, {{5, 7}, {6, 7}}, {}},
      {"LWL/LWR aligned", sym::unaligned_load, {{4, sym::data_bytes}, {2, 0xAAAAAAAA}},
       {{3, 0x13121110}, {8, 0x13121110}}, {}},
      {"LWL/LWR +1", sym::unaligned_load, {{4, sym::data_bytes + 1}, {2, 0xAAAAAAAA}},
       {{3, 0x14AAAAAA}, {8, 0x14131211}}, {}},
      {"LWL/LWR +2", sym::unaligned_load, {{4, sym::data_bytes + 2}, {2, 0xAAAAAAAA}},
       {{3, 0x1514AAAA}, {8, 0x15141312}}, {}},
      {"LWL/LWR +3", sym::unaligned_load, {{4, sym::data_bytes + 3}, {2, 0xAAAAAAAA}},
       {{3, 0x161514AA}, {8, 0x16151413}}, {}},
      {"JAL in a taken branch's slot links without transferring", sym::jal_in_slot, {},
       {{2, 1}, {3, sym::jal_in_slot_jal + 8}}, {}},
      {"a branch in a slot links without transferring", sym::branch_in_slot, {},
       {{2, 0}, {3, sym::branch_in_slot + 16}}, {}},
      {"ADD overflow", sym::add_overflow, {{4, 0x7FFFFFFF}, {5, 1}, {6, 0x55}}, {{6, 0x55}, {26, handler}},
       {{kEpc, sym::add_overflow_at}, {kCause, code(12)}}, true},
      {"ADD without overflow", sym::add_overflow, {{4, 0xFFFFFFFF}, {5, 0x80000001}, {6, 0x55}},
       {{6, 0x80000000}, {26, 0}}, {}},
      {"ADD overflow in a delay slot", sym::add_overflow_in_slot, {{4, 0x7FFFFFFF}, {5, 1}, {6, 0x55}}, {{6, 0x55}},
       {{kEpc, sym::add_overflow_in_slot}, {kCause, kBd | code(12)}}, true},
      {"ADD in a delay slot without overflow", sym::add_overflow_in_slot, {{4, 0x7FFFFFFE}, {5, 1}, {6, 0x55}},
       {{6, 0x7FFFFFFF}, {26, 0}}, {}},
      {"SUB overflow", sym::sub_overflow, {{4, 0x80000000}, {5, 1}, {6, 0x55}}, {{6, 0x55}},
       {{kEpc, sym::sub_overflow}, {kCause, code(12)}}, true},
      {"SUB", sym::sub_overflow, {{4, 5}, {5, 7}}, {{6, 0xFFFFFFFE}}, {}},
      {"ADDI overflow", sym::addi_overflow, {{4, 0x7FFFFFFF}, {6, 0x55}}, {{6, 0x55}},
       {{kEpc, sym::addi_overflow}, {kCause, code(12)}}, true},
      {"ADDI", sym::addi_overflow, {{4, 0xFFFFFFFE}}, {{6, 0xFFFFFFFF}}, {}},
      {"LH from an odd address", sym::load_half, {{4, sym::data_bytes}, {2, 0x77}}, {{2, 0x77}},
       {{kEpc, sym::load_half}, {kCause, code(4)}, {kBad, sym::data_bytes + 1}}, true},
      {"SW to address & 3 = 2", sym::store_word, {{4, sym::data_bytes}, {2, 0xFFFFFFFF}}, {},
       {{kEpc, sym::store_word}, {kCause, code(5)}, {kBad, sym::data_bytes + 2}}, true, storedAt(0, 0x13121110)},
      {"DIV 7 / 0", sym::divide, {{4, 7}, {5, 0}}, {{2, 0xFFFFFFFF}, {3, 7}}, {}},
      {"DIV -7 / 0", sym::divide, {{4, 0xFFFFFFF9}, {5, 0}}, {{2, 1}, {3, 0xFFFFFFF9}}, {}},
      {"DIV 0x80000000 / -1", sym::divide, {{4, 0x80000000}, {5, 0xFFFFFFFF}}, {{2, 0x80000000}, {3, 0}}, {}},
      {"DIV -7 / 2 truncates", sym::divide, {{4, 0xFFFFFFF9}, {5, 2}}, {{2, 0xFFFFFFFD}, {3, 0xFFFFFFFF}}, {}},
      {"DIVU 7 / 0", sym::divide_unsigned, {{4, 7}, {5, 0}}, {{2, 0xFFFFFFFF}, {3, 7}}, {}},
      {"DIVU 0xFFFFFFFF / 2", sym::divide_unsigned, {{4, 0xFFFFFFFF}, {5, 2}}, {{2, 0x7FFFFFFF}, {3, 1}}, {}},
      {"MULT and MULTU", sym::multiply, {{4, 0xFFFFFFFD}, {5, 5}},
       {{2, 0xFFFFFFF1}, {3, 0xFFFFFFFF}, {6, 0xFFFFFFF1}, {7, 4}}, {}},
      {"JALR with rd 0 links r31", sym::jalr_zero, {}, {{3, sym::jalr_zero_at + 8}}, {}},
      {"BLTZAL links when not taken", sym::bltzal_untaken, {{4, 1}}, {{2, 0}, {3, sym::bltzal_untaken_at + 8}}, {}},
      {"BLTZAL taken", sym::bltzal_untaken, {{4, 0xFFFFFFFF}}, {{2, 99}, {3, sym::bltzal_untaken_at + 8}}, {}},
      {"MFC0 is a delayed load", sym::move_from_cop0, {{4, 0x1234}, {5, 0x11}}, {{6, 0x11}, {7, 0x1234}},
       {{3, 0x1234}}},
      {"RFE pops the mode pairs", sym::return_from_exception, {{4, 0x00400034}}, {{2, 0x0040003D}},
       {{kStatus, 0x0040003D}}},
      {"SYSCALL with BEV goes to the boot ROM's vector", sym::boot_vector, {{4, 0x00400001}}, {},
       {{kEpc, sym::boot_vector + 4}, {kCause, code(8)}, {kStatus, 0x00400004}}, false, {}, 2, kIopBootVector},
      {"BREAK", sym::breakpoint, {}, {}, {{kEpc, sym::breakpoint}, {kCause, code(9)}, {kStatus, 0}}, true},
      {"an exception drops the load in flight", sym::load_then_syscall, {{4, sym::data_word}, {5, 0x11}}, {{5, 0x11}},
       {{kEpc, sym::load_then_syscall_at}, {kCause, code(8)}}, true},
  };
  // The store pair is tried at all four alignments, and the bytes around the stored word are
  // expected unchanged.
  for (uint32_t n = 0; n < 4; ++n) {
    rows.push_back({"SWL/SWR", sym::unaligned_store, {{4, sym::data_bytes + n}, {5, 0xA1B2C3D4}}, {}, {}, false,
                    storedAt(n, 0xA1B2C3D4)});
  }
  return rows;
}

TEST(IopInterpreter, Snippets) {
  for (const Snippet& row : snippets()) {
    SCOPED_TRACE(row.name);
    // Some snippets store into their image, so a row gets a freshly loaded memory.
    auto memory = std::make_unique<IopMemory>();
    zant::test::loadIopFixture(*memory, iop_fixture_snippets::kImage);
    IopCpuState state = zant::test::iopCallState(row.entry);
    for (const Reg& r : row.in) state.gpr[r.index] = r.value;
    if (row.steps == 0) {
      const zant::test::IopRun run = zant::test::runIopToSentinel(*memory, state, 1000);
      ASSERT_TRUE(run.returned);
    } else {
      // Counted rows stop as soon as the exception has been taken, before anything at the vector
      // is executed.
      for (uint32_t i = 0; i < row.steps; ++i) interpretIopInstruction(*memory, state);
      EXPECT_EQ(state.pc, row.pcAfter);
      EXPECT_TRUE(state.exceptionRaised);
    }
    EXPECT_EQ(state.gpr[26], row.handlerRuns ? kIopReturnSentinel : 0u);
    EXPECT_EQ(state.gpr[0], 0u);
    for (const Reg& r : row.out) EXPECT_EQ(state.gpr[r.index], r.value) << "r" << r.index;
    for (const Reg& r : row.cop0) EXPECT_EQ(state.cop0[r.index], r.value) << "cop0 " << r.index;
    for (const Word& w : row.memory) EXPECT_EQ(memory->read32(w.address), w.value) << std::hex << w.address;
    if (row.handlerRuns) {
      // Entering the exception shifts the mode bits left by two and RFE shifts them back, so the
      // six bits end at zero as they began.
      EXPECT_EQ(state.cop0[kStatus] & 0x3F, 0u);  // RFE undid the push
    }
  }
}

// Runs one store-and-read-back snippet on several address windows, first with the code in RAM and
// then with the code in the scratchpad, so that both data accesses and instruction fetches take
// the route outside RAM.
TEST(IopInterpreter, AccessesAndFetchesOutsideRam) {
  struct Window {
    const char* name;
    uint32_t address;
  };
  const Window windows[] = {
      {"RAM through KSEG0", 0x80000400}, {"scratchpad", 0x1F800100},     {"I_MASK", IopMemory::kInterruptMask},
      {"register map", 0x1F801450},      {"sound registers", 0x1F9001B0}, {"DMA channel 7 BCR", 0x1F801504},
  };
  for (bool fromScratchpad : {false, true}) {
    for (const Window& w : windows) {
      SCOPED_TRACE(testing::Message() << w.name << (fromScratchpad ? ", code in the scratchpad" : ""));
      auto memory = std::make_unique<IopMemory>();
      zant::test::loadIopFixture(*memory, iop_fixture_snippets::kImage);
      uint32_t entry = sym::window_access;
      if (fromScratchpad) {
        // The copy starts at the bottom of the scratchpad and has to end below 0x1F800100, where
        // the scratchpad row stores its data.
        entry = 0x1F800000;
        for (uint32_t a = sym::window_access; a < sym::window_access_end; a += 4) {
          memory->write32(entry + (a - sym::window_access), memory->read32(a));
        }
      }
      IopCpuState state = zant::test::iopCallState(entry);
      state.gpr[4] = w.address;
      state.gpr[5] = 0x12345678;
      ASSERT_TRUE(zant::test::runIopToSentinel(*memory, state, 100).returned);
      EXPECT_EQ(state.gpr[2], 0x12345678u);
      // Bits 8 to 15 of the stored word: in little-endian order, the byte one above its address.
      EXPECT_EQ(state.gpr[3], 0x56u);
    }
  }
}

TEST(IopInterpreter, RaisingAnExceptionDirectly) {
  struct Case {
    const char* name;
    uint32_t code;
    bool inSlot;
    std::optional<uint32_t> bad;
    uint32_t status;
    uint32_t epc, cause, badVAddr, statusAfter, vector;
  };
  // Status moves its low six bits left by two and drops the oldest pair: 0x0D becomes 0x34 and
  // 0x3F becomes 0x3C. In a delay slot EPC is the branch before it, 0x2000 - 4 = 0x1FFC, and Cause
  // gains bit 31. Bit 22 of Status selects the boot vector.
  const Case cases[] = {
      {"interrupt with Cause bit 10 kept", kIopInterrupt, false, {}, 0x00000401, 0x2000, 0x400, 0xDEAD, 0x404,
       kIopGeneralVector},
      {"interrupt in a delay slot", kIopInterrupt, true, {}, 0x0000000D, 0x1FFC, 0x80000400, 0xDEAD, 0x34,
       kIopGeneralVector},
      {"address error keeps BadVAddr", kIopAddressStore, false, 0x1235, 0x00400003, 0x2000, 0x414, 0x1235, 0x0040000C,
       kIopBootVector},
      {"BadVAddr only for address errors", kIopSyscall, false, 0x1235, 0x3F, 0x2000, 0x420, 0xDEAD, 0x3C,
       kIopGeneralVector},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IopMemory memory;
    IopCpuState state;
    state.cop0[kStatus] = c.status;
    state.cop0[kCause] = 0x80000400 | code(13);  // BD and the old code are replaced, bit 10 stays
    state.cop0[kBad] = 0xDEAD;
    state.loadDelayPending = true;
    // Set in every case, even where the inSlot argument is false, so EPC and the BD bit must come
    // from the argument and not from this flag. Both flags have to be cleared on the way out.
    state.inDelaySlot = true;
    EXPECT_EQ(raiseIopException(memory, state, c.code, 0x2000, c.inSlot, c.bad), c.vector);
    EXPECT_EQ(state.pc, c.vector);
    EXPECT_EQ(state.cop0[kEpc], c.epc);
    EXPECT_EQ(state.cop0[kCause], c.cause);
    EXPECT_EQ(state.cop0[kBad], c.badVAddr);
    EXPECT_EQ(state.cop0[kStatus], c.statusAfter);
    EXPECT_FALSE(state.loadDelayPending);
    EXPECT_FALSE(state.inDelaySlot);
    EXPECT_TRUE(state.exceptionRaised);
  }
}

// Encodings the R3000 leaves unassigned.
bool reservedSpecial(uint32_t funct) {
  // These 28 function codes are the assigned ones; the total at the end of the reserved-encoding
  // test relies on that number.
  static constexpr uint32_t kAssigned[] = {0,  2,  3,  4,  6,  7,  8,  9,  12, 13, 16, 17, 18, 19,
                                           24, 25, 26, 27, 32, 33, 34, 35, 36, 37, 38, 39, 42, 43};
  return std::find(std::begin(kAssigned), std::end(kAssigned), funct) == std::end(kAssigned);
}
// 15 opcodes from 17 to 31, the three single ones, and 17 from 47 to 63: 35 in all. Coprocessors 1
// to 3 are among them.
bool reservedOpcode(uint32_t op) { return (op >= 17 && op <= 31) || op == 39 || op == 44 || op == 45 || op >= 47; }

struct Outcome {
  bool raised;
  uint32_t code;
  uint32_t epc;
  uint32_t pc;
};

// Executes one instruction at 0x1000 on a new context and reports the exception it raised, if any.
// The memory is shared between calls, but the word at 0x1000 is written anew each time.
Outcome runOne(IopMemory& memory, uint32_t instruction) {
  constexpr uint32_t kAt = 0x1000;
  memory.write32(kAt, instruction);
  IopCpuState state;
  state.pc = kAt;
  // Register values run from 0x2100 to 0x3F00, clear of the instruction at 0x1000 and small enough
  // that adding two of them cannot overflow.
  for (int i = 1; i < 32; ++i) state.gpr[i] = 0x2000 + i * 0x100;  // aligned, inside RAM
  interpretIopInstruction(memory, state);
  return {state.exceptionRaised, (state.cop0[kCause] >> 2) & 0x1F, state.cop0[kEpc], state.pc};
}

TEST(IopInterpreter, EveryReservedEncodingRaisesReservedInstruction) {
  IopMemory memory;
  int reserved = 0;
  // Counts the encodings expected to be reserved, so that the total at the end shows the loops
  // really covered the tables. An assigned encoding may raise some other exception, but not this
  // one.
  auto check = [&](uint32_t instruction, bool expectReserved) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << instruction);
    const Outcome o = runOne(memory, instruction);
    if (expectReserved) {
      ++reserved;
      EXPECT_TRUE(o.raised);
      EXPECT_EQ(o.code, kIopReservedInstruction);
      EXPECT_EQ(o.epc, 0x1000u);
      EXPECT_EQ(o.pc, kIopGeneralVector);
    } else {
      EXPECT_FALSE(o.raised && o.code == kIopReservedInstruction);
    }
  };
  // Operands chosen so that no assigned instruction faults otherwise: rs = 8,
  // rt = 9, rd = 10, offset 0x10.
  const uint32_t fields = (8u << 21) | (9u << 16) | (10u << 11);
  // Opcodes 0, 1 and 16 are left out because a further field selects their instruction; the loops
  // below go through those fields.
  for (uint32_t op = 2; op < 64; ++op) {
    if (op == 16) continue;
    check((op << 26) | fields | 0x10, reservedOpcode(op));
  }
  for (uint32_t funct = 0; funct < 64; ++funct) {
    if (funct == 12 || funct == 13) continue;  // SYSCALL and BREAK raise their own codes
    check(fields | funct, reservedSpecial(funct));
  }
  for (uint32_t rt = 0; rt < 32; ++rt) {
    // Opcode 1 takes its instruction from the rt field, where only 0, 1, 16 and 17 are assigned.
    check((1u << 26) | (8u << 21) | (rt << 16) | 4, !(rt == 0 || rt == 1 || rt == 16 || rt == 17));
  }
  for (uint32_t rs = 0; rs < 32; ++rs) {
    // With rs = 16 the function field decides, which the next loop covers; RFE, function 16, is
    // the one assigned there.
    if (rs == 16) continue;
    check((16u << 26) | (rs << 21) | (9u << 16) | (3u << 11), !(rs == 0 || rs == 4));
  }
  for (uint32_t funct = 0; funct < 64; ++funct) check((16u << 26) | (16u << 21) | funct, funct != 16);
  // 35 + 36 + 28 + 29 + 63 = 191. The skipped SYSCALL, BREAK and rs = 16 are not reserved and so
  // do not lower the count.
  EXPECT_EQ(reserved, (15 + 3 + 17) + (64 - 28) + (32 - 4) + (32 - 3) + 63);

  // A coprocessor-2 instruction by name.
  const Outcome cop2 = runOne(memory, 0x4A000000);
  EXPECT_TRUE(cop2.raised);
  EXPECT_EQ(cop2.code, kIopReservedInstruction);
}

// The fast road (RAM accesses inline, one function per instruction kind)
// against the general one (every access through the windowed accessors, one
// switch) over random programs: both start from the same memory and state
// and must agree after every instruction, and on memory at the end.
TEST(IopInterpreter, FastRoadAgreesWithTheGeneralRoad) {
  RandomIopPrograms programs;
  auto fast = std::make_unique<IopMemory>();
  auto general = std::make_unique<IopMemory>();
  uint64_t steps = 0;
  // The loops stop at the first failure, because two contexts that have diverged once would report
  // differences at nearly every later step.
  for (int program = 0; program < 300 && !testing::Test::HasFailure(); ++program) {
    SCOPED_TRACE(testing::Message() << "program " << program);
    programs.load({fast.get(), general.get()});
    const IopCpuState start = programs.context();
    IopCpuState a = start;
    IopCpuState b = start;
    for (int step = 0; step < 200 && !testing::Test::HasFailure(); ++step, ++steps) {
      // Both contexts still agree here, so the trace names the instruction about to run, which is
      // the one to blame if the comparison after it fails.
      SCOPED_TRACE(testing::Message() << "step " << step << std::hex << " pc 0x" << a.pc << " instruction 0x"
                                      << fast->read32(a.pc));
      const bool fastRunning = interpretIopInstruction(*fast, a);
      const bool generalRunning = interpretIopInstructionGeneral(*general, b);
      EXPECT_EQ(fastRunning, generalRunning);
      expectSameState(a, b, false);
    }
    expectSameMemory(*fast, *general);
    EXPECT_EQ(fast->pendingInterrupts(), general->pendingInterrupts());
  }
  // 60000 steps in total; a smaller number means that a loop ended early.
  EXPECT_EQ(steps, 300u * 200u);
}

// Blocks of random lengths against as many single steps, over the same
// random programs: after each block both contexts agree in every field and
// both memories in RAM, marks, page write counts and the I/O state. Where
// a block stops early, the single step that follows on both sides is one the
// block leaves to it: it raises an exception, is a coprocessor-0
// instruction, reaches outside RAM or sits on an import-stub pair.
TEST(IopInterpreter, BlockRoadAgreesWithSingleSteps) {
  RandomIopPrograms programs;
  auto block = std::make_unique<IopMemory>();
  auto single = std::make_unique<IopMemory>();
  uint64_t steps = 0;
  uint64_t inBlocks = 0;
  uint64_t longBlocks = 0;
  uint64_t stopsAtStubs = 0;
  for (int program = 0; program < 400 && !testing::Test::HasFailure(); ++program) {
    SCOPED_TRACE(testing::Message() << "program " << program);
    programs.load({block.get(), single.get()});
    const IopCpuState start = programs.context();
    IopCpuState a = start;
    IopCpuState b = start;
    // The step count runs on across programs, so a block that overshoots one program's share of
    // 300 shortens the next one: ending at 350 leaves 250 steps before 600.
    while (steps < 300u * (program + 1) && !testing::Test::HasFailure()) {
      // Adding one keeps the limit from being zero, so a block that runs nothing has declined the
      // next instruction and not merely been given no room. Most limits are drawn from the short
      // range, which makes blocks end at many different points.
      const uint64_t limit = 1 + programs.pick(programs.pick(4) == 0 ? 400 : 12);
      SCOPED_TRACE(testing::Message() << "steps " << steps << " limit " << limit << std::hex << " pc 0x" << a.pc);
      const uint64_t ran = runIopBlock(*block, a, limit);
      ASSERT_LE(ran, limit);
      if (ran == 0) {
        // The instruction and its base register are read before the step, since the step itself
        // may overwrite the register.
        const uint32_t pc = b.pc;
        const uint32_t ins = single->read32(pc);
        const uint32_t base = b.gpr[(ins >> 21) & 31];
        // A stub pair is jr ra followed by an addiu to r0, whose low 16 bits may hold any value.
        const bool stub = ins == 0x03E00008 && (single->read32(pc + 4) & 0xFFFF0000u) == 0x24000000;
        stopsAtStubs += stub ? 1 : 0;
        // Both sides take the declined instruction as a single step, which gets the block side
        // past it and keeps the two contexts level.
        EXPECT_EQ(interpretIopInstruction(*block, a), interpretIopInstruction(*single, b));
        // A load's or store's address (within a word of the end of RAM
        // counts as outside).
        const uint32_t address = base + static_cast<uint32_t>(static_cast<int16_t>(ins));
        const bool access = (ins >> 26) >= 0x20 && physicalIopAddress(address) > IopMemory::kRamBytes - 8;
        const bool outside = physicalIopAddress(pc) > IopMemory::kRamBytes - 4 || access;
        const bool left = b.exceptionRaised || (ins >> 26) == 0x10 || stub || outside;
        // Without this check, a block runner that gave up too early would still agree on state,
        // since the single step would quietly do its work.
        EXPECT_TRUE(left) << std::hex << "0x" << ins << " at 0x" << pc << " did not need the single step";
        ++steps;
      } else {
        // The reference side replays exactly as many instructions as the block reported, so a
        // wrong count shows up as a difference in state.
        for (uint64_t i = 0; i < ran; ++i) interpretIopInstruction(*single, b);
        steps += ran;
        inBlocks += ran;
        longBlocks += ran >= 8 ? 1 : 0;
      }
      // Comparing after each block also covers what is pending at its edge, such as a load still
      // in its delay or a branch whose slot comes next.
      expectSameState(a, b, true);
      EXPECT_EQ(block->pendingInterrupts(), single->pendingInterrupts());
    }
    expectSameMemory(*block, *single);
  }
  // The blocks carried most of the work, in stretches, and stopped at stubs.
  EXPECT_GT(inBlocks, steps / 2);
  EXPECT_GT(longBlocks, 500u);
  EXPECT_GT(stopsAtStubs, 20u);
}

}  // namespace

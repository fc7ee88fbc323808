// Translated guest programs on the runtime, run by the test loop of
// guest_machine.h. How a program ends: the hand-written functions return to
// the sentinel return address the loop puts in ra; the compiled C programs
// end with the BREAK of their start code (the loop stops once the BREAK is
// recorded).

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "compared_programs.h"
#include "guest/instructions/guest_code.h"
#include "guest/resume/guest_code.h"
#include "tests/toolchain/guest_machine.h"
#include "tests/toolchain/guest_semantics.h"

namespace {

using zant::xlate::ElfFile;
using zt::Ended;

// Runs translated guest functions on a test machine and compares registers, memory, exception
// state and dispatch counts with expected values. A fixture loads an ELF, installs its function
// table, puts arguments in guest registers and runs a function by symbol name; most instruction
// tests then read v0 and v1 or a scratch area of RDRAM. Other tests enter host functions directly
// at a chosen pc, or run whole C programs and compare their results array with the native build's.
// The function table and the runtime hooks are shared between tests, so a program is installed
// before it runs and replaced hooks are put back. 32-bit operands are widened by sign extension,
// the form in which the guest's 64-bit registers hold them.
uint64_t sx(uint32_t v) { return uint64_t(int64_t(int32_t(v))); }
// The bits come back as an unsigned word, so they widen with zeros; a negative float passed in or
// expected as a 64-bit register value needs sx around this.
uint32_t fb(float v) { return zt::fbits(v); }

// A loaded program: its ELF, its table, and calls of its functions by name.
class ProgramTest : public ::testing::Test {
 protected:
  // Builds a new machine on each call, so a test can open its program again with another slice and
  // start with fresh counters. With the default slice of 0 the loop test expects a single
  // dispatch, that is, no yields.
  void open(const char* elfPath, void (*install)(), uint64_t slice = 0) {
    elf_ = std::make_unique<ElfFile>(ElfFile::read(elfPath));
    zt::GuestMachine::installProgram(install);
    machine = std::make_unique<zt::GuestMachine>(slice);
    machine->load(*elf_);
  }

  uint32_t address(const char* symbol) const {
    auto s = elf_->symbol(symbol);
    // A missing symbol is recorded as a failure but does not stop the test, which goes on with
    // address 0.
    EXPECT_TRUE(s.has_value()) << symbol;
    return s ? s->value : 0;
  }

  // Calls `function` with a0..a3 and runs until it returns to the sentinel.
  R5900Context& call(const char* function, std::initializer_list<uint64_t> args = {}) {
    // Register 4 is a0. Arguments fill the low 64 bits of consecutive registers, and registers
    // without an argument keep what an earlier call left there.
    uint32_t reg = 4;
    for (uint64_t a : args) machine->ctx.r[reg++].u64[0] = a;
    last = machine->run(address(function));
    // A function expected to end in another way has to be started with machine->run directly, as
    // the jump_away test does.
    EXPECT_EQ(last.ended, Ended::Sentinel) << function;
    return machine->ctx;
  }

  uint64_t v0() const { return machine->ctx.r[2].u64[0]; }
  uint64_t v1() const { return machine->ctx.r[3].u64[0]; }
  // ExcCode is the five-bit field at bits 2 to 6 of Cause. The values tested here are 5 for an
  // address error on a store, 9 for BREAK and 12 for arithmetic overflow.
  uint32_t excCode() const { return (machine->ctx.cop0_cause >> 2) & 0x1F; }

  void poke(uint32_t offset, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      machine->write32(offset, w);
      offset += 4;
    }
  }
  std::vector<uint32_t> peek(uint32_t offset, int count) const {
    std::vector<uint32_t> out;
    for (int i = 0; i < count; ++i) out.push_back(machine->read32(offset + 4 * i));
    return out;
  }

  std::unique_ptr<ElfFile> elf_;
  std::unique_ptr<zt::GuestMachine> machine;
  // Holds the outcome of the latest machine->run. A direct entry through Resume::enter does not
  // update it, so dispatch counts are meaningful only after a run.
  zt::RunResult last;
};

// --- Entry and re-entry ---

class Resume : public ProgramTest {
 protected:
  void SetUp() override { open(ZT_GUEST_resume_ELF, &zt_resume::installFunctionTable); }

  const zt_resume::TranslatedFunction& function(const char* name) {
    for (uint32_t i = 0; i < zt_resume::kFunctionCount; ++i)
      if (std::strcmp(zt_resume::kFunctions[i].name, name) == 0) return zt_resume::kFunctions[i];
    // A reference has to be returned even when the name is unknown, so the failure is recorded and
    // the first table entry stands in for it.
    ADD_FAILURE() << name;
    return zt_resume::kFunctions[0];
  }

  // Calls the host function directly with the given pc.
  void enter(const char* name, uint32_t pc) {
    // This bypasses the run loop: the host function is called once, and nothing dispatches again
    // if it leaves early. The sentinel in ra gives a normal return a recognisable pc.
    machine->ctx.pc = pc;
    machine->ctx.r[31].u64[0] = zt::kSentinel;
    function(name).function(machine->rdram(), &machine->ctx, machine->runtime.get());
  }
};

TEST_F(Resume, EveryInstructionIsAResumePoint) {
  const uint32_t chain = address("chain");
  // Entered at instruction k, the bits of instructions k.. are set; the
  // return's delay slot (bit 0x20) always runs.
  const struct {
    uint32_t offset, v0;
  } cases[] = {{0, 0x3F}, {4, 0x3E}, {8, 0x3C}, {12, 0x38}, {16, 0x30}, {20, 0x20}};
  for (const auto& c : cases) {
    // The function only adds bits to v0, so bits left by the previous entry point would hide
    // instructions that were skipped. Entry at +12 skips three instructions, which leaves 0x3F
    // without 0x7, or 0x38.
    machine->ctx.r[2].u64[0] = 0;
    enter("chain", chain + c.offset);
    EXPECT_EQ(v0(), c.v0) << "entered at +" << c.offset;
    EXPECT_EQ(machine->ctx.pc, zt::kSentinel) << "entered at +" << c.offset;
  }
}

TEST_F(Resume, AnyOtherPcStartsAtTheEntry) {
  const uint32_t chain = address("chain");
  // The values cover a misaligned pc, the first address after the final delay slot, another
  // function's entry, and both ends of the address range. None is a resume point of chain, so all
  // six bits must appear.
  for (uint32_t pc : {chain + 2, chain + 28, address("count_loop"), 0u, 0xFFFFFFF0u}) {
    machine->ctx.r[2].u64[0] = 0;
    enter("chain", pc);
    EXPECT_EQ(v0(), 0x3Fu) << std::hex << pc;
  }
}

TEST_F(Resume, EnteredAtADelaySlotOnlyTheSlotRuns) {
  const uint32_t chain = address("chain");
  machine->ctx.r[2].u64[0] = 0;
  enter("chain", chain + 24);  // the slot of `jr ra`
  EXPECT_EQ(v0(), 0x20u);
  EXPECT_EQ(machine->ctx.pc, chain + 28) << "continues after the slot; the jump is not made";
  EXPECT_FALSE(machine->ctx.in_delay_slot);
  // The branch is still recorded as the slot's owner, although it was not executed on this entry.
  EXPECT_EQ(machine->ctx.branch_pc, chain + 20);

  const uint32_t slotBranch = address("slot_branch");
  machine->ctx.r[2].u64[0] = 0;
  // Entering here gives 0x2 + 0x4 + 0x8 = 0xE, whereas a run from the entry gives 0x1 + 0x2 + 0x8
  // = 0xB. The two sums show which side of the branch was followed.
  enter("slot_branch", slotBranch + 8);  // the slot of the taken `b`
  EXPECT_EQ(v0(), 0x2u | 0x4u | 0x8u) << "the branch is not taken, so 0x4 runs; 0x1 does not";
  EXPECT_EQ(machine->ctx.pc, zt::kSentinel);

  machine->ctx.r[2].u64[0] = 0;
  call("slot_branch");
  EXPECT_EQ(v0(), 0x1u | 0x2u | 0x8u) << "from the entry the branch skips 0x4";
  EXPECT_FALSE(machine->ctx.in_delay_slot);
  EXPECT_EQ(machine->ctx.branch_pc, slotBranch + 16) << "the last delay slot's branch";
}

TEST_F(Resume, TheTableHoldsEachFunctionAtItsEntryAndResumePoints) {
  using ps2_runtime::guestFunctionTable;
  using ps2_runtime::kGuestTableBase;
  size_t filled = 0;
  for (uint32_t i = 0; i < zt_resume::kFunctionCount; ++i) {
    const auto& f = zt_resume::kFunctions[i];
    for (uint32_t a = f.entry; a < f.end; a += 4) {
      const GuestFunction expected = f.function;
      // The table has one slot for each four-byte instruction, so the byte distance from the base
      // is divided by 4.
      EXPECT_EQ(guestFunctionTable[(a - kGuestTableBase) / 4], expected) << f.name << " +" << (a - f.entry);
      ++filled;
    }
  }
  size_t nonEmpty = 0;
  for (uint32_t i = 0; i < ps2_runtime::kGuestTableCount; ++i) nonEmpty += guestFunctionTable[i] != nullptr;
  // Equal totals also rule out entries left over from a previously installed program and functions
  // that overlap, since an overlapped address would be counted twice in filled but once in
  // nonEmpty.
  EXPECT_EQ(nonEmpty, filled) << "no slot outside the program's code";
}

TEST_F(Resume, ALoopResumesAtItsHeadAfterEachYield) {
  for (uint64_t slice : {0ull, 1ull, 100ull, 1000ull}) {
    // Reopening resets the cycle and yield counters, which are compared as absolute values below.
    open(ZT_GUEST_resume_ELF, &zt_resume::installFunctionTable, slice);
    call("count_loop", {50});
    // The loop adds 1 to 50, which is 50 * 51 / 2 = 1275. Its 49 taken branches cost 49 * 32 =
    // 1568 cycles, more than the largest slice of 1000, so every nonzero slice must yield at least
    // once.
    EXPECT_EQ(v0(), 1275u) << "slice " << slice;
    EXPECT_EQ(v1(), 50u) << "slice " << slice;
    EXPECT_EQ(machine->scheduler->cycles, 49u * 32u) << "32 cycles per taken backward branch";
    if (slice == 0) {
      EXPECT_EQ(last.dispatches, 1u);
    } else {
      // A yield returns to the run loop, which dispatches the function again through the table, so
      // each one adds a dispatch to the first.
      EXPECT_EQ(last.dispatches, 1 + machine->scheduler->yields) << "slice " << slice;
      EXPECT_GT(machine->scheduler->yields, 0u) << "slice " << slice;
    }
  }
}

TEST_F(Resume, ACallThatReturnsContinuesInTheSameHostFunction) {
  call("call_returning");
  EXPECT_EQ(v0(), 0x111u);
  EXPECT_EQ(last.dispatches, 1u);
  // Register 29 is the stack pointer; finding it at this value shows that the frames taken during
  // the call were released.
  EXPECT_EQ(machine->ctx.r[29].u64[0], 0x1FFFFF0u);
  EXPECT_EQ(machine->scheduler->cycles, 8u) << "one guest call";
}

TEST_F(Resume, ACallThatLeavesReturnsAtOnceAndTheCallerContinuesThroughTheTable) {
  call("call_both");
  EXPECT_EQ(v0(), 0x307u) << "every step ran once, in order";
  // 1: call_both until `leaves` jumps away; 2: trampoline; 3: call_both
  // resumed after its second call.
  EXPECT_EQ(last.dispatches, 3u);
  EXPECT_EQ(machine->ctx.r[29].u64[0], 0x1FFFFF0u);
}

// Kept outside the fixture because the dispatcher is a plain function pointer and cannot carry a
// reference to the test.
std::vector<std::pair<uint32_t, uint32_t>> syscallsSeen;  // number, pc

bool recordSyscall(uint32_t number, uint8_t*, R5900Context* ctx, PS2Runtime*) {
  syscallsSeen.emplace_back(number, ctx->pc);
  return true;
}

TEST_F(Resume, TheAddressAfterASyscallIsAResumePoint) {
  syscallsSeen.clear();
  // The hook belongs to the runtime and not to this machine, so the old value is kept for putting
  // back at the end.
  const SyscallDispatcher previous = ps2_runtime::syscallDispatcher.exchange(&recordSyscall);
  const uint32_t syscaller = address("syscaller");
  machine->ctx.r[4].u64[0] = 0x10;
  call("syscaller");
  EXPECT_EQ(machine->ctx.r[4].u64[0], 0x13u);
  ASSERT_EQ(syscallsSeen.size(), 1u);
  EXPECT_EQ(syscallsSeen[0].first, 0x3Cu) << "the number from v1";
  EXPECT_EQ(syscallsSeen[0].second, syscaller + 8) << "pc holds the address after the SYSCALL";

  // a0 goes back to its starting value. Reaching 0x13 again from the resume point shows that the
  // whole increase of 3 happens after the SYSCALL.
  machine->ctx.r[4].u64[0] = 0x10;
  enter("syscaller", syscaller + 8);
  EXPECT_EQ(machine->ctx.r[4].u64[0], 0x13u);
  EXPECT_EQ(syscallsSeen.size(), 1u) << "resumed after the call, not at it";
  ps2_runtime::syscallDispatcher.store(previous);
}

TEST_F(Resume, JumpsToOtherCodeAndOutOfIt) {
  machine->ctx.r[2].u64[0] = 0;
  call("jumper");
  EXPECT_EQ(v0(), 0x41u) << "J to another function calls it directly";
  EXPECT_EQ(last.dispatches, 1u);

  machine->ctx.r[2].u64[0] = 0;
  // run is used here because call expects a return to the sentinel, while this jump ends at an
  // address with no function in the table.
  last = machine->run(address("jump_away"));
  EXPECT_EQ(last.ended, Ended::MissingFunction);
  EXPECT_EQ(machine->ctx.pc, 0x400000u) << "left with pc at the target";
  EXPECT_EQ(v0(), 0x80u);
}

// --- Instructions ---

constexpr uint32_t kScratch = 0x01000000;

class Instructions : public ProgramTest {
 protected:
  void SetUp() override { open(ZT_GUEST_instructions_ELF, &zt_instructions::installFunctionTable); }
};

TEST_F(Instructions, TrappingArithmetic) {
  const uint32_t addi = address("addi_minus_one");
  // 0x80000000 - 1 does not fit in a signed 32-bit word, so the addition traps and must not write
  // its destination.
  call("addi_minus_one", {sx(0x80000000)});
  EXPECT_EQ(v0(), 0x1234u) << "the destination keeps its value";
  EXPECT_EQ(v1(), 7u) << "execution went on with the next instruction";
  EXPECT_EQ(excCode(), 12u);
  EXPECT_EQ(machine->ctx.cop0_epc, addi + 4);
  // Bit 31 of Cause marks an exception in a delay slot. It is clear here, and EPC names the ADDI
  // itself.
  EXPECT_EQ(machine->ctx.cop0_cause & 0x80000000u, 0u);

  // Cause keeps its value between calls; without this the next check would still read code 12.
  machine->ctx.cop0_cause = 0;
  call("addi_minus_one", {5});
  EXPECT_EQ(v0(), 4u);
  EXPECT_EQ(excCode(), 0u);

  const uint32_t slot = address("add_in_slot");
  // The sum 0x7FFFFFFF + 1 overflows inside a delay slot, so bit 31 of Cause is set and EPC points
  // to the branch, four bytes before the ADD.
  call("add_in_slot", {sx(0x7FFFFFFF), 1});
  EXPECT_EQ(v0(), 0x55u);
  EXPECT_EQ(v1(), 9u);
  EXPECT_EQ(excCode(), 12u);
  EXPECT_EQ(machine->ctx.cop0_epc, slot + 4) << "the branch of the delay slot";
  EXPECT_EQ(machine->ctx.cop0_cause & 0x80000000u, 0x80000000u);

  call("add_in_slot", {1, 2});
  EXPECT_EQ(v0(), 3u);

  const struct {
    const char* fn;
    uint64_t a, b;
    uint64_t v0;
    bool traps;
  } cases[] = {
      {"sub_trap", sx(0x80000000), 1, 0x77, true},
      {"sub_trap", 5, 7, sx(0xFFFFFFFE), false},
      {"dadd_trap", 0x40000000, 0x40000000, 0x88, true},
      {"dadd_trap", 1, 2, 3ull << 32, false},
  };
  // The 64-bit cases work on the operands moved up by 32 bits: 1 and 2 give 3 << 32, while two
  // operands of 0x40000000 reach 2^63 and overflow. A trapping case expects the value v0 held
  // before.
  for (const auto& c : cases) {
    machine->ctx.cop0_cause = 0;
    call(c.fn, {c.a, c.b});
    EXPECT_EQ(v0(), c.v0) << c.fn;
    EXPECT_EQ(excCode(), c.traps ? 12u : 0u) << c.fn;
  }
}

TEST_F(Instructions, MultiplyAndDivide) {
  const struct {
    const char* fn;
    std::initializer_list<uint64_t> args;
    uint64_t v0, v1;
  } cases[] = {
      {"div_signed", {7, 0}, ~0ull, 7},
      {"div_signed", {sx(-7), 0}, 1, sx(-7)},
      {"div_signed", {sx(0x80000000), sx(-1)}, sx(0x80000000), 0},
      {"div_signed", {sx(-7), 2}, sx(-3), sx(-1)},
      {"div_unsigned", {7, 0}, ~0ull, 7},
      {"div_unsigned", {100, 7}, 14, 2},
      {"div1_signed", {7, 0}, ~0ull, 7},
      {"div1_signed", {sx(-100), 7}, sx(-14), sx(-2)},
      {"mult_three", {0x7FFFFFFF, 0x7FFFFFFF}, 1, 0x3FFFFFFF},
      {"mult_three", {sx(-3), 5}, sx(-15), ~0ull},
      {"multu_three", {sx(0xFFFFFFFF), sx(0xFFFFFFFF)}, 1, sx(0xFFFFFFFE)},
      {"mult1_three", {sx(-3), 5}, sx(-15), ~0ull},
      {"madd_acc", {1, 1, 1, sx(0xFFFFFFFF)}, 0, 2},
      {"madd_acc", {sx(-2), 3, 0, 0}, sx(-6), ~0ull},
      {"maddu1_acc", {sx(0xFFFFFFFF), 2, 0, 5}, 3, 2},
  };
  for (const auto& c : cases) {
    // v0 receives LO and v1 HI. Division by zero yields a quotient of -1 for a non-negative
    // dividend and 1 for a negative one, with the dividend as remainder. The accumulate cases pass
    // the starting HI and LO as the third and fourth arguments: 0x1FFFFFFFF + 1 * 1 = 0x200000000,
    // so LO is 0 and HI is 2.
    call(c.fn, c.args);
    EXPECT_EQ(v0(), c.v0) << c.fn << " " << std::hex << *c.args.begin();
    EXPECT_EQ(v1(), c.v1) << c.fn << " " << std::hex << *c.args.begin();
  }
  // The order matters: the second division runs after LO1 is filled, so a shared register would
  // replace the -1 with 100 / 9 = 11.
  call("div1_signed", {7, 0});
  call("div_signed", {100, 9});
  EXPECT_EQ(machine->ctx.lo1, ~0ull) << "the pipeline-1 results stay apart";
  EXPECT_EQ(machine->ctx.lo, 11u);
}

TEST_F(Instructions, AluShiftsAndComparisons) {
  call("lui_sign");
  EXPECT_EQ(v0(), 0xFFFFFFFFBF800000ull);
  EXPECT_EQ(v1(), 0xFFFFFFFFull);

  for (uint32_t a : {0x80000001u, 0x12345678u, 0xFFFFFFF0u}) {
    // A count of 36 separates the two widths: 32-bit shifts use the low five bits and shift by 4,
    // while 64-bit shifts use six bits and shift by 36.
    for (uint32_t s : {0u, 4u, 31u, 36u}) {
      const uint64_t x = sx(a);
      call("shift32", {x, s});
      const uint32_t t[6] = {a << 3, a >> 5, uint32_t(int32_t(a) >> 7), a << (s & 31), a >> (s & 31),
                             uint32_t(int32_t(a) >> (s & 31))};
      uint64_t expected = 0;
      // Each 32-bit result is sign-extended before it is combined, because the registers hold it
      // in that form even after a logical shift.
      for (uint32_t w : t) expected ^= sx(w);
      EXPECT_EQ(v0(), expected) << std::hex << a << " " << s;

      call("shift_pack", {x, s});
      const uint64_t t0 = x << 36, t1 = uint64_t(int64_t(t0) >> 40), t2 = t1 >> 12;
      const uint64_t t3 = x << (s & 63), t4 = uint64_t(int64_t(t3) >> (s & 63));
      EXPECT_EQ(v0(), (t2 + t4) ^ t1) << std::hex << a << " " << s;
      EXPECT_EQ(v1(), ((t2 + t4) ^ t1) >> 32);
    }
  }

  const struct {
    uint64_t a, b, bits;
  } compares[] = {{sx(-10), 3, 0b1101}, {3, sx(-10), 0b1010}, {sx(-5), sx(-5), 0}, {1ull << 40, 1, 0b1000}};
  // 1 << 40 has a zero low word, so a comparison of just 32 bits would see 0 < 1 where the 64-bit
  // comparison does not.
  for (const auto& c : compares) {
    call("compare_pack", {c.a, c.b});
    EXPECT_EQ(v0(), c.bits) << std::hex << c.a << " " << c.b;
  }

  // The selector 1 << 40 is nonzero but its low word is zero, so the conditional moves must test
  // all 64 bits.
  for (uint64_t sel : {0ull, 5ull, 1ull << 40}) {
    const uint64_t a = 0x123456789ABCull;
    call("moves", {a, sel});
    EXPECT_EQ(v0(), sx(uint32_t(sel == 0 ? a + 22 : 11 + a))) << sel << ": ADDU is a 32-bit sum";
    EXPECT_EQ(v1(), ~(a | sel) ^ ((a & 0xF0F0) ^ 0x0FF0)) << sel;
  }
}

TEST_F(Instructions, BranchesLikelyAndLinked) {
  const struct {
    uint64_t a, b, bits;
  } likely[] = {{1, 1, 0x01 | 0x08 | 0x10 | 0x40 | 0x80}, {sx(-1), 2, 0x02 | 0x04 | 0x20 | 0x40}};
  // A likely branch runs its delay slot only when it is taken, so the two operand pairs leave
  // different sets of bits.
  for (const auto& c : likely) {
    call("branch_likely", {c.a, c.b});
    EXPECT_EQ(v0(), c.bits) << std::hex << c.a;
  }
  call("link_branch", {0});
  EXPECT_EQ(v0(), 0x13u) << "taken: slot, the called function, then after the slot";
  call("link_branch", {sx(-1)});
  EXPECT_EQ(v0(), 0x3u);
  // The target arrives as a guest address in a0, so the call has to be resolved at run time.
  call("indirect_call", {address("double_it")});
  EXPECT_EQ(v0(), 106u);
}

TEST_F(Instructions, StoresWrapAndMirrorsReachRdramDirectly) {
  uint8_t* ram = machine->rdram();
  // The word starts two bytes before the end of RDRAM: its low bytes 0x11 and 0x22 fill the end,
  // and 0x33 and 0x44 continue at offset 0.
  call("store_word", {0x1FFFFFE, 0x44332211});
  EXPECT_EQ(ram[0x1FFFFFE], 0x11);
  EXPECT_EQ(ram[0x1FFFFFF], 0x22);
  EXPECT_EQ(ram[0x0], 0x33);
  EXPECT_EQ(ram[0x1], 0x44);
  call("load_word", {0x1FFFFFE});
  EXPECT_EQ(v0(), 0x44332211u);

  uint32_t value = 0xA1;
  for (uint32_t a : {0x00100000u, 0x20100000u, 0x80100000u, 0xA0100000u}) {
    call("store_word", {sx(a), value});
    EXPECT_EQ(machine->read32(0x100000), value) << std::hex << a;
    call("load_word", {sx(a)});
    EXPECT_EQ(v0(), value) << std::hex << a;
    // A new value for each mirror keeps a store that went elsewhere from passing on the word left
    // by the previous one.
    ++value;
  }
  EXPECT_EQ(machine->ctx.cop0_cause, 0u);

  // The wrapped store above left bytes at offset 0, and 0x10000000 and 0x12000000 both mask to
  // that offset, so the word has to be zero before the loop.
  machine->write32(0, 0);
  for (uint32_t a : {0x70000020u, 0x10000000u, 0x12000000u, 0x1FC00000u}) {
    call("store_word", {sx(a), 0xBEEF});
    EXPECT_EQ(machine->read32(a & 0x1FFFFFF), 0u) << std::hex << a << " must not reach RDRAM directly";
  }
  uint32_t onScratchpad;
  std::memcpy(&onScratchpad, machine->runtime->memory.scratchpad + 0x20, 4);
  EXPECT_EQ(onScratchpad, 0xBEEFu) << "the slow path put it on the scratchpad";
  call("load_word", {sx(0x70000020)});
  EXPECT_EQ(v0(), 0xBEEFu);
  call("store_word", {sx(0xC0000000), 0xBEEF});
  EXPECT_EQ(excCode(), 5u) << "refused by the slow path: an address error, and the program goes on";

  for (uint32_t i = 0; i < 16; ++i) ram[kScratch + i] = uint8_t(0xC0 + i);
  call("copy_quad", {0x1FFFFF0, kScratch});
  EXPECT_EQ(std::memcmp(ram + 0x1FFFFF0, ram + kScratch, 16), 0);
  // Clearing the end first makes the untouched byte at 0x1FFFFF3 checkable after the next copy.
  std::memset(ram + 0x1FFFFF0, 0, 16);
  call("copy_quad", {0x1FFFFF4, kScratch});
  EXPECT_EQ(std::memcmp(ram + 0x1FFFFF4, ram + kScratch, 12), 0);
  EXPECT_EQ(std::memcmp(ram, ram + kScratch + 12, 4), 0);
  // If SQ rounded its address down to 16 bytes, the copy would start at 0x1FFFFF0 and this byte
  // would be 0xC3.
  EXPECT_EQ(ram[0x1FFFFF3], 0);
  // LQ and SQ use the address as computed.
  call("copy_quad", {kScratch + 0x103, kScratch + 5});
  // Eleven bytes are compared because the pattern written above covers offsets 0 to 15 and the
  // copy starts reading at offset 5.
  EXPECT_EQ(std::memcmp(ram + kScratch + 0x103, ram + kScratch + 5, 11), 0);
}

TEST_F(Instructions, LoadsExtendAsTheInstructionSays) {
  const uint8_t bytes[8] = {0x80, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0x00, 0x80};
  std::memcpy(machine->rdram() + kScratch, bytes, 8);
  call("load_extend", {kScratch});
  // The expected values come from little-endian reads of the bytes above: the first byte is 0x80,
  // the first halfword 0xFF80 and the first word 0x017FFF80.
  const int64_t lb = -128, lbu = 0x80, lh = int16_t(0xFF80), lhu = 0xFF80, lw = 0x017FFF80, lwu = 0x017FFF80;
  const uint64_t ld = 0x80000000017FFF80ull;
  EXPECT_EQ(v0(), uint64_t(lb + lbu + lh + lhu + lw + lwu) ^ ld);

  // The word used above has a clear top bit, so LW and LWU agree on it; this one tells them apart.
  machine->write32(kScratch, 0x80000000u);
  call("load_word", {kScratch});
  EXPECT_EQ(v0(), 0xFFFFFFFF80000000ull) << "LW sign-extends";
}

TEST_F(Instructions, UnalignedLoadsAndStoresMatchByteCopies) {
  uint8_t* ram = machine->rdram();
  for (uint32_t i = 0; i < 32; ++i) ram[kScratch + i] = uint8_t(0x91 + 13 * i);
  // Eight offsets cover each position of an address within a doubleword, including the aligned
  // one.
  for (uint32_t k = 0; k < 8; ++k) {
    call("load_unaligned", {kScratch + k});
    uint32_t word;
    uint64_t dword;
    std::memcpy(&word, ram + kScratch + k, 4);
    std::memcpy(&dword, ram + kScratch + k, 8);
    EXPECT_EQ(v0(), sx(word)) << "offset " << k;
    EXPECT_EQ(v1(), dword) << "offset " << k;
  }
  for (uint32_t k = 0; k < 8; ++k) {
    // The background value makes a byte written outside the two targets show up in the comparison
    // of all 32 bytes.
    std::memset(ram + kScratch, 0xEE, 32);
    call("store_unaligned", {kScratch + k, 0x11223344, 0x55667788});
    uint8_t expected[32];
    std::memset(expected, 0xEE, 32);
    const uint32_t word = 0x11223344;
    const uint64_t dword = 0x5566778811223344ull;
    std::memcpy(expected + k, &word, 4);
    // The doubleword goes to k + 8, which leaves a gap of four bytes after the word that must keep
    // 0xEE. At k = 7 the last byte written is 22, inside the buffer.
    std::memcpy(expected + k + 8, &dword, 8);
    EXPECT_EQ(std::memcmp(ram + kScratch, expected, 32), 0) << "offset " << k;
  }
  std::memset(ram + kScratch, 0x5A, 16);
  call("no_op_memory", {kScratch});
  EXPECT_EQ(v0(), 5u);
  EXPECT_EQ(machine->read32(kScratch), 0x5A5A5A5Au);
}

TEST_F(Instructions, BreakAndCop0) {
  const uint32_t brk = address("break_here");
  call("break_here");
  EXPECT_EQ(v0(), 1u);
  EXPECT_EQ(v1(), 2u) << "execution went on after BREAK";
  EXPECT_EQ(excCode(), 9u);
  EXPECT_EQ(machine->ctx.cop0_epc, brk + 4);
  EXPECT_TRUE(machine->breakRaised());
  // The exception state outlasts the call, so Cause and the EXL bit are reset before the COP0
  // checks.
  machine->ctx.cop0_cause = 0;
  machine->ctx.cop0_status &= ~2u;

  call("cop0_moves", {sx(0x80001234)});
  EXPECT_EQ(v0(), 0xFFFFFFFF80001234ull) << "MFC0 sign-extends";
  EXPECT_EQ(v1(), 0x10000u) << "EI sets and DI clears EIE";
  EXPECT_EQ(machine->ctx.cop0_status & 0x10000u, 0u);

  // ERET to EPC with EXL, to ErrorEPC with ERL; both clear link_state.
  const struct {
    uint32_t status;
    bool toError;
    uint32_t statusAfter;
  } erets[] = {{0x10003, false, 0x10001}, {0x10007, true, 0x10003}};
  // ERET clears ERL if it is set and otherwise EXL, so 0x10007 becomes 0x10003 with EXL kept, and
  // 0x10003 becomes 0x10001. v0 tells the targets apart: it stays 5 by way of EPC and is doubled
  // to 10 by way of ErrorEPC.
  for (const auto& c : erets) {
    // Nonzero values are planted so that the clearing by ERET can be seen.
    machine->ctx.link_state[0] = machine->ctx.link_state[1] = 7;
    machine->ctx.r[2].u64[0] = 5;
    call("eret_back", {address("_start"), c.status, address("double_it")});
    EXPECT_EQ(v0(), c.toError ? 10u : 5u);
    EXPECT_EQ(machine->ctx.cop0_status, c.statusAfter);
    EXPECT_EQ(machine->ctx.link_state[0], 0u);
    EXPECT_EQ(machine->ctx.link_state[1], 0u);
    EXPECT_EQ(last.dispatches, 2u);
  }
}

TEST_F(Instructions, FloatingPoint) {
  const struct {
    const char* fn;
    uint32_t a, b;
    uint64_t v0;
  } arithmetic[] = {
      {"fpu_mul", fb(3.0e38f), fb(10.0f), 0x7F7FFFFF},
      {"fpu_div", fb(1.0f), 0x80000000u, sx(0xFF7FFFFF)},
      {"fpu_add", 0x7F800000u, 0xFF7FFFFFu, 0},
      {"fpu_sub", fb(1.5f), fb(0.25f), fb(1.25f)},
      {"fpu_div", fb(1.0f), fb(8.0f), fb(0.125f)},
  };
  // This unit has no infinities: an overflow gives the largest finite value 0x7F7FFFFF, and
  // division by -0 gives its negative. The pattern 0x7F800000 counts as that largest value too, so
  // adding 0xFF7FFFFF to it gives 0.
  for (const auto& c : arithmetic) {
    // Presetting the condition bit shows that arithmetic does not clear it.
    machine->ctx.fcr31 = 0x800000;
    call(c.fn, {sx(c.a), sx(c.b)});
    EXPECT_EQ(v0(), c.v0) << c.fn;
    EXPECT_EQ(v1(), 0x800000u) << c.fn << ": arithmetic leaves fcr31 alone";
  }
  const struct {
    const char* fn;
    uint32_t a, b;
    bool holds;
  } compares[] = {
      {"fpu_eq", 0, 0x80000000u, true}, {"fpu_eq", 0, 1, true},       {"fpu_eq", fb(1.0f), fb(2.0f), false},
      {"fpu_lt", 0x80000000u, 0, false}, {"fpu_le", 0x80000000u, 0, true}, {"fpu_lt", fb(-1.0f), fb(1.0f), true},
  };
  // The pair 0 and 1 compares equal because the bit pattern 1 is a denormal, which counts as zero.
  // +0 and -0 are equal as well, so less-than fails for them and less-or-equal holds.
  for (const auto& c : compares) {
    call(c.fn, {sx(c.a), sx(c.b)});
    EXPECT_EQ(v0(), c.holds ? 0u : 1u) << c.fn << " " << std::hex << c.a << " " << c.b << ": BC1T";
    EXPECT_EQ((v1() >> 23) & 1, c.holds ? 1u : 0u) << c.fn;
  }
  const struct {
    uint32_t in;
    uint64_t word;
  } conversions[] = {{fb(3.0e9f), 0x7FFFFFFF}, {fb(-3.0e9f), sx(0x80000000)}, {fb(-1.5f), ~0ull},
                     {0x7F800000u, 0x7FFFFFFF}, {0xFF800000u, sx(0x80000000)}, {fb(7.9f), 7}};
  // Conversion truncates toward zero, so -1.5 becomes -1, and values out of range saturate at the
  // nearest 32-bit limit.
  for (const auto& c : conversions) {
    call("fpu_unary", {sx(c.in)});
    EXPECT_EQ(v0(), c.word) << std::hex << c.in;
  }
  call("fpu_unary", {sx(uint32_t(-12))});
  EXPECT_EQ(v1(), sx(fb(-12.0f))) << "CVT.S.W";

  call("fpu_signs", {sx(fb(-2.5f))});
  EXPECT_EQ(v0(), fb(2.5f));
  EXPECT_EQ(v1(), fb(2.5f));
  EXPECT_EQ(machine->ctx.r[4].u64[0], sx(fb(-2.5f)));
  call("fpu_signs", {0x7FC00000u});
  EXPECT_EQ(v0(), sx(0xFFC00000u)) << "NEG.S flips the sign without clamping";

  call("fpu_acc", {fb(2.0f), fb(3.0f), fb(4.0f), fb(5.0f)});
  // 2 * 3 goes to the accumulator and 4 * 5 is added, giving 26. The second result is (2 + 3) - 4
  // * 5 = -15.
  EXPECT_EQ(v0(), fb(26.0f)) << "MADD.S after MULA.S";
  EXPECT_EQ(v1(), sx(fb(-15.0f))) << "MSUB.S after ADDA.S";
}

struct Quad {
  uint32_t w[4];
};

TEST_F(Instructions, Multimedia) {
  // The lanes hold signed extremes, so additions that wrap, such as 0x7FFFFFFF + 3 = 0x80000002,
  // and signed comparisons are both exercised.
  const Quad A = {{0x00000001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}};
  const Quad B = {{0x00000002, 0x00000003, 0xFFFFFFFF, 0x80000000}};
  // Halfword sums must not carry into their neighbours: 0x00017FFF + 0x00010001 is 0x00028000.
  const Quad H1 = {{0x00017FFF, 0x8000FFFF, 0x12345678, 0x0000FFFF}};
  const Quad H2 = {{0x00010001, 0x00010001, 0x11111111, 0x0001FFFF}};
  const Quad B1 = {{0x01020304, 0xFF7F8001, 0x00000000, 0x10203040}};
  const Quad B2 = {{0x01010101, 0x01010101, 0xFFFFFFFF, 0xF0E0D0C0}};
  // The digits name the source and the position, so a misplaced element can be read off a failure:
  // 0xAAA3 is halfword 3 of the first operand.
  const Quad HA = {{0xAAA1AAA0, 0xAAA3AAA2, 0xAAA5AAA4, 0xAAA7AAA6}};
  const Quad HB = {{0xBBB1BBB0, 0xBBB3BBB2, 0xBBB5BBB4, 0xBBB7BBB6}};
  const Quad BA = {{0xA3A2A1A0, 0xA7A6A5A4, 0xABAAA9A8, 0xAFAEADAC}};
  const Quad BB = {{0xB3B2B1B0, 0xB7B6B5B4, 0xBBBAB9B8, 0xBFBEBDBC}};
  const Quad L1 = {{0xFF00FF00, 0x0F0F0F0F, 0x12345678, 0}};
  const Quad L2 = {{0xF0F0F0F0, 0xFFFF0000, 0xFFFFFFFF, 0}};
  const Quad S = {{0x80010001, 0xFFFF0400, 0, 0x7FFF8000}};
  // The shift cases move by 5 bits; 0x80000001 becomes 0x04000000 logically and 0xFC000000
  // arithmetically.
  const Quad W = {{1, 0x80000001, 0xFFFFFFFF, 0x08000000}};
  const struct {
    const char* fn;
    Quad rs, rt, expected;
  } cases[] = {
      {"mmi_paddw", A, B, {{3, 0x80000002, 0x7FFFFFFF, 0x7FFFFFFF}}},
      {"mmi_psubw", A, B, {{0xFFFFFFFF, 0x7FFFFFFC, 0x80000001, 0x7FFFFFFF}}},
      {"mmi_pcgtw", A, B, {{0, 0xFFFFFFFF, 0, 0xFFFFFFFF}}},
      {"mmi_pceqw", A, {{1, 0, 0x80000000, 0}}, {{0xFFFFFFFF, 0, 0xFFFFFFFF, 0}}},
      {"mmi_pmaxw", A, B, {{2, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}}},
      {"mmi_pminw", A, B, {{1, 3, 0x80000000, 0x80000000}}},
      {"mmi_pextlw", A, B, {{2, 1, 3, 0x7FFFFFFF}}},
      {"mmi_pextuw", A, B, {{0xFFFFFFFF, 0x80000000, 0x80000000, 0xFFFFFFFF}}},
      {"mmi_ppacw", A, B, {{2, 0xFFFFFFFF, 1, 0x80000000}}},
      {"mmi_pcpyld", A, B, {{2, 3, 1, 0x7FFFFFFF}}},
      {"mmi_pcpyud", A, B, {{0x80000000, 0xFFFFFFFF, 0xFFFFFFFF, 0x80000000}}},
      {"mmi_paddh", H1, H2, {{0x00028000, 0x80010000, 0x23456789, 0x0001FFFE}}},
      {"mmi_psubh", H1, H2, {{0x00007FFE, 0x7FFFFFFE, 0x01234567, 0xFFFF0000}}},
      {"mmi_paddb", B1, B2, {{0x02030405, 0x00808102, 0xFFFFFFFF, 0x00000000}}},
      {"mmi_psubb", B1, B2, {{0x00010203, 0xFE7E7F00, 0x01010101, 0x20406080}}},
      {"mmi_pextlh", HA, HB, {{0xAAA0BBB0, 0xAAA1BBB1, 0xAAA2BBB2, 0xAAA3BBB3}}},
      {"mmi_pextuh", HA, HB, {{0xAAA4BBB4, 0xAAA5BBB5, 0xAAA6BBB6, 0xAAA7BBB7}}},
      {"mmi_pextlb", BA, BB, {{0xA1B1A0B0, 0xA3B3A2B2, 0xA5B5A4B4, 0xA7B7A6B6}}},
      {"mmi_pextub", BA, BB, {{0xA9B9A8B8, 0xABBBAABA, 0xADBDACBC, 0xAFBFAEBE}}},
      {"mmi_pand", L1, L2, {{0xF000F000, 0x0F0F0000, 0x12345678, 0}}},
      {"mmi_por", L1, L2, {{0xFFF0FFF0, 0xFFFF0F0F, 0xFFFFFFFF, 0}}},
      {"mmi_pxor", L1, L2, {{0x0FF00FF0, 0xF0F00F0F, 0xEDCBA987, 0}}},
      {"mmi_pnor", L1, L2, {{0x000F000F, 0x0000F0F0, 0, 0xFFFFFFFF}}},
      {"mmi_pcpyh", {{0x22221111, 0x44443333, 0x66665555, 0x88887777}}, {}, {{0x11111111, 0x11111111, 0x55555555, 0x55555555}}},
      {"mmi_prot3w", {{1, 2, 3, 4}}, {}, {{2, 3, 1, 4}}},
      {"mmi_pexcw", {{1, 2, 3, 4}}, {}, {{1, 3, 2, 4}}},
      {"mmi_psllw", W, {}, {{0x20, 0x20, 0xFFFFFFE0, 0}}},
      {"mmi_psrlw", W, {}, {{0, 0x04000000, 0x07FFFFFF, 0x00400000}}},
      {"mmi_psraw", W, {}, {{0, 0xFC000000, 0xFFFFFFFF, 0x00400000}}},
      {"mmi_psllh", S, {}, {{0x00200020, 0xFFE08000, 0, 0xFFE00000}}},
      {"mmi_psrlh", S, {}, {{0x04000000, 0x07FF0020, 0, 0x03FF0400}}},
      {"mmi_psrah", S, {}, {{0xFC000000, 0xFFFF0020, 0, 0x03FFFC00}}},
  };
  for (const auto& c : cases) {
    // The guest functions share one layout: first operand at +0, second at +16, result at +32.
    poke(kScratch, {c.rs.w[0], c.rs.w[1], c.rs.w[2], c.rs.w[3], c.rt.w[0], c.rt.w[1], c.rt.w[2], c.rt.w[3]});
    call(c.fn, {kScratch});
    EXPECT_EQ(peek(kScratch + 32, 4), std::vector<uint32_t>(c.expected.w, c.expected.w + 4)) << c.fn;
  }

  poke(kScratch, {0x00000001, 0xFFFFFFFF, 0, 0});
  call("mmi_plzcw", {kScratch});
  // PLZCW counts the leading bits equal to the sign bit, less one: 0x00000001 has 31 leading zeros
  // and gives 30, and 0xFFFFFFFF gives 31.
  EXPECT_EQ(peek(kScratch + 32, 2), (std::vector<uint32_t>{30, 31}));
  poke(kScratch, {0x80000000, 0x3FFFFFFF, 0, 0});
  call("mmi_plzcw", {kScratch});
  EXPECT_EQ(peek(kScratch + 32, 2), (std::vector<uint32_t>{0, 1}));
}

TEST_F(Instructions, FunnelShiftAndTheShiftAmount) {
  const Quad A = {{0xA3A2A1A0, 0xA7A6A5A4, 0xABAAA9A8, 0xAFAEADAC}};
  const Quad B = {{0xB3B2B1B0, 0xB7B6B5B4, 0xBBBAB9B8, 0xBFBEBDBC}};
  const struct {
    const char* fn;
    uint32_t amount;
    Quad expected;
  } cases[] = {
      {"mmi_qfsrv_bytes", 0, B},
      {"mmi_qfsrv_bytes", 3, {{0xB6B5B4B3, 0xBAB9B8B7, 0xBEBDBCBB, 0xA2A1A0BF}}},
      {"mmi_qfsrv_bytes", 19, {{0xB6B5B4B3, 0xBAB9B8B7, 0xBEBDBCBB, 0xA2A1A0BF}}},  // only the low 4 bits
      {"mmi_qfsrv_halves", 1, {{0xB5B4B3B2, 0xB9B8B7B6, 0xBDBCBBBA, 0xA1A0BFBE}}},
  };
  // The operands form one 256-bit value with A above B, which is shifted right by whole bytes and
  // cut to 128 bits. With 3, the result starts at B's byte 0xB3 and its top three bytes are A's
  // 0xA0, 0xA1 and 0xA2. A halfword amount of 1 moves two bytes.
  for (const auto& c : cases) {
    poke(kScratch, {A.w[0], A.w[1], A.w[2], A.w[3], B.w[0], B.w[1], B.w[2], B.w[3]});
    call(c.fn, {kScratch, c.amount});
    EXPECT_EQ(peek(kScratch + 32, 4), std::vector<uint32_t>(c.expected.w, c.expected.w + 4))
        << c.fn << " " << c.amount;
  }
  call("mmi_qfsrv_bytes", {kScratch, 3});
  EXPECT_EQ(v0(), 24u) << "SA holds the shift in bits";

  poke(kScratch, {1, 2, 3, 4, 5, 6, 7, 8});
  call("mmi_hilo", {kScratch});
  // The words pass through LO, LO1, HI and HI1 and must come back unchanged; the registers are
  // then checked to see that each pair went to the right half.
  EXPECT_EQ(peek(kScratch + 32, 8), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(machine->ctx.lo, 0x0000000200000001ull);
  EXPECT_EQ(machine->ctx.lo1, 0x0000000400000003ull);
  EXPECT_EQ(machine->ctx.hi1, 0x0000000800000007ull);
  call("mmi_sa_moves", {0, 0x58});
  EXPECT_EQ(v0(), 0x58u);
}

struct Vec {
  float v[4];
};

class Vu0Macro : public Instructions {
 protected:
  Vec run(const char* fn, Vec a, Vec b, std::initializer_list<uint64_t> extra = {}) {
    std::memcpy(machine->rdram() + kScratch, a.v, 16);
    std::memcpy(machine->rdram() + kScratch + 16, b.v, 16);
    // A visible value in vf3 shows which lanes an instruction left alone: those outside the
    // destination mask still read 9.
    const float nine[4] = {9, 9, 9, 9};
    std::memcpy(machine->ctx.vf[3].f, nine, 16);
    machine->ctx.vu0_mac_flags = 0;
    machine->ctx.vu0_status = 0;
    // The arguments are joined at run time, which an initializer_list cannot hold, so the
    // registers are filled here and not through call.
    std::vector<uint64_t> args{kScratch};
    args.insert(args.end(), extra.begin(), extra.end());
    uint32_t reg = 4;
    for (uint64_t x : args) machine->ctx.r[reg++].u64[0] = x;
    last = machine->run(address(fn));
    EXPECT_EQ(last.ended, Ended::Sentinel) << fn;
    Vec out;
    std::memcpy(out.v, machine->rdram() + kScratch + 32, 16);
    return out;
  }
};

void expectVec(const Vec& got, const Vec& want, const char* what) {
  // Comparing bit patterns and not floats keeps +0 and -0 apart.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zt::fbits(got.v[i]), zt::fbits(want.v[i])) << what << " lane " << i;
}

TEST_F(Vu0Macro, ArithmeticLanesAndFlags) {
  const Vec a = {{1, -2, 3, 4}}, b = {{-1, -1, 0.5f, -4}};
  const float max = zt::fval(0x7F7FFFFF);
  const struct {
    const char* fn;
    Vec a, b, expected;
    uint32_t mac;
  } cases[] = {
      {"vu_add_xyz", a, b, {{0, -3, 3.5f, 9}}, 0x48},  // no w flags under an xyz mask
      {"vu_sub_xyzw", a, b, {{2, -1, 2.5f, 8}}, 0x40},
      {"vu_mul_xyzw", {{3e38f, 1, -3e38f, zt::fval(0x7F800000)}}, {{10, 1, 10, 1}}, {{max, 1, -max, max}}, 0x20},
      {"vu_mulx_yw", a, b, {{9, 2, 9, -4}}, 0x10},
      {"vu_max_xyzw", a, b, {{1, -1, 3, 4}}, 0},
      {"vu_mini_xyzw", a, b, {{-1, -2, 0.5f, -4}}, 0},
      {"vu_madd_acc", a, b, {{-2, 4, 3, -32}}, 0x90},
      {"vu_outer", a, b, {{2, -3.5f, -3, 9}}, 0x60},
      {"vu_addq", a, b, {{2, -1, 4, 5}}, 0x40},
      {"vu_move", a, b, {{1, 0.5f, 3, -1}}, 0},
      {"vu_abs", a, b, {{1, 2, 3, 4}}, 0},
  };
  // The MAC value has zero flags in bits 3 to 0 and sign flags in bits 7 to 4, each in the order
  // x, y, z, w. For vu_add_xyz x is 1 - 1 = 0 and sets 0x8, and y is -3 and sets 0x40, which makes
  // 0x48.
  for (const auto& c : cases) {
    expectVec(run(c.fn, c.a, c.b), c.expected, c.fn);
    EXPECT_EQ(v0(), c.mac) << c.fn << ": MAC flags";
  }
  run("vu_add_xyz", a, b);
  EXPECT_EQ(v1(), 0xC3u) << "status: Z, S and their sticky bits";
  expectVec(run("vu_muli", a, b, {zt::fbits(2.0f)}), {{2, -4, 6, 8}}, "vu_muli");
}

TEST_F(Vu0Macro, Vf0StaysAndConversions) {
  const Vec a = {{1, -2, 3, 4}}, b = {{-1, -1, 0.5f, -4}};
  expectVec(run("vu_to_vf0", a, b, {0x12345678}), {{0, 0, 0, 1}}, "vf0");
  // The discarded sum is (0, -3, 3.5, 0), so zero x, zero w and negative y give 0x8 + 0x1 + 0x40 =
  // 0x49.
  EXPECT_EQ(v0(), 0x49u) << "the flags are still set";

  Vec in = {{1.5f, -2.25f, 1e9f, zt::fval(0xFF800000)}};
  const Vec fixed = run("vu_ftoi4", in, b);
  uint32_t words[4];
  // The lanes now hold integers, so they are read as raw words. Four fraction bits scale by 16:
  // 1.5 becomes 24 and -2.25 becomes -36, while the two large inputs saturate.
  std::memcpy(words, fixed.v, 16);
  EXPECT_EQ(words[0], 24u);
  EXPECT_EQ(words[1], uint32_t(-36));
  EXPECT_EQ(words[2], 0x7FFFFFFFu);
  EXPECT_EQ(words[3], 0x80000000u);

  const uint32_t ints[4] = {5, uint32_t(-7), 0x7FFFFFFF, 0};
  std::memcpy(in.v, ints, 16);
  // 0x7FFFFFFF has no exact float and is expected rounded up to 2^31.
  expectVec(run("vu_itof0", in, b), {{5, -7, 2147483648.0f, 0}}, "vu_itof0");
}

TEST_F(Vu0Macro, DivisionUnitAndRandomRegister) {
  call("vu_sqrt", {sx(zt::fbits(-16.0f))});
  // The root is taken of the magnitude, so -16 gives 4.
  EXPECT_EQ(v0(), zt::fbits(4.0f));
  call("vu_rsqrt", {zt::fbits(1.0f), sx(0x80000000)});
  EXPECT_EQ(v0(), sx(0xFF7FFFFF)) << "VRSQRT by -0 with different signs";
  call("vu_rsqrt", {zt::fbits(9.0f), zt::fbits(9.0f)});
  EXPECT_EQ(v0(), zt::fbits(3.0f));

  call("vu_random", {0x3F800010});
  // The mantissa moves left and bit 4 feeds the lowest bit here: 0x10 becomes 0x21, and 0x21, with
  // bit 4 clear, becomes 0x42.
  EXPECT_EQ(uint32_t(v0()), 0x3F800021u);
  EXPECT_EQ(v1(), 0x3F800042u);
  EXPECT_EQ(machine->ctx.vu0_r.u32[3], 0x3F800042u);
}

std::vector<uint32_t> microStarts;

void recordMicroStart(VuCore& core, const uint8_t*, uint32_t, uint8_t*, uint32_t, GsFrontEnd*, PS2Memory*,
                      uint32_t startPc, uint32_t, uint32_t, uint32_t) {
  microStarts.push_back(startPc);
  // Nothing is executed, so the start address stays as the core's pc; the test finds the last one
  // again in vu0_tpc.
  core.pc = startPc;
}

TEST_F(Vu0Macro, IntegerRegistersAndMicroCalls) {
  const uint32_t out = kScratch + 0x100;
  const struct {
    uint32_t a, b;
    uint32_t add, sub, addi, andv, orv;
  } cases[] = {{10, 6, 16, 4, 7, 2, 14}, {2, 5, 7, 0xFFFD, 0xFFFF, 0, 7}};
  for (const auto& c : cases) {
    // The integer registers are 16 bits wide, so 2 - 5 is expected as 0xFFFD and not as a 32-bit
    // negative number.
    call("vu_integers", {c.a, c.b, out});
    EXPECT_EQ(v0(), c.add);
    EXPECT_EQ(peek(out, 4), (std::vector<uint32_t>{c.sub, c.addi, c.andv, c.orv}));
  }
  call("vu_mtir", {0x12348765, 0, out});
  EXPECT_EQ(v0(), 0x8765u);
  // The 16-bit value is sign-extended on the way back, which turns 0x8765 into 0xFFFF8765 in all
  // four lanes.
  EXPECT_EQ(peek(out, 4), (std::vector<uint32_t>(4, 0xFFFF8765u)));

  microStarts.clear();
  const VuMicroprogramStart previous = ps2_runtime::vu0MicroprogramStart.exchange(&recordMicroStart);
  call("vu_callms");
  // The register counts in units of 8 bytes: 0x201 * 8 = 0x1008, which wraps within VU0's 4 KB
  // micro memory to 8.
  call("vu_callmsr", {0x201});
  ps2_runtime::vu0MicroprogramStart.store(previous);
  EXPECT_EQ(microStarts, (std::vector<uint32_t>{0x40, 8})) << "VCALLMS 0x40; VCALLMSR with CMSAR0 0x201 starts at 8";
  EXPECT_EQ(machine->ctx.vu0_tpc, 8u);
}

// --- Compiled C programs against their host-native build ---

TEST(CompiledPrograms, SameResultsAsTheNativeBuild) {
  for (const zt::ComparedProgram& p : kComparedPrograms) {
    const ElfFile elf = ElfFile::read(p.elf);
    const auto results = elf.symbol("results");
    ASSERT_TRUE(results.has_value()) << p.name;
    const uint32_t words = results->size / 4;
    ASSERT_GT(words, 0u);

    // The whole array is compared, including words the program does not write, so the native copy
    // has to start from zero.
    std::memset(p.nativeResults, 0, results->size);
    p.nativeMain();
    const std::vector<uint32_t> native(p.nativeResults, p.nativeResults + words);
    EXPECT_GT(std::count_if(native.begin(), native.end(), [](uint32_t w) { return w != 0; }), int(words / 4))
        << p.name << ": the program does real work";

    // With the scheduler's own slice, and with yields at almost every
    // backward branch and call, so that code is resumed through the table all
    // the time. (After its BREAK a program waits in a loop, so the test loop
    // sees the BREAK at the next yield.)
    uint64_t fewestDispatches = 0;
    // The largest slice comes first because its dispatch count is the baseline for the run with
    // slice 1.
    for (uint64_t slice : {65536ull, 200ull, 1ull}) {
      zt::GuestMachine::installProgram(p.installFunctionTable);
      zt::GuestMachine machine(slice);
      machine.load(elf);
      const zt::RunResult r = machine.run(elf.entry(), 50'000'000);
      ASSERT_EQ(r.ended, Ended::Break) << p.name << " slice " << slice;
      EXPECT_EQ(machine.ctx.cop0_epc, elf.entry() + 12) << p.name << ": the start code's BREAK";
      std::vector<uint32_t> guest;
      for (uint32_t i = 0; i < words; ++i) guest.push_back(machine.read32(results->value + 4 * i));
      EXPECT_EQ(guest, native) << p.name << " slice " << slice;
      if (slice == 65536) fewestDispatches = r.dispatches;
      if (slice == 1) {
        EXPECT_GT(r.dispatches, fewestDispatches + 10) << p.name << ": resumed through the table";
      }

      if (std::string(p.name) == "rdram_edge") {
        // The last copy, a 24-byte struct at 0x1FFFFF8, wrapped: its last 16
        // bytes are at the start of RDRAM.
        const uint8_t head[8] = {1, 0, 0, 0, 2, 0, 0, 0};
        // The struct's first 8 bytes, the fields a and b, fill the end of RDRAM. The tail starts
        // with c = 3, followed by the 12-byte text field, whose last four bytes are zero.
        const uint8_t tail[16] = {3, 0, 0, 0, 'w', 'r', 'a', 'p', 'p', 'e', 'd', '!', 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(machine.rdram() + 0x1FFFFF8, head, 8), 0);
        EXPECT_EQ(std::memcmp(machine.rdram(), tail, 16), 0);
      }
    }
  }
}

}  // namespace

// --- The test loop's scheduler under the native checker's budget ---

TEST(SliceScheduler, UnderANativeBudgetItOnlyCountsIntoTheBudget) {
  zt::SliceScheduler s(64);
  NativeCycleBudget budget;
  budget.limit = 100;
  // While this global pointer is set, the scheduler charges cycles to the budget. It points to a
  // local variable, so it has to be cleared before the test ends.
  nativeCycleBudget = &budget;
  EXPECT_FALSE(s.shouldYield(64)) << "a slice's end is no leave on a dry run";
  // The second call brings the total to 64 + 40 = 104, past the limit of 100, and the full 104 is
  // recorded.
  EXPECT_TRUE(s.shouldYield(40)) << "the budget's limit is";
  s.raiseInterrupt(0, 2);
  nativeCycleBudget = nullptr;
  EXPECT_EQ(budget.consumed, 104u);
  EXPECT_EQ(budget.yields, 1u);
  EXPECT_EQ(budget.interrupts, 1u);
  EXPECT_EQ(s.cycleCount(), 0u) << "emulated time stood still";
  EXPECT_EQ(s.yields, 0u);
  EXPECT_EQ(s.interrupts, 0u);
  // With the budget detached the same 64 cycles count as emulated time and use up the slice of 64.
  EXPECT_TRUE(s.shouldYield(64));
  s.raiseInterrupt(0, 2);
  EXPECT_EQ(s.cycleCount(), 64u);
  EXPECT_EQ(s.interrupts, 1u);
}

// The EE context and the runtime operations generated code calls besides
// calls and memory: exceptions, ERET, the syscall entry, VU0 micro calls, the
// yield check, interrupt delivery, the stop request and the native budget.

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "tests/support/contract_fixture.h"

namespace zant::test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Gives the bit pattern of a float, for example 0x3F800000 for 1.0f. Copying the bytes avoids the
// aliasing trouble of a pointer cast.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// ---- Guest functions in the generated form ----

// 0x208100 addi v0, a0, -1 / 0x208104 addiu v1, zero, 5 / jr ra
void addiFn(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  // pc has to name the current instruction before anything in it can raise, because exception
  // entry copies pc into EPC. The test expects EPC = 0x208100 from this store.
  ctx->pc = 0x208100;
  int32_t sum;
  // The builtin returns true when the exact sum does not fit in 32 bits. For a0 = 0x80000000 and
  // -1 it does not, so v0 keeps its old value and the exception is raised; for a0 = 7 it stores 6.
  if (__builtin_add_overflow(ctx->r[4].s32[0], -1, &sum))
    ps2_runtime::raiseGuestException(runtime, ctx, 12);
  else
    ctx->r[2].s64[0] = sum;
  // Raising sets pc to the exception vector, and this store replaces it. The function goes on with
  // the next instruction, and the exception remains visible in EPC, Cause and Status.
  ctx->pc = 0x208104;
  ctx->r[3].u64[0] = 5;
  ctx->pc = ctx->r[31].u32[0];
}

// 0x208200 break / 0x208204 addiu v1, zero, 9 / jr ra
void breakFn(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ctx->pc = 0x208200;
  ps2_runtime::raiseBreak(runtime, rdram, ctx);
  ctx->pc = 0x208204;
  ctx->r[3].u64[0] = 9;
  ctx->pc = ctx->r[31].u32[0];
}

// 0x208300 eret
void eretFn(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ctx->pc = 0x208300;
  // ERL is tested first and wins when both bits are set. Only the bit that was acted on is
  // cleared, so an ERET with ERL and EXL set goes to the error address and leaves EXL for a second
  // ERET.
  if (ctx->cop0_status & R5900Context::kStatusErl) {
    ctx->pc = ctx->cop0_error_epc;
    ctx->cop0_status &= ~R5900Context::kStatusErl;
  } else {
    ctx->pc = ctx->cop0_epc;
    ctx->cop0_status &= ~R5900Context::kStatusExl;
  }
  // A load-linked reservation must not survive an exception return, or a later store-conditional
  // could succeed although other code ran in between.
  return ps2_runtime::clearLinkState(rdram, ctx, runtime);
}

// 0x208400 vcallms 0 / 0x208404 vcallmsr / 0x208408 jr ra
void vcallFn(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ctx->pc = 0x208400;
  ctx->vu0_tpc = 0 * 8;
  PS2Runtime::vu0CallMicroProgram(runtime, rdram, ctx, 0 * 8);
  ctx->pc = 0x208404;
  // The register counts in instructions of 8 bytes, and only 9 bits are used. 0x201 & 0x1FF = 1
  // gives address 8, and the largest result, 0x1FF * 8 = 0xFF8, is the last instruction of the
  // 4096-byte micro memory.
  ctx->vu0_pc = (ctx->vu0_cmsar0 & 0x1FFu) * 8;
  PS2Runtime::vu0CallMicroProgramThunk(runtime, rdram, ctx, ctx->vu0_pc);
  ctx->pc = ctx->r[31].u32[0];
}

// 0x208500 syscall (v1 holds the number) / 0x208504 jr ra; resumes at 0x208504.
void syscallFn(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (ctx->pc == 0x208504) goto resume_208504;
  // pc moves past the syscall before the handler runs, so a later entry at 0x208504 does not
  // repeat it. It is also the pc that the reports print.
  ctx->pc = 0x208504;
  PS2Runtime::handleSyscall(runtime, rdram, ctx, 0);
resume_208504:
  ctx->pc = ctx->r[31].u32[0];
}

using ContextTest = ContractTest;

TEST_F(ContextTest, ResetState) {
  R5900Context c;
  // Fills the object with junk first, so that a field reset() forgets shows up as 0xA5 bytes and
  // does not pass as zero by luck.
  std::memset(static_cast<void*>(&c), 0xA5, sizeof c);
  c.reset();
  EXPECT_EQ(c.vu0_q, 1.0f);
  EXPECT_EQ(c.vf[0].u32[0] | c.vf[0].u32[1] | c.vf[0].u32[2], 0u);
  EXPECT_EQ(c.vf[0].f[3], 1.0f);
  EXPECT_EQ(c.cop0_random, 47u);
  EXPECT_EQ(c.cop0_status, 0x10001u);
  EXPECT_EQ(c.cop0_prid, 0x2E20u);
  // The processor id is kept in a named field and in the register array, and reset has to set both
  // to the same value.
  EXPECT_EQ(c.cop0[15], 0x2E20u);
  EXPECT_FALSE(c.in_delay_slot);
  EXPECT_EQ(c.branch_pc, 0u);
  EXPECT_EQ(c.pc, 0u);
  EXPECT_EQ(c.r[31].u128, 0u);
  EXPECT_EQ(c.fcr31, 0u);
  // reset() leaves R at zero. The 1.0 lanes checked below belong to the runtime's main context, so
  // a bare context differs from it in this register.
  EXPECT_EQ(c.vu0_r.u128, 0u);
  // The main context also has R = 1.0 in all four lanes.
  for (float lane : runtime->mainContext.vu0_r.f) EXPECT_EQ(lane, 1.0f);
  EXPECT_EQ(runtime->mainContext.cop0_status, 0x10001u);
}

// Covers the three choices of exception entry. The delay-slot flag picks EPC and the BD bit, the
// refill flag picks the vector, and BEV in Status (0x400000) moves both kinds to 0xBFC00200.
TEST_F(ContextTest, ExceptionEntry) {
  struct Case {
    const char* name;
    uint32_t code;
    bool refill;
    bool delaySlot;
    uint32_t status;
    uint32_t epc;
    uint32_t cause;
    uint32_t pc;
  };
  // pc = 0x1000, branch_pc = 0xFFC; Cause starts with every bit outside
  // ExcCode set.
  const uint32_t kKept = 0xFFFFFF83u & ~0x80000000u;
  const Case cases[] = {
      {"overflow", 12, false, false, 0x10001, 0x1000, kKept | (12 << 2), 0x80000180},
      {"overflow in a delay slot", 12, false, true, 0x10001, 0xFFC, kKept | (12 << 2) | 0x80000000u, 0x80000180},
      {"refill", 2, true, false, 0x10001, 0x1000, kKept | (2 << 2), 0x80000000},
      {"refill with BEV", 2, true, false, 0x410001, 0x1000, kKept | (2 << 2), 0xBFC00200},
      {"address error with BEV", 4, false, true, 0x400000, 0xFFC, kKept | (4 << 2) | 0x80000000u, 0xBFC00200},
      {"code masked to 5 bits", 0x25, false, false, 0, 0x1000, kKept | (5 << 2), 0x80000180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R5900Context x;
    x.pc = 0x1000;
    x.branch_pc = 0xFFC;
    x.in_delay_slot = c.delaySlot;
    x.cop0_status = c.status;
    // All ones, so the test sees both that the old ExcCode and BD are cleared and that the other
    // bits are kept.
    x.cop0_cause = 0xFFFFFFFFu;
    x.enterException(c.code, c.refill);
    EXPECT_EQ(x.cop0_epc, c.epc);
    EXPECT_EQ(x.cop0_cause, c.cause);
    // Entry adds EXL (bit 1) to Status and changes nothing else in it.
    EXPECT_EQ(x.cop0_status, c.status | 2u);
    // The flag is used up by the entry. If it stayed set, the next exception would take its EPC
    // from a stale branch_pc.
    EXPECT_FALSE(x.in_delay_slot);
    EXPECT_EQ(x.pc, c.pc);
  }
  // A delay-slot exception clears BD again when the next one is not in a slot.
  R5900Context y;
  y.in_delay_slot = true;
  y.enterException(4, false);
  // This exception arrives while EXL is still set by the first one. Its code and BD are written
  // all the same.
  y.enterException(5, false);
  EXPECT_EQ(y.cop0_cause & 0x80000000u, 0u);
  EXPECT_EQ((y.cop0_cause >> 2) & 0x1F, 5u);
}

TEST_F(ContextTest, GeneratedFormRaisesAndGoesOn) {
  put(0x208100, &addiFn);
  put(0x208200, &breakFn);
  put(0x208300, &eretFn);

  // The smallest 32-bit integer in sign-extended form, the one input for which adding -1
  // overflows.
  ctx->r[4].u64[0] = 0xFFFFFFFF80000000ull;
  ctx->r[2].u64[0] = 0xABCD;
  ctx->r[31].u64[0] = 0x100;
  // The call returns true although an exception was raised inside it, because the function still
  // ends with pc at ra, 0x100.
  EXPECT_TRUE(PS2Runtime::callGuest(runtime.get(), rdram, ctx, 0x208100, 0x50, 0x100, GuestBranchKind::DirectCall,
                                    "JAL"));
  EXPECT_EQ(ctx->r[2].u64[0], 0xABCDu) << "the destination keeps its old value";
  EXPECT_EQ(ctx->r[3].u64[0], 5u) << "execution goes on with the next instruction";
  EXPECT_EQ(ctx->cop0_epc, 0x208100u);
  EXPECT_EQ((ctx->cop0_cause >> 2) & 0x1F, 12u);
  EXPECT_TRUE(ctx->cop0_status & 2u);

  ctx->r[4].u64[0] = 7;
  runtime->lookupFunction(0x208100)(rdram, ctx, runtime.get());
  EXPECT_EQ(ctx->r[2].u64[0], 6u);

  // Drops the EXL bit left by the overflow, so the break starts from the reset value of Status.
  ctx->cop0_status = 0x10001;
  EXPECT_TRUE(PS2Runtime::callGuest(runtime.get(), rdram, ctx, 0x208200, 0x50, 0x100, GuestBranchKind::DirectCall,
                                    "JAL"));
  EXPECT_EQ(ctx->r[3].u64[0], 9u);
  EXPECT_EQ(ctx->cop0_epc, 0x208200u);
  EXPECT_EQ((ctx->cop0_cause >> 2) & 0x1F, 9u);

  struct Eret {
    uint32_t status;
    uint32_t pc;
    uint32_t statusAfter;
  };
  // In the first row only EXL is set: pc comes from EPC and Status becomes 0x10001. In the second
  // ERL is set too: pc comes from the error EPC and EXL stays, giving 0x10003.
  for (const Eret& e : {Eret{0x10003, 0x2222, 0x10001}, Eret{0x10007, 0x3333, 0x10003}}) {
    ctx->cop0_status = e.status;
    ctx->cop0_epc = 0x2222;
    ctx->cop0_error_epc = 0x3333;
    ctx->link_state[0] = ctx->link_state[1] = 0xFFFF;
    ctx->pc = 0x208300;
    eretFn(rdram, ctx, runtime.get());
    EXPECT_EQ(ctx->pc, e.pc);
    EXPECT_EQ(ctx->cop0_status, e.statusAfter);
    EXPECT_EQ(ctx->link_state[0] | ctx->link_state[1], 0u);
  }
}

TEST_F(ContextTest, ReadGpr32) {
  // The upper word is junk that must not reach the 32-bit result. Register 0 gets a value as well,
  // so a read that returns 0 for it proves that the stored value is ignored.
  for (uint32_t n = 0; n < 32; ++n) ctx->r[n].u64[0] = 0x1111111100000000ull | (0x100 + n);
  struct Case {
    uint32_t n;
    uint32_t value;
  };
  // Numbers from 32 up give 0 and must not index past the 32 registers, even for 0xFFFFFFFF.
  for (const Case& c : {Case{0, 0}, Case{1, 0x101}, Case{31, 0x11F}, Case{32, 0}, Case{40, 0}, Case{0xFFFFFFFF, 0}})
    EXPECT_EQ(readGpr32(ctx, c.n), c.value) << c.n;
}

TEST_F(ContextTest, SyscallInADelaySlotIsRefused) {
  ctx->in_delay_slot = true;
  try {
    PS2Runtime::handleSyscall(runtime.get(), rdram, ctx, 0);
    // FAIL returns from the test and throws nothing, so the handler below cannot mistake it for
    // the expected error.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Attempted to execute a syscall inside a branch delay slot! This breaks the atomic basic block model "
                 "and is structurally unsupported by the emulator.");
  }
}

TEST_F(ContextTest, UnknownSyscallsAreReportedAndAnsweredWithZero) {
  put(0x208500, &syscallFn);
  for (auto [reg, value] : std::vector<std::pair<int, uint32_t>>{
           {2, 0x22}, {3, 0x7701}, {4, 0xA0}, {5, 0xA1}, {6, 0xA2}, {7, 0xA3}, {31, 0x100}})
    ctx->r[reg].u64[0] = value;
  // Junk in the upper half of v0, so the check of all 128 bits shows that the answer clears the
  // whole register and not just the low word.
  ctx->r[2].u64[1] = 0x99;
  CaptureStderr();
  EXPECT_TRUE(PS2Runtime::callGuest(runtime.get(), rdram, ctx, 0x208500, 0x50, 0x100, GuestBranchKind::DirectCall,
                                    "JAL"));
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err,
            "[Syscall TODO] encoded=0x0 v1=0x7701 v0=0x22 a0=0xa0 a1=0xa1 a2=0xa2 a3=0xa3 pc=0x208504\n"
            "Warning: Unimplemented PS2 syscall called. PC=0x208504, RA=0x100, Encoded=0x0, v0=0x22, v1=0x7701, "
            "Chosen=0x7701\n"
            "  Args: $a0=0xa0, $a1=0xa1, $a2=0xa2, $a3=0xa3\n"
            "  -> Unknown syscallId=0x7701 hits=1\n");
  EXPECT_EQ(ctx->r[2].u128, 0u) << "all 128 bits of v0";

  // An encoded number wins over v1; the count is per number.
  CaptureStderr();
  // The encoded number is used when it is not 0, otherwise v1 is. The report shows v0 = 0 because
  // the previous unknown syscall has already answered with zero.
  EXPECT_FALSE(PS2Runtime::handleSyscall(runtime.get(), rdram, ctx, 0x7702));
  err = GetCapturedStderr();
  EXPECT_NE(err.find("Encoded=0x7702, v0=0x0, v1=0x7701, Chosen=0x7702\n"), std::string::npos) << err;
  EXPECT_NE(err.find("  -> Unknown syscallId=0x7702 hits=1\n"), std::string::npos) << err;

  // The count line on hits 1, 5000 and 10000 only; the three lines every time.
  ctx->r[3].u64[0] = 0x7703;
  CaptureStderr();
  // v1 holds a number not used above, so its count starts at 1. The calls leave v1 alone, so each
  // turn reports the same number.
  for (int i = 0; i < 10000; ++i) PS2Runtime::handleSyscall(runtime.get(), rdram, ctx, 0);
  err = GetCapturedStderr();
  EXPECT_EQ(countOf(err, "[Syscall TODO]"), 10000u);
  EXPECT_EQ(countOf(err, "  Args: $a0="), 10000u);
  EXPECT_EQ(countOf(err, "  -> Unknown syscallId=0x7703 hits="), 3u);
  // The newline is needed: without it the text would also match hits=10000.
  EXPECT_NE(err.find("hits=1\n"), std::string::npos);
  EXPECT_NE(err.find("hits=5000\n"), std::string::npos);
  EXPECT_NE(err.find("hits=10000\n"), std::string::npos);
}

// A dispatcher for the tests. Returning true claims the call and keeps the answer in v0; returning
// false hands it back to be reported as unknown.
bool takesEven(uint32_t number, uint8_t*, R5900Context* ctx, PS2Runtime*) {
  if (number % 2) return false;
  ctx->r[2].u64[0] = number * 10;
  return true;
}

TEST_F(ContextTest, BoundDispatcherTakesItsCalls) {
  ps2_runtime::syscallDispatcher.store(&takesEven);
  CaptureStderr();
  EXPECT_TRUE(PS2Runtime::handleSyscall(runtime.get(), rdram, ctx, 0x7710));
  const std::string quiet = GetCapturedStderr();
  CaptureStderr();
  EXPECT_FALSE(PS2Runtime::handleSyscall(runtime.get(), rdram, ctx, 0x7711));
  const std::string reported = GetCapturedStderr();
  // The binding is global to the process, so it is removed before the checks. Otherwise later
  // tests would have their even syscall numbers answered here.
  ps2_runtime::syscallDispatcher.store(nullptr);
  EXPECT_EQ(quiet, "");
  EXPECT_NE(reported.find("Chosen=0x7711"), std::string::npos);
}

TEST_F(ContextTest, MicroCallAddressRules) {
  Vu0StartBinding bound;
  struct Case {
    uint32_t start;
    bool runs;
    uint32_t runStart;
  };
  // The start is rounded down to a multiple of 8, so 0x0FFC and 0x0FFF both run from 0x0FF8. An
  // address at or beyond the 4096 bytes does not wrap round to the start: no program runs.
  const Case cases[] = {{0x0, true, 0x0}, {0x0FFC, true, 0x0FF8}, {0x0FF8, true, 0x0FF8}, {0x0FFF, true, 0x0FF8},
                        {0x1000, false, 0}, {0xFFFFFFF8, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    vu0Run().calls = 0;
    // These values differ from the reset state, so the rows that run nothing can show that a
    // refused start still resets Q, R, the flags and the status.
    ctx->vu0_q = 5.0f;
    for (uint32_t& lane : ctx->vu0_r.u32) lane = 0x40000000;
    ctx->vu0_status = ctx->vu0_mac_flags = ctx->vu0_clip_flags = ctx->vu0_clip_flags2 = 0xFF;
    ctx->vu0_vpu_stat = 0xFF00;
    PS2Runtime::vu0CallMicroProgram(runtime.get(), rdram, ctx, c.start);
    EXPECT_EQ(vu0Run().calls, c.runs ? 1 : 0);
    if (c.runs) {
      EXPECT_EQ(vu0Run().startPc, c.runStart);
    } else {
      EXPECT_EQ(ctx->vu0_q, 1.0f);
      for (float lane : ctx->vu0_r.f) EXPECT_EQ(lane, 1.0f);
      EXPECT_EQ(ctx->vu0_status | ctx->vu0_mac_flags | ctx->vu0_clip_flags | ctx->vu0_clip_flags2, 0u);
      // A refused start clears the entire word, bits 8 to 15 included. A program that ran and
      // stopped keeps those bits, as the next test shows.
      EXPECT_EQ(ctx->vu0_vpu_stat, 0u);
    }
  }
  // Without VU0 memory nothing runs either.
  vu0Run().calls = 0;
  runtime->memory.release();
  PS2Runtime::vu0CallMicroProgram(runtime.get(), nullptr, ctx, 0);
  EXPECT_EQ(vu0Run().calls, 0);
}

TEST_F(ContextTest, MicroCallMovesTheVu0StateBothWays) {
  Vu0StartBinding bound;
  // Each lane gets its own value, so a swapped register or lane would be noticed. This also puts
  // junk in vf0, which the core must still see as 0, 0, 0, 1.
  for (uint32_t i = 0; i < 32; ++i)
    for (uint32_t k = 0; k < 4; ++k) ctx->vf[i].u32[k] = 0x41000000u + i * 4 + k;
  // Bit 15 is set in each value so that widening to the core's 32-bit registers shows its sign
  // extension: 0x8003 becomes 0xFFFF8003. On the way back the low 16 bits are kept.
  for (uint32_t i = 0; i < 16; ++i) ctx->vi[i] = static_cast<uint16_t>(0x8000 + i);
  ctx->vu0_acc.f[0] = 2.5f;
  ctx->vu0_q = 3.0f;
  ctx->vu0_p = 4.0f;
  ctx->vu0_i = 5.0f;
  // The core gets the low 23 bits with the exponent of 1.0: 0x345678 | 0x3F800000 = 0x3FB45678. On
  // return the core's single value is copied to all four lanes.
  ctx->vu0_r.u32[0] = 0x12345678;
  ctx->vu0_mac_flags = 0x1234;
  ctx->vu0_clip_flags = 0xABCDEF;
  ctx->vu0_status = 0x12345;
  ctx->vu0_itop = 0x33;
  ctx->vu0_fbrst = 0x4;
  ctx->vu0_vpu_stat = 0x1F07;
  // Runs in place of a micro program and changes the core after its inputs were recorded. Each
  // value differs from what went in, so the checks below can tell copied results from leftovers.
  vu0Run().effect = [](VuCore& core) {
    core.vf[7][1] = 0x3F000000;
    core.vf[0][0] = 0x12345;  // vf0 is restored in the context
    core.vi[2] = 0xFFFF8002u;
    // Integer register 0 is fixed at zero, so this write must be gone when the context is read.
    core.vi[0] = 5;
    core.acc[3] = 0x40400000;
    core.q = bits(7.0f);
    core.p = bits(8.0f);
    core.i = bits(9.0f);
    core.r = 0x3F812345;
    core.mac = 0x00F0;
    core.clip = 0x123456;
    core.status = 0xABC;
    core.itop = 0x44;
    core.pc = 0x40;
    core.stoppedByT = true;
  };
  ctx->vu0_tpc = 0x20;
  PS2Runtime::vu0CallMicroProgram(runtime.get(), rdram, ctx, 0x20);

  const Vu0Run& run = vu0Run();
  ASSERT_EQ(run.calls, 1);
  EXPECT_EQ(run.micro, runtime->memory.vu0Code);
  EXPECT_EQ(run.data, runtime->memory.vu0Data);
  EXPECT_EQ(run.microSize, 4096u);
  EXPECT_EQ(run.dataSize, 4096u);
  EXPECT_EQ(run.owner, &runtime->memory);
  EXPECT_EQ(run.top, 0u);
  EXPECT_EQ(run.itop, 0x33u);
  EXPECT_EQ(run.budget, 0x100000u);
  // What the core started from.
  const VuRegisterBlock& in = run.seen;
  EXPECT_EQ(in.vf[0][0] | in.vf[0][1] | in.vf[0][2], 0u);
  EXPECT_EQ(in.vf[0][3], 0x3F800000u);
  EXPECT_EQ(in.vf[9][2], 0x41000000u + 9 * 4 + 2);
  EXPECT_EQ(in.vi[0], 0u);
  EXPECT_EQ(in.vi[3], 0xFFFF8003u) << "sign-extended";
  EXPECT_EQ(in.acc[0], bits(2.5f));
  EXPECT_EQ(in.q, bits(3.0f));
  EXPECT_EQ(in.p, bits(4.0f));
  EXPECT_EQ(in.i, bits(5.0f));
  EXPECT_EQ(in.r, 0x3FB45678u) << "the low 23 bits with the exponent of 1.0";
  EXPECT_EQ(in.mac, 0x1234u);
  EXPECT_EQ(in.clip, 0xABCDEFu);
  EXPECT_EQ(in.status, 0x2345u) << "the low 16 bits";
  EXPECT_EQ(in.itop, 0x33u);
  // The stop enables come from vu0_fbrst: 0x4 allows the D-bit stop and 0x8 the T-bit stop. The
  // second run below sets 0xC and sees both.
  EXPECT_TRUE(in.dBitEnabled);
  EXPECT_FALSE(in.tBitEnabled);
  // What came back.
  EXPECT_EQ(ctx->vf[7].u32[1], 0x3F000000u);
  EXPECT_EQ(ctx->vf[0].u32[0], 0u);
  EXPECT_EQ(ctx->vf[0].f[3], 1.0f);
  EXPECT_EQ(ctx->vi[2], 0x8002u);
  EXPECT_EQ(ctx->vi[0], 0u);
  EXPECT_EQ(ctx->vi[5], 0x8005u);
  EXPECT_EQ(ctx->vu0_acc.u32[3], 0x40400000u);
  EXPECT_EQ(ctx->vu0_q, 7.0f);
  EXPECT_EQ(ctx->vu0_p, 8.0f);
  EXPECT_EQ(ctx->vu0_i, 9.0f);
  for (uint32_t lane : ctx->vu0_r.u32) EXPECT_EQ(lane, 0x3F812345u);
  EXPECT_EQ(ctx->vu0_mac_flags, 0xF0u);
  EXPECT_EQ(ctx->vu0_clip_flags, 0x123456u);
  EXPECT_EQ(ctx->vu0_clip_flags2, 0x123456u);
  EXPECT_EQ(ctx->vu0_status, 0xABCu);
  EXPECT_EQ(ctx->vu0_itop, 0x44u);
  EXPECT_EQ(ctx->vu0_pc, 0x40u);
  EXPECT_EQ(ctx->vu0_tpc, 0x40u);
  // From 0x1F07 the low three bits are rebuilt: busy (1) and D stop (2) are cleared, T stop (4) is
  // set. The bits from 8 up are carried over.
  EXPECT_EQ(ctx->vu0_vpu_stat, 0x1F04u) << "VU1 bits kept, busy clear, T-bit stop";

  // D-bit stop, both enables.
  ctx->vu0_fbrst = 0xC;
  vu0Run().effect = [](VuCore& core) { core.stoppedByD = true; };
  PS2Runtime::vu0CallMicroProgram(runtime.get(), rdram, ctx, 0);
  EXPECT_TRUE(vu0Run().seen.dBitEnabled);
  EXPECT_TRUE(vu0Run().seen.tBitEnabled);
  // The T stop of the previous run is replaced and not added to, so 0x1F04 becomes 0x1F02 and not
  // 0x1F06.
  EXPECT_EQ(ctx->vu0_vpu_stat, 0x1F02u);
}

TEST_F(ContextTest, VcallmsAndVcallmsrFormsPassTheirStartAddresses) {
  Vu0StartBinding bound;
  std::vector<uint32_t> starts;
  // At this point the core's pc is still the start address. The list is captured by reference and
  // must outlive the calls that run this effect.
  vu0Run().effect = [&](VuCore& core) { starts.push_back(core.pc); };
  ctx->vu0_cmsar0 = 0x201;
  ctx->r[31].u64[0] = 0x100;
  ctx->pc = 0x208400;
  vcallFn(rdram, ctx, runtime.get());
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 8}));
  EXPECT_EQ(ctx->pc, 0x100u);
}

TEST_F(ContextTest, MicroCallTrace) {
  Vu0StartBinding bound;
  SchedulerDouble& s = installScheduler();
  ps2_runtime::configureVu0Trace("1:2");  // from vertical blank 59, two calls
  ctx->vf[1].f[0] = 1.5f;
  ctx->vi[1] = 3;
  ctx->r[31].u64[0] = 0x100;
  vu0Run().effect = [](VuCore& core) {
    core.vf[2][0] = bits(2.0f);
    core.pc = 0x20;
    core.cycle = 12;
  };
  std::string out[4];
  for (uint64_t k = 0; k < 4; ++k) {
    // Frames 58 to 61. The first lies before the start, the next two use up the count of two, and
    // the last one finds nothing left to trace.
    s.frames = 58 + k;
    CaptureStderr();
    PS2Runtime::vu0CallMicroProgram(runtime.get(), rdram, ctx, 0x10);
    out[k] = GetCapturedStderr();
    // Clears what the effect wrote, so each call starts from the same state. The closing dump
    // lists changed registers only: vf01 is still 1.5 there but is not printed. Without this line
    // the second traced call would show vf02 at its start and no change at its end.
    ctx->vf[2].u128 = 0;
  }
  // Turns the trace off before the checks, since the setting would otherwise stay on for later
  // tests.
  ps2_runtime::configureVu0Trace(nullptr);
  EXPECT_EQ(out[0], "") << "before the start frame";
  const std::string traced =
      "[vu0] call pc=0x10 ra=0x00000100 vi 0 3 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      "[vu0]   vf01  1.5  0  0  0\n"
      "[vu0]   ended pc=0x20 cycles=12\n"
      "[vu0] done pc=0x10 ra=0x00000100 vi 0 3 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      "[vu0]   vf02  2  0  0  0\n";
  EXPECT_EQ(out[1], traced);
  EXPECT_EQ(out[2], traced);
  EXPECT_EQ(out[3], "") << "the count is spent";
}

TEST_F(ContextTest, YieldCheck) {
  EXPECT_FALSE(ps2_runtime::checkYield(runtime.get(), 32)) << "no scheduler";
  SchedulerDouble& s = installScheduler();
  s.answers = {false, true};
  guestThreadState.unwinding = false;
  EXPECT_FALSE(ps2_runtime::checkYield(runtime.get(), 32));
  EXPECT_FALSE(guestThreadState.unwinding);
  EXPECT_TRUE(ps2_runtime::checkYield(runtime.get(), 32));
  EXPECT_TRUE(guestThreadState.unwinding);
  EXPECT_EQ(s.charges, (std::vector<uint32_t>{32, 32}));
  // The flag is kept per thread and outlives the test, so it is put back for the next test on this
  // thread.
  guestThreadState.unwinding = false;
}

TEST_F(ContextTest, NativeBudgetTakesTheSchedulersPlace) {
  SchedulerDouble& s = installScheduler();
  struct Case {
    uint64_t limit;
    uint8_t unlimited;
    bool answers[3];
  };
  // Three charges of 8 add up to 8, 16 and 24. With a limit of 20 the third one yields. A limit of
  // 0 means no limit, and the unlimited flag switches the limit off while the cycles are still
  // counted.
  const Case cases[] = {{20, 0, {false, false, true}}, {0, 0, {false, false, false}}, {20, 1, {false, false, false}}};
  for (const Case& c : cases) {
    NativeCycleBudget budget;
    budget.limit = c.limit;
    budget.unlimited = c.unlimited;
    // The runtime now works through a pointer to this local object. It must be set back to null
    // before the object goes out of scope at the end of the turn.
    nativeCycleBudget = &budget;
    const uint64_t yieldsBefore = schedulerYieldCount;
    for (bool expected : c.answers) EXPECT_EQ(ps2_runtime::checkYield(runtime.get(), 8), expected);
    runtime->memory.queueDmaInterrupt(3);
    // With a budget in place the interrupt is counted there and leaves the queue without reaching
    // the scheduler double, whose list stays empty below.
    runtime->drainPendingInterrupts();
    nativeCycleBudget = nullptr;
    EXPECT_EQ(budget.consumed, 24u);
    EXPECT_EQ(budget.yields, c.answers[2] ? 1u : 0u);
    EXPECT_EQ(budget.interrupts, 1u);
    EXPECT_EQ(schedulerYieldCount, yieldsBefore);
  }
  EXPECT_TRUE(s.charges.empty());
  EXPECT_TRUE(s.interrupts.empty());
  guestThreadState.unwinding = false;
}

TEST_F(ContextTest, PendingDmaInterruptsReachTheScheduler) {
  runtime->setScheduler(nullptr);  // the runtime builds one; take it away
  runtime->memory.queueDmaInterrupt(2);
  runtime->drainPendingInterrupts();  // no scheduler: they stay queued
  EXPECT_EQ(ps2_runtime::pendingDmaInterrupts.load(), 1u);

  SchedulerDouble& s = installScheduler();
  runtime->memory.queueDmaInterrupt(5);
  runtime->drainPendingInterrupts();
  using P = std::pair<uint32_t, uint32_t>;
  // Channel 2 was queued before there was a scheduler and is delivered first, followed by 5.
  // Waiting interrupts are neither lost nor reordered.
  EXPECT_EQ(s.interrupts, (std::vector<P>{{1, 2}, {1, 5}}));
  EXPECT_EQ(ps2_runtime::pendingDmaInterrupts.load(), 0u);

  // A slow-path 32-bit write drains; a faulting one does not.
  runtime->memory.queueDmaInterrupt(6);
  // A word write to an address that is not a multiple of 4 faults before it gets to the drain.
  // Channel 6 stays queued until the aligned write below delivers it.
  PS2Runtime::guestWrite32(runtime.get(), rdram, ctx, 0x70000002, 1);
  EXPECT_EQ(s.interrupts.size(), 2u);
  PS2Runtime::guestWrite32(runtime.get(), rdram, ctx, 0x70000000, 1);
  EXPECT_EQ(s.interrupts.back(), (P{1, 6}));
}

TEST_F(ContextTest, StopRequest) {
  EXPECT_FALSE(runtime->isStopRequested());
  runtime->setScheduler(nullptr);
  // The flag must be set even when there is no scheduler to shut down.
  runtime->requestStop();  // without a scheduler
  EXPECT_TRUE(runtime->isStopRequested());
  runtime->stopRequested.store(false);
  SchedulerDouble& s = installScheduler();
  std::thread other([&] { runtime->requestStop(); });
  // Joining first makes everything the other thread wrote visible here, so the flag and the
  // shutdown count can be read without a race.
  other.join();
  EXPECT_TRUE(runtime->isStopRequested());
  EXPECT_EQ(s.shutdowns, 1);
  EXPECT_EQ(runtime->scheduler(), &s);
  EXPECT_EQ(&runtime->hostPaths(), &HostPaths::instance());
}

}  // namespace
}  // namespace zant::test

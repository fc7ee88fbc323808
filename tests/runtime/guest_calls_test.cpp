// Guest calls through the dense function table: every road of callGuest, the
// missing-target report and its policies, lookups, the call ring and history,
// table bounds and overlays. The guest functions are written by hand in the
// form generated code has.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/contract_fixture.h"

namespace zant::test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr uint32_t kCaller = 0x200000;      // JALR t9 at 0x200000, resumes at 0x200008
constexpr uint32_t kCallerResume = 0x200008;
constexpr uint32_t kReturnsToRa = 0x201000;  // jr ra
constexpr uint32_t kKeepsPc = 0x201100;      // ends without storing pc
constexpr uint32_t kLeaves = 0x201200;       // branches out to 0x205000
constexpr uint32_t kLeavesTo = 0x205000;
constexpr uint32_t kZeroPc = 0x201300;     // jumps to 0
constexpr uint32_t kStops = 0x201400;      // asks for the stop, then jr ra
constexpr uint32_t kLoops = 0x201500;      // a loop whose head carries the yield check
constexpr uint32_t kMissing = 0x203000;    // no function
constexpr uint32_t kNested = 0x204000;     // saves ra, calls kReturnsToRa, restores ra, jr ra

// ---- Guest functions in the generated form ----

// 0x200000 jalr t9 / 0x200004 nop / 0x200008 addiu v0, v0, 1 / 0x20000c jr ra / nop
void callerFn(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // Callers enter this function at two addresses, so the stored pc picks the starting point. With
  // pc at 0x200008 the call has already been made and must not be made again. With any other value
  // the body starts over at 0x200000.
  if (ctx->pc == kCallerResume) goto resume_200008;
  ctx->pc = 0x200000;
  {
    const uint32_t target = ctx->r[25].u32[0];
    ctx->r[31].u64[0] = kCallerResume;
    ctx->pc = target;
    // False means the callee did not come back to 0x200008. The caller then has to return at once
    // and leave pc alone, because pc now says where the guest goes on. True falls through into the
    // code after the call, with no trip through a dispatcher.
    if (!PS2Runtime::callGuest(runtime, rdram, ctx, target, 0x200000, kCallerResume, GuestBranchKind::IndirectCall,
                               "JALR"))
      return;
  }
resume_200008:
  ctx->pc = 0x200008;
  // The sum is formed in unsigned 32 bits, so it wraps without undefined behaviour, and is then
  // sign-extended to 64 bits. 0x7FFFFFFF becomes 0xFFFFFFFF80000000. The upper 64 bits of the
  // register are not touched.
  ctx->r[2].s64[0] = static_cast<int32_t>(ctx->r[2].u32[0] + 1);
  ctx->pc = 0x20000C;
  // A guest return is just a store to pc followed by a host return. Whoever called the function
  // compares pc with the address it expects.
  ctx->pc = ctx->r[31].u32[0];
}

// li v1, 0x77 / jr ra / nop
void returnsToRaFn(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  // The value 0x77 in v1 is the trace this function leaves. Tests clear v1 first and check that it
  // is still 0 when the function must not have run.
  ctx->r[3].u64[0] = 0x77;
  ctx->pc = ctx->r[31].u32[0];
}

// A library stub that only sets a result.
void keepsPcFn(uint8_t*, R5900Context* ctx, PS2Runtime*) { ctx->r[2].u64[0] = 0x55; }

// beq zero, zero, 0x205000 (outside the function)
void leavesFn(uint8_t*, R5900Context* ctx, PS2Runtime*) { ctx->pc = kLeavesTo; }

// The value 0 is neither the resume address nor the function's own entry, so callGuest has to
// treat it as a departure to somewhere else.
void zeroPcFn(uint8_t*, R5900Context* ctx, PS2Runtime*) { ctx->pc = 0; }

// It ends with pc at ra like any normal return, so a false result from callGuest can only come
// from the stop flag set here.
void stopsFn(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  runtime->requestStop();
  ctx->pc = ctx->r[31].u32[0];
}

// 0x201500 addiu v0, v0, 1 / 0x201504 bne v0, a0, 0x201500 / nop / 0x20150c jr ra
void loopsFn(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
loop_201500:
  ctx->pc = 0x201500;
  ctx->r[2].s64[0] = static_cast<int32_t>(ctx->r[2].u32[0] + 1);
  ctx->pc = 0x201504;
  // The low 64 bits are compared, so a0 has to hold the same sign-extended form as v0. Starting at
  // 0 with a0 = 100, the body runs 100 times.
  if (ctx->r[2].u64[0] != ctx->r[4].u64[0]) {
    // pc must name the loop head before the check. If the check yields, the function returns with
    // all its state in the context, and a later entry at 0x201500 continues with the next
    // iteration. The increment already made stays in v0 and is not repeated.
    ctx->pc = 0x201500;
    if (ps2_runtime::checkYield(runtime, 32)) return;
    goto loop_201500;
  }
  ctx->pc = ctx->r[31].u32[0];
}

// 0x204000 sw ra, 0(sp) / jal 0x201000 / nop / 0x20400c lw ra, 0(sp) / jr ra / nop
void nestedFn(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // The second entry, used when the inner call did not come back directly. It skips the store of
  // ra, since r31 holds 0x20400C by then and would overwrite the saved address with the wrong one.
  if (ctx->pc == 0x20400C) goto resume_20400c;
  ctx->pc = 0x204000;
  // ra goes to the guest stack before the call replaces r31. It lives in guest memory and not in a
  // C++ local, so it survives when this host frame is given up and the function is entered again
  // at 0x20400C. sp must point into writable guest memory.
  ps2_runtime::storeGuest32(runtime, rdram, ctx, ctx->r[29].u32[0], ctx->r[31].u32[0]);
  ctx->pc = 0x204004;
  ctx->r[31].u64[0] = 0x20400C;
  ctx->pc = kReturnsToRa;
  if (!PS2Runtime::callGuest(runtime, rdram, ctx, kReturnsToRa, 0x204004, 0x20400C, GuestBranchKind::DirectCall,
                             "JAL"))
    return;
resume_20400c:
  ctx->pc = 0x20400C;
  // The loaded word is sign-extended to 64 bits. It replaces the 0x20400C left by the inner call,
  // so the return below goes to this function's own caller.
  ctx->r[31].s64[0] = static_cast<int32_t>(ps2_runtime::loadGuest32(runtime, rdram, ctx, ctx->r[29].u32[0]));
  ctx->pc = ctx->r[31].u32[0];
}

// Stored by an initialiser before main, as the generated table initialiser
// stores the recompiled functions.
void initialisedFn(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ctx->r[2].u64[0] = 0x1234;
  ctx->pc = ctx->r[31].u32[0];
}
constexpr uint32_t kInitialised = 0x300000;
const bool kTableInitialised = [] {
  // The slot index is the distance from the table base in 4-byte steps: (0x300000 - 0x100008) / 4
  // = 0x7FFFE. This runs during dynamic initialisation, whose order between translation units is
  // unspecified, so nothing may fill or clear the table in a later initialiser or this entry is
  // lost.
  ps2_runtime::guestFunctionTable[(kInitialised - 0x100008u) / 4] = &initialisedFn;
  return true;
}();

// Puts the handwritten functions in the table for each test and offers a bare call through
// callGuest, so a test can look at the result, pc and thread state without the code of callerFn
// running around it.
class GuestCallTest : public ContractTest {
 public:
  void SetUp() override {
    ContractTest::SetUp();
    put(kCaller, &callerFn);
    // A function that can be resumed in the middle needs a slot for each address it can be entered
    // at. The same pointer is stored twice and the function tells the two entries apart by pc;
    // nestedFn has its second slot at 0x20400C.
    put(kCallerResume, &callerFn);
    put(kReturnsToRa, &returnsToRaFn);
    put(kKeepsPc, &keepsPcFn);
    put(kLeaves, &leavesFn);
    put(kZeroPc, &zeroPcFn);
    put(kStops, &stopsFn);
    put(kLoops, &loopsFn);
    put(kNested, &nestedFn);
    put(0x20400C, &nestedFn);
  }
  // A JALR at kCaller to `target`, as the caller's code makes it.
  bool callFromCaller(uint32_t target) {
    // ra is written anew for each call, because callees return through it and callGuest compares
    // the pc they leave with kCallerResume. pc itself is not set here, so a test that finds it at
    // the target sees the work of callGuest.
    ctx->r[31].u64[0] = kCallerResume;
    return PS2Runtime::callGuest(runtime.get(), rdram, ctx, target, kCaller, kCallerResume,
                                 GuestBranchKind::IndirectCall, "JALR");
  }
  // Counts back from the newest entry: n = 1 is the last one written, n = 2 the one before it. The
  // reference points into the live ring, so an entry must be read before enough later calls
  // overwrite it.
  static const CallHistoryEntry& historyBack(uint32_t n) {
    const GuestThreadState& s = guestThreadState;
    // The ring size is added before n is subtracted so that the unsigned value does not drop below
    // zero. With historyIndex 1 and n = 2 the result is the last slot, kHistorySize - 1. n may not
    // exceed the ring size.
    return s.history[(s.historyIndex + GuestThreadState::kHistorySize - n) % GuestThreadState::kHistorySize];
  }
};

// Pins how callGuest judges a callee by the pc it leaves. The resume address counts as a return,
// and so does the callee's own entry, which is what a stub that never touches pc leaves behind.
// Other addresses give false and keep pc as it is.
TEST_F(GuestCallTest, CallOutcomes) {
  struct Case {
    const char* name;
    uint32_t target;
    bool result;
    uint32_t pc;
    bool unwinding;
    char returnKind;
  };
  const Case cases[] = {
      {"returns to ra", kReturnsToRa, true, kCallerResume, false, 'r'},
      {"leaves pc at its entry", kKeepsPc, true, kCallerResume, false, 'r'},
      {"leaves elsewhere", kLeaves, false, kLeavesTo, false, 'x'},
      {"jumps to 0", kZeroPc, false, 0, false, 'x'},
  };
  zant::debug::setCallHistoryEnabled(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guestThreadState.unwinding = true;  // a call clears it before the callee runs
    EXPECT_EQ(callFromCaller(c.target), c.result);
    EXPECT_EQ(ctx->pc, c.pc);
    EXPECT_EQ(guestThreadState.unwinding, c.unwinding);
    // Each call that reaches its callee adds two history entries, the call itself and then the way
    // it ended. The call is therefore second from the end and the ending is last, with 'r' for a
    // return and 'x' for a departure.
    const CallHistoryEntry& made = historyBack(2);
    EXPECT_EQ(made.kind, 'c');
    EXPECT_EQ(made.to, c.target);
    EXPECT_EQ(made.from, kCaller);
    EXPECT_EQ(made.ra, kCallerResume);
    const CallHistoryEntry& back = historyBack(1);
    EXPECT_EQ(back.kind, c.returnKind);
    EXPECT_EQ(back.from, c.target);
    // The ending records pc as the callee left it, before callGuest moves it on. For kKeepsPc the
    // entry says 0x201100 although pc is 0x200008 by now; in the other rows both are the same.
    EXPECT_EQ(back.to, c.returnKind == 'r' && c.target == kKeepsPc ? kKeepsPc : c.pc);
  }
  // The switch is not part of the fixture's runtime object, so it is turned off again before other
  // tests run.
  zant::debug::setCallHistoryEnabled(false);
}

TEST_F(GuestCallTest, CallerContinuesInTheSameHostFunctionOnlyWhenTheCalleeCameBack) {
  struct Case {
    uint32_t callee;
    uint32_t pcAfter;
    // The values show which code ran: 10 + 1 = 11 after a return, 10 when the caller stopped at
    // the call, and 0x55 + 1 = 0x56 when the stub set v0 and the caller went on.
    uint64_t v0After;
  };
  // v0 starts at 10; the caller adds 1 after the call only when it continued.
  // The caller's own jr ra reads the ra its JALR wrote.
  const Case cases[] = {{kReturnsToRa, kCallerResume, 11}, {kLeaves, kLeavesTo, 10}, {kKeepsPc, kCallerResume, 0x56}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callee);
    ctx->r[2].u64[0] = 10;
    ctx->r[25].u64[0] = c.callee;
    ctx->pc = kCaller;
    // Runs the caller as a dispatcher would, by looking up the address in pc and calling the
    // result with that pc still in the context.
    runtime->lookupFunction(kCaller)(rdram, ctx, runtime.get());
    EXPECT_EQ(ctx->pc, c.pcAfter);
    EXPECT_EQ(ctx->r[2].u64[0], c.v0After);
  }
  // Resumed at its return address, the caller continues after the call.
  ctx->r[2].u64[0] = 41;
  // On this path the JALR is skipped, so nothing rewrites ra and the final pc is the 0x1000 set
  // here. In the rows above it was 0x200008, written by the caller's own call.
  ctx->r[31].u64[0] = 0x1000;
  ctx->pc = kCallerResume;
  runtime->lookupFunction(kCallerResume)(rdram, ctx, runtime.get());
  EXPECT_EQ(ctx->r[2].u64[0], 42u);
  EXPECT_EQ(ctx->pc, 0x1000u);
}

TEST_F(GuestCallTest, StopYieldAndUnwindingEndEveryPendingCall) {
  SchedulerDouble& s = installScheduler();
  // The stop flag set inside the callee.
  EXPECT_FALSE(callFromCaller(kStops));
  EXPECT_TRUE(runtime->isStopRequested());
  EXPECT_EQ(s.shutdowns, 1);
  // With the flag still set, the calls below would return false because of the stop, and the yield
  // checks would prove nothing.
  runtime->stopRequested.store(false);

  // A yield due at the call itself: the callee does not run; pc at the target.
  s.charges.clear();
  // The double hands out one answer per charge, in order, and true means that a yield is due. The
  // call itself makes a charge of 8 before its callee starts, so this single answer hits the call
  // and not the callee.
  s.answers = {true};
  ctx->r[3].u64[0] = 0;
  EXPECT_FALSE(callFromCaller(kReturnsToRa));
  EXPECT_EQ(ctx->pc, kReturnsToRa);
  EXPECT_EQ(ctx->r[3].u64[0], 0u);
  EXPECT_TRUE(guestThreadState.unwinding);
  ASSERT_EQ(s.charges.size(), 1u);
  EXPECT_EQ(s.charges[0], 8u);

  // A yield inside the callee's loop: the loop head stays in pc and the call
  // returns false through the unwinding flag.
  s.charges.clear();
  // The first answer goes to the charge of 8 for the call, the other three to the loop's charges
  // of 32. The loop has added 1 three times when the fourth answer stops it, hence v0 = 3.
  s.answers = {false, false, false, true};
  ctx->r[2].u64[0] = 0;
  ctx->r[4].u64[0] = 100;
  EXPECT_FALSE(callFromCaller(kLoops));
  // The loop head is also the entry of kLoops, and a pc left at the entry normally counts as a
  // return, as with kKeepsPc. Only the unwinding flag lets callGuest tell a yield from that case.
  EXPECT_EQ(ctx->pc, kLoops);
  EXPECT_EQ(ctx->r[2].u64[0], 3u);
  EXPECT_TRUE(guestThreadState.unwinding);
  EXPECT_EQ(s.charges, (std::vector<uint32_t>{8, 32, 32, 32}));

  // Resumed at the loop head, the loop runs on to its end.
  s.defaultAnswer = false;
  ctx->r[31].u64[0] = 0x1000;
  // The lookup clears the unwinding flag before the function is run again. With each further check
  // answered false, v0 goes from 3 to 100 and the function leaves through ra.
  runtime->lookupFunction(kLoops)(rdram, ctx, runtime.get());
  EXPECT_FALSE(guestThreadState.unwinding);
  EXPECT_EQ(ctx->r[2].u64[0], 100u);
  EXPECT_EQ(ctx->pc, 0x1000u);
}

// For jump kinds callGuest stores the target in pc and returns false, so the host stack does not
// grow with guest jumps. Direct and indirect jumps also raise the unwinding flag, while Return
// leaves it as it was.
TEST_F(GuestCallTest, JumpsLeaveThroughTheScheduler) {
  struct Case {
    GuestBranchKind kind;
    uint32_t target;
    bool reported;
    bool unwinding;
  };
  const Case cases[] = {
      {GuestBranchKind::IndirectJump, kReturnsToRa, false, true},
      {GuestBranchKind::DirectJump, kReturnsToRa, false, true},
      {GuestBranchKind::Return, kReturnsToRa, false, false},
      {GuestBranchKind::IndirectJump, kMissing, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The long report is given once per runtime. Without this reset, a report in one row would
    // silence the rows after it and their counts would mean nothing.
    runtime->missingTargetReported.store(false);
    guestThreadState.unwinding = false;
    ctx->r[3].u64[0] = 0;
    CaptureStderr();
    EXPECT_FALSE(PS2Runtime::callGuest(runtime.get(), rdram, ctx, c.target, 0x200100, 0, c.kind, "JR"));
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(ctx->pc, c.target);
    EXPECT_EQ(ctx->r[3].u64[0], 0u) << "a jump never runs its target";
    EXPECT_EQ(guestThreadState.unwinding, c.unwinding);
    EXPECT_EQ(countOf(err, "[guest-branch:missing-target]"), c.reported ? 1u : 0u) << err;
  }
  // The next call clears the flag and runs normally.
  guestThreadState.unwinding = true;
  EXPECT_TRUE(callFromCaller(kReturnsToRa));
  EXPECT_FALSE(guestThreadState.unwinding);
}

// Checks what each policy makes of a call to an empty slot. Skip acts as if the callee had
// returned at once; the others return false with pc at the missing address, and Stop also requests
// the stop.
TEST_F(GuestCallTest, MissingCallTargetFollowsThePolicy) {
  struct Case {
    MissingTargetPolicy policy;
    bool result;
    uint32_t pc;
    bool stopped;
  };
  const Case cases[] = {
      {MissingTargetPolicy::Continue, false, kMissing, false},
      {MissingTargetPolicy::Skip, true, kCallerResume, false},
      {MissingTargetPolicy::Stop, false, kMissing, true},
      {MissingTargetPolicy::Trap, false, kMissing, false},  // no debugger attached: no trap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    // The stop flag and the once-only report flag belong to the runtime, so each row gets a new
    // one. rdram and ctx pointed into the old object and have to be taken again before anything
    // uses them.
    runtime = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(runtime->memory.initialize());
    rdram = runtime->memory.rdram;
    ctx = &runtime->mainContext;
    SchedulerDouble& s = installScheduler();
    runtime->missingTargetPolicy = c.policy;
    CaptureStderr();
    EXPECT_EQ(callFromCaller(kMissing), c.result);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(ctx->pc, c.pc);
    EXPECT_EQ(runtime->isStopRequested(), c.stopped);
    EXPECT_EQ(s.shutdowns, c.stopped ? 1 : 0);
    EXPECT_EQ(countOf(err, "[guest-branch:missing-target] kind=IndirectCall op=JALR"), 1u) << err;
    char policy[16];
    // The spaces around the field keep a one-digit policy from matching the start of a longer
    // number. The text needs 11 bytes with its terminator when the policy is one digit.
    std::snprintf(policy, sizeof policy, " policy=%x ", static_cast<int>(c.policy));
    EXPECT_NE(err.find(policy), std::string::npos) << err;
  }
}

TEST_F(GuestCallTest, TheLongReportIsPrintedOnceAndTheLookupLineEveryTime) {
  CaptureStderr();
  EXPECT_FALSE(callFromCaller(kMissing));
  // The second missing call is still refused and still moves pc, but prints no long report,
  // because the first call used up the one this runtime gives.
  EXPECT_FALSE(callFromCaller(kMissing + 4));
  GuestFunction first = runtime->lookupFunction(kMissing);
  // This address lies far outside the table, while kMissing is an empty slot inside it. Both
  // lookups give the default handler and not null, so a caller can run the result without checking
  // it.
  GuestFunction second = runtime->lookupFunction(0x50000000);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(countOf(err, "[guest-branch:missing-target]"), 1u) << err;
  EXPECT_EQ(countOf(err, "Error: No exact recompiled function for guest PC 0x"), 2u) << err;
  EXPECT_NE(err.find("Error: No exact recompiled function for guest PC 0x203000 tableBase=0x100008 "
                     "tableEnd=0x41930c codeRegion=no trace="),
            std::string::npos)
      << err;
  EXPECT_EQ(first, ps2_runtime::defaultGuestHandler);
  EXPECT_EQ(second, ps2_runtime::defaultGuestHandler);
  // pc comes from the second call. The two lookups after it leave pc alone.
  EXPECT_EQ(ctx->pc, kMissing + 4);
}

TEST_F(GuestCallTest, ReportLineNamesRegistersAndProbesMemory) {
  // The trace is kept per thread. A new thread has made no calls or lookups, which is what makes
  // the exact text trace=(empty) possible.
  onFreshThread([&] {
    for (auto [reg, value] : std::vector<std::pair<int, uint32_t>>{
             {31, 0x200008}, {29, 0x1FFFF00}, {28, 0x123450}, {4, 0x1000}, {5, 5}, {6, 6}, {7, 7},
             {16, 0x3000}, {17, 0x11}, {2, 2}, {3, 3}})
      ctx->r[reg].u64[0] = value;
    ctx->r[4].u64[1] = 0xFFFFFFFF;  // only the low 32 bits are printed
    // The report follows two pointers. a0 points at 0x1000, whose first word 0x2000 is taken as
    // the vtable address; s0 points at 0x3000, whose second word 0x4000 is taken as the record
    // address. The values all differ, so a probe that reads the wrong block shows up.
    const uint32_t a0Block[4] = {0x2000, 0x11, 0x22, 0x33};
    const uint32_t vtable[4] = {0xA0, 0xA1, 0xA2, 0xA3};
    const uint32_t s0Block[4] = {0x44, 0x4000, 0x55, 0x66};
    const uint32_t record[4] = {0xB0, 0xB1, 0xB2, 0xB3};
    for (int k = 0; k < 4; ++k) {
      poke32(0x1000 + 4 * k, a0Block[k]);
      poke32(0x2000 + 4 * k, vtable[k]);
      poke32(0x3000 + 4 * k, s0Block[k]);
      poke32(0x4000 + 4 * k, record[k]);
    }
    CaptureStderr();
    PS2Runtime::reportMissingTarget(runtime.get(), rdram, ctx, kMissing, 0x200000, GuestBranchKind::IndirectCall,
                                    "JALR");
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err,
              "[guest-branch:missing-target] kind=IndirectCall op=JALR source=0x200000 target=0x203000 pc=0x0 "
              "ra=0x200008 sp=0x1ffff00 gp=0x123450 a0=0x1000 a1=0x5 a2=0x6 a3=0x7 s0=0x3000 s1=0x11 v0=0x2 "
              "v1=0x3 a0Readable=yes a0[0]=0x2000 a0[4]=0x11 a0[8]=0x22 a0[c]=0x33 s0Readable=yes s0[0]=0x44 "
              "s0[4]=0x4000 s0[8]=0x55 s0[c]=0x66 recordReadable=yes record[0]=0xb0 record[4]=0xb1 "
              "record[8]=0xb2 record[c]=0xb3 vtableReadable=yes vtbl[0]=0xa0 vtbl[4]=0xa1 vtbl[8]=0xa2 "
              "vtbl[c]=0xa3 codeRegion=no policy=1 trace=(empty)\n");
    // The report printed pc=0x0, the value before the call. pc is set to the target as part of
    // reporting, so a caller must not count on the old pc afterwards.
    EXPECT_EQ(ctx->pc, kMissing);
  });
}

TEST_F(GuestCallTest, ProbesStopAtTheEndOfRdram) {
  struct Case {
    uint32_t a0;
    const char* expected;
  };
  // RDRAM ends at 0x2000000. From 0x1FFFFF0 all four words fit. From 0x1FFFFF8 two fit and the
  // others print as 0 with Readable=no. From 0x1FFFFFA the unaligned word takes two bytes from
  // each of the last two words, which gives 0xd0000 in little-endian order, and the next word
  // crosses the end.
  const Case cases[] = {
      {0x1FFFFF0, "a0Readable=yes a0[0]=0x0 a0[4]=0x0 a0[8]=0xc a0[c]=0xd s0Readable"},
      {0x1FFFFF8, "a0Readable=no a0[0]=0xc a0[4]=0xd a0[8]=0x0 a0[c]=0x0 s0Readable"},
      {0xFFFFFFFC, "a0Readable=no a0[0]=0x0 a0[4]=0x0 a0[8]=0x0 a0[c]=0x0 "},  // x + 4 wraps to 0
      {0x1FFFFFA, "a0Readable=no a0[0]=0xd0000 a0[4]=0x0 "},
  };
  poke32(0x1FFFFF8, 0xC);
  poke32(0x1FFFFFC, 0xD);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a0);
    runtime->missingTargetReported.store(false);
    ctx->r[4].u64[0] = c.a0;
    ctx->r[16].u64[0] = 0x1FFFFF8;  // s0 block unreadable: no record probe
    CaptureStderr();
    PS2Runtime::reportMissingTarget(runtime.get(), rdram, ctx, kMissing, 0, GuestBranchKind::DirectJump, nullptr);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    EXPECT_NE(err.find("kind=DirectJump op=<unknown> "), std::string::npos) << err;
    EXPECT_NE(err.find("recordReadable=no record[0]=0x0 "), std::string::npos) << err;
    // In the first row the a0 block is readable but its first word is 0, and a zero pointer is not
    // followed. In the other rows the block itself is not fully readable.
    EXPECT_NE(err.find("vtableReadable=no vtbl[0]=0x0 "), std::string::npos) << err;
  }
  // Without RDRAM nothing is readable.
  runtime->missingTargetReported.store(false);
  runtime->memory.release();
  ctx->r[4].u64[0] = 0x1000;
  CaptureStderr();
  // The value 9 is no named branch kind and must print as Unknown. Passing null for rdram checks
  // that the probes test the pointer before they read through it.
  PS2Runtime::reportMissingTarget(runtime.get(), nullptr, ctx, kMissing, 0, static_cast<GuestBranchKind>(9), "x");
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("kind=Unknown op=x "), std::string::npos) << err;
  EXPECT_NE(err.find("a0Readable=no a0[0]=0x0"), std::string::npos) << err;
}

TEST_F(GuestCallTest, DefaultHandlerAndLookups) {
  runtime->memory.registerCodeRegion(0x100000, 0x500000);
  onFreshThread([&] {
    // Set by hand so that the check after the lookup shows the lookup clearing it. A dispatcher
    // that looks up its next function therefore starts it without a leftover unwinding state.
    guestThreadState.unwinding = true;
    CaptureStderr();
    EXPECT_EQ(runtime->lookupFunction(kReturnsToRa), &returnsToRaFn);
    EXPECT_FALSE(guestThreadState.unwinding);
    GuestFunction fallback = runtime->lookupFunction(kMissing);
    // The handler receives no target argument, so it takes the missing address from pc. That is
    // why the report below names 0x203000 with source 0.
    ctx->pc = kMissing;
    fallback(rdram, ctx, runtime.get());
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(fallback, &PS2Runtime::defaultGuestFunction);
    EXPECT_NE(err.find("Error: No exact recompiled function for guest PC 0x203000 tableBase=0x100008 "
                       "tableEnd=0x41930c codeRegion=yes trace=0x201000 -> 0x203000\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[guest-branch:missing-target] kind=IndirectJump op=dispatch source=0x0 target=0x203000 "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" codeRegion=yes policy=1 trace=0x201000 -> 0x203000\n"), std::string::npos) << err;
    EXPECT_EQ(ctx->pc, kMissing);
  });
  EXPECT_TRUE(PS2Runtime::hasFunction(kReturnsToRa));
  EXPECT_FALSE(PS2Runtime::hasFunction(kMissing));
  // An address between two slots is refused and not rounded down to the slot below it.
  EXPECT_FALSE(PS2Runtime::hasFunction(kReturnsToRa + 2));
  EXPECT_FALSE(PS2Runtime::hasFunction(0x41930C));
}

TEST_F(GuestCallTest, FunctionsStoredByAnInitialiserAreFound) {
  ASSERT_TRUE(kTableInitialised);
  EXPECT_TRUE(PS2Runtime::hasFunction(kInitialised));
  EXPECT_TRUE(callFromCaller(kInitialised));
  EXPECT_EQ(ctx->r[2].u64[0], 0x1234u);
}

TEST_F(GuestCallTest, TableBounds) {
  struct Case {
    uint32_t pc;
    bool ok;
  };
  // The table covers 0x100008 up to but not including 0x41930C, in steps of 4. 0x41930A and
  // 0x10000A are within the range but misaligned, and both are refused with the same message as
  // addresses outside it. 0x100004 sits one step below the base, where an unsigned difference
  // wraps to 0xFFFFFFFC.
  const Case cases[] = {{0x100008, true}, {0x419308, true}, {0x41930C, false}, {0x41930A, false},
                        {0x100004, false}, {0x10000A, false}, {0, false},       {0xFFFFFFFC, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pc);
    CaptureStderr();
    const bool stored = PS2Runtime::setFunction(c.pc, &returnsToRaFn);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(stored, c.ok);
    EXPECT_EQ(PS2Runtime::hasFunction(c.pc), c.ok);
    if (c.ok) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(PS2Runtime::registerFunction(c.pc, nullptr));  // null empties the slot
      EXPECT_FALSE(PS2Runtime::hasFunction(c.pc));
    } else {
      char line[128];
      std::snprintf(line, sizeof line,
                    "[function-table] cannot replace guest PC 0x%x: outside generated dense table [0x100008, "
                    "0x41930c)\n",
                    c.pc);
      EXPECT_EQ(err, line);
    }
  }
  EXPECT_EQ(ps2_runtime::kGuestTableBase, 0x100008u);
  EXPECT_EQ(ps2_runtime::kGuestTableEnd, 0x41930Cu);
  // The count follows from the bounds: (0x41930C - 0x100008) / 4 = 0xC64C1.
  EXPECT_EQ(ps2_runtime::kGuestTableCount, 0xC64C1u);
}

TEST_F(GuestCallTest, CallRingKeepsTheLast64Targets) {
  for (uint32_t k = 0; k < 70; ++k) put(0x206000 + 4 * k, &returnsToRaFn);
  onFreshThread([&] {
    EXPECT_EQ(zant::debug::callHistoryText(), "(empty)");
    // Three calls first, to see the order while the ring is not yet full: oldest on the left,
    // newest on the right.
    for (uint32_t k = 0; k < 3; ++k) EXPECT_TRUE(callFromCaller(0x206000 + 4 * k));
    EXPECT_EQ(zant::debug::callHistoryText(), "0x206000 -> 0x206004 -> 0x206008");
    for (uint32_t k = 3; k < 70; ++k) EXPECT_TRUE(callFromCaller(0x206000 + 4 * k));
    std::string expected;
    // Of 70 calls the ring keeps the last 64, so the first six are gone and the text starts with
    // call 6, at 0x206018.
    for (uint32_t k = 6; k < 70; ++k) {
      char item[16];
      std::snprintf(item, sizeof item, "%s0x%x", k == 6 ? "" : " -> ", 0x206000 + 4 * k);
      expected += item;
    }
    EXPECT_EQ(zant::debug::callHistoryText(), expected);
    EXPECT_TRUE(guestThreadState.ringWrapped);
    // 70 % 64 = 6 is the slot the next call will write. Once the ring has wrapped, that slot also
    // holds the oldest entry, so printing starts there.
    EXPECT_EQ(guestThreadState.ringIndex, 70u % 64u);
  });
}

TEST_F(GuestCallTest, HistoryDumpIndentsByCallDepth) {
  onFreshThread([&] {
    zant::debug::setCallHistoryEnabled(true);
    // nestedFn stores ra at sp, so sp must be a valid RDRAM address before the call.
    ctx->r[29].u64[0] = 0x1FFF000;
    ctx->r[31].u64[0] = 0x108;
    EXPECT_TRUE(PS2Runtime::callGuest(runtime.get(), rdram, ctx, kNested, 0x100, 0x108, GuestBranchKind::DirectCall,
                                      "JAL"));
    CaptureStderr();
    EXPECT_FALSE(callFromCaller(kMissing));
    const std::string err = GetCapturedStderr();
    zant::debug::setCallHistoryEnabled(false);
    // The history is printed ahead of the report line, so the text is cut where the report starts.
    // The missing call appears as a 'c' entry with no ending, since no callee ran.
    EXPECT_EQ(err.substr(0, err.find("[guest-branch")),
              "[calls] c 00204000 from 00000100 sp=01fff000 ra=00000108\n"
              "[calls]   c 00201000 from 00204004 sp=01fff000 ra=0020400c\n"
              "[calls]   r 0020400c from 00201000 sp=01fff000 ra=0020400c\n"
              "[calls] r 00000108 from 00204000 sp=01fff000 ra=00000108\n"
              "[calls] c 00203000 from 00200000 sp=01fff000 ra=00200008\n");
    // The trace lists the two functions that were entered but not the missing call target. A
    // failed lookup differs: it does put its address in the trace.
    EXPECT_NE(err.find("trace=0x204000 -> 0x201000\n"), std::string::npos) << err;
  });
}

TEST_F(GuestCallTest, OverlaysFollowTheBytesInRdram) {
  // The runtime's own list is empty: a refresh changes nothing.
  runtime->refreshOverlays();
  EXPECT_FALSE(PS2Runtime::hasFunction(0x207000));

  const uint8_t code[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(rdram + 0x207000, code, sizeof code);
  // 64-bit FNV-1a: XOR the byte in first, then multiply, with the product wrapping modulo 2^64.
  // The order matters, since multiplying first gives a different hash.
  auto fnv = [](const uint8_t* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
  };
  std::vector<GuestOverlay> overlays(1);
  GuestOverlay& o = overlays[0];
  o.name = "town";
  o.entries = {{0x207000, &returnsToRaFn}, {0x207004, &keepsPcFn}};
  // The end address is exclusive, so the range is the 8 bytes of the code copied above, the same
  // bytes that are hashed on the next line.
  o.ranges = {{0x207000, 0x207008}};
  o.quickHash = o.fullHash = fnv(code, sizeof code);
  // The refresh fills these two slots itself and not through put, so the test adds them to the
  // list by hand.
  stored.push_back(0x207000);
  stored.push_back(0x207004);

  ::testing::internal::CaptureStdout();
  PS2Runtime::refreshOverlayList(overlays, rdram);
  EXPECT_TRUE(o.active);
  EXPECT_EQ(ps2_runtime::guestTableEntry(0x207004), &keepsPcFn);
  PS2Runtime::refreshOverlayList(overlays, rdram);  // unchanged bytes: nothing to do
  // Changing one byte of the range is enough to break the hash match. The next refresh then marks
  // the overlay inactive and empties its slots, so calls no longer reach functions whose code is
  // gone from memory.
  rdram[0x207003] ^= 0xFF;
  PS2Runtime::refreshOverlayList(overlays, rdram);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(o.active);
  EXPECT_FALSE(PS2Runtime::hasFunction(0x207000));
  // Two lines for three refreshes: the one in the middle found the same bytes and printed nothing.
  EXPECT_EQ(out, "[overlay] town: 2 entries at 0x207000\n[overlay] town is no longer in memory\n");
}

}  // namespace
}  // namespace zant::test

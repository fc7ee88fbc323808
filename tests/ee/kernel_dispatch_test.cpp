// The system-call dispatcher: the number table, guest-installed handlers, the
// vector table, guest address helpers, the write watch and the report of
// unimplemented library functions.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ee/ps2_syscalls.h"
#include "runtime/guest_diagnostics.h"
#include "tests/support/scheduler_fixture.h"

namespace zant::test {
namespace {

using ps2_syscalls::dispatchSyscall;

// Both 64-bit halves of v0 are set, so a test can tell a cleared high half from an untouched one.
R5900Context withV0(uint64_t low, uint64_t high) {
  R5900Context c;
  c.r[2].u64[0] = low;
  c.r[2].u64[1] = high;
  return c;
}

// --- The number table ---------------------------------------------------------

struct NumberCase {
  // Signed for readability and cast to uint32_t at the call, so -124 reaches the dispatcher as
  // 0xFFFFFF84.
  int32_t number;
  bool handled;
  // Marks numbers that are answered with true while the context has to stay exactly as it was, v0
  // included.
  bool keepsV0;
  int64_t v0;  // when handled and not kept
};

class DispatchNumbers : public SchedulerTest, public ::testing::WithParamInterface<NumberCase> {};
class KernelCalls : public SchedulerTest {};

TEST_P(DispatchNumbers, KnownNumbersAnswerAndUnknownOnesLeaveTheContext) {
  const NumberCase& nc = GetParam();
  // Both halves are non-zero, so neither a 0 result nor a cleared high half can be there by
  // chance.
  R5900Context c = withV0(0x1234567890ABCDEFull, 0x5555AAAA5555AAAAull);
  const R5900Context before = c;
  EXPECT_EQ(dispatchSyscall(static_cast<uint32_t>(nc.number), rdram, &c, runtime.get()), nc.handled);
  if (!nc.handled || nc.keepsV0) {
    // The whole context is compared, not only v0, so a stray write to any other register fails as
    // well.
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0) << "the context changed";
  } else {
    // The comparison is 64 bits wide: a result of -1 must fill the low half with ones, and
    // 0x00000000FFFFFFFF would fail. The high half is still expected to be 0, even for a negative
    // result.
    EXPECT_EQ(c.r[2].s64[0], nc.v0);
    EXPECT_EQ(c.r[2].u64[1], 0u) << "v0's high half must be cleared";
  }
}

// Where a number and its negative are both listed they must agree: 118 and -118 both answer -1,
// and 124 and -124 both leave v0 alone. The values 0, 3, 96, 200 and -1 must be turned down
// without touching the context.
INSTANTIATE_TEST_SUITE_P(Table, DispatchNumbers,
                         ::testing::Values(NumberCase{0, false, false, 0}, NumberCase{3, false, false, 0},
                                           NumberCase{96, false, false, 0}, NumberCase{200, false, false, 0},
                                           NumberCase{-1, false, false, 0}, NumberCase{124, true, true, 0},
                                           NumberCase{-124, true, true, 0}, NumberCase{1, true, false, 0},
                                           NumberCase{133, true, false, 0}, NumberCase{-120, true, false, 0},
                                           NumberCase{118, true, false, -1}, NumberCase{-118, true, false, -1},
                                           NumberCase{127, true, false, 0x2000000},
                                           NumberCase{100, true, false, 0}, NumberCase{-104, true, false, 0}));

TEST_F(KernelCalls, TheRuntimeSyscallEntryReachesTheKernel) {
  R5900Context c = withV0(5, 5);
  // A non-zero encoded number is used as it stands. The 5 in v0 has to be replaced by the answer
  // of call 127.
  EXPECT_TRUE(PS2Runtime::handleSyscall(runtime.get(), rdram, &c, 127));
  EXPECT_EQ(c.r[2].s64[0], 0x2000000);
  // Encoded 0 takes the number from v1.
  R5900Context d = withV0(5, 5);
  // r[3] is v1. Number 118 is chosen because its answer, -1, differs both from the 5 in v0 and
  // from the answer of call 127 above.
  d.r[3].u64[0] = 118;
  EXPECT_TRUE(PS2Runtime::handleSyscall(runtime.get(), rdram, &d, 0));
  EXPECT_EQ(d.r[2].s64[0], -1);
}

TEST_F(KernelCalls, CurrentThreadIdIsTheBoundThread) {
  startAt(kProgramBase);
  R5900Context& c = bindThread1();
  EXPECT_TRUE(dispatchSyscall(47, rdram, &c, runtime.get()));
  EXPECT_EQ(c.r[2].s64[0], 1);
  // Cleared so that the 1 checked next comes from the negative number and is not left over from
  // the first call.
  c.r[2].u64[0] = 0;
  EXPECT_TRUE(dispatchSyscall(static_cast<uint32_t>(-47), rdram, &c, runtime.get()));
  EXPECT_EQ(c.r[2].s64[0], 1);
}

// --- Guest addresses -----------------------------------------------------------

class GuestAddresses : public SchedulerTest {};

TEST_F(GuestAddresses, PointersFollowTheMirrorsAndTheScratchpadWindow) {
  // The base is read when the test runs, and the check that follows stops the test before any
  // offset is added to a null pointer.
  uint8_t* spr = ps2_runtime::scratchpadBase.load();
  ASSERT_NE(spr, nullptr);
  struct Case {
    uint32_t address;
    uint8_t* expected;
  };
  // Outside the scratchpad window only the low 25 bits count: 0x02000004 gives offset 4 and
  // 0xA0100000 gives 0x100000. The window is 0x4000 bytes long and is also seen with the top bit
  // set, as at 0xF0003FFC. One byte past its end, 0x70004000 counts as an RDRAM address again and
  // wraps to offset 0.
  const Case cases[] = {
      {0x50000000u, rdram},          {0x70003FFCu, spr + 0x3FFC},   {0x02000004u, rdram + 4},
      {0x80001000u, rdram + 0x1000}, {0xA0100000u, rdram + 0x100000}, {0x20000010u, rdram + 0x10},
      {0xF0003FFCu, spr + 0x3FFC},   {0xC0000000u, rdram},          {0x01FFFFFFu, rdram + 0x1FFFFFF},
      {0x70004000u, rdram},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ps2_syscalls::guestPointer(rdram, c.address), c.expected) << std::hex << c.address;
  // Without an RDRAM base the result must be null, not a small pointer made from the offset alone.
  EXPECT_EQ(ps2_syscalls::guestPointer(nullptr, 0x1000), nullptr);
}

TEST_F(GuestAddresses, CheckedRangesLieWhollyInsideOneRegionAndAreAligned) {
  uint8_t* spr = ps2_runtime::scratchpadBase.load();
  struct Case {
    bool record;  // 24 bytes, else a word
    uint32_t address;
    uint8_t* expected;
  };
  // The end of the range decides. A record is 0x18 bytes, so 0x01FFFFE8 ends exactly at 0x02000000
  // and passes, while 0x01FFFFEC would end at 0x02000004. Unlike guestPointer, these helpers do
  // not wrap: 0x02000000 and 0x50000000 are refused here, though the mirror 0x81FFFFFC is
  // accepted.
  const Case cases[] = {
      {false, 0x70003FFDu, nullptr},         {false, 0x01FFFFFEu, nullptr},
      {false, 0x01FFFFFCu, rdram + 0x1FFFFFC}, {false, 0x70003FFCu, spr + 0x3FFC},
      {true, 0x01FFFFECu, nullptr},          {true, 0x01FFFFE8u, rdram + 0x1FFFFE8},
      {true, 0x70003FE8u, spr + 0x3FE8},     {true, 0x70003FECu, nullptr},
      {false, 0x81FFFFFCu, rdram + 0x1FFFFFC}, {false, 0x02000000u, nullptr},
      {false, 0x50000000u, nullptr},         {false, 0x00000000u, rdram},
  };
  for (const Case& c : cases) {
    uint8_t* got = c.record ? ps2_syscalls::validatedRecord24(rdram, c.address)
                            : ps2_syscalls::validatedWord(rdram, c.address);
    EXPECT_EQ(got, c.expected) << (c.record ? "record " : "word ") << std::hex << c.address;
  }
  EXPECT_EQ(ps2_syscalls::validatedWord(nullptr, 0x1000), nullptr);
  // A sized span never reaches past the end of its region.
  EXPECT_EQ(ps2_syscalls::guestSpan(rdram, 0x01FFFF00u, 0x101, 1), nullptr);
  // 0x01FFFF00 + 0x100 is exactly the end of RDRAM, which is allowed; the 0x101 bytes asked for
  // just before are one too many.
  EXPECT_EQ(ps2_syscalls::guestSpan(rdram, 0x01FFFF00u, 0x100, 1), rdram + 0x1FFFF00);
  // With alignment 1 an odd start is fine, and 1 + 0x3FFF = 0x4000 just fills the scratchpad. One
  // more byte is refused.
  EXPECT_EQ(ps2_syscalls::guestSpan(rdram, 0x70000001u, 0x3FFF, 1), spr + 1);
  EXPECT_EQ(ps2_syscalls::guestSpan(rdram, 0x70000001u, 0x4000, 1), nullptr);
  // In 32 bits 0x100 + 0xFFFFFFFF wraps round to 0xFF, which would look like a small end address.
  // The bounds test has to hold for such a size too.
  EXPECT_EQ(ps2_syscalls::guestSpan(rdram, 0x100, 0xFFFFFFFFu, 1), nullptr);
}

TEST_F(GuestAddresses, StubWritesReachTheWriteWatchOnlyWhenTheyTouchIt) {
  // The two writes below show that the watched range starts at 0x100000: one stops right before it
  // and the other touches its first byte.
  zant::debug::configureWriteWatch("100000:16:64");
  ::testing::internal::CaptureStderr();
  ps2_syscalls::noteGuestWrite(rdram, 0x800FFFF8u, 8, "syscallCopy", nullptr);  // ends just before
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  // The ninth byte falls on 0x80100000, the mirror of 0x100000, so a hit also proves that the
  // watch compares the address after its mirror bits are removed.
  ps2_syscalls::noteGuestWrite(rdram, 0x800FFFF8u, 9, "syscallCopy", nullptr);
  const std::string hit = ::testing::internal::GetCapturedStderr();
  zant::debug::configureWriteWatch(nullptr);
  EXPECT_EQ(quiet, "");
  EXPECT_NE(hit.find("[watch]"), std::string::npos) << hit;
  EXPECT_NE(hit.find("syscallCopy"), std::string::npos) << hit;
}

// --- Installed handlers and the vector table --------------------------------------

class SyscallVectors : public SchedulerTest {
 public:
  // Returns only the low 32 bits of v0, which is enough for small results but hides sign
  // extension. A test that cares about the upper bits has to dispatch with its own context, as
  // ReadingAVectorWordSignExtendsIt does.
  int32_t call(int32_t number, uint32_t a0 = 0, uint32_t a1 = 0) {
    R5900Context c;
    ee_context::setGpr32(c, 4, a0);
    ee_context::setGpr32(c, 5, a1);
    EXPECT_TRUE(dispatchSyscall(static_cast<uint32_t>(number), rdram, &c, runtime.get()));
    return c.r[2].s32[0];
  }
};

TEST_F(SyscallVectors, InstallingWritesTheVectorWordWithinTheTableRange) {
  struct Case {
    int32_t n;
    bool inTable;
    uint32_t offset;
  };
  // The word of call n lies at 0x11F80 + 4 * n, and it is written only when that offset falls
  // within 0 to 0x7FFFC. For -18400 the product is -0x11F80, giving offset 0; 112671 gives
  // 0x7FFFC. One step further on either side, 112672 and -18401, would give 0x80000 and -4.
  const Case cases[] = {{64, true, 0x11F80 + 256}, {-18400, true, 0}, {112671, true, 0x7FFFC}, {112672, false, 0},
                        {-18401, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // The whole low 512 KB is zeroed for each case, so the scan for numbers outside the table
    // finds only what this call wrote.
    std::memset(rdram, 0, 0x80000);
    // An old value in the slot shows that installing overwrites the word instead of relying on it
    // being empty.
    if (c.inTable) poke32(c.offset, 0xDEAD);
    EXPECT_EQ(call(116, static_cast<uint32_t>(c.n), 0x00123450), 0);
    // The map key is the unsigned form of the number, so -18400 is found under 0xFFFFB820. The
    // handler is registered even when the number has no word in the table.
    EXPECT_EQ(runtime->syscallHandlers.at(static_cast<uint32_t>(c.n)), 0x00123450u);
    if (c.inTable) {
      EXPECT_EQ(peek32(c.offset), 0x00123450u);
      // The offset of a written vector word is also recorded in lowMemoryWords; a number outside
      // the range must add nothing there.
      EXPECT_EQ(runtime->lowMemoryWords.count(c.offset), 1u);
      EXPECT_EQ(call(91, static_cast<uint32_t>(c.n)), 0x00123450);
    } else {
      // The fatal assertion stops at the first changed word, which avoids up to 131072 failure
      // messages.
      for (uint32_t a = 0; a < 0x80000; a += 4) ASSERT_EQ(peek32(a), 0u) << std::hex << a;
      EXPECT_TRUE(runtime->lowMemoryWords.empty());
    }
    // Handler 0 removes the entry and the word.
    EXPECT_EQ(call(116, static_cast<uint32_t>(c.n), 0), 0);
    EXPECT_EQ(runtime->syscallHandlers.count(static_cast<uint32_t>(c.n)), 0u);
    // Removal has to undo both records. It also gives the next pass of the loop an empty start.
    EXPECT_TRUE(runtime->lowMemoryWords.empty());
    if (c.inTable) {
      // Removal leaves 0 in the slot and does not bring back the 0xDEAD that was there before the
      // handler was installed.
      EXPECT_EQ(call(91, static_cast<uint32_t>(c.n)), 0);
    }
  }
}

TEST_F(SyscallVectors, ReadingAVectorWordSignExtendsIt) {
  // Slot 7 is at 0x11F80 + 28 = 0x11F9C. The value has bit 31 set, without which sign and zero
  // extension would look the same.
  poke32(0x11F80 + 4 * 7, 0x80001234u);
  R5900Context c;
  ee_context::setGpr32(c, 4, 7);
  ASSERT_TRUE(dispatchSyscall(91, rdram, &c, runtime.get()));
  // The expected value widens to 0xFFFFFFFF80001234; a result of 0x0000000080001234 fails.
  EXPECT_EQ(c.r[2].s64[0], static_cast<int32_t>(0x80001234u));
  EXPECT_EQ(c.r[2].u64[1], 0u);
}

constexpr uint32_t kCaller = kProgramBase;
constexpr uint32_t kHandler = kProgramBase + 0x100;
// No test passes this address to define, so a handler can be installed here but has no code to
// run.
constexpr uint32_t kMissingHandler = kProgramBase + 0x800;
// The guest functions below are plain functions with no test object at hand, so they report
// through these globals. Each test that runs them has to reset what it reads, or it sees the
// values of an earlier test.
std::vector<std::string> gSteps;
int64_t gCallerV0;
int64_t gHandlerInnerV0;

// Thread 1: issues call 1 once (resume at +4), records v0 and stops the run.
void caller(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // When entered at the resume address the function skips the call, so call 1 is not issued a
  // second time.
  if (c->pc == kCaller + 4) goto after;
  gSteps.push_back("caller");
  // The resume address must be in pc before the call is made. If the call switches to the handler,
  // a pc still at kCaller would start this function from the top again.
  c->pc = kCaller + 4;
  PS2Runtime::handleSyscall(rt, rdram, c, 1);
after:
  gSteps.push_back("caller resumed");
  gCallerV0 = c->r[2].s64[0];
  rt->requestStop();
}

// The installed handler of call 1: issues call 1 itself, then returns 77.
void handler(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  gSteps.push_back("handler");
  // A marker that the built-in call must replace. The test expects 0 afterwards, so a call that
  // did nothing would show up as 99.
  c->r[2].s64[0] = 99;
  c->pc = kHandler + 4;
  PS2Runtime::handleSyscall(rt, rdram, c, 1);
  gHandlerInnerV0 = c->r[2].s64[0];
  // This value must reach the caller as the result of its call 1, in place of the built-in answer
  // 0.
  ee_context::setResult(*c, 77);
  c->pc = c->r[31].u32[0];  // jr ra (0 ends the invocation)
}

TEST_F(SyscallVectors, AnInstalledHandlerRunsInsteadOfTheBuiltInCallAndGivesItsResult) {
  gSteps.clear();
  gCallerV0 = gHandlerInnerV0 = 0;
  // The resume address is registered along with the start, because the function stores it in pc
  // and may be entered there.
  define(kCaller, caller, {kCaller + 4});
  define(kHandler, handler, {kHandler + 4});
  EXPECT_EQ(call(116, 1, kHandler), 0);
  startAt(kCaller);
  runLoop();
  // A single "handler" entry proves that the handler's own call 1 did not start the handler again,
  // which would recurse without end.
  EXPECT_EQ(gSteps, (std::vector<std::string>{"caller", "handler", "caller resumed"}));
  EXPECT_EQ(gHandlerInnerV0, 0) << "the handler's own call 1 must reach the built-in call";
  EXPECT_EQ(gCallerV0, 77);
}

TEST_F(SyscallVectors, AHandlerWithoutRecompiledCodeAnswersMinusOne) {
  gSteps.clear();
  gCallerV0 = 0;
  define(kCaller, caller, {kCaller + 4});
  // Installing succeeds although nothing can run at the address. The failure shows only when the
  // call is issued.
  EXPECT_EQ(call(116, 1, kMissingHandler), 0);
  startAt(kCaller);
  runLoop();
  EXPECT_EQ(gSteps, (std::vector<std::string>{"caller", "caller resumed"}));
  // The built-in call 1 would answer 0, so -1 shows that the dispatcher does not fall back to it
  // when the handler has no code.
  EXPECT_EQ(gCallerV0, -1);
}

// --- Unimplemented library functions --------------------------------------------

TEST(UnimplementedReports, EightFaultsThenOneSuppressionLineThenMinusOne) {
  // Registers a1 to a3 are never set here; the report below expects them as the zeros of a fresh
  // context.
  R5900Context c;
  c.pc = 0x1000;
  ee_context::setGpr32(c, 31, 0x2000);
  ee_context::setGpr32(c, 2, 0x3F);
  ee_context::setGpr32(c, 4, 0xA0);
  // The first eight calls for one name each print the full report and then throw. The count is
  // kept between calls, so the order of the steps in this test matters.
  for (int i = 1; i <= 8; ++i) {
    ::testing::internal::CaptureStderr();
    try {
      ps2_stubs::warnUnimplemented("kernelTestStubA", &c);
      ADD_FAILURE() << "call " << i << " did not fault";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unimplemented PS2 stub called: kernelTestStubA");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Warning: Unimplemented PS2 stub called. name=kernelTestStubA PC=0x1000, RA=0x2000, Stub# guess "
              "(from $v0)=0x3f\n  Args: $a0=0xa0, $a1=0x0, $a2=0x0, $a3=0x0\n");
  }
  ::testing::internal::CaptureStderr();
  // The ninth call does not throw. It prints the suppression line once and returns -1 to the guest
  // in v0.
  ps2_stubs::warnUnimplemented("kernelTestStubA", &c);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: Further calls to PS2 stub 'kernelTestStubA' are suppressed after 8 warnings\n");
  EXPECT_EQ(c.r[2].s64[0], -1);
  // Reset so that the -1 checked after the tenth, silent call must have been written by that call.
  c.r[2].u64[0] = 0;
  ::testing::internal::CaptureStderr();
  ps2_stubs::warnUnimplemented("kernelTestStubA", &c);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(c.r[2].s64[0], -1);
  // Another name still faults.
  ::testing::internal::CaptureStderr();
  // The limit is counted per name, so the first call for a second name throws although the first
  // name is used up.
  EXPECT_THROW(ps2_stubs::warnUnimplemented("kernelTestStubB", &c), std::runtime_error);
  ::testing::internal::GetCapturedStderr();
}

TEST(UnimplementedReports, DebuggerStubsReportTheirOwnNames) {
  using Stub = void (*)(uint8_t*, R5900Context*, PS2Runtime*);
  struct Case {
    Stub stub;
    const char* name;
  };
  const Case cases[] = {{ps2_stubs::sceDeci2Open, "sceDeci2Open"},       {ps2_stubs::sceDeci2Close, "sceDeci2Close"},
                        {ps2_stubs::sceDeci2ReqSend, "sceDeci2ReqSend"}, {ps2_stubs::sceDeci2Poll, "sceDeci2Poll"},
                        {ps2_stubs::sceDeci2ExRecv, "sceDeci2ExRecv"},   {ps2_stubs::sceDeci2ExSend, "sceDeci2ExSend"},
                        {ps2_stubs::sceDeci2ExLock, "sceDeci2ExLock"},   {ps2_stubs::sceDeci2ExUnLock, "sceDeci2ExUnLock"}};
  for (const Case& k : cases) {
    R5900Context c;
    ::testing::internal::CaptureStderr();
    try {
      // Memory and runtime are null: the stub must get as far as its report with nothing but the
      // context.
      k.stub(nullptr, &c, nullptr);
      ADD_FAILURE() << k.name << " did not fault";
    } catch (const std::runtime_error& e) {
      // The text ends in the stub's own name, so an entry that passed on a neighbour's name fails.
      // Each stub is called once here, well below the eight reports after which it would stop
      // throwing.
      EXPECT_EQ(std::string(e.what()), std::string("Unimplemented PS2 stub called: ") + k.name);
    }
    ::testing::internal::GetCapturedStderr();
  }
}

// --- A handler in place of the semaphore signal ---------------------------------------

constexpr uint32_t kSignaller = kProgramBase + 0x400;
constexpr uint32_t kSignalHandler = kProgramBase + 0x500;
// Carries the semaphore id from the test into signaller, which places it in a0.
int32_t gSem;

void signaller(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // The call is made only on the first entry. On resumption at kSignaller + 4 the function goes
  // straight to recording v0, so the semaphore is not signalled twice from here.
  if (c->pc != kSignaller + 4) {
    ee_context::setGpr32(*c, 4, static_cast<uint32_t>(gSem));
    c->pc = kSignaller + 4;
    PS2Runtime::handleSyscall(rt, rdram, c, 66);
  }
  gCallerV0 = c->r[2].s64[0];
  rt->requestStop();
  c->pc = 0;
}

// Counts itself, lets the built-in signal run for its own call 66 and answers 77.
void signalHandler(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // The logged a0 shows that the handler starts with the caller's argument; the test expects 9,
  // the semaphore id.
  gSteps.push_back("handler a0=" + std::to_string(c->r[4].u32[0]));
  c->pc = kSignalHandler + 4;
  // a0 is passed on unchanged, so the built-in signal acts on the very semaphore the caller named.
  PS2Runtime::handleSyscall(rt, rdram, c, 66);
  gHandlerInnerV0 = c->r[2].s64[0];
  ee_context::setResult(*c, 77);
  c->pc = c->r[31].u32[0];
}

TEST_F(SyscallVectors, AHandlerForTheSemaphoreSignalGetsTheBuiltInSignalForItsOwnCall) {
  gSteps.clear();
  gCallerV0 = gHandlerInnerV0 = 0;
  define(kSignaller, signaller, {kSignaller + 4});
  define(kSignalHandler, signalHandler, {kSignalHandler + 4});
  startAt(kSignaller);
  EeSemaphore sem;
  sem.id = 9;
  sem.maxCount = 5;
  // The semaphore goes straight into the scheduler's table, which fixes its id at 9 without a
  // create call. With a maximum of 5 there is room for a second signal, so signalling twice would
  // show as a count of 2 and not be hidden by the limit.
  sched->semaphores.emplace(9, sem);
  gSem = 9;
  EXPECT_EQ(call(116, 66, kSignalHandler), 0);
  runLoop();
  EXPECT_EQ(gSteps, std::vector<std::string>{"handler a0=9"});
  EXPECT_EQ(gHandlerInnerV0, 9) << "the built-in signal answers the id";
  EXPECT_EQ(sched->semaphores.at(9).count, 1) << "signalled exactly once";
  // The two results stay apart: the handler sees 9 from the built-in signal, while the caller sees
  // the handler's 77.
  EXPECT_EQ(gCallerV0, 77);
}

}  // namespace
}  // namespace zant::test

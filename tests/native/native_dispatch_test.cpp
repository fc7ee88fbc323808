/*
 * Tests how one dispatch slot routes a guest call to its native body, to the recompiled function
 * or to the check, and what it counts on the way. Scripted functions play the body and the
 * recompiled code and leave their traces in the globals `seen` and `checkedCalls`. A test first
 * calls `install`, which fills slot 0 and puts a fast or full trampoline at `kAddress`, and then
 * `callOnce`, which enters through the runtime's function lookup. Slots, settings and the check
 * hook are globals too, so the fixture puts them back after each test.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "native/native_dispatch.h"
#include "tests/native/native_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

constexpr uint32_t kAddress = 0x200000;  // the replaced function
constexpr uint32_t kResume = 0x200010;   // a resume point inside it
constexpr uint32_t kReturn = 0x300000;   // its caller's return point

// What the recompiled function and the bodies saw.
struct Seen {
  int recompiledRuns = 0;
  uint32_t recompiledEntryPc = 0;
  uint64_t recompiledEntryA0 = 0;
  int nesting = 0;
};
Seen seen;

// Notes pc and register 4 before it changes the context, so a test can tell whether a body that
// declined left them as the caller set them.
void recompiledReturns(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ++seen.recompiledRuns;
  seen.recompiledEntryPc = ctx->pc;
  seen.recompiledEntryA0 = gpr64(ctx, 4);
  ctx->pc = gpr32(ctx, 31);
}
// Leaves by a tail jump to its resume point, without a yield.
void recompiledLeaves(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ++seen.recompiledRuns;
  ctx->pc = kResume;
  guestThreadState.unwinding = true;
}
void resumePoint(uint8_t*, R5900Context* ctx, PS2Runtime*) { ctx->pc = gpr32(ctx, 31); }

bool bodyReturns(uint8_t*, R5900Context* ctx, NativeCall*) {
  ctx->pc = gpr32(ctx, 31);
  return true;
}
bool bodyDeclines(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, "not this case");
  return false;
}
// Returns true like a body that finished, but pc is not the address in register 31; the dispatch
// counts this in `leftAtCheckpoint`.
bool bodyLeavesAtCheckpoint(uint8_t*, R5900Context* ctx, NativeCall*) {
  ctx->pc = kResume;
  return true;
}
bool bodyAsksForScheduler(uint8_t*, R5900Context* ctx, NativeCall* call) {
  ctx->pc = gpr32(ctx, 31);
  call->yieldRequested = true;
  return true;
}
// Calls its own function again through the fast trampoline, nine deep.
bool bodyNests(uint8_t* rdram, R5900Context* ctx, NativeCall* call) {
  // Counts before it compares, so runs 1 to 8 call again and run 9 does not. pc has to go back to
  // `kAddress` first, since a trampoline entered at another pc runs the recompiled function.
  if (++seen.nesting < 9) {
    ctx->pc = kAddress;
    fastTrampolines[0](rdram, ctx, call->context->runtime);
  }
  ctx->pc = gpr32(ctx, 31);
  return true;
}
bool bodyThrows(uint8_t*, R5900Context*, NativeCall*) { throw std::runtime_error("thread switch"); }

std::vector<uint64_t> checkedCalls;
// Runs neither the body nor the recompiled function, so a checked call adds nothing to
// `recompiledRuns`.
void recordCheck(NativeSlot& slot, uint8_t*, R5900Context*, PS2Runtime*) { checkedCalls.push_back(slot.calls); }

class DispatchTest : public NativeCallTest {
 public:
  void SetUp() override {
    NativeCallTest::SetUp();
    seen = Seen{};
    checkedCalls.clear();
    checkCall = &recordCheck;
    put(kResume, &resumePoint);
  }
  void TearDown() override {
    checkCall = savedCheck;
    dispatchSettings = DispatchSettings{};
    slots[0] = NativeSlot{};
    slotsFilled = 0;
    NativeCallTest::TearDown();
  }
  // Slot 0 for the test function, on its fast or full trampoline.
  NativeSlot& install(NativeMode mode, NativeBody body, GuestFunction recompiled = &recompiledReturns,
                      bool enabled = true) {
    dispatchSettings.mode = mode;
    NativeSlot& s = slots[0];
    // A fresh slot starts all counters at zero, so a test can install again in a loop and expect
    // that round's counts alone.
    s = NativeSlot{};
    s.callee = NativeCallee{kAddress, "test", body, nullptr};
    s.recompiled = recompiled;
    s.enabled = enabled;
    slotsFilled = 1;
    fillDispatchPool(*runtime);
    put(kAddress, enabled && mode == kModeOn ? fastTrampolines[0] : fullTrampolines[0]);
    return s;
  }
  void callOnce() {
    ctx->pc = kAddress;
    setGpr64(ctx, 31, kReturn);
    setGpr64(ctx, 29, 0x1F0000);
    runtime->lookupFunction(kAddress)(rdram, ctx, runtime.get());
  }
  // Set when the fixture is constructed, before SetUp installs `recordCheck`, so it holds the hook
  // to restore.
  CheckCall savedCheck = checkCall;
};

TEST_F(DispatchTest, ModeOnTimesEverySixteenthCall) {
  NativeSlot& s = install(kModeOn, &bodyReturns);
  for (uint64_t n = 1; n <= 48; ++n) {
    const uint64_t timedBefore = s.bodyTimed;
    callOnce();
    EXPECT_EQ(s.bodyTimed - timedBefore, n % 16 == 0 ? 1u : 0u) << "call " << n;
    EXPECT_EQ(ctx->pc, kReturn);
  }
  EXPECT_EQ(s.calls, 48u);
  EXPECT_EQ(s.bodyCalls, 48u);
  EXPECT_EQ(s.bodyTimed, 3u);
  EXPECT_EQ(s.recompiledCalls, 0u);
  EXPECT_EQ(seen.recompiledRuns, 0);
  EXPECT_EQ(dispatchPoolDepth, 0u);
}

TEST_F(DispatchTest, ADeclineRunsTheRecompiledFunctionInTheSameCallWithStateUntouched) {
  NativeSlot& s = install(kModeOn, &bodyDeclines);
  for (int n = 1; n <= 40; ++n) {
    // A new value for each call, 0x1235 to 0x125C, so one left over from an earlier call cannot
    // pass.
    setGpr64(ctx, 4, 0x1234 + n);
    callOnce();
    ASSERT_EQ(seen.recompiledRuns, n);
    EXPECT_EQ(seen.recompiledEntryPc, kAddress);
    EXPECT_EQ(seen.recompiledEntryA0, 0x1234u + n);
    EXPECT_EQ(ctx->pc, kReturn);
  }
  EXPECT_EQ(s.declined, 40u);
  EXPECT_EQ(s.bodyCalls, 40u);
  EXPECT_EQ(s.recompiledCalls, 40u);
  EXPECT_EQ(s.recompiledTimed, 2u);  // calls 16 and 32
  EXPECT_EQ(s.bodyTimed, 2u);
  EXPECT_EQ(std::string(s.declineReasons[0].text), "not this case");
  EXPECT_EQ(s.declineReasons[0].count, 40u);
}

TEST_F(DispatchTest, HowABodyEndedIsCounted) {
  struct Case {
    NativeBody body;
    uint64_t left;
    uint64_t ended;
    bool unwinding;
  };
  for (const Case c : {Case{&bodyLeavesAtCheckpoint, 1, 0, false}, Case{&bodyAsksForScheduler, 0, 1, true},
                       Case{&bodyReturns, 0, 0, false}}) {
    for (NativeMode mode : {kModeOn, kModeCheck}) {
      NativeSlot& s = install(mode, c.body);
      s.forced = mode == kModeCheck;  // the body runs through the full dispatch
      // The scheduler case leaves this flag set, and the next round has to start without it.
      guestThreadState.unwinding = false;
      callOnce();
      EXPECT_EQ(s.leftAtCheckpoint, c.left);
      EXPECT_EQ(s.endedThroughScheduler, c.ended);
      EXPECT_EQ(guestThreadState.unwinding, c.unwinding);
      EXPECT_EQ(s.bodyCalls, 1u);
    }
  }
}

TEST_F(DispatchTest, TheNinthNestedFastCallTakesTheFullDispatch) {
  NativeSlot& s = install(kModeOn, &bodyNests);
  callOnce();
  EXPECT_EQ(seen.nesting, 9);
  EXPECT_EQ(s.calls, 9u);
  EXPECT_EQ(s.bodyCalls, 9u);
  // The ninth call goes through the full dispatch, which times the body without waiting for a
  // sixteenth call.
  EXPECT_EQ(s.bodyTimed, 1u);  // calls 1 to 9 are untimed on the fast path
  EXPECT_EQ(dispatchPoolDepth, 0u);
  EXPECT_EQ(ctx->pc, kReturn);
}

TEST_F(DispatchTest, AThrowingBodyGivesThePoolLevelBack) {
  install(kModeOn, &bodyThrows);
  EXPECT_THROW(callOnce(), std::runtime_error);
  EXPECT_EQ(dispatchPoolDepth, 0u);
}

TEST_F(DispatchTest, CheckModeSendsEveryThirdCallToTheCheck) {
  NativeSlot& s = install(kModeCheck, &bodyReturns);
  dispatchSettings.checkEvery = 3;
  for (int n = 0; n < 9; ++n) callOnce();
  EXPECT_EQ(checkedCalls, (std::vector<uint64_t>{3, 6, 9}));
  // Nine calls less the three sent to the check; each of the six is timed, not one in sixteen.
  EXPECT_EQ(seen.recompiledRuns, 6);
  EXPECT_EQ(s.recompiledCalls, 6u);
  EXPECT_EQ(s.recompiledTimed, 6u);
  EXPECT_EQ(s.bodyCalls, 0u);
}

TEST_F(DispatchTest, CheckModeTakesIdentitySlotsOnEveryNthCheckTurn) {
  NativeSlot& s = install(kModeCheck, &bodyReturns);
  s.identity = true;
  dispatchSettings.checkEvery = 2;
  // Every second call is a check turn and an identity slot takes every third of those: 2 x 3 = 6,
  // then 12.
  dispatchSettings.identityEvery = 3;
  for (int n = 0; n < 12; ++n) callOnce();
  EXPECT_EQ(checkedCalls, (std::vector<uint64_t>{6, 12}));
}

TEST_F(DispatchTest, TimeModeRunsTheRecompiledFunctionToItsEnd) {
  struct Case {
    GuestFunction recompiled;
    bool pendingWork;
    uint64_t ended;
    uint64_t handed;
    uint32_t pc;
  };
  // With no pending work, a function that leaves is carried on through `resumePoint` and ends at
  // `kReturn`. With pending work the call is handed over in between and pc stays at `kResume`.
  for (const Case c : {Case{&recompiledReturns, false, 0, 0, kReturn}, Case{&recompiledLeaves, false, 1, 0, kReturn},
                       Case{&recompiledLeaves, true, 0, 1, kResume}}) {
    NativeSlot& s = install(kModeTime, &bodyReturns, c.recompiled, false);
    scheduler->pendingWork = c.pendingWork;
    for (int n = 0; n < 5; ++n) callOnce();
    EXPECT_EQ(s.bodyCalls, 0u);
    EXPECT_EQ(s.recompiledTimed, 5u);
    EXPECT_EQ(s.recompiledCalls, 5u);
    EXPECT_EQ(s.endedThroughScheduler, 5 * c.ended);
    EXPECT_EQ(s.handedBetweenEntries, 5 * c.handed);
    EXPECT_EQ(ctx->pc, c.pc);
  }
}

TEST_F(DispatchTest, AnotherPcOrTheCheckMarkerRunsTheRecompiledFunctionUncounted) {
  NativeSlot& s = install(kModeOn, &bodyReturns);
  ctx->pc = kResume;
  setGpr64(ctx, 31, kReturn);
  fastTrampolines[0](rdram, ctx, runtime.get());
  EXPECT_EQ(seen.recompiledRuns, 1);
  EXPECT_EQ(s.calls, 0u);
  // A body on a dry run (check mode, full trampolines) reaches the slot.
  NativeSlot& checked = install(kModeCheck, &bodyReturns);
  checked.forced = true;
  checkMarker = true;
  callOnce();
  checkMarker = false;
  // `seen` runs on from the first half, so 2 means one run for each of the two entries.
  EXPECT_EQ(seen.recompiledRuns, 2);
  EXPECT_EQ(checked.calls, 0u);
  EXPECT_EQ(checked.bodyCalls, 0u);
}

}  // namespace
}  // namespace zant::test

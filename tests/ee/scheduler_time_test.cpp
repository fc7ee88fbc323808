// Emulated time: slices, timed and external events, vertical blanks, the idle
// wait, turbo, holding and frame-dump pacing.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/scheduler_fixture.h"

namespace zant::test {
namespace {

constexpr uint64_t kP = ee::kVblankPeriodCycles;

using SliceTest = SchedulerTest;

// Running priority, ready priority, whether the slice end switches.
struct SliceCase {
  int32_t running;
  int32_t ready;
  bool switches;
};

class SliceEnds : public SchedulerTest, public ::testing::WithParamInterface<SliceCase> {};

// Charges a slice up to its last cycle and then one cycle more. A lower number is a higher
// priority, so with thread 1 at 10 a ready thread at 10 or 5 takes over and one at 11 does not.
TEST_P(SliceEnds, YieldOnlyForAnEqualOrHigherPriority) {
  const SliceCase c = GetParam();
  startAt(kProgramBase);
  R5900Context& ctx = bindThread1();
  sched->findThread(1)->currentPriority = c.running;
  // The run loop is not entered here, so the entry address is never called; the thread just has to
  // sit in its ready queue.
  const int32_t other = createThread(*sched, kProgramBase, c.ready);
  startThread(*sched, other);

  // Up to the last cycle of the slice nobody is asked to yield.
  EXPECT_FALSE(sched->shouldYield(ee::kSliceCycles - 1));
  // This cycle completes the slice: kSliceCycles - 1 and 1 make exactly kSliceCycles.
  const bool answer = sched->shouldYield(1);
  EXPECT_EQ(answer, c.switches);
  EXPECT_EQ(sched->switchRequested(), c.switches);
  if (c.switches) {
    // shouldYield just records the request. The switch happens here and leaves no current thread,
    // which reads as id 0.
    sched->processEvents();
    EXPECT_EQ(sched->currentThreadId(), 0);
    // The slice end puts the thread at the back of its queue.
    EXPECT_EQ(sched->findThread(1)->status, EeThreadStatus::Ready);
    // For the pair 10 and 10 the queue now holds the other thread first and thread 1 last, which
    // is what makes equal threads take turns.
    EXPECT_EQ(sched->readyQueues[c.running].back(), 1);
  } else {
    EXPECT_EQ(sched->currentThreadId(), 1);
    // Without a switch the thread keeps running on a full new slice, counted from the present
    // cycle.
    EXPECT_EQ(sched->sliceEnd(), sched->cycles() + ee::kSliceCycles);
  }
  (void)ctx;
}

INSTANTIATE_TEST_SUITE_P(Priorities, SliceEnds,
                         ::testing::Values(SliceCase{10, 10, true}, SliceCase{10, 5, true},
                                           SliceCase{10, 11, false}, SliceCase{0, 127, false},
                                           SliceCase{127, 0, true}, SliceCase{0, 0, true}));

// With nobody ready a slice end just starts the next slice, and no request is left behind.
TEST_F(SliceTest, NoReadyThreadGivesANewSliceWithoutASwitch) {
  startAt(kProgramBase);
  bindThread1();
  EXPECT_FALSE(sched->shouldYield(ee::kSliceCycles + 100));
  EXPECT_FALSE(sched->switchRequested());
  // The new slice counts from the cycle at which the charge noticed the end, 100 cycles late, and
  // not from the old end. That gives 2 * kSliceCycles + 100.
  EXPECT_EQ(sched->sliceEnd(), ee::kSliceCycles + 100 + ee::kSliceCycles);
}

// --- Guest programs: spinning threads -----------------------------------

uint64_t gSpins[4];

// Counts in gSpins[a0] and yields every 32 cycles at its loop head.
void spinProgram(uint8_t*, R5900Context* ctx, PS2Runtime* rt) {
  // The slot is read again from the guest register on each entry, because C++ locals are lost when
  // the function returns to yield.
  const uint32_t slot = ctx->r[4].u32[0];
  for (;;) {
    ++gSpins[slot];
    // The pc has to name the loop head before the yield check. On a true answer the function
    // returns, and the thread is later entered again at this pc.
    ctx->pc = kProgramBase;
    if (ps2_runtime::checkYield(rt, 32)) return;
  }
}

// Two threads of equal priority and one of lower priority spin for 40 slices. The equal ones
// should split the time and the lower one should get none.
TEST_F(SchedulerTest, EqualPriorityThreadsShareTheProcessorAndLowerOnesWait) {
  // The counters are globals, so counts of an earlier run in the same process would otherwise be
  // added to these.
  std::fill(std::begin(gSpins), std::end(gSpins), 0);
  define(kProgramBase, spinProgram);
  startAt(kProgramBase);  // thread 1 counts in slot 0
  const int32_t peer = createThread(*sched, kProgramBase, 0);
  startThread(*sched, peer, 1);
  const int32_t low = createThread(*sched, kProgramBase, 5);
  startThread(*sched, low, 2);
  // The spinning programs do not end by themselves, so the run needs a cycle to stop at.
  stopAtCycle(40 * ee::kSliceCycles);
  runLoop();

  // A spin charges 32 cycles, so 2048 spins are 65536 cycles. Each of the two threads gets about
  // 20 of the 40 slices, and asking for 15 such spans leaves room for the charges around them.
  EXPECT_GT(gSpins[0], 15u * 2048u);
  EXPECT_GT(gSpins[1], 15u * 2048u);
  // Slices alternate: the two counts differ by at most one slice.
  EXPECT_LE(std::max(gSpins[0], gSpins[1]) - std::min(gSpins[0], gSpins[1]), 2100u);
  EXPECT_EQ(gSpins[2], 0u);
  EXPECT_FALSE(sched->running());
}

// --- A thread whose entry returns -----------------------------------------

int gRuns;
// starterProgram reads the worker's id from here, so the test has to set it before the run loop
// starts.
int32_t gWorker;

void returningProgram(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ++gRuns;
  // A pc of 0 tells the dispatcher that the thread's entry has returned.
  ctx->pc = ctx->r[31].u32[0];  // jr ra, with ra = 0
}

// Starts the worker, waits a frame, three times; then stops the run.
void starterProgram(uint8_t* rdram, R5900Context* ctx, PS2Runtime* rt) {
  EeScheduler& s = schedulerOf(rt);
  // The round counter lives in guest register 16 because the wait below leaves this function. A
  // C++ local would be lost between rounds, while the saved context keeps the register.
  if (ctx->r[16].u32[0] == 3) {
    rt->requestStop();
    ctx->pc = kProgramBase + 0x100;
    return;
  }
  ee_context::setGpr32(*ctx, 16, ctx->r[16].u32[0] + 1);
  // The worker has the lower priority 10, so it gets to run while this thread waits for the frame.
  // By the next round it has returned and is dormant, which is what lets it be started again.
  startThread(s, gWorker);
  // Set before the wait, since a blocked thread does not come back to the statement after the
  // call. It is entered again at this pc and checks the counter first.
  ctx->pc = kProgramBase + 0x100;
  kernelWaitFrame(rt, rdram, ctx, 0);
}

// One worker is started three times, and a start after a return has to run its entry from the
// beginning again. The record stays in the thread table afterwards, dormant and under the same id.
TEST_F(SchedulerTest, AThreadThatReturnsBecomesDormantAndCanStartAgain) {
  gRuns = 0;
  sched->options().turbo = true;
  define(kProgramBase, returningProgram);
  define(kProgramBase + 0x100, starterProgram);
  startAt(kProgramBase + 0x100);
  gWorker = createThread(*sched, kProgramBase, 10);
  runLoop();

  EXPECT_EQ(gRuns, 3);
  ASSERT_NE(sched->findThread(gWorker), nullptr);
  EXPECT_EQ(sched->findThread(gWorker)->status, EeThreadStatus::Dormant);
  const EeSchedulerSnapshot snap = sched->snapshot();
  // Two rows, thread 1 and the worker: a returned thread is still listed.
  ASSERT_EQ(snap.threads.size(), 2u);
  EXPECT_EQ(snap.threads[1].id, gWorker);
  EXPECT_EQ(snap.threads[1].status, static_cast<uint8_t>(EeThreadStatus::Dormant));
}

// --- Timed events -----------------------------------------------------------

TEST_F(SchedulerTest, SameCycleEventsRunInKindWordSequenceOrder) {
  // All five events share one deadline and are queued in a mixed order, so the order in which they
  // run can come just from the sort.
  startAt(kProgramBase);
  // Thread 2 waits for a keyed wake, as an IOP round trip does.
  const int32_t keyed = createThread(*sched, kProgramBase, 3);
  EeThread& k = *sched->findThread(keyed);
  // The wait is written straight into the record, which spares the test from running a guest
  // program that blocks.
  k.status = EeThreadStatus::Wait;
  k.waitRequest.kind = SchedulerRequestKind::Keyed;
  k.waitRequest.alternative = SchedulerRequest::KeyWait{0x1234, 7};

  struct Seen {
    uint32_t tag;
    uint64_t frame;
    EeThreadStatus keyed;
  };
  std::vector<Seen> seen;
  auto wakeFn = [&](uint32_t key, uint32_t tag) {
    // Besides its tag, a wake function notes the frame count and the state of the waiting thread
    // at the moment it runs. Those two values show whether the vertical blank and the keyed wake
    // came earlier.
    sched->wakeFunctions[key] = [&, tag] { seen.push_back({tag, sched->frameCount(), sched->findThread(keyed)->status}); };
  };
  wakeFn(9, 90);
  wakeFn(3, 30);
  wakeFn(4, 31);
  const uint64_t at = 1000;
  // Keys 9, 4 and 3 are queued in this order but should run as 3, 4, 9, which gives the tags 30,
  // 31, 90.
  sched->scheduleEvent(at, 0, {SchedulerEventKind::WakeFunction, {}, 9, 0});
  sched->scheduleEvent(at, 0, {SchedulerEventKind::WakeWaiters, {}, 0x1234, 7});
  sched->scheduleEvent(at, 0, {SchedulerEventKind::WakeFunction, {}, 4, 0});
  sched->scheduleEvent(at, 0, {SchedulerEventKind::WakeFunction, {}, 3, 0});
  sched->scheduleEvent(at, 0, {SchedulerEventKind::VblankStart, {}, 0, 0});

  // One cycle before the deadline nothing may run.
  sched->advanceTime(static_cast<uint32_t>(at - 1));
  sched->processEvents();
  EXPECT_TRUE(seen.empty());
  sched->advanceTime(1);
  sched->processEvents();

  ASSERT_EQ(seen.size(), 3u);
  // VblankStart (kind 1), then WakeWaiters (4), then the wake functions by word.
  EXPECT_EQ(seen[0].tag, 30u);
  EXPECT_EQ(seen[1].tag, 31u);
  EXPECT_EQ(seen[2].tag, 90u);
  for (const Seen& s : seen) {
    // A frame count of 1 means the vertical blank had run before this function, and a ready thread
    // means the keyed wake had too.
    EXPECT_EQ(s.frame, 1u);
    EXPECT_EQ(s.keyed, EeThreadStatus::Ready);
  }
}

// One late call has to catch up on three vertical blanks. Each new deadline is derived from the
// previous deadline and not from the present time, so lateness does not add up.
TEST_F(SchedulerTest, ALateVerticalBlankKeepsItsPeriod) {
  const int64_t h0 = clock.now();
  startAt(kProgramBase);
  // Run three periods late, with host time far ahead as well.
  sched->advanceTime(static_cast<uint32_t>(3 * kP + 100));
  // One second ahead, so the host deadlines of the three frames have passed as well and the call
  // does not sleep.
  clock.set(h0 + 1000000000);
  sched->processEvents();
  EXPECT_EQ(sched->frameCount(), 3u);
  EXPECT_EQ(runtime->memory.gsPrivileged[PS2Memory::kVblankCount], 3u);

  std::vector<TimedEvent> left = sched->timedEvents();
  // Sorted here so that the checks by index do not depend on the order in which the scheduler
  // stores its events.
  std::sort(left.begin(), left.end(), [](const TimedEvent& a, const TimedEvent& b) { return a.cycleDeadline < b.cycleDeadline; });
  // The ends of frames 1 and 2 have already run. What remains is the end of frame 3 and the start
  // of frame 4.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].event.kind, SchedulerEventKind::VblankEnd);
  EXPECT_EQ(left[0].cycleDeadline, 3 * kP + ee::kVblankLengthCycles);
  EXPECT_EQ(left[0].hostDeadline, h0 + 3 * ee::kVblankPeriodNs + ee::kVblankLengthNs);
  // The end event carries the number of the frame it closes.
  EXPECT_EQ(left[0].event.value, 3u);
  EXPECT_EQ(left[1].event.kind, SchedulerEventKind::VblankStart);
  EXPECT_EQ(left[1].cycleDeadline, 4 * kP);
  EXPECT_EQ(left[1].hostDeadline, h0 + 4 * ee::kVblankPeriodNs);
}

// The cycle deadline of 500 has passed at cycle 600, but the host deadline lies 2 ms ahead. An
// event needs both to have passed before it runs.
TEST_F(SchedulerTest, AnEventWaitsForItsHostDeadlineToo) {
  const int64_t h0 = clock.now();
  startAt(kProgramBase);
  std::vector<int64_t> ranAt;
  // Stores the host time at which the event ran, so that an event run too early would show.
  sched->wakeFunctions[1] = [&] { ranAt.push_back(clock.now()); };
  sched->scheduleEvent(500, h0 + 2000000, {SchedulerEventKind::WakeFunction, {}, 1, 0});
  sched->advanceTime(600);
  sched->processEvents();
  // The game thread slept until the host deadline, then ran the event.
  ASSERT_EQ(ranAt.size(), 1u);
  EXPECT_EQ(ranAt[0], h0 + 2000000);
  EXPECT_EQ(clock.timedSleeps, 1);
}

// An external event has to run at once even while the scheduler sleeps for a timed one. The timed
// event must stay in the queue and run at a later call.
TEST_F(SchedulerTest, AnExternalEventEndsTheHostWaitWithoutLosingTheTimedEvent) {
  const int64_t h0 = clock.now();
  startAt(kProgramBase);
  std::vector<std::string> ran;
  sched->wakeFunctions[1] = [&] { ran.push_back("timed"); };
  sched->wakeFunctions[2] = [&] { ran.push_back("external"); };
  sched->scheduleEvent(500, h0 + 5000000, {SchedulerEventKind::WakeFunction, {}, 1, 0});
  // The first timed sleep is cut short by an external event.
  clock.onTimedSleep = [&] {
    clock.onTimedSleep = nullptr;
    // Just 1000 ns of the 5000000 have gone by, so the timed event is still not due when the sleep
    // ends.
    clock.set(h0 + 1000);
    EeScheduler::postExternalEvent({SchedulerEventKind::WakeFunction, {}, 2, 0});
  };
  sched->advanceTime(600);
  sched->processEvents();
  ASSERT_EQ(ran, std::vector<std::string>{"external"});
  // One of these two has to hold after the early return, since otherwise nothing would bring the
  // loop back to the event that is still queued.
  EXPECT_TRUE(sched->attention() || sched->nextDeadline() <= sched->cycles());
  sched->processEvents();
  EXPECT_EQ(ran, (std::vector<std::string>{"external", "timed"}));
}

// --- Frame waits, flags and the vertical blank's own steps -------------------

struct FrameWaitCase {
  // Vertical blanks that run before the wait begins.
  int framesBefore;
  // Handed to kernelWaitFrame. A negative value asks for the field parity in place of a fixed
  // result.
  int32_t result;
  // What the waiting thread finds in v0 after its wake.
  int64_t expected;
};

class FrameWaits : public SchedulerTest, public ::testing::WithParamInterface<FrameWaitCase> {};

// A thread that waits for a frame stays asleep until the last cycle before the next vertical blank
// and is ready one cycle later. With a negative result v0 gets the parity, which in these cases
// equals framesBefore modulo 2: 1 gives 1 and 2 gives 0.
TEST_P(FrameWaits, WakeAtTheNextVerticalBlankWithTheResultOrTheFieldParity) {
  const FrameWaitCase c = GetParam();
  startAt(kProgramBase);
  for (int i = 0; i < c.framesBefore; ++i) {
    sched->advanceTime(static_cast<uint32_t>(kP));
    sched->processEvents();
  }
  R5900Context& ctx = bindThread1();
  // Blocking leaves the kernel call by this exception, which takes control back to the dispatcher.
  EXPECT_THROW(kernelWaitFrame(runtime.get(), rdram, &ctx, c.result), EeDispatcherTransfer);
  EXPECT_EQ(sched->findThread(1)->status, EeThreadStatus::Wait);
  // Not woken before the next vertical blank.
  sched->advanceTime(static_cast<uint32_t>((c.framesBefore + 1) * kP - sched->cycles() - 1));
  sched->processEvents();
  EXPECT_EQ(sched->findThread(1)->status, EeThreadStatus::Wait);
  sched->advanceTime(1);
  sched->processEvents();
  EXPECT_EQ(sched->findThread(1)->status, EeThreadStatus::Ready);
  EXPECT_EQ(ctx.r[2].s64[0], c.expected);
  // The registers are 128 bits wide, and a result must not leave old bits in the upper half.
  EXPECT_EQ(ctx.r[2].u64[1], 0u);
}

INSTANTIATE_TEST_SUITE_P(Results, FrameWaits,
                         ::testing::Values(FrameWaitCase{0, -1, 0}, FrameWaitCase{1, -1, 1},
                                           FrameWaitCase{2, -5, 0}, FrameWaitCase{0, 7, 7},
                                           FrameWaitCase{1, 0, 0}));

// Two vertical blanks in a row: the first finds both addresses set, the second finds just a count
// address too close to the end of memory.
TEST_F(SchedulerTest, VerticalBlankWritesTheFlagWordsOnceCountsFramesAndFlipsTheField) {
  startAt(kProgramBase);
  sched->vblankFlagAddress = 0x80001000;  // KSEG0 form of 0x1000
  sched->frameCountAddress = 0x2000;
  // Starts the field bit at a known 0, so that the two flips below can be told apart.
  std::atomic_ref<uint64_t>(runtime->memory.gsPrivileged[PS2Memory::kCsr]).store(0);

  sched->advanceTime(static_cast<uint32_t>(kP));
  sched->processEvents();
  // The segment bits are dropped from 0x80001000, so the flag lands at physical 0x1000.
  EXPECT_EQ(peek32(0x1000), 1u);
  EXPECT_EQ(peek64(0x2000), 1u);
  // Both addresses are cleared once used; a program that wants the next vertical blank has to set
  // them again.
  EXPECT_EQ(sched->vblankFlagAddress, 0u);
  EXPECT_EQ(sched->frameCountAddress, 0u);
  EXPECT_EQ(runtime->memory.gsPrivileged[PS2Memory::kVblankCount], 1u);
  // Bit 13 of CSR is the field bit. It goes from 0 to 1 here and back to 0 at the second vertical
  // blank.
  EXPECT_EQ(runtime->memory.csr() & 0x2000, 0x2000u);

  // The pair serves one vertical blank only; addresses without room for the
  // value are skipped.
  poke32(0x1000, 0);
  // The count takes 8 bytes, but just 4 are left between this address and the end of the 32 MiB of
  // RAM at 0x2000000.
  sched->frameCountAddress = 0x1FFFFFC;
  sched->advanceTime(static_cast<uint32_t>(kP));
  sched->processEvents();
  EXPECT_EQ(peek32(0x1000), 0u);
  EXPECT_EQ(peek32(0x1FFFFFC), 0u);
  EXPECT_EQ(runtime->memory.gsPrivileged[PS2Memory::kVblankCount], 2u);
  EXPECT_EQ(runtime->memory.csr() & 0x2000, 0u);
}

uint32_t gCallbackArg;
// The tests that use it do not enter the run loop, so its body does not run there. It gives their
// handler addresses a function, since a handler without one is not queued.
void vblankCallback(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  gCallbackArg = ctx->r[4].u32[0];
  ctx->pc = ctx->r[31].u32[0];
}

// Checks what one vertical blank puts into the invocation queue and in which order: the callback,
// the handler for the start and, after the blank's length, the handler for the end.
TEST_F(SchedulerTest, VerticalBlankQueuesTheCallbackAndRaisesStartAndEnd) {
  startAt(kProgramBase);
  define(kProgramBase + 0x40, vblankCallback);
  sched->vblankCallbackPc = kProgramBase + 0x40;
  sched->vblankCallbackGp = 0x7000;
  define(kProgramBase + 0x80, vblankCallback);
  for (uint32_t cause : {ee::kIntcVblankStart, ee::kIntcVblankEnd}) {
    EeInterruptHandler h;
    h.id = sched->nextIntcHandlerId++;
    h.cause = static_cast<int32_t>(cause);
    h.handler = kProgramBase + 0x80;
    h.order = ++sched->intcTailOrder;
    sched->intcHandlers[h.id] = h;
  }
  sched->advanceTime(static_cast<uint32_t>(kP));
  sched->processEvents();
  ASSERT_EQ(sched->pendingInvocationCount(), 2u);
  const GuestInvocation& cb = sched->pendingInvocations()[0];
  EXPECT_EQ(cb.kind, GuestInvocationKind::VblankCallback);
  EXPECT_EQ(cb.context.pc, kProgramBase + 0x40);
  // The callback's first argument is the frame number, 1 for the first vertical blank.
  EXPECT_EQ(cb.context.r[4].u64[0], 1u);
  EXPECT_EQ(cb.context.r[28].u64[0], 0x7000u);
  // With ra at 0 a plain return sets pc to 0, which ends the invocation.
  EXPECT_EQ(cb.context.r[31].u64[0], 0u);
  const GuestInvocation& on = sched->pendingInvocations()[1];
  EXPECT_EQ(on.kind, GuestInvocationKind::InterruptHandler);
  EXPECT_EQ(on.context.r[4].u64[0], ee::kIntcVblankStart);

  sched->advanceTime(static_cast<uint32_t>(ee::kVblankLengthCycles));
  sched->processEvents();
  // Nothing takes invocations from the queue in this test, so the end handler is appended as the
  // third.
  ASSERT_EQ(sched->pendingInvocationCount(), 3u);
  EXPECT_EQ(sched->pendingInvocations()[2].context.r[4].u64[0], ee::kIntcVblankEnd);
}

// --- The idle wait and turbo -------------------------------------------------

// Waits for five vertical blanks, then stops the run.
void frameWaiterProgram(uint8_t* rdram, R5900Context* ctx, PS2Runtime* rt) {
  // The count of waits sits in a guest register, so it survives the wait, which leaves this
  // function and enters it again from the top.
  if (ctx->r[16].u32[0] == 5) {
    rt->requestStop();
    return;
  }
  ee_context::setGpr32(*ctx, 16, ctx->r[16].u32[0] + 1);
  ctx->pc = kProgramBase;
  kernelWaitFrame(rt, rdram, ctx, 1);
}

class IdleTurbo : public SchedulerTest, public ::testing::WithParamInterface<bool> {};

// Emulated time must come out the same with and without turbo. What differs is the host clock: it
// follows the five periods in one case and stands still in the other.
TEST_P(IdleTurbo, IdleWaitFollowsHostTimeOrJumpsUnderTurbo) {
  const bool turbo = GetParam();
  sched->options().turbo = turbo;
  const int64_t h0 = clock.now();
  define(kProgramBase, frameWaiterProgram);
  startAt(kProgramBase);
  runLoop();
  EXPECT_EQ(sched->frameCount(), 5u);
  // Five periods, and the one resumption charge after the last wake.
  EXPECT_EQ(sched->cycles(), 5 * kP + ee::kResumeChargeCycles);
  if (turbo) {
    EXPECT_EQ(clock.now(), h0);
    EXPECT_EQ(clock.timedSleeps, 0);
  } else {
    EXPECT_EQ(clock.now(), h0 + 5 * ee::kVblankPeriodNs);
    EXPECT_GT(clock.timedSleeps, 0);
  }
  // The next vertical blank is queued throughout, so the idle wait has a deadline and does not
  // need a sleep without an end.
  EXPECT_EQ(clock.untimedSleeps, 0);
}

INSTANTIATE_TEST_SUITE_P(Turbo, IdleTurbo, ::testing::Bool());

TEST_F(SchedulerTest, IdleWaitWithNothingTimedSleepsUntilAnExternalEvent) {
  // Not started: no timed event, no timer.
  bool ran = false;
  sched->wakeFunctions[5] = [&] { ran = true; };
  // A sleep without a deadline ends just through an external event, so the hook posts one from
  // inside it.
  clock.onUntimedSleep = [&] { EeScheduler::postExternalEvent({SchedulerEventKind::WakeFunction, {}, 5, 0}); };
  sched->idleWait();
  EXPECT_EQ(clock.untimedSleeps, 1);
  EXPECT_EQ(clock.timedSleeps, 0);
  EXPECT_EQ(sched->cycles(), 0u);
  // The idle wait returns when the event arrives but leaves running it to processEvents.
  EXPECT_FALSE(ran);
  sched->processEvents();
  EXPECT_TRUE(ran);
}

// The idle wait has to end at the nearest cause, and here the timer comes long before the first
// vertical blank. Jumping on to the blank would deliver the timer interrupt too late.
TEST_F(SchedulerTest, IdleWaitStopsEarlyAtAnEeTimerInterrupt) {
  const int64_t h0 = clock.now();
  startAt(kProgramBase);
  define(kProgramBase + 0x80, vblankCallback);
  EeInterruptHandler h;
  h.id = 1;
  h.cause = static_cast<int32_t>(ee::kIntcTimer0);
  h.handler = kProgramBase + 0x80;
  sched->intcHandlers[1] = h;
  // Timer 0 counts at the bus clock (half the EE clock) to a compare of 1000.
  runtime->memory.writeIORegister(0x10000020, 1000);
  // Bit 7 lets the timer count and bit 8 lets its compare raise an interrupt.
  runtime->memory.writeIORegister(0x10000010, (1u << 7) | (1u << 8));
  const uint64_t toTimer = runtime->memory.cyclesToNextTimerEvent();
  // A compare of 1000 at half the EE clock is reached after 2000 EE cycles.
  ASSERT_EQ(toTimer, 2000u);

  sched->idleWait();
  EXPECT_EQ(sched->cycles(), toTimer);
  // The host time for the timer is counted back from the vertical blank's host deadline by the
  // cycles still missing. Rounding that part up puts the result at or before the exact moment.
  EXPECT_EQ(clock.now(), h0 + ee::kVblankPeriodNs - ee::cyclesToNsCeil(kP - toTimer));
  sched->processEvents();
  ASSERT_EQ(sched->pendingInvocationCount(), 1u);
  EXPECT_EQ(sched->pendingInvocations()[0].context.r[4].u64[0], ee::kIntcTimer0);
  EXPECT_EQ(sched->frameCount(), 0u);
}

// --- GS interrupts ----------------------------------------------------------

class GsInterrupts : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    startAt(kProgramBase);
    define(kProgramBase + 0x80, vblankCallback);
    EeInterruptHandler h;
    h.id = 1;
    h.cause = static_cast<int32_t>(ee::kIntcGs);
    h.handler = kProgramBase + 0x80;
    sched->intcHandlers[1] = h;
    runtime->memory.gsPrivileged[PS2Memory::kImr] = 0;
  }
  // Sets bit 1 of CSR, the finish bit, with an atomic or that leaves the other bits alone.
  void setFinish() { std::atomic_ref<uint64_t>(runtime->memory.gsPrivileged[PS2Memory::kCsr]).fetch_or(2); }
};

// The finish bit stays set in CSR after its delivery. Delivery goes by the change from 0 to 1, so
// further charges with the same bit must not queue the handler again.
TEST_F(GsInterrupts, AFinishBitIsDeliveredOnceAtItsEdge) {
  setFinish();
  EXPECT_TRUE(sched->shouldYield(8));  // the charge notices the undelivered bit
  sched->processEvents();
  EXPECT_EQ(sched->pendingInvocationCount(), 1u);
  EXPECT_FALSE(sched->shouldYield(8));
  sched->processEvents();
  EXPECT_EQ(sched->pendingInvocationCount(), 1u);
}

TEST_F(GsInterrupts, AMaskedFinishIsNotDelivered) {
  runtime->memory.gsPrivileged[PS2Memory::kImr] = 0x200;  // FINISHMSK
  setFinish();
  EXPECT_FALSE(sched->shouldYield(8));
  sched->processEvents();
  EXPECT_EQ(sched->pendingInvocationCount(), 0u);
}

// With a delay set, a posted finish is not looked at until 1000 emulated cycles later. At that
// point the scheduler first waits for the GS and then reads the bit.
TEST_F(GsInterrupts, ADelayedFinishChecksTheGsAfterTheDelayInEmulatedTime) {
  sched->options().gsFinishDelayCycles = 1000;
  dmaPeers().waitIdleWaits = true;
  dmaPeers().onWaitIdle = [this](EeWaitSite site) {
    // Plays a GS that finishes during this wait. If CSR were read before the wait, no interrupt
    // would be queued.
    if (site == EeWaitSite::InterruptDue) setFinish();
  };
  postGsFinishEvent();
  EXPECT_TRUE(sched->attention());
  // The first call takes in the posted event and starts the delay at the present cycle, so nothing
  // is due yet.
  sched->processEvents();
  EXPECT_EQ(dmaPeers().count(PeerEvent::WaitIdle), 0u);
  sched->advanceTime(999);
  sched->processEvents();
  EXPECT_EQ(dmaPeers().count(PeerEvent::WaitIdle), 0u);
  sched->advanceTime(1);
  sched->processEvents();
  ASSERT_EQ(dmaPeers().count(PeerEvent::WaitIdle), 1u);
  EXPECT_EQ(dmaPeers().only(PeerEvent::WaitIdle)[0].arg, static_cast<int32_t>(EeWaitSite::InterruptDue));
  EXPECT_EQ(sched->pendingInvocationCount(), 1u);
}

// Without lag the vertical blank waits until the GS is idle. With a lag of 2 frames it posts a
// copy of the display registers and waits just for older frames to be applied.
TEST_F(GsInterrupts, VerticalBlankWaitsForTheGsOrPostsTheLagSnapshot) {
  sched->advanceTime(static_cast<uint32_t>(kP));
  sched->processEvents();
  ASSERT_EQ(dmaPeers().count(PeerEvent::WaitIdle), 1u);
  EXPECT_EQ(dmaPeers().only(PeerEvent::WaitIdle)[0].arg, static_cast<int32_t>(EeWaitSite::Vblank));

  // Drops the wait recorded above, so that the counts below cover the lag case alone.
  dmaPeers().events.clear();
  dmaPeers().lagFrames = 2;
  runtime->memory.gsPrivileged[PS2Memory::kDispfb2] = 0xABC;
  for (int i = 0; i < 2; ++i) {
    sched->advanceTime(static_cast<uint32_t>(kP));
    sched->processEvents();
  }
  // Frames 2 and 3 are posted; the wait starts once a frame exceeds the lag.
  ASSERT_EQ(dmaPeers().count(PeerEvent::PostDisplaySnapshot), 2u);
  EXPECT_EQ(dmaPeers().only(PeerEvent::PostDisplaySnapshot)[1].arg, 3);
  EXPECT_EQ(dmaPeers().lastSnapshot.dispfb2, 0xABCu);
  ASSERT_EQ(dmaPeers().count(PeerEvent::WaitAppliedSnapshot), 1u);
  // Frame 3 less the lag of 2 is frame 1. Frame 2 less 2 would be 0, so the first of the two
  // frames did not wait.
  EXPECT_EQ(dmaPeers().only(PeerEvent::WaitAppliedSnapshot)[0].arg, 1);
  EXPECT_EQ(dmaPeers().count(PeerEvent::WaitIdle), 0u);
}

// --- Holding, pacing, probe, crash test ---------------------------------------

class Holding : public SchedulerTest, public ::testing::WithParamInterface<bool> {};

// While the menu is open the vertical blank pauses over and over. The time held is then added to
// the host deadlines, so the game does not rush to catch up after the menu closes.
TEST_P(Holding, AnOpenMenuHoldsTheGameAndShiftsHostDeadlines) {
  const bool turbo = GetParam();
  sched->options().turbo = turbo;
  startAt(kProgramBase);
  zant::host::menuOpen = true;
  clock.onPause = [&] {
    // The third pause closes the menu and so ends the hold.
    if (clock.pauses == 3) zant::host::menuOpen = false;
  };
  const int64_t before = sched->timedEvents()[0].hostDeadline;
  sched->advanceTime(static_cast<uint32_t>(kP));
  sched->processEvents();
  EXPECT_EQ(sched->frameCount(), 1u);
  EXPECT_EQ(clock.pauses, 3);
  for (const TimedEvent& e : sched->timedEvents()) {
    const int64_t plain = e.event.kind == SchedulerEventKind::VblankStart ? before + ee::kVblankPeriodNs
                                                                           : before + ee::kVblankLengthNs;
    // Under turbo both deadlines read 1, however long the hold lasted. Otherwise they move by
    // three pauses of 2 ms, which is 6 ms.
    if (turbo)
      EXPECT_EQ(e.hostDeadline, 1);
    else
      EXPECT_EQ(e.hostDeadline, plain + 3 * 2000000);
  }
}

INSTANTIATE_TEST_SUITE_P(Turbo, Holding, ::testing::Bool());

// A granted frame passes the open menu without a pause and uses up one grant. Once the grants are
// gone, a stop request has to get through as well, or the program could not end while the menu is
// open.
TEST_F(SchedulerTest, GrantedFramesRunUnderTheOpenMenuAndStopHolds) {
  startAt(kProgramBase);
  zant::host::menuOpen = true;
  zant::host::menuGrantFrames = 2;
  for (int i = 0; i < 2; ++i) {
    sched->advanceTime(static_cast<uint32_t>(kP));
    sched->processEvents();
  }
  EXPECT_EQ(clock.pauses, 0);
  EXPECT_EQ(zant::host::menuGrantFrames.load(), 0);
  // A stop request ends a hold at once.
  runtime->stopRequested = true;
  sched->advanceTime(static_cast<uint32_t>(kP));
  sched->processEvents();
  EXPECT_EQ(clock.pauses, 0);
  EXPECT_EQ(sched->frameCount(), 3u);
}

// Near a frame that is to be dumped, the game must not run ahead of the thread that presents
// frames. This checks where the pacing begins, that it ends when the other side catches up, and
// that it gives up in the end.
TEST_F(SchedulerTest, FrameDumpPacingWaitsForTheMainThreadOrGivesUp) {
  std::atomic<uint64_t> dumped{0}, presented{0};
  ee::FramePacing pacing;
  pacing.dumps.directory = "dumps";
  pacing.dumps.everyFrames = 30;
  pacing.dumpedFrames = &dumped;
  pacing.presentedFrames = &presented;
  sched->setFramePacing(pacing);
  sched->options().turbo = true;
  startAt(kProgramBase);

  // Frames 1 to 9 lie more than 20 frames before the first dump: no pacing.
  presented = 0;
  for (int i = 0; i < 9; ++i) {
    sched->advanceTime(static_cast<uint32_t>(kP));
    sched->processEvents();
  }
  EXPECT_EQ(clock.pauses, 0);
  // Frame 10 is within 20 of frame 30: it waits for frame 10 to be presented.
  clock.onPause = [&] {
    // The fourth poll finds frame 10 presented, so the wait ends there.
    if (clock.pauses == 4) presented = 10;
  };
  sched->advanceTime(static_cast<uint32_t>(kP));
  sched->processEvents();
  EXPECT_EQ(clock.pauses, 4);
  EXPECT_EQ(dmaPeers().only(PeerEvent::WaitIdle).back().arg, static_cast<int32_t>(EeWaitSite::Elsewhere));

  // A main thread that never catches up: 3 s of 200 us polls, then on.
  clock.onPause = nullptr;
  // Counts from zero again, since the next check expects the polls of one wait alone.
  clock.pauses = 0;
  sched->advanceTime(static_cast<uint32_t>(kP));
  sched->processEvents();
  // 3 s divided by 200 us is 15000 polls. The frame still counts afterwards, so a stuck main
  // thread slows the game but does not stop it.
  EXPECT_EQ(clock.pauses, 15000);
  EXPECT_EQ(sched->frameCount(), 11u);
}

TEST(FramePacingRule, DumpFramesAndTheTwentyFramesBeforeThem) {
  ee::FramePacing p;
  p.dumps.directory = "dumps";
  p.dumps.frames = {100, 500};
  EXPECT_TRUE(p.isDumpFrame(100));
  EXPECT_FALSE(p.isDumpFrame(99));
  // The range includes its far end: 100 - 20 = 80 is in and 79 is out.
  EXPECT_TRUE(p.dumpAhead(80));
  EXPECT_FALSE(p.dumpAhead(79));
  // Frame 100 is past, and the next dump at 500 does not count before 480.
  EXPECT_FALSE(p.dumpAhead(101));
  EXPECT_TRUE(p.dumpAhead(480));
  p.dumps.everyFrames = 60;
  EXPECT_TRUE(p.isDumpFrame(120));
  // The next multiple of 60 after 40 is 60, exactly 20 frames ahead.
  EXPECT_TRUE(p.dumpAhead(40));
  EXPECT_FALSE(p.dumpAhead(39));
  // A dump frame counts as being ahead of itself.
  EXPECT_TRUE(p.dumpAhead(60));
  // 0 is a multiple of 60 too, but no dump is taken at frame 0.
  EXPECT_FALSE(p.isDumpFrame(0));
  // Without a dump folder (ZANT_EXIT_AT alone lists its frame) nothing is a
  // dump frame, so the scheduler never waits for a dump that cannot come.
  p.dumps.directory.clear();
  EXPECT_FALSE(p.isDumpFrame(100));
  EXPECT_FALSE(p.isDumpFrame(120));
}

// The probe is set up at frame 2 and left alone from then on. A second arming would print the line
// again and reset the remaining count.
TEST_F(SchedulerTest, TheProbeIsArmedOnceAtItsStartFrame) {
  GsProbeSettings probe;
  probe.enabled = true;
  probe.x = 12;
  probe.y = 34;
  probe.startFrame = 2;
  probe.count = 5;
  sched->setProbeSettings(&probe);
  startAt(kProgramBase);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    sched->advanceTime(static_cast<uint32_t>(kP));
    sched->processEvents();
    // Lowered by hand after frame 2. If frame 3 armed the probe again, the count would be back at
    // 5 and not at 1.
    if (i == 1) probe.remaining = 1;  // the GS side counts it down
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[probe] pixel (12, 34) from tick 2\n");
  EXPECT_TRUE(probe.armed);
  EXPECT_EQ(probe.remaining.load(), 1);
}

// A type of its own, so that the catch below takes nothing but the planned crash.
struct CrashTest : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Throws where a real crash function would end the process, which gives control back to the test.
void crashOnPurposeDouble(const char* text) { throw CrashTest(text); }

// The program would stop by itself at frame 5, so ending at frame 2 shows that the crash came from
// the frame count. An exception out of the run loop must also leave no trace of a running guest.
TEST_F(SchedulerTest, TheCrashTestFiresWhenTheFrameIsReached) {
  sched->options().turbo = true;
  sched->options().crashFrame = 2;
  sched->options().crashText = "abort";
  sched->setCrashFunction(crashOnPurposeDouble);
  define(kProgramBase, frameWaiterProgram);
  startAt(kProgramBase);
  try {
    runLoop();
    FAIL() << "the run loop did not crash";
  } catch (const CrashTest& e) {
    EXPECT_STREQ(e.what(), "abort");
  }
  EXPECT_EQ(sched->frameCount(), 2u);
  EXPECT_FALSE(sched->running());
  EXPECT_FALSE(sched->inGuestCode());
  // The published context must be withdrawn while unwinding, because the crash report line reads
  // through this pointer.
  EXPECT_EQ(EeScheduler::publishedGuestContext(), nullptr);
}

}  // namespace
}  // namespace zant::test

namespace zant::test {
namespace {

struct IopClockDouble {
  uint64_t cycles = 0;
  int calls = 0;
};

// The scheduler hands back the pointer given to setIopClock unchanged, so the callback can cast it
// to its own type.
void iopAdvance(void* iop, uint64_t eeCycles) {
  auto* d = static_cast<IopClockDouble*>(iop);
  d->cycles += eeCycles;
  ++d->calls;
}

// The three charges below add up to 32 + 1 + 1000 = 1033, for the IOP and the EE alike.
TEST_F(SchedulerTest, EveryChargeAdvancesTheIopButNotUnderANativeBudget) {
  IopClockDouble iop;
  sched->setIopClock(iopAdvance, &iop);
  startAt(kProgramBase);
  sched->shouldYield(32);
  sched->shouldYield(0);  // a charge of 0 counts as 1
  sched->advanceTime(1000);
  EXPECT_EQ(iop.cycles, 1033u);
  EXPECT_EQ(iop.calls, 3);
  EXPECT_EQ(sched->cycles(), 1033u);
  NativeCycleBudget budget;
  // While this pointer is set, a charge goes to the budget, and neither processor's time moves.
  nativeCycleBudget = &budget;
  sched->shouldYield(500);
  nativeCycleBudget = nullptr;
  EXPECT_EQ(iop.cycles, 1033u);
  // The idle wait moves the IOP with the EE up to the next event.
  sched->options().turbo = true;
  sched->idleWait();
  // The idle wait adds the rest of the period to the 1033 already charged, so the total is exactly
  // one period.
  EXPECT_EQ(iop.cycles, ee::kVblankPeriodCycles);
}

}  // namespace
}  // namespace zant::test

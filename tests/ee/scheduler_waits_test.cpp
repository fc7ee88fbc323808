// Waits, wakes, preemption, semaphores, the IOP round trip, invocations with
// their stacks, interrupt delivery and the native-replacement budget.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/crash.h"
#include "tests/support/scheduler_fixture.h"

namespace zant::test {
namespace {

// The guest programs write their steps here and the tests compare the order. It outlives a single
// test, so a test that reads it clears it first.
std::vector<std::string> gLog;
int32_t gSemA, gSemB;
int gRounds;

// --- Semaphore ping-pong ----------------------------------------------------

constexpr uint32_t kPinger = kProgramBase;
constexpr uint32_t kPonger = kProgramBase + 0x100;

// Signals A, waits for B, gRounds times; then stops the run.
void pinger(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // A kernel call may leave this function and resume the thread later at the saved pc. The switch
  // leads such an entry to the point after the call, since C++ cannot resume in the middle of a
  // function.
  switch (c->pc) {
    case kPinger + 4: goto afterSignal;
    case kPinger + 8: goto afterWait;
    default: break;
  }
top:
  gLog.push_back("ping");
  // The resume address has to be stored before the call. Otherwise a thread that is switched away
  // inside the signal would start over and signal twice.
  c->pc = kPinger + 4;
  // If no switch is needed the call returns normally and control falls through to the label, so
  // both ways meet there.
  kernelSignalSemaphore(rt, rdram, c, gSemA);
afterSignal:
  gLog.push_back("ping signalled");
  c->pc = kPinger + 8;
  kernelWaitSemaphore(rt, rdram, c, gSemB);
afterWait:
  // Ending before the next signal leaves exactly three pings and three pongs in the log.
  if (++gRounds == 3) {
    rt->requestStop();
    return;
  }
  goto top;
}

// Waits for A, signals B, for ever.
void ponger(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // Resumes after whichever call the thread was in, in the same manner as the pinger.
  if (c->pc == kPonger + 8) goto afterSignal;
  if (c->pc == kPonger + 4) goto afterWait;
top:
  c->pc = kPonger + 4;
  kernelWaitSemaphore(rt, rdram, c, gSemA);
afterWait:
  gLog.push_back("pong");
  c->pc = kPonger + 8;
  kernelSignalSemaphore(rt, rdram, c, gSemB);
afterSignal:
  goto top;
}

struct PingPongCase {
  int32_t pongPriority;  // the pinger has priority 5
  // The log's first entries. Their order shows where the first switch took place.
  std::vector<std::string> firstRound;
  // The ponger's state when the pinger stops the run, which shows whether it was blocked or
  // preempted.
  EeThreadStatus pongAtTheEnd;
};

class PingPong : public SchedulerTest, public ::testing::WithParamInterface<PingPongCase> {};

// Both programs are the same in all cases, and just the ponger's priority changes. With 1 it waits
// for A first and cuts in on the signal; with 9 it runs when the pinger blocks.
TEST_P(PingPong, ThreadsBlockAndWakeAndAHigherPriorityRunsAtOnce) {
  const PingPongCase& pc = GetParam();
  gLog.clear();
  gRounds = 0;
  // The dispatcher finds a function by its pc, so the resume points have to be registered along
  // with the entry.
  define(kPinger, pinger, {kPinger + 4, kPinger + 8});
  define(kPonger, ponger, {kPonger + 4, kPonger + 8});
  define(kProgramBase + 0x200, [](uint8_t*, R5900Context* c, PS2Runtime*) { c->pc = 0; });
  startAt(kProgramBase + 0x200);  // thread 1 ends at once
  // Both semaphores start empty, so a thread passes its wait just after the other one has
  // signalled.
  gSemA = createSemaphore(*sched, 0, 1);
  gSemB = createSemaphore(*sched, 0, 1);
  const int32_t ping = createThread(*sched, kPinger, 5);
  const int32_t pong = createThread(*sched, kPonger, pc.pongPriority);
  startThread(*sched, ping);
  startThread(*sched, pong);
  runLoop();

  EXPECT_EQ(gRounds, 3);
  ASSERT_GE(gLog.size(), pc.firstRound.size());
  EXPECT_EQ(std::vector<std::string>(gLog.begin(), gLog.begin() + pc.firstRound.size()), pc.firstRound);
  EXPECT_EQ(std::count(gLog.begin(), gLog.end(), "pong"), 3);
  // At priority 9 the ponger's own signal wakes the pinger, which cuts in at once and ends the
  // run. The ponger is then still ready, and has not reached its next wait.
  EXPECT_EQ(sched->findThread(pong)->status, pc.pongAtTheEnd);
  if (pc.pongAtTheEnd != EeThreadStatus::Wait) return;
  // The ponger waits for A again; the pinger ended the run.
  const EeSchedulerSnapshot snap = sched->snapshot();
  const auto row = std::find_if(snap.threads.begin(), snap.threads.end(), [&](const EeThreadRow& r) { return r.id == pong; });
  ASSERT_NE(row, snap.threads.end());
  EXPECT_EQ(row->waitKind, static_cast<uint8_t>(SchedulerRequestKind::Semaphore));
  EXPECT_EQ(row->waitId, gSemA);
}

INSTANTIATE_TEST_SUITE_P(
    Priorities, PingPong,
    ::testing::Values(
        // Higher priority (lower number): the signal switches to the ponger at once.
        PingPongCase{1, {"ping", "pong", "ping signalled"}, EeThreadStatus::Wait},
        // Equal priority: the pinger goes on until it waits.
        PingPongCase{5, {"ping", "ping signalled", "pong"}, EeThreadStatus::Wait},
        // Lower priority: the same, and the ponger's signal hands over at once.
        PingPongCase{9, {"ping", "ping signalled", "pong"}, EeThreadStatus::Ready}));

// --- Waking one thread ----------------------------------------------------

TEST_F(SchedulerTest, WakingASuspendedThreadLeavesItSuspendedWithItsResult) {
  startAt(kProgramBase);
  const int32_t id = createThread(*sched, kProgramBase, 3);
  EeThread& t = *sched->findThread(id);
  // The thread is both waiting and suspended. A wake ends the wait half and leaves the other half
  // to a resume.
  t.status = EeThreadStatus::WaitSuspended;
  t.suspendCount = 1;
  t.waitRequest.kind = SchedulerRequestKind::Sleep;
  // Dirties the upper half of v0, so that the check below can see the result clear it.
  t.context.r[2].u64[1] = 0xFFFF;
  sched->wakeThread(t, -7, false);
  EXPECT_EQ(t.status, EeThreadStatus::Suspended);
  EXPECT_EQ(t.context.r[2].s64[0], -7);
  EXPECT_EQ(t.context.r[2].u64[1], 0u);
  EXPECT_EQ(t.waitRequest.kind, SchedulerRequestKind::None);
  // A suspended thread must not be in a ready queue, or the dispatcher could run it before its
  // resume.
  for (const auto& q : sched->readyQueues) EXPECT_EQ(std::count(q.begin(), q.end(), id), 0);
}

// The wake stores its result in v0, and the completion runs later, when the thread is dispatched.
// It sees that result and may change it: the wake gives 1, the completion adds 100, and the
// program reads 101.
TEST_F(SchedulerTest, TheCompletionRunsOnceOnTheResumedContextAndMayRewriteTheResult) {
  int runs = 0;
  define(kProgramBase, [](uint8_t*, R5900Context* c, PS2Runtime* rt) {
    gLog.push_back("v0=" + std::to_string(c->r[2].s64[0]));
    rt->requestStop();
  });
  gLog.clear();
  startAt(kProgramBase);
  R5900Context& ctx = bindThread1();
  SchedulerRequest r;
  r.kind = SchedulerRequestKind::Keyed;
  r.alternative = SchedulerRequest::KeyWait{5, 6};
  r.completion = [&runs](R5900Context& c) {
    ++runs;
    c.r[2].s64[0] += 100;
  };
  // A block ends in this exception, and afterwards there is no current thread.
  EXPECT_THROW(sched->blockCurrent(std::move(r)), EeDispatcherTransfer);
  EXPECT_EQ(sched->currentThreadId(), 0);
  sched->wakeWaiters(5, 7, 1);  // another value: nobody
  EXPECT_EQ(sched->findThread(1)->status, EeThreadStatus::Wait);
  // Key and value have to match both. The wake makes the thread ready, but its completion still
  // waits for the dispatch.
  sched->wakeWaiters(5, 6, 1);
  EXPECT_EQ(sched->findThread(1)->status, EeThreadStatus::Ready);
  runLoop();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(gLog, std::vector<std::string>{"v0=101"});
  (void)ctx;
}

// Key and value pick the waiters, and one call wakes all that match. The middle thread uses the
// library form of the wait to show that both forms answer to the same wake.
TEST_F(SchedulerTest, KeyedWaitersWakeTogetherInIdOrder) {
  startAt(kProgramBase);
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    const int32_t id = createThread(*sched, kProgramBase, 7);
    EeThread& t = *sched->findThread(id);
    t.status = EeThreadStatus::Wait;
    t.waitRequest.kind = i == 1 ? SchedulerRequestKind::KeyedLibrary : SchedulerRequestKind::Keyed;
    // The third thread waits for value 9 under the same key, so the wake for value 4 passes it by.
    t.waitRequest.alternative = SchedulerRequest::KeyWait{1, i == 2 ? 9u : 4u};
    ids.push_back(id);
  }
  sched->wakeWaiters(1, 4, 0);
  // The queue order follows the thread ids, so the result does not depend on which thread began to
  // wait first.
  EXPECT_EQ(sched->readyQueues[7], (std::deque<int32_t>{ids[0], ids[1]}));
  EXPECT_EQ(sched->findThread(ids[2])->status, EeThreadStatus::Wait);
}

// Only a strictly higher priority preempts; the interrupt form only asks for
// the switch.
struct PreemptCase {
  int32_t waiterPriority;  // the running thread has priority 10
  // True for the signal as an interrupt handler makes it, where the switch has to wait.
  bool interruptForm;
  bool switches;
};

class Preemption : public SchedulerTest, public ::testing::WithParamInterface<PreemptCase> {};

// A signal wakes a thread that waits on a semaphore, and its priority against 10 decides what
// follows. 2 and 9 switch, while 10 and 11 stay queued until the running thread gives way.
TEST_P(Preemption, AWokenHigherPriorityThreadSwitchesAtOnceOrAtTheNextCharge) {
  const PreemptCase c = GetParam();
  startAt(kProgramBase);
  bindThread1();
  sched->findThread(1)->currentPriority = 10;
  const int32_t sem = createSemaphore(*sched, 0, 1);
  const int32_t waiter = createThread(*sched, kProgramBase, c.waiterPriority);
  EeThread& w = *sched->findThread(waiter);
  w.status = EeThreadStatus::Wait;
  w.waitRequest.kind = SchedulerRequestKind::Semaphore;
  w.waitRequest.alternative = SchedulerRequest::SemaphoreWait{sem};
  // Entered by hand, because the thread did not block through the kernel. The signal takes its
  // thread from this list.
  sched->semaphores.at(sem).waiters.push_back(waiter);

  EXPECT_EQ(sched->signalSemaphore(sem, c.interruptForm), sem);
  // With a waiter present the signal goes straight to it. The count stays 0, so no other thread
  // can take the semaphore first.
  EXPECT_EQ(sched->semaphores.at(sem).count, 0);  // handed over
  EXPECT_EQ(w.context.r[2].s64[0], sem);
  EXPECT_EQ(sched->readyQueues[c.waiterPriority].back(), waiter);
  EXPECT_EQ(sched->switchRequested(), c.switches);
  if (!c.switches) {
    // Without a request this call returns and thread 1 goes on.
    sched->yieldIfRequested(false);
    EXPECT_EQ(sched->currentThreadId(), 1);
    EXPECT_FALSE(sched->attention());
    return;
  }
  if (!c.interruptForm) {
    EXPECT_FALSE(sched->attention());
    // The normal form switches inside the kernel call, so it leaves by the exception.
    EXPECT_THROW(sched->yieldIfRequested(false), EeDispatcherTransfer);
  } else {
    // The interrupt form returns to the caller and just raises attention. The next charge then
    // answers true, and processEvents makes the switch.
    sched->yieldIfRequested(true);
    EXPECT_EQ(sched->currentThreadId(), 1);
    EXPECT_TRUE(sched->attention());
    EXPECT_TRUE(sched->shouldYield(1));
    sched->processEvents();
  }
  EXPECT_EQ(sched->currentThreadId(), 0);
  // Preempted, not rotated: the front of its queue.
  EXPECT_EQ(sched->readyQueues[10].front(), 1);
}

// Equal priority does not preempt on a wake, although it does take over at a slice end.
INSTANTIATE_TEST_SUITE_P(Forms, Preemption,
                         ::testing::Values(PreemptCase{2, false, true}, PreemptCase{2, true, true},
                                           PreemptCase{9, false, true}, PreemptCase{10, false, false},
                                           PreemptCase{10, true, false}, PreemptCase{11, false, false}));

// An interrupt handler that wakes a higher-priority thread runs on to its end
// before the switch.
constexpr uint32_t kWaiter = kProgramBase;
constexpr uint32_t kHandler = kProgramBase + 0x100;
constexpr uint32_t kSpinner = kProgramBase + 0x200;

// Emulated cycles at the handler's signal and at the waiter's first step afterwards. Their
// difference shows how long the switch was put off.
uint64_t gSignalCycle, gWakeCycle;

void semaphoreWaiter(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // This entry is reached after the semaphore was granted, so it marks the wake.
  if (c->pc == kWaiter + 4) {
    gLog.push_back("waiter woke");
    gWakeCycle = schedulerOf(rt).cycles();
    rt->requestStop();
    return;
  }
  c->pc = kWaiter + 4;
  kernelWaitSemaphore(rt, rdram, c, gSemA);
}

// Signals A, then spins for ever.
void signallingHandler(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // The handler is entered at +4 and spins with pc at +8. A handler that is resumed after a yield
  // therefore does not signal a second time.
  if (c->pc == kHandler + 4) {
    gLog.push_back("handler signals");
    kernelSignalSemaphore(rt, rdram, c, gSemA);
    gSignalCycle = schedulerOf(rt).cycles();
    gLog.push_back("handler spins");
  }
  for (;;) {
    c->pc = kHandler + 8;
    if (ps2_runtime::checkYield(rt, 32)) return;
  }
}

void quietSpinner(uint8_t*, R5900Context* c, PS2Runtime* rt) {
  for (;;) {
    c->pc = kSpinner;
    if (ps2_runtime::checkYield(rt, 32)) return;
  }
}

// Thread 1 waits, a thread of priority 20 spins, and an interrupt runs its handler on top of the
// spinner. The handler's signal must return to the handler, even though thread 1 could run at
// once.
TEST_F(SchedulerTest, NoSwitchFromTheInterruptForm) {
  gLog.clear();
  define(kWaiter, semaphoreWaiter, {kWaiter + 4});
  define(kHandler, signallingHandler, {kHandler + 4, kHandler + 8});
  define(kSpinner, quietSpinner);
  startAt(kWaiter);
  gSemA = createSemaphore(*sched, 0, 1);
  const int32_t spinner = createThread(*sched, kSpinner, 20);
  startThread(*sched, spinner);
  EeInterruptHandler h;
  h.id = 1;
  h.cause = 7;
  h.handler = kHandler + 4;
  sched->intcHandlers[1] = h;
  // Raised once thread 1 waits and the spinner runs.
  sched->wakeFunctions[1] = [this] { sched->raiseInterrupt(kInterruptControllerIntc, 7); };
  sched->scheduleEvent(1000, 0, {SchedulerEventKind::WakeFunction, {}, 1, 0});
  runLoop();
  // The handler goes on after its signal; the switch follows at its next
  // charge of cycles, long before its slice ends.
  EXPECT_EQ(gLog, (std::vector<std::string>{"handler signals", "handler spins", "waiter woke"}));
  // The spin loops charge 32 cycles a turn, so the limit of 64 allows two turns.
  EXPECT_LE(gWakeCycle - gSignalCycle, 64u);
  // The handler ran on the spinner, which keeps it until it resumes.
  EXPECT_EQ(sched->findThread(spinner)->invocations.size(), 1u);
}

// --- Semaphore signal and thread ends -----------------------------------------

TEST_F(SchedulerTest, SignallingCountsUpToTheMaximumAndReportsUnknownIds) {
  startAt(kProgramBase);
  // One unit is taken of the two allowed, so one signal fits and the next does not.
  const int32_t sem = createSemaphore(*sched, 1, 2);
  EXPECT_EQ(sched->signalSemaphore(sem, false), sem);
  EXPECT_EQ(sched->semaphores.at(sem).count, 2);
  // A signal beyond the maximum is refused with an error, and the count stays at 2.
  EXPECT_EQ(sched->signalSemaphore(sem, false), ee::kErrorSemaphoreOverflow);
  EXPECT_EQ(sched->semaphores.at(sem).count, 2);
  EXPECT_EQ(sched->signalSemaphore(sem + 40, false), ee::kErrorUnknownSemaphore);
  const EeSchedulerSnapshot snap = sched->snapshot();
  ASSERT_EQ(snap.semaphores.size(), 1u);
  EXPECT_EQ(snap.semaphores[0].count, 2);
  EXPECT_EQ(snap.semaphores[0].maxCount, 2);
}

// Ending a wait from outside, unlike a wake, must not run the completion, because the thing it
// waited for did not happen.
TEST_F(SchedulerTest, ReleasingAWaitDetachesTheThreadAndDropsItsCompletion) {
  startAt(kProgramBase);
  const int32_t sem = createSemaphore(*sched, 0, 1);
  const int32_t id = createThread(*sched, kProgramBase, 3);
  EeThread& t = *sched->findThread(id);
  t.status = EeThreadStatus::Wait;
  t.waitRequest.kind = SchedulerRequestKind::Semaphore;
  t.waitRequest.alternative = SchedulerRequest::SemaphoreWait{sem};
  bool ran = false;
  t.waitRequest.completion = [&ran](R5900Context&) { ran = true; };
  // The id is listed twice here, around another id, to show that one release takes out just the
  // first entry.
  sched->semaphores.at(sem).waiters = {id, 99, id};
  sched->releaseWait(t);
  EXPECT_EQ(sched->semaphores.at(sem).waiters, (std::deque<int32_t>{99, id}));
  EXPECT_EQ(t.waitRequest.kind, SchedulerRequestKind::None);
  EXPECT_FALSE(t.waitRequest.completion);
  EXPECT_FALSE(ran);
}

struct ExitCase {
  // Thread 1 is a case of its own: its record stays even when it is deleted.
  int32_t thread;  // 1 or a created one
  // Whether the stack block belongs to the thread and is to be freed along with it.
  bool ownsStack;
  bool remove;
  bool expectRemoved;
  bool expectFreed;
};

class Exits : public SchedulerTest, public ::testing::WithParamInterface<ExitCase> {};

uint32_t gExitDelete;
void exitingProgram(uint8_t*, R5900Context*, PS2Runtime* rt) { schedulerOf(rt).exitCurrentThread(gExitDelete != 0); }

// A thread exits with or without deletion. Afterwards the test looks for its record in the thread
// table and for its stack block in the guest heap.
TEST_P(Exits, ExitingEndsTheThreadAndDeletingFreesItsOwnStack) {
  const ExitCase c = GetParam();
  gExitDelete = c.remove;
  define(kProgramBase, exitingProgram);
  // In the cases with a created thread, thread 1 just sleeps, which leaves the processor to the
  // thread under test.
  define(kProgramBase + 0x100, [](uint8_t*, R5900Context* ctx, PS2Runtime* rt) {
    ctx->pc = kProgramBase + 0x100;
    EeScheduler& s = schedulerOf(rt);
    s.blockCurrent(SchedulerRequest{SchedulerRequestKind::Sleep, {}, nullptr});
  });
  startAt(c.thread == 1 ? kProgramBase : kProgramBase + 0x100);
  // The thread's stack comes from the guest heap.
  const uint32_t stack = runtime->guestMalloc(0x1000, 16);
  ASSERT_NE(stack, 0u);
  int32_t id = 1;
  if (c.thread != 1) {
    id = createThread(*sched, kProgramBase, 4, stack, 0x1000);
    sched->findThread(id)->ownsStack = c.ownsStack;
    startThread(*sched, id);
  } else {
    // Thread 1 exists from the start, so its stack is swapped for the heap block afterwards.
    sched->findThread(1)->ownsStack = c.ownsStack;
    sched->findThread(1)->stack = stack;
  }
  // After the exit nothing asks for a stop, so the run is limited by cycles.
  stopAtCycle(ee::kSliceCycles);
  runLoop();
  // A removed thread has no record, while one that is kept has to be dormant.
  EXPECT_EQ(sched->findThread(id) == nullptr, c.expectRemoved);
  if (!c.expectRemoved) {
    EXPECT_EQ(sched->findThread(id)->status, EeThreadStatus::Dormant);
  }
  const auto block = std::find_if(runtime->heapBlocks.begin(), runtime->heapBlocks.end(),
                                  [&](const GuestHeapBlock& b) { return b.start == stack; });
  // The block stays in the list after it is freed, so the flag can be read in all cases.
  ASSERT_NE(block, runtime->heapBlocks.end());
  EXPECT_EQ(block->free, c.expectFreed);
}

// The cases show three rules: deletion frees an owned stack, a stack that is not owned is left
// alone, and an exit without deletion keeps record and stack. In the last case thread 1 loses its
// stack but keeps its record.
INSTANTIATE_TEST_SUITE_P(Cases, Exits,
                         ::testing::Values(ExitCase{2, true, true, true, true}, ExitCase{2, false, true, true, false},
                                           ExitCase{2, true, false, false, false},
                                           ExitCase{1, true, true, false, true}));

// --- Missing targets --------------------------------------------------------

TEST_F(SchedulerTest, APcWithoutAFunctionIsReportedAndEndsTheThread) {
  // With no function at its pc the thread cannot run. It is reported and made dormant, and the
  // scheduler itself goes on until the stop cycle.
  startAt(0x100104);  // nothing registered there
  stopAtCycle(1000);
  sched->options().turbo = true;
  testing::internal::CaptureStderr();
  runLoop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[guest-branch:missing-target] kind=DirectJump op=EE scheduler source=0x100104 target=0x100104 "
                     "pc=0x100104"),
            std::string::npos)
      << err;
  EXPECT_EQ(sched->findThread(1)->status, EeThreadStatus::Dormant);
}

TEST_F(SchedulerTest, AnInvocationWithoutAFunctionEndsAndTheThreadGoesOn) {
  gLog.clear();
  define(kProgramBase, [](uint8_t*, R5900Context*, PS2Runtime* rt) {
    gLog.push_back("thread");
    rt->requestStop();
  });
  startAt(kProgramBase);
  GuestInvocation inv;
  inv.kind = GuestInvocationKind::LibraryCallback;
  inv.context.pc = 0x100106;  // unaligned
  // The completion gets two contexts: the finished invocation's, whose pc is 0 by then, and that
  // of the code which goes on beneath it.
  inv.completion = [](R5900Context& finished, R5900Context& resumed) {
    gLog.push_back("completion pc=" + std::to_string(finished.pc) + " resumed=" + std::to_string(resumed.pc));
  };
  sched->queueInvocation(std::move(inv));
  testing::internal::CaptureStderr();
  runLoop();
  // A thread with a missing target is reported on stderr, while an invocation without a function
  // ends silently.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(gLog, (std::vector<std::string>{"completion pc=0 resumed=" + std::to_string(kProgramBase), "thread"}));
}

// --- IOP round trip ------------------------------------------------------------

TEST_F(SchedulerTest, AnIopRoundTripBlocksForTheDelayAndKeepsTheCallsResults) {
  // The delay comes as text in microseconds.
  sched->options().sifRpcDelaySet = true;
  sched->options().sifRpcDelayText = "100";
  // 100 us at the EE's 294.912 MHz are 29491.2 cycles, and the fraction is dropped.
  EXPECT_EQ(sched->sifRpcDelayCycles(), 29491u);
  const int64_t h0 = clock.now();
  startAt(kProgramBase);
  R5900Context& ctx = bindThread1();
  // Known values in v0 and v1, as the finished call would leave them. The wake from the delay must
  // not show in either.
  ctx.r[2].u64[0] = 0x1111;
  ctx.r[3].u64[0] = 0x2222;
  EXPECT_THROW(sched->waitIopRoundTrip(), EeDispatcherTransfer);
  EXPECT_EQ(sched->findThread(1)->status, EeThreadStatus::Wait);

  // One cycle short of the delay the thread still waits, and the next cycle makes it ready.
  sched->advanceTime(29490);
  sched->processEvents();
  EXPECT_EQ(sched->findThread(1)->status, EeThreadStatus::Wait);
  sched->advanceTime(1);
  sched->processEvents();
  EeThread& t = *sched->findThread(1);
  EXPECT_EQ(t.status, EeThreadStatus::Ready);
  // The fake clock moved 99 us while the scheduler slept for the event's host deadline, 1 us less
  // than the emulated delay.
  EXPECT_EQ(clock.now() - h0, 99000);
  ASSERT_TRUE(t.resumeFunction);
  // Called by hand in place of the dispatcher, on the context the thread resumes with. It brings
  // back the results from before the block.
  t.resumeFunction(t.contextInUse());
  EXPECT_EQ(ctx.r[2].u64[0], 0x1111u);
  EXPECT_EQ(ctx.r[3].u64[0], 0x2222u);
}

// Three situations in which the round trip has to return at once: no delay set, a call from a
// different host thread, and a thread that is running an invocation.
TEST_F(SchedulerTest, AnIopRoundTripDoesNotBlockWhereItMustNot) {
  startAt(kProgramBase);
  bindThread1();
  // Unset: no delay.
  EXPECT_NO_THROW(sched->waitIopRoundTrip());
  sched->options().sifRpcDelaySet = true;
  sched->options().sifRpcDelayText = "100";
  // Another host thread.
  bool threw = false;
  // The exception is caught inside the thread, since one that escapes from a std::thread ends the
  // process.
  std::thread other([&] {
    try {
      sched->waitIopRoundTrip();
    } catch (const EeDispatcherTransfer&) {
      threw = true;
    }
  });
  // The join comes before the read of threw, so the two threads do not race on it.
  other.join();
  EXPECT_FALSE(threw);
  // On top of an invocation.
  GuestInvocation inv;
  inv.context.pc = kProgramBase;
  // Starting an invocation leaves by the same exception as a block, but thread 1 stays current
  // with the invocation on top.
  EXPECT_THROW(sched->invokeNow(std::move(inv)), EeDispatcherTransfer);
  EXPECT_NO_THROW(sched->waitIopRoundTrip());
  EXPECT_EQ(sched->findThread(1)->status, EeThreadStatus::Running);
}

// --- Interrupt delivery ------------------------------------------------------------

class Interrupts : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    startAt(kProgramBase);
    // Registers 16 functions, from +0x00 to +0x3C. Addresses from +0x40 on have none, which the
    // ordering test relies on.
    for (uint32_t pc = kProgramBase; pc < kProgramBase + 0x40; pc += 4)
      define(pc, [](uint8_t*, R5900Context* c, PS2Runtime*) { c->pc = 0; });
  }
  // As the kernel's add call files them: at the head newest first, at the tail oldest first.
  void add(EeIdMap<EeInterruptHandler>& map, bool intc, int32_t cause, uint32_t pc, bool head, uint32_t arg = 0) {
    EeInterruptHandler h;
    // Ids and orders are counted separately for the two controllers, so handlers of one do not
    // affect the order of the other.
    h.id = intc ? sched->nextIntcHandlerId++ : sched->nextDmacHandlerId++;
    h.cause = cause;
    h.handler = pc;
    h.argument = arg;
    h.gp = 0x5000 + pc;
    int32_t& headOrder = intc ? sched->intcHeadOrder : sched->dmacHeadOrder;
    int32_t& tailOrder = intc ? sched->intcTailOrder : sched->dmacTailOrder;
    // Head orders count down and tail orders count up, so sorting by order puts the newest head
    // first and the newest tail last. Counting from 0, two heads get -1 and -2, two tails get 1
    // and 2, and they run as -2, -1, 1, 2.
    h.order = head ? --headOrder : ++tailOrder;
    map[h.id] = h;
  }
  // Lists the entry addresses in queue order, which shows at once which handlers were queued and
  // in what order.
  std::vector<uint32_t> queuedPcs() const {
    std::vector<uint32_t> out;
    for (const GuestInvocation& inv : sched->pendingInvocations()) out.push_back(inv.context.pc);
    return out;
  }
};

// Seven handlers are added in mixed order, and four of them match the raised cause. The others
// differ in cause, in controller, or have no function at their address.
TEST_F(Interrupts, HeadHandlersRunNewestFirstThenTailHandlersOldestFirst) {
  add(sched->intcHandlers, true, 5, kProgramBase + 0x00, true, 0xA1);   // first head
  add(sched->intcHandlers, true, 5, kProgramBase + 0x04, false);        // first tail
  add(sched->intcHandlers, true, 5, kProgramBase + 0x08, true);         // second head
  add(sched->intcHandlers, true, 5, kProgramBase + 0x0C, false);        // second tail
  add(sched->intcHandlers, true, 6, kProgramBase + 0x10, false);        // another cause
  add(sched->intcHandlers, true, 5, kProgramBase + 0x80, false);        // no function there
  add(sched->dmacHandlers, false, 5, kProgramBase + 0x14, false);       // the other controller
  sched->raiseInterrupt(kInterruptControllerIntc, 5);
  EXPECT_EQ(queuedPcs(), (std::vector<uint32_t>{kProgramBase + 0x08, kProgramBase + 0x00, kProgramBase + 0x04,
                                                kProgramBase + 0x0C}));
  // Index 1 is the head handler that was added first, the one that carries the argument 0xA1.
  const GuestInvocation& first = sched->pendingInvocations()[1];
  EXPECT_EQ(first.kind, GuestInvocationKind::InterruptHandler);
  // A handler gets its cause in a0 and its own argument in a1.
  EXPECT_EQ(first.context.r[4].u64[0], 5u);
  EXPECT_EQ(first.context.r[5].u64[0], 0xA1u);
  EXPECT_EQ(first.context.r[28].u64[0], 0x5000u + kProgramBase);
  // The stack pointer is not set while the invocation sits in the queue.
  EXPECT_EQ(first.context.r[29].u64[0], 0u);
  EXPECT_EQ(first.context.r[31].u64[0], 0u);
  // Handlers of one interrupt get consecutive sequence numbers, which keeps them in this order.
  EXPECT_EQ(first.sequence + 1, sched->pendingInvocations()[2].sequence);
}

// A cause raised while its mask bit is clear is dropped and not kept for later. Handlers are
// picked when the interrupt is raised, so a later change of the mask brings nothing back.
TEST_F(Interrupts, MaskedAndDisabledCausesDeliverNothingAndAreNotRemembered) {
  add(sched->dmacHandlers, false, 3, kProgramBase, false);
  add(sched->dmacHandlers, false, 40, kProgramBase + 4, false);
  add(sched->intcHandlers, true, 3, kProgramBase + 8, false);
  sched->dmacMask &= ~(1u << 3);
  sched->raiseInterrupt(kInterruptControllerDmac, 3);
  EXPECT_TRUE(queuedPcs().empty());
  sched->dmacMask |= 1u << 3;
  // Unmasking and another round of events must not deliver the interrupt that was dropped.
  sched->processEvents();
  EXPECT_TRUE(queuedPcs().empty());
  sched->raiseInterrupt(kInterruptControllerDmac, 3);
  EXPECT_EQ(queuedPcs(), std::vector<uint32_t>{kProgramBase});
  // Causes 32 and above ignore the mask; a disabled handler is skipped.
  sched->dmacMask = 0;
  // The mask has 32 bits and so no bit for cause 40, which is why it gets through with the mask at
  // 0.
  sched->raiseInterrupt(kInterruptControllerDmac, 40);
  EXPECT_EQ(queuedPcs().size(), 2u);
  // This map holds a single handler, so the first entry is the one for cause 3.
  sched->intcHandlers.begin()->second.enabled = false;
  sched->raiseInterrupt(kInterruptControllerIntc, 3);
  EXPECT_EQ(queuedPcs().size(), 2u);
}

// Under a budget the charges add up in the budget, interrupts are counted and not queued, and the
// scheduler's own clock stands still.
TEST_F(Interrupts, ANativeBudgetOnlyCountsChargesAndInterrupts) {
  add(sched->intcHandlers, true, 5, kProgramBase, false);
  NativeCycleBudget budget;
  budget.limit = 100;
  nativeCycleBudget = &budget;
  const uint64_t cyclesBefore = sched->cycles();
  EXPECT_FALSE(sched->shouldYield(40));
  EXPECT_FALSE(sched->shouldYield(0));  // counts as one
  EXPECT_FALSE(sched->shouldYield(40));
  // The charges are 40, 1, 40 and 40. After the third the sum is 81, and the fourth takes it to
  // 121, past the limit of 100.
  EXPECT_TRUE(sched->shouldYield(40));
  sched->raiseInterrupt(kInterruptControllerIntc, 5);
  EXPECT_EQ(budget.consumed, 121u);
  EXPECT_EQ(budget.yields, 1u);
  EXPECT_EQ(budget.interrupts, 1u);
  EXPECT_EQ(sched->cycles(), cyclesBefore);
  EXPECT_TRUE(queuedPcs().empty());
  // The yield reported under the budget is counted there and not in the global counter.
  EXPECT_EQ(schedulerYieldCount, 0u);
  budget.unlimited = 1;
  EXPECT_FALSE(sched->shouldYield(1000));
  // The pointer is global, so it has to be cleared before normal charges are tested and before the
  // budget goes out of scope.
  nativeCycleBudget = nullptr;
  // Without the budget time moves again and true answers are counted.
  sched->raiseInterrupt(kInterruptControllerIntc, 5);
  // The interrupt is queued this time, and an invocation that waits makes even a charge of 1
  // answer true.
  EXPECT_TRUE(sched->shouldYield(1));
  EXPECT_EQ(schedulerYieldCount, 1u);
}

// --- Invocations and their stacks ----------------------------------------------

constexpr uint32_t kFirstBlockSp = 0x2000000 - guest_stack::kInitialStackBytes - guest_stack::kGuardGap - 16;

// A stack block belongs to a pair of thread and depth. Asking twice at one depth gives the same
// block, and starting an invocation moves the thread one depth further.
TEST_F(SchedulerTest, NestedInvocationsGetABlockPerDepthFoundAgainLater) {
  startAt(kProgramBase);
  bindThread1();
  std::vector<uint32_t> sps;
  for (int depth = 0; depth < 3; ++depth) {
    const uint32_t sp = sched->invocationStack();
    EXPECT_EQ(sched->invocationStack(), sp);  // one block per (thread, depth)
    sps.push_back(sp);
    GuestInvocation inv;
    inv.kind = GuestInvocationKind::SyscallHandler;
    inv.key = 60 + depth;
    inv.context.pc = kProgramBase;
    EXPECT_THROW(sched->invokeNow(std::move(inv)), EeDispatcherTransfer);
    // The invocation runs on the block that was asked for just before it started.
    EXPECT_EQ(sched->findThread(1)->invocations.back().context.r[29].u64[0], sp);
  }
  // The blocks are 16 KiB each and go downwards, so the stack pointers lie 0x4000 apart.
  EXPECT_EQ(sps, (std::vector<uint32_t>{kFirstBlockSp, kFirstBlockSp - 0x4000, kFirstBlockSp - 0x8000}));
  EXPECT_TRUE(sched->hasPendingInvocation(GuestInvocationKind::SyscallHandler, 61));
  // Kind and key have to match both: key 63 was not used, and 61 was used with a different kind.
  EXPECT_FALSE(sched->hasPendingInvocation(GuestInvocationKind::SyscallHandler, 63));
  EXPECT_FALSE(sched->hasPendingInvocation(GuestInvocationKind::LibraryCallback, 61));
  EXPECT_EQ(sched->snapshot().threads[0].invocationDepth, 3);
}

TEST_F(SchedulerTest, InvokeAllNowRunsInVectorOrderEachOnTheBlockOfItsDepth) {
  gLog.clear();
  define(kProgramBase + 0x10, [](uint8_t*, R5900Context* c, PS2Runtime*) {
    gLog.push_back("handler " + std::to_string(c->r[4].u32[0]) + " sp=" + std::to_string(c->r[29].u32[0]));
    c->pc = 0;
  });
  define(kProgramBase, [](uint8_t*, R5900Context* c, PS2Runtime* rt) {
    // The thread arrives here after both handlers have finished.
    if (c->pc == kProgramBase + 4) {
      gLog.push_back("thread goes on");
      rt->requestStop();
      return;
    }
    // Stored before the handlers start, because invokeAllNow does not return here. The thread
    // continues at +4 once the last handler has ended.
    c->pc = kProgramBase + 4;
    std::vector<GuestInvocation> handlers(2);
    for (uint32_t i = 0; i < 2; ++i) {
      handlers[i].kind = GuestInvocationKind::ThreadExitHandler;
      handlers[i].context.pc = kProgramBase + 0x10;
      ee_context::setGpr32(handlers[i].context, 4, i);
      // A completion logs right after its own handler, so the log shows whether one handler ends
      // before the next begins.
      handlers[i].completion = [i](R5900Context&, R5900Context&) { gLog.push_back("done " + std::to_string(i)); };
    }
    schedulerOf(rt).invokeAllNow(std::move(handlers));
  }, {kProgramBase + 4});
  startAt(kProgramBase);
  runLoop();
  // The last element is pushed first, at depth 0; the first at depth 1 runs first.
  EXPECT_EQ(gLog, (std::vector<std::string>{"handler 0 sp=" + std::to_string(kFirstBlockSp - 0x4000), "done 0",
                                            "handler 1 sp=" + std::to_string(kFirstBlockSp), "done 1",
                                            "thread goes on"}));
}

// Holds the thread the invocation ran on. A negative id is a carrier, a thread the scheduler makes
// for itself.
int32_t gSeenThread;
size_t gSeenDepth;
void recordingInvocation(uint8_t*, R5900Context* c, PS2Runtime* rt) {
  EeScheduler& s = schedulerOf(rt);
  gSeenThread = s.currentThreadId();
  // The number of invocations stacked on the thread, including this one.
  gSeenDepth = s.currentThread()->invocations.size();
  gLog.push_back("invocation " + std::to_string(c->r[4].u32[0]) + " on " + std::to_string(gSeenThread));
  c->pc = 0;
}

// Thread 1 is blocked for good and no other thread exists, so queued invocations need a thread to
// run on. The scheduler makes one with id -1 and uses it again for the second invocation.
TEST_F(SchedulerTest, QueuedInvocationsRunOneAtATimeOnACarrierWhenNoThreadIsReady) {
  gLog.clear();
  sched->options().turbo = true;
  define(kProgramBase + 0x10, recordingInvocation);
  define(kProgramBase, [](uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
    c->pc = kProgramBase;
    kernelWaitSemaphore(rt, rdram, c, gSemA);  // waits for ever
  });
  startAt(kProgramBase);
  gSemA = createSemaphore(*sched, 0, 1);
  // Thread 1 blocks; then the invocations arrive.
  sched->wakeFunctions[1] = [this] {
    for (uint32_t i = 0; i < 2; ++i) {
      GuestInvocation inv;
      inv.kind = GuestInvocationKind::ServiceCallback;
      inv.context.pc = kProgramBase + 0x10;
      ee_context::setGpr32(inv.context, 4, i);
      sched->queueInvocation(std::move(inv));
    }
  };
  sched->scheduleEvent(1000, 0, {SchedulerEventKind::WakeFunction, {}, 1, 0});
  // Thread 1 does not wake again, so the run ends at a cycle, shortly after the first vertical
  // blank.
  stopAtCycle(ee::kVblankPeriodCycles + 10);
  runLoop();
  EXPECT_EQ(gLog, (std::vector<std::string>{"invocation 0 on -1", "invocation 1 on -1"}));
  // A depth of 1 shows that the second invocation was not stacked on the first.
  EXPECT_EQ(gSeenDepth, 1u);
  ASSERT_NE(sched->findThread(-1), nullptr);
  EXPECT_EQ(sched->findThread(-1)->status, EeThreadStatus::Dormant);
  EXPECT_EQ(sched->findThread(-2), nullptr);  // the carrier was reused
  // Carriers are left out of the snapshot, so a reader sees just the game's own threads.
  for (const EeThreadRow& row : sched->snapshot().threads) EXPECT_GE(row.id, 0);
}

// An invocation that is queued while one is running has to wait for the end of that one, even
// though the running one passes many yield checks meanwhile.
TEST_F(SchedulerTest, AQueuedInvocationNeverStartsOnTopOfAnother) {
  gLog.clear();
  define(kProgramBase + 0x10, recordingInvocation);
  // The first invocation queues the second, then goes on running.
  define(kProgramBase + 0x20, [](uint8_t*, R5900Context* c, PS2Runtime* rt) {
    EeScheduler& s = schedulerOf(rt);
    // True on the first entry alone. A resume comes in at +0x24 and must not queue the second
    // invocation again.
    if (c->pc == kProgramBase + 0x20) {
      GuestInvocation inv;
      inv.context.pc = kProgramBase + 0x10;
      ee_context::setGpr32(inv.context, 4, 2);
      s.queueInvocation(std::move(inv));
      gLog.push_back("first queued the second");
    }
    for (;;) {
      c->pc = kProgramBase + 0x24;
      // These charges give the scheduler up to 100 chances to start the queued invocation too
      // early.
      if (ps2_runtime::checkYield(rt, 32)) return;
      // The counter is a global, so it keeps its value when the function returns to yield and is
      // entered again.
      if (++gRounds == 100) break;
    }
    gLog.push_back("first ends");
    c->pc = 0;
  });
  define(kProgramBase, [](uint8_t*, R5900Context* c, PS2Runtime* rt) {
    gLog.push_back("thread");
    c->pc = kProgramBase;
    // The first four entries are the ones compared, so the thread stops the run when it logs a
    // fifth.
    if (gLog.size() > 4) rt->requestStop();
  });
  // The resume point +0x24 needs an entry of its own in the function table. It passes on to the
  // function at +0x20 with pc left at +0x24, so the loop goes on and the first part is skipped.
  define(kProgramBase + 0x24, [](uint8_t* r, R5900Context* c, PS2Runtime* rt) {
    c->pc = kProgramBase + 0x24;
    GuestFunction f = ps2_runtime::guestTableEntry(kProgramBase + 0x20);
    f(r, c, rt);
  });
  gRounds = 0;
  startAt(kProgramBase);
  GuestInvocation first;
  first.context.pc = kProgramBase + 0x20;
  sched->queueInvocation(std::move(first));
  runLoop();
  ASSERT_GE(gLog.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(gLog.begin(), gLog.begin() + 4),
            (std::vector<std::string>{"first queued the second", "first ends", "invocation 2 on 1", "thread"}));
}

// Runs past the end of its slice, after making a priority-0 thread ready
// (the first of the two) or right away (the second).
constexpr uint32_t kLongInvocation = kProgramBase + 0x40;
// The turn counter sits in guest register 8, so it survives the returns at yield checks. It is
// reset at the first entry alone, and a resume at +4 goes on counting.
void longInvocation(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  EeScheduler& s = schedulerOf(rt);
  const uint32_t n = c->r[4].u32[0];
  if (c->pc == kLongInvocation) {
    gLog.push_back("invocation " + std::to_string(n) + " starts on " + std::to_string(s.currentThreadId()));
    ee_context::setGpr32(*c, 8, 0);
    if (n == 0) {
      c->pc = kLongInvocation + 4;
      // Makes thread 1 ready at a higher priority while the carrier is still busy, which is the
      // moment this test is about.
      kernelSignalSemaphore(rt, rdram, c, gSemA);
    }
  }
  // With 1024 cycles charged per turn, this many turns make three slices, so the invocation runs
  // through several slice ends.
  while (c->r[8].u32[0] < 3 * ee::kSliceCycles / 1024) {
    ++c->r[8].u32[0];
    c->pc = kLongInvocation + 4;
    if (ps2_runtime::checkYield(rt, 1024)) return;
  }
  gLog.push_back("invocation " + std::to_string(n) + " ends on " + std::to_string(s.currentThreadId()));
  c->pc = 0;
}

class CarrierRunsOn : public SchedulerTest, public ::testing::WithParamInterface<GuestInvocationKind> {};

// Thread 1 becomes ready while the carrier still runs the first invocation. The carrier has to
// finish it all the same, and the second one then runs on thread 1 before thread 1 itself goes on.
// The result must be the same for all three kinds.
TEST_P(CarrierRunsOn, ItsInvocationToItsEndAndQueuedInvocationsFinishInOrder) {
  const GuestInvocationKind kind = GetParam();
  gLog.clear();
  define(kLongInvocation, longInvocation, {kLongInvocation + 4});
  // Thread 1 (priority 0) waits until the first invocation signals it.
  define(kProgramBase, [](uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
    if (c->pc == kProgramBase) {
      c->pc = kProgramBase + 4;
      kernelWaitSemaphore(rt, rdram, c, gSemA);
    }
    // The queue length is logged because thread 1 must not be left in its ready queue while it
    // runs.
    gLog.push_back("thread 1 goes on, queued " + std::to_string(schedulerOf(rt).readyQueues[0].size()));
    rt->requestStop();
    c->pc = 0;
  }, {kProgramBase + 4});
  startAt(kProgramBase);
  gSemA = createSemaphore(*sched, 0, 1);
  sched->wakeFunctions[1] = [this, kind] {
    for (uint32_t i = 0; i < 2; ++i) {
      GuestInvocation inv;
      inv.kind = kind;
      inv.context.pc = kLongInvocation;
      ee_context::setGpr32(inv.context, 4, i);
      inv.completion = [i](R5900Context&, R5900Context&) { gLog.push_back("completion " + std::to_string(i)); };
      sched->queueInvocation(std::move(inv));
    }
  };
  sched->scheduleEvent(1000, 0, {SchedulerEventKind::WakeFunction, {}, 1, 0});
  runLoop();
  EXPECT_EQ(gLog, (std::vector<std::string>{"invocation 0 starts on -1", "invocation 0 ends on -1", "completion 0",
                                            "invocation 1 starts on 1", "invocation 1 ends on 1", "completion 1",
                                            "thread 1 goes on, queued 0"}));
  const EeThread* carrier = sched->findThread(-1);
  ASSERT_NE(carrier, nullptr);
  EXPECT_EQ(carrier->status, EeThreadStatus::Dormant);
  // An idle carrier holds no invocation, so it can take a later one.
  EXPECT_TRUE(carrier->invocations.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CarrierRunsOn,
                         ::testing::Values(GuestInvocationKind::InterruptHandler, GuestInvocationKind::AlarmHandler,
                                           GuestInvocationKind::ServiceCallback));

// --- Stack carving: the mends -------------------------------------------------

TEST_F(SchedulerTest, InvocationBlocksStayBelowRecordedStacksAndOutOfTheRpcSlots) {
  startAt(kProgramBase);
  // The main thread's 64 KiB stack handed out for a stack address of -1.
  sched->recordThreadStack(0x1FE0000, 0x1FF0000);
  bindThread1();
  std::vector<uint32_t> sps;
  testing::internal::CaptureStderr();
  try {
    // Goes one depth deeper each turn until no block is left, and the exception from
    // invocationStack ends the loop.
    for (;;) {
      sps.push_back(sched->invocationStack());
      GuestInvocation inv;
      inv.context.pc = kProgramBase;
      // The transfer exception is expected each time and caught here, so that it does not end the
      // loop.
      try {
        sched->invokeNow(std::move(inv));
      } catch (const EeDispatcherTransfer&) {
      }
    }
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "EE invocation stack space exhausted");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[scheduler] no room for a 16 KiB guest stack below the thread stack 0x1fe0000-0x1ff0000"),
            std::string::npos)
      << err;
  // Several blocks are taken from elsewhere after the first region is full, yet the notice is
  // printed just once.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  ASSERT_FALSE(sps.empty());
  // The first block starts below the recorded stack, with the guard gap and 16 bytes between its
  // stack pointer and that stack.
  EXPECT_EQ(sps.front(), 0x1FE0000u - guest_stack::kGuardGap - 16);
  std::set<uint32_t> distinct(sps.begin(), sps.end());
  EXPECT_EQ(distinct.size(), sps.size());
  for (uint32_t sp : sps) {
    // The stack pointer starts 16 bytes below the top of its block, so the block's bounds follow
    // from it.
    const uint32_t high = sp + 16, low = high - 0x4000;
    EXPECT_GE(low, 0x1F00000u);
    // Blocks may lie on either side of the range from 0x1F10000 to 0x1F20000 but must not reach
    // into it.
    EXPECT_TRUE(high <= 0x1F10000u || low >= 0x1F20000u) << std::hex << sp;
    EXPECT_TRUE(high <= 0x1FE0000u - guest_stack::kGuardGap) << std::hex << sp;
  }
  // [0x1F20000, 0x1FDF000) holds 47 blocks, [0x1F00000, 0x1F10000) four more.
  EXPECT_EQ(sps.size(), 51u);
}

int32_t gProbeResult;
std::string gProbeError;
// Asks for a block from inside a running thread. An error is kept as text, so the test can report
// it and the run still stops.
void stackProbe(uint8_t*, R5900Context*, PS2Runtime* rt) {
  try {
    gProbeResult = static_cast<int32_t>(schedulerOf(rt).invocationStack());
  } catch (const std::exception& e) {
    gProbeError = e.what();
  }
  rt->requestStop();
}

// Blocks stay assigned to their pair of thread and depth after the invocation has ended. When no
// new block can be cut, one of these is given to the new pair, provided that no live invocation
// stands on it.
TEST_F(SchedulerTest, AnExhaustedRegionReusesABlockThatNoLiveInvocationHolds) {
  define(kProgramBase, stackProbe);
  startAt(kProgramBase);
  bindThread1();
  size_t blocks = 0;
  testing::internal::CaptureStderr();
  try {
    for (;;) {
      sched->invocationStack();
      ++blocks;
      GuestInvocation inv;
      inv.context.pc = kProgramBase;
      try {
        sched->invokeNow(std::move(inv));
      } catch (const EeDispatcherTransfer&) {
      }
    }
  } catch (const std::runtime_error&) {
  }
  ASSERT_GT(blocks, 50u);
  // The loop above runs into the shortage on purpose, so its output is dropped.
  testing::internal::GetCapturedStderr();
  // Thread 1 keeps only its deepest invocation (on the lowest block); it then waits.
  EeThread& one = *sched->findThread(1);
  // Removes all invocations but the last. Their blocks stay in the map but are no longer in use,
  // and the one left holds the lowest block.
  one.invocations.erase(one.invocations.begin(), one.invocations.end() - 1);
  const uint32_t lowestHeld = one.invocations.back().context.r[29].u32[0];
  // Takes thread 1 off the processor, so that the probe thread can run.
  EXPECT_THROW(sched->blockCurrent(SchedulerRequest{SchedulerRequestKind::Sleep, {}, nullptr}), EeDispatcherTransfer);

  // A new (thread, depth) gets the highest free block, not the held one.
  gProbeResult = 0;
  gProbeError.clear();
  const int32_t probe = createThread(*sched, kProgramBase, 1);
  startThread(*sched, probe);
  testing::internal::CaptureStderr();
  runLoop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(gProbeError, "");
  // Of the free blocks the highest is chosen, which is the one thread 1 had at depth 0.
  EXPECT_EQ(static_cast<uint32_t>(gProbeResult), kFirstBlockSp);
  EXPECT_NE(static_cast<uint32_t>(gProbeResult), lowestHeld);
  // The map's key has the thread id in the upper 32 bits and the depth in the lower, so this is
  // the probe thread at depth 0.
  const uint64_t probeKey = static_cast<uint64_t>(probe) << 32;
  ASSERT_EQ(sched->invocationStackMap().count(probeKey), 1u);
  EXPECT_EQ(sched->invocationStackMap().count(uint64_t{1} << 32), 0u);  // the block changed hands
}

// --- Start, binding and the snapshot -------------------------------------------

TEST_F(SchedulerTest, AKernelCallBeforeTheStartStartsWithTheCallersContextAsThread1) {
  R5900Context caller;
  caller.pc = 0x100200;
  ee_context::setGpr32(caller, 28, 0x12340);
  sched->bindGuestContext(&caller, rdram);
  EXPECT_TRUE(sched->started());
  EXPECT_EQ(sched->currentThreadId(), 1);
  EeThread& t = *sched->currentThread();
  EXPECT_EQ(t.status, EeThreadStatus::Running);
  EXPECT_EQ(t.entry, 0x100200u);
  EXPECT_EQ(t.gp, 0x12340u);
  // The thread works on its own copy of the context and not on the caller's object.
  EXPECT_EQ(sched->currentContext(), &t.context);
  // Thread 1 is running at once, so it must not stand in a ready queue as well.
  EXPECT_TRUE(sched->readyQueues[0].empty());
  EXPECT_EQ(sched->nextDeadline(), ee::kVblankPeriodCycles);
}

// The tables are filled partly by hand and read back through the snapshot. After the run the test
// also compares the main context and the position mirrors with what the guest code left.
TEST_F(SchedulerTest, TheSnapshotListsThreadsSemaphoresAndFlagsByIdAndMirrorsThePosition) {
  define(kProgramBase, [](uint8_t*, R5900Context* c, PS2Runtime* rt) {
    ee_context::setGpr32(*c, 31, 0xAAAA0);
    ee_context::setGpr32(*c, 29, 0x1FFF00);
    rt->requestStop();
  });
  startAt(kProgramBase);
  // Creates threads 2, 3 and 4 with priorities 30, 29 and 28, so an order by priority would differ
  // from the order by id.
  for (int i = 0; i < 3; ++i) createThread(*sched, kProgramBase, 30 - i);
  createSemaphore(*sched, 0, 3);
  createSemaphore(*sched, 2, 3);
  EeEventFlag flag;
  flag.id = 7;
  flag.bits = 0x30;
  flag.initBits = 0x10;
  flag.attr = 2;
  flag.waiters = {2};
  sched->eventFlags[7] = flag;
  // Thread 2 is put into the wait by hand to match the flag's waiter list.
  sched->threads[2].status = EeThreadStatus::Wait;
  sched->threads[2].waitRequest.kind = SchedulerRequestKind::EventFlag;
  sched->threads[2].waitRequest.alternative = SchedulerRequest::EventFlagWait{7, 1, 0, 0};
  runLoop();
  const EeSchedulerSnapshot snap = sched->snapshot();
  ASSERT_EQ(snap.threads.size(), 4u);
  for (size_t i = 0; i < snap.threads.size(); ++i) EXPECT_EQ(snap.threads[i].id, static_cast<int32_t>(i + 1));
  EXPECT_EQ(snap.threads[1].waitId, 7);
  EXPECT_EQ(snap.threads[1].waitKind, static_cast<uint8_t>(SchedulerRequestKind::EventFlag));
  EXPECT_EQ(snap.threads[3].currentPriority, 28);
  ASSERT_EQ(snap.semaphores.size(), 2u);
  EXPECT_EQ(snap.semaphores[1].count, 2);
  ASSERT_EQ(snap.eventFlags.size(), 1u);
  EXPECT_EQ(snap.eventFlags[0].bits, 0x30u);
  // The snapshot gives the number of waiters and not their ids.
  EXPECT_EQ(snap.eventFlags[0].waiters, 1);
  EXPECT_GT(snap.sequence, 1u);
  // After the loop the main context holds thread 1's, and the mirrors its position.
  EXPECT_EQ(runtime->mainContext.r[31].u32[0], 0xAAAA0u);
  EXPECT_EQ(runtime->guestPc.load(), kProgramBase);
  EXPECT_EQ(runtime->guestSp.load(), 0x1FFFFF0u);  // mirrored before the call
}

// The line is written from whatever context is published at the time. With none published the
// buffer stays as it was, so the caller has to set it up first.
TEST_F(SchedulerTest, TheCrashReportLineNamesThePublishedContext) {
  char line[160] = "untouched";
  guestContextReportLine(line, sizeof line);
  EXPECT_STREQ(line, "untouched");
  R5900Context c;
  c.pc = 0x1234;
  ee_context::setGpr32(c, 31, 0x100010);
  ee_context::setGpr32(c, 29, 0x1FFFFF0);
  EeScheduler::setCurrentGuestContext(&c);
  guestContextReportLine(line, sizeof line);
  // Withdrawn before the local context goes out of scope, so the reporter is not left with a
  // pointer to it.
  EeScheduler::setCurrentGuestContext(nullptr);
  EXPECT_STREQ(line, "guest pc=0x00001234 ra=0x00100010 sp=0x01fffff0 (the emulated CPU, on the game thread)");

  // The scheduler's construction put it into one of the crash reporter's slots.
  int held = 0;
  for (int i = 0; i < zant::crash::kReportLineProviderSlots; ++i)
    held += zant::crash::reportLineProvider(i) == &guestContextReportLine;
  // Exactly one slot: a second registration would print the line twice in a report.
  EXPECT_EQ(held, 1);
}

}  // namespace
}  // namespace zant::test

// Charges of guest code between which something changes: a timer register,
// IMR, the IOP's batch counters, a timed event, external event or stop request
// from this thread or another.
// The charge that yields (or runs the IOP) must be the very one at which the
// change is due, as when every clock was tested on every charge; the timers
// are checked against a second memory map stepped on its own.

#include <thread>
#include <vector>

#include "runtime/ps2_memory.h"
#include "tests/support/scheduler_fixture.h"

namespace zant::test {
namespace {

constexpr uint32_t kTimer0Count = 0x10000000;
constexpr uint32_t kTimer0Mode = 0x10000010;
constexpr uint32_t kTimer0Compare = 0x10000020;
constexpr uint32_t kCountUp = 1u << 7;
constexpr uint32_t kCompareInterrupt = 1u << 8;
constexpr uint32_t kOverflowInterrupt = 1u << 9;
constexpr uint32_t kGsImr = 0x12001010;

// A timer register access made before charge `charge` (-1: before the first).
struct TimerAccess {
  int charge;
  uint32_t address;
  uint32_t value;
  bool read = false;
};

struct TimerCase {
  const char* name;
  std::vector<TimerAccess> accesses;
};

TEST_F(SchedulerTest, ATimerChangedBetweenChargesYieldsAtTheChargeItsInterruptIsDue) {
  constexpr uint32_t kCharge = 37;  // odd, so that bus-clock ticks round
  constexpr int kCharges = 400;
  std::vector<TimerAccess> readEveryCharge = {{-1, kTimer0Compare, 700}, {-1, kTimer0Mode, kCountUp | kCompareInterrupt}};
  for (int i = 0; i < kCharges; ++i) readEveryCharge.push_back({i, kTimer0Count, 0, true});
  const TimerCase cases[] = {
      {"a compare brought closer",
       {{-1, kTimer0Compare, 60000}, {-1, kTimer0Mode, kCountUp | kCompareInterrupt}, {20, kTimer0Compare, 500}}},
      {"a timer started between charges", {{-1, kTimer0Compare, 400}, {10, kTimer0Mode, kCountUp | kCompareInterrupt}}},
      {"a count written just below the compare",
       {{-1, kTimer0Compare, 60000}, {-1, kTimer0Mode, kCountUp | kCompareInterrupt}, {30, kTimer0Count, 59990}}},
      {"a compare put behind the count, then ahead of it",
       {{-1, kTimer0Compare, 60000},
        {-1, kTimer0Mode, kCountUp | kCompareInterrupt},
        {10, kTimer0Compare, 50},
        {20, kTimer0Compare, 520}}},
      {"an overflow brought closer",
       {{-1, kTimer0Mode, kCountUp | kOverflowInterrupt}, {3, kTimer0Count, 65530}}},
      {"the count read on every charge", readEveryCharge},
  };
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    startAt(kProgramBase);
    PS2Memory reference;
    ASSERT_TRUE(reference.initialize());
    auto access = [&](int charge) {
      for (const TimerAccess& a : c.accesses) {
        if (a.charge != charge) continue;
        if (a.read) {
          EXPECT_EQ(runtime->memory.readIORegister(a.address), reference.readIORegister(a.address));
        } else {
          runtime->memory.writeIORegister(a.address, a.value);
          reference.writeIORegister(a.address, a.value);
        }
      }
    };
    access(-1);
    int raisedAt = -1;
    for (int i = 0; i < kCharges && raisedAt < 0; ++i) {
      SCOPED_TRACE(i);
      access(i);
      const bool raised = reference.advanceTimers(kCharge) != 0;
      ASSERT_EQ(sched->shouldYield(kCharge), raised);
      if (raised) raisedAt = i;
    }
    EXPECT_GE(raisedAt, 0) << "the timer never raised its interrupt";
    sched->processEvents();
    EXPECT_FALSE(sched->attention());
    TearDown();
  }
}

TEST_F(SchedulerTest, AnImrChangeBetweenChargesIsHonouredAtTheNextCharge) {
  for (const bool guestStore : {false, true}) {
    SCOPED_TRACE(guestStore ? "by a guest store" : "by a direct store");
    SetUp();
    startAt(kProgramBase);
    std::atomic_ref<uint64_t>(runtime->memory.gsPrivileged[PS2Memory::kCsr]).fetch_or(2);  // FINISH
    runtime->memory.gsPrivileged[PS2Memory::kImr] = 0xFF00;
    for (int i = 0; i < 600; ++i) ASSERT_FALSE(sched->shouldYield(8)) << i;  // past a timer step
    if (guestStore)
      runtime->memory.writeIORegister(kGsImr, 0);
    else
      runtime->memory.gsPrivileged[PS2Memory::kImr] = 0;
    EXPECT_TRUE(sched->shouldYield(8));
    TearDown();
  }
}

// The IOP's two counters; a run catches up as the IOP does (keeping the part
// of an IOP cycle left over).
struct IopBatch {
  uint64_t pending = 0;
  uint64_t threshold = 1000;
  int runs = 0;
};
void runBatch(void* iop) {
  auto* b = static_cast<IopBatch*>(iop);
  ++b->runs;
  b->pending %= 8;
}
void unusedAdvance(void*, uint64_t) { ADD_FAILURE() << "a batching IOP clock was handed a charge"; }

TEST_F(SchedulerTest, AnIopBatchChangedBetweenChargesRunsAtTheChargeThatReachesIt) {
  IopBatch iop;
  sched->setIopClock(unusedAdvance, &iop, ee::CycleBatch{&iop.pending, &iop.threshold}, runBatch);
  startAt(kProgramBase);
  uint64_t pending = 0;
  int runs = 0;
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    // What the IOP itself does between charges, at EE accesses and RPC calls.
    if (i == 5) iop.threshold = iop.pending + 10;  // a catch-up narrows the batch
    if (i == 40) {
      iop.pending = pending = 3;  // a catch-up run
      iop.threshold = 64;
    }
    if (i == 60) iop.threshold = 5000;  // widened
    const uint32_t charge = 3 + static_cast<uint32_t>(i % 7);
    pending += charge;
    if (pending >= iop.threshold) {
      ++runs;
      pending %= 8;
    }
    if (i % 2 == 0)
      sched->shouldYield(charge);
    else
      sched->advanceTime(charge);
    ASSERT_EQ(iop.runs, runs);
    ASSERT_EQ(iop.pending, pending);
  }
  EXPECT_GE(runs, 5);
}

TEST_F(SchedulerTest, ATimedEventScheduledBetweenChargesYieldsAtItsDeadline) {
  for (const bool otherThread : {false, true}) {
    SCOPED_TRACE(otherThread ? "from another thread" : "from the game thread");
    SetUp();
    startAt(kProgramBase);
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(sched->shouldYield(8));
    const uint64_t deadline = sched->cycles() + 101;  // well before the next timer step or slice end
    auto schedule = [&] {
      sched->scheduleEvent(deadline, 0, SchedulerEvent{SchedulerEventKind::WakeFunction, {}, 1, 0});
    };
    if (otherThread)
      std::thread(schedule).join();
    else
      schedule();
    bool yielded = false;
    while (!yielded) {
      yielded = sched->shouldYield(8);
      ASSERT_EQ(yielded, sched->cycles() >= deadline) << sched->cycles();
    }
    TearDown();
  }
}

TEST_F(SchedulerTest, AnEventOrStopFromAnotherThreadBetweenChargesYieldsAtTheNextCharge) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "a stop request" : "an external event");
    SetUp();
    startAt(kProgramBase);
    for (int i = 0; i < 600; ++i) ASSERT_FALSE(sched->shouldYield(8)) << i;  // past a timer step
    std::thread([&] {
      if (stop)
        sched->requestShutdown();
      else
        EeScheduler::postExternalEvent(SchedulerEvent{SchedulerEventKind::WakeFunction, {}, 1, 0});
    }).join();
    EXPECT_TRUE(sched->shouldYield(8));
    TearDown();
  }
}

}  // namespace
}  // namespace zant::test

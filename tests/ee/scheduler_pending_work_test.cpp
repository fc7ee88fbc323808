/*
 * Checks hasPendingWork one condition at a time. A table row builds one state on a fresh scheduler
 * whose current thread is thread 1, and states the answer expected for it. Rows that expect false
 * cover near misses, such as a masked GS line or a deadline still ahead.
 */
#include <gtest/gtest.h>

#include <functional>

#include "runtime/ps2_memory.h"
#include "tests/support/scheduler_fixture.h"

namespace zant::test {
namespace {

TEST_F(SchedulerTest, PendingWorkIsSeenForEachConditionItNames) {
  // Nothing is bound yet, and that alone counts as pending work. A row that expects false
  // therefore needs a current thread first.
  EXPECT_TRUE(sched->hasPendingWork()) << "no current thread";
  struct Case {
    const char* name;
    std::function<void(SchedulerTest&)> make;
    bool pending;
  };
  // A timed event that only sits in the queue (no wake function under its key).
  const auto scheduleIn = [](SchedulerTest& t, uint64_t cycles) {
    t.sched->scheduleEvent(t.sched->cycles() + cycles, 0,
                           SchedulerEvent{SchedulerEventKind::WakeFunction, {}, 0xFFFF0100u, 0});
  };
  const Case cases[] = {
      {"nothing", [](SchedulerTest&) {}, false},
      {"shutdown", [](SchedulerTest& t) { t.sched->requestShutdown(); }, true},
      {"pending yield (an event posted from another thread)",
       [](SchedulerTest&) {
         EeScheduler::postExternalEvent(SchedulerEvent{SchedulerEventKind::WakeFunction, {}, 0xFFFF0101u, 0});
       },
       true},
      {"switch", [](SchedulerTest& t) { t.sched->requestSwitch(false, false); }, true},
      {"timer interrupt",
       [](SchedulerTest& t) {
         // Timer 0 at the bus clock (half the EE's) to a compare of 10.
         t.runtime->memory.writeIORegister(0x10000020, 10);
         t.runtime->memory.writeIORegister(0x10000010, (1u << 7) | (1u << 8));
         // Ten bus ticks are 20 EE cycles, so 40 goes past the compare.
         t.sched->advanceTime(40);
       },
       true},
      {"invocation", [](SchedulerTest& t) { t.sched->queueInvocation(GuestInvocation{}); }, true},
      {"resume function",
       [](SchedulerTest& t) { t.sched->currentThreadRecord()->resumeFunction = [](R5900Context&) {}; }, true},
      {"GS signal line",
       [](SchedulerTest& t) {
         PS2Memory& m = t.runtime->memory;
         PS2Memory::storePrivileged(m.gsPrivileged[PS2Memory::kImr], 0);
         PS2Memory::storePrivileged(m.gsPrivileged[PS2Memory::kCsr], 1);
       },
       true},
      {"GS line masked",
       [](SchedulerTest& t) {
         PS2Memory& m = t.runtime->memory;
         // Bit 8 of IMR masks bit 0 of CSR, so the same signal bit as in the row above raises no
         // line.
         PS2Memory::storePrivileged(m.gsPrivileged[PS2Memory::kImr], 0x100);
         PS2Memory::storePrivileged(m.gsPrivileged[PS2Memory::kCsr], 1);
       },
       false},
      {"deadline passed",
       [&scheduleIn](SchedulerTest& t) {
         scheduleIn(t, 1);
         t.sched->advanceTime(2);
       },
       true},
      {"deadline still ahead",
       [&scheduleIn](SchedulerTest& t) {
         // The deadline is 1000 cycles away and 2 pass, which leaves 998.
         scheduleIn(t, 1000);
         t.sched->advanceTime(2);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the fixture so that no state leaks from one row into the next. The extra pair stays
    // balanced with the calls gtest makes around the test body.
    TearDown();
    SetUp();
    startAt(0x200000);
    sched->bindGuestContext(&runtime->mainContext, rdram);  // thread 1 becomes the current thread
    c.make(*this);
    EXPECT_EQ(sched->hasPendingWork(), c.pending);
  }
}

}  // namespace
}  // namespace zant::test

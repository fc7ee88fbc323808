#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "runtime/ps2_memory.h"
#include "tests/support/scheduler_fixture.h"

namespace zant::test {
namespace {

TEST_F(SchedulerTest, PendingWorkIsSeenForEachConditionItNames) {
  EXPECT_TRUE(sched->hasPendingWork()) << "no current thread";
  struct Case {
    const char* name;
    std::function<void(SchedulerTest&)> make;
  };
  const Case cases[] = {
      {"nothing", [](SchedulerTest&) {}},
      {"shutdown", [](SchedulerTest& t) { t.sched->requestShutdown(); }},
      {"switch", [](SchedulerTest& t) { t.sched->requestSwitch(false, false); }},
      {"invocation", [](SchedulerTest& t) { t.sched->queueInvocation(GuestInvocation{}); }},
      {"resume function",
       [](SchedulerTest& t) { t.sched->currentThreadRecord()->resumeFunction = [](R5900Context&) {}; }},
      {"GS signal line",
       [](SchedulerTest& t) {
         PS2Memory& m = t.runtime->memory;
         PS2Memory::storePrivileged(m.gsPrivileged[PS2Memory::kImr], 0);
         PS2Memory::storePrivileged(m.gsPrivileged[PS2Memory::kCsr], 1);
       }},
      {"GS line masked",
       [](SchedulerTest& t) {
         PS2Memory& m = t.runtime->memory;
         PS2Memory::storePrivileged(m.gsPrivileged[PS2Memory::kImr], 0x100);
         PS2Memory::storePrivileged(m.gsPrivileged[PS2Memory::kCsr], 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    startAt(0x200000);
    sched->bindGuestContext(&runtime->mainContext, rdram);  // thread 1 becomes the current thread
    c.make(*this);
    const std::string name = c.name;
    EXPECT_EQ(sched->hasPendingWork(), name != "nothing" && name != "GS line masked");
  }
}

}  // namespace
}  // namespace zant::test

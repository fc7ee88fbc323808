/*
 * Checks how charges of EE cycles turn into runs of the IOP, using a scripted IOP that records
 * each advance. A charge is added to the IOP's pending counter, and once that reaches the
 * threshold the clock calls advance with 0. An IOP without counters is handed every charge
 * directly. The second test sends charges down the same path from a runtime's own scheduler.
 */
#include "iop/iop_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ee/ee_scheduler.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/iop_double.h"

namespace {

using zant::iop::IopClock;
using zant::test::ScriptedIop;

TEST(IopClock, ChargesRunTheIopOnceItsThresholdIsReached) {
  struct Case {
    const char* name;
    bool counters;
    uint64_t threshold;
    std::vector<uint64_t> charges;
    std::vector<uint64_t> advanceCalls;
    uint64_t pending;
  };
  // The scripted IOP never lowers its pending count, so after 10 has reached a threshold of 10, a
  // further charge of 1 gives 11 and runs it again.
  const Case cases[] = {
      {"below the threshold nothing runs", true, 4096, {4000, 95}, {}, 4095},
      {"the charge that reaches it runs the IOP", true, 4096, {4095, 1}, {0}, 4096},
      {"a charge of 0 counts as 1", true, 3, {0, 0, 0}, {0}, 3},
      {"one large charge", true, 4096, {4100}, {0}, 4100},
      {"each charge at or above the threshold", true, 10, {10, 1}, {0, 0}, 11},
      {"without counters every charge is passed on", false, 0, {7, 0, 4096}, {7, 1, 4096}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedIop iop;
    iop.withoutCounters = !c.counters;
    iop.threshold = c.threshold;
    IopClock clock(iop);
    for (uint64_t charge : c.charges) IopClock::chargeHook(&clock, charge);
    EXPECT_EQ(iop.advanceCalls, c.advanceCalls);
    EXPECT_EQ(iop.pending, c.pending);
  }
}

TEST(IopClock, TheRuntimesOwnSchedulerChargesTheIop) {
  // Made before the runtime, so it outlives it.
  zant::test::ScriptedIopFactory factory;
  auto runtime = std::make_unique<PS2Runtime>();
  ASSERT_TRUE(runtime->memory.initialize());
  ScriptedIop* iop = zant::test::ScriptedIopFactory::latest();
  ASSERT_NE(iop, nullptr);
  iop->threshold = 1000;
  EeScheduler* scheduler = runtime->eeScheduler();
  ASSERT_NE(scheduler, nullptr);
  // 998 and a charge of 0, counted as 1, make 999, one short.
  scheduler->advanceTime(998);
  scheduler->advanceTime(0);
  EXPECT_TRUE(iop->advanceCalls.empty());
  scheduler->advanceTime(1);
  EXPECT_EQ(iop->advanceCalls, std::vector<uint64_t>{0});
  EXPECT_EQ(iop->pending, 1000u);
}

}  // namespace

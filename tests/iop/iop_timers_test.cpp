// The hardware timers: allocation order and ids, set-up checks, counts and
// their long-run arithmetic, compare and overflow deadlines with the
// handlers' results, and an idle core woken at a timer's deadline.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "iop/iop_emulator_impl.h"
#include "iop/iop_native_services.h"
#include "iop/iop_timers.h"
#include "tests/support/iop_host_double.h"
#include "tests/support/iop_service_doubles.h"

namespace zant::test {
namespace {

using namespace zant::iop::detail;
using namespace zant::iop::detail::iop_reg;

class TimersTest : public ::testing::Test {
 protected:
  // Each call starts from a fresh register state in which the test sets gp and nothing else, and
  // `now` is the cycle the bank takes as the present. The signed answer compares directly with
  // counts and error codes.
  int32_t call(uint16_t ordinal, std::initializer_list<uint32_t> args = {}, uint64_t now = 0, uint32_t gp = 0) {
    IopCpuState state;
    state.gpr[kGp] = gp;
    return static_cast<int32_t>(caller(bank, ordinal, state, args, now));
  }
  // The answer stays unsigned because the top four bits of an id hold the timer's index plus one:
  // 0x3BF80112 >> 28 is 3, for timer 2.
  uint32_t allocate(uint32_t source, uint32_t width, uint32_t prescale, uint64_t now = 0) {
    return static_cast<uint32_t>(call(4, {source, width, prescale}, now));
  }

  // Must stay above the two references below: members are initialised in declaration order, and
  // `executor` and `answered` alias parts of `caller`.
  ImportCaller caller;
  RecordingExecutor& executor = caller.executor;
  const bool& answered = caller.answered;
  NativeIopTimerBank bank;
};

TEST_F(TimersTest, AllocationOrderIdsAndFreeing) {
  const uint32_t first = allocate(1, 16, 1);
  EXPECT_EQ(first, 0x3BF80112u);
  EXPECT_EQ(call(16, {first}), 6);
  // 16-bit timers on the system clock: 2, then 0 and 1.
  EXPECT_EQ(allocate(1, 16, 1) >> 28, 1u);
  EXPECT_EQ(allocate(1, 16, 1) >> 28, 2u);
  EXPECT_EQ(allocate(1, 16, 1), static_cast<uint32_t>(kIopTimerNoneFits));
  // 32-bit: 5, 4, 3 by order; prescale 300 fits none, 256 only 5 and 4.
  EXPECT_EQ(allocate(1, 32, 300), static_cast<uint32_t>(kIopTimerNoneFits));
  EXPECT_EQ(allocate(1, 32, 256) >> 28, 6u);
  EXPECT_EQ(allocate(1, 32, 2) >> 28, 5u);
  // Timer 3 is still free here, as the next request shows, but it does not take prescale 2.
  EXPECT_EQ(allocate(1, 32, 2), static_cast<uint32_t>(kIopTimerNoneFits));
  EXPECT_EQ(allocate(4, 32, 1) >> 28, 4u);  // timer 3 takes source 4

  EXPECT_EQ(call(16, {0x3BF80111}), kIopTimerIllegalId);  // address part wrong
  EXPECT_EQ(call(16, {0x7BF80112}), kIopTimerIllegalId);  // index 6
  EXPECT_EQ(call(6, {first}), 0);
  EXPECT_EQ(call(16, {first}), kIopTimerIllegalId);  // free again
  // The freed timer comes back under the same id, so an id kept after freeing becomes valid again.
  // Prescale 0 is accepted here and stored as 1.
  EXPECT_EQ(allocate(1, 16, 0), first);
  EXPECT_EQ(bank.timer(2).prescale, 1u);
}

TEST_F(TimersTest, SetupStartStopAndReference) {
  const uint32_t id = allocate(1, 16, 1);
  EXPECT_EQ(call(23, {id}), kIopTimerNotSetUp);
  // Ordinal 22 takes id, source, mode and prescale. Each refused set-up has one bad value;
  // prescale 0, which allocation accepts, is refused here.
  EXPECT_EQ(call(22, {id, 1, 9, 1}), kIopTimerIllegalMode);
  EXPECT_EQ(call(22, {id, 2, 7, 1}), kIopTimerIllegalSource);
  EXPECT_EQ(call(22, {id, 1, 7, 9}), kIopTimerIllegalPrescale);
  EXPECT_EQ(call(22, {id, 1, 7, 0}), kIopTimerIllegalPrescale);
  EXPECT_EQ(call(22, {id, 1, 7, 8}), 0);
  EXPECT_EQ(call(24, {id}), kIopTimerRunning);  // not running
  EXPECT_EQ(call(23, {id}, 100), 0);
  EXPECT_EQ(call(23, {id}, 100), kIopTimerBusy);
  EXPECT_EQ(call(22, {id, 1, 7, 1}), kIopTimerBusy);
  // The same code as for the stop without a start above: here it refuses a change of handler while
  // the timer counts.
  EXPECT_EQ(call(20, {id, 5, 0x1000, 0}), kIopTimerRunning);
  EXPECT_EQ(call(21, {id, 0x1000, 0}), kIopTimerRunning);
  EXPECT_EQ(static_cast<uint32_t>(call(8, {id})), 0x80000007u);
  EXPECT_EQ(call(10, {id}, 100 + 8 * 1000), 1000);  // prescale 8

  // Ordinal 5 looks for a timer already set up with matching values and shares it: mode 7 matches
  // and raises the user count to 2, mode 3 matches none.
  EXPECT_EQ(static_cast<uint32_t>(call(5, {1, 16, 7, 0xFF})), id);
  EXPECT_EQ(bank.timer(2).users, 2u);
  EXPECT_EQ(call(5, {1, 16, 3, 0xFF}), kIopTimerNoneFits);
  EXPECT_EQ(call(6, {id}), 0);  // one user left
  EXPECT_EQ(bank.timer(2).users, 1u);

  // The stop succeeds, so giving up one of two users had left the timer running. 12,000 cycles at
  // prescale 8 make 1,500 counts.
  EXPECT_EQ(call(24, {id}, 100 + 8 * 1500), 0);
  EXPECT_EQ(call(10, {id}, 1000000), 1500);  // held while stopped
  EXPECT_EQ(call(9, {id, 0x12345}), 0);
  EXPECT_EQ(call(10, {id}), 0x2345);
  EXPECT_EQ(call(11, {id, 0x1FFFF}), 0);
  EXPECT_EQ(call(12, {id}), 0xFFFF);
  EXPECT_EQ(call(7, {id, 0x33}, 500), 0);  // set mode: running from the stored count
  EXPECT_EQ(call(10, {id}, 500 + 80), 0x2345 + 10);
  EXPECT_EQ(call(17, {id}), 0x33);
  // Mode 0 stops the count at cycle 660: 160 cycles at prescale 8 add 20 to 0x2345, and a much
  // later read finds the same value.
  EXPECT_EQ(call(7, {id, 0}, 500 + 160), 0);
  EXPECT_EQ(call(8, {id}), 0);
  EXPECT_EQ(call(10, {id}, 99999), 0x2345 + 20);

  EXPECT_EQ(call(13, {9, 0x1A}), 0);  // field 1
  EXPECT_EQ(call(14, {1}), 0xA);
  EXPECT_EQ(call(14, {0}), 0);
  for (uint16_t ordinal : {3, 15, 18}) EXPECT_EQ(call(ordinal), 0);
  for (uint16_t ordinal : {2, 19, 25}) {
    EXPECT_EQ(call(ordinal, {id}), static_cast<int32_t>(0xDEAD));
    EXPECT_FALSE(answered);
  }
}

TEST_F(TimersTest, CyclesForTicksAndLongRunningCounts) {
  IopHardTimer t;
  t.width = 32;
  t.source = 4;
  // The exact value is about 234,295.16. It is rounded up so that a deadline does not come before
  // its count is reached.
  EXPECT_EQ(t.ticksToCycles(100), 234296u);  // ceil(100 x 36,864,000 / 15,734)
  EXPECT_EQ(t.ticksToCycles(15734), 36864000u);
  t.source = 2;
  t.prescale = 3;
  // Zero ticks stand for a full wrap of 2^32 counts. The expected value adds whole seconds of the
  // 13,500,000 Hz source to a remainder that is rounded up.
  EXPECT_EQ(t.ticksToCycles(0), (0x100000000ull * 3 % 13500000 * 36864000 + 13499999) / 13500000 +
                                    0x100000000ull * 3 / 13500000 * 36864000);
  t.source = 1;
  t.prescale = 1;
  EXPECT_EQ(t.ticksToCycles(1), 1u);
  t.width = 16;
  EXPECT_EQ(t.ticksToCycles(0), 0x10000u);

  // A 32-bit timer without handlers, read four hours after its last update.
  const uint32_t id = allocate(1, 32, 1);
  call(22, {id, 1, 0, 1});
  call(23, {id}, 1000);
  // About 530.8 billion cycles, so the 32-bit count wraps 123 times; the answer has to be the
  // elapsed cycles modulo 2^32.
  const uint64_t later = 1000 + 4ull * 3600 * 36864000;
  EXPECT_EQ(static_cast<uint32_t>(call(10, {id}, later)), static_cast<uint32_t>(4ull * 3600 * 36864000));
  const uint32_t hsync = allocate(4, 32, 1);
  call(22, {hsync, 4, 0, 1});
  call(23, {hsync}, 0);
  EXPECT_EQ(static_cast<uint32_t>(call(10, {hsync}, 36864000ull * 86400)), 15734u * 86400);
}

TEST_F(TimersTest, HandlersRescheduleOrStopTheTimer) {
  const uint32_t id = allocate(4, 32, 1);
  ASSERT_EQ(id >> 28, 4u);
  call(22, {id, 4, 1, 1});
  EXPECT_EQ(call(20, {id, 100, 0x8000, 0x55}, 0, 0x7000), 0);
  EXPECT_EQ(call(23, {id}, 0), 0);
  EXPECT_EQ(bank.nextEventCycle(kIopNoEvent), 234296u);
  // The argument is the caller's own earliest event. The result is the smaller of it and the
  // bank's deadline, and kIopNoEvent comes back unchanged when no timer has one.
  EXPECT_EQ(bank.nextEventCycle(1000), 1000u);

  executor.results = {0x200, 0};
  bank.service(234295, executor);
  EXPECT_TRUE(executor.calls.empty());
  bank.service(234296, executor);
  ASSERT_EQ(executor.calls.size(), 1u);
  EXPECT_EQ(executor.calls[0].entry, 0x8000u);
  EXPECT_EQ(executor.calls[0].args[0], 0x55u);
  EXPECT_EQ(executor.calls[0].gp, 0x7000u);
  EXPECT_EQ(executor.calls[0].budget, 100000u);
  // 0x200 is the next compare, counted again from 0.
  EXPECT_EQ(call(12, {id}), 0x200);
  EXPECT_EQ(call(10, {id}, 234296), 0);
  // Counted from the cycle of the service: 512 counts take 1,199,592 cycles after rounding up, so
  // `next` is 1,433,888.
  const uint64_t next = 234296 + (0x200ull * 36864000 + 15733) / 15734;
  EXPECT_EQ(bank.nextEventCycle(kIopNoEvent), next);
  bank.service(next, executor);
  ASSERT_EQ(executor.calls.size(), 2u);
  EXPECT_FALSE(bank.timer(3).running);  // 0 stopped it
  EXPECT_EQ(bank.nextEventCycle(kIopNoEvent), kIopNoEvent);
  EXPECT_EQ(call(24, {id}), kIopTimerRunning);
}

TEST_F(TimersTest, OverflowsAndHandlersThatStopTheirTimer) {
  const uint32_t id = allocate(1, 16, 1);
  call(22, {id, 1, 0, 1});
  call(21, {id, 0x9000, 0x66});
  call(23, {id}, 10);
  call(9, {id, 0xFFF0}, 10);  // 16 counts to the wrap
  EXPECT_EQ(bank.nextEventCycle(kIopNoEvent), 26u);
  executor.results = {1};
  bank.service(26, executor);
  ASSERT_EQ(executor.calls.size(), 1u);
  EXPECT_EQ(executor.calls[0].entry, 0x9000u);
  // A non-zero result from the overflow handler keeps the timer going, but the value 1 is not
  // taken as a compare: the next wrap is a full 0x10000 counts away.
  EXPECT_EQ(bank.nextEventCycle(kIopNoEvent), 26u + 0x10000);
  EXPECT_EQ(call(10, {id}, 26 + 5), 5);

  // A handler that stops the timer itself, and one re-entering the service.
  executor.onCall = [&](const RecordingExecutor::Call&) {
    bank.service(26 + 0x10000, executor);  // ignored while servicing
    call(24, {id}, 26 + 0x10000);
  };
  // The result 7 alone would keep the timer running; the stop made inside the handler must not be
  // undone by it.
  executor.results = {7};
  bank.service(26 + 0x10000, executor);
  EXPECT_EQ(executor.calls.size(), 2u);
  EXPECT_FALSE(bank.timer(2).running);
  EXPECT_EQ(bank.nextEventCycle(kIopNoEvent), kIopNoEvent);
  bank.reset();
  EXPECT_EQ(bank.timer(2).users, 0u);
  EXPECT_EQ(bank.timer(2).overflowHandler.function, 0u);
}

// An idle core skips to the timer's deadline, not past it.
TEST(TimersThroughTheCore, AnIdleIopWakesAtTheDeadline) {
  RecordingIopHost host;
  IopEmulator emulator = IopEmulator::create(host, makeIopNativeServices);
  IopEmulator::Impl& core = emulator.impl();
  auto& bank = static_cast<NativeIopTimerBank&>(*core.timers);
  // The handler is `jr ra; ori v0, zero, 0` at 0x1000: it stops the timer.
  core.memory.write32(0x1000, 0x03E00008);
  // Sits in the delay slot of the jump, so v0 is already 0 when the handler returns.
  core.memory.write32(0x1004, 0x34020000);
  ImportCaller caller;
  IopCpuState state;
  auto timrman = [&](uint16_t ordinal, std::initializer_list<uint32_t> args) {
    return caller(bank, ordinal, state, args, core.cycles);
  };
  const uint32_t id = timrman(4, {1, 32, 1});
  timrman(22, {id, 1, 0, 1});
  timrman(20, {id, 10000, 0x1000, 0});
  timrman(23, {id});
  // advance() counts eight units to one IOP cycle, so this ends one cycle before the deadline of
  // 10,000.
  emulator.advance(8 * 9999);
  EXPECT_EQ(core.cycles, 9999u);
  EXPECT_TRUE(bank.timer(5).running);
  EXPECT_EQ(core.nextEventCycle, 10000u);
  emulator.advance(8 * 1000);
  EXPECT_FALSE(bank.timer(5).running);  // the handler ran and answered 0
  // Held at 10,000 although the advance allowed the core to reach 10,999: the service came at the
  // deadline itself, not at the end of the advance.
  EXPECT_EQ(bank.timer(5).count, 10000u);
  EXPECT_EQ(bank.timer(5).lastUpdate, 10000u);
}

}  // namespace
}  // namespace zant::test

// The IOP core's clock and run loops: batching, idle widening, catch-up, the
// idle skip, SPU2 frame pacing, timed interrupts, the blocking wait, the
// range check, the program-counter trace settings and host failures.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "guest_calls.h"
#include "iop/iop_emulator_impl.h"
#include "tests/support/iop_fixture.h"
#include "tests/support/iop_host_double.h"
#include "tests/support/iop_random_programs.h"
#include "tests/support/iop_service_doubles.h"

namespace zant::test {
namespace {

using zant::iop::detail::IopEmulator;
using zant::iop::detail::IopServices;
using zant::iop::detail::PendingInterrupt;
namespace sym = iop_fixture_guest_calls::symbols;

// Counts how often the core asks for a thread, which shows whether an idle stretch was skipped in
// one jump or in several.
class CountingKernel : public RecordingKernel {
 public:
  int picks = 0;
  IopCpuState* pickNextThread(uint64_t cycle) override {
    ++picks;
    // A wake-up that has been reached is no longer an event ahead. Left in place, it would stay in
    // the past and mislead the search for the next stop.
    if (cycle >= wakeCycle) wakeCycle = zant::iop::detail::kIopNoEvent;  // the sleeper woke
    return RecordingKernel::pickNextThread(cycle);
  }
};

// The raw pointers reach into services that the emulator owns, so they are good only while it
// lives. The host is declared before the emulator and therefore outlives it.
class IopEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IopServices services;
    auto k = std::make_unique<CountingKernel>();
    // The pointer has to be taken before the move empties k.
    kernel = k.get();
    services.kernel = std::move(k);
    auto i = std::make_unique<RecordingIntrman>();
    intrman = i.get();
    services.intrman = std::move(i);
    emulator = std::make_unique<IopEmulator>(IopEmulator::create(host, std::move(services)));
    core = &emulator->impl();
    // The recorder reads the core's own counter, so each delivery is noted with the cycle at which
    // it happened.
    intrman->clock = &core->cycles;
    loadIopFixture(core->memory, iop_fixture_guest_calls::kImage);
  }

  RecordingIopHost host;
  CountingKernel* kernel = nullptr;
  RecordingIntrman* intrman = nullptr;
  std::unique_ptr<IopEmulator> emulator;
  IopEmulator::Impl* core = nullptr;
};

TEST_F(IopEmulatorTest, EeCyclesRunTheIopInBatches) {
  // Eight EE cycles make one IOP cycle, and a batch runs at 4,096 EE cycles: 4,096 / 8 = 512. With
  // 4,100 the 4 left over stay pending for the next batch.
  struct Case {
    const char* name;
    std::vector<uint64_t> charges;
    uint64_t cycles;
    uint64_t pending;
  };
  const Case cases[] = {
      {"4,095 EE cycles run nothing", {4095}, 0, 4095},
      {"one more runs 512 IOP cycles", {4095, 1}, 512, 0},
      {"4,100 at once leave 4 pending", {4100}, 512, 4},
      {"a second batch", {4096, 4096}, 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator->reset();
    for (uint64_t charge : c.charges) emulator->advance(charge);
    EXPECT_EQ(emulator->cycles(), c.cycles);
    EXPECT_EQ(*emulator->pendingCycleCounter(), c.pending);
    EXPECT_EQ(*emulator->batchThreshold(), 4096u);
  }
}

TEST_F(IopEmulatorTest, AnIdleIopWidensTheNextBatch) {
  // The threshold is the distance to the event in EE cycles, held between 4,096 and 8 times that.
  // An event 1,000 IOP cycles ahead gives 8,000; 100 gives 800, raised to 4,096; 100,000 gives
  // 800,000, cut to 32,768.
  struct Case {
    uint64_t eventAhead;  // IOP cycles from the end of the batch
    uint64_t threshold;
  };
  const Case cases[] = {{100000, 32768}, {1000, 8000}, {100, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eventAhead);
    emulator->reset();
    core->idleBatch = 8;
    // The batch ends at cycle 512, so the distance is counted from there.
    kernel->wakeCycle = 512 + c.eventAhead;
    emulator->advance(4096);
    EXPECT_EQ(emulator->cycles(), 512u);
    EXPECT_EQ(*emulator->batchThreshold(), c.threshold);
  }
  emulator->reset();
  kernel->wakeCycle = zant::iop::detail::kIopNoEvent;
  core->idleBatch = 8;
  emulator->advance(4096);
  EXPECT_EQ(*emulator->batchThreshold(), 32768u) << "nothing ahead at all";
  emulator->advance(30000);
  EXPECT_EQ(emulator->cycles(), 512u) << "still below the widened threshold";
  // An access from the EE side must find the IOP up to date, so the 30,000 pending cycles run now,
  // below the threshold: 3,750 IOP cycles with nothing left over.
  emulator->onEeAccess({});
  EXPECT_EQ(*emulator->batchThreshold(), 4096u) << "a catch-up restores the base threshold";
  EXPECT_EQ(emulator->cycles(), 512u + 30000 / 8);
  EXPECT_EQ(*emulator->pendingCycleCounter(), 30000u % 8);

  // The wake-up is far enough away to widen the batch, so only the setting of 1 holds it at the
  // base.
  core->idleBatch = 1;
  kernel->wakeCycle = 100000;
  emulator->advance(4096);
  EXPECT_EQ(*emulator->batchThreshold(), 4096u) << "no widening without the setting";
}

TEST_F(IopEmulatorTest, ARunWithNothingReadyJumpsToItsTarget) {
  core->run(1'000'000);
  EXPECT_EQ(core->cycles, 1'000'000u);
  EXPECT_EQ(core->instructions, 0u);
  // One pick for a million cycles shows a single jump to the target, not a cycle-by-cycle wait.
  EXPECT_EQ(kernel->picks, 1);

  // The wake-up falls 300 cycles into the next run. The core picks at 1,000,000, stops at
  // 1,000,300 to pick again, then jumps to 1,001,000.
  kernel->wakeCycle = 1'000'300;
  kernel->picks = 0;
  core->run(1000);
  EXPECT_EQ(core->cycles, 1'001'000u);
  EXPECT_EQ(kernel->picks, 2) << "one stop at the kernel's wake-up";
}

TEST_F(IopEmulatorTest, AudioIsPacedOnlyByBatchRuns) {
  // One audio frame takes 768 IOP cycles and 64 frames make one submission, so this run produces
  // exactly one.
  core->run(768 * 64);
  EXPECT_EQ(host.audioSubmissions, std::vector<uint64_t>{64});

  // The spinning thread keeps the core executing, so this part covers busy time as well as idle
  // time.
  IopCpuState thread = iopCallState(sym::spin);
  kernel->ready = {&thread};
  emulator->runFor(768 * 64);
  EXPECT_EQ(core->cycles, 2u * 768 * 64);
  EXPECT_GT(thread.pc, 0u);
  kernel->ready.clear();
  // The guest call takes the clock to three times 49,152 cycles, and the wait takes it to four
  // times.
  core->callGuest(sym::spin, 0, 0, 0, 0, 0, 768 * 64);
  EXPECT_TRUE(core->runUntil([&] { return core->cycles >= 4u * 768 * 64; }));
  core->run(1);
  EXPECT_EQ(host.audioSubmissions, std::vector<uint64_t>{64}) << "runFor, guest calls and waits make no audio";
  // Together with the single cycle before it this makes 63 frames, one short of a submission. The
  // cycles spent in runFor, the guest call and the wait are not made up for.
  core->run(768 * 63 - 1);
  EXPECT_EQ(host.audioSubmissions.size(), 1u);
  EXPECT_EQ(core->audioFrameCount, 63u);
  core->run(768);
  EXPECT_EQ(host.audioSubmissions, (std::vector<uint64_t>{64, 64}));
}

TEST_F(IopEmulatorTest, TheLaterRequestForAnInterruptIsKept) {
  // Later means later in the list, not a later deadline: after requests for 300 and then 100, the
  // deadline is 100.
  struct Case {
    std::vector<PendingInterrupt> requests;
    uint64_t deadline;
  };
  const Case cases[] = {{{{5, 100}, {5, 300}}, 300}, {{{5, 300}, {5, 100}}, 100}};
  for (const Case& c : cases) {
    emulator->reset();
    intrman->delivered.clear();
    core->memory.pendingInterrupts() = c.requests;
    // Requests wait in the memory object until this call moves them into the table keyed by
    // interrupt number, where a second request for number 5 replaces the first.
    core->collectTimedEventRequests();
    ASSERT_EQ(core->timedInterrupts.size(), 1u);
    EXPECT_EQ(core->timedInterrupts.at(5), c.deadline);
    EXPECT_TRUE(core->memory.pendingInterrupts().empty());
    core->run(1000);
    EXPECT_EQ(intrman->delivered, (std::vector<std::pair<uint32_t, uint64_t>>{{5, c.deadline}}))
        << "the idle run stops at the deadline to deliver it";
    EXPECT_TRUE(core->timedInterrupts.empty());
  }
}

TEST_F(IopEmulatorTest, ABlockingWaitDoesNotNest) {
  // The condition is evaluated three times. The first returns false, the second tries the nested
  // waits while checks is 1, and the third raises it to 3 and ends the wait.
  int checks = 0;
  bool inner = true, innerAlreadyTrue = false;
  const bool outer = core->runUntil([&] {
    if (core->waitActive && checks == 1) {
      inner = core->runUntil([] { return false; });
      // A nested wait still tests its condition once before giving up, so one that is already met
      // succeeds.
      innerAlreadyTrue = core->runUntil([] { return true; });
    }
    return ++checks > 2;
  });
  EXPECT_TRUE(outer);
  EXPECT_FALSE(inner) << "a nested wait gives up at once";
  EXPECT_TRUE(innerAlreadyTrue);
  EXPECT_FALSE(core->waitActive);

  const uint64_t start = core->cycles;
  // A condition that stays false cannot hang the caller: the wait returns false after a fixed
  // number of cycles.
  EXPECT_FALSE(core->runUntil([] { return false; }));
  EXPECT_EQ(core->cycles - start, 3'686'400u) << "the deadline";
}

TEST_F(IopEmulatorTest, ValidRangesLieInOneRamWindow) {
  // RAM is 2 MiB, visible at several bases. A range may end exactly at the top, as 0x801FFFF0 plus
  // 16 does, but not one byte beyond, and even an empty range must start inside. The length of
  // 2^63 would look like 0 if it were cut to 32 bits.
  struct Case {
    uint32_t address;
    uint64_t length;
    bool valid;
  };
  const Case cases[] = {
      {0x801FFFF0, 16, true},         {0x801FFFF0, 17, false},       {0x00000000, 0x200000, true},
      {0xA0000000, 0x200001, false},  {0x001FFFFF, 1, true},         {0x00200000, 0, false},
      {0x7FFFFFFF, 1, false},         {0x40000000, 0, false},        {0x80000010, 1ull << 63, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IopEmulator::Impl::isValidRange(c.address, c.length), c.valid);
  }
  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_TRUE(core->writeMemory(0x801FFFFC, bytes, 4));
  // This write would run one byte past the top and must be refused whole. Had it stored its first
  // three bytes, the last byte of RAM would hold 3 instead of 4.
  EXPECT_FALSE(core->writeMemory(0x801FFFFD, bytes, 4));
  EXPECT_EQ(core->memory.read8(0x1FFFFF), 4);
  EXPECT_TRUE(core->zeroMemory(0x1FFFFE, 2));
  EXPECT_EQ(core->memory.read8(0x1FFFFF), 0);
}

TEST_F(IopEmulatorTest, PcTraceSettings) {
  // The text is a range of hexadecimal addresses with an optional line count after a comma, 10,000
  // if left out. A single address sets only the low end and leaves the count at 0.
  struct Case {
    const char* text;
    uint32_t low, high;
    uint64_t count;
  };
  const Case cases[] = {
      {"1000-2000", 0x1000, 0x2000, 10000}, {"1000", 0x1000, 0, 0}, {"10000-10008,2", 0x10000, 0x10008, 2},
      {"", 0, 0, 0},                        {nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "unset");
    const zant::iop::detail::IopPcTrace trace = zant::iop::detail::parseIopPcTrace(c.text);
    EXPECT_EQ(trace.low, c.low);
    EXPECT_EQ(trace.high, c.high);
    EXPECT_EQ(trace.count, c.count);
  }
  core->pcTraceLow = sym::count_up;
  // The upper end is exclusive, so 8 bytes cover two instructions.
  core->pcTraceHigh = sym::count_up + 8;
  // Each logged line takes one off the count, which the check at the end finds at 0.
  core->pcTraceCount = 3;
  core->callGuest(sym::count_up, 0x11, 0, 0, 0, 0, 6);
  const std::vector<std::string> lines = host.textsAt(1);
  ASSERT_EQ(lines.size(), 3u) << "the two instructions of the window, the second twice";
  char first[160];
  std::snprintf(first, sizeof first, "[IOP pc] 0x%x a0=0x11 a1=0x0 a2=0x0 a3=0x0 v0=0x0 sp=0x1ffee0 ra=0x1fffff04 depth=1",
                sym::count_up);
  EXPECT_EQ(lines[0], first);
  EXPECT_EQ(core->pcTraceCount, 0u);
}

TEST_F(IopEmulatorTest, APendingInterruptIsTakenWithoutACycle) {
  // The interrupt is taken only with bit 0 of the status register set, bit 1 clear, and a pending
  // source that the mask of 0x8 lets through.
  struct Case {
    const char* name;
    uint32_t status;
    uint32_t interruptStatus;
    bool taken;
  };
  const Case cases[] = {
      {"enabled and pending", 0x1, 0x8, true},
      {"interrupts off", 0x0, 0x8, false},
      {"in kernel mode bit set", 0x3, 0x8, false},
      {"nothing pending", 0x1, 0x0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator->reset();
    // The spin loop has to be in memory again before step fetches from it.
    loadIopFixture(core->memory, iop_fixture_guest_calls::kImage);
    core->memory.write32(zant::iop::detail::IopMemory::kInterruptMask, 0x8);
    core->memory.setInterruptStatus(c.interruptStatus);
    IopCpuState state = iopCallState(sym::spin);
    state.cop0[zant::iop::detail::iop_cop0::kStatus] = c.status;
    EXPECT_TRUE(core->step(state));
    // Taking the interrupt uses up the whole step: the program counter moves to the vector, no
    // instruction runs and no cycle passes.
    EXPECT_EQ(state.pc == zant::iop::detail::kIopGeneralVector, c.taken);
    EXPECT_EQ(core->cycles, c.taken ? 0u : 1u);
    EXPECT_EQ(core->instructions, c.taken ? 0u : 1u);
    if (c.taken) {
      // The interrupted address is kept so that the handler can return to the instruction that has
      // not run yet.
      EXPECT_EQ(state.cop0[zant::iop::detail::iop_cop0::kEpc], sym::spin);
      EXPECT_NE(state.cop0[zant::iop::detail::iop_cop0::kCause] & 0x400u, 0u);
    }
  }
}

TEST_F(IopEmulatorTest, HostFailuresEndTheRunAndTheFirstEightAreLogged) {
  // Throws at the point where a run asks for a thread, standing for any host exception inside the
  // core.
  struct FailingKernel : RecordingKernel {
    IopCpuState* pickNextThread(uint64_t) override { throw std::runtime_error("thread table damaged"); }
  };
  RecordingIopHost failingHost;
  IopServices services;
  services.kernel = std::make_unique<FailingKernel>();
  IopEmulator failing = IopEmulator::create(failingHost, std::move(services));
  // The exception does not leave advance. Each call counts one failure, so the count reaches 10
  // while the log stops at 8 lines.
  for (int i = 0; i < 10; ++i) failing.advance(4096);
  EXPECT_EQ(failing.impl().hostFailures, 10u);
  EXPECT_EQ(failingHost.textsAt(3), std::vector<std::string>(8, "[IOP] thread table damaged"));
  // The running mark must be cleared even when an exception ends the run.
  EXPECT_FALSE(failing.impl().inRun);
  failing.runFor(100);
  EXPECT_EQ(failing.impl().hostFailures, 11u);
}


// The core's guest run, which takes ordinary stretches as blocks, against
// the same run step by step through `step` with the deliveries after each,
// over random programs under an import table (dmacman: its stubs answer 0
// and return), with interrupts enabled by the programs themselves, timed
// interrupts and a queued callback falling inside the run. Both sides end
// with the same context, memory, cycle and instruction counts, deliveries
// at the same cycles and the same log.
TEST(IopEmulatorDifferential, BlocksAgreeWithStepByStep) {
  using zant::iop::detail::IopCallbackRequest;
  using zant::iop::detail::IopMemory;
  // The callback is an import of secrman 6, which logs its cycle.
  constexpr uint32_t kCallback = 0x9000;
  // The limit is in instructions for both sides.
  constexpr uint64_t kBudget = 1500;

  // One complete IOP. Both recorders are tied to this side's own cycle counter, so deliveries and
  // log lines carry cycles that can be compared between the sides.
  struct Side {
    RecordingIopHost host;
    RecordingIntrman* intrman = nullptr;
    std::unique_ptr<IopEmulator> emulator;
    IopEmulator::Impl* core = nullptr;
    Side() {
      IopServices services;
      auto i = std::make_unique<RecordingIntrman>();
      intrman = i.get();
      services.intrman = std::move(i);
      emulator = std::make_unique<IopEmulator>(IopEmulator::create(host, std::move(services)));
      core = &emulator->impl();
      intrman->clock = &core->cycles;
      host.clock = &core->cycles;
    }
  };
  Side blocks;
  Side steps;
  RandomIopPrograms programs;
  uint64_t delivered = 0;
  uint64_t callbacks = 0;
  // Stops at the first program that fails, so the output shows one divergence instead of hundreds.
  for (int program = 0; program < 300 && !testing::Test::HasFailure(); ++program) {
    SCOPED_TRACE(testing::Message() << "program " << program);
    blocks.emulator->reset();
    steps.emulator->reset();
    programs.load({&blocks.core->memory, &steps.core->memory});
    const IopCpuState start = programs.context();
    // All random choices are made once, before the loop over the sides, so both get the same
    // program, deadlines and callback.
    const uint64_t firstDue = programs.pick(kBudget);
    const uint64_t secondDue = programs.pick(kBudget);
    const bool withCallback = programs.pick(2) == 0;
    const IopCallbackRequest callback{kCallback, 0, programs.value()};
    // Encodes a MIPS j instruction: the opcode in the top bits and the target address divided by 4
    // below them. The target is a random word of the program.
    const uint32_t resume = 0x08000000 | ((RandomIopPrograms::kCode >> 2) + programs.pick(RandomIopPrograms::kWords));
    for (Side* side : {&blocks, &steps}) {
      IopMemory& memory = side->core->memory;
      // The table header just below the program: stubs at even words with
      // no two zero words before them are dmacman's.
      memory.write32(RandomIopPrograms::kCode - 20, 0x41E00000);
      memory.write32(RandomIopPrograms::kCode - 12, 0x0101);
      memory.writeBlock(RandomIopPrograms::kCode - 8, "dmacman", 8);
      // The header takes 20 bytes before the first stub: the import mark, a version word 12 bytes
      // before it, and the name in the last 8, with its terminating zero.
      memory.write32(kCallback - 20, 0x41E00000);
      memory.write32(kCallback - 12, 0x0101);
      memory.writeBlock(kCallback - 8, "secrman", 8);
      // The stub is jr ra with addiu zero, zero, 6 in its delay slot. The immediate is the ordinal
      // of the import.
      memory.write32(kCallback, 0x03E00008);
      memory.write32(kCallback + 4, 0x24000006);
      memory.write32(0x80, resume);  // exceptions go back into the program

      // The clock must be set before queueCallback, which counts its 128 cycles from the present
      // one.
      side->core->cycles = 1000;
      side->core->timedInterrupts[3] = 1000 + firstDue;
      side->core->timedInterrupts[36] = 1000 + secondDue;
      if (withCallback) side->core->queueCallback(callback);  // at cycle 1,128
      side->intrman->delivered.clear();
    }
    IopCpuState a = start;
    IopCpuState b = start;
    blocks.core->runGuestCall(a, kBudget);
    IopEmulator::Impl& core = *steps.core;
    const uint64_t first = core.instructions;
    // Repeats the end conditions of the guest run. Instructions are counted from the start of this
    // program.
    while (!b.halted && !b.yieldRequested && core.instructions - first < kBudget) {
      if (!core.step(b)) break;
      // Interrupts are delivered before callbacks, and the busy marks keep a delivery from
      // starting inside another of its kind.
      if (!core.timedBusy && !core.timedInterrupts.empty()) core.deliverDueInterrupts();
      if (!core.callbacksBusy && !core.pendingCallbacks.empty()) core.runDueCallbacks();
    }
    expectSameState(a, b, true);
    EXPECT_EQ(blocks.core->cycles, steps.core->cycles);
    EXPECT_EQ(blocks.core->instructions, steps.core->instructions);
    EXPECT_EQ(blocks.intrman->delivered, steps.intrman->delivered);
    EXPECT_EQ(blocks.core->timedInterrupts, steps.core->timedInterrupts);
    EXPECT_EQ(blocks.core->pendingCallbacks.size(), steps.core->pendingCallbacks.size());
    // Fatal on a mismatch, because the loop below indexes both logs with one counter.
    ASSERT_EQ(blocks.host.lines.size(), steps.host.lines.size());
    for (size_t i = 0; i < blocks.host.lines.size(); ++i) {
      EXPECT_EQ(blocks.host.lines[i].text, steps.host.lines[i].text);
      EXPECT_EQ(blocks.host.lines[i].cycle, steps.host.lines[i].cycle);
    }
    expectSameMemory(blocks.core->memory, steps.core->memory);
    EXPECT_EQ(blocks.core->memory.pendingInterrupts(), steps.core->memory.pendingInterrupts());
    delivered += blocks.intrman->delivered.size();
    // Counts programs whose queued callback had run by the end.
    callbacks += withCallback && blocks.core->pendingCallbacks.empty() ? 1 : 0;
  }
  // Agreement would prove little if the random programs rarely met a deadline, so the totals must
  // show that deliveries and callbacks did take place.
  EXPECT_GT(delivered, 100u);
  EXPECT_GT(callbacks, 30u);
}

}  // namespace
}  // namespace zant::test

// The IOP kernel: compiled IOP threads run through the emulation core
// (priorities, sleep and wakeup, semaphores, event flags, deletion, delays),
// and the kernel's records, clocks, polls and blocking waits called directly.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "iop/iop_emulator_impl.h"
#include "iop/iop_kernel.h"
#include "iop/iop_timers.h"
#include "iop/iop_native_services.h"
#include "kernel_threads.h"
#include "tests/support/iop_host_double.h"
#include "tests/support/iop_service_doubles.h"

namespace zant::test {
namespace {

using namespace zant::iop::detail;
using namespace zant::iop::detail::iop_reg;
namespace sym = iop_fixture_kernel_threads::symbols;

// The fixture loaded into a core with the native services.
class KernelThreadsTest : public ::testing::Test {
 protected:
  // Some tests call this again midway to start from a fresh machine. The old emulator is destroyed
  // then, so core, kernel and whatever thread or memory pointers were taken from them are stale
  // until they are read again here.
  void SetUp() override {
    emulator = std::make_unique<IopEmulator>(IopEmulator::create(host, makeIopNativeServices));
    core = &emulator->impl();
    // The cast is unchecked. It holds because the factory handed to create is the one for the
    // native services.
    kernel = static_cast<NativeIopKernel*>(core->kernel.get());
    loadIopFixture(core->memory, iop_fixture_kernel_threads::kImage);
  }

  // Calls a scenario as a start function, then runs the IOP.
  void run(uint32_t scenario, uint32_t argument = 0, uint64_t iopCycles = 200000) {
    // The start function runs first and sets up its threads; they get their time from the advance
    // that follows.
    core->callGuest(scenario, argument, 0, 0, 0, 0);
    // advance takes EE cycles, eight to one IOP cycle, so the default budget of 200,000 becomes
    // 1,600,000.
    emulator->advance(iopCycles * 8);
  }

  // Guest code appends words to an array in its own memory and keeps the count beside it. They are
  // read back as signed so that error codes compare as negative numbers.
  std::vector<int32_t> results() const {
    std::vector<int32_t> out;
    const uint32_t n = core->memory.read32(sym::result_count);
    for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<int32_t>(core->memory.read32(sym::results + 4 * i)));
    return out;
  }
  int32_t threadId(int index) const { return static_cast<int32_t>(core->memory.read32(sym::thread_ids + 4 * index)); }

  // Declared before the emulator that is created with it, so it is destroyed after the emulator.
  // It also survives a repeated SetUp, and so do the lines it has recorded.
  RecordingIopHost host;
  std::unique_ptr<IopEmulator> emulator;
  IopEmulator::Impl* core = nullptr;
  NativeIopKernel* kernel = nullptr;
};

TEST_F(KernelThreadsTest, EqualPrioritiesRunByIdAndReturnToDormant) {
  run(sym::scenario_order);
  EXPECT_EQ(results(), (std::vector<int32_t>{3, 5}));
  // Returning from the entry function makes a thread dormant but does not delete it, so the five
  // records are still there.
  ASSERT_EQ(kernel->threadCount(), 5u);
  EXPECT_EQ(kernel->findThread(3)->status, IopThreadStatus::kDormant);
  EXPECT_EQ(kernel->findThread(5)->status, IopThreadStatus::kDormant);
}

// A wakeup sent to a thread that is not asleep is kept as a count, and the next sleep uses it up
// instead of waiting. If it were lost, the thread would stay asleep.
TEST_F(KernelThreadsTest, AWakeupBeforeSleepReturnsAtOnce) {
  run(sym::scenario_wakeup);
  EXPECT_EQ(results(), (std::vector<int32_t>{0x51, 0}));
}

TEST_F(KernelThreadsTest, ASignalReleasesTheWaiterAndTakesTheCount) {
  run(sym::scenario_semaphore);
  // The signaller goes on to its end; the waiter then finds the count taken.
  EXPECT_EQ(results(), (std::vector<int32_t>{0xB0, 0xA0, kIopErrorSemaphoreZero}));
  // The signalled unit goes to the released waiter, so nothing is left over for a later poll.
  EXPECT_EQ(kernel->findSemaphore(static_cast<int32_t>(core->memory.read32(sym::sema)))->count, 0);
}

TEST_F(KernelThreadsTest, ASetFlagReleasesOnlyTheFirstWaiterWhenItClears) {
  run(sym::scenario_events);
  EXPECT_EQ(results(), (std::vector<int32_t>{0xE3, 0, 0xE1}));
  // The released waiter receives the bits as they stood before the clear, here 3. The second
  // result word stays 0 because the other waiter has not come back.
  EXPECT_EQ(core->memory.read32(sym::event_results), 3u);
  EXPECT_EQ(core->memory.read32(sym::event_results + 4), 0u);
  const IopThread* second = kernel->findThread(threadId(1));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->status, IopThreadStatus::kWaitingEvent);
  // The first release cleared the flag, so when the second waiter's turn comes its condition no
  // longer holds and it goes on waiting.
  EXPECT_EQ(kernel->findEventFlag(static_cast<int32_t>(core->memory.read32(sym::flag)))->bits, 0u);
}

TEST_F(KernelThreadsTest, DeletingAFlagOrSemaphoreReleasesItsWaitersWithMinusOne) {
  run(sym::scenario_zero_bits);
  EXPECT_EQ(results(), (std::vector<int32_t>{0xD0, -1}));

  // A new core empties the result list and starts thread ids again at 1, which the loop over ids 1
  // and 2 below relies on.
  SetUp();
  run(sym::scenario_deleted_sema);
  EXPECT_EQ(results(), (std::vector<int32_t>{0xD1, -1, -1}));
  for (int32_t id : {1, 2}) {
    const IopThread* t = kernel->findThread(id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->status, IopThreadStatus::kDormant);
    // The wait id must be cleared on release, or the thread would still name a semaphore that no
    // longer exists.
    EXPECT_EQ(t->waitId, 0);
  }
}

TEST_F(KernelThreadsTest, ExitAndDeleteAndSelfDeletionFreeTheStackAfterTheSlice) {
  // The scenario is called without run() so that the stack addresses can be read before the IOP
  // advances. Afterwards the threads are gone and findThread has nothing to give.
  core->callGuest(sym::scenario_exit_delete, 0, 0, 0, 0, 0);
  const uint32_t stacks[] = {kernel->findThread(threadId(0))->stack, kernel->findThread(threadId(1))->stack};
  for (uint32_t stack : stacks) EXPECT_TRUE(core->memory.findBlock(stack).found);
  emulator->advance(8 * 100000);
  // Self-deletion answers 0 and yields: the thread never runs again.
  EXPECT_EQ(results(), (std::vector<int32_t>{0x99}));
  EXPECT_EQ(kernel->threadCount(), 0u);
  // The allocator is asked about the saved addresses: deleting a thread has to give back its stack
  // block as well as its record.
  for (uint32_t stack : stacks) EXPECT_FALSE(core->memory.findBlock(stack).found);
}

TEST_F(KernelThreadsTest, DelaysCountInCyclesWithAOneCycleMinimum) {
  // The same code between the two clock reads: only the delay differs.
  auto elapsed = [&](uint32_t microseconds) {
    SetUp();
    run(sym::scenario_delay, microseconds);
    const std::vector<int32_t> r = results();
    // Anything but a single result becomes -1, which the ASSERT_GT below turns into a failure.
    return r.size() == 1 ? r[0] : -1;
  };
  // A delay of 0 still waits one cycle, so this baseline holds the cost of the code plus one. The
  // differences below are therefore one less than the full delay: 37 - 1 = 36 and 36,864 - 1 =
  // 36,863.
  const int32_t zero = elapsed(0);
  ASSERT_GT(zero, 0);
  EXPECT_EQ(elapsed(1) - zero, 36);        // ceil(36.864) cycles, not 1
  EXPECT_EQ(elapsed(1000) - zero, 36863);  // 36,864 cycles
}

TEST_F(KernelThreadsTest, APingPongAlternatesTheTwoThreads) {
  // The budget is twice the default, to leave room for the many switches. A handoff lost on either
  // side would stall both threads and leave markers missing.
  run(sym::scenario_ping_pong, 50, 400000);
  EXPECT_EQ(results(), (std::vector<int32_t>{0x71, 0x70}));
}

// Threads, a semaphore ping-pong, an event flag raised by a timer handler, a
// vertical-blank wait and printing, run by EE cycles: the same lines at the
// same cycles on every run, in the order the priorities and waits give.
TEST_F(KernelThreadsTest, ASmallSystemRunsTheSameEveryTime) {
  using Lines = std::vector<std::pair<std::string, uint64_t>>;
  auto runOnce = [&] {
    SetUp();
    // The host outlives SetUp, so lines from the previous run must be dropped or the second list
    // would hold both.
    host.lines.clear();
    // The clock points into the core that SetUp has just built. The pointer from the run before
    // refers to a destroyed core, so it has to be set again before guest code prints.
    host.clock = &core->cycles;
    core->callGuest(sym::scenario_system, 3, 0, 0, 0, 0);
    for (int i = 0; i < 1000; ++i) emulator->advance(8 * 2500);  // 2,500,000 IOP cycles
    Lines printed;
    for (const RecordingIopHost::LogLine& line : host.lines) {
      // The prefix is 13 characters long, the trailing space included. Lines from other sources
      // are left out of the comparison.
      if (line.text.starts_with("[IOP printf] ")) printed.emplace_back(line.text.substr(13), line.cycle);
    }
    return printed;
  };
  const Lines first = runOnce();
  const Lines second = runOnce();
  // Text and cycle are compared together, so a shift of a single cycle between the two runs fails
  // here.
  EXPECT_EQ(first, second);

  std::vector<std::string> texts;
  for (const auto& [text, cycle] : first) texts.push_back(text);
  EXPECT_EQ(texts, (std::vector<std::string>{"start", "A tick", "B pong", "B vblank", "A tick", "B pong", "B vblank",
                                             "A tick", "B pong", "B vblank", "A done"}));
  // Stops the test before the fixed indexes below could run past a shorter list.
  ASSERT_EQ(first.size(), 11u);
  // Each tick follows a timer deadline (every 50,000 cycles from the start);
  // each blank wait ends at a frame start of 615,014 cycles.
  // The timer starts within the first 100 cycles.
  EXPECT_LT(first[0].second, 100u);
  // The line cannot come before the deadline, and the 300 cycles above it allow for the handler,
  // the thread switch and the printing.
  EXPECT_GE(first[1].second, 50000u);
  EXPECT_LT(first[1].second, 50000u + 300);
  for (size_t i : {3u, 6u, 9u}) {
    // The remainder is the distance from the last frame start, so the waiting thread must have
    // printed within 200 cycles of it.
    EXPECT_EQ(first[i].second % 615014 < 200, true) << first[i].second;
    EXPECT_GT(first[i].second, first[i - 1].second);
  }
  // The quotient is the frame number. Going 1, 2, 3 shows that no blank wait returned early or
  // skipped a frame.
  EXPECT_EQ(first[3].second / 615014, 1u);
  EXPECT_EQ(first[6].second / 615014, 2u);
  EXPECT_EQ(first[9].second / 615014, 3u);
  const auto& bank = static_cast<const NativeIopTimerBank&>(*core->timers);
  EXPECT_FALSE(bank.timer(5).running);
  // The third blank is at cycle 3 x 615,014 = 1,845,042, by which time 36 deadlines of 50,000
  // cycles have passed. 30 leaves a margin.
  EXPECT_GE(core->memory.read32(sym::timer_ticks), 30u);  // it ran on while the threads waited
}

// --- The kernel called directly ---

class KernelTest : public ::testing::Test {
 protected:
  // Guest scratch memory: parameter blocks the kernel reads go to kBlock, records it writes go to
  // kRecord. createThread overwrites kBlock, so a block must be used before the next thread is
  // created.
  static constexpr uint32_t kBlock = 0x1000;
  static constexpr uint32_t kRecord = 0x2000;

  // Which state is passed matters as much as the arguments: the kernel takes the call as coming
  // from the running thread if it is that thread's own state, and as coming from outside
  // otherwise. The dispatch pointer selects the thread, semaphore or event library.
  int32_t call(uint16_t ordinal, IopCpuState& state, std::initializer_list<uint32_t> args = {}, uint64_t now = 0,
               bool (NativeIopKernel::*dispatch)(uint16_t, IopCpuState&, IopImportCall&) =
                   &NativeIopKernel::dispatchThreadImport) {
    const auto handle = [&](uint16_t o, IopCpuState& s, IopImportCall& c) { return (kernel.*dispatch)(o, s, c); };
    return static_cast<int32_t>(caller(handle, ordinal, state, args, now));
  }
  // The host state belongs to no thread, so the kernel sees a caller that it cannot put to sleep.
  int32_t outside(uint16_t ordinal, std::initializer_list<uint32_t> args = {}, uint64_t now = 0) {
    return call(ordinal, host, args, now);
  }
  int32_t sema(uint16_t ordinal, IopCpuState& state, std::initializer_list<uint32_t> args) {
    return call(ordinal, state, args, 0, &NativeIopKernel::dispatchSemaphoreImport);
  }
  int32_t event(uint16_t ordinal, IopCpuState& state, std::initializer_list<uint32_t> args) {
    return call(ordinal, state, args, 0, &NativeIopKernel::dispatchEventImport);
  }
  // Writes the five-word creation block and calls ordinal 4, which gives a positive id or a
  // negative error. The first two words have no effect here beyond coming back in the status
  // record.
  int32_t createThread(uint32_t entry, uint32_t stackSize, uint32_t priority) {
    const uint32_t block[] = {0x02000000, 0x1234, entry, stackSize, priority};
    for (uint32_t i = 0; i < 5; ++i) memory.write32(kBlock + 4 * i, block[i]);
    return outside(4, {kBlock});
  }
  std::vector<uint32_t> words(uint32_t address, int n) const {
    std::vector<uint32_t> out;
    for (int i = 0; i < n; ++i) out.push_back(memory.read32(address + 4 * i));
    return out;
  }

  ImportCaller caller;
  // A reference into caller, which must therefore be declared first. It tells whether the last
  // ordinal was handled.
  const bool& answered = caller.answered;
  IopMemory memory;
  NativeIopKernel kernel{memory};
  IopCpuState host;  // guest code outside any thread
};

TEST_F(KernelTest, CreationClampsPrioritiesAndStacks) {
  struct Case {
    uint32_t stackSize, priority;
    uint32_t wantStack;
    int32_t wantPriority;
  };
  // Stacks have a minimum of 256 bytes and priorities are kept within 1 to 126. The last case
  // shows that the priority is compared unsigned: as a signed number 0x80000001 is negative and
  // would end up as 1, not 126.
  const Case cases[] = {{100, 0, 256, 1}, {0x1000, 200, 0x1000, 126}, {300, 126, 300, 126}, {256, 0x80000001, 256, 126}};
  for (const Case& c : cases) {
    const int32_t id = createThread(0x4000, c.stackSize, c.priority);
    ASSERT_GT(id, 0);
    const IopThread* t = kernel.findThread(id);
    EXPECT_EQ(t->stackSize, c.wantStack);
    EXPECT_EQ(t->priority, c.wantPriority);
    EXPECT_EQ(t->status, IopThreadStatus::kDormant);
    // The block is 64 bytes larger than the stack and rounded up to 16. A stack of 300 gives 364,
    // which becomes 368.
    EXPECT_EQ(memory.findBlock(t->stack).size, (c.wantStack + 64 + 15) & ~15u);  // whole granules
    EXPECT_EQ(t->stack % 16, 0u);
  }
  // Adding 64 to this size wraps to 0x30 in 32 bits. The request must be refused, not met with a
  // tiny block.
  EXPECT_EQ(createThread(0x4000, 0xFFFFFFF0, 1), kIopErrorNoMemory);
}

TEST_F(KernelTest, StartContextsAndTheChoiceOfTheNextThread) {
  // Set before the threads are created and started, because they take their global pointer from
  // the calling code.
  host.gpr[kGp] = 0x8000;
  const int32_t a = createThread(0x4000, 0x400, 20);
  const int32_t b = createThread(0x5000, 0x400, 5);
  // Ordinal 7 passes two values, which arrive in a0 and a1. Ordinal 6 passes one and leaves a1
  // zero.
  EXPECT_EQ(outside(7, {static_cast<uint32_t>(a), 0x11, 0x22}), 0);
  EXPECT_EQ(outside(6, {static_cast<uint32_t>(b), 0x33}), 0);
  EXPECT_EQ(outside(6, {99, 0}), -1);

  IopCpuState* first = kernel.pickNextThread(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->pc, 0x5000u);  // priority 5 before 20
  EXPECT_EQ(first->gpr[kA0], 0x33u);
  EXPECT_EQ(first->gpr[kA1], 0u);
  const IopThread* tb = kernel.findThread(b);
  // The top of the stack is rounded to 16 and 16 bytes are kept free above the stack pointer. The
  // base is already a multiple of 16, so this is stack + 0x3F0.
  EXPECT_EQ(first->gpr[kSp], ((tb->stack + 0x400 + 15) & ~15u) - 16);
  // The entry function returns to this address. endSlice gets the same value and compares it with
  // the pc to tell a finished thread from an interrupted one.
  EXPECT_EQ(first->gpr[kRa], 0x1FFFFF00u);
  EXPECT_EQ(first->gpr[kGp], 0x8000u);
  EXPECT_EQ(call(20, *first), b);
  EXPECT_EQ(outside(20), 0);  // guest code outside the thread
  kernel.endSlice(*first, 0x1FFFFF00);  // preempted: ready again
  EXPECT_EQ(tb->status, IopThreadStatus::kReady);
  // Stands for the entry function having returned; the same endSlice call now ends the thread
  // where it made it ready before.
  first->pc = 0x1FFFFF00;
  ASSERT_EQ(kernel.pickNextThread(0), first);
  kernel.endSlice(*first, 0x1FFFFF00);  // returned: dormant
  EXPECT_EQ(tb->status, IopThreadStatus::kDormant);

  // With the priority 5 thread dormant, the one at priority 20 gets its first turn.
  IopCpuState* second = kernel.pickNextThread(0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->gpr[kA0], 0x11u);
  EXPECT_EQ(second->gpr[kA1], 0x22u);
  EXPECT_EQ(kernel.currentThreadId(), a);
  kernel.endSlice(*second, 0x1FFFFF00);
  EXPECT_EQ(kernel.currentThreadId(), 0);
}

TEST_F(KernelTest, DelaysSleepsSuspensionsAndReleasedWaits) {
  const int32_t id = createThread(0x4000, 0x400, 10);
  outside(6, {static_cast<uint32_t>(id), 0});
  IopCpuState* t = kernel.pickNextThread(100);
  // A delay of zero is raised to one cycle, so a thread picked at 100 can run again at 101 and not
  // before.
  EXPECT_EQ(call(33, *t, {0}, 100), 0);  // DelayThread(0)
  EXPECT_TRUE(t->yieldRequested);
  kernel.endSlice(*t, 0x1FFFFF00);
  EXPECT_EQ(kernel.nextWakeCycle(), 101u);
  EXPECT_EQ(kernel.pickNextThread(100), nullptr);
  ASSERT_EQ(kernel.pickNextThread(101), t);
  // Picking a thread clears the yield request that ended its previous slice.
  EXPECT_FALSE(t->yieldRequested);

  call(24, *t);  // sleep
  kernel.endSlice(*t, 0x1FFFFF00);
  EXPECT_EQ(kernel.findThread(id)->status, IopThreadStatus::kSleeping);
  EXPECT_EQ(outside(18, {static_cast<uint32_t>(id)}), 0);  // release wait
  EXPECT_EQ(kernel.findThread(id)->status, IopThreadStatus::kReady);
  // Suspending takes a ready thread out of the choice, so the pick at cycle 200 finds nobody
  // although no wait is pending.
  outside(29, {static_cast<uint32_t>(id)});
  EXPECT_EQ(kernel.pickNextThread(200), nullptr);
  outside(18, {static_cast<uint32_t>(id)});  // a suspended thread is not released
  EXPECT_EQ(kernel.findThread(id)->status, IopThreadStatus::kSuspended);
  outside(31, {static_cast<uint32_t>(id)});
  EXPECT_EQ(kernel.findThread(id)->status, IopThreadStatus::kReady);
  // The thread is ready, not asleep, so both wakeups are counted. Ordinal 27 returns that count
  // and resets it, hence 2 and then 0.
  outside(25, {static_cast<uint32_t>(id)});
  outside(25, {static_cast<uint32_t>(id)});
  EXPECT_EQ(outside(27, {static_cast<uint32_t>(id)}), 2);
  EXPECT_EQ(outside(27, {static_cast<uint32_t>(id)}), 0);
  EXPECT_EQ(outside(25, {77}), -1);
}

TEST_F(KernelTest, ClockOrdinals) {
  // The 64-bit clock is stored low word first.
  EXPECT_EQ(outside(34, {kRecord}, 0x123456789ABull), 0);
  EXPECT_EQ(words(kRecord, 2), (std::vector<uint32_t>{0x456789AB, 0x123}));
  outside(39, {1000000, kRecord});
  EXPECT_EQ(words(kRecord, 2), (std::vector<uint32_t>{36864000, 0}));
  outside(39, {0xFFFFFFFF, kRecord});  // 158,329,674,362,470,400 / 1,000,000
  // The quotient 158,329,674,362 equals 36 x 4,294,967,296 + 3,710,851,706. Arithmetic cut to 32
  // bits would lose the high word 36.
  EXPECT_EQ(words(kRecord, 2), (std::vector<uint32_t>{3710851706u, 36}));

  // 100.5 s of cycles, and one so large that c x 1,000,000 needs 128 bits.
  struct Case {
    uint64_t clock;
    uint32_t seconds, microseconds;
  };
  // In the second case 36,864 cycles beyond the whole seconds are exactly 1,000 microseconds, so a
  // rounding error in the large product would show in the small field.
  const Case cases[] = {{3704832000ull, 100, 500000}, {36864000ull * 600000000ull + 36864, 600000000, 1000}};
  for (const Case& c : cases) {
    memory.write32(kBlock, static_cast<uint32_t>(c.clock));
    memory.write32(kBlock + 4, static_cast<uint32_t>(c.clock >> 32));
    outside(40, {kBlock, kRecord, kRecord + 4});
    EXPECT_EQ(words(kRecord, 2), (std::vector<uint32_t>{c.seconds, c.microseconds}));
  }
  // A marker that must survive the next call, which is given zero for both output addresses.
  memory.write32(kRecord, 0xAAAA);
  outside(40, {kBlock, 0, 0});
  EXPECT_EQ(memory.read32(kRecord), 0xAAAAu);
  EXPECT_EQ(outside(21), 4096);
  for (uint16_t ordinal : {12, 13, 35, 36, 37, 38, 41}) EXPECT_EQ(outside(ordinal), 0) << ordinal;
  for (uint16_t ordinal : {3, 42, 0}) {
    // 0xDEAD comes back when no handler has answered, so it is distinct from an ordinal that
    // answers 0.
    EXPECT_EQ(outside(ordinal), 0xDEAD);
    EXPECT_FALSE(answered);
  }
}

TEST_F(KernelTest, StatusRecordsByteForByte) {
  host.gpr[kGp] = 0x7770;
  const int32_t id = createThread(0x4000, 0x300, 40);
  outside(6, {static_cast<uint32_t>(id), 0});
  IopCpuState* t = kernel.pickNextThread(0);
  // Thread id 0 means the caller's own thread. This changes the current priority to 30 and leaves
  // the initial one at 40; the record below shows both.
  call(14, *t, {0, 30});  // own priority
  const int32_t s = [&] {
    const uint32_t block[] = {0x1, 0x2, 0, 3};
    for (uint32_t i = 0; i < 4; ++i) memory.write32(kBlock + 4 * i, block[i]);
    return sema(4, host, {kBlock});
  }();
  // Called with the thread's own state, the wait marks the thread and returns; the switch away
  // happens at endSlice.
  sema(8, *t, {static_cast<uint32_t>(s)});  // count 0: waits
  kernel.endSlice(*t, 0x1FFFFF00);
  outside(25, {static_cast<uint32_t>(id)});  // a wakeup while waiting is counted

  EXPECT_EQ(outside(22, {static_cast<uint32_t>(id), kRecord}), 0);
  const uint32_t stack = kernel.findThread(id)->stack;
  // In order: the two creation words, the status (4, waiting), entry, stack, stack size, global
  // pointer, initial and current priority, the kind of wait, the id waited on and the counted
  // wakeups.
  EXPECT_EQ(words(kRecord, 12), (std::vector<uint32_t>{0x02000000, 0x1234, 4, 0x4000, stack, 0x300, 0x7770, 40, 30,
                                                       3, static_cast<uint32_t>(s), 1}));
  EXPECT_EQ(outside(23, {static_cast<uint32_t>(id), 0}), -1);
  EXPECT_EQ(outside(22, {0, kRecord}), -1);  // no running thread

  EXPECT_EQ(sema(11, host, {static_cast<uint32_t>(s), kRecord}), 0);
  // The two creation words, the initial count, the maximum, the current count and the number of
  // waiting threads, here the one parked above.
  EXPECT_EQ(words(kRecord, 6), (std::vector<uint32_t>{1, 2, 0, 3, 0, 1}));
  EXPECT_EQ(sema(12, host, {99, kRecord}), -1);

  const uint32_t flagBlock[] = {0x10, 0x20, 0x5};
  for (uint32_t i = 0; i < 3; ++i) memory.write32(kBlock + 4 * i, flagBlock[i]);
  const int32_t f = event(4, host, {kBlock});
  EXPECT_EQ(event(13, host, {static_cast<uint32_t>(f), kRecord}), 0);
  // The two creation words, the initial bits, the current bits and the number of waiters.
  EXPECT_EQ(words(kRecord, 5), (std::vector<uint32_t>{0x10, 0x20, 5, 5, 0}));
}

TEST_F(KernelTest, PollsAndWaitsOutsideThreads) {
  // The block asks for a count of 1 with a maximum of 0. The stored maximum comes out as 1, so the
  // initial unit fits.
  const uint32_t block[] = {0, 0, 1, 0};
  for (uint32_t i = 0; i < 4; ++i) memory.write32(kBlock + 4 * i, block[i]);
  const int32_t s = sema(4, host, {kBlock});
  EXPECT_EQ(kernel.findSemaphore(s)->maximum, 1);
  EXPECT_EQ(sema(9, host, {static_cast<uint32_t>(s)}), 0);
  EXPECT_EQ(sema(9, host, {static_cast<uint32_t>(s)}), kIopErrorSemaphoreZero);
  EXPECT_EQ(sema(9, host, {99}), -1);

  // The core's blocking wait: give up, or let the condition come true.
  std::function<void()> meanwhile;
  kernel.blockingWait = [&](const std::function<bool()>& condition) {
    if (meanwhile) meanwhile();
    return condition();
  };
  EXPECT_EQ(sema(8, host, {static_cast<uint32_t>(s)}), kIopErrorSemaphoreZero);
  meanwhile = [&] { kernel.setEventFlag(1, 0); };  // nothing for the semaphore
  const int32_t f = kernel.createEventFlag(0, 0, 0x4);
  EXPECT_EQ(f, 1);
  EXPECT_EQ(event(10, host, {static_cast<uint32_t>(f), 0x3, 1, kRecord}), kIopErrorEventNotMet);
  // The flag goes from 0x4 to 0x5. Mode bit 1 accepts either wanted bit of 0x3, and bit 0 is set;
  // mode bit 0x10 then clears the flag. The caller gets 0x5, the value before the clear, and not
  // only the bits it asked for.
  meanwhile = [&] { kernel.setEventFlag(f, 0x1); };
  memory.write32(kRecord, 0);
  EXPECT_EQ(event(10, host, {static_cast<uint32_t>(f), 0x3, 0x11, kRecord}), 0);
  EXPECT_EQ(memory.read32(kRecord), 0x5u);
  EXPECT_EQ(kernel.findEventFlag(f)->bits, 0u);  // cleared
  // The semaphore vanishes during the wait, so it has to be looked up again by id afterwards; a
  // pointer taken before would be stale.
  meanwhile = [&] { sema(5, host, {static_cast<uint32_t>(s)}); };
  EXPECT_EQ(sema(8, host, {static_cast<uint32_t>(s)}), -1);  // deleted meanwhile

  EXPECT_EQ(event(11, host, {static_cast<uint32_t>(f), 0x1, 0, 0}), kIopErrorEventNotMet);
  event(6, host, {static_cast<uint32_t>(f), 0x6});
  // Mode 0 needs both wanted bits, and the call before set them.
  EXPECT_EQ(event(11, host, {static_cast<uint32_t>(f), 0x6, 0, 0}), 0);
  EXPECT_EQ(event(11, host, {static_cast<uint32_t>(f), 0, 1, 0}), kIopErrorEventNotMet);  // wanted bits 0
  // The argument is a mask of bits to keep, not to clear: 0x6 & 0x4 leaves 0x4.
  event(8, host, {static_cast<uint32_t>(f), 0x4});
  EXPECT_EQ(kernel.findEventFlag(f)->bits, 0x4u);
  EXPECT_EQ(event(6, host, {99, 1}), -1);
  for (uint16_t ordinal : {3, 12, 15}) {
    event(ordinal, host, {});
    EXPECT_FALSE(answered) << ordinal;
  }
  for (uint16_t ordinal : {3, 10, 13}) {
    sema(ordinal, host, {});
    EXPECT_FALSE(answered) << ordinal;
  }
}

TEST_F(KernelTest, HostSideOperationsActOnlyOnTheRunningThread) {
  const int32_t id = createThread(0x4000, 0x400, 10);
  outside(6, {static_cast<uint32_t>(id), 0});
  // The host state is not the running thread, so the answer is 0 and the next two calls do
  // nothing. The ready status below proves it.
  EXPECT_EQ(kernel.waitCurrentThreadForRpc(host), 0);
  kernel.sleepCurrentThread(host);
  kernel.delayCurrentThread(50, host);
  EXPECT_EQ(kernel.findThread(id)->status, IopThreadStatus::kReady);

  IopCpuState* t = kernel.pickNextThread(0);
  // The id returned is what the host must keep and give to wakeRpcWaiter when the answer arrives.
  EXPECT_EQ(kernel.waitCurrentThreadForRpc(*t), id);
  kernel.endSlice(*t, 0x1FFFFF00);
  EXPECT_EQ(kernel.findThread(id)->status, IopThreadStatus::kWaitingRpc);
  outside(18, {static_cast<uint32_t>(id)});  // not a wait that release ends
  EXPECT_EQ(kernel.findThread(id)->status, IopThreadStatus::kWaitingRpc);
  kernel.wakeRpcWaiter(id);
  ASSERT_EQ(kernel.pickNextThread(0), t);
  kernel.delayCurrentThread(50, *t);
  kernel.endSlice(*t, 0x1FFFFF00);
  EXPECT_EQ(kernel.nextWakeCycle(), 50u);

  // A reset drops the thread records and restarts the ids at 1.
  kernel.reset();
  EXPECT_EQ(kernel.threadCount(), 0u);
  EXPECT_EQ(createThread(0x4000, 0x400, 10), 1);
}

}  // namespace
}  // namespace zant::test

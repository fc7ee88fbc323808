/*
 * Tests the wrappers put over two busy waits of the guest: one for a slot in memory that another
 * thread sets, one for timer 1. The first fixture runs guest threads under the scheduler. Its
 * guest functions can be entered again part of the way through: they look at pc to see where to go
 * on. The second fixture calls the table's entries directly and checks which calls go straight to
 * the recompiled code without charging time. The recompiled functions must be in the table before
 * installSpinWaitHooks, which wraps what it finds there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ee/ee_context.h"
#include "gamemodule/game_features.h"
#include "runtime/guest_memory.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/contract_fixture.h"
#include "tests/support/recompiled_waits.h"
#include "tests/support/scheduler_fixture.h"

namespace zant::test {
namespace {

using skorvanhel2::kTimerWaitCaller;
using skorvanhel2::kTimerWaitFunction;
using skorvanhel2::kWaitLoopFunction;

constexpr uint32_t kGp = 0x300000;
constexpr uint32_t kSlotIndex = 5;
// The wait loop finds its slot in two steps: the index is read at gp + kWaitSlotIndexOffset, then
// multiplied by the slot size and added to the table's address.
constexpr uint32_t kSlot = skorvanhel2::kWaitSlotTable + skorvanhel2::kWaitSlotSize * kSlotIndex;
constexpr uint32_t kCaller = kProgramBase;
// A jal is followed by its delay slot, so the call returns two instructions, or 8 bytes, further
// on.
constexpr uint32_t kCallerResume = kCaller + 8;
constexpr uint32_t kSetter = kProgramBase + 0x100;

std::vector<std::string> gLog;
uint32_t gSpins;             // passes of the recompiled loop
uint32_t gSlotAfterCall;     // what the caller sees once the call is done
uint64_t gCyclesAtKept;      // emulated time when the recompiled timer wait was entered
uint32_t gTimerAtKept;

void recompiledWaitLoop(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  recompiledWaitLoopBody(rdram, c, rt, &gSpins);
}

// Calls the wait loop, then notes what it sees and ends the run.
void waitingCaller(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // A thread that was switched out enters this function from the top again; the pc tells that the
  // call has already been made.
  if (c->pc == kCallerResume) goto resumed;
  gLog.push_back("caller waits");
  ee_context::setGpr32(*c, 28, kGp);
  ee_context::setGpr32(*c, 31, kCallerResume);
  // False means that the call has not come back here, as when the thread was handed to the
  // scheduler. Nothing more may run then; the rest follows when the function is entered at
  // kCallerResume.
  if (!PS2Runtime::callGuest(rt, rdram, c, kWaitLoopFunction, kCaller, kCallerResume, GuestBranchKind::DirectCall,
                             "jal"))
    return;
resumed:
  gSlotAfterCall = ps2_runtime::readGuest32(rdram, kSlot);
  gLog.push_back("caller runs on");
  // Ends runLoop. The setter goes on waiting for blanks and would not end the run by itself.
  rt->requestStop();
}

// Another guest thread: waits for a vertical blank, then sets the slot.
void slotSetter(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // The first entry, at kSetter, takes the bottom of the function. The pc is moved on before each
  // wait, so that the thread comes back at its next step once the blank has passed.
  if (c->pc == kSetter + 4) {
    gLog.push_back("setter sets the slot");
    ps2_runtime::writeGuest32(rdram, kSlot, 1);
    c->pc = kSetter + 8;
    kernelWaitFrame(rt, rdram, c, 0);
  }
  if (c->pc == kSetter + 8) {  // nothing more to do
    kernelWaitFrame(rt, rdram, c, 0);
  }
  c->pc = kSetter + 4;
  kernelWaitFrame(rt, rdram, c, 0);
}

class SpinWait : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    // A value left in the environment of the test run could switch the wrappers off.
    unsetenv("SKORVANHEL2_SPIN");
    gLog.clear();
    gSpins = 0;
    gSlotAfterCall = 0;
  }
};

TEST_F(SpinWait, AnUnsetSlotSendsTheCallerBackToTheSchedulerUntilAnotherThreadSetsIt) {
  define(kWaitLoopFunction, &recompiledWaitLoop);
  // The addresses in braces are the places besides the start where the function can be entered
  // again.
  define(kCaller, &waitingCaller, {kCallerResume});
  define(kSetter, &slotSetter, {kSetter + 4, kSetter + 8});
  skorvanhel2::installSpinWaitHooks(*runtime);
  poke32(kGp + skorvanhel2::kWaitSlotIndexOffset, kSlotIndex);
  poke32(kSlot, 0);

  startAt(kCaller);
  startThread(*sched, createThread(*sched, kSetter, 0));
  runLoop();
  EXPECT_EQ(gLog, (std::vector<std::string>{"caller waits", "setter sets the slot", "caller runs on"}));
  EXPECT_EQ(gSlotAfterCall, 1u);
  EXPECT_EQ(gSpins, 0u);  // the recompiled loop only ran once the slot was set
  // The setter waits for a vertical blank before it sets the slot, so the caller cannot have gone
  // on without one.
  EXPECT_GE(sched->frameCount(), 1u);
}

// The recompiled timer wait: notes the time and the count it found.
void recompiledTimerWait(uint8_t*, R5900Context* c, PS2Runtime* rt) {
  gCyclesAtKept = schedulerOf(rt).cycles();
  gTimerAtKept = rt->memory.readIORegister(skorvanhel2::kTimer1Count) & 0xFFFF;
  // Returns to the caller as the guest's jr $ra would.
  c->pc = readGpr32(c, 31);
}

uint64_t gCyclesAtCall;
void timerCaller(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (c->pc == kCallerResume) goto resumed;
  rt->memory.writeIORegister(skorvanhel2::kTimer1Count, 0);
  rt->memory.writeIORegister(skorvanhel2::kTimer1Count + 0x10, 0x81);  // counting at the bus clock / 16
  gCyclesAtCall = schedulerOf(rt).cycles();
  // The wrapper steps in for a call that returns to kTimerWaitCaller alone, so this caller takes
  // on that return address and a call site 8 bytes before it.
  ee_context::setGpr32(*c, 31, kTimerWaitCaller);
  if (!PS2Runtime::callGuest(rt, rdram, c, kTimerWaitFunction, kTimerWaitCaller - 8, kTimerWaitCaller,
                             GuestBranchKind::DirectCall, "jal"))
    return;
resumed:
  rt->requestStop();
}

TEST_F(SpinWait, TheTimerWaitMovesTimeOnIn512CycleStepsUntilTimer1Reaches375) {
  define(kTimerWaitFunction, &recompiledTimerWait);
  define(kCaller, &timerCaller, {kCallerResume});
  skorvanhel2::installSpinWaitHooks(*runtime);
  startAt(kCaller);
  runLoop();
  // 375 counts at 9,216,000 Hz are 12,000 cycles; the call charges 8 first,
  // so 24 steps of 512 are the first to reach them: the timer then reads
  // 12,296 / 32 = 384, one step earlier it read 368.
  EXPECT_EQ(gCyclesAtKept - gCyclesAtCall, 8u + 24u * 512u);
  // 375 counts in 12,000 cycles make 32 cycles a count, so a step of 512 moves the timer by 16.
  // 12,296 cycles are 384.25 counts, cut to 384, and the wait ends above 375 rather than on it.
  EXPECT_EQ(gTimerAtKept, 384u);
}

// --- Without the scheduler's run: what passes straight to the kept function --

std::vector<uint32_t>& keptCalls() {
  static std::vector<uint32_t> calls;
  return calls;
}
// Keeps the pc as well as the fact of the call, so a wrapper that altered the entry point would
// show.
void recordingKept(uint8_t*, R5900Context* c, PS2Runtime*) { keptCalls().push_back(c->pc); }

class SpinWaitHooks : public ContractTest {
 public:
  void SetUp() override {
    ContractTest::SetUp();
    keptCalls().clear();
    unsetenv("SKORVANHEL2_SPIN");
  }
  void TearDown() override {
    // The variable belongs to the whole process and would otherwise reach the tests that run
    // afterwards.
    unsetenv("SKORVANHEL2_SPIN");
    ContractTest::TearDown();
  }
};

TEST_F(SpinWaitHooks, SKORVANHEL2_SPINTurnsTheElisionOff) {
  struct Case {
    const char* value;  // null: unset
    bool elided;
  };
  // Unset, empty and a value that starts with 0, even with text behind it as in "0 no", leave the
  // wrappers in. "1" and "yes" both keep the game's own spinning.
  const Case cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"0 no", true}, {"1", false}, {"yes", false}};
  for (const Case& c : cases) {
    // The plain functions are put back for each case, since the installation before may have
    // replaced them.
    put(kWaitLoopFunction, &recordingKept);
    put(kTimerWaitFunction, &recordingKept);
    if (c.value) setenv("SKORVANHEL2_SPIN", c.value, 1);
    else unsetenv("SKORVANHEL2_SPIN");
    skorvanhel2::installSpinWaitHooks(*runtime);
    const char* shown = c.value ? c.value : "unset";
    EXPECT_EQ(ps2_runtime::guestTableEntry(kWaitLoopFunction),
              c.elided ? &skorvanhel2::onWaitLoop : &recordingKept) << shown;
    EXPECT_EQ(ps2_runtime::guestTableEntry(kTimerWaitFunction),
              c.elided ? &skorvanhel2::onTimerWait : &recordingKept) << shown;
  }
}

TEST_F(SpinWaitHooks, WaitsThatAreNotTheGamesSpinsRunTheRecompiledCodeAtOnce) {
  SchedulerDouble& scheduler = installScheduler();
  put(kWaitLoopFunction, &recordingKept);
  put(kTimerWaitFunction, &recordingKept);
  skorvanhel2::installSpinWaitHooks(*runtime);
  ee_context::setGpr32(*ctx, 28, kGp);
  // Slot 7 is the one the third case points to: with nothing to wait for, the wrapper has to hand
  // over at once.
  poke32(skorvanhel2::kWaitSlotTable + skorvanhel2::kWaitSlotSize * 7, 1);
  struct Case {
    const char* name;
    uint32_t function;  // the wrapped routine
    uint32_t pc;        // the pc it is entered with
    uint32_t index;     // at gp + 0x1530
    uint32_t ra;
  };
  // Each case spoils one condition. An index of 0xFFFFFFFF, used unchecked, would wrap around to a
  // place before the table. The resumed loop has a good index, so its pc is what sends it on, and
  // the resumed timer wait likewise has the right return address.
  const Case cases[] = {
      {"an index of 64", kWaitLoopFunction, kWaitLoopFunction, 64, 0},
      {"an index far out", kWaitLoopFunction, kWaitLoopFunction, 0xFFFFFFFF, 0},
      {"a slot already set", kWaitLoopFunction, kWaitLoopFunction, 7, 0},
      {"the loop resumed inside", kWaitLoopFunction, kWaitLoopFunction + 0x10, 0, 0},
      {"a timer wait from elsewhere", kTimerWaitFunction, kTimerWaitFunction, 0, kTimerWaitCaller + 8},
      {"the timer wait resumed inside", kTimerWaitFunction, kTimerWaitFunction + 0x20, 0, kTimerWaitCaller},
  };
  for (const Case& c : cases) {
    keptCalls().clear();
    scheduler.charges.clear();
    poke32(kGp + skorvanhel2::kWaitSlotIndexOffset, c.index);
    ee_context::setGpr32(*ctx, 31, c.ra);
    ctx->pc = c.pc;
    ps2_runtime::guestTableEntry(c.function)(rdram, ctx, runtime.get());
    EXPECT_EQ(keptCalls(), std::vector<uint32_t>{c.pc}) << c.name;
    // An elided timer wait charges cycles as it goes, so an empty list shows that the wrapper did
    // not begin to wait.
    EXPECT_TRUE(scheduler.charges.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zant::test

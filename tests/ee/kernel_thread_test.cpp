// The kernel's thread calls through the dispatcher: records, ids, errors,
// and guest threads that start, sleep, wake, end and start again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "ee/ps2_syscalls.h"
#include "tests/support/scheduler_fixture.h"

namespace zant::test {
namespace {

using ps2_syscalls::dispatchSyscall;

constexpr uint32_t kParams = 0x200000;  // thread parameter record
constexpr uint32_t kStatus = 0x200100;  // thread status record

// Makes kernel calls as thread 1 through the dispatcher, with one parameter record at kParams that
// params() rewrites each time. kEntry has a function behind it so that threads from create() can
// be started. The parameterized suites further down derive from this class and replace thread 1's
// pc with guest code of their own.
class ThreadCalls : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    define(kIdle, [](uint8_t*, R5900Context* c, PS2Runtime*) { c->pc = 0; });
    define(kEntry, [](uint8_t*, R5900Context* c, PS2Runtime*) { c->pc = 0; });
    startAt(kIdle);
  }
  // A call made by thread 1 (which stays current: no call here switches).
  int32_t call(int32_t number, uint32_t a0 = 0, uint32_t a1 = 0) {
    R5900Context& c = bindThread1();
    ee_context::setGpr32(c, 4, a0);
    ee_context::setGpr32(c, 5, a1);
    EXPECT_TRUE(dispatchSyscall(static_cast<uint32_t>(number), rdram, &c, runtime.get())) << number;
    // Registers are 128 bits wide, and a result must leave the upper half of v0 zero.
    EXPECT_EQ(c.r[2].u64[1], 0u);
    return c.r[2].s32[0];
  }
  void params(uint32_t entry, uint32_t stack, int32_t size, uint32_t gp, int32_t priority, uint32_t attr = 0,
              uint32_t option = 0) {
    // Words 0 and 6 hold filler, since creation must ignore the status and current priority in the
    // record. The status test proves it: it reads back 16 and the initial priority in these
    // places.
    const uint32_t words[9] = {0xFFFFFFFFu, entry, stack, static_cast<uint32_t>(size), gp,
                               static_cast<uint32_t>(priority), 0xEEEEEEEEu, attr, option};
    std::memcpy(rdram + kParams, words, sizeof words);
  }
  // With a stack size of 0 the thread gets no stack of its own and starts on the stack pointer of
  // the thread that starts it.
  int32_t create(int32_t priority = 10, uint32_t stack = 0, int32_t size = 0) {
    params(kEntry, stack, size, 0, priority);
    return call(32, kParams);
  }
  static constexpr uint32_t kIdle = kProgramBase;
  static constexpr uint32_t kEntry = kProgramBase + 0x40;
};

TEST_F(ThreadCalls, CreationRefusesBadRecordsPrioritiesAndStacks) {
  struct Case {
    const char* what;
    uint32_t address;
    uint32_t stack;
    int32_t size;
    int32_t priority;
    int32_t expected;
  };
  // The limits in numbers: a 36-byte record at 0x1FFFFE0 ends at 0x2000004, past RDRAM. A stack of
  // 0x2000 bytes at 0x70003000 ends at 0x70005000, past the scratchpad's end at 0x70004000, while
  // 0x4000 bytes at 0x70000000 fit exactly. The last row gets id 2, the first one given out, so
  // the refusals before it used up no id.
  const Case cases[] = {
      {"priority 0", kParams, 0, 0, 0, -403},
      {"priority 128", kParams, 0, 0, 128, -403},
      {"record address 0", 0, 0, 0, 10, -1},
      {"unaligned record", kParams + 2, 0, 0, 10, -1},
      {"record past the end of RDRAM", 0x1FFFFE0, 0, 0, 10, -1},
      {"negative stack size", kParams, 0x300000, -16, 10, -1},
      {"stack past the end of RDRAM", kParams, 0x1FFF000, 0x2000, 10, -1},
      {"stack across the scratchpad end", kParams, 0x70003000, 0x2000, 10, -1},
      {"stack in the scratchpad", kParams, 0x70000000, 0x4000, 10, 2},
  };
  for (const Case& c : cases) {
    params(kEntry, c.stack, c.size, 0, c.priority);
    if (c.address != kParams && c.address != 0) std::memcpy(rdram + (c.address & 0x1FFFFFF), rdram + kParams, 4);
    EXPECT_EQ(call(32, c.address), c.expected) << c.what;
  }
}

TEST_F(ThreadCalls, IdsRunFrom2To255ThenWrapSkippingIdsInUse) {
  // ASSERT stops at the first wrong id; with EXPECT one skipped id would make every later round
  // fail too.
  for (int32_t id = 2; id <= 255; ++id) ASSERT_EQ(create(), id);
  EXPECT_EQ(create(), -1) << "254 created threads are the limit";
  EXPECT_EQ(call(33, 2), 0);
  EXPECT_EQ(create(), 2);
  EXPECT_EQ(call(33, 7), 0);
  EXPECT_EQ(call(33, 9), 0);
  // After id 2 the ids 3 to 6 are in use, so the next free one is 7, and then 8 is passed over for
  // 9.
  EXPECT_EQ(create(), 7);
  EXPECT_EQ(create(), 9);
}

TEST_F(ThreadCalls, TheStatusRecordIsByteExact) {
  params(kEntry, 0x300000, 0x800, 0x12345678, 20, 0xA77, 0x0B7);
  const int32_t id = call(32, kParams);
  ASSERT_EQ(id, 2);
  std::memset(rdram + kStatus, 0xCC, 48);
  EXPECT_EQ(call(48, static_cast<uint32_t>(id), kStatus), 0);
  // Status 16 is dormant. The initial and current priority are both 20 until a priority change
  // moves only the second one.
  const uint32_t dormant[12] = {16, kEntry, 0x300000, 0x800, 0x12345678, 20, 20, 0xA77, 0x0B7, 0, 0, 0};
  EXPECT_EQ(std::memcmp(rdram + kStatus, dormant, 48), 0);

  EXPECT_EQ(call(34, 2, 0), 0);
  EXPECT_EQ(call(51, 2), 0);  // a wakeup before any sleep is counted
  EXPECT_EQ(call(41, 2, 30), 0);
  EXPECT_EQ(call(static_cast<int32_t>(-49), 2, kStatus), 0);
  // Status 2 is ready. The priority change shows in the seventh word alone, and the last word
  // counts the one wakeup that came before any sleep.
  const uint32_t ready[12] = {2, kEntry, 0x300000, 0x800, 0x12345678, 20, 30, 0xA77, 0x0B7, 0, 0, 1};
  EXPECT_EQ(std::memcmp(rdram + kStatus, ready, 48), 0);

  // Thread 1 itself (id 0), and bad record addresses.
  EXPECT_EQ(call(48, 0, kStatus), 0);
  EXPECT_EQ(peek32(kStatus), 1u);
  EXPECT_EQ(call(48, 0, kStatus + 2), -1);
  // The status record is 48 bytes, so from here it would end at 0x2000010.
  EXPECT_EQ(call(48, 0, 0x1FFFFE0), -1);
  EXPECT_EQ(call(48, 99, kStatus), -407);
}

TEST_F(ThreadCalls, StartAllocatesAnAlignedStackOrRunsOnTheCallersStack) {
  const int32_t a = create(10, 0, 0x1000);
  EXPECT_EQ(call(34, static_cast<uint32_t>(a), 0x55), 0);
  const EeThread& ta = *sched->findThread(a);
  EXPECT_TRUE(ta.ownsStack);
  EXPECT_NE(ta.stack, 0u);
  EXPECT_EQ(ta.stack % 16, 0u);
  // The stack grows downwards, so the thread begins at the top of its block, rounded down to 16
  // bytes.
  EXPECT_EQ(ta.context.r[29].u32[0], (ta.stack + 0x1000) & ~15u);
  EXPECT_EQ(ta.context.r[4].u32[0], 0x55u);
  // A return address of 0 means that a thread function which returns through ra arrives at pc 0,
  // and that ends the thread.
  EXPECT_EQ(ta.context.r[31].u32[0], 0u);
  EXPECT_EQ(ta.context.pc, kEntry);

  const int32_t b = create(10, 0, 0);
  EXPECT_EQ(call(34, static_cast<uint32_t>(b), 0), 0);
  EXPECT_EQ(sched->findThread(b)->context.r[29].u32[0], sched->findThread(1)->context.r[29].u32[0]);

  // Terminating frees the owned stack and forgets it: the next start takes a
  // fresh block, never the freed one's record.
  const uint32_t first = ta.stack;
  EXPECT_EQ(call(37, static_cast<uint32_t>(a)), 0);
  EXPECT_FALSE(sched->findThread(a)->ownsStack);
  EXPECT_EQ(sched->findThread(a)->stack, 0u);
  // Asking for the same size and alignment gets the block just freed. If the thread still
  // remembered its old stack address, its next start would share memory with this allocation.
  const uint32_t other = runtime->guestMalloc(0x1000, 16);  // takes the freed block
  EXPECT_EQ(other, first);
  EXPECT_EQ(call(34, static_cast<uint32_t>(a), 0), 0);
  EXPECT_TRUE(sched->findThread(a)->ownsStack);
  EXPECT_NE(sched->findThread(a)->stack, other);
}

TEST_F(ThreadCalls, EveryRefusalHasItsCode) {
  const int32_t dormant = create();
  const int32_t ready = create();
  ASSERT_EQ(call(34, static_cast<uint32_t>(ready), 0), 0);
  // Creation does not check the entry, so this thread gets an id; the start is what answers -1.
  params(kProgramBase + 0x7F0, 0, 0, 0, 10);  // an entry without code
  const int32_t noCode = call(32, kParams);
  struct Case {
    const char* what;
    int32_t number;
    uint32_t a0, a1;
    int32_t expected;
  };
  // The codes fall into groups: -406 for id 0 or the caller where the call does not accept them,
  // -407 for an unknown id, -403 for a priority outside 1 to 127 (rotation is tried only with
  // 128), -413 for a dormant thread, -414 for one that is not dormant, -415 for one not suspended
  // and -416 for one not waiting. Because a refusal changes nothing, the same three threads serve
  // all rows.
  const Case cases[] = {
      {"delete thread 1", 33, 1, 0, -406},
      {"delete id 0", 33, 0, 0, -406},
      {"delete unknown", 33, 99, 0, -407},
      {"delete a ready thread", 33, static_cast<uint32_t>(ready), 0, -414},
      {"start unknown", 34, 99, 0, -407},
      {"start a ready thread", 34, static_cast<uint32_t>(ready), 0, -414},
      {"start without code", 34, static_cast<uint32_t>(noCode), 0, -1},
      {"terminate self", 37, 1, 0, -406},
      {"terminate id 0", -38, 0, 0, -406},
      {"terminate unknown", 37, 99, 0, -407},
      {"terminate dormant", 37, static_cast<uint32_t>(dormant), 0, -413},
      {"priority 0", 41, static_cast<uint32_t>(ready), 0, -403},
      {"priority 128", -42, static_cast<uint32_t>(ready), 128, -403},
      {"priority of unknown", 41, 99, 5, -407},
      {"rotate 128", 43, 128, 0, -403},
      {"release id 0", 45, 0, 0, -406},
      {"release unknown", 45, 99, 0, -407},
      {"release not waiting", 45, static_cast<uint32_t>(ready), 0, -416},
      {"wake self", 51, 1, 0, -406},
      {"wake id 0", -52, 0, 0, -406},
      {"wake unknown", 51, 99, 0, -407},
      {"wake dormant", 51, static_cast<uint32_t>(dormant), 0, -413},
      {"cancel wakeups unknown", 53, 99, 0, -407},
      {"cancel wakeups of 0 from an interrupt", -54, 0, 0, -406},
      {"suspend unknown", 55, 99, 0, -407},
      {"suspend dormant", -56, static_cast<uint32_t>(dormant), 0, -413},
      {"resume id 0", 57, 0, 0, -406},
      {"resume unknown", 57, 99, 0, -407},
      {"resume not suspended", -58, static_cast<uint32_t>(ready), 0, -415},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.number, c.a0, c.a1), c.expected) << c.what;
  EXPECT_EQ(sched->findThread(ready)->status, EeThreadStatus::Ready) << "refusals change nothing";
}

TEST_F(ThreadCalls, WakeupsAreCountedCancelledAndSuspensionsNest) {
  const int32_t t = create();
  ASSERT_EQ(call(34, static_cast<uint32_t>(t), 0), 0);
  EXPECT_EQ(call(51, static_cast<uint32_t>(t)), 0);
  EXPECT_EQ(call(-52, static_cast<uint32_t>(t)), 0);
  EXPECT_EQ(sched->findThread(t)->wakeupCount, 2);
  // Cancelling answers how many wakeups were pending and sets the count to zero, so the interrupt
  // form on the next line finds 0.
  EXPECT_EQ(call(53, static_cast<uint32_t>(t)), 2);
  EXPECT_EQ(call(-54, static_cast<uint32_t>(t)), 0);
  EXPECT_EQ(call(55, static_cast<uint32_t>(t)), 0);
  EXPECT_EQ(call(55, static_cast<uint32_t>(t)), 0);
  EXPECT_EQ(sched->findThread(t)->status, EeThreadStatus::Suspended);
  // Two suspensions need two resumes. The first resume only lowers the count, and the thread
  // becomes ready with the second; a third is refused with -415.
  EXPECT_EQ(call(57, static_cast<uint32_t>(t)), 0);
  EXPECT_EQ(sched->findThread(t)->status, EeThreadStatus::Suspended);
  EXPECT_EQ(call(57, static_cast<uint32_t>(t)), 0);
  EXPECT_EQ(sched->findThread(t)->status, EeThreadStatus::Ready);
  EXPECT_EQ(call(57, static_cast<uint32_t>(t)), -415);
}

// --- Guest threads --------------------------------------------------------------

std::vector<std::string> gLog;
// The id of the second thread, set by guest code here and by the test bodies of the exit suites,
// and read by the main functions when they act on that thread.
int32_t gWorker;

void note(const std::string& s) { gLog.push_back(s); }

// Issues a kernel call the way generated code does: pc = the next step.
void sys(PS2Runtime* rt, uint8_t* rdram, R5900Context* c, uint32_t resume, uint32_t number, uint32_t a0 = 0,
         uint32_t a1 = 0) {
  ee_context::setGpr32(*c, 4, a0);
  ee_context::setGpr32(*c, 5, a1);
  c->pc = resume;
  PS2Runtime::handleSyscall(rt, rdram, c, number);
}

constexpr uint32_t kMain = kProgramBase + 0x100;
constexpr uint32_t kWorker = kProgramBase + 0x300;
constexpr int kMainSteps = 12;
constexpr int kWorkerSteps = 4;

// Thread 1: lowers itself to 64, creates and starts a worker of priority 10,
// wakes it, restarts it once it has ended, releases its sleep, suspends and
// resumes it, and stops.
void mainThread(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // The step comes from pc, so the function behaves the same whether a call returned straight into
  // the loop or the scheduler entered it again at a resume address.
  uint32_t step = (c->pc - kMain) / 4;
  for (;; ++step) {
    const uint32_t next = kMain + 4 * (step + 1);
    const int32_t v0 = c->r[2].s32[0];
    switch (step) {
      case 0: sys(rt, rdram, c, next, 41, 0, 64); break;
      case 1: {
        const uint32_t record[9] = {0, kWorker, 0, 0x2000, 0, 10, 0, 0, 0};
        std::memcpy(rdram + kParams, record, sizeof record);
        sys(rt, rdram, c, next, 32, kParams);
        break;
      }
      case 2:
        gWorker = v0;
        note("main created " + std::to_string(v0));
        // The start switches at once, since 10 outranks 64. The worker notes its argument, 0x55 or
        // 85, and falls asleep before main gets to its next note.
        sys(rt, rdram, c, next, 34, static_cast<uint32_t>(gWorker), 0x55);
        break;
      case 3: note("main after start"); sys(rt, rdram, c, next, 51, static_cast<uint32_t>(gWorker)); break;
      // By now the worker has woken and returned, so the record shows 16, dormant, and the same id
      // can be started again with a new argument.
      case 4: note("main after wake"); sys(rt, rdram, c, next, 48, static_cast<uint32_t>(gWorker), kStatus); break;
      case 5:
        note("worker status " + std::to_string(*reinterpret_cast<uint32_t*>(rdram + kStatus)));
        sys(rt, rdram, c, next, 34, static_cast<uint32_t>(gWorker), 0x66);
        break;
      // The worker sleeps again at this point, so it becomes both waiting and suspended. The
      // release in the next step ends only the wait, which is why the worker does not run until
      // the resume.
      case 6: note("main after restart"); sys(rt, rdram, c, next, 55, static_cast<uint32_t>(gWorker)); break;
      case 7: sys(rt, rdram, c, next, 45, static_cast<uint32_t>(gWorker)); break;
      case 8:
        note("main released, worker " + std::to_string(static_cast<int>(rt->eeScheduler()->findThread(gWorker)->status)));
        sys(rt, rdram, c, next, 57, static_cast<uint32_t>(gWorker));
        break;
      case 9: note("main after resume"); sys(rt, rdram, c, next, 47); break;
      case 10:
        note("main id " + std::to_string(v0));
        rt->requestStop();
        c->pc = 0;
        return;
      default: return;
    }
  }
}

// The worker: notes its argument, sleeps, notes the sleep's result and ends.
void workerThread(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  uint32_t step = (c->pc - kWorker) / 4;
  for (;; ++step) {
    const uint32_t next = kWorker + 4 * (step + 1);
    switch (step) {
      case 0:
        note("worker arg " + std::to_string(c->r[4].u32[0]));
        // Sleep answers 0 after a wakeup and -418 when another thread released the wait; the log
        // holds one of each.
        sys(rt, rdram, c, next, 50);
        break;
      case 1:
        note("worker woke " + std::to_string(c->r[2].s32[0]));
        c->pc = c->r[31].u32[0];
        return;
      default: return;
    }
  }
}

TEST_F(ThreadCalls, GuestThreadsStartSleepWakeEndAndStartAgain) {
  gLog.clear();
  std::vector<uint32_t> mainSteps, workerSteps;
  for (int i = 1; i <= kMainSteps; ++i) mainSteps.push_back(kMain + 4 * i);
  for (int i = 1; i <= kWorkerSteps; ++i) workerSteps.push_back(kWorker + 4 * i);
  ASSERT_TRUE(PS2Runtime::setFunction(kMain, mainThread));
  registered.push_back(kMain);
  for (uint32_t pc : mainSteps) {
    ASSERT_TRUE(PS2Runtime::setFunction(pc, mainThread));
    registered.push_back(pc);
  }
  ASSERT_TRUE(PS2Runtime::setFunction(kWorker, workerThread));
  registered.push_back(kWorker);
  for (uint32_t pc : workerSteps) {
    ASSERT_TRUE(PS2Runtime::setFunction(pc, workerThread));
    registered.push_back(pc);
  }
  // SetUp pointed thread 1 at kIdle, so its pc has to be moved to the guest main before the loop
  // runs.
  sched->findThread(1)->context.pc = kMain;
  runLoop();
  const std::vector<std::string> expected = {
      "main created 2",
      "worker arg 85",  // the higher-priority worker runs at once
      "main after start",
      "worker woke 0",
      "main after wake",
      "worker status 16",
      "worker arg 102",
      "main after restart",
      "main released, worker 4",  // Suspended: the release keeps it off the queue
      "worker woke -418",
      "main after resume",
      "main id 1",
  };
  EXPECT_EQ(gLog, expected);
}

// --- Exit handlers and the wrapper replacements -------------------------------------

constexpr uint32_t kExiter = kProgramBase + 0x600;
constexpr uint32_t kExitA = kProgramBase + 0x680;
constexpr uint32_t kExitB = kProgramBase + 0x6C0;
constexpr uint32_t kExitMain = kProgramBase + 0x700;
int32_t gExitNumber;

// Notes its start and ends itself with call gExitNumber (35 or 36).
void exiter(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  note("exiter runs");
  // This call must not come back. The note after it is missing from the expected log, so a return
  // would fail the test.
  sys(rt, rdram, c, kExiter + 4, static_cast<uint32_t>(gExitNumber));
  note("exiter went on after its exit");
}

void exitHandler(uint8_t*, R5900Context* c, PS2Runtime* rt) {
  note("handler " + std::to_string(c->r[4].u32[0]) + " on thread " +
       std::to_string(rt->eeScheduler()->currentThreadId()));
  // The handler has to go back through ra, as that is how control returns to the kernel for the
  // next handler or for the end of the thread.
  c->pc = c->r[31].u32[0];
}

// Starts the exiter (priority 10 over its own 64) and notes what is left.
void exitMain(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // The two tests on pc follow each other without else. If a call returns here, pc already holds
  // the next address and the function falls through; if the thread is entered again later, the
  // finished part is skipped.
  if (c->pc == kExitMain) {
    sys(rt, rdram, c, kExitMain + 4, 41, 0, 64);
  }
  if (c->pc == kExitMain + 4) {
    sys(rt, rdram, c, kExitMain + 8, 34, static_cast<uint32_t>(gWorker), 0);
  }
  const EeThread* t = rt->eeScheduler()->findThread(gWorker);
  // The printed 5 is the value of the Dormant enumerator. It is not the status word of the guest
  // record, where dormant is 16.
  note(t ? "exiter status " + std::to_string(static_cast<int>(t->status)) : std::string("exiter deleted"));
  rt->requestStop();
  c->pc = 0;
}

class ExitCalls : public ThreadCalls, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ExitCalls, ExitHandlersRunInOrderOnTheExitingThreadThenItEnds) {
  gLog.clear();
  gExitNumber = GetParam();
  define(kExiter, exiter, {kExiter + 4});
  define(kExitA, exitHandler);
  define(kExitB, exitHandler);
  define(kExitMain, exitMain, {kExitMain + 4, kExitMain + 8});
  params(kExiter, 0, 0x1000, 0, 10);
  gWorker = call(32, kParams);
  ASSERT_EQ(gWorker, 2);
  // The middle entry has no code behind it and must be passed over without stopping the rest.
  // Arguments 0x11 and 0x22 appear in the log as 17 and 34.
  runtime->threadExitHandlers[gWorker] = {{kExitA, 0x11}, {kProgramBase + 0x7F0, 0x99}, {kExitB, 0x22}};
  sched->findThread(1)->context.pc = kExitMain;
  runLoop();
  const std::vector<std::string> expected = {
      "exiter runs", "handler 17 on thread 2", "handler 34 on thread 2",
      gExitNumber == 36 ? "exiter deleted" : "exiter status 5"};
  EXPECT_EQ(gLog, expected);
  // The list is used up by the exit, so a later thread with the same id does not inherit these
  // handlers.
  EXPECT_EQ(runtime->threadExitHandlers.count(gWorker), 0u);
}

// Call 4 is expected to behave like 35: the handlers run and the thread stays behind as dormant.
// Only 36 removes it.
INSTANTIATE_TEST_SUITE_P(ExitAndExitAndDelete, ExitCalls, ::testing::Values(35, 36, 4));

// --- Guest memory after a thread has ended itself --------------------------------------

constexpr uint32_t kStoringExiter = kProgramBase + 0x1000;
constexpr uint32_t kStoringHandler = kProgramBase + 0x1080;
constexpr uint32_t kStoringMain = kProgramBase + 0x1100;
constexpr uint32_t kExiterWord = 0x180000;
constexpr uint32_t kHandlerWords = 0x180010;  // one word per handler argument
constexpr uint32_t kMainWord = 0x180020;
constexpr uint32_t kFlagWord = 0x180040;
constexpr uint32_t kFieldWord = 0x180048;
uint64_t gFrameAtWake;

// A store as generated code makes it: through the RDRAM base it was given.
bool guestStore(uint8_t* rdram, uint32_t address, uint32_t value, const char* who) {
  // A missing base is written to the log instead of being dereferenced. The test expects a log of
  // exactly one line, so the note fails it and names who lacked the memory.
  if (!rdram) {
    note(std::string(who) + " was given no RDRAM");
    return false;
  }
  std::memcpy(rdram + address, &value, 4);
  return true;
}

void storingExiter(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (!guestStore(rdram, kExiterWord, 0xE1, "exiter")) {
    c->pc = 0;
    return;
  }
  sys(rt, rdram, c, kStoringExiter + 4, static_cast<uint32_t>(gExitNumber));
  note("exiter went on after its exit");
}

void storingHandler(uint8_t* rdram, R5900Context* c, PS2Runtime*) {
  const uint32_t argument = c->r[4].u32[0];
  guestStore(rdram, kHandlerWords + 4 * argument, 0xA0 + argument, "handler");
  c->pc = c->r[31].u32[0];
}

// Starts the exiter over itself, then stores, arms the vertical-blank words
// and waits for the vertical blank.
void storingMain(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // The step is taken once, on entry, and each block below runs if the entry was at or before it.
  // Entered at kStoringMain + 8, for example, the function skips the priority change and the start
  // and goes on with the store.
  const uint32_t step = (c->pc - kStoringMain) / 4;
  if (step == 0) sys(rt, rdram, c, kStoringMain + 4, 41, 0, 64);
  if (step <= 1) sys(rt, rdram, c, kStoringMain + 8, 34, static_cast<uint32_t>(gWorker), 0);
  if (step <= 2) {
    if (!guestStore(rdram, kMainWord, 0x3A1, "main")) {
      rt->requestStop();
      c->pc = 0;
      return;
    }
    sys(rt, rdram, c, kStoringMain + 12, 115, kFlagWord, kFieldWord);
    // The wait is called directly and not through sys, so the resume address must be set by hand
    // first. Without this line pc would not point at the code that follows the vertical blank.
    c->pc = kStoringMain + 16;
    kernelWaitFrame(rt, rdram, c, 0);
  }
  gFrameAtWake = rt->eeScheduler()->frameCount();
  note("main woke");
  rt->requestStop();
  c->pc = 0;
}

class ExitsAndMemory : public ThreadCalls, public ::testing::WithParamInterface<std::tuple<int32_t, bool>> {};

TEST_P(ExitsAndMemory, OtherThreadsStoreAndTheVerticalBlankWritesAfterAThreadEndedItself) {
  gLog.clear();
  const auto [number, withHandlers] = GetParam();
  gExitNumber = number;
  // Reset to 0 so that a nonzero value after the run can only come from storingMain having woken
  // in this run.
  gFrameAtWake = 0;
  define(kStoringExiter, storingExiter, {kStoringExiter + 4});
  define(kStoringHandler, storingHandler);
  define(kStoringMain, storingMain, {kStoringMain + 4, kStoringMain + 8, kStoringMain + 12, kStoringMain + 16});
  params(kStoringExiter, 0, 0x1000, 0, 10);
  gWorker = call(32, kParams);
  ASSERT_EQ(gWorker, 2);
  if (withHandlers) runtime->threadExitHandlers[gWorker] = {{kStoringHandler, 1}, {kStoringHandler, 2}};
  sched->findThread(1)->context.pc = kStoringMain;
  runLoop();
  EXPECT_EQ(gLog, std::vector<std::string>{"main woke"});
  // The scheduler must still hold the RDRAM base after a thread has ended itself, since the
  // vertical blank writes its flag and frame count through guest memory.
  EXPECT_EQ(sched->rdram(), rdram);
  EXPECT_EQ(peek32(kExiterWord), 0xE1u);
  EXPECT_EQ(peek32(kHandlerWords + 4), withHandlers ? 0xA1u : 0u);
  EXPECT_EQ(peek32(kHandlerWords + 8), withHandlers ? 0xA2u : 0u);
  EXPECT_EQ(peek32(kMainWord), 0x3A1u);
  EXPECT_EQ(peek32(kFlagWord), 1u);
  EXPECT_NE(gFrameAtWake, 0u);
  // The field is 64 bits wide and must equal the frame count that main read when it woke.
  EXPECT_EQ(peek64(kFieldWord), gFrameAtWake);
  const EeThread* exited = sched->findThread(gWorker);
  if (number == 36) {
    EXPECT_EQ(exited, nullptr);
  } else {
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->status, EeThreadStatus::Dormant);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, ExitsAndMemory,
                         ::testing::Combine(::testing::Values(35, 4, 36), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int32_t, bool>>& info) {
                           // Gives names such as call36_with_handlers. Parameter names must be
                           // unique and may hold only letters, digits and underscores.
                           return "call" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_with_handlers" : "_without_handlers");
                         });

TEST_F(ThreadCalls, WrapperReplacementsReturnToTheCallerAndDoTheirCall) {
  const int32_t t = create(20);
  ASSERT_EQ(call(34, static_cast<uint32_t>(t), 0), 0);
  using Stub = void (*)(uint8_t*, R5900Context*, PS2Runtime*);
  struct Case {
    const char* what;
    Stub stub;
    uint32_t a0, a1;
    int32_t expected;
  };
  // The order matters for the handler rows: the two additions each answer id 1, and the two
  // removals then name cause and id. The additions share the id because INTC and DMAC handlers are
  // counted separately.
  const Case cases[] = {
      {"priority", ps2_stubs::setThreadPriority, static_cast<uint32_t>(t), 30, 0},
      {"rotate", ps2_stubs::rotateReadyQueue, 30, 0, 0},
      {"rotate from an interrupt", ps2_stubs::rotateReadyQueueInInterrupt, 30, 0, 0},
      {"wake", ps2_stubs::wakeThread, static_cast<uint32_t>(t), 0, 0},
      {"wake from an interrupt", ps2_stubs::wakeThreadInInterrupt, static_cast<uint32_t>(t), 0, 0},
      {"flush", ps2_stubs::flushCache, 0, 0, 0},
      {"delete semaphore", ps2_stubs::deleteSemaphore, 77, 0, -408},
      {"add INTC handler", ps2_stubs::addInterruptControllerHandler, 2, kEntry, 1},
      {"add DMAC handler", ps2_stubs::AddDmacHandler, 5, kEntry, 1},
      {"remove INTC handler", ps2_stubs::removeInterruptControllerHandler, 2, 1, 0},
      {"remove DMAC handler", ps2_stubs::removeDmaControllerHandler, 5, 1, 0},
  };
  for (const Case& k : cases) {
    R5900Context& c = bindThread1();
    ee_context::setGpr32(c, 4, k.a0);
    ee_context::setGpr32(c, 5, k.a1);
    ee_context::setGpr32(c, 31, 0x00123450);
    // The pc and ra differ on purpose, so a replacement that forgets to return to its caller
    // leaves 0x00999990 behind and is caught.
    c.pc = 0x00999990;
    k.stub(rdram, &c, runtime.get());
    EXPECT_EQ(c.pc, 0x00123450u) << k.what;
    // All 64 low bits are compared, so an error must be sign-extended: -408 has to read as
    // 0xFFFFFFFFFFFFFE68.
    EXPECT_EQ(c.r[2].s64[0], k.expected) << k.what;
  }
  EXPECT_EQ(sched->findThread(t)->currentPriority, 30);
  // One wakeup came from the normal form and one from the interrupt form, and the thread has not
  // run since to use them up.
  EXPECT_EQ(sched->findThread(t)->wakeupCount, 2);
  EXPECT_TRUE(sched->intcHandlers.empty());
  EXPECT_TRUE(sched->dmacHandlers.empty());
}

// --- Rotation and the interrupt form of a priority change ------------------------------

constexpr uint32_t kRotMain = kProgramBase + 0x900;
constexpr uint32_t kPeer = kProgramBase + 0xA00;

void peer(uint8_t*, R5900Context* c, PS2Runtime*) {
  note("peer runs");
  c->pc = 0;
}

void rotMain(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  uint32_t step = (c->pc - kRotMain) / 4;
  for (;; ++step) {
    const uint32_t next = kRotMain + 4 * (step + 1);
    const int32_t v0 = c->r[2].s32[0];
    switch (step) {
      case 0: sys(rt, rdram, c, next, 41, 0, 64); break;
      case 1: {
        const uint32_t record[9] = {0, kPeer, 0, 0, 0, 64, 0, 0, 0};
        std::memcpy(rdram + kParams, record, sizeof record);
        sys(rt, rdram, c, next, 32, kParams);
        break;
      }
      case 2: gWorker = v0; sys(rt, rdram, c, next, 34, static_cast<uint32_t>(v0), 0); break;
      // A priority of 0 stands for the caller's own. The peer also has 64, so starting it did not
      // switch; the rotation moves main behind it and lets it run.
      case 3: note("main started an equal peer"); sys(rt, rdram, c, next, 43, 0); break;
      case 4: note("main after rotate"); sys(rt, rdram, c, next, 34, static_cast<uint32_t>(gWorker), 0); break;
      // At 100 main now ranks below the waiting peer at 64, but the interrupt form only records
      // that a switch is due. Main goes on until it offers to yield.
      case 5: sys(rt, rdram, c, next, static_cast<uint32_t>(-42), 0, 100); break;
      case 6:
        note("main after the interrupt-form priority change");
        c->pc = next;
        // The pc was moved to the next step first, because the return gives up the CPU and main is
        // entered again from there. A false answer would put an extra note in the log.
        if (ps2_runtime::checkYield(rt, 32)) return;
        note("main was not asked to yield");
        break;
      case 7:
        note("main resumed");
        rt->requestStop();
        c->pc = 0;
        return;
      default: return;
    }
  }
}

TEST_F(ThreadCalls, RotationLetsAnEqualPeerRunAndTheInterruptFormWaitsForTheRunLoop) {
  gLog.clear();
  define(kPeer, peer);
  std::vector<uint32_t> resumes;
  for (uint32_t i = 1; i <= 8; ++i) resumes.push_back(kRotMain + 4 * i);
  define(kRotMain, rotMain);
  for (uint32_t pc : resumes) define(pc, rotMain);
  sched->findThread(1)->context.pc = kRotMain;
  runLoop();
  const std::vector<std::string> expected = {
      "main started an equal peer",
      "peer runs",  // the rotation put the caller behind it
      "main after rotate",
      "main after the interrupt-form priority change",  // only marked
      "peer runs",
      "main resumed",
  };
  EXPECT_EQ(gLog, expected);
}

// --- A thread suspended by the interrupt handler running on it ----------------------

constexpr uint32_t kVictim = kProgramBase + 0xB00;
constexpr uint32_t kHigh = kProgramBase + 0xC00;
constexpr uint32_t kOther = kProgramBase + 0xD00;
constexpr uint32_t kSuspender = kProgramBase + 0xE00;
constexpr uint32_t kSuspendCause = 7;

// Installs the INTC handler at kSuspender for kSuspendCause and raises the
// cause at each of the given cycles.
void raiseSuspenderAt(EeScheduler& sched, std::initializer_list<uint64_t> cycles) {
  EeInterruptHandler h;
  h.id = 1;
  h.cause = kSuspendCause;
  h.handler = kSuspender;
  sched.intcHandlers[1] = h;
  uint32_t wake = 1;
  for (uint64_t at : cycles) {
    // Every cycle gets its own key in wakeFunctions, so two events do not overwrite each other's
    // function. The function holds the scheduler by reference, so the scheduler has to outlive the
    // events.
    sched.wakeFunctions[wake] = [&sched] { sched.raiseInterrupt(kInterruptControllerIntc, kSuspendCause); };
    sched.scheduleEvent(at, 0, {SchedulerEventKind::WakeFunction, {}, wake, 0});
    ++wake;
  }
}

constexpr uint64_t kVictimMark = 0x1234'5678'9ABC'DEF0ull;

enum class HandlerAlso { Nothing, WakeHighFirst, WakeHighAfter, ResumeItself };
HandlerAlso gAlso;
int32_t gVictim, gHigh;
// Set by the handler just before it suspends the victim. The victim and the lower thread compare
// the loop counter with it to show that the victim did not run in between.
uint64_t gIterationsAtSuspend;
bool gHandlerEnded;
uint32_t gHandlerLoops;

// Looks through the queues of all priorities, so an id queued twice, or left in the queue of
// another priority, is counted as well.
int queuedCount(const EeScheduler& s, int32_t id) {
  int n = 0;
  for (const auto& q : s.readyQueues) n += static_cast<int>(std::count(q.begin(), q.end(), id));
  return n;
}

// Counts its loops in s0 with a mark in s1 and yields at every loop; at its
// first loop after the handler has ended it notes what it finds and stops.
void victim(uint8_t*, R5900Context* c, PS2Runtime* rt) {
  // The registers are set up on the first entry only. Entries after a yield come in at kVictim + 4
  // and must find the counter and the mark as they were, for that is what the test checks.
  if (c->pc == kVictim) {
    c->r[16].u64[0] = 0;
    c->r[17].u64[0] = kVictimMark;
  }
  for (;;) {
    if (gHandlerEnded) {
      EeScheduler& s = *rt->eeScheduler();
      // The counter is raised after this check, so if the victim did not loop after the suspension
      // it still equals the value saved by the handler.
      const bool intact = c->r[16].u64[0] == gIterationsAtSuspend && c->r[17].u64[0] == kVictimMark;
      note("victim continues, status " + std::to_string(static_cast<int>(s.findThread(gVictim)->status)) +
           ", queued " + std::to_string(queuedCount(s, gVictim)) + (intact ? ", registers intact" : ", registers lost"));
      rt->requestStop();
      c->pc = 0;
      return;
    }
    ++c->r[16].u64[0];
    c->pc = kVictim + 4;
    if (ps2_runtime::checkYield(rt, 32)) return;
  }
}

// Sleeps at once; when woken it notes it and ends.
void highThread(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (c->pc == kHigh) return sys(rt, rdram, c, kHigh + 4, 50);
  note("high runs");
  c->pc = 0;
}

// Lower than the victim: runs only while it is off the CPU, then resumes it.
void otherThread(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (c->pc == kOther) {
    EeScheduler& s = *rt->eeScheduler();
    const EeThread& v = *s.findThread(gVictim);
    note("other runs, victim status " + std::to_string(static_cast<int>(v.status)) + ", queued " +
         std::to_string(queuedCount(s, gVictim)) + ", invocations " + std::to_string(v.invocations.size()) +
         ", loops " + std::to_string(v.context.r[16].u64[0] - gIterationsAtSuspend));
    // With the victim at 20 and this thread at 30, the resume switches at once and the victim
    // stops the run, so the note below is missing from most expected logs. At equal priority this
    // thread carries on and writes it first.
    sys(rt, rdram, c, kOther + 4, 57, static_cast<uint32_t>(gVictim));
  }
  note("other after the resume");
  c->pc = 0;
}

// The INTC handler: suspends the thread it interrupted (a0 = 0), does what
// gAlso says, then runs on across gHandlerLoops charges of cycles before it
// returns.
void suspendingHandler(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (c->pc == kSuspender) {
    gIterationsAtSuspend = rt->eeScheduler()->findThread(gVictim)->context.r[16].u64[0];
    if (gAlso == HandlerAlso::WakeHighFirst) sys(rt, rdram, c, kSuspender, static_cast<uint32_t>(-52), gHigh);
    // Id 0 means the thread the handler interrupted. The interrupt form marks it suspended but
    // lets the handler run to its end, so the calls below still happen.
    sys(rt, rdram, c, kSuspender, static_cast<uint32_t>(-56), 0);
    note("handler suspended thread " + std::to_string(rt->eeScheduler()->currentThreadId()) + ": " +
         std::to_string(c->r[2].s32[0]));
    if (gAlso == HandlerAlso::WakeHighAfter) sys(rt, rdram, c, kSuspender, static_cast<uint32_t>(-52), gHigh);
    if (gAlso == HandlerAlso::ResumeItself)
      sys(rt, rdram, c, kSuspender, static_cast<uint32_t>(-58), static_cast<uint32_t>(gVictim));
    // The loop counter lives in a guest register, so the handler can leave at a yield, come in
    // again at kSuspender + 4 and carry on counting.
    ee_context::setGpr32(*c, 8, 0);
  }
  while (c->r[8].u32[0] < gHandlerLoops) {
    ++c->r[8].u32[0];
    c->pc = kSuspender + 4;
    if (ps2_runtime::checkYield(rt, 32)) return;
  }
  note("handler ends");
  // Set before the return, so the victim's first loop after the handler already sees it and takes
  // the reporting path.
  gHandlerEnded = true;
  c->pc = c->r[31].u32[0];
}

struct SuspendInHandlerCase {
  const char* name;
  HandlerAlso also;
  std::vector<std::string> expected;
  uint32_t handlerLoops = 3;
  int32_t otherPriority = 30;
};
// GoogleTest calls this to print the parameter; the case name is easier to read than a dump of the
// struct's bytes.
void PrintTo(const SuspendInHandlerCase& c, std::ostream* os) { *os << c.name; }

class SuspendInHandler : public ThreadCalls, public ::testing::WithParamInterface<SuspendInHandlerCase> {};

TEST_P(SuspendInHandler, TheThreadStopsAfterTheHandlerAndGoesOnIntactOnceResumed) {
  gLog.clear();
  gAlso = GetParam().also;
  gHandlerEnded = false;
  gHandlerLoops = GetParam().handlerLoops;
  define(kVictim, victim, {kVictim + 4});
  define(kHigh, highThread, {kHigh + 4});
  define(kOther, otherThread, {kOther + 4});
  define(kSuspender, suspendingHandler, {kSuspender + 4});
  // The order of creation fixes the ids: high is 2, the victim 3 and the other thread 4. The
  // expected text names thread 3, so these lines cannot be swapped.
  gHigh = createThread(*sched, kHigh, 10);
  gVictim = createThread(*sched, kVictim, 20);
  const int32_t other = createThread(*sched, kOther, GetParam().otherPriority);
  for (int32_t id : {gHigh, gVictim, other}) startThread(*sched, id);
  // Raised while the victim spins (the high thread sleeps by then).
  raiseSuspenderAt(*sched, {5000});
  runLoop(20 * ee::kVblankPeriodCycles);
  EXPECT_EQ(gLog, GetParam().expected);
  EXPECT_EQ(sched->findThread(gVictim)->suspendCount, 0);
  EXPECT_EQ(queuedCount(*sched, gVictim), 0);
}

const std::string kSuspended = "handler suspended thread 3: 0";
// Status 4 is Suspended. No queue entry, no invocation left on the thread and no extra loops
// together show that the victim really stopped once the handler had ended.
const std::string kOtherRuns = "other runs, victim status 4, queued 0, invocations 0, loops 0";
const std::string kVictimGoesOn = "victim continues, status 0, queued 0, registers intact";

// The two cases that wake the high thread expect the same log, since the order of the two calls in
// the handler must not matter: the switch waits until the handler ends. The case with a peer uses
// 3000 charges of 32, or 96000 cycles, to carry the handler over the end of a slice. In the last
// case the lower thread gets no turn, because the victim is resumed before it has lost the CPU.
INSTANTIATE_TEST_SUITE_P(
    Cases, SuspendInHandler,
    ::testing::Values(
        SuspendInHandlerCase{"alone", HandlerAlso::Nothing, {kSuspended, "handler ends", kOtherRuns, kVictimGoesOn}},
        SuspendInHandlerCase{"after_waking_a_higher_thread",
                             HandlerAlso::WakeHighFirst,
                             {kSuspended, "handler ends", "high runs", kOtherRuns, kVictimGoesOn}},
        SuspendInHandlerCase{"before_waking_a_higher_thread",
                             HandlerAlso::WakeHighAfter,
                             {kSuspended, "handler ends", "high runs", kOtherRuns, kVictimGoesOn}},
        // The handler runs past the end of the slice while a peer of the
        // same priority is ready: the slice end does not hold it up.
        SuspendInHandlerCase{"past_the_slice_end_with_a_peer",
                             HandlerAlso::Nothing,
                             {kSuspended, "handler ends", kOtherRuns, "other after the resume", kVictimGoesOn},
                             3000,
                             20},
        // Resumed before it lost the CPU: it simply goes on.
        SuspendInHandlerCase{"resumed_by_the_handler", HandlerAlso::ResumeItself,
                             {kSuspended, "handler ends", kVictimGoesOn}}),
    [](const ::testing::TestParamInfo<SuspendInHandlerCase>& info) { return std::string(info.param.name); });

// A handler that suspends "its thread" while it runs on a carrier.
void carrierSuspender(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (c->pc == kSuspender) sys(rt, rdram, c, kSuspender + 4, static_cast<uint32_t>(-56), 0);
  note("handler on " + std::to_string(rt->eeScheduler()->currentThreadId()) + ": " + std::to_string(c->r[2].s32[0]));
  c->pc = c->r[31].u32[0];
}

TEST_F(ThreadCalls, ACarrierSuspendedByItsHandlerEndsAndIsUsedAgain) {
  gLog.clear();
  define(kSuspender, carrierSuspender, {kSuspender + 4});
  // Thread 1 ends at once in kIdle, so no guest thread is there to interrupt and the handler runs
  // on the carrier with id -1. The second interrupt shows whether that carrier can be used again.
  raiseSuspenderAt(*sched, {1000, 2000});
  stopAtCycle(3000);
  runLoop();
  EXPECT_EQ(gLog, (std::vector<std::string>{"handler on -1: 0", "handler on -1: 0"}));
  ASSERT_NE(sched->findThread(-1), nullptr);
  EXPECT_EQ(sched->findThread(-1)->status, EeThreadStatus::Dormant);
  // A carrier left suspended by the first handler would have forced the second interrupt onto a
  // new one, with id -2.
  EXPECT_EQ(sched->findThread(-2), nullptr);
}

}  // namespace
}  // namespace zant::test

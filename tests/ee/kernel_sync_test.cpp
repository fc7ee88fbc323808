// Semaphores and event flags through the dispatcher: ids, counts, records,
// wait modes, polls, result words and guest threads that wait and are woken.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ee/ps2_syscalls.h"
#include "tests/support/scheduler_fixture.h"

namespace zant::test {
namespace {

using ps2_syscalls::dispatchSyscall;

// The record addresses are word-aligned and 0x100 apart, so a record of 24 or 28 bytes at one of
// them cannot run into the next. The tests make bad addresses from them by adding 1 or 2.
constexpr uint32_t kRecord = 0x200000;
constexpr uint32_t kStatusRecord = 0x200100;
constexpr uint32_t kResult = 0x200200;

// Calls the dispatcher directly as thread 1. The create helpers lay out a guest record at kRecord
// and pass its address, so each helper call overwrites the record before it. Ids start at 1 in
// every test, which is why the tests can name their objects by plain numbers.
class SyncCalls : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    define(kProgramBase, [](uint8_t*, R5900Context* c, PS2Runtime*) { c->pc = 0; });
    startAt(kProgramBase);
  }
  // A negative number is the interrupt form of a call. The cast keeps its bits, so -70 reaches the
  // dispatcher as 0xFFFFFFBA. The EXPECT_TRUE tells a number the dispatcher does not take from a
  // call that ran and put an error in v0.
  int32_t call(int32_t number, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    R5900Context& c = bindThread1();
    ee_context::setGpr32(c, 4, a0);
    ee_context::setGpr32(c, 5, a1);
    ee_context::setGpr32(c, 6, a2);
    ee_context::setGpr32(c, 7, a3);
    EXPECT_TRUE(dispatchSyscall(static_cast<uint32_t>(number), rdram, &c, runtime.get())) << number;
    return c.r[2].s32[0];
  }
  int32_t createSemaphore(int32_t maxCount, int32_t initCount, uint32_t attr = 0, uint32_t option = 0) {
    // Words 0 and 3 are all ones on purpose: creation must not read them. The status test gets a
    // count and a zero in these places, not the ones.
    const uint32_t words[6] = {0xFFFFFFFFu, static_cast<uint32_t>(maxCount), static_cast<uint32_t>(initCount),
                               0xFFFFFFFFu, attr, option};
    std::memcpy(rdram + kRecord, words, sizeof words);
    return call(64, kRecord);
  }
  int32_t createFlag(uint32_t attr, uint32_t bits, uint32_t option = 0) {
    // The record order is attr, option, bits, which differs from the parameter order of this
    // helper.
    const uint32_t words[3] = {attr, option, bits};
    std::memcpy(rdram + kRecord, words, sizeof words);
    return call(80, kRecord);
  }
};

TEST_F(SyncCalls, SemaphoreIdsCountsAndRefusals) {
  EXPECT_EQ(createSemaphore(1, 1), 1);
  EXPECT_EQ(createSemaphore(1, 1), 2);
  EXPECT_EQ(call(65, 1), 1) << "delete answers the id";
  EXPECT_EQ(createSemaphore(0, 0), -1);
  EXPECT_EQ(createSemaphore(1, 2), -1);
  EXPECT_EQ(createSemaphore(3, -1), -1);
  EXPECT_EQ(call(64, 0), -1);
  EXPECT_EQ(call(64, kRecord + 2), -1);
  // A 24-byte record here would end at 0x2000004, four bytes past the 32 MB of RDRAM.
  EXPECT_EQ(call(64, 0x1FFFFEC), -1);
  EXPECT_EQ(createSemaphore(1, 1), 3) << "refused creations take no id; deleted ids are not reused";

  struct Case {
    const char* what;
    int32_t number;
    uint32_t a0;
    int32_t expected;
    int32_t countAfter;  // of semaphore 3
  };
  // The rows form one sequence and must keep their order, because each starts from the count the
  // row before left: 1, 0, 0, 1, 0, 1. Success answers the semaphore's id, here 3. The wait row
  // returns at once only because the interrupt signal before it raised the count to 1.
  const Case cases[] = {
      {"signal at the maximum", 66, 3, -420, 1},
      {"poll", 69, 3, 3, 0},
      {"poll at zero", -70, 3, -419, 0},
      {"interrupt signal", -67, 3, 3, 1},
      {"wait with a count", 68, 3, 3, 0},
      {"signal", 66, 3, 3, 1},
      {"signal unknown", 66, 77, -408, 1},
      {"wait unknown", 68, 77, -408, 1},
      {"poll unknown", 69, 77, -408, 1},
      {"delete unknown", 65, 77, -408, 1},
      {"delete unknown from an interrupt", -73, 77, -408, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.number, c.a0), c.expected) << c.what;
    EXPECT_EQ(sched->semaphores.at(3).count, c.countAfter) << c.what;
  }
}

TEST_F(SyncCalls, SemaphoreStatusRecord) {
  const int32_t id = createSemaphore(5, 2, 0xA1, 0xB2);
  std::memset(rdram + kStatusRecord, 0xCC, 32);
  EXPECT_EQ(call(71, static_cast<uint32_t>(id), kStatusRecord), 0);
  // The words are count, maximum, initial count, waiting threads, attr and option. The first and
  // third are both 2 because nothing has signalled or waited since creation.
  const uint32_t expected[6] = {2, 5, 2, 0, 0xA1, 0xB2};
  EXPECT_EQ(std::memcmp(rdram + kStatusRecord, expected, 24), 0);
  EXPECT_EQ(peek32(kStatusRecord + 24), 0xCCCCCCCCu) << "only 24 bytes are written";
  EXPECT_EQ(call(-72, static_cast<uint32_t>(id), kStatusRecord + 1), -1);
  EXPECT_EQ(call(71, static_cast<uint32_t>(id), 0x1FFFFEC), -1);
  EXPECT_EQ(call(71, 77, kStatusRecord), -408);
}

TEST_F(SyncCalls, EventFlagWaitModesPollsAndResultWords) {
  EXPECT_EQ(createFlag(0, 0x7), 1);
  struct Case {
    const char* what;
    int32_t number;
    uint32_t pattern, mode;
    uint32_t resultAddress;
    int32_t expected;
    uint32_t bitsAfter;
    uint32_t resultWord;  // when an address is given and the call succeeds
  };
  // Mode 0 asks for all bits of the pattern, 0x01 for any of them, and 0x10 clears the pattern on
  // success. With bits 0x7, pattern 0x9 fails as AND (0x7 & 0x9 is 0x1) but holds as OR. The bits
  // carry over from row to row, so the order matters.
  const Case cases[] = {
      {"illegal mode", 86, 0x1, 0x02, 0, -405, 0x7, 0},
      {"illegal mode on a poll", 87, 0x1, 0x40, 0, -405, 0x7, 0},
      {"zero pattern", 86, 0, 0, 0, -423, 0x7, 0},
      {"unaligned result word", 87, 0x1, 0, kResult + 1, -1, 0x7, 0},
      {"AND fails", 87, 0x9, 0x00, kResult, -421, 0x7, 0},
      {"OR holds without clearing", -88, 0x9, 0x01, kResult, 0, 0x7, 0x7},
      {"poll clears the pattern and writes the earlier bits", 87, 0x3, 0x10, kResult, 0, 0x4, 0x7},
      {"0x20 wins over 0x10", 86, 0x4, 0x31, kResult, 0, 0x0, 0x4},
  };
  for (const Case& c : cases) {
    // The filler is written again before each call, so a refused call that touched the result word
    // shows up below.
    poke32(kResult, 0xEEEEEEEEu);
    EXPECT_EQ(call(c.number, 1, c.pattern, c.mode, c.resultAddress), c.expected) << c.what;
    EXPECT_EQ(sched->eventFlags.at(1).bits, c.bitsAfter) << c.what;
    EXPECT_EQ(peek32(kResult), c.expected == 0 ? c.resultWord : 0xEEEEEEEEu) << c.what;
  }
  EXPECT_EQ(call(86, 77, 1, 0, 0), -409);
  EXPECT_EQ(call(82, 77, 1), -409);
  EXPECT_EQ(call(84, 77, 1), -409);
  EXPECT_EQ(call(81, 77), -409);
  EXPECT_EQ(call(82, 1, 0xF0), 0);
  // The argument of the clear call is the mask of bits to keep, not to remove: 0xF0 & 0x30 leaves
  // 0x30, while removing 0x30 would have left 0xC0.
  EXPECT_EQ(call(-85, 1, 0x30), 0);
  EXPECT_EQ(sched->eventFlags.at(1).bits, 0x30u);
}

TEST_F(SyncCalls, ResultWordsInTheScratchpadAreWritten) {
  uint8_t* spr = ps2_runtime::scratchpadBase.load();
  ASSERT_NE(spr, nullptr);
  EXPECT_EQ(createFlag(0, 0x5), 1);
  std::memset(spr + 0x100, 0xEE, 8);
  // Mode 0x01 clears nothing, so the poll on the next line still finds 0x5. Guest address
  // 0x70000100 is offset 0x100 of the scratchpad.
  EXPECT_EQ(call(86, 1, 0x1, 0x01, 0x70000100), 0);
  EXPECT_EQ(call(87, 1, 0x4, 0x01, 0x70000104), 0);
  uint32_t words[2];
  std::memcpy(words, spr + 0x100, 8);
  EXPECT_EQ(words[0], 0x5u) << "the wait's result word";
  EXPECT_EQ(words[1], 0x5u) << "the poll's result word";
  EXPECT_EQ(call(86, 1, 0x1, 0x01, 0x70003FFE), -1);
}

TEST_F(SyncCalls, EventFlagStatusWrites28Bytes) {
  EXPECT_EQ(createFlag(0x2, 0x81, 0x99), 1);
  EXPECT_EQ(call(82, 1, 0x100), 0);
  std::memset(rdram + kStatusRecord, 0xCC, 32);
  EXPECT_EQ(call(89, 1, kStatusRecord), 0);
  // The current bits are the initial 0x81 with 0x100 set, giving 0x181, while the initial word
  // stays 0x81. The eighth word must keep the 0xCC filler.
  const uint32_t expected[8] = {0x2, 0x99, 0x81, 0x181, 0, 0, 0, 0xCCCCCCCCu};
  EXPECT_EQ(std::memcmp(rdram + kStatusRecord, expected, 32), 0);
  EXPECT_EQ(call(-90, 1, 0x1FFFFE8), -1);
  EXPECT_EQ(call(89, 1, 0), 0) << "address 0 is RDRAM offset 0";
  EXPECT_EQ(call(89, 2, kStatusRecord), -409);
  EXPECT_EQ(call(80, 0), -1);
}

// --- Guest threads --------------------------------------------------------------

std::vector<std::string> gLog;
// Guest functions are plain function pointers that are entered again at resume addresses, so ids
// that several threads need live in globals, not in locals.
int32_t gSemA, gSemB, gFlag;

void note(const std::string& s) { gLog.push_back(s); }

// The resume address goes into pc before the call is made. A thread that loses the CPU inside the
// call is entered again at that address, where its function works out the next step from pc.
void sys(PS2Runtime* rt, uint8_t* rdram, R5900Context* c, uint32_t resume, int32_t number, uint32_t a0 = 0,
         uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
  ee_context::setGpr32(*c, 4, a0);
  ee_context::setGpr32(*c, 5, a1);
  ee_context::setGpr32(*c, 6, a2);
  ee_context::setGpr32(*c, 7, a3);
  c->pc = resume;
  PS2Runtime::handleSyscall(rt, rdram, c, static_cast<uint32_t>(number));
}

constexpr uint32_t kMain = kProgramBase + 0x100;
constexpr uint32_t kWaiter = kProgramBase + 0x300;
constexpr uint32_t kFlagWaiter = kProgramBase + 0x500;
// Each step takes 4 bytes of address space, so 24 steps cover 0x60 bytes and stay well inside the
// 0x200 between two entry points.
constexpr uint32_t kSteps = 24;

// Waits on the semaphore in a0 until a wait does not answer the id, noting
// every answer.
void semaphoreWaiter(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  uint32_t step = (c->pc - kWaiter) / 4;
  for (;; ++step) {
    const uint32_t next = kWaiter + 4 * (step + 1);
    switch (step % 2) {
      // On the first pass s0 is still zero and the id comes from the start argument in a0; later
      // passes take it from s0.
      case 0: sys(rt, rdram, c, next, 68, c->r[16].u32[0] ? c->r[16].u32[0] : c->r[4].u32[0]); break;
      case 1:
        if (c->r[16].u32[0] == 0) c->r[16].u64[0] = c->r[4].u32[0];  // s0 keeps the id
        note("waiter " + std::to_string(c->r[16].u32[0]) + " got " + std::to_string(c->r[2].s32[0]));
        if (c->r[2].s32[0] != static_cast<int32_t>(c->r[16].u32[0])) {
          c->pc = 0;
          return;
        }
        break;
    }
  }
}

// Waits on the flag for pattern a0 with mode 0x11 (OR, clear the pattern) and
// notes the result word.
void flagWaiter(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  const uint32_t resultAddress = kResult + 4 * (c->r[17].u32[0] ? c->r[17].u32[0] : c->r[4].u32[0]);
  if (c->pc == kFlagWaiter) {
    // The pattern is saved before the call, because sys puts the flag's id into a0. After the
    // wait, s1 is what still leads to this waiter's own result word: pattern 1 uses kResult + 4
    // and pattern 3 uses kResult + 12.
    c->r[17].u64[0] = c->r[4].u32[0];
    sys(rt, rdram, c, kFlagWaiter + 4, 86, static_cast<uint32_t>(gFlag), c->r[4].u32[0], 0x11, resultAddress);
  }
  uint32_t word;
  std::memcpy(&word, rdram + resultAddress, 4);
  note("flag waiter " + std::to_string(c->r[17].u32[0]) + " v0 " + std::to_string(c->r[2].s32[0]) + " bits " +
       std::to_string(word));
  c->pc = 0;
}

void mainThread(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  uint32_t step = (c->pc - kMain) / 4;
  auto params = [rdram](uint32_t entry, int32_t priority) {
    const uint32_t record[9] = {0, entry, 0, 0, 0, static_cast<uint32_t>(priority), 0, 0, 0};
    std::memcpy(rdram + kRecord, record, sizeof record);
  };
  for (;; ++step) {
    const uint32_t next = kMain + 4 * (step + 1);
    // The result of the previous call has to be read before the next sys, which may replace it.
    // After a creation it is the new id.
    const int32_t v0 = c->r[2].s32[0];
    switch (step) {
      case 0: sys(rt, rdram, c, next, 41, 0, 64); break;
      case 1: {
        const uint32_t sem[6] = {0, 1, 0, 0, 0, 0};
        std::memcpy(rdram + kRecord + 0x40, sem, sizeof sem);
        sys(rt, rdram, c, next, 64, kRecord + 0x40);
        break;
      }
      case 2: gSemA = v0; params(kWaiter, 10); sys(rt, rdram, c, next, 32, kRecord); break;
      case 3: sys(rt, rdram, c, next, 34, static_cast<uint32_t>(v0), static_cast<uint32_t>(gSemA)); break;
      case 4: note("main signals"); sys(rt, rdram, c, next, 66, static_cast<uint32_t>(gSemA)); break;
      // The interrupt form makes the waiter ready without switching to it, so the semaphore is
      // gone before the waiter runs. It first gets the id for the signal, then -408 when it waits
      // again.
      case 5: note("main signals from an interrupt"); sys(rt, rdram, c, next, -67, static_cast<uint32_t>(gSemA)); break;
      case 6: note("main deletes"); sys(rt, rdram, c, next, 65, static_cast<uint32_t>(gSemA)); break;
      case 7: {
        note("main deleted " + std::to_string(v0));
        const uint32_t sem[6] = {0, 1, 0, 0, 0, 0};
        std::memcpy(rdram + kRecord + 0x40, sem, sizeof sem);
        sys(rt, rdram, c, next, 64, kRecord + 0x40);
        break;
      }
      case 8: gSemB = v0; params(kWaiter, 10); sys(rt, rdram, c, next, 32, kRecord); break;
      case 9: sys(rt, rdram, c, next, 34, static_cast<uint32_t>(v0), static_cast<uint32_t>(gSemB)); break;
      // Here the waiter is still blocked when the semaphore goes, so its wait ends with -425
      // instead of -408.
      case 10: note("main deletes B"); sys(rt, rdram, c, next, 65, static_cast<uint32_t>(gSemB)); break;
      case 11: {
        note("main deleted " + std::to_string(v0));
        // Attr 0x2 allows several waiters; without it the second flag waiter would be refused with
        // -422.
        const uint32_t flag[3] = {0x2, 0, 0};
        std::memcpy(rdram + kRecord + 0x40, flag, sizeof flag);
        sys(rt, rdram, c, next, 80, kRecord + 0x40);
        break;
      }
      case 12: gFlag = v0; params(kFlagWaiter, 10); sys(rt, rdram, c, next, 32, kRecord); break;
      case 13: sys(rt, rdram, c, next, 34, static_cast<uint32_t>(v0), 1); break;
      case 14: params(kFlagWaiter, 10); sys(rt, rdram, c, next, 32, kRecord); break;
      case 15: sys(rt, rdram, c, next, 34, static_cast<uint32_t>(v0), 3); break;
      // The waiter for pattern 1 sees 3 and clears bit 0, leaving 2. The waiter for pattern 3
      // still matches by OR, sees 2 and clears it, so the flag ends at 0.
      case 16: note("main sets 3"); sys(rt, rdram, c, next, 82, static_cast<uint32_t>(gFlag), 3); break;
      case 17:
        note("main bits " + std::to_string(rt->eeScheduler()->eventFlags.at(gFlag).bits));
        rt->requestStop();
        c->pc = 0;
        return;
      default: return;
    }
  }
}

TEST_F(SyncCalls, GuestThreadsWaitAndAreWokenBySignalsDeletionsAndSets) {
  gLog.clear();
  for (uint32_t base : {kMain, kWaiter}) {
    std::vector<uint32_t> resumes;
    for (uint32_t i = 1; i <= kSteps; ++i) resumes.push_back(base + 4 * i);
    define(base, base == kMain ? mainThread : semaphoreWaiter, {});
    for (uint32_t pc : resumes) define(pc, base == kMain ? mainThread : semaphoreWaiter);
  }
  define(kFlagWaiter, flagWaiter, {kFlagWaiter + 4});
  sched->findThread(1)->context.pc = kMain;
  runLoop();
  const std::vector<std::string> expected = {
      "main signals",
      "waiter 1 got 1",  // the higher-priority waiter runs at once
      "main signals from an interrupt",
      "main deletes",  // the interrupt form only marked the switch; the delete takes it
      "waiter 1 got 1",
      "waiter 1 got -408",
      "main deleted 1",
      "main deletes B",
      "waiter 2 got -425",
      "main deleted 2",
      "main sets 3",
      // Both waiters wake in arrival order; the second sees the bits the
      // first one's clearing left.
      "flag waiter 1 v0 0 bits 3",
      "flag waiter 3 v0 0 bits 2",
      "main bits 0",
  };
  EXPECT_EQ(gLog, expected);
}

TEST_F(SyncCalls, AFlagWithoutSeveralWaitersRefusesTheSecond) {
  EXPECT_EQ(createFlag(0, 0), 1);
  // The refusal depends on the waiter list alone, so an id without a thread behind it is enough.
  sched->eventFlags.at(1).waiters.push_back(5);  // a thread already waits
  EXPECT_EQ(call(86, 1, 1, 0, 0), -422);
  EXPECT_EQ(call(87, 1, 1, 0, 0), -422);
  // With several waiters allowed, the poll gets as far as the pattern and fails there, as the
  // flag's bits are 0.
  sched->eventFlags.at(1).attr = 0x2;
  EXPECT_EQ(call(87, 1, 1, 0, 0), -421);
}

}  // namespace
}  // namespace zant::test

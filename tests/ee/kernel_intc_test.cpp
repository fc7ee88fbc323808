// Alarms, interrupt handlers and masks, vertical-blank flags and the wait for
// the next vertical blank, through the dispatcher.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ee/ps2_syscalls.h"
#include "tests/support/scheduler_fixture.h"

namespace zant::test {
namespace {

using ps2_syscalls::dispatchSyscall;

constexpr uint32_t kHandlerA = kProgramBase + 0x100;
constexpr uint32_t kHandlerB = kProgramBase + 0x140;
constexpr uint32_t kHandlerC = kProgramBase + 0x180;
// Never passed to define, so this address is aligned and close to the others but has no code.
constexpr uint32_t kNoCode = kProgramBase + 0x7F0;

// Returns to ra at once. The tests look at the queued invocations and their arguments, so the
// handlers need no work of their own.
void ret(uint8_t*, R5900Context* c, PS2Runtime*) { c->pc = c->r[31].u32[0]; }

class TimerCalls : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    define(kProgramBase, [](uint8_t*, R5900Context* c, PS2Runtime*) { c->pc = 0; });
    define(kHandlerA, ret);
    define(kHandlerB, ret);
    define(kHandlerC, ret);
    startAt(kProgramBase);
  }
  // Runs on the context of thread 1 and fills a0 to a3. The gp value in r28 is fixed here because
  // an alarm must hand the gp of the thread that set it to its handler, which the alarm test
  // checks.
  int32_t call(int32_t number, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    R5900Context& c = bindThread1();
    ee_context::setGpr32(c, 4, a0);
    ee_context::setGpr32(c, 5, a1);
    ee_context::setGpr32(c, 6, a2);
    ee_context::setGpr32(c, 7, a3);
    ee_context::setGpr32(c, 28, 0x00ABC000);
    EXPECT_TRUE(dispatchSyscall(static_cast<uint32_t>(number), rdram, &c, runtime.get())) << number;
    return c.r[2].s32[0];
  }
  // The returned pointers refer to elements of the vector passed in, so that vector must outlive
  // them; the alarm test holds it in a named variable for this reason.
  std::vector<const TimedEvent*> alarmEvents(const std::vector<TimedEvent>& events) {
    std::vector<const TimedEvent*> out;
    for (const TimedEvent& e : events)
      if (e.event.kind == SchedulerEventKind::Alarm) out.push_back(&e);
    return out;
  }
  // Emulated and host time move on by `cycles`; due events run.
  void elapse(uint64_t cycles) {
    // The cycle count is narrowed to 32 bits here but not for the host clock, so the two move
    // alike only for amounts below 2^32. The host clock also gets an extra 1000000 ns, so the host
    // deadline is well past and the emulated cycle count alone decides what is due.
    sched->advanceTime(static_cast<uint32_t>(cycles));
    clock.set(clock.now() + ee::cyclesToNsCeil(cycles) + 1000000);
    sched->processEvents();
  }
};

TEST_F(TimerCalls, AlarmsFireOnceAfterTheirTicks) {
  struct Case {
    uint32_t ticks;
    uint64_t effective;
    uint16_t stored;
  };
  // Only the low 16 bits of the tick count are kept, so 0x10003 becomes 3. A count of 0 is stored
  // as 0 but still waits for one tick.
  const Case cases[] = {{0, 1, 0}, {1, 1, 1}, {0x10003, 3, 3}, {40, 40, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    // Both clocks are read before each call because deadlines are relative to them, and they have
    // moved on since the previous case.
    const uint64_t now = sched->cycles();
    const int64_t hostNow = clock.now();
    const int32_t id = call(24, c.ticks, kHandlerA, 0x77);
    ASSERT_GT(id, 0);
    const std::vector<TimedEvent> events = sched->timedEvents();
    const auto alarms = alarmEvents(events);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0]->event.word, static_cast<uint32_t>(id));
    // One tick is 18875 cycles, or 64000 ns of host time. For 40 ticks the deadlines lie 755000
    // cycles and 2560000 ns ahead.
    EXPECT_EQ(alarms[0]->cycleDeadline, now + c.effective * 18875);
    EXPECT_EQ(alarms[0]->hostDeadline, hostNow + static_cast<int64_t>(c.effective) * 64000);
    EXPECT_EQ(sched->alarms.at(id).ticks, c.stored);

    // After this step the host deadline has already passed, thanks to the margin in elapse, yet
    // one cycle is missing. Nothing may be queued, so host time alone does not set off an alarm.
    elapse(c.effective * 18875 - 1);
    EXPECT_EQ(sched->pendingInvocationCount(), 0u) << "one cycle early";
    elapse(1);
    ASSERT_EQ(sched->pendingInvocationCount(), 1u);
    const GuestInvocation& inv = sched->pendingInvocations().front();
    EXPECT_EQ(inv.kind, GuestInvocationKind::AlarmHandler);
    EXPECT_EQ(inv.context.pc, kHandlerA);
    // The handler's arguments are the alarm id, the stored tick count and the value given at the
    // call. With 0 ticks the second argument is therefore 0, not the 1 tick actually waited.
    EXPECT_EQ(inv.context.r[4].u32[0], static_cast<uint32_t>(id));
    EXPECT_EQ(inv.context.r[5].u32[0], c.stored);
    EXPECT_EQ(inv.context.r[6].u32[0], 0x77u);
    EXPECT_EQ(inv.context.r[28].u32[0], 0x00ABC000u);
    // An alarm that has fired is no longer known, so cancelling it fails exactly as for an unknown
    // id.
    EXPECT_EQ(call(25, static_cast<uint32_t>(id)), -1) << "cancelling a fired alarm";
    // Run the invocation off the queue by hand.
    const_cast<std::deque<GuestInvocation>&>(sched->pendingInvocations()).clear();
  }
}

TEST_F(TimerCalls, CancelledAlarmsNeverFireAndBadHandlersAreRefused) {
  const int32_t id = call(-30, 2, kHandlerA, 0);
  ASSERT_GT(id, 0);
  EXPECT_EQ(call(254, static_cast<uint32_t>(id)), 0);
  EXPECT_TRUE(alarmEvents(sched->timedEvents()).empty());
  // Five ticks is well beyond the two that were asked for, so an event left behind by the cancel
  // would have run by now.
  elapse(5 * 18875);
  EXPECT_EQ(sched->pendingInvocationCount(), 0u);
  EXPECT_EQ(call(-31, static_cast<uint32_t>(id)), -1);
  // Four handlers are refused in turn: zero, a misaligned address, an address with no code, and
  // one outside the function table.
  EXPECT_EQ(call(24, 1, 0, 0), -1);
  EXPECT_EQ(call(252, 1, kHandlerA + 2, 0), -1);
  EXPECT_EQ(call(-253, 1, kNoCode, 0), -1);
  EXPECT_EQ(call(24, 1, 0x7FFFFFF0u, 0), -1) << "outside the function table";
  // A refused call must not leave a half-made alarm in the table.
  EXPECT_TRUE(sched->alarms.empty());
}

TEST_F(TimerCalls, InterruptHandlersRunFrontFirstThenBehindInOrder) {
  // The third argument places the handler: 0 puts it in front, while any other value used here, 1
  // or 7, puts it behind. The fourth is handed to the handler and serves as its label in this
  // test.
  const int32_t behind1 = call(16, 2, kHandlerA, 1, 0xA);
  const int32_t front = call(16, 2, kHandlerB, 0, 0xB);
  const int32_t behind2 = call(16, 2, kHandlerC, 7, 0xC);
  // Handlers run by ascending order value. Those behind count up from 1001 and those in front get
  // a negative value, so -1, 1001, 1002 gives the sequence B, A, C.
  EXPECT_EQ(sched->intcHandlers.at(behind1).order, 1001);
  EXPECT_EQ(sched->intcHandlers.at(front).order, -1);
  EXPECT_EQ(sched->intcHandlers.at(behind2).order, 1002);
  const int32_t skipped = call(16, 2, kNoCode, 0, 0xD);  // accepted, skipped at delivery
  EXPECT_GT(skipped, 0);
  // Raises one interrupt and returns the labels of the handlers queued for it, in order. The queue
  // is emptied before and after, so no invocation carries over into the next check.
  auto delivered = [this](uint32_t controller, uint32_t cause) {
    auto& q = const_cast<std::deque<GuestInvocation>&>(sched->pendingInvocations());
    q.clear();
    sched->raiseInterrupt(controller, cause);
    std::vector<uint32_t> args;
    for (const GuestInvocation& inv : q) {
      EXPECT_EQ(inv.context.r[4].u32[0], cause);
      args.push_back(inv.context.r[5].u32[0]);
    }
    q.clear();
    return args;
  };
  EXPECT_EQ(delivered(kInterruptControllerIntc, 2), (std::vector<uint32_t>{0xB, 0xA, 0xC}));

  EXPECT_EQ(call(17, 3, static_cast<uint32_t>(front)), 0) << "another cause: nothing removed";
  EXPECT_EQ(delivered(kInterruptControllerIntc, 2), (std::vector<uint32_t>{0xB, 0xA, 0xC}));
  EXPECT_EQ(call(93, 99, static_cast<uint32_t>(behind1)), 0) << "the cause is not compared";
  EXPECT_EQ(delivered(kInterruptControllerIntc, 2), (std::vector<uint32_t>{0xB, 0xC}));
  // Switches the first handler back on. It returns to its old place: once the front handler is
  // gone the sequence is A, then C.
  EXPECT_EQ(call(-92, 0, static_cast<uint32_t>(behind1)), 0);
  // Masks the cause as a whole, which silences its handlers without removing them; call -26 opens
  // it again.
  EXPECT_EQ(call(21, 2), 0);
  EXPECT_EQ(delivered(kInterruptControllerIntc, 2), std::vector<uint32_t>{}) << "cause 2 masked";
  EXPECT_EQ(call(-26, 2), 0);
  EXPECT_EQ(call(17, 2, static_cast<uint32_t>(front)), 0);
  EXPECT_EQ(delivered(kInterruptControllerIntc, 2), (std::vector<uint32_t>{0xA, 0xC}));
  // An unknown id is answered with 0 here, whereas cancelling an unknown alarm answers -1.
  EXPECT_EQ(call(17, 2, 999), 0);

  // A cause of 32 or more is never masked; DMAC handlers have their own table
  // and mask.
  EXPECT_EQ(call(21, 40), 0);
  // A set bit means the cause is enabled. Cause 40 has no bit in the 32-bit mask, and a shift
  // count reduced modulo 32 would clear bit 8 by mistake.
  EXPECT_EQ(sched->intcMask, 0xFFFFFFFFu);
  // The handler without code was accepted and took the id after behind2, so this one is two
  // further on.
  EXPECT_EQ(call(16, 40, kHandlerA, 0, 0x40), behind2 + 2);
  EXPECT_EQ(delivered(kInterruptControllerIntc, 40), std::vector<uint32_t>{0x40});
  const int32_t d = call(18, 5, kHandlerA, 0, 0x55);
  EXPECT_EQ(d, 1) << "DMAC ids are counted apart";
  EXPECT_EQ(delivered(kInterruptControllerDmac, 5), std::vector<uint32_t>{0x55});
  EXPECT_EQ(call(23, 5), 0);
  EXPECT_EQ(delivered(kInterruptControllerDmac, 5), std::vector<uint32_t>{});
  EXPECT_EQ(call(-28, 5), 0);
  // The channel's mask has just been opened again, so the empty delivery that follows is due to
  // the handler itself being switched off.
  EXPECT_EQ(call(95, 0, static_cast<uint32_t>(d)), 0);
  EXPECT_EQ(delivered(kInterruptControllerDmac, 5), std::vector<uint32_t>{});
  EXPECT_EQ(call(-94, 0, static_cast<uint32_t>(d)), 0);
  EXPECT_EQ(call(19, 5, static_cast<uint32_t>(d)), 0);
  EXPECT_TRUE(sched->dmacHandlers.empty());
}

TEST_F(TimerCalls, VerticalBlankFlagWordsAreArmedForOneVerticalBlank) {
  uint8_t* spr = ps2_runtime::scratchpadBase.load();
  ASSERT_NE(spr, nullptr);
  auto sprWord = [spr](uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, spr + offset, 4);
    return v;
  };
  // Refusals store nothing.
  EXPECT_EQ(call(115, 0x100000, 0x100004), -1) << "the field word must be 8-aligned";
  // A flag word must be 4-aligned, and one at 0x1FFFFFE would also run past the end of RDRAM.
  // After these refusals both addresses must still be 0, the unarmed state.
  EXPECT_EQ(call(115, 0x100002, 0), -1);
  EXPECT_EQ(call(115, 0x1FFFFFE, 0), -1);
  EXPECT_EQ(sched->vblankFlagAddress, 0u);
  EXPECT_EQ(sched->frameCountAddress, 0u);

  // Two calls before one vertical blank: the second pair is the one written.
  poke32(0x100000, 0xEE);
  EXPECT_EQ(call(115, 0x100000, 0x100008), 0);
  EXPECT_EQ(peek32(0x100000), 0u) << "cleared at once";
  std::memset(spr + 0x10, 0xEE, 16);
  // Replaces the pair armed in RDRAM. The call clears the new words but does not touch the old
  // ones again.
  EXPECT_EQ(call(115, 0x70000010, 0x70000018), 0);
  EXPECT_EQ(sprWord(0x10), 0u) << "a scratchpad word is cleared too";
  EXPECT_EQ(peek64(0x100008), 0u);
  elapse(ee::kVblankPeriodCycles);
  EXPECT_EQ(sched->frameCount(), 1u);
  EXPECT_EQ(peek32(0x100000), 0u) << "the first pair is not written";
  EXPECT_EQ(sprWord(0x10), 1u) << "the scratchpad flag word receives the vertical blank";
  uint64_t field;
  std::memcpy(&field, spr + 0x18, 8);
  // All eight bytes must be right: the area was filled with 0xEE, so a 32-bit store into an
  // uncleared field would leave those bytes in the upper half.
  EXPECT_EQ(field, 1u);
  EXPECT_EQ(sched->vblankFlagAddress, 0u);

  // Unarmed: the next vertical blank writes nothing.
  std::memset(spr + 0x10, 0, 4);
  // The flag word was put back to 0 by hand, so a 1 after this second vertical blank could only be
  // a new write.
  elapse(ee::kVblankPeriodCycles);
  EXPECT_EQ(sprWord(0x10), 0u);
}

// Words armed at any address that leaves room for the value, aligned or not,
// in RDRAM and the scratchpad; others are skipped.
TEST_F(TimerCalls, VerticalBlankWordsAreWrittenAtUnalignedAddressesWithinTheBounds) {
  uint8_t* spr = ps2_runtime::scratchpadBase.load();
  ASSERT_NE(spr, nullptr);
  // A flag takes 4 bytes and receives 1; a field takes 8 bytes and receives the frame count.
  enum Word { Flag, Field };
  struct Case {
    Word word;
    uint32_t address;
    bool written;
  };
  // Again the end of the value decides, not its alignment. A field at 0x1FFFFF8 ends exactly at
  // 0x2000000 and is written; at 0x1FFFFF9 it would run one byte over and is skipped. In the
  // scratchpad the same limit lies at offset 0x4000.
  const Case cases[] = {
      {Flag, 0x100001, true},     {Field, 0x100104, true},     {Field, 0x100203, true},
      {Flag, 0x80100003, true},   {Field, 0xA010010C, true},   {Flag, 0x1FFFFFC, true},
      {Field, 0x1FFFFF8, true},   {Flag, 0x1FFFFFD, false},    {Field, 0x1FFFFF9, false},
      {Field, 0x1FFFFFC, false},  {Flag, 0x70000021, true},    {Field, 0x7000002C, true},
      {Flag, 0x70003FFC, true},   {Field, 0x70003FF8, true},   {Flag, 0x70003FFF, false},
      {Field, 0x70003FF9, false},
  };
  // The test's own address mapping, kept apart from the helpers under test: 0x80100003 becomes
  // RDRAM offset 0x100003.
  auto at = [&](uint32_t address) -> uint8_t* {
    if ((address & 0xF0000000u) == 0x70000000u) return spr + (address & 0x3FFF);
    return rdram + (address & 0x1FFFFFFu);
  };
  auto untouched = [](const uint8_t* from, const uint8_t* to) {
    return std::all_of(from, to, [](uint8_t b) { return b == 0xEE; });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.word == Flag ? "flag word at 0x" : "field word at 0x") << std::hex
                                    << c.address);
    // Only the places the cases can reach are filled with 0xEE, and they are refilled for each
    // case so that earlier writes do not show.
    std::memset(rdram + 0x100000, 0xEE, 0x300);
    std::memset(rdram + 0x1FFFF00, 0xEE, 0x100);
    std::memset(spr, 0xEE, 0x4000);
    (c.word == Flag ? sched->vblankFlagAddress : sched->frameCountAddress) = c.address;
    // The address was stored straight into the scheduler, because call 115 would refuse the
    // misaligned ones. The other address stays 0, so just one word is armed in each case.
    elapse(ee::kVblankPeriodCycles);
    // Both addresses return to 0 even when the word was skipped, so a bad address is not tried
    // again at the next vertical blank.
    EXPECT_EQ(sched->vblankFlagAddress, 0u);
    EXPECT_EQ(sched->frameCountAddress, 0u);
    const uint32_t size = c.word == Flag ? 4 : 8;
    uint8_t* p = at(c.address);
    if (!c.written) {
      EXPECT_TRUE(untouched(rdram + 0x1FFFF00, rdram + 0x2000000));
      EXPECT_TRUE(untouched(spr, spr + 0x4000));
      continue;
    }
    // Starts at 0 because a flag fills only the four low bytes of the variable.
    uint64_t value = 0;
    std::memcpy(&value, p, size);
    EXPECT_EQ(value, c.word == Flag ? 1u : sched->frameCount());
    // Nothing around the word is touched.
    const bool inScratchpad = p >= spr && p < spr + 0x4000;
    // The untouched check may cover only memory that was filled with 0xEE. The scratchpad was
    // filled whole, but RDRAM only in two separate stretches, so the two lines after the next
    // narrow the area to the stretch that holds the word.
    uint8_t* areaBegin = inScratchpad ? spr : rdram + 0x100000;
    uint8_t* areaEnd = inScratchpad ? spr + 0x4000 : rdram + 0x2000000;
    if (!inScratchpad && p >= rdram + 0x1FFFF00) areaBegin = rdram + 0x1FFFF00;
    if (!inScratchpad && p < rdram + 0x1FFFF00) areaEnd = rdram + 0x100300;
    EXPECT_TRUE(untouched(areaBegin, p));
    EXPECT_TRUE(untouched(p + size, areaEnd));
  }
}

// --- The wait for the next vertical blank --------------------------------------------

constexpr uint32_t kWaiter = kProgramBase + 0x200;
std::vector<std::string> gLog;

void vblankWaiter(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // The wait is issued on first entry only; when resumed at kWaiter + 4 the function goes on to
  // log the result.
  if (c->pc == kWaiter) {
    c->pc = kWaiter + 4;
    // The 7 is the result the thread must find in v0 once it wakes.
    ps2_syscalls::waitOnScheduler(rdram, c, rt, 7);
  }
  gLog.push_back("woke " + std::to_string(c->r[2].s32[0]) + " at frame " +
                 std::to_string(rt->eeScheduler()->frameCount()));
  rt->requestStop();
  c->pc = 0;
}

TEST_F(TimerCalls, WaitOnSchedulerResumesAtTheNextVerticalBlankWithItsResult) {
  gLog.clear();
  define(kWaiter, vblankWaiter, {kWaiter + 4});
  // SetUp has already started thread 1 at kProgramBase, so the test only redirects its pc.
  sched->findThread(1)->context.pc = kWaiter;
  runLoop();
  // Frame 1 shows that the thread slept until the vertical blank had been counted; had it gone
  // straight on, the log would say frame 0.
  EXPECT_EQ(gLog, std::vector<std::string>{"woke 7 at frame 1"});
}

}  // namespace
}  // namespace zant::test

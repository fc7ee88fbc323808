/*
 * Checks the services a native body gets through its NativeCall: address translation, decline
 * counts, register access, DMA counts and cycle charging. The function pointers take the call
 * itself as first argument and work on the context behind it. Tests change that context in place,
 * for instance by setting a budget, which turns a live call into a dry run. Counts kept by the
 * memory and counts kept by the context are checked apart, because a dry run may move only the
 * latter.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/native/native_test_rig.h"

namespace zant::test {
namespace {

using native::NativeCall;

// The whole range must fit into one area, or the result is null. 0x70003FFF is the last scratchpad
// byte, so size 1 fits and size 2 does not. Segment bits are dropped first: 0x81000000 becomes
// offset 0x1000000 and 0xF0000010 becomes scratchpad offset 0x10. 0xC0000000 is refused although
// its low bits are 0.
TEST_F(NativeCallTest, GuestPointerTranslatesMainMemoryAndScratchpadOnly) {
  struct Case {
    uint32_t address;
    uint32_t size;
    const uint8_t* expected;
  };
  const Case cases[] = {
      {0x70003FFF, 1, call.scratchpad + 0x3FFF},
      {0x70003FFF, 2, nullptr},
      {0xF0000010, 4, call.scratchpad + 0x10},
      {0x81000000, 4, call.rdram + 0x1000000},
      {0x01FFFFFF, 1, call.rdram + 0x1FFFFFF},
      {0x01FFFFFF, 2, nullptr},
      {0x10008000, 4, nullptr},
      {0x02000000, 0, call.rdram},
      {0xA0001000, 16, call.rdram + 0x1000},
      {0x1FC00000, 4, nullptr},
      {0xC0000000, 4, nullptr},
      {0x70000000, 0x4000, call.scratchpad},
      {0x70000000, 0xFFFFFFFF, nullptr},  // no wrap of offset + size
      {0x00000010, 0xFFFFFFFF, nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NativeCall::guestPointer(call, c.address, c.size), c.expected)
        << std::hex << c.address << " size " << c.size;
}

TEST_F(NativeCallTest, DeclineKeepsTwelveReasonsComparedByText) {
  std::string texts[13];
  for (int i = 0; i < 13; ++i) texts[i] = "reason " + std::to_string(i);
  for (int i = 0; i < 13; ++i) call.decline(&call, texts[i].c_str());
  // The same text at another address counts with the first.
  const std::string again = "reason 3";
  // Guards the test itself: with equal addresses a comparison by pointer would pass too.
  ASSERT_NE(again.c_str(), texts[3].c_str());
  call.decline(&call, again.c_str());
  // The twelve places are taken by reasons 0 to 11, so this thirteenth text is dropped both times
  // and displaces nothing.
  call.decline(&call, texts[12].c_str());
  for (int i = 0; i < 12; ++i) {
    ASSERT_NE(slot.declineReasons[i].text, nullptr) << i;
    EXPECT_EQ(std::string(slot.declineReasons[i].text), texts[i]);
    EXPECT_EQ(slot.declineReasons[i].count, i == 3 ? 2u : 1u) << i;
  }
}

TEST_F(NativeCallTest, DeclineWithoutSlotCountsNothing) {
  context.slot = nullptr;
  call.decline(&call, "no slot");
  EXPECT_EQ(slot.declineReasons[0].text, nullptr);
}

// A register has 128 bits. The setter replaces the low 64 and leaves u64[1], and gpr32 cuts
// 0xFFFFFFFF80000001 down to 0x80000001.
TEST_F(NativeCallTest, GprHelpersWriteLowBitsAndKeepUpper) {
  ctx->r[5].u64[1] = 0x1122334455667788ull;
  native::setGpr64(ctx, 5, 0xFFFFFFFF80000001ull);
  EXPECT_EQ(ctx->r[5].u64[1], 0x1122334455667788ull);
  EXPECT_EQ(native::gpr64(ctx, 5), 0xFFFFFFFF80000001ull);
  EXPECT_EQ(native::gpr32(ctx, 5), 0x80000001u);
}

TEST_F(NativeCallTest, IoRegisterIsTheStoredWordWithoutSideEffects) {
  const uint64_t startsBefore = runtime->memory.dmaStarts.load();
  uint32_t value = 1;
  // findIoRegister reports a register that was never stored as missing, while ioRegister creates
  // it with the value 0. The order matters here, since the second call makes the first one succeed
  // from then on.
  EXPECT_FALSE(call.findIoRegister(&call, 0x10008000, &value));
  uint32_t* chcr = call.ioRegister(&call, 0x10008000);
  ASSERT_NE(chcr, nullptr);
  EXPECT_EQ(*chcr, 0u);
  EXPECT_EQ(call.ioRegister(&call, 0x10008000), chcr);  // cached
  *chcr = 0x100;  // the start bit, stored only
  EXPECT_EQ(runtime->memory.dmaStarts.load(), startsBefore);
  ASSERT_TRUE(call.findIoRegister(&call, 0x10008000, &value));
  EXPECT_EQ(value, 0x100u);
  // Outside the cached window, and a cached one after the registers went.
  *call.ioRegister(&call, 0x1000E010) = 7;
  ASSERT_TRUE(runtime->memory.storedIORegister(0x1000E010, value));
  EXPECT_EQ(value, 7u);
  runtime->memory.clearIORegisters();
  native::clearIoRegisterCache();
  EXPECT_FALSE(call.findIoRegister(&call, 0x10008000, &value));
  EXPECT_EQ(*call.ioRegister(&call, 0x10008000), 0u);
}

TEST_F(NativeCallTest, CachedIoRegisterPointersGoWhenTheRegistersAreCleared) {
  // A word cached before the clear would keep its old value and never be
  // seen by the register file again.
  for (uint32_t address : {0x10008000u, 0x1000D010u, 0x1000EFF0u}) {
    SCOPED_TRACE(testing::Message() << std::hex << address);
    *call.ioRegister(&call, address) = 0x55;
    runtime->memory.clearIORegisters();
    uint32_t* word = call.ioRegister(&call, address);
    EXPECT_EQ(*word, 0u) << "created as 0 after the clear";
    *word = 0x99;
    uint32_t value = 0;
    // Read from the memory's own store, so a write that went to an old cached word would show up
    // here.
    ASSERT_TRUE(runtime->memory.storedIORegister(address, value));
    EXPECT_EQ(value, 0x99u);
  }
}

TEST_F(NativeCallTest, CachedIoRegisterPointersBelongToTheMemoryThatGaveThem) {
  *call.ioRegister(&call, 0x10008010) = 0x55;
  PS2Runtime other;
  native::NativeCallContext otherContext{&other, &slot, ctx, nullptr, 0, 0};
  NativeCall otherCall{};
  // Fills in the function pointers, which are null until then.
  native::prepareCall(otherCall, otherContext);
  *otherCall.ioRegister(&otherCall, 0x10008010) = 0x66;
  uint32_t value = 0;
  ASSERT_TRUE(other.memory.storedIORegister(0x10008010, value));
  EXPECT_EQ(value, 0x66u);
  ASSERT_TRUE(runtime->memory.storedIORegister(0x10008010, value));
  EXPECT_EQ(value, 0x55u);
  // Going back to the first call must give the first memory's word again, not the one cached last
  // for the same address.
  EXPECT_EQ(*call.ioRegister(&call, 0x10008010), 0x55u);
}

TEST_F(NativeCallTest, DmaStartCounterCountsStartsTheControllerLetThrough) {
  PS2Memory& memory = runtime->memory;
  const uint64_t before = memory.dmaStarts.load();
  call.countDmaStart(&call);
  EXPECT_EQ(memory.dmaStarts.load(), before + 1);
  EXPECT_EQ(context.dmaStarts, 1u);
  memory.writeIORegister(0x1000E000, 1);        // controller on
  memory.writeIORegister(0x1000D400, 0x100);    // to the scratchpad, qwc 0
  EXPECT_EQ(memory.dmaStarts.load(), before + 2);
  memory.writeIORegister(0x1000E000, 0);        // controller off: refused
  memory.writeIORegister(0x1000D400, 0x100);
  EXPECT_EQ(memory.dmaStarts.load(), before + 2);
  // On a dry run only the call's own count moves.
  NativeCycleBudget budget;
  context.budget = &budget;
  call.countDmaStart(&call);
  call.countVu0CodeWrite(&call);
  EXPECT_EQ(memory.dmaStarts.load(), before + 2);
  // One live call and one dry one. The start made by the register write moved the memory's count
  // but is not part of this one.
  EXPECT_EQ(context.dmaStarts, 2u);
  EXPECT_EQ(context.vu0CodeWrites, 1u);
}

TEST_F(NativeCallTest, ChargeAsksTheSchedulerLiveAndTheBudgetOnADryRun) {
  scheduler->answers = {false, true};
  EXPECT_FALSE(native::charge(call, 32));
  EXPECT_FALSE(guestThreadState.unwinding);
  EXPECT_TRUE(native::charge(call, 8));
  EXPECT_TRUE(guestThreadState.unwinding);
  EXPECT_EQ(scheduler->charges, (std::vector<uint32_t>{32, 8}));

  struct Case {
    uint64_t limit;
    uint8_t betweenEntries;
    bool leaves;
  };
  // The charges add up to 32 + 8 = 40. A limit of 40 is reached and leaves, 41 is not, and 0 means
  // no limit. With unlimited set the cycles are still counted, but the charge does not leave.
  for (const Case c : {Case{40, 0, true}, Case{41, 0, false}, Case{0, 0, false}, Case{40, 1, false}}) {
    NativeCycleBudget budget;
    budget.limit = c.limit;
    budget.unlimited = c.betweenEntries;
    context.budget = &budget;
    EXPECT_FALSE(native::charge(call, 32));
    EXPECT_EQ(native::charge(call, 8), c.leaves) << c.limit << " " << int(c.betweenEntries);
    EXPECT_EQ(budget.consumed, 40u);
    EXPECT_EQ(budget.yields, c.leaves ? 1u : 0u);
  }
  EXPECT_EQ(scheduler->charges.size(), 2u);  // the dry runs never reached it
}

}  // namespace
}  // namespace zant::test

// The program's own registrations with the shipped list of unproved bodies,
// handed over as `main` does: in mode on the listed bodies never run and
// the blending bodies do; in mode check every one of them is checked.

#include <gtest/gtest.h>

#include "guest/lists_blending_reference/guest_code.h"
#include "native/lists_blending.h"
#include "native/native_registry.h"
#include "runtime/game_identity.h"
#include "tests/native/native_test_rig.h"
#include "tests/support/scoped_env.h"

namespace zant::test {
namespace {

using namespace zant::native;
namespace id = skorvanhel2::identity;

// Follows calls through the runtime's lookup to see which side answers them once the list is in
// force. SetUp puts a counting stub at the two listed addresses and readies the display lists;
// configureAs hands over the list and then configures the runtime in the wanted mode; callFunction
// enters a function by its address. The slot counters and the stub's own count then show who ran.
// The configuration outlives a single test, so it is reset both before and after each one.
constexpr uint32_t kEmit = 0x1af7c8;
constexpr uint32_t kEffect = 0x280cbc;

int recompiledRuns = 0;
// Returns to the caller by setting pc to ra and changes nothing else, so a rise in the count is
// its one trace beyond pc.
void recompiled(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ++recompiledRuns;
  ctx->pc = gpr32(ctx, 31);
}

class ShippedListBlendingTest : public NativeCallTest {
 public:
  void SetUp() override {
    NativeCallTest::SetUp();
    testing::resetConfiguration();
    zt_lists_blending_reference::installFunctionTable();
    put(kEmit, &recompiled);
    put(kEffect, &recompiled);
    // Two lists apart, the arguments and the frame beside them.
    poke32(kDisplayLists + 4, 0x300000);
    poke32(kDisplayLists + 80, 0x310000);
    poke32(kDisplayLists + 104, 0x310100);
    recompiledRuns = 0;
  }
  void TearDown() override {
    testing::resetConfiguration();
    NativeCallTest::TearDown();
  }
  void configureAs(const char* mode) {
    // The variable has to be set while configure reads the mode, so it lives to the end of this
    // function.
    ScopedEnv variable("SKORVANHEL2_NATIVE", mode);
    setUncheckedBodies({id::kUncheckedNativeBodies, id::kUncheckedNativeBodyCount});
    ::testing::internal::CaptureStderr();
    configure(*runtime, "SKORVANHEL2_NATIVE", "on");
    ::testing::internal::GetCapturedStderr();
  }
  const NativeSlot& slotOf(uint32_t address) const {
    for (uint32_t i = 0; i < slotsFilled; ++i)
      if (slots[i].callee.address == address) return slots[i];
    // An address without a slot fails the test but does not stop it; the first slot is returned
    // just to have something to refer to, so later expectations on it mean nothing.
    ADD_FAILURE() << std::hex << address << " has no slot";
    return slots[0];
  }
  void callFunction(uint32_t address) {
    ctx->pc = address;
    setGpr64(ctx, 4, 0x320000);
    setGpr64(ctx, 5, 0);
    setGpr64(ctx, 29, 0x1f0000);
    setGpr64(ctx, 31, 0x100010);
    runtime->lookupFunction(address)(rdram, ctx, runtime.get());
  }
};

TEST_F(ShippedListBlendingTest, ModeOnRunsTheRecompiledFunctionForTheListedBodiesOnly) {
  configureAs("on");
  for (const uint32_t listed : {kEmit, kEffect}) {
    SCOPED_TRACE(listed);
    EXPECT_FALSE(slotOf(listed).enabled);
    // The count runs on over both listed addresses, so each call is measured against the value
    // just before it.
    const int before = recompiledRuns;
    callFunction(listed);
    EXPECT_EQ(recompiledRuns, before + 1);
    EXPECT_EQ(slotOf(listed).bodyCalls, 0u);
    EXPECT_EQ(slotOf(listed).declined, 0u);
  }
  for (const BlendingBody* b : {&kListsBlending, &kListsBlendingTest}) {
    SCOPED_TRACE(b->function);
    EXPECT_TRUE(slotOf(b->function).enabled);
    // Read anew for each body, because the first has already moved the cursor: from 0x300000 to
    // 0x3000a0, then by another 160 bytes to 0x300140.
    const uint32_t cursor = peek32(kDisplayLists + 4);
    callFunction(b->function);
    EXPECT_EQ(peek32(kDisplayLists + 4), cursor + 160) << "the body appended its packets";
    EXPECT_EQ(slotOf(b->function).declined, 0u);
    EXPECT_EQ(slotOf(b->function).recompiledCalls, 0u);
  }
}

TEST_F(ShippedListBlendingTest, ModeCheckChecksAllFour) {
  configureAs("check");
  for (const uint32_t address : {kListsBlending.function, kListsBlendingTest.function, kEmit, kEffect}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(slotOf(address).enabled);
    ::testing::internal::CaptureStderr();
    callFunction(address);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find("MISMATCH"), std::string::npos) << printed;
    const NativeSlot& s = slotOf(address);
    // Each address is called once in this test, so the two counters together come to 1. For the
    // listed pair either outcome will do; the blending pair must really have been checked, as the
    // last two lines ask.
    EXPECT_EQ(s.checksDone + s.declined, 1u) << "checked, or declined inside its check";
  }
  EXPECT_EQ(slotOf(kListsBlending.function).checksDone, 1u);
  EXPECT_EQ(slotOf(kListsBlendingTest.function).checksDone, 1u);
}

}  // namespace
}  // namespace zant::test

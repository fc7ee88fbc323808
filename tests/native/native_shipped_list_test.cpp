// The product's own list of bodies not yet proven, handed over as `main`
// hands it: in mode on those bodies stay off and the recompiled functions
// run; in mode check they run on the checks' dry runs like every other body.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "native/native_registry.h"
#include "runtime/game_identity.h"
#include "tests/native/native_test_rig.h"
#include "tests/support/scoped_env.h"

namespace zant::test {
namespace {

using namespace zant::native;

int recompiledRuns = 0;
void recompiled(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ++recompiledRuns;
  ctx->pc = gpr32(ctx, 31);
}

class ShippedListTest : public NativeCallTest {
 public:
  void TearDown() override {
    testing::resetConfiguration();
    setUncheckedBodies({});
    NativeCallTest::TearDown();
  }
  const NativeSlot* slotOf(uint32_t address) const {
    for (uint32_t i = 0; i < slotsFilled; ++i)
      if (slots[i].callee.address == address) return &slots[i];
    return nullptr;
  }
};

TEST_F(ShippedListTest, TheAnimationBodiesShipOffButTheLayerJointsBodyRuns) {
  namespace id = skorvanhel2::identity;
  struct Case {
    const char* mode;
    bool unprovedEnabled;
  };
  for (const Case c : {Case{"on", false}, Case{"check", true}}) {
    SCOPED_TRACE(c.mode);
    testing::resetConfiguration();
    for (const NativeCallee& callee : registry()) put(callee.address, &recompiled);
    setUncheckedBodies({id::kUncheckedNativeBodies, id::kUncheckedNativeBodyCount});
    ScopedEnv mode("SKORVANHEL2_NATIVE", c.mode);
    ::testing::internal::CaptureStderr();
    configure(*runtime, "SKORVANHEL2_NATIVE", "on");
    ::testing::internal::GetCapturedStderr();
    for (uint32_t address : {0x1b2e84u, 0x1a5340u, 0x1a5468u}) {
      const NativeSlot* s = slotOf(address);
      ASSERT_NE(s, nullptr) << std::hex << address;
      EXPECT_EQ(s->enabled, c.unprovedEnabled) << std::hex << address;
    }
    const NativeSlot* layer = slotOf(0x1ba8e8);
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(layer->enabled);
    // In mode on a sampler's call reaches the recompiled function alone.
    if (!c.unprovedEnabled) {
      recompiledRuns = 0;
      ctx->pc = 0x1a5340;
      setGpr64(ctx, 31, 0x300000);
      runtime->lookupFunction(0x1a5340)(rdram, ctx, runtime.get());
      EXPECT_EQ(recompiledRuns, 1);
      EXPECT_EQ(slotOf(0x1a5340)->bodyCalls, 0u);
    }
  }
}

}  // namespace
}  // namespace zant::test

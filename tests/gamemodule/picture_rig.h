#pragma once

// The picture tests' rig: the game module's rig with the picture state, the
// skip intro, the presentation aspect and the published window size as the
// process starts, the variables they read unset, the three view functions and
// the screen functions in the table as recorded stand-ins of the game's, and
// the view-adjust blocks handed over recorded (and passed on to the GS side).

#include <cstring>
#include <string>
#include <vector>

#include "gamemodule/game_attach.h"
#include "gamemodule/picture.h"
#include "gamemodule/skip_intro.h"
#include "gpu/display_settings.h"
#include "runtime/host_control.h"
#include "runtime/r5900_context.h"
#include "tests/support/game_module_rig.h"
#include "tests/support/scoped_env.h"

namespace zant::test {

inline std::vector<GsViewParams>& handedBlocks() {
  static std::vector<GsViewParams> blocks;
  return blocks;
}
inline void recordBlock(const GsViewParams& block) {
  handedBlocks().push_back(block);
  GsViewAdjust::set(block);
}

// Stands for every recompiled function here: counts its calls.
inline int& recompiledCalls() {
  static int calls = 0;
  return calls;
}
inline void recompiledStandIn(uint8_t*, R5900Context*, PS2Runtime*) { ++recompiledCalls(); }

class PictureTest : public GameModuleTest {
 public:
  void SetUp() override {
    GameModuleTest::SetUp();
    skorvanhel2::testing::resetPictureState();
    skorvanhel2::testing::resetSkipIntro();
    display_testing::reset();
    zant::host::windowWidth.store(0);
    zant::host::windowHeight.store(0);
    handedBlocks().clear();
    recompiledCalls() = 0;
    skorvanhel2::testing::setViewBlockSink(&recordBlock);
    GsViewAdjust::set(skorvanhel2::neutralViewBlock());
  }
  void TearDown() override {
    skorvanhel2::testing::setViewBlockSink(nullptr);
    GameModuleTest::TearDown();
  }

  // The three view functions and every screen function, then the hooks.
  void installPicture() {
    for (uint32_t f : {skorvanhel2::kCameraSetupFunction, skorvanhel2::kViewSetupFunction,
                       skorvanhel2::kScreenProjectionFunction})
      put(f, &recompiledStandIn);
    for (const skorvanhel2::ScreenRow& row : skorvanhel2::kScreens) put(row.function, &recompiledStandIn);
    skorvanhel2::installWidescreen(*runtime);
  }

  void pokeFloat(uint32_t address, float value) {
    std::memcpy(rdram + address, &value, 4);
  }
  float peekFloat(uint32_t address) const {
    float value;
    std::memcpy(&value, rdram + address, 4);
    return value;
  }

  // Calls the table's entry for `function` as the game does, object in a0.
  void callGame(uint32_t function, uint32_t a0) {
    ctx->pc = function;
    ctx->r[4].u64[0] = a0;
    ps2_runtime::guestTableEntry(function)(rdram, ctx, runtime.get());
  }

  // ZANT_ASPECT and the game's own variables unset while the test runs.
  ScopedEnv aspectVar{"ZANT_ASPECT", nullptr};
  ScopedEnv widescreenVar{"SKORVANHEL2_WIDESCREEN", nullptr};
  ScopedEnv hudVar{"SKORVANHEL2_HUD", nullptr};
  ScopedEnv fovVar{"SKORVANHEL2_FOV", nullptr};
  ScopedEnv viewLogVar{"SKORVANHEL2_VIEW_LOG", nullptr};
  ScopedEnv skipVar{"SKORVANHEL2_SKIP_INTRO", nullptr};
  ScopedEnv promptsVar{"SKORVANHEL2_PROMPTS", nullptr};
};

}  // namespace zant::test

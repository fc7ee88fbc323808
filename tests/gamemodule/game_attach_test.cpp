#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gamemodule/game_attach.h"
#include "gamemodule/game_module.h"
#include "runtime/function_table.h"
#include "runtime/settings.h"
#include "tests/support/game_module_rig.h"

namespace {

using zant::test::attachSteps;
using Steps = std::vector<std::pair<std::string, uint64_t>>;

// Table entries are plain function pointers and can carry no state, so the log is shared by all
// tests and SetUp has to clear it.
std::vector<uint32_t>& keptCalls() {
  static std::vector<uint32_t> calls;
  return calls;
}
// Stands for the recompiled function: records the pc it was entered with.
void recompiled(uint8_t*, R5900Context* ctx, PS2Runtime*) { keptCalls().push_back(ctx->pc); }
// Does nothing when called; only its address matters, to tell a replaced entry from a kept one.
void wrapper(uint8_t*, R5900Context*, PS2Runtime*) {}

class GameAttach : public zant::test::GameModuleTest {
 public:
  void SetUp() override {
    GameModuleTest::SetUp();
    keptCalls().clear();
  }
  // What the entry of `pc` holds now.
  static GuestFunction entry(uint32_t pc) { return ps2_runtime::guestTableEntry(pc); }
};

// The order matters: the tests compare the logged steps with this list one by one.
const char* const kFrameSteps[] = {"screens", "scene flag", "bot", "infinite health", "native report", "achievements"};

Steps frameSteps(uint64_t frame) {
  Steps s;
  for (const char* name : kFrameSteps) s.emplace_back(name, frame);
  return s;
}

TEST_F(GameAttach, HookIfPresentReplacesOnlyAnEntryTheTableHolds) {
  put(0x100100, &recompiled);
  struct Case {
    uint32_t address;
    bool hooked;
  };
  const Case cases[] = {
      {0x100100, true},    // a function
      {0x100104, false},   // an empty slot
      {0x100102, false},   // unaligned, inside the function's slot
      {0x100000, false},   // below the table
      {0x7FFFFC, false},   // past its end
  };
  for (const Case& c : cases) {
    // Taken before the call, so a refused address can be shown to hold just what it held. By the
    // time 0x100102 is tried, the first case has already put the wrapper into that slot.
    const GuestFunction before = entry(c.address);
    const GuestFunction kept = skorvanhel2::hookIfPresent(*runtime, c.address, &wrapper);
    if (c.hooked) {
      EXPECT_EQ(kept, &recompiled) << std::hex << c.address;
      EXPECT_EQ(entry(c.address), &wrapper) << std::hex << c.address;
    } else {
      EXPECT_EQ(kept, nullptr) << std::hex << c.address;
      EXPECT_EQ(entry(c.address), before) << std::hex << c.address;
    }
  }
  EXPECT_EQ(entry(0x100104), nullptr);
}

TEST_F(GameAttach, ApplyOverridesRunsItsThirteenStepsInOrder) {
  installScheduler();
  skorvanhel2::applyOverrides(*runtime);
  // Comparing whole lists catches a missing, extra or moved step. "frame hook" is logged even
  // though the table has nothing to hook here.
  const std::vector<std::string> expected = {
      "voices",          "widescreen",   "frame hook",   "spin waits",    "native",     "skip intro", "infinite health",
      "achievements",    "strip logger", "memory tools", "script logger", "state dump", "sdk tracer"};
  EXPECT_EQ(stepNames(), expected);
  // Without a function at the game's per-frame address nothing is hooked
  // there, so no per-frame work can run.
  EXPECT_EQ(entry(skorvanhel2::kFrameFunction), nullptr);
}

TEST_F(GameAttach, PerFrameWorkRunsOncePerNewVerticalBlankInOrderFromCountZero) {
  auto& scheduler = installScheduler();
  put(skorvanhel2::kFrameFunction, &recompiled);
  skorvanhel2::applyOverrides(*runtime);
  ASSERT_EQ(entry(skorvanhel2::kFrameFunction), &skorvanhel2::onFrame);
  // Drops what was logged while the overrides were applied, leaving only per-frame steps to
  // compare.
  attachSteps().clear();

  // The five calls see counts 0, 0, 1, 3 and 3, so the steps run for 0, 1 and 3. A repeated count
  // adds nothing, and the skipped 2 is not made up for.
  const GuestFunction frame = entry(skorvanhel2::kFrameFunction);
  ctx->pc = skorvanhel2::kFrameFunction;
  frame(rdram, ctx, runtime.get());
  frame(rdram, ctx, runtime.get());  // twice in one vertical blank
  EXPECT_EQ(attachSteps(), frameSteps(0));
  scheduler.frames = 1;
  frame(rdram, ctx, runtime.get());
  scheduler.frames = 3;
  frame(rdram, ctx, runtime.get());
  frame(rdram, ctx, runtime.get());

  Steps expected = frameSteps(0);
  for (uint64_t n : {1u, 3u})
    for (const auto& s : frameSteps(n)) expected.push_back(s);
  EXPECT_EQ(attachSteps(), expected);
  // The kept function ran on every call.
  EXPECT_EQ(keptCalls(), std::vector<uint32_t>(5, skorvanhel2::kFrameFunction));
}

TEST_F(GameAttach, AWrapperEnteredAtAnotherPcOnlyCallsItsKeptFunction) {
  installScheduler();
  put(skorvanhel2::kFrameFunction, &recompiled);
  skorvanhel2::applyOverrides(*runtime);
  attachSteps().clear();
  // The entry called is still the one at the function's start; only the pc in the context tells
  // the wrapper that this is not a fresh call.
  ctx->pc = skorvanhel2::kFrameFunction + 0x40;  // resumed inside the function
  entry(skorvanhel2::kFrameFunction)(rdram, ctx, runtime.get());
  EXPECT_TRUE(attachSteps().empty());
  EXPECT_EQ(keptCalls(), std::vector<uint32_t>{skorvanhel2::kFrameFunction + 0x40});
  // The gate was not used up: the first call at the address still works.
  ctx->pc = skorvanhel2::kFrameFunction;
  // The count has not moved since the call above, so the steps run only if that call left the gate
  // untouched.
  entry(skorvanhel2::kFrameFunction)(rdram, ctx, runtime.get());
  EXPECT_EQ(attachSteps(), frameSteps(0));
}

TEST_F(GameAttach, PromptStyleComesFromTheSettingWithAutoWhenUnset) {
  struct Case {
    const char* value;  // null: unset
    int style;
  };
  // -1 is auto, kept as such and not yet resolved to a device's style. Names match in any case,
  // and "ps2" is a second name for PlayStation.
  const Case cases[] = {{nullptr, -1}, {"auto", -1}, {"XBox", 1},       {"switch", 2},
                        {"Keyboard", 3}, {"playstation", 0}, {"ps2", 0}};
  for (const Case& c : cases) {
    // Clears the value set by the case before, so that each case starts from unset.
    zant::settings::testing::reset();
    if (c.value != nullptr) zant::settings::set("input.prompts", c.value);
    skorvanhel2::setPromptStyle("keyboard");  // a style the case must replace
    skorvanhel2::applyButtonPrompts(*runtime);
    EXPECT_EQ(skorvanhel2::promptStyleInForce(), c.style) << (c.value ? c.value : "unset");
  }
}

TEST_F(GameAttach, ThePromptsWrapperGoesOnlyOnAPadReadTheTableHolds) {
  // With nothing in the table yet this must leave the entry empty; the second call below, after
  // the function is placed, installs the wrapper.
  skorvanhel2::applyButtonPrompts(*runtime);
  EXPECT_EQ(entry(skorvanhel2::kPadReadFunction), nullptr);

  put(skorvanhel2::kPadReadFunction, &recompiled);
  skorvanhel2::applyButtonPrompts(*runtime);
  ASSERT_EQ(entry(skorvanhel2::kPadReadFunction), &skorvanhel2::onPadReadPrompts);
  // It works on every call, whatever the pc, after the kept function.
  for (uint32_t pc : {skorvanhel2::kPadReadFunction, skorvanhel2::kPadReadFunction + 8}) {
    ctx->pc = pc;
    entry(skorvanhel2::kPadReadFunction)(rdram, ctx, runtime.get());
  }
  EXPECT_EQ(keptCalls(), (std::vector<uint32_t>{skorvanhel2::kPadReadFunction, skorvanhel2::kPadReadFunction + 8}));
}

TEST_F(GameAttach, EmulatedSecondsCountVerticalBlanksAt5994PerSecond) {
  EXPECT_EQ(skorvanhel2::emulatedSeconds(*runtime), 0.0);  // no scheduler yet
  auto& scheduler = installScheduler();
  // 5994 blanks at 59.94 per second make 100 seconds; the comparison allows for rounding in the
  // division.
  scheduler.frames = 5994;
  EXPECT_DOUBLE_EQ(skorvanhel2::emulatedSeconds(*runtime), 100.0);
}

TEST_F(GameAttach, TheSettingsMenuOverrideAddsTheGameRows) {
  // Only the fact that rows were added is checked here, not which ones.
  skorvanhel2::applySettingsMenu(*runtime);
  EXPECT_TRUE(skorvanhel2::settingRowsAdded());
}

}  // namespace

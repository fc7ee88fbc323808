/*
 * Runs the hooks that tie the achievements to the game: the wrapper around the save loader, the
 * log of watched variables and the step of each frame. Small functions take the loader's place in
 * the guest function table, and the hooks are installed over them. A call then goes through the
 * table to the wrapper and on to the loader, and the test looks at the printed lines, the bracket
 * and the registers. The order matters: the loader and the list must be in place before
 * installAchievementHooks runs.
 */
#include "gamemodule/achievement_hooks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "gamemodule/achievements.h"
#include "gamemodule/game_features.h"
#include "gamemodule/game_module.h"
#include "gamemodule/game_steps.h"
#include "runtime/guest_code.h"
#include "runtime/r5900_context.h"
#include "tests/support/game_module_rig.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using skorvanhel2::kSaveLoaderFunction;
using zant::test::ScopedEnv;

// The recompiled loader's two forms: one leaves at a checkpoint inside its
// code (it will be resumed), one returns to its caller with v0 as set here.
uint32_t g_loaderV0 = 1;
// Shows that the wrapper passes each call on to the loader, bracket or not.
int g_loaderCalls = 0;
void loaderYields(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ++g_loaderCalls;
  ctx->pc = kSaveLoaderFunction + 0x328;  // the last instruction: byte 808 of 812
}
void loaderReturns(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ++g_loaderCalls;
  // Register 2 is v0, the result, and register 31 is the return address.
  ctx->setGpr64(2, g_loaderV0);
  ctx->pc = readGpr32(ctx, 31);
}

// The hooks keep their state for the whole process, so it is reset on both sides of each test. The
// environment members are built before SetUp and hold until the fixture is destroyed.
class AchievementHooks : public zant::test::GameModuleTest {
 protected:
  void SetUp() override {
    GameModuleTest::SetUp();
    skorvanhel2::testing::resetAchievementHooks();
    g_loaderCalls = 0;
  }
  void TearDown() override {
    skorvanhel2::testing::resetAchievementHooks();
    GameModuleTest::TearDown();
  }

  // Starts the process's achievements once (one rule over the byte at 0x1000)
  // and installs the hooks over the given loader; returns what was printed.
  std::string install(GuestFunction loader) {
    // The hook replaces whatever the table holds at this address, so the loader has to be there
    // first. A null loader leaves the game without the function.
    put(kSaveLoaderFunction, loader);
    skorvanhel2::setAchievementList(
        R"({"game": "G", "achievements": [{"id": 1, "title": "One", "trigger": "0xH001000=1"}]})", "v1");
    testing::internal::CaptureStderr();
    skorvanhel2::installAchievementHooks(*runtime);
    return testing::internal::GetCapturedStderr();
  }

  // Calls the wrapped loader as generated code does, with a1 and a return address.
  std::string callLoader(uint32_t a1, uint32_t pc = kSaveLoaderFunction) {
    // Register 5 is a1, which decides at the loader's entry whether a bracket is opened.
    ctx->setGpr64(5, a1);
    ctx->setGpr64(31, 0x100100);
    ctx->pc = pc;
    testing::internal::CaptureStderr();
    // The entry is looked up by the function's start even when ctx->pc lies inside it, as for a
    // resumption.
    ps2_runtime::guestTableEntry(kSaveLoaderFunction)(rdram, ctx, runtime.get());
    return testing::internal::GetCapturedStderr();
  }

  // A static folder, because file_ needs the path while the fixture is being built. It is shared
  // by the tests of one process, so what one writes to a.json is there for the next.
  static zant::test::TempDir& unlockDir() {
    static zant::test::TempDir dir;
    return dir;
  }
  ScopedEnv file_{"ZANT_ACHIEVEMENTS_FILE", unlockDir().file("a.json").c_str()};
  ScopedEnv list_{"ZANT_ACHIEVEMENT_LIST", nullptr};
  ScopedEnv preview_{"ZANT_ACHIEVEMENT_PREVIEW", nullptr};
  ScopedEnv loads_{"SKORVANHEL2_ACHIEVEMENT_LOADS", nullptr};
  ScopedEnv watch_{"SKORVANHEL2_ACHIEVEMENT_WATCH", nullptr};
};

TEST_F(AchievementHooks, TheLoaderIsBracketedAcrossItsYields) {
  install(&loaderYields);
  ASSERT_EQ(ps2_runtime::guestTableEntry(kSaveLoaderFunction), &skorvanhel2::onSaveLoader);
  // a1 = 0: no bracket.
  EXPECT_EQ(callLoader(0), "");
  EXPECT_FALSE(skorvanhel2::testing::saveLoadBracketOpen());
  // A part that leaves inside the loader keeps the bracket open, resumptions too.
  EXPECT_EQ(callLoader(2), "");
  EXPECT_TRUE(skorvanhel2::testing::saveLoadBracketOpen());
  // A resumption at +0x40 with a1 = 0: the register may hold anything by then, so it must not
  // close a bracket opened at the entry.
  EXPECT_EQ(callLoader(0, kSaveLoaderFunction + 0x40), "");
  EXPECT_TRUE(skorvanhel2::testing::saveLoadBracketOpen());
  EXPECT_EQ(g_loaderCalls, 3);
  // Returning with v0 = 0: closed, nothing loaded; with v0 = 1: the rules start over.
  put(kSaveLoaderFunction, &loaderReturns);
  // The bracket is still open from the parts above and must not carry over to the loader that
  // returns.
  skorvanhel2::testing::resetAchievementHooks();
  install(&loaderReturns);
  g_loaderV0 = 0;
  EXPECT_EQ(callLoader(1), "");
  EXPECT_FALSE(skorvanhel2::testing::saveLoadBracketOpen());
  g_loaderV0 = 1;
  const std::string loaded = callLoader(1);
  EXPECT_NE(loaded.find("a save was loaded: the rules start over\n"), std::string::npos) << loaded;
  EXPECT_FALSE(skorvanhel2::testing::saveLoadBracketOpen());
  // The wrapper leaves the loader's pc alone, so the guest goes on at its return address.
  EXPECT_EQ(ctx->pc, 0x100100u);
}

TEST_F(AchievementHooks, LoadsSwitchedOffHookNothing) {
  ScopedEnv loads("SKORVANHEL2_ACHIEVEMENT_LOADS", "0");
  const std::string printed = install(&loaderReturns);
  EXPECT_NE(printed.find("[achievements] SKORVANHEL2_ACHIEVEMENT_LOADS=0: a save's load is not heard\n"),
            std::string::npos)
      << printed;
  // The table still holds the loader itself and not onSaveLoader.
  EXPECT_EQ(ps2_runtime::guestTableEntry(kSaveLoaderFunction), &loaderReturns);
}

TEST_F(AchievementHooks, WithoutTheLoaderTheRulesAloneTell) {
  const std::string printed = install(nullptr);
  EXPECT_NE(printed.find("[achievements] the game has no function at 0x0034B870: a loaded save is told from play by "
                         "the rules alone\n"),
            std::string::npos)
      << printed;
}

TEST_F(AchievementHooks, WatchedVariablesPrintTheirChanges) {
  ScopedEnv watch("SKORVANHEL2_ACHIEVEMENT_WATCH", "1");
  install(&loaderReturns);
  auto step = [&](uint64_t frame) {
    testing::internal::CaptureStderr();
    skorvanhel2::logWatchedVariables(rdram, frame);
    return testing::internal::GetCapturedStderr();
  };
  auto poke16 = [&](uint32_t a, uint16_t v) { std::memcpy(rdram + a, &v, 2); };
  poke32(0x4C3BB0 + 3 * 12, 4);  // set before the first call: only filled
  poke32(skorvanhel2::kPlayTimeAddress, 100);
  // The first call has nothing to compare with; it takes the present values as the base for later
  // ones.
  EXPECT_EQ(step(599), "");
  poke32(0x4C3BB0 + 3 * 12, 5);
  poke16(0x57918C + 13 * 2, 0x102);
  poke32(skorvanhel2::kPlayTimeAddress, 101);
  // 600 frames at 59.94 a second are 10.01 s. The play time also went from 100 to 101 here, but an
  // ordinary advance is not printed.
  EXPECT_EQ(step(600), "[watch] t=10.01s step[2][1] 0 -> 258 (0x102)\n"
                       "[watch] t=10.01s weapon level[3] 4 -> 5 (0x5)\n");
  // The control byte ends the text, so the "zz" after it must not show up.
  std::memcpy(rdram + 0x565D94, "Mission\x01zz", 10);
  poke32(0x5792F0, 7);
  poke32(0x4C37AC, 3);  // "mission kills" asks for level 2
  EXPECT_EQ(step(601), "[watch] t=10.03s endings 0 -> 7 (0x7)\n[watch] t=10.03s mission \"\" -> \"Mission\"\n");
  struct PlayTime {
    uint32_t to;
    bool printed;
  };
  // Steps from 101: +30 is ordinary play and silent, +31 is a jump and printed, -1 goes backwards
  // and is printed, and no change is silent.
  const PlayTime times[] = {{131, false}, {162, true}, {161, true}, {161, false}};
  uint32_t from = 101;
  for (const PlayTime& p : times) {
    poke32(skorvanhel2::kPlayTimeAddress, p.to);
    const std::string line = step(700);
    EXPECT_EQ(line, p.printed ? "[watch] t=11.68s play time " + std::to_string(from) + " -> " + std::to_string(p.to) + "\n"
                              : "")
        << p.to;
    // The base moves on silent steps too: the jump to 162 is printed as coming from 131, not from
    // 101.
    from = p.to;
  }
}

TEST_F(AchievementHooks, StepEvaluatesAndToolsMarkCasual) {
  struct Case {
    const char* name;
    const char* value;
    bool on;
  };
  // Empty or zero, even as "00", is off. A text that is no number, such as "yes", is on.
  const Case cases[] = {{"SKORVANHEL2_BOT", "1", true},  {"SKORVANHEL2_BOT", "0", false},
                        {"SKORVANHEL2_BOT", "", false},  {"SKORVANHEL2_BOT_HEALTH", "yes", true},
                        {"SKORVANHEL2_BOT_HEALTH", "00", false}};
  for (const Case& c : cases) {
    ScopedEnv v(c.name, c.value);
    EXPECT_EQ(skorvanhel2::toolSwitchOn(c.name), c.on) << c.name << "=" << c.value;
  }
  ScopedEnv bot("SKORVANHEL2_BOT", "0");  // the bot off: the run is not casual for it
  EXPECT_EQ(install(&loaderReturns).find("casual"), std::string::npos);
  // The rule has to be seen false once before it may fire, so this step comes before the byte is
  // set.
  skorvanhel2::stepAchievements(rdram, 1);
  // The cheat on: this and later unlocks are casual ones.
  skorvanhel2::setInfiniteHealth(true);
  rdram[0x1000] = 1;
  testing::internal::CaptureStderr();
  // The cheat is noticed before the rules are evaluated, so an unlock in this very step is already
  // a casual one.
  skorvanhel2::stepAchievements(rdram, 2);
  const std::string printed = testing::internal::GetCapturedStderr();
  // The switch belongs to the process and would make the unlocks of later tests casual.
  skorvanhel2::setInfiniteHealth(false);
  EXPECT_NE(printed.find("[achievements] unlocks are casual ones from here on: cheats\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("unlocked 1 \"One\" (0 points), casual: cheats\n"), std::string::npos) << printed;
}

}  // namespace

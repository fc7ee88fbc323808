/*
 * Runs the driver in this process on game records built on the stack, checking what reaches the
 * boot callback, what its answer becomes, and how a record's prefix and title shape variable names
 * and the window title. The driver holds the record by pointer, so the last test takes its own out
 * before it goes out of scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "launcher/driver.h"
#include "runtime/game_info.h"

namespace {
std::vector<std::string> seen;
int recordingBoot(int argc, char** argv) {
  seen.assign(argv, argv + argc);
  // Neither 0 nor the 1 of a missing callback, so an exit code of 7 must come from here.
  return 7;
}
}  // namespace

TEST(Driver, HandsTheArgumentsToTheBootCallbackUnchanged) {
  GameInfo game;
  game.runGame = &recordingBoot;
  char a0[] = "/opt/prog", a1[] = "some.elf", a2[] = "--extra";
  char* argv[] = {a0, a1, a2, nullptr};
  EXPECT_EQ(zant::launcher::runMain(3, argv, &game), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"/opt/prog", "some.elf", "--extra"}));
  EXPECT_EQ(zant::launcher::gameInfo(), &game);
}

TEST(Driver, NoBootCallbackIsAFailure) {
  GameInfo game;
  char a0[] = "prog", a1[] = "some.elf";
  char* argv[] = {a0, a1, nullptr};
  EXPECT_EQ(zant::launcher::runMain(2, argv, &game), 1);
}

TEST(Driver, PrefixedEnvironmentAndTitle) {
  GameInfo game;
  game.title = "Env Game";
  game.envPrefix = "ENVGAME";
  zant::launcher::testing::setGameInfo(&game);
  EXPECT_EQ(zant::launcher::envName("INSTALL_BASE"), "ENVGAME_INSTALL_BASE");
  EXPECT_EQ(zant::launcher::windowTitle(), "Env Game Recompiled");

  struct Case {
    const char* value;  // null: unset
    const char* answer;
  };
  // Set but empty answers null just like unset, so callers test for null alone.
  const Case cases[] = {{nullptr, nullptr}, {"", nullptr}, {"x y", "x y"}};
  for (const Case& c : cases) {
    if (c.value) zant::launcher::setGameEnv("PROBE_SWITCH", c.value);
    else unsetenv("ENVGAME_PROBE_SWITCH");
    const char* got = zant::launcher::gameEnv("PROBE_SWITCH");
    if (c.answer) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.answer);
    } else {
      EXPECT_EQ(got, nullptr) << (c.value ? c.value : "(unset)");
    }
  }
  unsetenv("ENVGAME_PROBE_SWITCH");
  zant::launcher::testing::setGameInfo(nullptr);
}

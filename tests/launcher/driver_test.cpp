#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/driver.h"
#include "runtime/game_info.h"

namespace {
std::vector<std::string> seen;
int recordingBoot(int argc, char** argv) {
  seen.assign(argv, argv + argc);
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

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/x_server.h"
#include "tests/runtime/elf_fixtures.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kProgram = std::string(ZANT_BUILD_DIR) + "/skorvanhel2";

// The program holds the game's three overrides: loading the game's boot file
// applies them in their order, before the start finds no recompiled code.
TEST(ProgramOverrides, TheGameBootFileGetsTheThreeOverridesInOrder) {
  ZANT_REQUIRE_DISPLAY();
  zant::test::TempDir dir;
  std::string error;
  const std::string built = zant::test::buildGuestElf(
      dir, "SLUS_999.17", ".set noreorder\n.text\n.globl _start\n  nop\n  nop\n_start:\n  jr $ra\n  nop\n",
      zant::test::linkerScript({{0x100000, "5", {"*(.text)"}}}), error);
  ASSERT_FALSE(built.empty()) << error;
  // The fixture names its file "<name>.elf"; the overrides want the boot file's own name.
  const std::string elf = dir.file("SLUS_999.17");
  std::filesystem::rename(built, elf);
  const std::vector<zant::test::EnvChange> env = {{"ZANT_CRASH_REPORT", std::nullopt},
                                                  {"ZANT_SETTINGS", dir.file("settings.ini")},
                                                  {"ZANT_WINDOW_HIDDEN", "1"},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"LIBGL_ALWAYS_SOFTWARE", "1"}};
  auto r = zant::test::runProcess(kProgram, {kProgram, elf}, env, dir.path().string());
  EXPECT_EQ(r.exitCode, 1);
  const std::string lines =
      "[game_overrides] applying 'Skorvanhel 2 (USA)'\n"
      "[game_overrides] applying 'Skorvanhel 2 (USA): button prompts'\n"
      "[game_overrides] applying 'Skorvanhel 2 (USA): settings menu'\n"
      "[game_overrides] applied 3 matching override(s).\n";
  EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("no recompiled code for the entry point 0x100008"), std::string::npos) << r.err;
}

}  // namespace

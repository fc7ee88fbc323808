#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <span>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ee/ps2_sif_commands.h"
#include "runtime/boot.h"
#include "runtime/function_table.h"
#include "runtime/ps2_runtime.h"
#include "stubs/library_entries.h"
#include "tests/platform/x_server.h"
#include "tests/runtime/elf_fixtures.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

using zant::test::runProcess;

namespace {
const std::string kProgram = std::string(ZANT_BUILD_DIR) + "/skorvanhel2";
const std::string kProbe = std::string(ZANT_BUILD_DIR) + "/tests/runtime/terminate_probe";
}  // namespace

// Without an argument the program goes to its install base first (the boot
// callback's own refusal of a missing argument is checked below).
TEST(Program, NoArgumentEntersTheInstallBase) {
  zant::test::TempDir dir;
  const std::string notAFolder = dir.file("base");
  zant::test::writeFile(notAFolder, "");
  auto r = runProcess(kProgram, {kProgram},
                      {{"ZANT_CRASH_REPORT", std::nullopt}, {"SKORVANHEL2_INSTALL_BASE", notAFolder}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot enter " + notAFolder + ": Not a directory\n");
}

TEST(Program, EmptyBootPathIsFatal) {
  auto r = runProcess(kProgram, {kProgram, ""});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Unable to determine executable path"), std::string::npos);
}

// The game's start with a display of its own: a hidden window and the
// silent audio driver.
std::vector<zant::test::EnvChange> gameEnvironment(const zant::test::TempDir& dir) {
  return {{"ZANT_CRASH_REPORT", std::nullopt},
          {"ZANT_SETTINGS", dir.file("settings.ini")},
          {"ZANT_WINDOW_HIDDEN", "1"},
          {"SDL_AUDIODRIVER", "dummy"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"}};
}

TEST(Program, AMissingGuestExecutableFailsTheLoad) {
  ZANT_REQUIRE_DISPLAY();
  zant::test::TempDir dir;
  auto r = runProcess(kProgram, {kProgram, "game/SLUS_999.17"}, gameEnvironment(dir), dir.path().string());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Using argv boot path\n");
  EXPECT_EQ(r.err, "Failed to open ELF file: game/SLUS_999.17\nFailed to load ELF file: game/SLUS_999.17\n");
}

TEST(Program, AGuestExecutableWithoutRecompiledCodeIsRefusedClearly) {
  ZANT_REQUIRE_DISPLAY();
  zant::test::TempDir dir;
  std::string error;
  const std::string elf = zant::test::buildGuestElf(
      dir, "SLUS_999.17", ".set noreorder\n.text\n.globl _start\n_start:\n  jr $ra\n  nop\n",
      zant::test::linkerScript({{0x100000, "5", {"*(.text)"}}}), error);
  ASSERT_FALSE(elf.empty()) << error;
  auto r = runProcess(kProgram, {kProgram, elf}, gameEnvironment(dir), dir.path().string());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "Using argv boot path\n"
            "Loading segment: 0x100000 - 0x100010 (filesz: 0x10, memsz: 0x10)\n"
            "Registered code region: 100000 - 100010"
            "ELF file loaded successfully. Entry point: 0x100000");
  EXPECT_EQ(r.err, "[main] fatal exception: no recompiled code for the entry point 0x100000 of " + elf +
                       ": this build holds no generated guest functions\n");
}

// No window can open: initialisation fails with the reason, before any load.
TEST(Program, WithoutADisplayInitialisationFails) {
  zant::test::TempDir dir;
  auto env = gameEnvironment(dir);
  env.push_back({"DISPLAY", std::nullopt});
  env.push_back({"WAYLAND_DISPLAY", std::nullopt});
  auto r = runProcess(kProgram, {kProgram, "game/SLUS_999.17"}, env, dir.path().string());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Using argv boot path\n");
  const std::string first = "Failed to initialize PS2 runtime: the main window could not open: ";
  EXPECT_EQ(r.err.rfind(first, 0), 0u) << r.err;
  const std::string last = "\nFailed to initialize PS2 runtime\n";
  ASSERT_GE(r.err.size(), last.size());
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

TEST(BootCallback, BelowTwoArgumentsEndsWithOne) {
  char prog[] = "skorvanhel2";
  char* argv[] = {prog, nullptr};
  EXPECT_EXIT(skorvanhel2::runGame(1, argv), ::testing::ExitedWithCode(1), "Unable to determine executable path");
  char* nullArg[] = {prog, nullptr, nullptr};
  EXPECT_EXIT(skorvanhel2::runGame(2, nullArg), ::testing::ExitedWithCode(1), "Unable to determine executable path");
}

void emptyGuestFunction(uint8_t*, R5900Context*, PS2Runtime*) {}
void faultingGuestFunction(uint8_t*, R5900Context*, PS2Runtime*) { throw std::runtime_error("guest fault at the entry"); }

// Ends the run with a fault naming the first library entry whose slot does
// not hold its wrapper once the game code runs.
void entryCheckingGuestFunction(uint8_t*, R5900Context*, PS2Runtime*) {
  for (std::span<const GuestEntry> list : {ps2_stubs::sifGuestEntries(), ps2_stubs::consoleLibraryEntries()})
    for (const GuestEntry& e : list)
      if (ps2_runtime::guestTableEntry(e.address) != e.wrapper)
        throw std::runtime_error("library entry " + std::to_string(e.address) + " not bound");
  throw std::runtime_error("every library entry bound");
}

// With recompiled code at the entry point the load succeeds and the run
// starts with the SIF and console library entries bound: a fault on the game
// thread ends the run, and the process ends with 0. Without code at the entry
// the start is refused before the run.
TEST(BootCallback, RecompiledCodeAtTheEntryRunsUntilTheGameThreadEnds) {
  ZANT_REQUIRE_DISPLAY();
  zant::test::TempDir dir;
  std::string error;
  const std::string elf = zant::test::buildGuestElf(
      dir, "SLUS_999.17", ".set noreorder\n.text\n.globl _start\n  nop\n  nop\n_start:\n  jr $ra\n  nop\n",
      zant::test::linkerScript({{0x100000, "5", {"*(.text)"}}}), error);
  ASSERT_FALSE(elf.empty()) << error;
  setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
  setenv("ZANT_WINDOW_HIDDEN", "1", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  struct Case {
    uint32_t stored;  // slot given a function
    GuestFunction function;
    int exitCode;
    std::string message;
  };
  const Case cases[] = {
      {0x100008, &faultingGuestFunction, 0, "Error during program execution: guest fault at the entry\n"},
      {0x100008, &entryCheckingGuestFunction, 0, "Error during program execution: every library entry bound\n"},
      {0x100010, &emptyGuestFunction, 1,
       "fatal exception: no recompiled code for the entry point 0x100008 of " + elf +
           ": the generated guest functions do not include it"},
  };
  for (const Case& c : cases) {
    std::string prog = "skorvanhel2", path = elf;
    char* argv[] = {prog.data(), path.data(), nullptr};
    EXPECT_EXIT(
        {
          PS2Runtime::setFunction(c.stored, c.function);
          skorvanhel2::runGame(2, argv);
        },
        ::testing::ExitedWithCode(c.exitCode), c.message);
  }
}

TEST(TerminateHandler, NamesTheExceptionAndAborts) {
  struct Case {
    const char* mode;
    const char* second;  // the line after "[terminate] unhandled exception", or null
  };
  const Case cases[] = {
      {"system_error", "[terminate] std::system_error code=5 category=generic message=disk: Input/output error\n"},
      {"std", "[terminate] std::exception: went wrong\n"},
      {"other", "[terminate] non-std exception\n"},
      {"none", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = runProcess(kProbe, {kProbe, c.mode}, {{"ZANT_CRASH_REPORT", "0"}});
    EXPECT_EQ(r.signal, SIGABRT);
    std::string want = "[terminate] unhandled exception\n";
    if (c.second) want += c.second;
    EXPECT_EQ(r.err, want);
  }
}

TEST(TerminateHandler, CrashReporterKeepsItsOwnHandler) {
  auto r = runProcess(kProbe, {kProbe, "std"}, {{"ZANT_CRASH_REPORT", std::nullopt}});
  EXPECT_EQ(r.exitCode, 9);  // the report ends the process with 0xC0000409's low byte
  EXPECT_EQ(r.err.find("[terminate]"), std::string::npos);
  EXPECT_NE(r.err.find("[crash] an exception nothing caught: went wrong (std::terminate)"), std::string::npos)
      << r.err;
}

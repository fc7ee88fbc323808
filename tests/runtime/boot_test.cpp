#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "runtime/boot.h"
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

TEST(Program, GuestExecutableWithoutRecompiledCodeIsRefusedClearly) {
  auto r = runProcess(kProgram, {kProgram, "game/SLUS_999.17"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Using argv boot path\n");
  EXPECT_EQ(r.err,
            "[main] fatal exception: no recompiled code for the guest executable game/SLUS_999.17: this build holds "
            "no generated guest functions\n");
}

TEST(BootCallback, BelowTwoArgumentsEndsWithOne) {
  char prog[] = "skorvanhel2";
  char* argv[] = {prog, nullptr};
  EXPECT_EXIT(skorvanhel2::runGame(1, argv), ::testing::ExitedWithCode(1), "Unable to determine executable path");
  char* nullArg[] = {prog, nullptr, nullptr};
  EXPECT_EXIT(skorvanhel2::runGame(2, nullArg), ::testing::ExitedWithCode(1), "Unable to determine executable path");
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
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.err.find("[terminate]"), std::string::npos);
  EXPECT_NE(r.err.find("[crash] an exception nothing caught: went wrong (std::terminate)"), std::string::npos)
      << r.err;
}

#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/crash.h"

TEST(CrashReporterSwitch, ZeroSwitchesItOffForTheProcess) {
  EXPECT_EXIT(
      {
        setenv("ZANT_CRASH_REPORT", "0-off", 1);
        bool first = zant::crash::install();
        unsetenv("ZANT_CRASH_REPORT");
        bool second = zant::crash::install();
        std::exit(!first && !second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CrashReporterSwitch, InstalledOnceAndStaysInstalled) {
  EXPECT_EXIT(
      {
        unsetenv("ZANT_CRASH_REPORT");
        bool first = zant::crash::install();
        setenv("ZANT_CRASH_REPORT", "0", 1);
        bool second = zant::crash::install();
        std::exit(first && second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

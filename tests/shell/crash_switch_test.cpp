/*
 * Checks the switch that turns the crash reporter on or off and the fixed set of slots for
 * functions that add lines to its report. Both are state of the whole process and are not reset
 * between tests, so each test does its work in a child process and reports back through the exit
 * code or the text on standard error.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "shell/crash.h"

TEST(CrashReporterSwitch, ZeroSwitchesItOffForTheProcess) {
  // A value that merely starts with 0 is enough to switch off. The second call finds the variable
  // gone and must still answer false, as the first answer holds for the process.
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
  // The other way round: once installed, a later "0" changes nothing.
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

namespace {

// Each N makes a function with an address of its own, which is what the slots compare.
template <int N>
void numberedProvider(char* buffer, size_t size) {
  std::snprintf(buffer, size, "provider %d", N);
}
// Leaves the buffer as it was: it takes a slot but adds no line.
void silentProvider(char*, size_t) {}

}  // namespace

// Each case runs in a child: the slots are process-wide.
TEST(CrashReportProviders, FirstEmptySlotOnceEachAndNoneWhenFull) {
  // Eight different providers fill slots 0 to 7, the silent one last. Slots outside that range
  // answer null.
  EXPECT_EXIT(
      {
        using namespace zant::crash;
        bool ok = addReportLineProvider(&numberedProvider<0>);
        ok = ok && addReportLineProvider(&numberedProvider<0>);  // already held: no second slot
        ok = ok && reportLineProvider(0) == &numberedProvider<0> && reportLineProvider(1) == nullptr;
        ok = ok && !addReportLineProvider(nullptr);
        ok = ok && addReportLineProvider(&numberedProvider<1>) && addReportLineProvider(&numberedProvider<2>) &&
             addReportLineProvider(&numberedProvider<3>) && addReportLineProvider(&numberedProvider<4>) &&
             addReportLineProvider(&numberedProvider<5>) && addReportLineProvider(&numberedProvider<6>) &&
             addReportLineProvider(&silentProvider);
        ok = ok && reportLineProvider(7) == &silentProvider;
        ok = ok && !addReportLineProvider(&numberedProvider<8>);   // all eight taken by others
        ok = ok && addReportLineProvider(&numberedProvider<3>);    // one that is held still answers true
        ok = ok && reportLineProvider(8) == nullptr && reportLineProvider(-1) == nullptr;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CrashReportProviders, TheReportCarriesEveryProvidersLine) {
  // Provider 9's line must follow provider 4's directly, so the silent one between them may not
  // leave even an empty line.
  EXPECT_DEATH(
      {
        unsetenv("ZANT_CRASH_REPORT");
        zant::crash::install();
        zant::crash::addReportLineProvider(&numberedProvider<4>);
        zant::crash::addReportLineProvider(&silentProvider);
        zant::crash::addReportLineProvider(&numberedProvider<9>);
        std::terminate();
      },
      "\\[crash\\] std::terminate, thread [0-9]+\n(.*\n)*\\[crash\\] provider 4\n\\[crash\\] provider 9\n");
}

// The region profile: counts per host thread, the seams this build installs
// and the report each thread prints at its end. The switches are read before
// `main`, so every case runs in a child process of this program with its own
// environment.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/support/subprocess.h"
#include "tests/vu/vu_fixture_regions.h"
#include "tests/vu/vu_rig.h"
#include "vu/vu_profile.h"
#include "vu/vu_switches.h"

namespace {

// Runs the transform over a few vertices with the fixture regions bound, as
// the runtime would after installing its seams; prints the pairs the run
// counted on standard output ("pairs=N").
void runTransform() {
  vutest::Rig rig;
  const std::vector<VuRegionRecord> table = vufixture::table();
  // The unit gets a bare pointer into this vector, so the table must stay alive and unresized
  // until the run has returned.
  rig.u().regionTable = table.data();
  rig.u().regionCount = static_cast<uint32_t>(table.size());
  vuprog::putTransformData(rig.mem->vu1Data, {{1, 2, 3, 1}, {-3, 0.5f, -5, 0.5f}, {10, -20, 7, 2}});
  rig.load(vuprog::vertexTransform());
  rig.start(0, 65536, 0, 3);
  // Threads keep separate counts, so this has to run on the thread that ran the unit. Native and
  // fallback pairs are summed because the profile's total covers both, while index 1 picks the VU1
  // count that `report` expects after "accepted=".
  std::printf("pairs=%llu fused=%llu\n", static_cast<unsigned long long>(rig.u().nativePairs + rig.u().fallbackPairs),
              static_cast<unsigned long long>(VuProfile::threadRegions().accepted[1]));
  // Flushed at once so that the line reaches the parent however the process ends; one child leaves
  // through `exitNow`.
  std::fflush(stdout);
}

// The DISABLED_ prefix keeps the child bodies out of a normal run, where they would act on the
// parent's own environment. `child` selects one by name and lifts the prefix's effect.
TEST(VuProfileChild, DISABLED_MainThreadRunsAUnit) {
  installVuSeams(vuRuntimeSeams());
  runTransform();
  // Removed after the run but before the main thread ends. The parent then expects no report,
  // although the switch was set when the process started.
  if (std::getenv("UNSET_BEFORE_END") != nullptr) unsetenv("PS2_VU_PROFILE_REGIONS");
}

// Each thread is joined before the next step, so the two reports cannot mix and the marker line
// comes after both.
TEST(VuProfileChild, DISABLED_TwoThreadsEnd) {
  installVuSeams(vuRuntimeSeams());
  std::thread([] { runTransform(); }).join();
  // Asking for the profile is enough to make one: this thread runs nothing, yet the parent expects
  // its lines of zeros.
  std::thread([] { (void)VuProfile::threadRegions(); }).join();
  std::fprintf(stderr, "threads ended\n");
}

TEST(VuProfileChild, DISABLED_EndsTheProcessThroughExitNow) {
  installVuSeams(vuRuntimeSeams());
  reportVuProfilesBeforeExit();
  runTransform();
  zant::platform::exitNow(0);
}

TEST(VuProfileChild, DISABLED_PrintsTheSwitches) {
  std::printf("profile=%d tails-off=%d\n", vuRegionSwitches().profileRegions ? 1 : 0,
              vuRegionSwitches().branchTailsOff ? 1 : 0);
}

// On Linux this path names the running binary, so the child is the same test program. `test` must
// carry the DISABLED_ prefix, since the filter matches the full test name.
zant::test::ProcessResult child(const char* test, std::vector<zant::test::EnvChange> env) {
  return zant::test::runProcess("/proc/self/exe",
                                {"test", "--gtest_also_run_disabled_tests", std::string("--gtest_filter=VuProfileChild.") + test},
                                env);
}

// The counts a child printed, as "pairs=N fused=M".
struct Counted {
  unsigned long long pairs = 0;
  unsigned long long fused = 0;
};
Counted counted(const std::string& out) {
  Counted c;
  // The line is searched for because gtest prints its own text around it. If it is missing both
  // counts stay 0, which the first parent test catches by requiring pairs above 0.
  const size_t at = out.find("pairs=");
  if (at != std::string::npos) std::sscanf(out.c_str() + at, "pairs=%llu fused=%llu", &c.pairs, &c.fused);
  return c;
}

// The report of one thread that ran the transform on VU1.
std::string report(const Counted& c) {
  std::string lines = "VU0 regions: total=0 candidate=0 accepted=0 pairs\n";
  lines += "VU1 regions: total=" + std::to_string(c.pairs) + " candidate=0 accepted=" + std::to_string(c.fused) +
           " pairs\n";
  // A zero region gets no line. For pairs=40 fused=24 the text ends with "accepted=24 pairs" and
  // then "VU1 region4=24 pairs", so the whole accepted count belongs to that one region.
  if (c.fused != 0) lines += "VU1 region4=" + std::to_string(c.fused) + " pairs\n";
  return lines;
}

// The same text `report` builds from a default `Counted`.
const char* const kZeroReport =
    "VU0 regions: total=0 candidate=0 accepted=0 pairs\n"
    "VU1 regions: total=0 candidate=0 accepted=0 pairs\n";

TEST(VuProfile, AThreadReportsItsOwnCountsAtItsEndWhileTheSwitchIsSet) {
  struct Case {
    const char* name;
    std::vector<zant::test::EnvChange> env;
    bool reports;
  };
  const std::vector<Case> cases = {
      {"switch set", {{"PS2_VU_PROFILE_REGIONS", "1"}}, true},
      {"switch set with an empty value", {{"PS2_VU_PROFILE_REGIONS", ""}}, true},
      {"switch unset", {{"PS2_VU_PROFILE_REGIONS", std::nullopt}}, false},
      {"switch removed before the thread ends", {{"PS2_VU_PROFILE_REGIONS", "1"}, {"UNSET_BEFORE_END", "1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const zant::test::ProcessResult r = child("DISABLED_MainThreadRunsAUnit", c.env);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Counted n = counted(r.out);
    // Without this a child that ran nothing would satisfy the cases that expect silence.
    ASSERT_GT(n.pairs, 0u) << r.out;
    if (c.reports) {
      EXPECT_GT(n.fused, 0u) << "the fused path never ran";
      EXPECT_NE(r.err.find(report(n)), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("regions:"), std::string::npos) << r.err;
    }
  }
}

TEST(VuProfile, EachThreadThatEndsPrintsItsOwnLinesAndOneThatCountedNothingItsZeros) {
  const zant::test::ProcessResult r = child("DISABLED_TwoThreadsEnd", {{"PS2_VU_PROFILE_REGIONS", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const Counted n = counted(r.out);
  // Joined into one string so that the search fixes the order and lets nothing stand between the
  // two reports and the marker.
  const std::string expected = report(n) + kZeroReport + "threads ended\n";
  EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
  // The main thread counted nothing and made no profile: nothing more.
  EXPECT_EQ(r.err.find("regions:", r.err.find("threads ended")), std::string::npos) << r.err;
}

TEST(VuProfile, TheThreadThatEndsTheProcessThroughExitNowReportsOnThatRoad) {
  const zant::test::ProcessResult r = child("DISABLED_EndsTheProcessThroughExitNow", {{"PS2_VU_PROFILE_REGIONS", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.err.find(report(counted(r.out))), std::string::npos) << r.err;
}

TEST(VuProfile, BothSwitchesAreReadFromTheEnvironmentBeforeMain) {
  struct Case {
    std::vector<zant::test::EnvChange> env;
    const char* expect;
  };
  // Being present is what turns a switch on, not its value: "0" and the empty string both count as
  // set.
  const std::vector<Case> cases = {
      {{{"PS2_VU_PROFILE_REGIONS", std::nullopt}, {"PS2_VU_DISABLE_BRANCH_TAILS", std::nullopt}}, "profile=0 tails-off=0"},
      {{{"PS2_VU_PROFILE_REGIONS", "0"}, {"PS2_VU_DISABLE_BRANCH_TAILS", std::nullopt}}, "profile=1 tails-off=0"},
      {{{"PS2_VU_PROFILE_REGIONS", std::nullopt}, {"PS2_VU_DISABLE_BRANCH_TAILS", ""}}, "profile=0 tails-off=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    const zant::test::ProcessResult r = child("DISABLED_PrintsTheSwitches", c.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
  }
}

TEST(VuProfile, WithoutTheSwitchNoTotalSeamIsInstalled) {
  // This process runs without PS2_VU_PROFILE_REGIONS unless the caller set it.
  if (std::getenv("PS2_VU_PROFILE_REGIONS") != nullptr) GTEST_SKIP() << "the switch is set for this process";
  // The switches were read before `main`, so changing the environment here would come too late;
  // hence the skip above.
  EXPECT_FALSE(vuRegionSwitches().profileRegions);
  EXPECT_EQ(vuRuntimeSeams().addProfileTotal, nullptr);
}

}  // namespace

// The statistics report: when the tick prints it, and every piece of a
// function's line, over the layer as configure sets it up for the
// translated references.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "native/native_registry.h"
#include "tests/native/reference_rig.h"
#include "tests/support/scoped_env.h"

namespace zant::test {
namespace {

using namespace zant::native;

const char* const kVariables[] = {"SKORVANHEL2_NATIVE",        "SKORVANHEL2_NATIVE_RECORD", "SKORVANHEL2_NATIVE_REPORT",
                                  "SKORVANHEL2_NATIVE_IDENTITY", "SKORVANHEL2_NATIVE_SKIP",  "ZANT_EXIT_AT"};

// Runs the real `configure` on a registry that holds one body and reads what the reports write to
// standard error. The registry is a global, so it is emptied for the test and put back afterwards.
class ReportTest : public ReferenceTest {
 public:
  void SetUp() override {
    ReferenceTest::SetUp();
    savedRegistry = registry();
    registry().clear();
    // Covers these variables, so that settings in the shell that starts the tests cannot change a
    // result.
    for (const char* name : kVariables) env.emplace_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
  void TearDown() override {
    registry() = savedRegistry;
    env.clear();
    ReferenceTest::TearDown();
  }
  // configure for add_index (the test's own body) and copy_word (no body).
  void configureWith(std::vector<std::pair<const char*, const char*>> settings) {
    // Has to come before `configure`; a mode given here wins over the `on` passed to it below.
    for (const auto& [name, value] : settings) env.emplace_back(std::make_unique<ScopedEnv>(name, value));
    registry().push_back(NativeCallee{address, "add index", &addIndexBody, &addIndexFootprint});
    zt_native_refs::installFunctionTable();
    ::testing::internal::CaptureStderr();
    configure(*runtime, "SKORVANHEL2_NATIVE", "on");
    ::testing::internal::GetCapturedStderr();
  }
  // Returns what the tick printed, which is an empty string when no report was due.
  std::string tick(uint64_t v) {
    ::testing::internal::CaptureStderr();
    reportTick(v);
    return ::testing::internal::GetCapturedStderr();
  }
  std::string report(const char* heading) {
    ::testing::internal::CaptureStderr();
    reportStatistics(heading);
    return ::testing::internal::GetCapturedStderr();
  }

  std::vector<NativeCallee> savedRegistry;
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

TEST_F(ReportTest, TheSoFarReportIsDueEveryIntervalAndSkipsTheMissedOnes) {
  configureWith({{"SKORVANHEL2_NATIVE_REPORT", "10"}});
  std::vector<uint64_t> printed;
  for (uint64_t v = 0; v <= 1800; ++v)
    if (!tick(v).empty()) printed.push_back(v);
  // The setting 10 comes to 599 ticks, so the reports fall on 599, 2 x 599 and 3 x 599.
  EXPECT_EQ(printed, (std::vector<uint64_t>{599, 1198, 1797}));
  // One report stands for all those missed since 1797. Tick 10000 lies between 16 x 599 = 9584 and
  // 17 x 599 = 10183, so the next is due at 10183.
  EXPECT_EQ(countOf(tick(10000), "[native] so far, SKORVANHEL2_NATIVE=on, emu=0.0s\n"), 1u);
  EXPECT_EQ(tick(10001), "") << "the missed intervals are not repeated";
  EXPECT_EQ(tick(10182), "");
  EXPECT_NE(tick(10183), "") << "599 x 17";
}

TEST_F(ReportTest, TheEndOfRunReportComes30FramesEarlyOnceAndTakesTheAtExitReportsPlace) {
  configureWith({{"ZANT_EXIT_AT", "60"}});
  // The planned end is tick 3596, and 30 frames before it is 3566.
  EXPECT_EQ(tick(3565), "");
  // `rfind` from position 0 can match only at the start, so the heading must be the first thing
  // printed.
  EXPECT_EQ(tick(3566).rfind("[native] at the end of the run, SKORVANHEL2_NATIVE=on, emu=0.0s\n", 0), 0u);
  EXPECT_EQ(tick(3567), "");
  EXPECT_EQ(tick(9000), "");
  ::testing::internal::CaptureStderr();
  reportAtExit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ReportTest, WithoutAPlannedEndTheReportComesAtExit) {
  configureWith({});
  // Neither an interval nor a planned end is set, so even a late tick prints nothing.
  EXPECT_EQ(tick(100000), "");
  ::testing::internal::CaptureStderr();
  reportAtExit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("[native] at exit, SKORVANHEL2_NATIVE=on, emu=", 0), 0u);
}

TEST_F(ReportTest, AFunctionNeverCalledHasItsAddressRoleAndNoCalls) {
  configureWith({});
  char line[96];
  std::snprintf(line, sizeof line, "[native] %08x add index                    calls 0\n", address);
  EXPECT_EQ(report("so far"), std::string("[native] so far, SKORVANHEL2_NATIVE=on, emu=0.0s\n") + line);
}

TEST_F(ReportTest, ModeOnReportsTheBodysTimingAndTheDeclines) {
  configureWith({});
  // These calls time the body twice, at 16 and 32, which gives the line its ms and ns figures. The
  // declines are calls 33 to 35, with no multiple of 16 among them, so the recompiled function
  // shows 3 calls and none timed.
  for (int i = 0; i < 32; ++i) callOnce(2);
  for (int i = 0; i < 3; ++i) callOnce(4096);  // the body declines
  const std::string text = report("so far");
  const std::regex line(
      "\\[native\\] [0-9a-f]{8} add index {20}calls 35 \\| body 35 calls [0-9.]+ ms [0-9]+ ns/call \\| original 3 "
      "calls, none timed \\| declined 3, left at a checkpoint 0\n\\[native\\]     declined 3: too many words\n");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
}

TEST_F(ReportTest, ModeTimePrintsOnlyTheRecompiledFunctionsTiming) {
  configureWith({{"SKORVANHEL2_NATIVE", "time"}});
  for (int i = 0; i < 5; ++i) callOnce(3);
  const std::string text = report("so far");
  const std::regex line("\\[native\\] [0-9a-f]{8} add index {20}calls 5 \\| original 5 calls [0-9.]+ ms [0-9]+ ns/call\n");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  // The search above would still pass with a body part elsewhere in the report, so its absence is
  // tested separately.
  EXPECT_EQ(text.find("body"), std::string::npos) << text;
}

TEST_F(ReportTest, CheckModeLinesCarryTheCheckersCounts) {
  configureWith({{"SKORVANHEL2_NATIVE", "check"}});
  NativeSlot& s = slots[0];
  // The counters are set by hand and no call is run, as only the text matters here. The 6 dropped
  // leave tests are the sum of the three reasons on the second line, 1 + 2 + 3.
  s.calls = 9;
  s.checksDone = 7;
  s.recompiledLeft = 1;
  s.notComparable = 2;
  s.leaveTests = 3;
  s.leaveTestsDropped = 6;
  s.droppedBodyStayed = 1;
  s.droppedRestUnfinished = 2;
  s.droppedRecompiledStayed = 3;
  s.deep = 4;
  s.mismatches = 5;
  s.endedThroughScheduler = 1;
  s.handedBetweenEntries = 2;
  s.recorded = 8;
  char expected[1024];
  std::snprintf(expected, sizeof expected,
                "[native] %08x add index                    calls 9 | checked 7, where the original left 1 (not "
                "comparable 2), leave tests 3 (dropped 6), deep 4, MISMATCHES 5 | ended through the scheduler 1 | "
                "handed to the scheduler between entries 2 | recorded 8\n"
                "[native]     leave tests dropped: the body did not leave 1, the rest from where it left did not end "
                "2, the original made to leave did not leave or end 3\n",
                address);
  EXPECT_EQ(report("so far"), std::string("[native] so far, SKORVANHEL2_NATIVE=check, emu=0.0s\n") + expected);
  // For a forced slot one remark takes the place of the checker's counts, even though those
  // counters are still set.
  s.forced = true;
  EXPECT_NE(report("so far").find("calls 9 | run as with on, not checked | ended"), std::string::npos);
}

}  // namespace
}  // namespace zant::test

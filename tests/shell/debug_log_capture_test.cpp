// The runtime log dump over the runtime log itself: what is kept of 5,000
// lines, and pausing and clearing, which keep the log's sequence counter.
// One test in its own program: the numbers depend on the log starting at 1.

#include <gtest/gtest.h>

#include <string>

#include "shell/debug_views_log.h"
#include "tests/shell/golden.h"
#include "tests/support/temp_dir.h"

namespace zant::debugger {
namespace {

TEST(RuntimeLogCapture, KeepsTheNewestLinesAndItsSequenceThroughPauseAndClear) {
  zant::test::TempDir dir;
  zant::test::WorkingDirectory inDir(dir.path());
  using zant::test::expectGolden;

  for (int i = 1; i <= 5000; ++i) appendRuntimeLog(i % 2 ? "x" : "y\n");
  std::vector<LogLine> copy;
  bool paused = true;
  refreshRuntimeLogCopy(copy, paused);
  EXPECT_FALSE(paused);
  ASSERT_EQ(copy.size(), 4096u);
  EXPECT_EQ(copy.front().sequence, 905u);
  EXPECT_EQ(copyRuntimeLogLines().back().sequence, 5000u);
  std::string error;
  ASSERT_TRUE(dumpRuntimeLogText(dir.path() / "a.txt", copy, ImGuiTextFilter(), error)) << error;
  expectGolden(dir.path() / "a.txt", "log_5000.txt");

  setRuntimeLogPaused(true);
  appendRuntimeLog("not kept");
  refreshRuntimeLogCopy(copy, paused);
  EXPECT_TRUE(paused);
  EXPECT_EQ(copy.size(), 4096u);
  setRuntimeLogPaused(false);
  {
    std::lock_guard<std::mutex> lock(runtimeLogMutex());
    runtimeLog().clear();
  }
  appendRuntimeLog("after clear\n");
  refreshRuntimeLogCopy(copy, paused);
  ASSERT_TRUE(dumpRuntimeLogText(dir.path() / "b.txt", copy, ImGuiTextFilter(), error)) << error;
  expectGolden(dir.path() / "b.txt", "log_after_pause_and_clear.txt");
}

}  // namespace
}  // namespace zant::debugger

/*
 * Checks the process-wide log of recent lines: how many it keeps, how it numbers them, what
 * pausing and empty text do, and that appends from several threads do not mix. Tests write through
 * appendRuntimeLog or RUNTIME_LOG and read back through view and copyLog, which take the log's
 * mutex themselves. Neither may therefore be called while the test holds that mutex. Printed
 * output is checked by pointing descriptor 1 at a temporary file.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime_log.h"
#include "tests/support/temp_dir.h"

namespace {

// The log is process-wide: every test looks at what it added after the lines
// that were there before it.
struct LogView {
  size_t size = 0;
  uint64_t lastSequence = 0;
};

// An empty log gives sequence 0, not the running counter, so a test that clears the log must take
// its starting sequence first.
LogView view() {
  std::lock_guard<std::mutex> guard(runtimeLogMutex());
  const auto& lines = runtimeLog();
  return {lines.size(), lines.empty() ? 0 : lines.back().sequence};
}

std::vector<LogLine> copyLog() {
  std::lock_guard<std::mutex> guard(runtimeLogMutex());
  return {runtimeLog().begin(), runtimeLog().end()};
}

// Sends file descriptor 1 to a file for the life of the object.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) : path_(path) {
    // Both buffers are emptied first, or text printed earlier would land in the file.
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutToFile() {
    // Text still buffered belongs to the file, so it is written before descriptor 1 goes back.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  std::string written() const { return zant::test::readFile(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(RuntimeLog, KeepsTheLast4096LinesWithTheirSequences) {
  uint64_t before = view().lastSequence;
  for (int i = 1; i <= 4100; ++i) appendRuntimeLog("line " + std::to_string(i) + "\n");
  std::vector<LogLine> lines = copyLog();
  ASSERT_EQ(lines.size(), 4096u);
  EXPECT_EQ(lines.front().sequence, before + 5);
  EXPECT_EQ(lines.front().text, "line 5\n");
  EXPECT_EQ(lines.back().sequence, before + 4100);
  EXPECT_EQ(lines.back().text, "line 4100\n");
  for (size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(lines[i].sequence, lines[i - 1].sequence + 1);

  // Emptying the kept lines does not reset the counter.
  {
    std::lock_guard<std::mutex> guard(runtimeLogMutex());
    runtimeLog().clear();
  }
  appendRuntimeLog("after clear");
  EXPECT_EQ(view().lastSequence, before + 4101);
  EXPECT_EQ(view().size, 1u);
}

TEST(RuntimeLog, PausedAndEmptyLinesAreNotKeptAndUseNoSequence) {
  appendRuntimeLog("first");
  LogView start = view();

  appendRuntimeLog("");
  EXPECT_EQ(view().size, start.size);

  setRuntimeLogPaused(true);
  EXPECT_TRUE(runtimeLogPaused());
  zant::test::TempDir dir;
  // Lives outside the block so that it is compared once descriptor 1 is back, when a failure
  // message can reach the real output.
  std::string printed;
  {
    StdoutToFile capture(dir.file("out"));
    RUNTIME_LOG("while paused " << 7 << "\n");
    appendRuntimeLog("also paused");
    std::fflush(stdout);
    printed = capture.written();
  }
  setRuntimeLogPaused(false);
  EXPECT_EQ(printed, "while paused 7\n");  // printed but not kept
  EXPECT_EQ(view().size, start.size);

  appendRuntimeLog("resumed");
  std::vector<LogLine> lines = copyLog();
  EXPECT_EQ(lines.back().text, "resumed");
  EXPECT_EQ(lines.back().sequence, start.lastSequence + 1);
}

TEST(RuntimeLog, MacroPrintsUnchangedAndAnEmptyTextOnlyFlushes) {
  zant::test::TempDir dir;
  LogView start = view();
  StdoutToFile capture(dir.file("out"));

  RUNTIME_LOG("Starting execution at address 0x" << std::hex << 0x100008 << std::dec);
  std::cout << "pending";  // left in the stream's buffer
  // Text without a flush stays buffered, so the file is still empty after both writes.
  EXPECT_EQ(capture.written(), "");
  RUNTIME_LOG("");
  EXPECT_EQ(capture.written(), "Starting execution at address 0x100008pending");
  EXPECT_EQ(view().size, start.size + 1);

  std::vector<LogLine> lines = copyLog();
  EXPECT_EQ(lines.back().text, "Starting execution at address 0x100008");  // no line end added
  EXPECT_EQ(lines.back().sequence, start.lastSequence + 1);
}

TEST(RuntimeLog, LinesFromManyThreadsStayWhole) {
  {
    std::lock_guard<std::mutex> guard(runtimeLogMutex());
    runtimeLog().clear();
  }
  constexpr int kThreads = 8;
  constexpr int kEach = 400;  // 3,200 lines: all kept
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        std::string line = "t";
        line += std::to_string(t);
        line += " #";
        line += std::to_string(i);
        line += '\n';
        appendRuntimeLog(line);
      }
    });
  // The appends must have ended before the copy, which expects the full 3,200 lines.
  for (auto& th : threads) th.join();

  std::vector<LogLine> lines = copyLog();
  ASSERT_EQ(lines.size(), size_t(kThreads * kEach));
  // The next number due from each thread. Threads may interleave, so t3 #0, t5 #0, t3 #1 passes,
  // but t3 #1 before t3 #0 fails.
  std::vector<int> next(kThreads, 0);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) {
      ASSERT_EQ(lines[i].sequence, lines[i - 1].sequence + 1);
    }
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(lines[i].text.c_str(), "t%d #%d", &t, &n), 2) << lines[i].text;
    // next is indexed by t below, so a number out of range has to end the test here.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(n, next[size_t(t)]++) << "each thread's lines keep their order";
  }
}

}  // namespace

/*
 * Checks how seconds become frame numbers at 59.94 frames a second, and how those numbers decide
 * which frames are dumped as PNG files. Times given as text in the environment become the frame
 * numbers of a FrameDumpConfig, and the schedule then says at which presented frame a dump is due.
 * The configuration and the last dumped frame are shared by the whole process, so a test installs
 * its own with setFrameDumpConfig before it calls frameDumpDue or dumpFramePng.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "shell/frame_dump.h"
#include "tests/support/comma_locale.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace dbg = zant::debug;

namespace {

// Sets or removes the variables for one scope.
class Env {
 public:
  explicit Env(std::vector<std::pair<const char*, const char*>> values) : values_(std::move(values)) {
    for (auto& [name, value] : values_) {
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
  }
  // Unsets every listed variable, also one that had a value before the scope; earlier values are
  // not put back.
  ~Env() {
    for (auto& v : values_) unsetenv(v.first);
  }

 private:
  // Only the pointers are kept, so names and values must outlive the object, as string literals
  // do.
  std::vector<std::pair<const char*, const char*>> values_;
};

// Bare names in a sorted set, so a comparison does not depend on the order in which the directory
// is listed.
std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

TEST(SecondsToFrame, TruncatedAt5994PerHundredSeconds) {
  struct Case {
    const char* text;
    uint64_t frames;
  };
  // The fraction is dropped, not rounded: 2.5 * 59.94 = 149.85 gives 149. Text after the number is
  // ignored, hexadecimal is read (0x10 is 16 seconds, 959 frames), and unset, unreadable, negative
  // or NaN input gives 0.
  const Case cases[] = {{nullptr, 0}, {"", 0},      {"1", 59},     {"0.5", 29},  {"10", 599},
                        {"12.35", 740}, {"-3", 0},  {"abc", 0},    {"2x", 119},  {"100", 5994},
                        {"nan", 0},     {"-inf", 0}, {"1e30", UINT64_MAX}, {"inf", UINT64_MAX},
                        {"  2.5", 149}, {"0x10", 959}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    EXPECT_EQ(dbg::secondsToFrame(c.text), c.frames);
  }
  Env env({{"ZANT_TEST_SECONDS", "1"}, {"ZANT_TEST_SECONDS_UNSET", nullptr}});
  EXPECT_EQ(dbg::envSecondsToFrame("ZANT_TEST_SECONDS"), 59u);
  EXPECT_EQ(dbg::envSecondsToFrame("ZANT_TEST_SECONDS_UNSET"), 0u);
}

TEST(SecondsToFrame, NumbersAtTheEdgesOfTheCount) {
  const struct {
    double seconds;
    uint64_t frame;
  } cases[] = {{-0.5, 0}, {0.0, 0}, {std::nan(""), 0}, {2.5, 149}, {1e300, UINT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(dbg::secondsToFrame(c.seconds), c.frame) << c.seconds;
  // 2^64 frames and above give the largest count, below it truncation.
  EXPECT_EQ(dbg::secondsToFrame(0x1p64 / dbg::kFramesPerSecond), UINT64_MAX);
  EXPECT_EQ(dbg::secondsToFrame(0x1p63 / dbg::kFramesPerSecond), uint64_t{1} << 63);
}

// The number keeps its decimal point under a locale that writes a comma.
TEST(SecondsToFrame, ReadInTheCLocaleWhateverTheProcessTook) {
  zant::test::TempDir dir;
  const std::string error = zant::test::buildCommaLocale(dir.path());
  // Without the locale the test is skipped, and the assertion below stops it from passing when the
  // comma is not in force. A reader that stopped at the point would take "2.5" as 2 and give 119
  // instead of 149.
  if (!error.empty()) GTEST_SKIP() << error;
  zant::test::CommaNumbers comma(dir.path());
  ASSERT_TRUE(comma.active());
  EXPECT_EQ(dbg::secondsToFrame("2.5"), 149u);
  Env env({{"ZANT_TEST_SECONDS", "12.35"}, {"ZANT_TEST_SECONDS_UNSET", nullptr}});
  EXPECT_EQ(dbg::envSecondsToFrame("ZANT_TEST_SECONDS"), 740u);
}

TEST(FrameDumpConfig, ReadFromTheEnvironment) {
  Env env({{"ZANT_FRAME_DUMP_DIR", "dumps"},
           {"ZANT_FRAME_DUMP_EVERY", "10"},
           {"ZANT_FRAME_DUMP_AT", "2,,0.5,2"},
           {"ZANT_EXIT_AT", "1"}});
  FrameDumpConfig c = FrameDumpConfig::load();
  EXPECT_EQ(c.directory, "dumps");
  EXPECT_EQ(c.everyFrames, 599u);
  // The list comes out sorted with its duplicate kept, and the empty entry adds no frame 0. The 59
  // is the frame of ZANT_EXIT_AT, one second.
  EXPECT_EQ(c.frames, (std::vector<uint64_t>{29, 59, 119, 119}));
  EXPECT_TRUE(c.isDumpFrame(599));
  EXPECT_TRUE(c.isDumpFrame(1198));
  EXPECT_TRUE(c.isDumpFrame(29));
  EXPECT_TRUE(c.isDumpFrame(59));
  EXPECT_FALSE(c.isDumpFrame(0));
  EXPECT_FALSE(c.isDumpFrame(30));
  c.directory.clear();
  EXPECT_FALSE(c.isDumpFrame(599));
}

TEST(FrameDumpSchedule, PassedTimesGiveOneDump) {
  FrameDumpConfig c;
  c.directory = "dumps";
  c.everyFrames = 59;
  // Installing a configuration also starts the schedule afresh: below, frame 25 is due although
  // the first schedule had already reached 236.
  dbg::testing::setFrameDumpConfig(c);
  EXPECT_FALSE(dbg::frameDumpDue(58));
  EXPECT_TRUE(dbg::frameDumpDue(59));
  EXPECT_FALSE(dbg::frameDumpDue(59));
  EXPECT_TRUE(dbg::frameDumpDue(118));
  // 119 to 190 never presented: one dump at 191, the next due at 236.
  EXPECT_TRUE(dbg::frameDumpDue(191));
  EXPECT_FALSE(dbg::frameDumpDue(235));
  EXPECT_TRUE(dbg::frameDumpDue(236));

  c.everyFrames = 0;
  // Out of order on purpose: the schedule must not depend on how the list is sorted.
  c.frames = {30, 10, 20};
  dbg::testing::setFrameDumpConfig(c);
  EXPECT_FALSE(dbg::frameDumpDue(9));
  EXPECT_TRUE(dbg::frameDumpDue(25));  // 10 and 20 passed: one dump
  EXPECT_FALSE(dbg::frameDumpDue(26));
  EXPECT_TRUE(dbg::frameDumpDue(30));
  EXPECT_FALSE(dbg::frameDumpDue(1000));

  c.directory.clear();
  c.everyFrames = 1;
  dbg::testing::setFrameDumpConfig(c);
  EXPECT_FALSE(dbg::frameDumpDue(5));
}

// Due frames are written as "/f_%07.2f.png" of frame / 59.94; frames without
// a picture move lastDumpedFrame on all the same.
TEST(FrameDumpPng, WritesDueFramesUnderTheirTime) {
  zant::test::TempDir dir;
  FrameDumpConfig c;
  c.directory = dir.path().string();
  c.frames = {29, 59, 740, 800};
  dbg::testing::setFrameDumpConfig(c);
  EXPECT_EQ(dbg::dumpFileName("d", 'f', 740), "d/f_0012.35.png");
  EXPECT_EQ(dbg::dumpFileName("d", 'w', 0), "d/w_0000.00.png");
  // The width of seven in the name is a minimum, so a million seconds simply makes it longer.
  EXPECT_EQ(dbg::dumpFileName("", 'f', 59940000), "/f_1000000.00.png");

  // 3 x 2 pixels inside rows of 4.
  std::vector<uint8_t> rows(4 * 4 * 2);
  // Each of the 32 bytes gets a different value (the last is 31 * 7 = 217), so padding taken for
  // pixels would show in the comparison.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 7);
  dbg::dumpFramePng(rows.data(), 16, 3, 2, 28);  // not due
  EXPECT_EQ(dbg::lastDumpedFrame().load(), 0u);
  dbg::dumpFramePng(rows.data(), 16, 3, 2, 29);
  EXPECT_EQ(dbg::lastDumpedFrame().load(), 29u);
  dbg::dumpFramePng(nullptr, 0, 0, 0, 59);  // no picture: no file
  EXPECT_EQ(dbg::lastDumpedFrame().load(), 59u);
  dbg::dumpFramePng(rows.data(), 16, 3, 2, 740);
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"f_0000.48.png", "f_0012.35.png"}));

  // The file is decoded by another program into plain RGBA bytes, so the check does not rest on
  // the code that wrote it.
  auto r = zant::test::runProcess("/usr/bin/ffmpeg", {"ffmpeg", "-v", "error", "-i", dir.file("f_0012.35.png"), "-f",
                                                      "rawvideo", "-pix_fmt", "rgba", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string want;
  // Only the first 12 bytes of each 16-byte row are picture: 3 pixels of 4 bytes.
  for (int y = 0; y < 2; ++y) want.append(reinterpret_cast<const char*>(&rows[size_t(y) * 16]), 12);
  EXPECT_TRUE(r.out == want);

  // A folder that cannot be written: nothing, and the schedule goes on.
  c.directory = dir.file("missing/deeper");
  dbg::testing::setFrameDumpConfig(c);
  dbg::dumpFramePng(rows.data(), 16, 3, 2, 800);
  EXPECT_EQ(dbg::lastDumpedFrame().load(), 800u);
}

// The pixel probe's settings, its count-down across raster threads and its
// report lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_probe.h"
#include "tests/support/raster_scenes.h"
#include "tests/support/subprocess.h"
#include "tests/support/comma_locale.h"
#include "tests/support/temp_dir.h"

namespace {

// Each row is parsed into fresh settings. Seconds become a frame index a little under sixty a
// second: 2.5 gives 149 and 0.5 gives 29. Text without a comma between two numbers, empty text and
// a null pointer leave the probe off.
TEST(PixelProbe, SettingsText) {
  struct Case {
    const char* text;
    bool enabled;
    int32_t x, y;
    // A start that is negative or not a number becomes 0, and one too large for the type becomes
    // UINT64_MAX.
    uint64_t start;
    // The count is read only after a number: with x for the seconds it stays 0 although 3 follows,
    // while nan and -2 parse as numbers and the counts behind them are kept.
    int32_t count;
  } cases[] = {
      {"100,50", true, 100, 50, 0, 0},
      {"100,50:2.5:3", true, 100, 50, 149, 3},
      {"100,50:2.5", true, 100, 50, 149, 0},
      {"-4, 7:0.5:2", true, -4, 7, 29, 2},
      {"100,50:x:3", true, 100, 50, 0, 0},
      {"100,50:-2:3", true, 100, 50, 0, 3},
      {"100,50:nan:1", true, 100, 50, 0, 1},
      {"1,2:1e30:5", true, 1, 2, UINT64_MAX, 5},
      {"100", false, 0, 0, 0, 0},
      {"100;50", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      {nullptr, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    GsProbeSettings p;
    parseGsProbe(c.text, p);
    const char* name = c.text ? c.text : "(null)";
    EXPECT_EQ(p.enabled, c.enabled) << name;
    // A refused text is judged by the enabled flag alone; the zeros in its row are not compared.
    if (!c.enabled) continue;
    EXPECT_EQ(p.x, c.x) << name;
    EXPECT_EQ(p.y, c.y) << name;
    EXPECT_EQ(p.startFrame, c.start) << name;
    EXPECT_EQ(p.count, c.count) << name;
  }
}

// A conversion that obeyed the locale would stop at the point after the 2 and lose both the half
// second and the count behind the next colon, so both values are checked.
TEST(PixelProbe, SecondsKeepTheirDecimalPointUnderACommaLocale) {
  zant::test::TempDir dir;
  const std::string error = zant::test::buildCommaLocale(dir.path());
  // The locale is built on the spot, so a machine that cannot build it skips the test instead of
  // failing it.
  if (!error.empty()) GTEST_SKIP() << error;
  zant::test::CommaNumbers comma(dir.path());
  // Without this check the test could pass with the ordinary decimal point still in force.
  ASSERT_TRUE(comma.active());
  GsProbeSettings p;
  parseGsProbe("100,50:2.5:3", p);
  EXPECT_EQ(p.startFrame, 149u);
  EXPECT_EQ(p.count, 3);
}

// Armed with a count of three, eight threads writing the probed pixel get
// exactly three reports through, each line whole.
TEST(PixelProbe, ThreeWholeLinesFromEightThreads) {
  GsProbeSettings p;
  parseGsProbe("100,50:2.5:3", p);
  // The counter the threads take from is armed here by hand with the parsed count of 3.
  p.remaining.store(p.count);
  zant::test::TempDir dir;
  const std::string path = dir.file("probe.txt");
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  ProbeTriangleReport report;
  report.fbp = 0x1a0;
  // The line is formatted once, before the threads start, so the reports have the same bytes and
  // the file does not depend on which thread wins.
  const std::string line = formatProbeLine(report);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The neighbouring pixel must be refused without using up the count, or fewer than three
        // lines would be written.
        EXPECT_FALSE(probeTakesReport(p, 101, 50));
        if (probeTakesReport(p, 100, 50)) printProbeLine(out, line);
      }
    });
  // The threads write to out, so they are joined before it is closed.
  for (std::thread& t : threads) t.join();
  std::fclose(out);
  std::FILE* in = std::fopen(path.c_str(), "r");
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
  std::fclose(in);
  // Comparing the whole text catches a fourth report, a lost one and two lines mixed together.
  EXPECT_EQ(text, line + line + line);
  EXPECT_FALSE(probeTakesReport(p, 100, 50));

  // Not enabled, nothing is ever taken.
  GsProbeSettings off;
  // A count still to be taken is not enough while the enabled flag is off.
  off.remaining.store(5);
  EXPECT_FALSE(probeTakesReport(off, 0, 0));
}

// Positions in a triangle's line are rounded to whole pixels, 10.4 to 10 and 20.6 to 21, while a
// sprite's corners keep four decimals.
TEST(PixelProbe, ReportLines) {
  ProbeTriangleReport t;
  t.fbp = 0x1a0;
  t.vertices[0] = {10.4f, 20.6f, 1, 2, 3, 4};
  t.vertices[1] = {30, 40, 5, 6, 7, 8};
  t.vertices[2] = {50, 60, 9, 10, 11, 12};
  t.gouraud = 1;
  t.colour[0] = 128;
  t.tme = 1;
  t.tfx = 2;
  t.psm = 0x13;
  t.tbp = 0x2000;
  t.tbw = 4;
  t.texWidth = 256;
  t.texHeight = 128;
  // 12.25 is exact in binary, so one decimal is a tie; the expected 12.2 is the even choice.
  t.u = 12.25f;
  t.v = 3.5f;
  t.texel = 0x80ff0010;
  t.out[3] = 0x80;
  // The blend selectors print as four digits in the order A, B, C, D, so B 1 and D 2 give 0102.
  t.blendB = 1;
  t.blendD = 2;
  t.ate = 1;
  t.atst = 6;
  t.aref = 0x40;
  t.ztst = 2;
  t.z = 12345.0;
  t.fbmsk = 0xff000000;
  t.before = t.after = 0x00ff00ff;  // a write that failed the depth test changes nothing
  EXPECT_EQ(formatProbeLine(t),
            "[probe] fbp=0x1a0 tri (10,21 rgba 1,2,3,4) (30,40 rgba 5,6,7,8) (50,60 rgba 9,10,11,12) gouraud=1 "
            "colour 128,0,0,0 | tme=1 tfx=2 tcc=0 psm=0x13 tbp=0x2000 tbw=4 256x128 copy=0 cpsm=0x0 csa=0 "
            "uv=12.2,3.5 texel=80ff0010 | out 0,0,0,128 fog=0/0 abe=0 0102 fix=0 atest=1:6/64/0 ztst=2 zmsk=0 "
            "z=12345 fbmsk=0xff000000 | 00ff00ff -> 00ff00ff\n");

  ProbeSpriteReport s;
  s.fbp = 0x80;
  s.x0 = 96;
  s.y0 = 40;
  s.x1 = 128;
  s.y1 = 72;
  s.corners[0][0] = 96.5;
  s.corners[1][1] = 72.0625;
  s.rgba[0] = 255;
  s.fst = 1;
  s.wms = 1;
  s.maxu = 255;
  s.ta1 = 0x80;
  s.own = 1;
  s.linear = 1;
  s.u = 0.5;
  s.pabe = 1;
  s.date = 1;
  s.z = 7;
  s.depth = 9;
  s.fpsm = 0x2;
  // Frame values are padded to eight hex digits: 0x1234 prints as 00001234.
  s.before = 0x1234;
  s.after = 0x5678;
  EXPECT_EQ(formatProbeLine(s),
            "[probe] fbp=0x80 sprite pixels (96,40)-(128,72) corners (96.5000,0.0000) (0.0000,72.0625) rgba "
            "255,0,0,0 | tme=0 fst=1 tfx=0 tcc=0 psm=0x0 tbp=0x0 tbw=0 0x0 wrap=1,0 region u 0,255 v 0,0 "
            "texa=0/0/128 copy=0 own=1 linear=1 cpsm=0x0 csm=0 csa=0 uv=0.5000,0.0000 texel=00000000 | out 0,0,0,0 "
            "fog=0/0 abe=0 pabe=1 0000 fix=0 fba=0 atest=0:0/0/0 date=1/0 ztst=0 zmsk=0 z=7 depth=9 fpsm=0x2 "
            "fbmsk=0x0 | 00001234 -> 00005678\n");
}

// The one-pixel road's report of a sprite pixel: a write that fails the
// depth test is reported with equal frame values before and after, and the
// stored depth before it.
TEST(PixelProbe, SpritePixelReportsThroughTheContext) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize, 0);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  GsPrimitive p = raster_scenes::basePrimitive(6);
  p.context.test = 3u << 17;  // GREATER
  // The corners cover columns 96 to 103 and rows 48 to 51; 104 and 52 are exclusive ends, and the
  // report shows both forms.
  p.vertices[0].x = 96;
  p.vertices[0].y = 48;
  p.vertices[1].x = 104;
  p.vertices[1].y = 52;
  p.vertices[1].z = 5;
  p.vertices[1].r = 0x11;
  RasterJob job;
  ASSERT_TRUE(raster_scenes::makeJob(*backend, p, job));
  backend->writePixelRaw(GsPsm::CT32, 0, 10, 100, 50, 0xAABBCCDD);
  // Only the probed pixel gets a stored depth of 9. The sprite's 5 is not greater, so it fails
  // there, but passes at column 99 where the depth is still 0.
  backend->writePixelRaw(GsPsm::Z32, raster_scenes::kDepthPage * 32, 10, 100, 50, 9);
  GsProbeSettings probe;
  parseGsProbe("100,50:0:1", probe);
  probe.remaining.store(1);
  const ProbeContext context{&job, &probe, 5, 0, 0x80000011u};
  const GsRowAddress frameRow = GsRowAddress::of(job.frame, 50), depthRow = GsRowAddress::of(job.depth, 50);
  ::testing::internal::CaptureStderr();
  // Column 99 is drawn without a report and leaves the count for the next call.
  context.shadePixel(99, 50, frameRow, depthRow, 0, 0, 0, 0x11, 0, 0, 0x80);
  context.shadePixel(100, 50, frameRow, depthRow, 0, 0, 0, 0x11, 0, 0, 0x80);
  context.shadePixel(100, 50, frameRow, depthRow, 0, 0, 0, 0x11, 0, 0, 0x80);  // the count is spent
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[probe] fbp=0x0 sprite pixels (96,48)-(103,51) corners (96.0000,48.0000) (104.0000,52.0000) "
                     "rgba 17,0,0,128 | tme=0"),
            0u)
      << err;
  EXPECT_NE(err.find("ztst=3 zmsk=0 z=5 depth=9 fpsm=0x0 fbmsk=0x0 | aabbccdd -> aabbccdd\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // The pixel beside it went through the job: depth 5 > 0 passes.
  EXPECT_EQ(backend->readPixelRaw(GsPsm::CT32, 0, 10, 99, 50), 0x80000011u);
}

std::vector<std::string> probeLines(const std::string& err) {
  std::vector<std::string> lines;
  // Stepping on by one character moves past the marker just found. A report that begins in the
  // middle of another line is found too and raises the number of lines.
  for (std::size_t at = 0; (at = err.find("[probe] ", at)) != std::string::npos; ++at) {
    // With no newline after the marker, end is npos and substr takes the rest of the text.
    const std::size_t end = err.find('\n', at);
    lines.push_back(err.substr(at, end - at));
  }
  return lines;
}

TEST(PixelProbe, RasterThreadsReportTheArmedCountInWholeLines) {
  // The child is asked for nine threads and reports eight.
  const zant::test::ProcessResult r = zant::test::runProcess(
      ZANT_SETTINGS_CHILD, {ZANT_SETTINGS_CHILD, "probe"},
      {{"ZANT_GS_PROBE", "100,50:2.5:3"}, {"ZANT_GS_THREADS", "9"}, {"ZANT_GS_SCALAR", std::nullopt}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "forced=1 start=149 count=3\nthreads=8\n");
  const std::vector<std::string> lines = probeLines(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  // A triangle's line shows the three vertices of one triangle drawn (the
  // child moves triangle i right by i % 3 and gives it red i).
  const std::regex triangle(R"(tri \((9[0-2]),40 rgba (\d+),0,0,\d+\) \((13[0-2]),45 rgba \2,0,0,\d+\) )"
                            R"(\((9[5-7]),70 rgba \2,0,0,\d+\))");
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.rfind("[probe] fbp=0x0 tri (", 0) == 0 || line.rfind("[probe] fbp=0x0 sprite pixels", 0) == 0)
        << line;
    EXPECT_NE(line.find(" -> "), std::string::npos) << line;
    std::smatch m;
    if (line.rfind("[probe] fbp=0x0 tri (", 0) != 0) continue;
    ASSERT_TRUE(std::regex_search(line, m, triangle)) << line;
    // Red 4, for example, belongs to shift 1, so its vertices stand at 91, 131 and 96. The
    // back-reference in the pattern has already tied the three vertices to one red.
    const int shift = std::stoi(m[1]) - 90;
    EXPECT_EQ(std::stoi(m[3]) - 130, shift) << line;
    EXPECT_EQ(std::stoi(m[4]) - 95, shift) << line;
    EXPECT_EQ(std::stoi(m[2]) % 3, shift) << line;
  }
  // x and y alone: the probe forces the one-pixel road and reports nothing.
  const zant::test::ProcessResult quiet =
      zant::test::runProcess(ZANT_SETTINGS_CHILD, {ZANT_SETTINGS_CHILD, "probe"}, {{"ZANT_GS_PROBE", "100,50"}});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  // The 27 characters stop two letters into the threads line, because this run does not set a
  // thread count.
  EXPECT_EQ(quiet.out.substr(0, 27), "forced=1 start=0 count=0\nth");
  EXPECT_TRUE(probeLines(quiet.err).empty()) << quiet.err;
}

}  // namespace

// The pixel probe's settings, its count-down across raster threads and its
// report lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gs/gs_probe.h"
#include "tests/support/comma_locale.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(PixelProbe, SettingsText) {
  struct Case {
    const char* text;
    bool enabled;
    int32_t x, y;
    uint64_t start;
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
    if (!c.enabled) continue;
    EXPECT_EQ(p.x, c.x) << name;
    EXPECT_EQ(p.y, c.y) << name;
    EXPECT_EQ(p.startFrame, c.start) << name;
    EXPECT_EQ(p.count, c.count) << name;
  }
}

TEST(PixelProbe, SecondsKeepTheirDecimalPointUnderACommaLocale) {
  zant::test::TempDir dir;
  const std::string error = zant::test::buildCommaLocale(dir.path());
  if (!error.empty()) GTEST_SKIP() << error;
  zant::test::CommaNumbers comma(dir.path());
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
  p.remaining.store(p.count);
  zant::test::TempDir dir;
  const std::string path = dir.file("probe.txt");
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  ProbeTriangleReport report;
  report.fbp = 0x1a0;
  const std::string line = formatProbeLine(report);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        EXPECT_FALSE(probeTakesReport(p, 101, 50));
        if (probeTakesReport(p, 100, 50)) printProbeLine(out, line);
      }
    });
  for (std::thread& t : threads) t.join();
  std::fclose(out);
  std::FILE* in = std::fopen(path.c_str(), "r");
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
  std::fclose(in);
  EXPECT_EQ(text, line + line + line);
  EXPECT_FALSE(probeTakesReport(p, 100, 50));

  // Not enabled, nothing is ever taken.
  GsProbeSettings off;
  off.remaining.store(5);
  EXPECT_FALSE(probeTakesReport(off, 0, 0));
}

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
  t.u = 12.25f;
  t.v = 3.5f;
  t.texel = 0x80ff0010;
  t.out[3] = 0x80;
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
  s.before = 0x1234;
  s.after = 0x5678;
  EXPECT_EQ(formatProbeLine(s),
            "[probe] fbp=0x80 sprite pixels (96,40)-(128,72) corners (96.5000,0.0000) (0.0000,72.0625) rgba "
            "255,0,0,0 | tme=0 fst=1 tfx=0 tcc=0 psm=0x0 tbp=0x0 tbw=0 0x0 wrap=1,0 region u 0,255 v 0,0 "
            "texa=0/0/128 copy=0 own=1 linear=1 cpsm=0x0 csm=0 csa=0 uv=0.5000,0.0000 texel=00000000 | out 0,0,0,0 "
            "fog=0/0 abe=0 pabe=1 0000 fix=0 fba=0 atest=0:0/0/0 date=1/0 ztst=0 zmsk=0 z=7 depth=9 fpsm=0x2 "
            "fbmsk=0x0 | 00001234 -> 00005678\n");
}

}  // namespace

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/gs/gif_harness.h"
#include "tests/support/subprocess.h"

using namespace gstest;

namespace {

class Assembly : public ::testing::Test {
 protected:
  void SetUp() override {
    fe->backend = &backend;
    fe->gsPrivileged = privileged;
  }
  // Vertex i lies at x = i pixels (X = 16 i).
  void vertex(std::uint32_t i, bool drawing = true) { fe->writeRegister(drawing ? 0x05 : 0x0D, xyz(16 * i, 0, i)); }
  // The x of each drawn vertex, per primitive.
  std::vector<std::vector<int>> drawnOrders() {
    std::vector<std::vector<int>> out;
    for (const GsPrimitive& p : backend.draws()) {
      std::vector<int> order;
      for (int k = 0; k < p.vertexCount; ++k) order.push_back(static_cast<int>(p.vertices[k].x));
      out.push_back(order);
    }
    return out;
  }

  RecordingBackend backend;
  std::uint64_t privileged[GsPriv::WORDS] = {};
  std::unique_ptr<GsFrontEnd> fe = std::make_unique<GsFrontEnd>();
};

using Orders = std::vector<std::vector<int>>;

TEST_F(Assembly, ListsStripsAndFansDrawInQueueOrder) {
  struct Case {
    const char* name;
    std::uint32_t type;
    std::uint32_t vertices;
    Orders drawn;
  };
  const Case cases[] = {
      {"points", 0, 3, {{0}, {1}, {2}}},
      {"lines", 1, 5, {{0, 1}, {2, 3}}},
      {"line strip", 2, 4, {{0, 1}, {1, 2}, {2, 3}}},
      {"triangles", 3, 7, {{0, 1, 2}, {3, 4, 5}}},
      {"triangle strip", 4, 5, {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}}},
      {"triangle fan", 5, 5, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
      {"sprites", 6, 5, {{0, 1}, {2, 3}}},
      {"reserved type", 7, 40, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.calls.clear();
    fe->writeRegister(0x00, prim(c.type));
    for (std::uint32_t i = 0; i < c.vertices; ++i) vertex(i);
    EXPECT_EQ(drawnOrders(), c.drawn);
  }
}

TEST_F(Assembly, UnusedVertexSlotsOfAPrimitiveAreDefaults) {
  fe->writeRegister(0x01, 0x11223344);
  fe->writeRegister(0x02, 0x3F800000'3F800000ull);
  fe->writeRegister(0x03, 0x00100010);
  fe->writeRegister(0x00, prim(0));
  vertex(3);
  const GsPrimitive p = backend.draws().at(0);
  EXPECT_EQ(p.vertexCount, 1);
  EXPECT_EQ(p.vertices[0].r, 0x44);
  EXPECT_EQ(p.vertices[0].a, 0x11);
  EXPECT_EQ(p.vertices[0].s, 1.0f);
  EXPECT_EQ(p.vertices[0].u, 0x10);
  for (int k = 1; k < 3; ++k) {
    const GsVertex& v = p.vertices[k];
    EXPECT_EQ(v.q, 1.0f);
    EXPECT_EQ(v.x, 0.0f);
    EXPECT_EQ(v.z, 0.0);
    EXPECT_EQ(v.r | v.g | v.b | v.a | v.f, 0);
    EXPECT_EQ(v.s, 0.0f);
    EXPECT_EQ(v.u | v.v, 0);
  }
}

TEST_F(Assembly, PrimEmptiesTheQueueEvenForTheSameType) {
  fe->writeRegister(0x00, prim(3));
  vertex(0);
  vertex(1);
  fe->writeRegister(0x00, prim(3));
  vertex(2);
  EXPECT_TRUE(backend.draws().empty());
  vertex(3);
  vertex(4);
  EXPECT_EQ(drawnOrders(), (Orders{{2, 3, 4}}));
}

TEST_F(Assembly, NonDrawingVerticesAdvanceTheQueue) {
  fe->writeRegister(0x00, prim(4));
  vertex(0, false);
  vertex(1, false);
  vertex(2, false);  // completes (0,1,2) without drawing
  vertex(3);
  EXPECT_EQ(drawnOrders(), (Orders{{1, 2, 3}}));
}

TEST_F(Assembly, WithoutABackEndNothingIsDrawnButTheQueueSteps) {
  fe->backend = nullptr;
  fe->setHistoryFrozen(false);
  fe->writeRegister(0x00, prim(4));
  for (int i = 0; i < 4; ++i) vertex(i);
  EXPECT_EQ(fe->queuedVertices, 2);
  std::vector<GsDrawRecord> h;
  fe->copyDrawHistory(h);
  for (const auto& r : h) EXPECT_NE(r.kind, GsDrawRecord::Draw);
}

TEST_F(Assembly, AttributesComeFromPrimOrPrmode) {
  // AC = 1: every attribute from PRIM.
  fe->writeRegister(0x00, prim(6, TME | ABE | CTXT));
  EXPECT_EQ(fe->activePrim.type, 6);
  EXPECT_EQ(fe->activePrim.tme, 1);
  EXPECT_EQ(fe->activePrim.ctxt, 1);
  // AC = 0: PRMODE's attributes, PRIM's type.
  fe->writeRegister(0x1B, prim(2, IIP | FST));
  fe->writeRegister(0x1A, 0);
  EXPECT_EQ(fe->activePrim.type, 6);
  EXPECT_EQ(fe->activePrim.iip, 1);
  EXPECT_EQ(fe->activePrim.fst, 1);
  EXPECT_EQ(fe->activePrim.tme, 0);
  EXPECT_EQ(fe->activePrim.ctxt, 0);
  fe->writeRegister(0x00, prim(3, TME | FGE | AA1 | FIX));  // only the type changes
  EXPECT_EQ(fe->activePrim.type, 3);
  EXPECT_EQ(fe->activePrim.tme, 0);
  EXPECT_EQ(fe->activePrim.iip, 1);
  EXPECT_EQ(fe->primRegister.fix, 1);
  fe->writeRegister(0x1B, prim(0, ABE));  // PRMODE applies at once while AC = 0
  EXPECT_EQ(fe->activePrim.abe, 1);
  EXPECT_EQ(fe->activePrim.iip, 0);
  EXPECT_EQ(fe->activePrim.type, 3);
  // Back to AC = 1: the PRIM copy.
  fe->writeRegister(0x1A, 1);
  EXPECT_EQ(fe->activePrim.tme, 1);
  EXPECT_EQ(fe->activePrim.fge, 1);
  EXPECT_EQ(fe->activePrim.aa1, 1);
  EXPECT_EQ(fe->activePrim.abe, 0);
  EXPECT_EQ(fe->activePrim.type, 3);
}

TEST_F(Assembly, PrimitiveCarriesTheSelectedContextAndDrawingState) {
  fe->writeRegister(0x4C, 0x20);                      // FRAME_1 FBP 0x20
  fe->writeRegister(0x4D, 0x30);                      // FRAME_2 FBP 0x30
  fe->writeRegister(0x19, (std::uint64_t{64} << 32) | 32);  // XYOFFSET_2
  fe->writeRegister(0x07, (std::uint64_t{11} << 30) | (std::uint64_t{3} << 26));  // TEX0_2: TW 3, TH 11
  fe->writeRegister(0x15, 0x20);                      // TEX1_2: MMAG
  fe->writeRegister(0x3B, 0x80);
  fe->writeRegister(0x1C, 0x5);
  fe->writeRegister(0x49, 1);
  fe->writeRegister(0x22, 2);
  fe->writeRegister(0x44, 0x1234);
  fe->writeRegister(0x45, 1);
  fe->writeRegister(0x46, 1);
  fe->writeRegister(0x3D, 0x0A0B0C);
  fe->writeRegister(0x00, prim(1, CTXT));
  fe->writeRegister(0x05, xyz(100, 200, 0));
  fe->writeRegister(0x05, xyz(300, 400, 0));
  const GsPrimitive p = backend.draws().at(0);
  EXPECT_EQ(p.context.frame.fbp, 0x30u);
  EXPECT_EQ(p.context.xyoffset.ofx, 32);
  EXPECT_EQ(p.vertices[0].x, 100 / 16.0f);  // no offset subtracted
  EXPECT_EQ(p.vertices[1].y, 400 / 16.0f);
  EXPECT_EQ(p.texWidth, 8);
  EXPECT_EQ(p.texHeight, 1024);  // TH 11 is taken as 10
  EXPECT_EQ(p.linearFilter, 1);
  EXPECT_EQ(p.texa.ta0, 0x80);
  EXPECT_EQ(p.texclut.cbw, 5);
  EXPECT_EQ(p.pabe, 1);
  EXPECT_EQ(p.scanmsk, 2u);
  EXPECT_EQ(p.dimx, 0x1234u);
  EXPECT_EQ(p.dthe, 1u);
  EXPECT_EQ(p.colclamp, 1u);
  EXPECT_EQ(p.fogColour.r, 0x0C);
  EXPECT_EQ(p.fogColour.b, 0x0A);
  EXPECT_EQ(p.prim.ctxt, 1);
  EXPECT_EQ(p.prim.type, 1);
}

TEST_F(Assembly, LinearFilterFromTex1) {
  struct Case {
    std::uint64_t tex1;
    std::uint8_t linear;
  };
  // MMAG bit 5; MMIN bits 6-8: 1, or 4 to 7.
  const Case cases[] = {{0, 0}, {0x20, 1}, {1u << 6, 1}, {2u << 6, 0}, {3u << 6, 0},
                        {4u << 6, 1}, {5u << 6, 1}, {6u << 6, 1}, {7u << 6, 1}, {0x1F, 0}};
  fe->writeRegister(0x00, prim(0));
  for (const Case& c : cases) {
    backend.calls.clear();
    fe->writeRegister(0x14, c.tex1);
    vertex(0);
    EXPECT_EQ(backend.draws().at(0).linearFilter, c.linear) << std::hex << c.tex1;
  }
}

// A full-screen sprite that blends texture 0x1000 into frame 0x20, as the
// feedback-blend note recognises it.
void feedbackSprite(GsFrontEnd& fe, std::uint64_t alpha = 0x80'0000'0064ull, std::uint32_t x1 = 640) {
  fe.writeRegister(0x4D, 0x20 | (10u << 16));                                   // FRAME_2
  fe.writeRegister(0x07, 0x1000 | (std::uint64_t{10} << 14) | (std::uint64_t{0x2} << 20));  // TEX0_2
  fe.writeRegister(0x43, alpha);                                                 // ALPHA_2
  fe.writeRegister(0x19, 0);
  fe.writeRegister(0x00, prim(6, TME | ABE | FST | CTXT));
  fe.writeRegister(0x05, xyz(0, 0, 0));
  fe.writeRegister(0x05, xyz(x1 * 16, 448 * 16, 0));
}

TEST_F(Assembly, FeedbackBlendNote) {
  feedbackSprite(*fe);
  EXPECT_EQ(fe->feedbackBlend.active, 1);
  EXPECT_EQ(fe->feedbackBlend.source.fbp, 0x1000u);
  EXPECT_EQ(fe->feedbackBlend.source.fbw, 10u);
  EXPECT_EQ(fe->feedbackBlend.source.psm, 0x2);
  EXPECT_EQ(fe->feedbackBlend.source.fbmsk, 0u);
  EXPECT_EQ(fe->feedbackBlend.targetFbp, 0x20u);
  // Any later draw into the target ends it.
  fe->writeRegister(0x00, prim(0, CTXT));
  fe->writeRegister(0x05, xyz(0, 0, 0));
  EXPECT_EQ(fe->feedbackBlend.active, 0);

  struct Refusal {
    const char* name;
    std::uint64_t alpha;
    std::uint32_t x1;
  };
  const Refusal refusals[] = {
      {"another blend", 0x80'0000'0044ull, 640},
      {"another FIX", 0x70'0000'0064ull, 640},
      {"not the whole width", 0x80'0000'0064ull, 600},
  };
  for (const Refusal& r : refusals) {
    fe->feedbackBlend = {};
    feedbackSprite(*fe, r.alpha, r.x1);
    EXPECT_EQ(fe->feedbackBlend.active, 0) << r.name;
  }
  fe->feedbackBlend = {};
  feedbackSprite(*fe, 0x60'0000'0064ull);
  EXPECT_EQ(fe->feedbackBlend.active, 1);
}

TEST_F(Assembly, DrawRecordsSpanTheQueuedVertices) {
  fe->setHistoryFrozen(false);
  fe->writeRegister(0x00, prim(3));
  fe->writeRegister(0x01, 0x10000000);
  fe->writeRegister(0x05, xyz(160, 320, 7));
  fe->writeRegister(0x01, 0x90000000);
  fe->writeRegister(0x05, xyz(480, 160, 2));
  fe->writeRegister(0x01, 0x50000000);
  fe->writeRegister(0x05, xyz(80, 640, 9));
  std::vector<GsDrawRecord> h;
  fe->copyDrawHistory(h);
  ASSERT_FALSE(h.empty());
  const GsDrawRecord& d = h.back();
  EXPECT_EQ(d.kind, GsDrawRecord::Draw);
  EXPECT_EQ(d.vertexCount, 3u);
  EXPECT_EQ(d.xMin, 5.0f);
  EXPECT_EQ(d.xMax, 30.0f);
  EXPECT_EQ(d.yMin, 10.0f);
  EXPECT_EQ(d.yMax, 40.0f);
  EXPECT_EQ(d.zMin, 2.0);
  EXPECT_EQ(d.zMax, 9.0);
  EXPECT_EQ(d.alphaMin, 0x10);
  EXPECT_EQ(d.alphaMax, 0x90);
}

TEST(DrawTrace, WindowsFromTheSetting) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> starts;
    std::uint64_t length;
  };
  const Case cases[] = {
      {"1.5,3:4", {89, 179}, 4},
      {"10", {599}, 2},
      {"", {}, 2},
      {",,2,", {119}, 2},
      {"-1,0.5", {29}, 2},
      {"1:0", {59}, 1},
      {"1:-3", {59}, 1},
      {":7", {}, 7},
      {"nan,-0.5,1e30", {UINT64_MAX}, 2},
      {"x,2", {0, 119}, 2},
  };
  for (const Case& c : cases) {
    const GsDrawTraceWindows w = GsDrawTraceWindows::parse(c.text);
    EXPECT_EQ(w.starts, c.starts) << c.text;
    EXPECT_EQ(w.length, c.length) << c.text;
  }
  EXPECT_TRUE(GsDrawTraceWindows::parse(nullptr).starts.empty());
  const GsDrawTraceWindows w = GsDrawTraceWindows::parse("1.5,3:4");
  for (std::uint64_t f : {88, 93, 178, 183}) EXPECT_FALSE(w.contains(f)) << f;
  for (std::uint64_t f : {89, 92, 179, 182}) EXPECT_TRUE(w.contains(f)) << f;
}

// g++ 12 at -O3 takes the case table's vectors for uninitialised when it
// destroys them: a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(DrawSkip, FramesSkippedBySetting) {
  struct Case {
    const char* what;
    DrawSkipSettings settings;
    std::vector<std::uint64_t> drawn, skipped;
  };
  const Case cases[] = {
      {"nothing set", {}, {0, 1, 100000}, {}},
      {"until 10 s", {599, false, 0, {}}, {599, 600, 5000}, {0, 1, 598}},
      {"near every 10 s", {0, true, 599, {}}, {0, 12, 579, 598, 599, 611, 1178, 1210}, {13, 100, 578, 612}},
      {"near listed frames", {0, true, 0, {1000, 50}}, {30, 62, 980, 1012}, {0, 29, 63, 979, 1013}},
      {"near no dump at all", {0, true, 0, {}}, {}, {0, 12, 599, 100000}},
      {"until and near", {700, true, 599, {}}, {1178}, {599, 611}},
  };
  for (const Case& c : cases) {
    for (std::uint64_t f : c.drawn) EXPECT_FALSE(c.settings.skips(f)) << c.what << " frame " << f;
    for (std::uint64_t f : c.skipped) EXPECT_TRUE(c.settings.skips(f)) << c.what << " frame " << f;
  }
}
#pragma GCC diagnostic pop

TEST(DrawSkip, SettingsFromTheEnvironment) {
  setenv("ZANT_SKIP_DRAW_UNTIL", "10", 1);
  setenv("ZANT_DRAW_NEAR_DUMPS", "1", 1);
  setenv("ZANT_FRAME_DUMP_EVERY", "10", 1);
  setenv("ZANT_FRAME_DUMP_AT", "2,,1", 1);
  setenv("ZANT_EXIT_AT", "3", 1);
  DrawSkipSettings s = DrawSkipSettings::load();
  EXPECT_EQ(s.skipUntilFrame, 599u);
  EXPECT_TRUE(s.nearDumpsOnly);
  EXPECT_EQ(s.dumpEveryFrames, 599u);
  EXPECT_EQ(s.dumpFrames, (std::vector<std::uint64_t>{59, 119, 179}));
  for (const char* off : {"", "0", "0yes"}) {
    setenv("ZANT_DRAW_NEAR_DUMPS", off, 1);
    EXPECT_FALSE(DrawSkipSettings::load().nearDumpsOnly) << off;
  }
  for (const char* name :
       {"ZANT_SKIP_DRAW_UNTIL", "ZANT_DRAW_NEAR_DUMPS", "ZANT_FRAME_DUMP_EVERY", "ZANT_FRAME_DUMP_AT", "ZANT_EXIT_AT"})
    unsetenv(name);
  s = DrawSkipSettings::load();
  EXPECT_EQ(s.skipUntilFrame, 0u);
  EXPECT_TRUE(s.dumpFrames.empty());
}

TEST(DrawTrace, LineLayout) {
  GsPrimitive p;
  p.prim.type = 3;
  p.prim.tme = 1;
  p.context.xyoffset = {32, 48};
  p.context.frame = {0x10, 10, 0, 0};
  p.context.zbuf = {0x20, 0x31, 0};
  p.context.test = 0x5000D;
  p.context.alpha = 0x44;
  p.context.tex0.tbp0 = 0x100;
  p.context.tex0.tbw = 4;
  p.context.tex0.psm = 0x13;
  p.context.tex0.tw = 11;  // printed as 1 << TW
  p.context.tex0.th = 7;
  p.context.tex0.tcc = 1;
  p.context.tex0.cbp = 0x200;
  p.context.scissor = {0, 639, 0, 447};
  GsDrawRecord r;
  r.vertexCount = 3;
  r.xMin = 10, r.xMax = 30, r.yMin = 20, r.yMax = 40;
  r.zMin = 5, r.zMax = 7;
  r.alphaMin = r.alphaMax = 128;
  EXPECT_EQ(gsFormatDrawTrace(p, r, 5),
            "[gsdraw] t=5 prim=3 ctxt=0 verts=3 x=8.0..28.0 y=17.0..37.0 z=5..7 a=128..128 | fbp=0x10 fbw=10 "
            "fpsm=0x0 fbmsk=0x0 zbp=0x20 zmsk=0 test=0x5000d alpha=0x44 abe=0 fge=0 | tme=1 tbp=0x100 tbw=4 "
            "psm=0x13 2048x128 tcc=1 tfx=0 cbp=0x200 cpsm=0x0 csa=0 fst=0 scissor=0..639,0..447");
}

// The trace is read once per process, so it is seen through a child that
// draws one point in each of frames 1 to 6.
std::vector<std::string> traceLines(const std::vector<zant::test::EnvChange>& env) {
  const zant::test::ProcessResult r = zant::test::runProcess(ZANT_TRACE_CHILD, {ZANT_TRACE_CHILD}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[gsdraw] ", 0) == 0) lines.push_back(line.substr(0, line.find(" prim=")));
  return lines;
}

TEST(DrawTrace, PrintsTheDrawsOfItsWindowsOnly) {
  // Seconds become frames by truncation: 0.05 s is frame 2, 0.1 s frame 5.
  EXPECT_EQ(traceLines({{"ZANT_GS_DRAW_LOG", "0.05:3"}}),
            (std::vector<std::string>{"[gsdraw] t=2", "[gsdraw] t=3", "[gsdraw] t=4"}));
  EXPECT_EQ(traceLines({{"ZANT_GS_DRAW_LOG", "0.05,0.1:1"}}),
            (std::vector<std::string>{"[gsdraw] t=2", "[gsdraw] t=5"}));
  EXPECT_TRUE(traceLines({{"ZANT_GS_DRAW_LOG", std::nullopt}}).empty());
  EXPECT_TRUE(traceLines({{"ZANT_GS_DRAW_LOG", ""}}).empty());
}

}  // namespace

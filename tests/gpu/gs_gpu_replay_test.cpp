/*
 * Checks how a recorded draw becomes GPU state: the passes, uniforms, surface copies and scratch
 * size that Renderer::replayDraw returns as plain values, with no window or GL context set up
 * here. Most cases take the record from plain(), change a few fields and send it through replay(),
 * which looks up ids in the fixed map from surfaces(). The pass test compares whole passes against
 * rows of P, while the other tests pick out single uniforms, boxes and sizes. Nothing is shared
 * between tests, so the expected numbers follow from the record, the command and that map alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/gs_gpu_renderer.h"

namespace {

using GSGpu::DrawCallPass;
using GSGpu::DrawRecord;

// blend, equation, four factors, mask, depth write, uAlphaTest, uOutput,
// uAlphaSplit, uBlendSource, uBlendDest.
struct P {
  // Rows are filled by position, so the order here has to stay that of the tables below and of the
  // text from show().
  int blend, eq, sc, dc, sa, da, mask, depth, test, output, split;
  // Each pair is a constant and a slope over the blend alpha, with alpha 128 counting as 1. The
  // usual blend has 0, 1 for the source and 1, -1 for the destination, which is As and 1 - As.
  float s0, s1, d0, d1;
};

// The floats are compared exactly, which works because the expected weights are only 0, 0.5, 1 and
// -1, all exact in binary.
bool same(const DrawCallPass& a, const P& b) {
  return a.blend == b.blend && a.equation == b.eq && a.srcColour == b.sc && a.dstColour == b.dc &&
         a.srcAlpha == b.sa && a.dstAlpha == b.da && a.colourMask == b.mask && a.depthWrite == b.depth &&
         a.uAlphaTest == b.test && a.uOutput == b.output && a.uAlphaSplit == b.split && a.uBlendSource[0] == b.s0 &&
         a.uBlendSource[1] == b.s1 && a.uBlendDest[0] == b.d0 && a.uBlendDest[1] == b.d1;
}

// Prints the fields in the order of P, so a failing pass can be laid beside its row in the table.
std::string show(const DrawCallPass& a) {
  char text[160];
  // snprintf cuts a text that is too long and still terminates it, so odd values can shorten the
  // message but not overrun the buffer.
  std::snprintf(text, sizeof text, "{%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%g,%g,%g,%g}", a.blend, a.equation,
                a.srcColour, a.dstColour, a.srcAlpha, a.dstAlpha, a.colourMask, a.depthWrite, a.uAlphaTest,
                a.uOutput, a.uAlphaSplit, a.uBlendSource[0], a.uBlendSource[1], a.uBlendDest[0], a.uBlendDest[1]);
  return text;
}

// The last two numbers are the horizontal and vertical scale, so surface 1 is really 1280 x 896.
// Ids 7, 8 and 9 have to stay out of the map, since tests below use them as unknown surfaces.
GSGpu::SurfaceMap surfaces() {
  return {{1, {GSGpu::kColourTarget, 640, 448, 2, 2}},
          {2, {GSGpu::kDepthTarget, 640, 448, 2, 2}},
          {3, {GSGpu::kTexture, 256, 128, 1, 1}},
          {4, {GSGpu::kColourTarget, 640, 448, 1, 1}}};
}

// An opaque untextured triangle with depth GEQUAL, colour and alpha writes.
DrawRecord plain() {
  DrawRecord r;
  r.target = 1;
  r.depth = 2;
  r.ztst = 2;
  r.writeRgb = 1;
  r.writeAlpha = 1;
  // The scissor corners are inclusive: 10 to 109 is 100 pixels and 20 to 69 is 50 rows.
  r.scissorX0 = 10;
  r.scissorY0 = 20;
  r.scissorX1 = 109;
  r.scissorY1 = 69;
  return r;
}

// First vertex 6 and count 3 come back unchanged in the call. The two zeros are the scratch size
// so far, so an expected scratch size comes only from the surface being copied.
GSGpu::DrawReplay replay(const DrawRecord& r, const GSGpu::Command& c = {}) {
  return GSGpu::Renderer::replayDraw(r, 6, 3, c, surfaces(), 0, 0);
}

// The colour and alpha selectors overlap in number: blendA, blendB and blendD take the first
// three, blendC the last three. A blend reads (A - B) * C + D.
constexpr uint8_t kCs = 0, kCd = 1, kZero = 2, kAs = 0, kAd = 1, kFix = 2;

// The expected lists are complete and ordered: a case fails on a missing, extra or swapped pass.
TEST(GpuReplay, PassesFollowAlphaTestBlendAndShuffle) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything and have to
    // spell out what they set.
    void (*set)(DrawRecord&);
    std::vector<P> passes;
  };
  // What a draw gives when nothing needs blending or testing: all four channels (mask 15), depth
  // written, source weight 1 and destination weight 0.
  const P opaque{0, 0, 1, 0, 1, 0, 15, 1, 0, 0, 0, 1, 0, 0, 0};
  auto usual = [](DrawRecord& r) {
    r.abe = 1, r.blendA = kCs, r.blendB = kCd, r.blendC = kAs, r.blendD = kCd;
  };
  // uAlphaTest 1 keeps the pixels that pass and 2 those that fail, so a second pass can give
  // failing pixels their own writes: no depth for FB_ONLY, mask 0 for ZB_ONLY, mask 7 without
  // depth for RGB_ONLY. Where failing pixels would write just what passing ones do, as in FB_ONLY
  // with depth already masked, one pass without a test is enough.
  const Case cases[] = {
      {"no alpha test", [](DrawRecord&) {}, {opaque}},
      {"ALWAYS", [](DrawRecord& r) { r.ate = 1, r.atst = 1; }, {opaque}},
      {"NEVER KEEP", [](DrawRecord& r) { r.ate = 1, r.atst = 0, r.afail = 0; }, {}},
      {"NEVER FB_ONLY", [](DrawRecord& r) { r.ate = 1, r.atst = 0, r.afail = 1; },
       {{0, 0, 1, 0, 1, 0, 15, 0, 0, 0, 0, 1, 0, 0, 0}}},
      {"NEVER ZB_ONLY", [](DrawRecord& r) { r.ate = 1, r.atst = 0, r.afail = 2; },
       {{0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}}},
      {"NEVER ZB_ONLY without depth writes",
       [](DrawRecord& r) { r.ate = 1, r.atst = 0, r.afail = 2, r.zmsk = 1; }, {}},
      {"NEVER RGB_ONLY", [](DrawRecord& r) { r.ate = 1, r.atst = 0, r.afail = 3; },
       {{0, 0, 1, 0, 1, 0, 7, 0, 0, 0, 0, 1, 0, 0, 0}}},
      {"GEQUAL KEEP", [](DrawRecord& r) { r.ate = 1, r.atst = 5, r.afail = 0; },
       {{0, 0, 1, 0, 1, 0, 15, 1, 1, 0, 0, 1, 0, 0, 0}}},
      {"GEQUAL FB_ONLY with depth", [](DrawRecord& r) { r.ate = 1, r.atst = 5, r.afail = 1; },
       {{0, 0, 1, 0, 1, 0, 15, 1, 1, 0, 0, 1, 0, 0, 0}, {0, 0, 1, 0, 1, 0, 15, 0, 2, 0, 0, 1, 0, 0, 0}}},
      {"GEQUAL FB_ONLY without depth", [](DrawRecord& r) { r.ate = 1, r.atst = 5, r.afail = 1, r.zmsk = 1; },
       {{0, 0, 1, 0, 1, 0, 15, 0, 0, 0, 0, 1, 0, 0, 0}}},
      {"GEQUAL ZB_ONLY", [](DrawRecord& r) { r.ate = 1, r.atst = 5, r.afail = 2; },
       {{0, 0, 1, 0, 1, 0, 15, 1, 1, 0, 0, 1, 0, 0, 0}, {0, 0, 1, 0, 1, 0, 0, 1, 2, 0, 0, 1, 0, 0, 0}}},
      {"GEQUAL ZB_ONLY without depth writes", [](DrawRecord& r) { r.ate = 1, r.atst = 5, r.afail = 2, r.zmsk = 1; },
       {{0, 0, 1, 0, 1, 0, 15, 0, 1, 0, 0, 1, 0, 0, 0}}},
      {"GEQUAL RGB_ONLY", [](DrawRecord& r) { r.ate = 1, r.atst = 5, r.afail = 3; },
       {{0, 0, 1, 0, 1, 0, 15, 1, 1, 0, 0, 1, 0, 0, 0}, {0, 0, 1, 0, 1, 0, 7, 0, 2, 0, 0, 1, 0, 0, 0}}},
      {"GEQUAL RGB_ONLY colour only",
       [](DrawRecord& r) { r.ate = 1, r.atst = 5, r.afail = 3, r.zmsk = 1, r.writeAlpha = 0; },
       {{0, 0, 1, 0, 1, 0, 7, 0, 0, 0, 0, 1, 0, 0, 0}}},
      {"nothing writable", [](DrawRecord& r) { r.writeRgb = 0, r.writeAlpha = 0, r.zmsk = 1; }, {}},
      {"usual blend", usual, {{1, 0, 1, 2, 1, 0, 15, 1, 0, 0, 0, 0, 1, 1, -1}}},
      {"usual blend over 128", [](DrawRecord& r) {
         // Above 128 the destination weight 1 - As turns negative, so the pixels are split by
         // alpha. With alpha 160, As is 1.25 and the second pass subtracts Cd * (-1 + 1.25), a
         // quarter of Cd. Each pixel lands in one pass only, so both may write depth.
         r.abe = 1, r.blendA = kCs, r.blendB = kCd, r.blendC = kAs, r.blendD = kCd, r.alphaOver128 = 1;
       },
       {{1, 0, 1, 2, 1, 0, 15, 1, 0, 0, 1, 0, 1, 1, -1}, {1, 1, 1, 2, 1, 0, 15, 1, 0, 0, 2, 0, 1, -1, 1}}},
      {"additive Cs*As+Cd", [](DrawRecord& r) {
         r.abe = 1, r.blendA = kCs, r.blendB = kZero, r.blendC = kAs, r.blendD = kCd;
       },
       {{1, 0, 1, 2, 1, 0, 15, 1, 0, 0, 0, 0, 1, 1, 0}}},
      {"subtract (0-Cs)*As+Cd", [](DrawRecord& r) {
         // Equation 2 subtracts the source from the destination, which keeps both weights
         // positive: Cd * 1 - Cs * As.
         r.abe = 1, r.blendA = kZero, r.blendB = kCs, r.blendC = kAs, r.blendD = kCd;
       },
       {{1, 2, 1, 2, 1, 0, 15, 1, 0, 0, 0, 0, 1, 1, 0}}},
      {"(Cs-Cs)*As+Cs", [](DrawRecord& r) {
         // A equal to B cancels the alpha term, so the weights are constant and alphas over 128
         // need no split.
         r.abe = 1, r.blendA = kCs, r.blendB = kCs, r.blendC = kAs, r.blendD = kCs, r.alphaOver128 = 1;
       },
       {{1, 0, 1, 2, 1, 0, 15, 1, 0, 0, 0, 1, 0, 0, 0}}},
      {"(0-Cd)*FIX 255+Cd", [](DrawRecord& r) {
         // FIX 255 is about 1.99, so Cd's weight is about -0.99. Equation 1 subtracts the
         // destination, hence the weight -1 + 1.99 with its sign turned round.
         r.abe = 1, r.blendA = kZero, r.blendB = kCd, r.blendC = kFix, r.blendD = kCd, r.fix = 255;
       },
       {{1, 1, 1, 2, 1, 0, 15, 1, 0, 0, 0, 0, 0, -1, 1}}},
      {"(Cs-Cd)*As+Cs in the frame-blend program", [](DrawRecord& r) {
         // Cs would need the weight 1 + As, which passes 1. The program does the blend itself from
         // a copy of the frame, so the pass has fixed-function blending off and looks opaque.
         r.abe = 1, r.blendA = kCs, r.blendB = kCd, r.blendC = kAs, r.blendD = kCs;
       },
       {opaque}},
      {"(Cs-Cd)*FIX 255+Cd in the frame-blend program", [](DrawRecord& r) {
         r.abe = 1, r.blendA = kCs, r.blendB = kCd, r.blendC = kFix, r.blendD = kCd, r.fix = 255;
       },
       {opaque}},
      {"mode 2: Cs*Ad+Cd", [](DrawRecord& r) {
         // A stored alpha reaches the blender as Ad / 255 while the blend wants Ad / 128, so Cs *
         // Ad is added twice. The first pass must leave alpha alone, because the second still
         // reads it, and depth waits for the last pass.
         r.abe = 1, r.blendA = kCs, r.blendB = kZero, r.blendC = kAd, r.blendD = kCd;
       },
       {{1, 0, 4, 1, 0, 1, 7, 0, 0, 0, 0, 1, 0, 0, 0}, {1, 0, 4, 1, 1, 0, 15, 1, 0, 0, 0, 1, 0, 0, 0}}},
      {"mode 3: (Cs-Cd)*Ad+Cd", [](DrawRecord& r) {
         r.abe = 1, r.blendA = kCs, r.blendB = kCd, r.blendC = kAd, r.blendD = kCd;
       },
       {opaque}},
      {"mode 4: (Cd-Cs)*As+Cd", [](DrawRecord& r) {
         // Cd's weight 1 + As can reach 2, so the first pass works out half the result, 0.5 + 0.5
         // * As for Cd less 0.5 * As for Cs. The second pass brings it back to full size and
         // writes alpha and depth.
         r.abe = 1, r.blendA = kCd, r.blendB = kCs, r.blendC = kAs, r.blendD = kCd;
       },
       {{1, 2, 1, 2, 0, 1, 7, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0.5f}, {1, 0, 3, 1, 1, 0, 15, 1, 0, 1, 0, 1, 0, 0, 0}}},
      {"mode 4: (Cd-0)*As+Cd", [](DrawRecord& r) {
         r.abe = 1, r.blendA = kCd, r.blendB = kZero, r.blendC = kAs, r.blendD = kCd;
       },
       {{1, 2, 1, 2, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f}, {1, 0, 3, 1, 1, 0, 15, 1, 0, 1, 0, 1, 0, 0, 0}}},
      {"shuffle to low half", [](DrawRecord& r) { r.shuffle = 2; }, {{0, 0, 1, 0, 1, 0, 3, 1, 0, 0, 0, 1, 0, 0, 0}}},
      {"shuffle to high half with mode 2", [](DrawRecord& r) {
         // The shuffle's mask 12 replaces both the 7 and the 15 of plain mode 2. The first pass
         // therefore has alpha open in its mask, and only its alpha factors 0, 1 keep the stored
         // value for the second.
         r.shuffle = 3, r.abe = 1, r.blendA = kCs, r.blendB = kZero, r.blendC = kAd, r.blendD = kCd;
       },
       {{1, 0, 4, 1, 0, 1, 12, 0, 0, 0, 0, 1, 0, 0, 0}, {1, 0, 4, 1, 1, 0, 12, 1, 0, 0, 0, 1, 0, 0, 0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DrawRecord r = plain();
    k.set(r);
    const GSGpu::DrawReplay out = replay(r);
    EXPECT_EQ(out.drawn, !k.passes.empty());
    // With nothing to draw there are no passes to look at, so the flag is the whole check.
    if (!out.drawn) continue;
    ASSERT_EQ(out.call.passCount, int(k.passes.size()));
    for (size_t i = 0; i < k.passes.size(); ++i) EXPECT_TRUE(same(out.call.passes[i], k.passes[i])) << show(out.call.passes[i]);
  }
}

TEST(GpuReplay, BlendUniformsAndDepth) {
  DrawRecord r = plain();
  r.abe = 1, r.pabe = 1, r.blendA = kCs, r.blendB = kCd, r.blendC = kAd, r.blendD = kCd, r.frame24 = 1;
  GSGpu::DrawReplay out = replay(r);  // no alpha in a CT24 frame: FIX 128
  // Selector 2 is FIX, and 128 stands for 1. The record asked for Ad, which would need the
  // frame-blend program on a frame that has alpha; here the usual fixed-function weights do.
  EXPECT_EQ(out.call.uniforms.uBlendAlpha, 2);
  EXPECT_EQ(out.call.uniforms.uFix, 128.f);
  EXPECT_EQ(out.call.frameBlend, 0);
  EXPECT_EQ(out.call.uniforms.uPabe, 1);
  EXPECT_TRUE(same(out.call.passes[0], {1, 0, 1, 2, 1, 0, 15, 1, 0, 0, 0, 0, 1, 1, -1}));

  r.frame24 = 0;  // mode 3 in the frame-blend program, from a copy of the draw's box
  GSGpu::Command c;
  c.x = 100, c.y = 50, c.width = 20, c.height = 10;
  out = replay(r, c);
  EXPECT_EQ(out.call.frameBlend, 1);
  // The blend is packed as 1 + A + 3 * B + 9 * D + 27 * C, where C counts 0 for Ad, 1 for As and 2
  // for FIX. The leading 1 keeps every packed blend apart from 0, which means none; this one is
  // 13.
  EXPECT_EQ(out.call.uniforms.uFrameBlend, 1 + 0 + 3 * 1 + 9 * 1);
  EXPECT_EQ(out.call.uniforms.uPabe, 1);
  EXPECT_EQ(out.call.frameCopy, 1);
  EXPECT_EQ(out.call.uniforms.uDate, 0);
  ASSERT_EQ(out.copyCount, 1);
  // The command's box is in unscaled pixels and the copy in scaled ones: 100 to 120 becomes 200 to
  // 240, and 50 to 60 becomes 100 to 120.
  EXPECT_EQ(out.copies[0].x0, 200);
  EXPECT_EQ(out.copies[0].y0, 100);
  EXPECT_EQ(out.copies[0].x1, 240);
  EXPECT_EQ(out.copies[0].y1, 120);
  // The scratch surface takes the size of the whole scaled target, not of the small box copied
  // into it.
  EXPECT_EQ(out.scratchWidth, 1280);
  EXPECT_EQ(out.scratchHeight, 896);

  // Coefficients past [-1, 1] over the alphas the draw can blend with go to
  // the frame-blend program, told which alpha to multiply by; the rest keep
  // fixed-function blending.
  struct FrameBlendCase {
    const char* name;
    void (*set)(DrawRecord&);
    int uFrameBlend;  // 0: not in the frame-blend program
  };
  const FrameBlendCase frameBlends[] = {
      {"(Cs-Cd)*As+Cs", [](DrawRecord& q) { q.blendA = kCs, q.blendB = kCd, q.blendC = kAs, q.blendD = kCs; },
       1 + 0 + 3 * 1 + 9 * 0 + 27 * 1},
      {"(Cs-Cd)*FIX 255+Cd",
       [](DrawRecord& q) { q.blendA = kCs, q.blendB = kCd, q.blendC = kFix, q.blendD = kCd, q.fix = 255; },
       1 + 0 + 3 * 1 + 9 * 1 + 27 * 2},
      {"(Cs-Cd)*Ad+Cs on CT24",
       [](DrawRecord& q) { q.blendA = kCs, q.blendB = kCd, q.blendC = kAd, q.blendD = kCs, q.frame24 = 1; },
       1 + 0 + 3 * 1 + 9 * 0 + 27 * 2},
      {"(Cs-0)*As+Cs over 128",
       [](DrawRecord& q) { q.blendA = kCs, q.blendB = kZero, q.blendC = kAs, q.blendD = kCs, q.alphaOver128 = 1; },
       1 + 0 + 3 * 2 + 9 * 0 + 27 * 1},
      {"(Cs-0)*As+Cs up to 128",
       [](DrawRecord& q) { q.blendA = kCs, q.blendB = kZero, q.blendC = kAs, q.blendD = kCs; },
       1 + 0 + 3 * 2 + 9 * 0 + 27 * 1},
      {"(Cs-Cd)*FIX 128+Cd",
       [](DrawRecord& q) { q.blendA = kCs, q.blendB = kCd, q.blendC = kFix, q.blendD = kCd, q.fix = 128; }, 0},
      {"usual over 128",
       [](DrawRecord& q) { q.blendA = kCs, q.blendB = kCd, q.blendC = kAs, q.blendD = kCd, q.alphaOver128 = 1; }, 0},
      {"(0-Cd)*FIX 255+Cd",
       [](DrawRecord& q) { q.blendA = kZero, q.blendB = kCd, q.blendC = kFix, q.blendD = kCd, q.fix = 255; }, 0},
      {"(Cd-Cs)*As+Cd up to 128", [](DrawRecord& q) { q.blendA = kCd, q.blendB = kCs, q.blendC = kAs, q.blendD = kCd; },
       0},
      {"(Cd-Cs)*As+Cd over 128",
       [](DrawRecord& q) { q.blendA = kCd, q.blendB = kCs, q.blendC = kAs, q.blendD = kCd, q.alphaOver128 = 1; },
       1 + 1 + 3 * 0 + 9 * 1 + 27 * 1},
  };
  // The last two rows show the limit of the halving trick: 0.5 + 0.5 * As stays within 1 up to
  // alpha 128 and passes it above, so only then is the program used.
  for (const FrameBlendCase& k : frameBlends) {
    SCOPED_TRACE(k.name);
    r = plain();
    r.abe = 1;
    k.set(r);
    out = replay(r, c);
    EXPECT_EQ(out.call.frameBlend, k.uFrameBlend != 0 ? 1 : 0);
    EXPECT_EQ(out.call.frameCopy, k.uFrameBlend != 0 ? 1 : 0);
    EXPECT_EQ(out.call.uniforms.uFrameBlend, k.uFrameBlend);
  }

  r = plain();
  // datm 1 gives uDate 2, which leaves 0 to mean no destination alpha test.
  r.date = 1, r.datm = 1, r.fba = 1;
  out = replay(r, c);  // DATE without a blend: a copy, no frame blend
  EXPECT_EQ(out.call.frameCopy, 1);
  EXPECT_EQ(out.call.uniforms.uDate, 2);
  EXPECT_EQ(out.call.uniforms.uFrameBlend, 0);
  EXPECT_EQ(out.call.uniforms.uFba, 1);
  // A CT24 frame stores no alpha, so there is nothing to test or force, and the copy that only
  // DATE needed goes too.
  r.frame24 = 1;
  out = replay(r, c);
  EXPECT_EQ(out.call.frameCopy, 0);
  EXPECT_EQ(out.call.uniforms.uDate, 0);
  EXPECT_EQ(out.call.uniforms.uFba, 0);
  EXPECT_EQ(out.copyCount, 0);

  struct DepthCase {
    // An always-passing test that writes nothing drops the depth surface altogether, as do ids
    // that are not depth surfaces. In those rows the expected id is 0 and depth writes are off
    // even where zmsk allows them.
    uint8_t ztst, zmsk;
    uint32_t depth;
    int test;
    uint32_t id;
    int write;
  };
  const DepthCase depthCases[] = {
      {1, 0, 2, 1, 2, 1}, {1, 1, 2, 0, 0, 0}, {2, 1, 2, 2, 2, 0}, {3, 0, 2, 3, 2, 1},
      {2, 0, 3, 0, 0, 0}, {2, 0, 7, 0, 0, 0},  // a texture, an unknown id
  };
  for (const DepthCase& d : depthCases) {
    // Packs the row into one readable number: ztst 2, zmsk 1, depth 2 shows as 212.
    SCOPED_TRACE(int(d.ztst) * 100 + int(d.zmsk) * 10 + int(d.depth));
    r = plain();
    r.ztst = d.ztst, r.zmsk = d.zmsk, r.depth = d.depth;
    out = replay(r);
    EXPECT_EQ(out.call.depthTest, d.test);
    EXPECT_EQ(out.call.depth, d.id);
    EXPECT_EQ(out.call.passes[0].depthWrite, d.write);
  }
}

TEST(GpuReplay, CallGeometryScissorAndNothingDrawn) {
  const GSGpu::DrawReplay out = replay(plain());
  EXPECT_EQ(out.call.target, 1u);
  EXPECT_EQ(out.call.scissorX, 20);
  EXPECT_EQ(out.call.scissorY, 40);
  EXPECT_EQ(out.call.scissorWidth, 200);
  EXPECT_EQ(out.call.scissorHeight, 100);
  // Vertices stay in unscaled pixels: x 0 maps to -1 and x 640 to 640 * 2 / 640 - 1 = 1, whatever
  // the surface's scale.
  EXPECT_FLOAT_EQ(out.call.uniforms.uToClip[0], 2.f / 640);
  EXPECT_FLOAT_EQ(out.call.uniforms.uToClip[1], 2.f / 448);
  EXPECT_EQ(out.call.uniforms.uToClip[2], -1.f);
  EXPECT_EQ(out.call.firstVertex, 6u);
  EXPECT_EQ(out.call.vertexCount, 3u);
  EXPECT_EQ(out.call.uniforms.uTextureMode, 0);

  DrawRecord r = plain();
  // ztst 0 lets no pixel pass, so the whole draw is dropped.
  r.ztst = 0;
  EXPECT_FALSE(replay(r).drawn);
  r = plain();
  r.target = 2;  // a depth surface
  EXPECT_FALSE(replay(r).drawn);
  r.target = 9;
  EXPECT_FALSE(replay(r).drawn);
}

TEST(GpuReplay, TexturesAndTheSelfTextureMargin) {
  DrawRecord r = plain();
  // The values are nearly all different, so a uniform filled from the wrong field shows up. ate
  // stays unset, yet atst and aref are still expected in their uniforms.
  r.textureSource = 1, r.texture = 3, r.texWidth = 256, r.texHeight = 128, r.linearFilter = 1, r.tfx = 1, r.tcc = 1;
  r.wms = 1, r.wmt = 3, r.minU = 1, r.maxU = 2, r.minV = 3, r.maxV = 4, r.regionX = 5, r.regionY = 6;
  r.regionWidth = 100, r.regionHeight = 50, r.shuffle = 4, r.fge = 1, r.fogR = 9, r.atst = 6, r.aref = 77;
  GSGpu::DrawReplay out = replay(r);
  // Refers into out, so these checks have to come before out is assigned again in the loop below.
  const GSGpu::DrawUniforms& u = out.call.uniforms;
  EXPECT_EQ(out.call.textured, 1);
  EXPECT_EQ(out.call.texture, 3u);
  EXPECT_EQ(out.call.sampleScratch, 0);
  EXPECT_EQ(out.call.linear, 1);
  EXPECT_EQ(u.uTextureMode, 1);
  EXPECT_EQ(u.uWrap[1], 3);
  EXPECT_EQ(u.uRegion[3], 4);
  EXPECT_EQ(u.uTexOrigin[1], 6);
  // The region's width wins over texWidth 256.
  EXPECT_EQ(u.uTexExtent[0], 100);
  EXPECT_EQ(u.uShuffle, 2);
  EXPECT_FLOAT_EQ(u.uSurfaceTexel[0], 1.f / 256);
  EXPECT_FLOAT_EQ(u.uSurfaceTexel[1], 1.f / 128);
  EXPECT_EQ(u.uFog, 1);
  EXPECT_EQ(u.uFogColour[0], 9.f);
  EXPECT_EQ(u.uAtst, 6);
  EXPECT_EQ(u.uAref, 77.f);
  EXPECT_EQ(out.copyCount, 0);
  r.texture = 8;  // unknown: drawn untextured
  EXPECT_EQ(replay(r).call.textured, 0);

  struct Margin {
    const char* name;
    uint8_t wms;
    float minU, maxU;
    int16_t regionWidth;
    int x0, x1;  // scaled
  };
  const Margin margins[] = {
      {"inside, repeat", 0, 10, 20.5f, 0, (10 + 5 - 2) * 2, (21 + 5 + 2) * 2},
      {"leaves the range, repeat", 0, -4, 20, 0, (0 + 5 - 2) * 2, (64 + 5 + 2) * 2},
      {"clamped", 1, -4, 80, 0, (0 + 5 - 2) * 2, (64 + 5 + 2) * 2},
      {"limited by the upload", 1, 10, 80, 30, (10 + 5 - 2) * 2, (30 + 5 + 2) * 2},
      {"wholly below, clamped", 1, -90, 0, 0, (0 + 5 - 2) * 2, (0 + 5 + 2) * 2},
  };
  for (const Margin& m : margins) {
    SCOPED_TRACE(m.name);
    r = plain();
    // The texture is the draw's own target, so it is sampled from a copy in the scratch surface.
    // The box copied is the range of texels used, cut to the texture or upload, moved by the
    // region, widened by 2 texels and then scaled.
    r.textureSource = 2, r.texture = 1, r.texWidth = 64, r.texHeight = 32, r.wms = m.wms, r.regionX = 5;
    r.regionWidth = m.regionWidth;
    GSGpu::Command c;
    // The bounds already include the region's offset of 5. In the first row 10 to 20.5 arrives as
    // 15 to 25.5; the end is rounded up to 26, and with the margin and scale the copy runs from 26
    // to 56.
    c.bounds[0] = m.minU + 5, c.bounds[2] = m.maxU + 5, c.bounds[1] = 4, c.bounds[3] = 8;
    // The earlier scratch is wider than the 1280 needed and lower than the 896 needed, so one side
    // has to stay and the other grow.
    out = GSGpu::Renderer::replayDraw(r, 0, 3, c, surfaces(), 2000, 10);
    EXPECT_EQ(out.call.sampleScratch, 1);
    ASSERT_EQ(out.copyCount, 1);
    EXPECT_EQ(out.copies[0].x0, m.x0);
    EXPECT_EQ(out.copies[0].x1, m.x1);
    EXPECT_EQ(out.copies[0].y0, (4 - 2) * 2);
    EXPECT_EQ(out.copies[0].y1, (8 + 2) * 2);
    EXPECT_EQ(out.scratchWidth, 2000);  // only ever grows
    EXPECT_EQ(out.scratchHeight, 896);
    // A texel's step is the scale over the scratch size, not over the texture's: one unscaled
    // texel covers 2 of the 2000 columns.
    EXPECT_FLOAT_EQ(out.call.uniforms.uSurfaceTexel[0], 2.f / 2000);
    EXPECT_FLOAT_EQ(out.call.uniforms.uSurfaceTexel[1], 2.f / 896);
  }
}

}  // namespace

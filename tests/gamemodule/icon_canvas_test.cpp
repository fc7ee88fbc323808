/*
 * Tests the canvas on which the button prompt icons are drawn, from the shapes' distances to the
 * finished palette image. A fill takes a signed distance, negative inside, turns it into coverage
 * and blends a paint over the float pixels; toPromptImage then reduces these to 16 RGBA entries
 * and one 4-bit index per pixel. The IconCanvas tests check these steps on small shapes with known
 * numbers. The PromptIcons tests draw whole icons through drawPromptIcon, with key labels from a
 * hook, and probe single pixels for the expected paint.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gamemodule/button_prompts.h"
#include "gamemodule/icon_canvas.h"
#include "platform/fnv1a.h"
#include "platform/png.h"

namespace {

using namespace skorvanhel2;

// Everything: a box far larger than any canvas.
float everywhere(Point p) { return roundedBoxDistance(p, {0, 0}, 1000, 1000, 0); }

// Takes the coverage row by row and no colours, so two drawings that differ in paint alone can
// compare equal.
std::vector<float> coverageOf(const IconCanvas& c) {
  std::vector<float> v;
  for (int y = 0; y < c.height(); ++y)
    for (int x = 0; x < c.width(); ++x) v.push_back(c.coverage(x, y));
  return v;
}
bool isEmpty(const IconCanvas& c) {
  for (float a : coverageOf(c))
    if (a != 0.0f) return false;
  return true;
}
// Two pixels share a byte, the even one in the low half. At width 4, pixel (1, 1) is number 5 and
// sits in the high half of byte 2.
uint8_t indexAt(const PromptIconImage& image, int width, int x, int y) {
  const size_t i = size_t(y) * size_t(width) + size_t(x);
  return (image.pixels[i / 2] >> (i % 2 == 0 ? 0 : 4)) & 0xF;
}

TEST(IconCanvas, AnEmptyCanvasIsAllEntryZero) {
  const IconCanvas canvas(32, 22);
  const PromptIconImage image = canvas.toPromptImage();
  // Half a byte per pixel: 32 * 22 / 2 = 352 bytes.
  ASSERT_EQ(image.pixels.size(), 32u * 22 / 2);
  for (uint8_t b : image.pixels) EXPECT_EQ(b, 0);
  // Entry 0 is the transparent one: alpha 0, with a dark grey in its colour bytes. The 15 entries
  // no pixel needs stay zero.
  const uint8_t first[4] = {12, 12, 12, 0};
  for (int i = 0; i < 64; ++i) EXPECT_EQ(image.palette[i], i < 4 ? first[i] : 0) << i;
  // The hash covers the index bytes and not the palette.
  EXPECT_EQ(image.hash, zant::fnv1a(image.pixels.data(), image.pixels.size()));
  EXPECT_TRUE(image.built);
}

TEST(IconCanvas, OneFillOverEverythingIsOneBox) {
  IconCanvas canvas(16, 8);
  canvas.fill(everywhere, paints::kLetterX);
  const PromptIconImage image = canvas.toPromptImage();
  // Entry 0 stays reserved for transparent pixels even when none exist, so the first paint lands
  // in entry 1 and each byte holds two indices of 1.
  const uint8_t second[4] = {56, 138, 232, 255};
  for (int i = 4; i < 64; ++i) EXPECT_EQ(image.palette[i], i < 8 ? second[i - 4] : 0) << i;
  for (uint8_t b : image.pixels) EXPECT_EQ(b, 0x11);
}

TEST(IconCanvas, EdgesAreOnePixelOfLinearCoverageAndColoursStayUnpremultiplied) {
  IconCanvas canvas(4, 1);
  // A half plane ending at x = 2.25: pixel 1 (centre 1.5) wholly in, pixel 2
  // (centre 2.5) a quarter, pixel 3 out.
  canvas.fill([](Point p) { return p.x - 2.25f; }, paints::kInk);
  // Coverage falls from 1 at distance -0.5 to 0 at 0.5. Pixel 1 has distance 1.5 - 2.25 = -0.75
  // and is full, pixel 2 has 0.25 and gets a quarter, pixel 3 has 1.25 and gets nothing.
  EXPECT_EQ(canvas.coverage(1, 0), 1.0f);
  EXPECT_FLOAT_EQ(canvas.coverage(2, 0), 0.25f);
  EXPECT_EQ(canvas.coverage(3, 0), 0.0f);
  EXPECT_FLOAT_EQ(canvas.red(2, 0), 242.0f);  // a quarter of ink is still ink
  // A shadow over it at 0.55.
  canvas.fill(everywhere, paints::kShadow, kShadowOpacity);
  EXPECT_FLOAT_EQ(canvas.coverage(1, 0), 1.0f);
  // Ordinary "over" blending on an opaque pixel: 108.9 of the ink remains and 6.6 of the shadow is
  // added, giving 115.5.
  EXPECT_NEAR(canvas.red(1, 0), 242.0f * 0.45f + 12.0f * 0.55f, 1e-3f);
  // The quarter pixel keeps 0.1125 of its ink under 0.55 of shadow, 0.6625 together. Dividing the
  // weighted red, 33.825, by that gives about 51.06; without the division the colour would be too
  // dark.
  const float a = 0.25f * 0.45f + 0.55f;
  EXPECT_NEAR(canvas.coverage(2, 0), a, 1e-6f);
  EXPECT_NEAR(canvas.red(2, 0), (0.25f * 242.0f * 0.45f + 0.55f * 12.0f) / a, 1e-3f);
  EXPECT_FLOAT_EQ(canvas.coverage(3, 0), 0.55f);
  // An empty pixel has no colour of its own to mix in, so it takes the full 12 of the shadow and
  // only its coverage shows the 0.55.
  EXPECT_FLOAT_EQ(canvas.red(3, 0), 12.0f);
}

TEST(IconCanvas, AntiAliasedEdgesSplitIntoBoxesByAlpha) {
  IconCanvas canvas(32, 22);
  canvas.fill([](Point p) { return discDistance(p, {16, 11}, 8.3f); }, paints::kFace);
  const PromptIconImage image = canvas.toPromptImage();
  std::set<uint8_t> alphas;
  int entries = 0;
  for (int e = 1; e < 16; ++e) {
    const uint8_t* c = &image.palette[e * 4];
    // Alpha 0 marks an entry that no box filled.
    if (c[3] == 0) continue;
    ++entries;
    EXPECT_EQ(c[0], 86) << e;  // one paint: only the alpha differs
    EXPECT_EQ(c[1], 88) << e;
    EXPECT_EQ(c[2], 90) << e;
    alphas.insert(c[3]);
  }
  EXPECT_GT(entries, 2);
  // At least three alphas: the opaque inside and two or more steps along the edge, so the smooth
  // rim is not flattened to a single value.
  EXPECT_GT(alphas.size(), 2u);
  EXPECT_TRUE(alphas.count(255));
  // Inside is the opaque entry, outside entry 0.
  EXPECT_EQ(image.palette[indexAt(image, 32, 16, 11) * 4 + 3], 255);
  EXPECT_EQ(indexAt(image, 32, 0, 0), 0);
}

TEST(IconCanvas, AFewDistinctColoursGetEntriesOfTheirOwn) {
  IconCanvas canvas(4, 2);
  // Distances of -1 and 1 lie outside the half-pixel ramp, so each pixel is wholly in or wholly
  // out and no mixed colours arise.
  canvas.fill([](Point p) { return p.x < 2 ? -1.0f : 1.0f; }, paints::kLetterA);
  canvas.fill([](Point p) { return p.x >= 2 && p.y < 1 ? -1.0f : 1.0f; }, paints::kLetterB);
  canvas.fill([](Point p) { return p.x >= 2 && p.y >= 1 ? -1.0f : 1.0f; }, paints::kLetterY);
  const PromptIconImage image = canvas.toPromptImage();
  // Looks the colour up through the palette, so the test does not depend on which entry a colour
  // gets.
  const auto colourAt = [&](int x, int y) {
    const uint8_t* c = &image.palette[indexAt(image, 4, x, y) * 4];
    return std::vector<int>{c[0], c[1], c[2], c[3]};
  };
  EXPECT_EQ(colourAt(0, 0), (std::vector<int>{108, 196, 60, 255}));
  EXPECT_EQ(colourAt(1, 1), (std::vector<int>{108, 196, 60, 255}));
  EXPECT_EQ(colourAt(3, 0), (std::vector<int>{226, 62, 54, 255}));
  EXPECT_EQ(colourAt(2, 1), (std::vector<int>{240, 196, 44, 255}));
}

TEST(IconCanvas, TextIsACentredLineOfGlyphsOneAdvanceApart) {
  // "LB" at size 10, half-width 1.1: the advance rounds 9.87 to 10.
  IconCanvas text(48, 30);
  text.drawText("LB", 22.5f, 10.0f, 10.0f, 1.1f, paints::kInk);
  // A glyph is two thirds of the size wide, about 6.67 here.
  const float g = 10.0f * 0.6666667f;
  // The line is as wide as one advance plus the last glyph, 16.67, and half of it goes left of the
  // centre: 22.5 - 8.33 = 14.17.
  const float left = 22.5f - (10.0f + g) / 2.0f;
  IconCanvas glyphs(48, 30);
  fills::glyph(glyphs, 'L', left, 10.0f, 10.0f, 1.1f, paints::kInk);
  fills::glyph(glyphs, 'B', left + 10.0f, 10.0f, 10.0f, 1.1f, paints::kInk);
  // Both canvases go through the same fills at the same places, so the floats must be equal and
  // need no tolerance.
  EXPECT_EQ(coverageOf(text), coverageOf(glyphs));
  // The L's upright: the column at its left edge is covered down the glyph.
  EXPECT_GT(text.coverage(int(left), 12), 0.9f);
  // The stroke reaches 1.1 to the left of 14.17, to about 13.07. The centre of column 12 is at
  // 12.5, more than half a pixel away, so nothing is covered.
  EXPECT_EQ(text.coverage(int(left) - 2, 12), 0.0f);
}

TEST(IconCanvas, OnlyUpperCaseLettersDigitsMinusAndPlusHaveGlyphs) {
  int glyphs = 0;
  for (int c = 0; c < 128; ++c) glyphs += hasGlyph(char(c)) ? 1 : 0;
  // 26 letters, 10 digits, minus and plus.
  EXPECT_EQ(glyphs, 38);
  for (char c : std::string("AZ09-+")) EXPECT_TRUE(hasGlyph(c)) << c;
  IconCanvas canvas(32, 22);
  // Characters without a glyph are passed over without a mark, lower case included; nothing
  // converts them to upper case.
  canvas.drawText("q", 11, 10, 10, 1, paints::kInk);
  canvas.drawText("abc?", 11, 10, 10, 1, paints::kInk);
  EXPECT_TRUE(isEmpty(canvas));
  // A distance far outside any canvas, so a fill with it covers nothing. A polyline of one point
  // has no leg and gives the same value.
  EXPECT_EQ(glyphDistance({5, 5}, 'a', 0, 5, 10, 1), 1e9f);
  const Point one[] = {{5, 5}};
  EXPECT_EQ(polylineDistance({5, 5}, one, 1, 1), 1e9f);
}

TEST(IconCanvas, TheShapesDistances) {
  struct Case {
    const char* name;
    float got, want;
  };
  const Point pts[] = {{0, 0}, {10, 0}, {10, 10}};
  // Box corner: half sizes 4 and 2 with radius 1 put the arc's centre at (3, 1), which is sqrt(2)
  // from (4, 2), less the radius. Capsule past the end: the nearest point is (10, 0), 5 away, less
  // 1. Ring centre: 5 from the line, less its half-width of 0.6, gives 4.4. Inside the box the
  // nearer side counts, hence -2 and not -4.
  const Case cases[] = {
      {"disc centre", discDistance({3, 4}, {3, 4}, 2), -2},
      {"disc outside", discDistance({6, 8}, {0, 0}, 4), 6},
      {"ring on it", ringDistance({5, 0}, {0, 0}, 5, 0.6f), -0.6f},
      {"ring centre", ringDistance({0, 0}, {0, 0}, 5, 0.6f), 4.4f},
      {"box inside", roundedBoxDistance({0, 0}, {0, 0}, 4, 2, 1), -2},
      {"box side", roundedBoxDistance({6, 0}, {0, 0}, 4, 2, 1), 2},
      {"box corner", roundedBoxDistance({4, 2}, {0, 0}, 4, 2, 1), std::sqrt(2.0f) - 1},
      {"outline on the edge", boxOutlineDistance({4, 0}, {0, 0}, 4, 2, 1, 0.5f), -0.5f},
      {"capsule middle", capsuleDistance({5, 3}, {0, 0}, {10, 0}, 1), 2},
      {"capsule past the end", capsuleDistance({13, 4}, {0, 0}, {10, 0}, 1), 4},
      {"capsule of one point", capsuleDistance({3, 4}, {0, 0}, {0, 0}, 1), 4},
      {"polyline second leg", polylineDistance({12, 5}, pts, 3, 0.5f), 1.5f},
      {"glyph I upright", glyphDistance({2, 3}, 'I', 0, 3, 6, 0.5f), -0.5f},
      {"mouse face", mouseFaceDistance({11, 10.5f}, {11, 10.5f}), -5.3f},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.got, c.want, 1e-5f) << c.name;
}

// --- The icons ----------------------------------------------------------------

std::string& labelText() {
  // Kept outside testLabel because a plain function pointer cannot carry the text along. The
  // pointer that testLabel returns holds only until the label is next assigned.
  static std::string label;
  return label;
}
// Every button is bound to the same key, with the label the test sets.
const char* testLabel(uint16_t) { return labelText().c_str(); }

class PromptIcons : public ::testing::Test {
 public:
  void SetUp() override { skorvanhel2::testing::setPromptInputs({nullptr, nullptr, &testLabel}); }
  // Default inputs replace the hook, so icons drawn by other tests no longer get this label.
  void TearDown() override { skorvanhel2::testing::setPromptInputs({}); }

  static const PromptTexture& row(const char* name) {
    for (const PromptTexture& t : promptTextures())
      if (std::string(t.name) == name) return t;
    // A misspelt name ends the test here instead of letting it draw some other icon.
    throw std::runtime_error(name);
  }
  static IconCanvas draw(const char* name, int style, const char* label) {
    // Set before drawing, because the hook reads it while drawPromptIcon runs.
    labelText() = label;
    const PromptTexture& t = row(name);
    IconCanvas c(int(t.width), int(t.height));
    drawPromptIcon(c, t, style);
    return c;
  }
  static bool isInk(const IconCanvas& c, int x, int y) {
    // Green is tested as well as red because the yellow letter paint has 240 red but only 196
    // green, and must not pass for ink.
    return c.coverage(x, y) > 0.99f && c.red(x, y) > 200.0f && c.green(x, y) > 200.0f;
  }
  static bool isFace(const IconCanvas& c, int x, int y) {
    // Asks for nearly full coverage and the face paint's 86 in red, so blended edge pixels fail.
    return c.coverage(x, y) > 0.99f && std::fabs(c.red(x, y) - 86.0f) < 1.0f;
  }
  static bool isBody(const IconCanvas& c, int x, int y) {
    return c.coverage(x, y) > 0.99f && std::fabs(c.red(x, y) - 20.0f) < 1.0f;
  }
};

TEST_F(PromptIcons, KeyboardCapsShowTheBoundKey) {
  // The wide cap reaches column 21, the small one does not.
  const IconCanvas space = draw("cross", kPromptKeyboard, "SPC");
  EXPECT_GT(space.coverage(21, 10), 0.99f);
  EXPECT_TRUE(isInk(space, 11, 12));   // the bracket's floor, 3 below the face centre
  EXPECT_TRUE(isInk(space, 5, 11));    // its left upright
  EXPECT_TRUE(isFace(space, 11, 7));   // nothing above it
  EXPECT_TRUE(isFace(space, 16, 7));

  const IconCanvas enter = draw("cross", kPromptKeyboard, "ENT");
  EXPECT_GT(enter.coverage(21, 10), 0.99f);
  EXPECT_TRUE(isInk(enter, 16, 7));    // the return arrow's upright at x + 5
  EXPECT_TRUE(isInk(enter, 11, 10));   // its foot at y + 1
  EXPECT_TRUE(isFace(enter, 11, 12));

  // An empty label gives the small cap with a minus on it; the last check compares its coverage
  // with that of the label "-".
  const IconCanvas none = draw("cross", kPromptKeyboard, "");
  EXPECT_EQ(none.coverage(21, 10), 0.0f);  // the small cap
  EXPECT_TRUE(isBody(none, 19, 10));
  EXPECT_TRUE(isInk(none, 11, 9));   // the minus across the face centre
  EXPECT_TRUE(isFace(none, 11, 5));
  EXPECT_EQ(coverageOf(none), coverageOf(draw("cross", kPromptKeyboard, "-")));
}

TEST_F(PromptIcons, AShoulderKeyDrawsTheCapMovedElevenColumns) {
  const IconCanvas q = draw("l1", kPromptKeyboard, "Q");
  for (int y = 0; y < 30; ++y) EXPECT_EQ(q.coverage(11, y), 0.0f) << y;
  // Only the shadow lies on this column, over nothing, so the coverage is exactly the shadow's
  // opacity.
  EXPECT_NEAR(q.coverage(12, 10), kShadowOpacity, 1e-6f);  // the cap's shadow
  EXPECT_TRUE(isBody(q, 13, 10));                          // the small cap begins at 2 + 11
  // The small cap shows its body at column 19 in the test above, and 19 + 11 = 30.
  EXPECT_TRUE(isBody(q, 30, 10));
  EXPECT_EQ(q.coverage(33, 10), 0.0f);
  EXPECT_TRUE(isInk(q, 18, 10));  // the Q's left side
  // Nothing of the cap reaches row 22 or below, although the texture goes on to row 29 at least.
  for (int y = 22; y < 30; ++y) EXPECT_EQ(q.coverage(25, y), 0.0f) << y;
}

TEST_F(PromptIcons, DirectionKeysShowAnArrowOrTheirLetter) {
  const IconCanvas up = draw("up", kPromptKeyboard, "UP");
  EXPECT_TRUE(isInk(up, 4, 2));  // the arrow's shaft near its tip
  EXPECT_TRUE(up.coverage(1, 6) > 0.99f && std::fabs(up.red(1, 6) - 206.0f) < 1.0f);  // lit
  EXPECT_EQ(coverageOf(up), coverageOf(draw("up", kPromptKeyboard, "")));  // any label not one letter
  const IconCanvas letter = draw("up", kPromptKeyboard, "W");
  EXPECT_NE(coverageOf(letter), coverageOf(up));
  EXPECT_EQ(coverageOf(letter), coverageOf(draw("up", kPromptKeyboard, "KW")));  // "K" is dropped
  // The whole pad: four unlit keys, each with its own arrow.
  const IconCanvas pad = draw("directions", kPromptKeyboard, "UP");
  EXPECT_TRUE(isFace(pad, 12, 8) || isInk(pad, 12, 8));
  EXPECT_TRUE(isFace(pad, 3, 12));
  EXPECT_EQ(pad.coverage(46, 2), 0.0f);
}

// The pixels of a face button's face that are not face: its letter.
std::vector<bool> letterOf(const IconCanvas& c) {
  std::vector<bool> mask;
  for (int y = 0; y < c.height(); ++y)
    for (int x = 0; x < c.width(); ++x) {
      // Measures from the pixel's centre to the face's centre at (11, 10.5).
      const float dx = float(x) + 0.5f - 11.0f, dy = float(y) + 0.5f - 10.5f;
      // Pixels farther out than 7.5 are left out at the same places in each icon, so masks of
      // equally large icons have the same length and line up.
      if (dx * dx + dy * dy > 7.5f * 7.5f) continue;
      // Sums the differences from the face paint in red and green, and more than 3 counts as
      // letter. The green A gives 22 + 108 = 130. Since no paint is named, an ink letter and a
      // coloured one of the same shape give the same mask.
      mask.push_back(std::fabs(c.red(x, y) - 86.0f) + std::fabs(c.green(x, y) - 88.0f) > 3.0f);
    }
  return mask;
}

TEST_F(PromptIcons, SwitchAndXboxLettersTradePlaces) {
  // Switch circle "A" is drawn as Xbox cross "A", Switch cross "B" as Xbox
  // circle "B"; the Xbox letters in their own colours, Switch's in ink.
  const IconCanvas switchCircle = draw("circle", kPromptSwitch, "");
  const IconCanvas xboxCross = draw("cross", kPromptXbox, "");
  EXPECT_EQ(letterOf(switchCircle), letterOf(xboxCross));
  EXPECT_EQ(letterOf(draw("cross", kPromptSwitch, "")), letterOf(draw("circle", kPromptXbox, "")));
  EXPECT_NE(letterOf(switchCircle), letterOf(draw("cross", kPromptSwitch, "")));
  EXPECT_TRUE(isInk(switchCircle, 10, 6));  // the "A"'s apex
  // The letter paint's own 108 and 196, at the very pixel that is ink on the Switch icon.
  EXPECT_NEAR(xboxCross.green(10, 6), 196.0f, 1.0f);
  EXPECT_NEAR(xboxCross.red(10, 6), 108.0f, 1.0f);
}

// Checks only that each picture can be written. The files stay in the build folder, for a person
// to look at.
TEST_F(PromptIcons, EveryIconIsWrittenForReview) {
  const std::filesystem::path dir = std::filesystem::path(ZANT_BUILD_DIR) / "prompt_icons";
  std::filesystem::create_directories(dir);
  // buildPromptIcon is called without the draw helper, so the label has to be set here.
  labelText() = "Q";
  for (const PromptTexture& t : promptTextures())
    for (int style = 1; style <= 3; ++style) {
      const PromptIconImage image = buildPromptIcon(t, style);
      // Eight times the size, over grey, for the eye.
      constexpr uint32_t kScale = 8;
      const uint32_t w = t.width * kScale, h = t.height * kScale;
      std::vector<uint8_t> rgba;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          // Each icon pixel becomes a block of 8 by 8. With a width of 32, output pixel (17, 9)
          // comes from column 2 of row 1, which is number 34.
          const uint32_t i = (y / kScale) * t.width + x / kScale;
          const uint8_t* c = &image.palette[((image.pixels[i / 2] >> (i % 2 == 0 ? 0 : 4)) & 0xF) * 4];
          // Blends the entry over a grey of 128 by its alpha: the transparent entry 0 comes out as
          // 128, an opaque one as its own colour. That makes the picture opaque, so its alpha is
          // written as 255.
          for (int ch = 0; ch < 3; ++ch) rgba.push_back(uint8_t((c[ch] * c[3] + 128 * (255 - c[3])) / 255));
          rgba.push_back(255);
        }
      const std::string file = (dir / (std::string(t.name) + "_" + std::to_string(style) + ".png")).string();
      EXPECT_TRUE(zant::platform::writePng(file, rgba.data(), size_t(w) * 4, int(w), int(h)));
    }
}

}  // namespace

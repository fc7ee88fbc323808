// The overlay's card, read-out, toast and text helpers, drawn in a headless
// ImGui context and read back from the foreground draw list.

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <string>

#include "shell/achievement_popups.h"
#include "shell/overlay_look.h"
#include "shell/overlay_text.h"
#include "shell/ui_font.h"
#include "tests/support/headless_imgui.h"

namespace {

using zant::achievements::AchievementPopup;
using zant::overlay::colour;
using zant::test::Bounds;
using zant::test::HeadlessImGui;
namespace card = zant::overlay::card;

// The display size at which one layout unit is one pixel in these tests, since the scale passed
// along is 1 unless a test says otherwise.
constexpr float kW = 1280.0f;
constexpr float kH = 720.0f;
// U+2026 takes three bytes in UTF-8, which is why the tests below strip or compare the last three
// bytes of a cut text.
constexpr const char* kEllipsis = "\xE2\x80\xA6";

// Slide runs from 0, out of sight, to 1, at rest. Points and description are empty by default, so
// the quiet colour they share appears only when a test asks for one of them.
AchievementPopup popup(float slide, int points = 0, std::string title = "First Blood", std::string description = "") {
  AchievementPopup p;
  p.title = std::move(title);
  p.description = std::move(description);
  p.points = points;
  p.slide = slide;
  return p;
}

// Draws one whole frame. The vertices stay in `gui` afterwards and are found again by their exact
// colour, so a check has to compute the colour with the same alpha as the card.
void drawCard(HeadlessImGui& gui, const AchievementPopup& p, float s = 1.0f) {
  gui.frame([&] {
    zant::achievements::drawPopupCard(ImGui::GetForegroundDrawList(), ImGui::GetFont(), ImGui::GetIO().DisplaySize, s,
                                      p);
  });
}

// Glyph quads drawn in a colour (spaces draw none).
int glyphs(const HeadlessImGui& gui, ImU32 c) { return gui.countOf(c) / 4; }

TEST(PopupCard, SlidesInFromBeyondTheRightEdgeAndIsOpaqueFromSevenTenths) {
  HeadlessImGui gui({kW, kH});
  // At rest the card is 392 wide and 26 from the right edge, so on a display 1280 wide it spans
  // 862 to 1254.
  const ImU32 opaqueFill = colour(card::fill, 0.94f);

  drawCard(gui, popup(1.0f));
  Bounds b = gui.boundsOf(opaqueFill);
  ASSERT_GT(b.count, 0);
  EXPECT_NEAR(b.x1, kW - 26.0f, 0.6f);
  EXPECT_NEAR(b.x0, kW - 26.0f - 392.0f, 0.6f);
  EXPECT_NEAR(b.y0, 34.0f, 0.6f);
  EXPECT_GT(gui.countOf(colour(card::title)), 0);

  // Fully opaque from 1/1.4 on while it still moves.
  drawCard(gui, popup(1.0f / 1.4f + 1e-4f));
  // Opacity is the slide times 1.4, at most 1, and so is full from about 0.714 on; the small
  // addition keeps rounding from falling short of it. The position still lags by more than 100
  // pixels, which shows that fading ends before moving does.
  b = gui.boundsOf(opaqueFill);
  ASSERT_GT(b.count, 0);
  EXPECT_GT(b.x0, kW - 26.0f - 392.0f + 100.0f);
  EXPECT_GT(gui.countOf(colour(card::title)), 0);

  // Half-way in opacity the texts carry alpha 255 x 0.7 (integer part).
  drawCard(gui, popup(0.5f));
  EXPECT_GT(gui.countOf(colour(card::title, 0.7f)), 0);
  // No vertex may keep the full title colour, or part of the text would not fade with the rest.
  EXPECT_EQ(gui.countOf(colour(card::title)), 0);

  // Nearly hidden, the whole card (shadow included) lies beyond the right edge.
  drawCard(gui, popup(0.01f));
  // Without vertices the loop below would pass without checking anything.
  ASSERT_FALSE(gui.vertices.empty());
  for (const ImDrawVert& v : gui.vertices) EXPECT_GT(v.pos.x, kW - 6.0f);
  // The slide of 0.01 gives an opacity of 0.014, which multiplies the fill's own 0.94.
  EXPECT_GT(gui.boundsOf(colour(card::fill, 0.94f * 0.014f)).x0, kW);

  // At slide 0 everything is transparent: ImGui drops it all.
  drawCard(gui, popup(0.0f));
  for (const ImDrawVert& v : gui.vertices) EXPECT_EQ(v.col >> IM_COL32_A_SHIFT, 0u);
}

// At scale 3 the margin of 26 becomes 78, the width of 392 becomes 1176 and the top at 34 becomes
// 102.
TEST(PopupCard, LengthsFollowTheScale) {
  HeadlessImGui gui({3840.0f, 2160.0f});
  drawCard(gui, popup(1.0f), 3.0f);
  const Bounds b = gui.boundsOf(colour(card::fill, 0.94f));
  EXPECT_NEAR(b.x1, 3840.0f - 78.0f, 0.6f);
  EXPECT_NEAR(b.width(), 3.0f * 392.0f, 1.2f);
  EXPECT_NEAR(b.y0, 102.0f, 0.6f);
}

TEST(PopupCard, PointsTextFollowsTheCount) {
  struct Case {
    int points;
    int glyphs;  // "1 POINT": 6 letters; "5 POINTS": 7; none at 0 or below
  };
  // Spaces add no quads, so "12 POINTS" counts 2 digits and 6 letters, 8 in all. Zero and negative
  // counts draw no text.
  for (const Case c : {Case{1, 6}, Case{5, 7}, Case{12, 8}, Case{0, 0}, Case{-4, 0}}) {
    SCOPED_TRACE(c.points);
    HeadlessImGui gui({kW, kH});
    drawCard(gui, popup(1.0f, c.points));
    // The description is drawn in the same quiet colour. It is empty here, so the count is that of
    // the points text alone.
    EXPECT_EQ(glyphs(gui, colour(card::quiet)), c.glyphs);
    if (c.glyphs) {
      EXPECT_NEAR(gui.boundsOf(colour(card::quiet)).x1, kW - 26.0f - 14.0f - 1.1f, 3.0f);
    }
  }
}

TEST(PopupCard, LongHeaderShrinksToNoLessThanSeventyTwoHundredthsAndStaysOnItsLine) {
  HeadlessImGui gui({kW, kH});
  AchievementPopup p = popup(1.0f);
  // The casual card draws its header in an accent colour of its own, by which the header is found
  // below.
  p.casual = true;
  const ImU32 accent = colour(card::casualAccent);
  // At s = 2, so the half-pixel rules of text placement stay small beside the
  // shift looked for.
  const float column = kW - 2.0f * (26.0f + 392.0f - 94.0f);  // the text column's left edge

  // First the header at its full size, with no points beside it, as the measure for the shrunken
  // one.
  drawCard(gui, p, 2.0f);
  const Bounds full = gui.boundsOf(accent, column - 1.0f);
  p.points = 1234567890;  // a points text that leaves the header almost no room
  drawCard(gui, p, 2.0f);
  const Bounds small = gui.boundsOf(accent, column - 1.0f);
  ASSERT_GT(full.count, 0);
  // An equal number of vertices means that the header was made smaller but lost no letter.
  ASSERT_EQ(small.count, full.count);
  EXPECT_NEAR(small.height() / full.height(), 0.72f, 0.02f);
  EXPECT_NEAR(small.width() / full.width(), 0.72f, 0.02f);
  // Centred on its line: the line's top, found from the glyphs' offsets in
  // the font, moves down by half the height it loses.
  const ImFont* font = ImGui::GetFont();
  // The vertices give the top of the ink, not of the line. The smallest Y0 among the header's
  // letters is the gap between the two, in units of the font's own size, so it is scaled by 23
  // over FontSize, 23 being the header's height at this scale.
  float topOffset = 1e30f;
  for (const char ch : std::string("ACHIEVEMENT UNLOCKED, CASUAL")) {
    if (ch != ' ') topOffset = std::min(topOffset, font->FindGlyph(static_cast<ImWchar>(ch))->Y0);
  }
  const float k = small.height() / full.height();
  const float lineTopFull = full.y0 - 23.0f * topOffset / font->FontSize;
  const float lineTopSmall = small.y0 - k * 23.0f * topOffset / font->FontSize;
  // At 0.72 the line is about 16.6 high instead of 23, so its top has to come down by about 3.2
  // for the centre to stay in place.
  EXPECT_NEAR(lineTopSmall + k * 23.0f / 2.0f, lineTopFull + 23.0f / 2.0f, 1.0f);
  EXPECT_NEAR(small.x0, full.x0, 1.0f);
}

TEST(PopupCard, TitleAndDescriptionAreCutToTwoLines) {
  HeadlessImGui gui({kW, kH});
  const ImFont* font = ImGui::GetFont();
  const std::string title = "Seven gates of the drowned citadel opened in one night without a single rest";
  const float line = font->CalcTextSizeA(18.0f, FLT_MAX, 0.0f, "A").y;
  // Makes sure the title really needs more than two lines at this width; otherwise nothing would
  // be cut and the checks below would prove nothing.
  ASSERT_GT(font->CalcTextSizeA(18.0f, FLT_MAX, 286.0f, title.c_str()).y, 2.5f * line);

  const std::string cut = zant::overlay::fitTextLines(font, 18.0f, title, 286.0f, 2);
  ASSERT_GE(cut.size(), 3u);
  EXPECT_EQ(cut.substr(cut.size() - 3), kEllipsis);
  // Apart from the ellipsis the result has to be the unchanged beginning of the title.
  EXPECT_EQ(title.compare(0, cut.size() - 3, cut, 0, cut.size() - 3), 0) << cut;
  // The byte before the ellipsis: blanks at the cut are removed, so the dots follow a letter
  // directly.
  EXPECT_NE(cut[cut.size() - 4], ' ');
  EXPECT_NEAR(font->CalcTextSizeA(18.0f, FLT_MAX, 286.0f, cut.c_str()).y, 2.0f * line, 0.5f);

  // One long word is cut inside it.
  const std::string word(80, 'W');
  const std::string cutWord = zant::overlay::fitTextLines(font, 14.0f, word, 286.0f, 2);
  ASSERT_GT(cutWord.size(), 3u);
  EXPECT_LT(cutWord.size(), word.size());
  // With no blank to break at, the cut falls between letters, and what is left is still made of W
  // alone.
  EXPECT_EQ(cutWord.substr(0, cutWord.size() - 3), std::string(cutWord.size() - 3, 'W'));
  EXPECT_EQ(cutWord.substr(cutWord.size() - 3), kEllipsis);

  // What fits, and a zero line count, come back whole.
  EXPECT_EQ(zant::overlay::fitTextLines(font, 18.0f, "Short", 286.0f, 2), "Short");
  // A line count of 0 means no limit, so even the long title is returned uncut.
  EXPECT_EQ(zant::overlay::fitTextLines(font, 18.0f, title, 286.0f, 0), title);

  // The drawn title is the cut one: two lines high.
  drawCard(gui, popup(1.0f, 0, title, word));
  const Bounds drawn = gui.boundsOf(colour(card::title));
  // Bounds cover the ink, which is a little less than the lines' full height, hence a range
  // between one and two lines instead of an exact value.
  EXPECT_LT(drawn.height(), 2.0f * line + 0.5f);
  EXPECT_GT(drawn.height(), 1.0f * line);
  EXPECT_GT(gui.countOf(colour(card::quiet)), 0);
}

TEST(PopupCard, CardGrowsWithItsTextsAndKeepsTheIconHeightAtLeast) {
  HeadlessImGui gui({kW, kH});
  drawCard(gui, popup(1.0f));
  const float plain = gui.boundsOf(colour(card::fill, 0.94f)).height();
  // With a short title the icon sets the height: 64 plus 14 above and 14 below makes 92.
  EXPECT_NEAR(plain, 64.0f + 28.0f, 1.2f);
  drawCard(gui, popup(1.0f, 0, std::string(200, 'x') + " y", std::string(200, 'z') + " q"));
  EXPECT_GT(gui.boundsOf(colour(card::fill, 0.94f)).height(), plain + 10.0f);
}

// Stands in for the real source. Asking for the current popup is what moves its clock on, so
// `calls` counts the steps, including those that find nothing pending.
class ScriptedPopups : public zant::achievements::PopupSource {
 public:
  bool popupPending() override { return pending; }
  bool currentPopup(AchievementPopup& p) override {
    ++calls;
    if (!pending) return false;
    p = shown;
    return true;
  }
  bool pending = true;
  int calls = 0;
  AchievementPopup shown = popup(1.0f, 10);
};

TEST(PopupCard, DrawPopupsAdvancesTheClockEvenWhenTheDisplayIsTooSmall) {
  ScriptedPopups source;
  // Binding keeps a pointer to a local, so it has to be undone before the test returns.
  zant::achievements::bindPopupSource(&source);
  {
    // A display 60 high has no room for the card. Nothing is drawn, yet the source must still be
    // asked once, or the popup would wait for ever instead of running out. The block ends this
    // ImGui context before the next one starts.
    HeadlessImGui gui({kW, 60.0f});
    gui.frame([] { zant::achievements::drawPopups(); });
    EXPECT_EQ(source.calls, 1);
    EXPECT_TRUE(gui.vertices.empty());
  }
  {
    HeadlessImGui gui({kW, kH});
    gui.frame([] { zant::achievements::drawPopups(); });
    // One more call for one more frame: drawing must not ask twice, as that would run the popup at
    // double speed.
    EXPECT_EQ(source.calls, 2);
    EXPECT_GT(gui.countOf(colour(card::title)), 0);
    source.pending = false;
    gui.frame([] { zant::achievements::drawPopups(); });
    EXPECT_TRUE(gui.vertices.empty());
  }
  zant::achievements::bindPopupSource(nullptr);
  EXPECT_FALSE(zant::achievements::popupPending());
}

TEST(OverlayText, FitTextSizeShrinksDownToSeventyTwoHundredths) {
  HeadlessImGui gui({kW, kH});
  // Fitting only measures text, so the canvas needs a font but no draw list.
  const zant::overlay::OverlayCanvas canvas{nullptr, ImGui::GetFont()};
  const std::string text = "Controls: arrows move, Enter picks";
  const float w = canvas.font->CalcTextSizeA(16.0f, FLT_MAX, 0.0f, text.c_str()).x;
  EXPECT_EQ(zant::overlay::fitTextSize(canvas, 16.0f, text, w + 1.0f), 16.0f);
  // A text exactly as wide as the room counts as fitting.
  EXPECT_EQ(zant::overlay::fitTextSize(canvas, 16.0f, text, w), 16.0f);
  EXPECT_FLOAT_EQ(zant::overlay::fitTextSize(canvas, 16.0f, text, 0.9f * w), 16.0f * 0.9f);
  // Half the room would need size 8, but shrinking stops at 0.72 of 16, which is 11.52. The text
  // is then wider than its room.
  EXPECT_FLOAT_EQ(zant::overlay::fitTextSize(canvas, 16.0f, text, 0.5f * w), 16.0f * 0.72f);
  EXPECT_EQ(zant::overlay::fitTextSize(canvas, 16.0f, "", 10.0f), 16.0f);
}

TEST(OverlayText, SpacedTextAdvancesByEachCharacterPlusTheSpacing) {
  HeadlessImGui gui({kW, kH});
  const ImFont* font = ImGui::GetFont();
  const auto width = [&](const char* t) { return font->CalcTextSizeA(13.0f, FLT_MAX, 0.0f, t).x; };
  // The spacing follows the last character too, so two characters bring 10, not 5.
  EXPECT_FLOAT_EQ(zant::overlay::spacedTextWidth(font, 13.0f, "AB", 5.0f), width("A") + width("B") + 10.0f);
  // "é" is one character of two bytes: one spacing.
  EXPECT_FLOAT_EQ(zant::overlay::spacedTextWidth(font, 13.0f, "\xC3\xA9", 5.0f), width("\xC3\xA9") + 5.0f);
  EXPECT_EQ(zant::overlay::spacedTextWidth(font, 13.0f, "", 5.0f), 0.0f);

  const ImU32 white = IM_COL32(255, 255, 255, 255);
  float plainB = 0.0f, spacedB = 0.0f;
  // Draws the same text without and with spacing. Everything but the spacing cancels out in the
  // difference of the two positions of B.
  for (const float spacing : {0.0f, 5.0f}) {
    gui.frame([&] {
      zant::overlay::drawSpacedText(ImGui::GetForegroundDrawList(), font, 13.0f, ImVec2(100, 100), white, "AB",
                                    spacing);
    });
    // Two letters make two quads of four vertices. This also guards the access to vertex 4 below.
    ASSERT_EQ(gui.countOf(white), 8);
    (spacing == 0.0f ? plainB : spacedB) = gui.vertices[4].pos.x;  // the B quad's first corner
  }
  EXPECT_FLOAT_EQ(spacedB - plainB, 5.0f);
}

TEST(OverlayText, ReadoutBoxKeepsItsSizeAsTheDigitsChange) {
  HeadlessImGui gui({kW, kH});
  const ImU32 box = colour(zant::overlay::readout::box);
  std::vector<Bounds> boxes;
  // Texts with one, two and three digits. The box is measured from a fixed reference text, so it
  // does not jitter as the numbers change.
  for (const char* text : {"9 fps   100% speed", "60 fps   99% speed", "144 fps   7% speed"}) {
    gui.frame([&] { zant::overlay::drawPerfOverlay(zant::overlay::frameCanvas(), text, 1.0f); });
    boxes.push_back(gui.boundsOf(box));
    EXPECT_GT(gui.countOf(colour(zant::overlay::readout::text)), 0);
  }
  for (const Bounds& b : boxes) {
    EXPECT_NEAR(b.x0, 6.0f, 0.6f);
    EXPECT_NEAR(b.y0, 8.0f, 0.6f);
    EXPECT_FLOAT_EQ(b.x1, boxes[0].x1);
    EXPECT_FLOAT_EQ(b.y1, boxes[0].y1);
  }
  // A text wider than the reference widens it.
  gui.frame([&] { zant::overlay::drawPerfOverlay(zant::overlay::frameCanvas(), "10000 fps   10000% speed", 1.0f); });
  // The left edge stays put, so the extra width shows on the right.
  EXPECT_GT(gui.boundsOf(box).x1, boxes[0].x1 + 10.0f);
}

// The box keeps 12 from the left edge and 16 from the bottom. Its own alpha and the text's are
// both multiplied by the one passed in.
TEST(OverlayText, ToastSitsInTheBottomLeftCornerFadedByItsAlpha) {
  HeadlessImGui gui({kW, kH});
  gui.frame([&] {
    zant::overlay::drawToast(zant::overlay::frameCanvas(), "Menu: F2", 0.5f, ImVec2(kW, kH), 1.0f);
  });
  const Bounds box = gui.boundsOf(colour(zant::overlay::toast::box, 0.5f));
  ASSERT_GT(box.count, 0);
  EXPECT_NEAR(box.x0, 12.0f, 0.6f);
  EXPECT_NEAR(box.y1, kH - 16.0f, 0.6f);
  EXPECT_GT(gui.countOf(colour(zant::overlay::toast::text, 0.5f)), 0);
  gui.frame([&] {
    zant::overlay::drawToast(zant::overlay::frameCanvas(), "Menu: F2", 2.0f, ImVec2(kW, kH), 1.0f);
  });
  // An alpha of 2 is limited to 1, so the text appears in its plain colour.
  EXPECT_GT(gui.countOf(colour(zant::overlay::toast::text)), 0);
}

TEST(UiFont, CoverageTestsOnlyCodePointsFromHexEightyToFFFF) {
  HeadlessImGui gui({kW, kH});
  const ImFont* font = ImGui::GetFont();  // ImGui's default: Latin-1 only
  struct Case {
    const char* text;
    bool covered;
  };
  // One character missing from the font is enough to fail the whole text, as in "ok" followed by a
  // Cyrillic letter. Code points below 80 hex are taken as covered, and so is a lone lead byte D0,
  // whose low five bits give 10 hex.
  for (const Case c : {Case{"Settings", true}, Case{"Caf\xC3\xA9", true},
                       Case{"\xD0\x9D\xD0\xB0\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9\xD0\xBA\xD0\xB8", false},
                       Case{"Ab\xE2\x80\xA6", false}, Case{"\xF0\x9F\x98\x80", true},  // above FFFF: not tested
                       Case{"\xD0", true},          // lead byte alone: code point 0x10
                       Case{"ok\xD0\x9F", false}, Case{"", true}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zant::overlay::fontCoversText(font, c.text), c.covered);
  }
}

TEST(UiFont, GlyphRangesHoldLatinOneTheEllipsisAndEveryTextsLetters) {
  const auto ranges = zant::overlay::uiGlyphRanges({"\xD0\x9D\xD0\xB0", "x"});
  // Ranges are pairs of first and last code point, both included, and the list ends with a 0,
  // which the loop bound leaves out.
  const auto holds = [&](unsigned cp) {
    for (size_t i = 0; i + 1 < ranges.size(); i += 2)
      if (ranges[i] && cp >= ranges[i] && cp <= ranges[i + 1]) return true;
    return false;
  };
  EXPECT_EQ(ranges.back(), 0);
  for (unsigned cp : {0x20u, 0x41u, 0xE9u, 0xFFu, 0x2026u, 0x41Du, 0x430u}) EXPECT_TRUE(holds(cp)) << cp;
  // The direct neighbours of what is covered. They show that letters are added one by one and not
  // as whole alphabets: 41D is there, 41E is not.
  for (unsigned cp : {0x1Fu, 0x100u, 0x41Eu, 0x2027u}) EXPECT_FALSE(holds(cp)) << cp;
}

// The file found is remembered for the whole process, so it is forgotten before and after each
// test. Otherwise a test would see the font of the one before it instead of its own variable.
class UiFontFile : public ::testing::Test {
 protected:
  void SetUp() override { zant::overlay::forgetUiFontFile(); }
  void TearDown() override {
    unsetenv("ZANT_UI_FONT");
    zant::overlay::forgetUiFontFile();
  }
};

TEST_F(UiFontFile, GivenFileIsUsedAsItIsAndNothingElseIsTried) {
  setenv("ZANT_UI_FONT", "/no/such/font.ttf", 1);
  // The path comes back although there is no such file: a given path is not checked here, and no
  // other font is searched for in its place.
  EXPECT_EQ(zant::overlay::findUiFontFile(), "/no/such/font.ttf");
  {
    HeadlessImGui gui({kW, kH}, true);
    EXPECT_EQ(zant::overlay::uiFont(), nullptr);
    // Without a font of its own the overlay falls back to ImGui's, so text can still be drawn.
    EXPECT_EQ(zant::overlay::overlayFont(), ImGui::GetFont());
  }
  // A file that is not a font: nothing loaded, the atlas still builds.
  zant::overlay::forgetUiFontFile();
  setenv("ZANT_UI_FONT", ZANT_SOURCE_DIR "/tests/data/README.md", 1);
  HeadlessImGui other({kW, kH}, true);
  EXPECT_EQ(zant::overlay::uiFont(), nullptr);
  EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
}

TEST_F(UiFontFile, WithoutTheVariableFontconfigOrDejaVuGivesAFile) {
  unsetenv("ZANT_UI_FONT");
  const std::string found = zant::overlay::findUiFontFile();
  ASSERT_FALSE(found.empty());
  EXPECT_NE(zant::overlay::fontconfigMatch("sans-serif", "ru"), "");
  // An empty language is treated as English. These checks need fontconfig and a sans-serif font on
  // the machine that runs them.
  EXPECT_EQ(zant::overlay::fontconfigMatch("sans-serif", ""), zant::overlay::fontconfigMatch("sans-serif", "en"));
}

TEST_F(UiFontFile, FontIsBakedAtTwentySevenUnitsAndAgainWhenTheScaleChanges) {
  setenv("ZANT_UI_FONT", ZANT_SOURCE_DIR "/tests/data/fonts/DejaVuSans.ttf", 1);
  {
  HeadlessImGui gui({kW, kH}, true);
  ImFont* font = zant::overlay::uiFont();
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(zant::overlay::overlayFont(), font);
  EXPECT_FLOAT_EQ(font->FontSize, 27.0f);
  EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr);
  // The font was baked at scale 1 when the context was set up, so asking for the same scale again
  // does nothing and reports no change.
  EXPECT_FALSE(zant::overlay::rebakeUiFont(1.0f));
  EXPECT_TRUE(zant::overlay::rebakeUiFont(2.0f));
  // Rebaking leaves the atlas to be built again. The size and the glyphs are checked after that,
  // through the same font pointer, which stays valid.
  gui.build();
  EXPECT_FLOAT_EQ(font->FontSize, 54.0f);
  EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
  EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr);
  // The new scale has been remembered, so a second request for it does not bake again.
  EXPECT_FALSE(zant::overlay::rebakeUiFont(2.0f));
  // The default font keeps its own size and the atlas draws a frame.
  EXPECT_FLOAT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, 13.0f);
  gui.frame([] { zant::overlay::drawPerfOverlay(zant::overlay::frameCanvas(), "60 fps   100% speed", 2.0f); });
  EXPECT_GT(gui.countOf(colour(zant::overlay::readout::text)), 0);

  }
  // A new context (the overlay set up again) gets the font again from the
  // bytes read once.
  HeadlessImGui again({kW, kH}, true);
  EXPECT_NE(zant::overlay::uiFont(), nullptr);
}

}  // namespace

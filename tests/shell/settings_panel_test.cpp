// The settings panel drawn from made-up menu views in a headless ImGui
// context, probed through the foreground draw list's vertices.

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <iterator>
#include <string>

#include "shell/overlay_look.h"
#include "shell/settings_panel.h"
#include "tests/support/headless_imgui.h"

namespace {

using zant::overlay::colour;
using zant::test::Bounds;
using zant::test::HeadlessImGui;
namespace look = zant::overlay::panel;

MenuViewRow row(std::string label, std::string value = "", bool canLeft = false, bool canRight = false,
                bool nextStart = false) {
  MenuViewRow r;
  r.label = std::move(label);
  r.value = std::move(value);
  r.canLeft = canLeft;
  r.canRight = canRight;
  r.nextStart = nextStart;
  return r;
}

MenuView openView(int rows = 3, uint64_t page = 0, uint64_t selected = 0) {
  MenuView v;
  v.open = true;
  v.page = page;
  v.row = selected;
  v.pages = {"Display", "Sound", "Game"};
  for (int i = 0; i < rows; ++i) v.rows.push_back(row("Row " + std::to_string(i), "On", true, true));
  v.help = "Help for the row.";
  v.keys = "Up / Down  Select";
  return v;
}

class SettingsPanel : public ::testing::Test {
 protected:
  // The panel keeps its scroll position and its count of due pictures outside the MenuView, so
  // without this reset a test would start from what the one before it left.
  void SetUp() override { zant::overlay::testing::resetPanelState(); }
  // Each frame replaces gui.vertices, so probes after a draw see that draw alone, while the
  // panel's scroll position carries over to the next.
  void draw(HeadlessImGui& gui, const MenuView& v) {
    gui.frame([&] { zant::overlay::drawSettingsMenu(v); });
  }
};

TEST_F(SettingsPanel, PanelIsCentredAndScaledByTheDisplayHeight) {
  struct Case {
    float w, h;
    float x0, y0, pw, ph;
  };
  // The scale is the height over 720, but at least 0.6: 2160 gives 3 and a width of 800 * 3 =
  // 2400, while 360 would give 0.5 and gets 0.6, so 480. The height is 560 times the scale unless
  // the display less 32 times the scale is smaller: at 300 that is 300 - 19.2 = 280.8, centred at
  // y = 9.6.
  for (const Case c : {Case{1280, 720, 240, 80, 800, 560}, Case{3840, 2160, 720, 240, 2400, 1680},
                       Case{640, 360, 80, 12, 480, 336}, Case{1280, 300, 400, 9.6f, 480, 280.8f}}) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    HeadlessImGui gui({c.w, c.h});
    draw(gui, openView());
    const Bounds dim = gui.boundsOf(colour(look::dim));
    EXPECT_EQ(dim.x0, 0.0f);
    EXPECT_EQ(dim.y0, 0.0f);
    EXPECT_EQ(dim.x1, c.w);
    EXPECT_EQ(dim.y1, c.h);
    const Bounds panel = gui.boundsOf(colour(look::fill));
    ASSERT_GT(panel.count, 0);
    EXPECT_NEAR(panel.x0, c.x0, 0.6f);
    EXPECT_NEAR(panel.y0, c.y0, 0.6f);
    EXPECT_NEAR(panel.width(), c.pw, 1.2f);
    EXPECT_NEAR(panel.height(), c.ph, 1.2f);
  }
}

TEST_F(SettingsPanel, DisplayBelowSixtyFourDrawsNothingNotEvenTheReadout) {
  MenuView v = openView();
  v.perfText = "60 fps   100% speed";
  HeadlessImGui gui({1280, 60});
  draw(gui, v);
  EXPECT_TRUE(gui.vertices.empty());
}

TEST_F(SettingsPanel, ShutMenuDrawsOnlyTheReadoutAndAVisibleNotice) {
  HeadlessImGui gui({1280, 720});
  MenuView v;
  v.perfText = "60 fps   100% speed";
  v.notice = "F2 or L3 + R3: Settings";
  // A notice with text but zero alpha counts as invisible. The readout stays in the top 100 pixels
  // and the toast sits lower, so any vertex below that line would betray a toast.
  v.noticeAlpha = 0.0f;
  draw(gui, v);
  EXPECT_GT(gui.countOf(colour(zant::overlay::readout::box)), 0);
  EXPECT_EQ(gui.countOf(colour(look::fill)), 0);
  for (const ImDrawVert& vert : gui.vertices) EXPECT_LT(vert.pos.y, 100.0f);  // no toast below
  v.noticeAlpha = 1.0f;
  draw(gui, v);
  EXPECT_GT(gui.countOf(colour(zant::overlay::toast::text)), 0);
}

TEST_F(SettingsPanel, ManyPagesShrinkTheTabsToSeventyTwoHundredthsAndNoFurther) {
  HeadlessImGui gui({1280, 720});
  const ImFont* font = ImGui::GetFont();
  struct Case {
    int pages;
    float factor;  // 0 = between 0.72 and 1
  };
  for (const Case c : {Case{3, 1.0f}, Case{7, 0.0f}, Case{30, 0.72f}}) {
    SCOPED_TRACE(c.pages);
    MenuView v = openView();
    v.pages.clear();
    // Starting at 10 keeps each label at two digits up to "Page 39", so the shrinking comes from
    // the number of tabs and not from longer labels.
    for (int i = 0; i < c.pages; ++i) v.pages.push_back("Page " + std::to_string(10 + i));
    v.page = c.pages - 1;  // the rightmost tab, always on the display
    draw(gui, v);
    // The underline stands above the top separator (y = 148.5).
    const float underline = gui.boundsOf(colour(look::accent), 0.0f, 1280.0f, 0.0f, 148.0f).width() + 1.0f;
    // The label's unwrapped width at the unshrunk size of 20 pixels. The underline is as wide as
    // the drawn label, so the ratio of the two is the shrink factor.
    const float natural = font->CalcTextSizeA(20.0f, FLT_MAX, 0.0f, v.pages.back().c_str()).x;
    const float f = underline / natural;
    if (c.factor > 0.0f) {
      EXPECT_NEAR(f, c.factor, 0.02f);
    } else {
      EXPECT_GT(f, 0.74f);
      EXPECT_LT(f, 0.98f);
    }
  }
}

// The up mark stands right of the rows (x from right - 6 s) at their top.
int upMarkVertices(const HeadlessImGui& gui, float right, float r0) {
  // The live arrows of unselected rows are grey too, so the probe is a narrow window beside the
  // first row and not a count over the whole picture.
  return gui.boundsOf(colour(look::grey), right - 7.0f, right + 11.0f, r0 + 1.0f, r0 + 11.0f).count;
}

TEST_F(SettingsPanel, TwentyRowsWithRoomForEightScrollOneRowAtATime) {
  // 330 high: s = 0.6 and a panel of 310.8, which leaves room for 8 rows.
  HeadlessImGui gui({640, 330});
  const float s = 0.6f;
  const float x0 = (640.0f - 480.0f) / 2.0f;
  const float y0 = (330.0f - (330.0f - 32.0f * s)) / 2.0f;
  const float right = x0 + 480.0f - 30.0f * s;
  const float r0 = y0 + (25.5f + 27.0f + 16.0f + 12.0f) * s;
  struct Step {
    uint64_t page, row;
    int first;
    bool upMark;
  };
  // All steps share one panel state, so their order matters. Rows 0 to 7 fit with first = 0; row 8
  // pushes it to 8 - 7 = 1 and row 19 to 12. Going back to row 15 leaves it at 12, since rows 12
  // to 19 still show it, and row 0 of page 1 brings it back to 0.
  for (const Step st : {Step{0, 0, 0, false}, Step{0, 7, 0, false}, Step{0, 8, 1, true}, Step{0, 9, 2, true},
                        Step{0, 19, 12, true}, Step{0, 15, 12, true}, Step{1, 0, 0, false}}) {
    SCOPED_TRACE(testing::Message() << "page " << st.page << " row " << st.row);
    draw(gui, openView(20, st.page, st.row));
    EXPECT_EQ(zant::overlay::testing::firstVisibleRow(), st.first);
    EXPECT_EQ(upMarkVertices(gui, right, r0) > 0, st.upMark);
  }
}

TEST_F(SettingsPanel, ArrowsShowWhichWayTheValueCanMove) {
  HeadlessImGui gui({1280, 720});
  const float mid = 640.0f;
  const float right = 1040.0f - 30.0f;
  MenuView v = openView(0);
  v.rows = {row("Resolution", "Custom (1000x700)", true, true), row("Vsync", "On", false, true),
            row("Restore Defaults")};
  for (const int selected : {0, 1}) {
    SCOPED_TRACE(selected);
    v.row = selected;
    draw(gui, v);
    // Inner corners of each filled triangle carry the full colour.
    // Only the rows' band (r0 = 160.5, three rows of 38).
    const auto arrows = [&](zant::overlay::Rgba c, float xFrom, float xTo) {
      return gui.boundsOf(colour(c), xFrom, xTo, 160.0f, 160.5f + 3 * 38.0f).count / 3;
    };
    const int leftOn = arrows(selected == 0 ? look::accent : look::grey, mid + 3, mid + 13);
    const int rightOn = arrows(selected == 0 ? look::accent : look::grey, right - 19, right - 9);
    if (selected == 0) {
      EXPECT_EQ(leftOn, 1);   // the custom row, both ways
      EXPECT_EQ(rightOn, 1);
      EXPECT_EQ(arrows(look::grey, right - 19, right - 9), 1);  // "Vsync" unselected: right only
      // "Vsync" cannot go left, hence one dimmed arrow. The count of 1 also shows that "Restore
      // Defaults", which has no value, gets no dimmed arrow of its own.
      EXPECT_EQ(arrows(look::arrowOff, mid + 3, mid + 13), 1);
    } else {
      EXPECT_EQ(leftOn, 1);  // the custom row, now unselected
      EXPECT_EQ(rightOn, 1);
      EXPECT_EQ(arrows(look::accent, right - 19, right - 9), 1);
      EXPECT_EQ(arrows(look::arrowOff, mid + 3, mid + 13), 1);
    }
  }
}

TEST_F(SettingsPanel, NextStartValueCarriesItsMarkInItsOwnColour) {
  HeadlessImGui gui({1280, 720});
  MenuView v = openView(0);
  v.rows = {row("Resolution", "1920x1080", true, true, true), row("Vsync", "On", true, true)};
  v.row = 1;
  // A glyph is a quad of four vertices and a space draws none, which is why the 12 characters of
  // the mark count as 11 below.
  draw(gui, v);
  // "1920x1080" and "(next start)": 9 + 11 glyphs.
  EXPECT_EQ(gui.countOf(colour(look::nextStart)) / 4, 20);
  v.rows[0].nextStart = false;
  draw(gui, v);
  EXPECT_EQ(gui.countOf(colour(look::nextStart)), 0);
}

TEST_F(SettingsPanel, StateSignatureNamesWhatAPictureShows) {
  MenuView v = openView(0, 1, 2);
  v.rows = {row("A", "On"), row("B", "1280x720", true, true, true), row("Restore Defaults")};
  // Page and row come first, then each row's value after a bar, with * for a value that waits for
  // the next start. Labels are left out, and the empty value of the last row leaves the closing
  // bar.
  EXPECT_EQ(zant::overlay::menuStateSignature(v), "open 1 2|On|1280x720*|");
  v.open = false;
  EXPECT_EQ(zant::overlay::menuStateSignature(v), "shut");
  v.notice = "F2 or L3 + R3: Settings";
  EXPECT_EQ(zant::overlay::menuStateSignature(v), "notice");
}

TEST_F(SettingsPanel, PictureIsDueAtTheThirdCallAfterAStateBegins) {
  // No picture can be written into a folder that does not exist. The counter checked below goes by
  // when a picture falls due, so it rises all the same.
  setenv("ZANT_SETTINGS_MENU_GRAB", "/nonexistent-folder/menu", 1);
  MenuView shut;
  shut.notice = "F2 or L3 + R3: Settings";
  MenuView open = openView();
  MenuView moved = openView(3, 0, 1);
  // Each state begins at calls 0, 5 and 10; its picture is due at calls 3, 8 and 13.
  const MenuView* calls[] = {&shut, &shut, &shut, &shut, &shut, &open, &open, &open, &open, &open, &moved,
                             &moved, &moved, &moved};
  const int dueAfter[] = {0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3};
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    zant::overlay::grabSettingsMenu(*calls[i]);
    EXPECT_EQ(zant::overlay::testing::picturesDue(), dueAfter[i]);
  }
  // A state that comes and goes within two calls is never due.
  zant::overlay::grabSettingsMenu(open);
  zant::overlay::grabSettingsMenu(open);
  zant::overlay::grabSettingsMenu(moved);
  // The moved state began afresh with the call above, so the third pass here makes its picture due
  // although the same state had one before. The two passes after that add nothing.
  for (int i = 0; i < 5; ++i) zant::overlay::grabSettingsMenu(moved);
  EXPECT_EQ(zant::overlay::testing::picturesDue(), 4);
  unsetenv("ZANT_SETTINGS_MENU_GRAB");

  // Without the variable nothing is ever due.
  zant::overlay::testing::resetPanelState();
  for (int i = 0; i < 6; ++i) zant::overlay::grabSettingsMenu(open);
  EXPECT_EQ(zant::overlay::testing::picturesDue(), 0);
}

}  // namespace

// The kit without a window: its pure helpers, the fit rule, and widgets driven
// through a Dear ImGui context of the test's own (fed mouse input, draw lists
// read back).
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "launcher/window/kit.h"
#include "launcher/window/look.h"
#include "tests/launcher/window/window_support.h"

namespace lk = zant::launcher::look;

namespace {

TEST(WindowFit, PlaceOnTheMonitor) {
  // One row of the table: the monitor's scale, its origin and size, and the place expected for a
  // window designed as 1280 x 720.
  struct Case {
    const char* name;
    float scale;
    int mx, my, mw, mh;
    lk::WindowPlace want;
  };
  // The leftover space is halved and rounded down: 1366 - 1201 = 165 gives 82, and 768 - 675 = 93
  // gives 46. The monitor's own origin is added last, so the same shrink on a monitor at 1920,100
  // lands at 2002,146.
  const Case cases[] = {
      {"1920 x 1080 at 1 keeps the window", 1.0f, 0, 0, 1920, 1080, {false, 1280, 720, 0, 0}},
      {"1366 x 768 shrinks and centres", 1.0f, 0, 0, 1366, 768, {true, 1201, 675, 82, 46}},
      {"a second monitor's corner counts", 1.0f, 1920, 100, 1366, 768, {true, 1201, 675, 1920 + 82, 100 + 46}},
      {"3840 x 2160 at 2 doubles", 2.0f, 0, 0, 3840, 2160, {true, 2560, 1440, 640, 360}},
      {"6 counts as 4", 6.0f, 0, 0, 7680, 4320, {true, 5120, 2880, 1280, 720}},
      {"below 1 counts as 1", 0.5f, 0, 0, 1920, 1080, {false, 1280, 720, 0, 0}},
      {"no monitor size keeps the window", 1.0f, 0, 0, 0, 0, {false, 1280, 720, 0, 0}},
  };
  for (const Case& c : cases) {
    const lk::WindowPlace got = lk::fitToMonitor(c.scale, c.mx, c.my, c.mw, c.mh);
    EXPECT_EQ(got.resize, c.want.resize) << c.name;
    // Without a resize the remaining fields are not compared, so the sizes in those rows only
    // document the window that stays.
    if (!c.want.resize) continue;
    EXPECT_EQ(got.width, c.want.width) << c.name;
    EXPECT_EQ(got.height, c.want.height) << c.name;
    EXPECT_EQ(got.x, c.want.x) << c.name;
    EXPECT_EQ(got.y, c.want.y) << c.name;
  }
}

TEST(KitHelpers, EasingAndColours) {
  struct Ease {
    float t, want;
  };
  // The curve is a cubic that slows towards its end: 1 - (1 - 0.5)^3 = 0.875. Times outside 0 to 1
  // are held at the ends.
  for (const Ease& e : {Ease{-1.0f, 0.0f}, Ease{0.0f, 0.0f}, Ease{0.5f, 0.875f}, Ease{1.0f, 1.0f}, Ease{3.0f, 1.0f}})
    EXPECT_FLOAT_EQ(lk::easeOut(e.t), e.want) << e.t;

  struct Colour {
    const char* name;
    ImU32 got, want;
  };
  // The rounding differs by helper. A fade truncates (255 * 0.999 = 254.7 gives 254), while a mix
  // rounds to nearest (127.5 gives 128). A shade multiplies, adds the lift and truncates: 196 *
  // 0.10 + 8 = 27.6 gives 27. It also returns full alpha whatever alpha came in, as the accent row
  // with alpha 0 shows.
  const Colour colours[] = {
      {"fade halves alpha only", lk::fade(IM_COL32(10, 20, 30, 200), 0.5f), IM_COL32(10, 20, 30, 100)},
      {"fade truncates", lk::fade(IM_COL32(10, 20, 30, 255), 0.999f), IM_COL32(10, 20, 30, 254)},
      {"fade clamps above", lk::fade(IM_COL32(10, 20, 30, 200), 2.0f), IM_COL32(10, 20, 30, 200)},
      {"fade clamps below", lk::fade(IM_COL32(10, 20, 30, 200), -1.0f), IM_COL32(10, 20, 30, 0)},
      {"mix rounds half up", lk::mix(IM_COL32(0, 0, 0, 0), IM_COL32(255, 255, 255, 255), 0.5f),
       IM_COL32(128, 128, 128, 128)},
      {"mix rounds a quarter", lk::mix(IM_COL32(0, 0, 0, 0), IM_COL32(255, 255, 255, 255), 0.25f),
       IM_COL32(64, 64, 64, 64)},
      {"mix clamps t", lk::mix(IM_COL32(196, 30, 45, 255), IM_COL32(222, 50, 64, 255), 7.0f),
       IM_COL32(222, 50, 64, 255)},
      {"shade the accent", lk::shade(IM_COL32(196, 30, 45, 0), 0.10f, 8.0f), IM_COL32(27, 11, 12, 255)},
      {"shade clamps high", lk::shade(IM_COL32(200, 100, 10, 255), 2.0f, 0.0f), IM_COL32(255, 200, 20, 255)},
      {"shade clamps low", lk::shade(IM_COL32(200, 100, 10, 255), 0.0f, -5.0f), IM_COL32(0, 0, 0, 255)},
  };
  for (const Colour& c : colours) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(KitHelpers, ApproachMovesByTheFrameStep) {
  zant::test::useTestGame();
  lk::Kit kit;
  kit.dt = 1.0f / 60.0f;
  float v = 0.0f;
  // The return value is the distance to the target before the move, not the new value; the value
  // itself changes through the reference. At rate 14 and a sixtieth of a second it covers 1 -
  // exp(-14/60), about 0.21 of the way.
  EXPECT_FLOAT_EQ(kit.approach(v, 1.0f, 14.0f), 1.0f);
  EXPECT_NEAR(v, 1.0f - std::exp(-14.0f / 60.0f), 1e-6f);
  const float before = v;
  // Going down, the distance is negative and the value keeps about 0.79 of what it had.
  EXPECT_FLOAT_EQ(kit.approach(v, 0.0f, 14.0f), -before);
  EXPECT_NEAR(v, before * std::exp(-14.0f / 60.0f), 1e-6f);
}

TEST(KitHelpers, SizeTexts) {
  struct Case {
    uint64_t bytes;
    const char* want;
  };
  // The unit is chosen from the byte count before rounding: one byte short of 1073741824 still
  // prints in MB, as 1024, and the next byte switches to GB with one decimal.
  const Case cases[] = {{0, "0 MB"},
                        {1048576, "1 MB"},
                        {1073741823, "1024 MB"},
                        {1073741824, "1.0 GB"},
                        {3543348019ull, "3.3 GB"}};
  for (const Case& c : cases) EXPECT_EQ(lk::formatSize(c.bytes), c.want) << c.bytes;
}

TEST(KitHelpers, RasterisedOutlines) {
  // Outlines are given in a unit square, which the rasteriser stretches over a picture of n by n
  // pixels.
  const ImVec2 square[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const int four[] = {4};
  const zant::Picture full = lk::rasterContours(square, four, 1, 8);
  ASSERT_TRUE(full.usable());
  for (size_t i = 0; i < full.pixels.size(); i += 4) {
    ASSERT_EQ(full.pixels[i], 255);
    ASSERT_EQ(full.pixels[i + 3], 255) << "pixel " << i / 4;
  }

  // The lower left half (y grows downward).
  const ImVec2 triangle[] = {{0, 0}, {1, 1}, {0, 1}};
  const int three[] = {3};
  const int n = 8;
  const zant::Picture half = lk::rasterContours(triangle, three, 1, n);
  ASSERT_TRUE(half.usable());
  // Reads the fourth byte of an RGBA pixel, with rows stored from the top.
  auto alpha = [&](int x, int y) { return int(half.pixels[(size_t(y) * n + size_t(x)) * 4 + 3]); };
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (x < y) {
        EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
      }
      if (x > y) {
        EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
      }
      // The edge runs through the pixels on the diagonal, so their coverage must be partial:
      // neither empty nor full.
      if (x == y) {
        EXPECT_GT(alpha(x, y), 0) << x;
        EXPECT_LT(alpha(x, y), 255) << x;
      }
    }
  }

  // Two nested squares wound the same way stay filled (non-zero rule).
  const ImVec2 nested[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.25f, 0.25f}, {0.75f, 0.25f}, {0.75f, 0.75f}, {0.25f, 0.75f}};
  const int counts[] = {4, 4};
  const zant::Picture both = lk::rasterContours(nested, counts, 2, 4);
  // Pixel 1,1 of the 4 x 4 picture spans 0.25 to 0.5 on both axes, inside the inner square. An
  // even-odd rule would leave it empty, as two outlines enclose it.
  EXPECT_EQ(both.pixels[(1 * 4 + 1) * 4 + 3], 255);
}

TEST(LookPictures, MismatchedPixelsGiveTheEmptyTexture) {
  zant::Picture bad;
  bad.width = 2;
  bad.height = 2;
  // One byte short: 2 x 2 pixels of four bytes need 16.
  bad.pixels.assign(15, 0xFF);
  const zant::launcher::ArtTexture t = lk::uploadPicture(bad);
  EXPECT_EQ(t.id, 0u);
  EXPECT_EQ(t.width, 0.0f);
  EXPECT_EQ(t.height, 0.0f);
  zant::Picture none;
  EXPECT_EQ(lk::uploadPicture(none).id, 0u);
}

// A Dear ImGui context of the test's own at 1280 x 720 with the launcher's
// fonts; frames are driven by hand.
class HeadlessKit : public ::testing::Test {
 protected:
  void SetUp() override {
    zant::test::useTestGame();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps Dear ImGui from reading or writing a settings file, which would carry window state
    // from one run to the next.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60.0f;
    lk::loadFonts(fonts);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Asking for the pixels builds the font atlas, which must exist before the first NewFrame. The
    // pixels themselves are not used, as nothing is sent to a graphics card.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    kit.fonts = fonts;
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // One frame with the mouse at `mouse`, its left button down or not.
  void frame(ImVec2 mouse, bool down, const std::function<void()>& body) {
    ImGuiIO& io = ImGui::GetIO();
    // Input has to be in place before NewFrame, which compares it with the previous frame to find
    // presses and releases. A click therefore takes two calls: one with the button down, one with
    // it up.
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    kit.newFrame();
    // Opens the window that the End below closes. The body runs in between, so the window draw
    // list and the widget IDs it asks for belong to this page.
    kit.beginPage("test");
    body();
    ImGui::End();
    ImGui::Render();
  }

  // Vertices of the current window's draw list in the colour.
  static int verticesIn(const ImDrawList* list, ImU32 colour) {
    int n = 0;
    // The whole packed colour is compared, alpha included, so a faded label is not counted with a
    // solid one.
    for (const ImDrawVert& v : list->VtxBuffer) n += v.col == colour;
    return n;
  }

  lk::Fonts fonts{};
  // One kit serves all frames of a test, so animation values, the busy count and the toast carry
  // over from frame to frame.
  lk::Kit kit;
};

TEST_F(HeadlessKit, TheFourFacesBake) {
  EXPECT_TRUE(lk::fontsBaked());
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(fonts[i], nullptr) << i;
    EXPECT_FLOAT_EQ(fonts[i]->FontSize, 17.0f) << i;
    // The lookup without fallback returns null for a missing glyph; the ordinary lookup would hide
    // the gap behind a substitute.
    for (ImWchar c : {ImWchar('A'), ImWchar(0x00E9), ImWchar(0x2026), ImWchar(0x2022), ImWchar(0x00B7)})
      EXPECT_NE(fonts[i]->FindGlyphNoFallback(c), nullptr) << "face " << i << " glyph " << c;
    for (int j = 0; j < i; ++j) EXPECT_NE(fonts[i], fonts[j]);
  }
  EXPECT_EQ(ImGui::GetIO().FontDefault, fonts[lk::kRegular]);
  // The faces differ: the bold display cut is wider than the regular one.
  EXPECT_GT(kit.textSize(fonts[lk::kDisplayBold], 30.0f, "WWW").x, kit.textSize(fonts[lk::kRegular], 30.0f, "WWW").x);
}

TEST_F(HeadlessKit, EllipsizeRemovesWholeCharactersAndTrailingSpaces) {
  ImFont* f = fonts[lk::kRegular];
  // Room for exactly the dots: no letter fits beside them, and a width equal to the room still
  // counts as fitting.
  const float dots = kit.textSize(f, 14.0f, "...").x;
  EXPECT_EQ(lk::ellipsize(kit, f, 14.0f, "abc", dots), "...");
  const float abDots = kit.textSize(f, 14.0f, "Ab...").x;
  // If the text fitted, it would come back unchanged and the next check would say nothing about
  // cutting.
  ASSERT_GT(kit.textSize(f, 14.0f, "Ab \xC3\xA9").x, abDots) << "the case needs the text to be too wide";
  EXPECT_EQ(lk::ellipsize(kit, f, 14.0f, "Ab \xC3\xA9", abDots), "Ab...");
  EXPECT_EQ(lk::ellipsize(kit, f, 14.0f, "fits", 1000.0f), "fits");
}

TEST_F(HeadlessKit, PathsAreCutOnCharacterBoundaries) {
  ImFont* f = fonts[lk::kRegular];
  // Mixes characters of one, two and three bytes, so that a cut counted in bytes would soon land
  // inside one.
  const std::string path = "/m\xC3\xA9moire/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9/disc.iso";
  const float whole = kit.textSize(f, 13.0f, ("Disc: " + path).c_str()).x;
  // From too narrow for even the label and dots up to one pixel less than the full line, which
  // forces the smallest cut.
  for (float room : {40.0f, 70.0f, 100.0f, 130.0f, whole - 1.0f}) {
    const std::string line = lk::cutPath(kit, f, 13.0f, "Disc: ", path, room);
    ASSERT_EQ(line.rfind("Disc: ", 0), 0u) << room;
    EXPECT_NE(line.find("..."), std::string::npos) << room;
    // Every character whole: each lead byte has its continuation bytes.
    for (size_t i = 0; i < line.size();) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      // The length follows from the lead byte; a continuation byte (0x80 to 0xBF) in its place
      // yields 0 and fails.
      const size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      ASSERT_NE(len, 0u) << "stray continuation byte at " << i << " in " << line;
      // A character cut off at the very end is caught too: the string's terminating zero is not a
      // continuation byte, and the assertion stops there.
      for (size_t k = 1; k < len; ++k)
        ASSERT_EQ(static_cast<unsigned char>(line[i + k]) & 0xC0, 0x80) << "cut inside a character: " << line;
      i += len;
    }
    // The label and dots stay even where they don't fit, so the width is only held to the room
    // when they do.
    if (kit.textSize(f, 13.0f, "Disc: ...").x <= room) {
      EXPECT_LE(kit.textSize(f, 13.0f, line.c_str()).x, room);
    }
  }
  EXPECT_EQ(lk::cutPath(kit, f, 13.0f, "Disc: ", "/a.iso", 1000.0f), "Disc: /a.iso");
}

TEST_F(HeadlessKit, DisabledButtonNeverClicksAndShowsItsLabelFaded) {
  const ImVec2 inside(100, 120);
  bool clicked = false;
  // The label's text colour at 0.4 of full alpha: 255 * 0.4 = 102.
  const ImU32 label102 = IM_COL32(242, 240, 236, 102);
  int fadedLabel = 0;
  ImGuiID id = 0;
  // Three full presses and releases. The last frame has the button up, so the enabled round below
  // starts with a fresh press.
  for (int f = 0; f < 6; ++f) {
    frame(inside, f % 2 == 0, [&] {
      ImGui::SetCursorScreenPos(ImVec2(80, 100));
      clicked |= kit.button("Install", 200.0f, lk::kPrimary, false);
      fadedLabel = verticesIn(ImGui::GetWindowDrawList(), label102);
      // Rebuilds the button's ID from its label and inner name. This must happen inside the page,
      // because the window's ID is part of the hash.
      ImGui::PushID("Install");
      id = ImGui::GetID("##b");
      ImGui::PopID();
    });
  }
  EXPECT_FALSE(clicked);
  EXPECT_GT(fadedLabel, 0) << "the label is drawn at alpha 102";
  EXPECT_EQ(kit.anim[id], 0.0f) << "a disabled button does not light up";

  // The same button enabled clicks on the release.
  bool enabledClick = false;
  for (int f = 0; f < 2; ++f)
    frame(inside, f == 0, [&] {
      ImGui::SetCursorScreenPos(ImVec2(80, 100));
      enabledClick |= kit.button("Install", 200.0f, lk::kPrimary, true);
    });
  EXPECT_TRUE(enabledClick);
  // This also proves that the ID computed above is the key the button animates under, so the zero
  // read earlier was not from an unrelated entry.
  EXPECT_GT(kit.anim[id], 0.0f);
}

TEST_F(HeadlessKit, ClicksWaitUntilBusyRunsOut) {
  const ImVec2 inside(100, 120);
  auto click = [&] {
    bool clicked = false;
    for (int f = 0; f < 2; ++f)
      frame(inside, f == 0, [&] {
        ImGui::SetCursorScreenPos(ImVec2(80, 100));
        clicked |= kit.button("Play", 200.0f, lk::kPrimary, true);
      });
    return clicked;
  };
  // Each frame takes one off the count. After the refused click it stands at 1, the next press
  // brings it to 0, and it stays there on the release.
  kit.busy = 3;
  EXPECT_FALSE(click()) << "busy 3 -> 1 over the click's two frames";
  EXPECT_EQ(kit.busy, 1);
  EXPECT_TRUE(click()) << "busy reached 0 at the press";
  EXPECT_EQ(kit.busy, 0);
}

TEST_F(HeadlessKit, ToastFadesOutOverItsLastMoments) {
  struct Case {
    double age;
    int fill;  // alpha of the box, -1: nothing drawn
    int text;
  };
  const Case cases[] = {{1.0, 240, 255}, {2.0, 120, 127}, {2.25, -1, -1}};
  for (const Case& c : cases) {
    int fill = -1, text = -1;
    frame(ImVec2(-1, -1), false, [&] {
      kit.toast("Saved");
      // Backdates the toast after it is raised, which sets its age without running frames until it
      // is reached.
      kit.toastTime = kit.time - c.age;
      kit.drawToast();
      // The toast is drawn on the foreground list, over the windows, so the page's own list would
      // not show it.
      for (const ImDrawVert& v : ImGui::GetForegroundDrawList()->VtxBuffer) {
        const ImU32 rgb = v.col & ~IM_COL32_A_MASK;
        const int a = int(v.col >> IM_COL32_A_SHIFT);
        // The largest alpha is kept because antialiased edges add vertices of the same colour at
        // alpha 0.
        if (rgb == (IM_COL32(24, 24, 30, 0))) fill = std::max(fill, a);
        if (rgb == (IM_COL32(242, 240, 236, 0))) text = std::max(text, a);
      }
    });
    if (c.fill < 0) {
      EXPECT_EQ(fill, -1) << c.age;
      EXPECT_EQ(text, -1) << c.age;
      continue;
    }
    EXPECT_NEAR(fill, c.fill, 1) << c.age;
    EXPECT_NEAR(text, c.text, 1) << c.age;
  }
}

TEST_F(HeadlessKit, ScaleFollowsTheDisplayHeight) {
  ImGui::GetIO().DisplaySize = ImVec2(1920, 1080);
  float width1080 = 0.0f;
  frame(ImVec2(-1, -1), false, [&] { width1080 = kit.buttonWidth("Play", 0.0f); });
  EXPECT_FLOAT_EQ(kit.scale, 1.5f);
  // A given width is in design pixels: 200 * 1.5 = 300. The scale is still that of the last frame,
  // so this works between frames.
  EXPECT_FLOAT_EQ(kit.buttonWidth("Play", 200.0f), 300.0f);
  ImGui::GetIO().DisplaySize = ImVec2(1280, 720);
  float width720 = 0.0f;
  frame(ImVec2(-1, -1), false, [&] { width720 = kit.buttonWidth("Play", 0.0f); });
  EXPECT_FLOAT_EQ(kit.scale, 1.0f);
  EXPECT_NEAR(width1080, 1.5f * width720, 0.5f);
}

}  // namespace

namespace {

TEST_F(HeadlessKit, ConfirmAndCancelCountOnlyTheFirstFrameOfAPress) {
  ImGuiIO& io = ImGui::GetIO();
  // No platform backend fills this table here, so the test ties Dear ImGui's keys to slots of
  // KeysDown itself.
  io.KeyMap[ImGuiKey_Enter] = 257;
  io.KeyMap[ImGuiKey_KeyPadEnter] = 335;
  io.KeyMap[ImGuiKey_Escape] = 256;
  struct Step {
    int key;  // held this frame, 0 none
    bool confirm, cancel;
  };
  // Enter is held for two frames and confirms only in the first; each release lets the next press
  // count as new.
  const Step steps[] = {{257, true, false}, {257, false, false}, {0, false, false},
                        {335, true, false}, {0, false, false},   {256, false, true}};
  for (const Step& s : steps) {
    bool confirm = false, cancel = false;
    // Keys stay down until cleared, so the previous step's key is let go first.
    std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
    if (s.key) io.KeysDown[s.key] = true;
    frame(ImVec2(-1, -1), false, [&] {
      confirm = lk::confirmPressed();
      cancel = lk::cancelPressed();
    });
    EXPECT_EQ(confirm, s.confirm) << s.key;
    EXPECT_EQ(cancel, s.cancel) << s.key;
  }
}

TEST_F(HeadlessKit, ForgetInputDropsHeldKeysAndButtons) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[65] = true;
  io.MouseDown[0] = io.MouseDown[2] = true;
  io.KeyCtrl = true;
  // No frame runs between setting and checking: the raw input fields must be cleared by the call
  // itself.
  lk::forgetInput();
  EXPECT_FALSE(io.KeysDown[65]);
  EXPECT_FALSE(io.MouseDown[0]);
  EXPECT_FALSE(io.MouseDown[2]);
  EXPECT_FALSE(io.KeyCtrl);
}

}  // namespace

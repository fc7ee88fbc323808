// The Launcher page in its window under a private Xvfb of 1920 x 1080 (the window
// keeps its 1280 x 720): the
// automation's keys, screenshot and play or quit on their frames, the
// Settings sheet opened by the switch, the achievements seam with a view
// that loads, and clicks on the menu.
#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/pages/launcher_model.h"
#include "launcher/pages/launcher_page.h"
#include "launcher/pages/setup_page.h"
#include "launcher/verbs.h"
#include "launcher/window/app.h"
#include "launcher/window/kit.h"
#include "launcher/window/look.h"
#include "platform/imgui_glue.h"
#include "platform/input.h"
#include "platform/window.h"
#include "runtime/game_info.h"
#include "runtime/settings.h"
#include "shell/lang.h"
#include "shell/menu.h"
#include "tests/launcher/window/window_support.h"
#include "tests/platform/x_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace zl = zant::launcher;
namespace lk = zant::launcher::look;
namespace p = zant::platform;
using zant::test::TempDir;

namespace {

// The comma expression calls setScreenSize while the file's static objects are initialised, so the
// size is set before a test runs. The stored true has no use of its own.
const bool kScreen = (zant::test::XServer::setScreenSize(1920, 1080), true);

// Unset before and after each test, so that neither the caller's environment nor an earlier test
// steers the page. A new switch used here belongs in this list too.
constexpr const char* kSwitches[] = {"SKORVANHEL2_LAUNCHER_GRAB", "SKORVANHEL2_LAUNCHER_AUTO",
                                     "SKORVANHEL2_LAUNCHER_OPEN", "SKORVANHEL2_LAUNCHER_KEYS"};

// What the wrapped page saw.
struct Watch {
  // Empty turns the lookup off.
  std::string shot;           // the screenshot's path to look for
  int shotSeen = -1;          // first frame at whose start the file existed
  // Stays -1 when the run ends by the frame limit, which tells that ending from a real quit.
  int answerFrame = -1;       // first frame the page answered other than -1
  int answer = -1;
  int frames = 0;
  // Called once the inner page has drawn but before the ImGui frame ends, so it may measure text
  // and read the display size.
  std::function<void(int frame, lk::Kit& probe)> during;  // after each frame, in it
};
// Shared by the tests and the page, because the page is built by a plain function that takes
// nothing from the test. A test that runs the launcher twice must reset it between the runs.
Watch watch;

// The Launcher page, counted and watched; it gives up after 400 frames.
class Watched : public zl::Page {
 public:
  // Only the fonts are known here; the probe's scale follows in each frame, from the display size.
  explicit Watched(zl::LauncherContext& c) : inner_(zl::makeLauncherPage(c)) { probe_.fonts = c.fonts; }
  int frame() override {
    const int n = ++watch.frames;
    // Looked up before the inner page runs, so a file written at the end of frame 104 is first
    // seen in frame 105.
    if (watch.shotSeen < 0 && !watch.shot.empty() && fs::exists(watch.shot)) watch.shotSeen = n;
    const int rc = inner_->frame();
    // The design is 720 units high, so a 1280 x 720 window gives a scale of 1.
    probe_.scale = ImGui::GetIO().DisplaySize.y / 720.0f;
    if (watch.during) watch.during(n, probe_);
    // Keeps the first answer only; a later one does not overwrite it.
    if (rc != -1 && watch.answerFrame < 0) {
      watch.answerFrame = n;
      watch.answer = rc;
    }
    // The limit gives the same 1 as a quit, so launcherApp's result alone does not prove that the
    // page answered. The tests that care compare answerFrame and answer as well.
    return n >= 400 ? 1 : rc;
  }

 private:
  std::unique_ptr<zl::Page> inner_;
  lk::Kit probe_;
};

std::unique_ptr<zl::Page> makeWatched(zl::LauncherContext& c) { return std::make_unique<Watched>(c); }
// For tests that must stay on the Launcher page: being called at all is the failure.
std::unique_ptr<zl::Page> makeSetup(zl::LauncherContext&) {
  ADD_FAILURE() << "the Setup page was asked for";
  return nullptr;
}

// An achievements list that loads, recording what the page asks of it.
struct ViewLog {
  int loads = 0;
  int summaries = 0;
  int filter = -1;
  int draws = 0;
  float x = 0, y = 0, w = 0, h = 0;
};
// Kept outside the view because the page owns the view, while the test reads the counts after
// launcherApp has returned. It also lets the const summary() count its calls.
ViewLog viewLog;
class FakeView final : public zl::AchievementsView {
 public:
  void load() override { ++viewLog.loads; }
  // Loaded from the start, without waiting for load(), so the page can offer the item at once.
  bool loaded() const override { return true; }
  std::string summary() const override {
    ++viewLog.summaries;
    return "3 of 5 unlocked";
  }
  void selectFilter(int filter) override { viewLog.filter = filter; }
  // Counts each call but keeps only the last rectangle.
  void draw(lk::Kit&, float x, float y, float w, float h, bool) override {
    ++viewLog.draws;
    viewLog.x = x, viewLog.y = y, viewLog.w = w, viewLog.h = h;
  }
};
std::unique_ptr<zl::AchievementsView> makeFakeView() { return std::make_unique<FakeView>(); }

class LauncherPageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kScreen;
    ZANT_REQUIRE_PRIVATE_DISPLAY();
    zant::test::useTestGame();
    zant::test::installGame(base.path());
    previous = fs::current_path();
    // The screenshots are named without a folder, so they land in the working directory; the tests
    // then read them from the out folder.
    fs::current_path(out.path());
    // Set before the reset, so that settings read from here on come from the test's own file and
    // not the user's.
    setenv("ZANT_SETTINGS", (out.path() / "settings.ini").c_str(), 1);
    zant::settings::testing::reset();
    menu_testing::reset();
    for (const char* v : kSwitches) unsetenv(v);
    zl::testing::setPageMakers(&makeSetup, &makeWatched);
    watch = Watch{};
    viewLog = ViewLog{};
  }
  void TearDown() override {
    zl::testing::setPageMakers(nullptr, nullptr);
    zl::testing::setAchievementsViewMaker(nullptr);
    for (const char* v : kSwitches) unsetenv(v);
    // GoogleTest calls TearDown even when SetUp stops early. The path is then still empty and
    // there is nothing to go back to.
    if (!previous.empty()) fs::current_path(previous);
    zant::settings::testing::reset();
    unsetenv("ZANT_SETTINGS");
  }

  // Destroyed after TearDown, when the working directory is no longer inside the out folder.
  TempDir base, out;
  fs::path previous;
};

TEST_F(LauncherPageWindow, KeysScreenshotAndQuitComeOnTheirFrames) {
  struct Case {
    const char* keys;  // null: unset
    int shotWritten, quitFrom;
  };
  // Two keys move both events back by 24 frames, from 80 and 90 to 104 and 114. The quit follows
  // the screenshot by ten frames either way.
  for (const Case& c : {Case{"Down,Enter", 104, 114}, Case{nullptr, 80, 90}}) {
    if (c.keys)
      setenv("SKORVANHEL2_LAUNCHER_KEYS", c.keys, 1);
    else
      unsetenv("SKORVANHEL2_LAUNCHER_KEYS");
    setenv("SKORVANHEL2_LAUNCHER_GRAB", "shot", 1);
    setenv("SKORVANHEL2_LAUNCHER_AUTO", "quit", 1);
    // SetUp runs once for both cases, so the second needs its own clean record.
    watch = Watch{};
    watch.shot = (out.path() / "shot_0.png").string();
    // A file left by the first case would be seen in frame 1 of the second.
    fs::remove(watch.shot);
    EXPECT_EQ(zl::launcherApp(base.path(), true), 1);
    EXPECT_EQ(watch.shotSeen, c.shotWritten + 1) << "written at the end of frame " << c.shotWritten;
    EXPECT_EQ(watch.answerFrame, c.quitFrom);
    EXPECT_EQ(watch.answer, 1);
    const zant::test::Png shot = zant::test::readPng(watch.shot);
    ASSERT_EQ(shot.width, 1280);
    // Down puts the navigation on the menu and Enter activates the item
    // there (Settings) rather than playing: the sheet is up in the
    // screenshot, its close button's cross at (1280 - 56 - 41, 56 + 43);
    // without keys the same place shows the dark backdrop.
    const std::vector<int> cross = shot.at(1280 - 56 - 41, 56 + 43);
    // The same pixel, (1183, 99), decides both cases: above 100 is the light cross, below 60 the
    // dark backdrop. The gap between the limits leaves room for blending.
    if (c.keys)
      EXPECT_GT(cross[0], 100) << "the close button's cross";
    else
      EXPECT_LT(cross[0], 60) << "the backdrop";
  }
}

TEST_F(LauncherPageWindow, AutomaticPlayReturnsZero) {
  setenv("SKORVANHEL2_LAUNCHER_AUTO", "play", 1);
  EXPECT_EQ(zl::launcherApp(base.path(), true), 0);
  // The same frame as a quit without keys, so the two automatic answers share their timing.
  EXPECT_EQ(watch.answerFrame, 90);
  EXPECT_EQ(watch.answer, 0);
}

TEST_F(LauncherPageWindow, TheOpenSwitchShowsTheSettingsSheetOnItsTab) {
  // The number after the colon counts from 0, so this asks for the second tab.
  setenv("SKORVANHEL2_LAUNCHER_OPEN", "settings:1", 1);
  setenv("SKORVANHEL2_LAUNCHER_GRAB", "settings", 1);
  setenv("SKORVANHEL2_LAUNCHER_AUTO", "quit", 1);
  std::vector<std::string> pages;
  // Collects the page names in the order of their first row, without repeats; pages[0] is then the
  // label of the first tab.
  for (const MenuRow& r : zant::settings::allRows())
    if (std::find(pages.begin(), pages.end(), r.page) == pages.end()) pages.push_back(r.page);
  ASSERT_GE(pages.size(), 2u);
  ImVec2 selected, unselected, fill;
  // The points are worked out inside a frame because the label's width needs the fonts, which
  // exist only while the window runs. Frame 80 is also the frame of the screenshot.
  watch.during = [&](int frame, lk::Kit& kit) {
    if (frame != 80) return;
    const float s = kit.scale, W = ImGui::GetIO().DisplaySize.x;
    const float left = 0.385f * W, top = 56.0f * s;
    const float tabY = top + 104.0f * s + 18.0f * s;
    // The first tab's width: 32 units plus its label. The second tab begins 6 units after it.
    const float first = 32.0f * s + kit.textSize(kit.fonts[lk::kSemibold], 14.0f, pages[0].c_str()).x;
    // Six units into a tab, ahead of its label, so the pixel shows the tab's fill and not a
    // letter. At scale 1 this is x = 492.8 + 36 + 6 = 534.8, y = 178.
    unselected = ImVec2(left + 36.0f * s + 6.0f * s, tabY);
    selected = ImVec2(left + 36.0f * s + first + 6.0f * s + 6.0f * s, tabY);
    // In the sheet's left margin, 14 units in where the content starts at 36, so nothing is drawn
    // over the fill.
    fill = ImVec2(left + 14.0f * s, top + 300.0f * s);
  };
  EXPECT_EQ(zl::launcherApp(base.path(), true), 1);
  const zant::test::Png shot = zant::test::readPng((out.path() / "settings_0.png").string());
  ASSERT_EQ(shot.width, 1280);
  const std::vector<int> sheet = shot.at(int(fill.x), int(fill.y));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(sheet[i], i == 2 ? 17 : 14, 5) << "sheet channel " << i;
  const std::vector<int> tab = shot.at(int(selected.x), int(selected.y));
  const std::vector<int> other = shot.at(int(unselected.x), int(unselected.y));
  // White at 0x1E over the sheet: about 41.
  EXPECT_NEAR(tab[0], 41, 6) << "selected tab";
  // The ranges 35 to 47 and 9 to 19 do not meet, so one pixel cannot pass as both selected and
  // unselected.
  EXPECT_NEAR(other[0], 14, 5) << "the first tab is not selected";
}

TEST_F(LauncherPageWindow, AnAchievementsViewThatLoadsHasItsItemAndSheet) {
  zl::testing::setAchievementsViewMaker(&makeFakeView);
  setenv("SKORVANHEL2_LAUNCHER_OPEN", "achievements:2", 1);
  setenv("SKORVANHEL2_LAUNCHER_AUTO", "quit", 1);
  float scaleSeen = 0, W = 0, H = 0;
  watch.during = [&](int frame, lk::Kit& kit) {
    if (frame != 2) return;
    scaleSeen = kit.scale;
    W = ImGui::GetIO().DisplaySize.x;
    H = ImGui::GetIO().DisplaySize.y;
  };
  EXPECT_EQ(zl::launcherApp(base.path(), true), 1);
  EXPECT_EQ(viewLog.filter, 2);
  // Opening by the switch adds no load of its own; a click on the menu does, as the reload test
  // counts.
  EXPECT_EQ(viewLog.loads, 1);
  EXPECT_GT(viewLog.summaries, 0);
  // The automatic quit comes at frame 90, so more than 80 draws means the sheet was up almost from
  // the first frame.
  EXPECT_GT(viewLog.draws, 80);
  const float s = scaleSeen;
  EXPECT_EQ(W, 1280.0f);
  // The sheet starts at 0.385 of the width and keeps 56 units from the other edges; the view sits
  // inside its margins and below a 104 unit header. At scale 1 that gives x 528.8, y 160, width
  // 659.2 and height 476.
  EXPECT_FLOAT_EQ(viewLog.x, 0.385f * W + 36.0f * s);
  EXPECT_FLOAT_EQ(viewLog.y, 56.0f * s + 104.0f * s);
  EXPECT_FLOAT_EQ(viewLog.w, (W - 56.0f * s) - 0.385f * W - 72.0f * s);
  EXPECT_FLOAT_EQ(viewLog.h, (H - 56.0f * s) - (56.0f * s + 104.0f * s) - 28.0f * s);
}

// Clicks a point of the window (design units) at the frames given.
void clickAt(int frame, int downFrame, float x, float y, float scale) {
  int wx = 0, wy = 0;
  // The X server takes screen coordinates, so the window's position is added to each point.
  p::windowPosition(&wx, &wy);
  auto& xs = zant::test::XServer::instance();
  // Meant to be called in every frame; it acts in three of them. The pointer arrives two frames
  // before the press, so the item is already hovered, and press and release fall in separate
  // frames so that both are seen.
  if (frame == downFrame - 2) xs.moveTo(wx + int(x * scale), wy + int(y * scale));
  if (frame == downFrame) xs.button(1, true);
  if (frame == downFrame + 1) xs.button(1, false);
}

TEST_F(LauncherPageWindow, EachOpeningOfTheAchievementsSheetReloadsTheView) {
  zl::testing::setAchievementsViewMaker(&makeFakeView);
  const zl::MenuLayout layout = zl::menuLayout(720.0f, true);
  std::vector<int> loadsAfter;
  watch.during = [&](int frame, lk::Kit& kit) {
    // Open at 30, close at 50, open again at 70.
    for (int at : {30, 50, 70}) clickAt(frame, at, 100.0f, layout.achievements + 26.0f, kit.scale);
    // Ten frames after each click, when its effect has settled.
    if (frame == 40 || frame == 60 || frame == 80) loadsAfter.push_back(viewLog.loads);
  };
  setenv("SKORVANHEL2_LAUNCHER_AUTO", "quit", 1);
  EXPECT_EQ(zl::launcherApp(base.path(), true), 1);
  // The page's own first load makes 1, the opening 2; closing adds nothing, and the second opening
  // makes 3.
  EXPECT_EQ(loadsAfter, (std::vector<int>{2, 2, 3}));
}

// What Dear ImGui saw of the left button and the pad's lower face button,
// by frame.
std::vector<std::pair<int, bool>> mouseSeen, activateSeen;

// A page that holds the left button and a pad's lower face button from frame
// 3, clears the input at frame 6, lets both go at 9 and presses them again
// at 12.
struct GlueProbe : zl::Page {
  int n = 0;
  int frame() override {
    ++n;
    auto& xs = zant::test::XServer::instance();
    // Made anew in each frame with no button set, so sending it unchanged in frame 9 is the
    // release.
    p::testing::FakePad pad;
    if (n == 2) {
      int wx = 0, wy = 0;
      p::windowPosition(&wx, &wy);
      xs.moveTo(wx + 640, wy + 600);
    }
    if (n == 3 || n == 12) {
      xs.button(1, true);
      pad.buttons[p::kGamepadButtonRightFaceDown] = true;
      p::testing::setFakePad(0, pad);
    }
    if (n == 9) {
      xs.button(1, false);
      p::testing::setFakePad(0, pad);
    }
    const ImGuiIO& io = ImGui::GetIO();
    // Recorded before the clear further down, so frame 6 still counts as held and frame 7 is the
    // first that can differ.
    mouseSeen.emplace_back(n, io.MouseDown[0]);
    activateSeen.emplace_back(n, io.NavInputs[ImGuiNavInput_Activate] > 0.0f);
    if (n == 6) zant::platform::gui::clearInputKeys();
    // Lets the button go before the run ends, since the X server outlives this window.
    if (n == 16) xs.button(1, false);
    return n == 16 ? 1 : -1;
  }
};
std::unique_ptr<zl::Page> makeGlueProbe(zl::LauncherContext&) { return std::make_unique<GlueProbe>(); }

TEST_F(LauncherPageWindow, ButtonsHeldThroughAClearStayUpUntilReleased) {
  // Replaces the makers SetUp installed; TearDown removes these as well.
  zl::testing::setPageMakers(&makeSetup, &makeGlueProbe);
  mouseSeen.clear();
  activateSeen.clear();
  EXPECT_EQ(zl::launcherApp(base.path(), true), 1);
  p::testing::clearFakePad(0);
  ASSERT_EQ(mouseSeen.size(), 16u);
  // Held before the clear, held back after it until released and pressed
  // again.
  for (int frame : {5, 6}) {
    EXPECT_TRUE(mouseSeen[frame - 1].second) << frame;
    EXPECT_TRUE(activateSeen[frame - 1].second) << frame;
  }
  // The releases are sent during frame 9, after its input was read, so the buttons are physically
  // down in all three frames and only the clear keeps them up.
  for (int frame : {7, 8, 9}) {
    EXPECT_FALSE(mouseSeen[frame - 1].second) << frame;
    EXPECT_FALSE(activateSeen[frame - 1].second) << frame;
  }
  // The second press is sent in frame 12. Frames 10 to 13 are left unchecked, to give the release
  // and the press time to arrive.
  for (int frame : {14, 15}) {
    EXPECT_TRUE(mouseSeen[frame - 1].second) << frame;
    EXPECT_TRUE(activateSeen[frame - 1].second) << frame;
  }
}

TEST_F(LauncherPageWindow, CreditsAndLinksComeWithTheGamesDescription) {
  GameInfo& game = zant::test::testGame();
  // The description is shared with the other tests, so a copy is kept to put back.
  const GameInfo kept = game;
  struct Case {
    bool described;
  };
  for (const Case& c : {Case{true}, Case{false}}) {
    if (c.described) {
      game.credits = {{"Dear ImGui", "The interface", "MIT"}};
      game.projectLink = "https://example.org/project";
      game.donationLink = "https://example.org/donate";
    } else {
      game = kept;
    }
    setenv("SKORVANHEL2_LAUNCHER_OPEN", "credits", 1);
    setenv("SKORVANHEL2_LAUNCHER_GRAB", "credits", 1);
    setenv("SKORVANHEL2_LAUNCHER_AUTO", "quit", 1);
    ImVec2 project, donation;
    watch = Watch{};
    watch.during = [&](int frame, lk::Kit& kit) {
      if (frame != 80) return;
      const float s = kit.scale, W = ImGui::GetIO().DisplaySize.x, H = ImGui::GetIO().DisplaySize.y;
      const float y = H - 52.0f * s;
      const float icon = float(std::clamp(int(lroundf(16.0f * s)), 12, 128));
      // The links are laid out from the right edge: icon, a gap of 7 pixels, then the label. This
      // returns a link's left end and stores the top of its icon, centred on the label's height.
      auto left = [&](float right, const char* label, float* iconTop) {
        const ImVec2 ts = kit.textSize(kit.fonts[lk::kSemibold], 13.0f, label);
        *iconTop = std::floor(y + (ts.y - icon) / 2.0f);
        return std::floor(right - icon - 7.0f - ts.x);
      };
      float top = 0.0f;
      const float x1 = left(W - 56.0f * s, zl::kDonationLabel, &top);
      // A point on the drawn part of the icon, not just in its box. With a 16 pixel icon it is 6.7
      // across and 9.6 down.
      donation = ImVec2(x1 + 0.42f * icon, top + 0.6f * icon);
      // The project's link ends 26 units to the left of the donation link, so its place depends on
      // the other label's width.
      const float x2 = left(x1 - 26.0f * s, "GitHub", &top);
      project = ImVec2(x2 + 0.6f * icon, top + 0.5f * icon);
    };
    EXPECT_EQ(zl::launcherApp(base.path(), true), 1);
    const zant::test::Png shot = zant::test::readPng((out.path() / "credits_0.png").string());
    ASSERT_EQ(shot.width, 1280);
    const int cross = shot.at(1280 - 56 - 41, 56 + 43)[0];
    const int donate = shot.at(int(donation.x), int(donation.y))[0];
    const int github = shot.at(int(project.x), int(project.y))[0];
    if (c.described) {
      EXPECT_GT(cross, 100) << "the Credits sheet";
      EXPECT_GT(donate, 80) << "the donation icon";
      EXPECT_GT(github, 80) << "the project icon";
    } else {
      EXPECT_LT(cross, 60) << "no Credits sheet without credits";
      EXPECT_LT(donate, 60) << "no links without addresses";
      EXPECT_LT(github, 60);
    }
  }
  game = kept;
}

// The program's Setup page, left after ten frames.
int setupFrames = 0;
struct SetupVisit : zl::Page {
  explicit SetupVisit(zl::LauncherContext& c) : inner(zl::makeSetupPage(c)) {}
  int frame() override {
    const int rc = inner->frame();
    // The inner page runs first, and the tenth frame's answer is replaced by 1, which ends the
    // program.
    return ++setupFrames == 10 ? 1 : rc;
  }
  std::unique_ptr<zl::Page> inner;
};
std::unique_ptr<zl::Page> makeSetupVisit(zl::LauncherContext& c) { return std::make_unique<SetupVisit>(c); }

TEST_F(LauncherPageWindow, GameFilesSwitchesToTheSetupPage) {
  zl::testing::setPageMakers(&makeSetupVisit, &makeWatched);
  setupFrames = 0;
  watch.during = [&](int frame, lk::Kit& kit) {
    const std::string version = zant::lang::format(zant::lang::translate("Version {1}"), {""});
    // The link follows the version text, which starts at 72, after a gap of 26 units. textSize
    // gives pixels, so the width is divided by the scale; clickAt multiplies it back.
    const float x = 72.0f + kit.textSize(kit.fonts[lk::kRegular], 13.0f, version.c_str()).x / kit.scale + 26.0f;
    clickAt(frame, 20, x + 12.0f, 720.0f - 52.0f + 6.0f, kit.scale);
  };
  EXPECT_EQ(zl::launcherApp(base.path(), true), 1);
  // 2 is the answer that makes the launcher change to the Setup page.
  EXPECT_EQ(watch.answer, 2);
  EXPECT_EQ(watch.answerFrame, 22) << "the release, sent in frame 21, is read at the next poll";
  // Shows that the Setup page really ran after the switch, up to the frame that ends it.
  EXPECT_EQ(setupFrames, 10);
}

}  // namespace

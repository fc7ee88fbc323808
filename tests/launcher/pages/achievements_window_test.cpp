// The Launcher page's backdrop picture and its Achievements sheet in the
// window, under a private Xvfb of 2560 x 1440: the game's art callback on a
// movie pack made at test time, the sheet's scroll switch at two window
// sizes with a wheel step after it, and the pad's shoulder buttons on the
// filter.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gamemodule/game_module.h"
#include "launcher/install_state.h"
#include "launcher/pages/achievements_view.h"
#include "launcher/pages/launcher_page.h"
#include "launcher/verbs.h"
#include "launcher/window/app.h"
#include "launcher/window/look.h"
#include "platform/input.h"
#include "platform/window.h"
#include "runtime/game_info.h"
#include "runtime/settings.h"
#include "shell/menu.h"
#include "tests/launcher/window/window_support.h"
#include "tests/platform/x_server.h"
#include "tests/support/movie_fixtures.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace zl = zant::launcher;
namespace lk = zant::launcher::look;
namespace p = zant::platform;
using zant::test::ScopedEnv;

namespace {

const bool kScreen = (zant::test::XServer::setScreenSize(2560, 1440), true);

constexpr const char* kSwitches[] = {"SKORVANHEL2_LAUNCHER_GRAB", "SKORVANHEL2_LAUNCHER_AUTO",
                                     "SKORVANHEL2_LAUNCHER_OPEN", "SKORVANHEL2_LAUNCHER_KEYS",
                                     "SKORVANHEL2_ACHIEVEMENTS_SCROLL"};

// What a run does around the Launcher page's frames.
struct PageRun {
  int width = 1280, height = 720;  // the window's size before the page is made
  // After each of the page's frames (n from 1): an answer other than -1 ends the run.
  std::function<int(int n, zl::LauncherContext& context)> after;
};
PageRun run;
std::vector<float> scrolls;           // the list's scroll, one a frame of the sheet
zl::AchievementsSheet* sheet = nullptr;  // the page's sheet

std::unique_ptr<zl::AchievementsView> makeSheet() {
  auto view = std::make_unique<zl::AchievementsSheet>();
  sheet = view.get();
  return view;
}

// Sizes the window, then makes the Launcher page once the frame has that
// size, so that the page's first frame is drawn at it. Gives up after 2400
// frames.
class Probe : public zl::Page {
 public:
  explicit Probe(zl::LauncherContext& c) : context_(&c) {
    if (run.width != 1280 || run.height != 720) p::setWindowSize(run.width, run.height);
  }
  int frame() override {
    if (++frames_ > 2400) return 1;
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    if (!inner_) {
      if (int(size.x) != run.width || int(size.y) != run.height) return -1;
      inner_ = zl::makeLauncherPage(*context_);
    }
    const int rc = inner_->frame();
    const int answer = run.after ? run.after(++n_, *context_) : -1;
    return answer != -1 ? answer : rc;
  }

 private:
  zl::LauncherContext* context_;
  std::unique_ptr<zl::Page> inner_;
  int frames_ = 0, n_ = 0;
};
std::unique_ptr<zl::Page> makeProbe(zl::LauncherContext& c) { return std::make_unique<Probe>(c); }
std::unique_ptr<zl::Page> makeSetup(zl::LauncherContext&) {
  ADD_FAILURE() << "the Setup page was asked for";
  return nullptr;
}

class AchievementsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kScreen;
    ZANT_REQUIRE_PRIVATE_DISPLAY();
    zant::test::useTestGame();
    zant::test::installGame(base.path());
    previous = fs::current_path();
    fs::current_path(out.path());
    setenv("ZANT_SETTINGS", (out.path() / "settings.ini").c_str(), 1);
    zant::settings::testing::reset();
    menu_testing::reset();
    for (const char* v : kSwitches) unsetenv(v);
    zl::testing::setPageMakers(&makeSetup, &makeProbe);
    zl::testing::setAchievementsViewMaker(&makeSheet);
    zl::testing::setAchievementsScrollWatch([](float y) { scrolls.push_back(y); });
    run = PageRun{};
    scrolls.clear();
    sheet = nullptr;
  }
  void TearDown() override {
    zl::testing::setPageMakers(nullptr, nullptr);
    zl::testing::setAchievementsViewMaker(nullptr);
    zl::testing::setAchievementsScrollWatch(nullptr);
    zant::test::testGame().loadLauncherArt = nullptr;
    for (const char* v : kSwitches) unsetenv(v);
    if (!previous.empty()) fs::current_path(previous);
    zant::settings::testing::reset();
    unsetenv("ZANT_SETTINGS");
  }

  // Forty locked achievements, enough rows to scroll through.
  void writeAchievements() {
    std::string text = R"({"game": "Test", "achievements": [)";
    for (int i = 1; i <= 40; ++i)
      text += (i > 1 ? "," : "") + std::string("{\"id\": ") + std::to_string(i) + ", \"title\": \"Entry " +
              std::to_string(i) + "\", \"points\": 5, \"trigger\": \"0xH0001=1\"}";
    zant::test::writeFile(out.file("list.json"), text + "]}");
    zant::test::writeFile(out.file("unlocked.json"), R"({"unlocked": []})");
  }

  zant::test::TempDir base, out;
  fs::path previous;
};

TEST_F(AchievementsWindow, TheOpeningMoviesStillIsBehindThePage) {
  // A green movie with a little luma noise (enough bytes to reach past the
  // still's skip and second read) as the pack's opening movie.
  zant::test::MovieSpec spec;
  spec.source = "color=c=0x30C050";
  spec.width = 640;
  spec.height = 448;
  spec.frames = 360;
  spec.extra = {"-q:v", "2", "-bf", "0", "-vf", "noise=c0s=16:allf=t"};
  const std::string movie = zant::test::makeMovie(spec);
  ASSERT_GT(movie.size(), 0xEDB800u + (12u << 20));
  const zant::test::MoviePack pack =
      zant::test::makeMoviePack({{{7}, "other", -1}, {zant::test::kOpeningMovieKey, movie, -1}});
  zant::test::writeFile((zl::gameDir(base.path()) / "K_MOVIE.BIN").string(), pack.bytes);

  struct Case {
    bool art;
  };
  for (const Case& c : {Case{true}, Case{false}}) {
    zant::test::testGame().loadLauncherArt = c.art ? &skorvanhel2::loadLauncherArt : nullptr;
    const std::string shot = out.file(c.art ? "art.png" : "plain.png");
    int shotAt = -1;
    float artWidth = 0.0f, artHeight = 0.0f;
    run = PageRun{};
    run.after = [&](int n, zl::LauncherContext& context) {
      // Once the picture has faded in (1.2 s), or at frame 240 without one.
      const bool faded = context.art.id != 0 && ImGui::GetTime() - context.artTime > 1.5;
      if (shotAt < 0 && (faded || (!c.art && n == 240))) {
        lk::requestScreenshot(shot);
        shotAt = n;
        artWidth = context.art.width;
        artHeight = context.art.height;
      }
      return shotAt > 0 && n == shotAt + 2 ? 1 : -1;
    };
    EXPECT_EQ(zl::launcherApp(base.path(), true), 1);
    ASSERT_GT(shotAt, 0) << (c.art ? "the picture never came" : "no screenshot");
    const zant::test::Png png = zant::test::readPng(shot);
    ASSERT_EQ(png.width, 1280);
    // Right of the menu's shade, between the top and bottom shades: the
    // picture times 208/255 there, the dark generated backdrop without it.
    // The mean of a 9 x 9 block, which evens out the noise.
    std::vector<int> px(3, 0);
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx) {
        const std::vector<int> one = png.at(int(0.85f * 1280) + dx, int(0.45f * 720) + dy);
        for (int k = 0; k < 3; ++k) px[size_t(k)] += one[size_t(k)];
      }
    for (int& v : px) v /= 81;
    if (c.art) {
      EXPECT_EQ(artWidth, 640.0f);
      EXPECT_EQ(artHeight, 444.0f) << "rows 2 to 445 of a picture without bars";
      EXPECT_NEAR(px[0], 39, 12) << "red";
      EXPECT_NEAR(px[1], 157, 12) << "green";
      EXPECT_NEAR(px[2], 65, 12) << "blue";
    } else {
      EXPECT_EQ(artWidth, 0.0f);
      EXPECT_LT(px[1], 60) << "the generated backdrop alone";
    }
  }
}

TEST_F(AchievementsWindow, TheScrollSwitchHoldsTheListForTenFramesAtTheWindowsScale) {
  writeAchievements();
  ScopedEnv list("ZANT_ACHIEVEMENT_LIST", out.file("list.json").c_str());
  ScopedEnv unlocked("ZANT_ACHIEVEMENTS_FILE", out.file("unlocked.json").c_str());
  setenv("SKORVANHEL2_LAUNCHER_OPEN", "achievements:2", 1);
  setenv("SKORVANHEL2_ACHIEVEMENTS_SCROLL", "300", 1);
  struct Case {
    int width, height;
    float held;
  };
  for (const Case& c : {Case{1920, 1080, 450.0f}, Case{1280, 720, 300.0f}}) {
    scrolls.clear();
    run = PageRun{};
    run.width = c.width;
    run.height = c.height;
    int filter = -1;
    run.after = [&](int n, zl::LauncherContext&) {
      if (n == 1 && sheet) filter = sheet->filter();
      // A wheel step down over the list after the held frames.
      auto& xs = zant::test::XServer::instance();
      if (n == 14) {
        int wx = 0, wy = 0;
        p::windowPosition(&wx, &wy);
        xs.moveTo(wx + int(0.6f * float(c.width)), wy + int(0.6f * float(c.height)));
      }
      if (n == 16) xs.button(5, true);
      if (n == 17) xs.button(5, false);
      return n == 30 ? 1 : -1;
    };
    EXPECT_EQ(zl::launcherApp(base.path(), true), 1);
    EXPECT_EQ(filter, 2) << "opened on Locked";
    ASSERT_GE(scrolls.size(), 30u) << c.width;
    for (size_t i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(scrolls[i], c.held) << c.width << " frame " << i + 1;
    EXPECT_FLOAT_EQ(scrolls[14], c.held) << c.width << ": nothing moved it before the wheel";
    EXPECT_GT(scrolls.back(), c.held) << c.width << ": the wheel moves it after the held frames";
  }
}

TEST_F(AchievementsWindow, ShoulderButtonsStepTheFilter) {
  writeAchievements();
  ScopedEnv list("ZANT_ACHIEVEMENT_LIST", out.file("list.json").c_str());
  ScopedEnv unlocked("ZANT_ACHIEVEMENTS_FILE", out.file("unlocked.json").c_str());
  setenv("SKORVANHEL2_LAUNCHER_OPEN", "achievements", 1);
  std::vector<int> filters;
  run.after = [&](int n, zl::LauncherContext&) {
    p::testing::FakePad pad;
    if (n == 10) pad.buttons[p::kGamepadButtonLeftTrigger1] = true;
    if (n == 20) pad.buttons[p::kGamepadButtonRightTrigger1] = true;
    if (n == 10 || n == 12 || n == 20 || n == 22) p::testing::setFakePad(0, pad);
    if (n == 18 || n == 28) filters.push_back(sheet ? sheet->filter() : -1);
    return n == 30 ? 1 : -1;
  };
  EXPECT_EQ(zl::launcherApp(base.path(), true), 1);
  p::testing::clearFakePad(0);
  EXPECT_EQ(filters, (std::vector<int>{2, 0})) << "All, left: Locked; Locked, right: All";
}

}  // namespace

// The Setup page in the launcher window under a private Xvfb of 1920 x 1080 (the window stays 1280 x 720),
// driven by its automation variables on the synthetic disc: Next, Next and
// Install pressed at the 45th frame of each step, a screenshot at the 40th
// frame of every step entered, and the page left on Done or Failed. The
// Launcher page's stand-in quits at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/driver.h"
#include "launcher/install.h"
#include "launcher/install_state.h"
#include "launcher/pages/setup_page.h"
#include "launcher/verbs.h"
#include "launcher/window/app.h"
#include "runtime/settings.h"
#include "tests/launcher/install_fixtures.h"
#include "tests/launcher/window/window_support.h"
#include "tests/platform/x_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace zl = zant::launcher;
using zant::test::DiscFiles;
using zant::test::syntheticDisc;

namespace {

const bool kScreen = (zant::test::XServer::setScreenSize(1920, 1080), true);
const char* const kVariables[] = {"SETUP_AUTO", "SETUP_GRAB", "SETUP_KEEP", "SETUP_ADD", "LAUNCHER_AUTO"};

class QuitAtOnce : public zl::Page {
 public:
  int frame() override { return 1; }
};
std::unique_ptr<zl::Page> makeStandIn(zl::LauncherContext&) { return std::make_unique<QuitAtOnce>(); }

// Every file below the game folder but the named folders.
DiscFiles gameFiles(const fs::path& game, bool withVariant) {
  DiscFiles out;
  if (!fs::exists(game)) return out;
  for (const auto& [name, bytes] : zant::test::readTree(game)) {
    const std::string top = name.substr(0, name.find('/'));
    if (top == "mc0" || (!withVariant && top == zant::test::kVariantKey)) continue;
    out[name] = bytes;
  }
  return out;
}

DiscFiles voices(const DiscFiles& from) {
  DiscFiles v;
  for (const std::string& name : syntheticDisc().voiceNames) v[name] = from.at(name);
  return v;
}

// A pixel of the colour within the box (framebuffer pixels).
bool findColour(const zant::test::Png& png, int x0, int y0, int x1, int y1, int r, int g, int b, int tolerance) {
  for (int y = std::max(0, y0); y < std::min(png.height, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(png.width, x1); ++x) {
      const auto c = png.at(x, y);
      if (std::abs(c[0] - r) <= tolerance && std::abs(c[1] - g) <= tolerance && std::abs(c[2] - b) <= tolerance)
        return true;
    }
  return false;
}

class SetupWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kScreen;
    ZANT_REQUIRE_PRIVATE_DISPLAY();
    game_ = syntheticDisc().game();
    zl::testing::setGameInfo(&game_);
    zl::testing::setPageMakers(&zl::makeSetupPage, &makeStandIn);
    zant::settings::testing::reset();
    clear();
  }
  void TearDown() override {
    clear();
    zl::testing::setPageMakers(nullptr, nullptr);
    zl::testing::setGameInfo(nullptr);
    zant::settings::testing::reset();
  }
  static void clear() {
    for (const char* v : kVariables) ::unsetenv(zl::envName(v).c_str());
  }
  static void set(const char* name, const std::string& value) { ::setenv(zl::envName(name).c_str(), value.c_str(), 1); }

  // Runs the window with the disc paths added and answers the screenshots.
  std::vector<fs::path> run(const std::vector<fs::path>& added, const char* keep) {
    std::string list;
    for (const fs::path& p : added) list += (list.empty() ? "" : ";") + p.string();
    set("SETUP_ADD", list);
    set("SETUP_AUTO", "3");
    set("SETUP_GRAB", (dir_.path() / "shot").string());
    set("LAUNCHER_AUTO", "quit");
    if (keep) set("SETUP_KEEP", keep);
    EXPECT_EQ(zl::launcherApp(base(), false), 1);
    std::vector<fs::path> shots;
    for (int i = 0; fs::exists(dir_.path() / ("shot_" + std::to_string(i) + ".png")); ++i)
      shots.push_back(dir_.path() / ("shot_" + std::to_string(i) + ".png"));
    return shots;
  }
  fs::path base() const { return dir_.path() / "base"; }
  fs::path game() const { return zl::gameDir(base()); }

  GameInfo game_;
  zant::test::TempDir dir_;
};

// The sheet's content on Done: the green check mark of "The game", and no
// red line.
constexpr int kContent[] = {500, 140, 1220, 560};
void expectDoneMark(const fs::path& shot) {
  const auto png = zant::test::readPng(shot.string());
  ASSERT_EQ(png.width, 1280) << shot;
  EXPECT_TRUE(findColour(png, kContent[0], kContent[1], kContent[2], kContent[3], 104, 200, 128, 16))
      << "no green check mark in " << shot;
  EXPECT_FALSE(findColour(png, kContent[0], kContent[1], kContent[2], kContent[3], 236, 92, 96, 16))
      << "a red line in " << shot;
}

TEST_F(SetupWindow, InstallsTheVariantBesideThePlainRelease) {
  const auto& disc = syntheticDisc();
  const auto shots = run({disc.plainImage, disc.patch}, nullptr);
  EXPECT_TRUE(zl::installState(base()).installed);
  EXPECT_TRUE(zant::test::sameFiles(gameFiles(game(), false), disc.plain));
  EXPECT_TRUE(zant::test::sameFiles(zant::test::readTree(game() / zant::test::kVariantKey), voices(disc.variant)));
  const std::string settings = zant::test::readFile((base() / "settings.ini").string());
  EXPECT_NE(settings.find("voices = japanese"), std::string::npos) << settings;
  // Welcome, Game Disc, Install, perhaps Installing, Done.
  ASSERT_GE(shots.size(), 4u);
  ASSERT_LE(shots.size(), 5u);
  expectDoneMark(shots.back());
}

TEST_F(SetupWindow, WithoutKeepTheVariantIsTheGame) {
  const auto& disc = syntheticDisc();
  const auto shots = run({disc.plainImage, disc.patch}, "0");
  EXPECT_TRUE(zl::installState(base()).installed);
  EXPECT_TRUE(zant::test::sameFiles(gameFiles(game(), true), disc.variant));
  EXPECT_FALSE(fs::exists(game() / zant::test::kVariantKey));
  ASSERT_GE(shots.size(), 4u);
  expectDoneMark(shots.back());
}

TEST_F(SetupWindow, ThePlainImageAloneInstallsThePlainRelease) {
  const auto& disc = syntheticDisc();
  const auto shots = run({disc.plainImage}, nullptr);
  EXPECT_TRUE(zl::installState(base()).installed);
  EXPECT_TRUE(zant::test::sameFiles(gameFiles(game(), true), disc.plain));
  ASSERT_GE(shots.size(), 4u);
  expectDoneMark(shots.back());
}

TEST_F(SetupWindow, ATruncatedImageEndsOnFailedWithTheGameAsItWas) {
  const auto& disc = syntheticDisc();
  zant::test::writeTree(game(), disc.variant);
  // The image is whole when it is added and checked, and cut short once the
  // Game Disc step has been shown, before Install is pressed.
  const fs::path cut = dir_.path() / "cut.iso";
  fs::copy_file(disc.plainImage, cut);
  std::thread cutter([&] {
    const fs::path gameDiscShown = dir_.path() / "shot_1.png";
    for (int i = 0; i < 60000 && !fs::exists(gameDiscShown); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fs::resize_file(cut, fs::file_size(cut) - 500000);
  });
  const auto shots = run({cut}, nullptr);
  cutter.join();
  EXPECT_TRUE(zant::test::sameFiles(gameFiles(game(), true), disc.variant));
  ASSERT_GE(shots.size(), 4u);
  const auto png = zant::test::readPng(shots.back().string());
  ASSERT_EQ(png.width, 1280);
  EXPECT_TRUE(findColour(png, kContent[0], kContent[1], kContent[2], kContent[3], 236, 92, 96, 16))
      << "no red error line";
  EXPECT_FALSE(findColour(png, kContent[0], kContent[1], kContent[2], kContent[3], 104, 200, 128, 16))
      << "a check mark on Failed";
}

}  // namespace

// The gallery in a 1920 x 1080 window (on a private 2560 x 1440 screen): the
// kit at 1.5 times its design size, probed on its screenshot.
#include <gtest/gtest.h>

#include "launcher/verbs.h"
#include "launcher/window/app.h"
#include "launcher/window/look.h"
#include "platform/window.h"
#include "tests/launcher/window/window_support.h"
#include "tests/platform/x_server.h"
#include "tests/support/temp_dir.h"

namespace zl = zant::launcher;
namespace lk = zant::launcher::look;
namespace p = zant::platform;

namespace {

// Set while the program's globals are initialised, before main runs a test, so the size is settled
// before the test body asks for the server.
const bool kScreen = (zant::test::XServer::setScreenSize(2560, 1440), true);

// The page is created inside launcherApp, out of the test's reach, so it leaves its findings in
// these globals.
std::string shotPath;
ImVec2 glow, fill, bar, sheet;
float scaleSeen = 0.0f;
bool baked = false;

// Resized to 1920 x 1080 at its first frame; the screenshot at its 20th.
struct Shot : zant::test::GalleryPage {
  using GalleryPage::GalleryPage;
  int frame() override {
    if (frameCount == 0) p::setWindowSize(1920, 1080);
    const int rc = GalleryPage::frame();
    if (frameCount == 20) {
      // The points are read in the same frame as the request, so they match the layout in the
      // picture.
      lk::requestScreenshot(shotPath);
      glow = glowPoint();
      fill = primaryFillPoint();
      bar = accentBarPoint();
      sheet = sheetPoint();
      scaleSeen = scale;
      baked = lk::fontsBaked() && lk::bakedScale() == 1.5f;
    }
    // One frame later the page ends the run with 1, the value the test expects from launcherApp.
    return frameCount == 21 ? 1 : rc;
  }
};

std::unique_ptr<zl::Page> make(zl::LauncherContext& c) { return std::make_unique<Shot>(c); }

// Compares red, green and blue only. A wrong size leaves this helper, not the calling test.
void expectNear(const std::vector<int>& got, std::vector<int> want, int tolerance, const char* what) {
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " channel " << i;
}

TEST(LargeWindow, GalleryAtOneAndAHalfTimes) {
  (void)kScreen;
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  zant::test::useTestGame();
  zant::test::TempDir base, out;
  shotPath = out.file("gallery.png");
  // Parks the pointer near the screen's lower right corner, away from the probed button, whose
  // colour could change under it.
  zant::test::XServer::instance().moveTo(2500, 1400);
  zl::testing::setPageMakers(&make, &make);
  EXPECT_EQ(zl::launcherApp(base.path(), true), 1);
  // The makers outlive the run, so they are reset for later tests; the check above is an EXPECT,
  // which lets a failure still get here.
  zl::testing::setPageMakers(nullptr, nullptr);
  EXPECT_FLOAT_EQ(scaleSeen, 1.5f);
  EXPECT_TRUE(baked) << "the atlas was baked again at the new scale";
  const zant::test::Png shot = zant::test::readPng(shotPath);
  ASSERT_EQ(shot.width, 1920);
  ASSERT_EQ(shot.height, 1080);
  const std::vector<int> g = shot.at(int(glow.x), int(glow.y));
  // The glow is faint, so it is tested as red exceeding green instead of as a fixed colour.
  EXPECT_GT(g[0] - g[1], 6) << "accent glow";
  expectNear(shot.at(int(fill.x), int(fill.y)), {196, 30, 45}, 2, "primary button");
  expectNear(shot.at(int(bar.x), int(bar.y)), {196, 30, 45}, 2, "accent bar");
  expectNear(shot.at(int(sheet.x), int(sheet.y)), {13, 13, 17}, 3, "sheet");
}

}  // namespace

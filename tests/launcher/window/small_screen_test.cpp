// The launcher window on a 1366 x 768 screen (a private Xvfb of that size):
// it shrinks to fit and is centred.
#include <gtest/gtest.h>

#include "launcher/verbs.h"
#include "launcher/window/app.h"
#include "platform/window.h"
#include "tests/launcher/window/window_support.h"
#include "tests/platform/x_server.h"
#include "tests/support/temp_dir.h"

namespace zl = zant::launcher;
namespace p = zant::platform;

namespace {

// The comma expression sets the size during static initialisation, before any test body runs and
// asks for the private display.
const bool kScreen = (zant::test::XServer::setScreenSize(1366, 768), true);

struct Sizes {
  int width = 0, height = 0, x = -1, y = -1, frames = 0;
};
Sizes seen;

class Measure : public zl::Page {
 public:
  int frame() override {
    seen.width = p::screenWidth();
    seen.height = p::screenHeight();
    p::windowPosition(&seen.x, &seen.y);
    // Answers -1 to go on and 1 on the tenth frame, which ends the app with the sizes of that last
    // frame in `seen`.
    return ++seen.frames == 10 ? 1 : -1;
  }
};

std::unique_ptr<zl::Page> make(zl::LauncherContext&) { return std::make_unique<Measure>(); }

TEST(SmallScreen, WindowShrinksToFitAndIsCentred) {
  (void)kScreen;
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  zant::test::useTestGame();
  // Both makers give the measuring page, so it runs whichever one the app uses.
  zl::testing::setPageMakers(&make, &make);
  zant::test::TempDir base;
  EXPECT_EQ(zl::launcherApp(base.path(), false), 1);
  zl::testing::setPageMakers(nullptr, nullptr);
  EXPECT_EQ(seen.width, 1201);
  EXPECT_EQ(seen.height, 675);
  // Half the space left over, rounded down: (1366 - 1201) / 2 = 82.5 gives 82, and (768 - 675) / 2
  // = 46.5 gives 46.
  EXPECT_EQ(seen.x, 82);
  EXPECT_EQ(seen.y, 46);
}

}  // namespace

// The launcher window under a private Xvfb of 1920 x 1080: the application
// loop with scripted pages, the window's size and keys, the gallery's
// screenshot, the glue's second life, and link openers that outlive frames.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "launcher/install_state.h"
#include "launcher/verbs.h"
#include "launcher/window/app.h"
#include "launcher/window/kit.h"
#include "launcher/window/look.h"
#include "launcher/window/shell.h"
#include "platform/gl_texture.h"
#include "platform/imgui_glue.h"
#include "platform/input.h"
#include "platform/window.h"
#include "runtime/game_info.h"
#include "tests/launcher/window/window_support.h"
#include "tests/platform/x_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace zl = zant::launcher;
namespace lk = zant::launcher::look;
namespace p = zant::platform;
using zant::test::TempDir;

namespace {

// The comma expression sets the screen size while the file's globals are initialised, before any
// test body runs, and then yields true. SetUp's cast to void merely counts as a use of the
// constant.
const bool kScreen = (zant::test::XServer::setScreenSize(1920, 1080), true);

// What a scripted page does each frame: its answer, given the page's kind,
// its frame number (from 1) and the context.
using Script = std::function<int(const char* kind, int frame, zl::LauncherContext&)>;
// The page makers are passed as plain function pointers and cannot capture, so a test hands its
// behaviour to the pages through this global. SetUp empties it; a ScriptedPage that runs a frame
// while it is empty throws std::bad_function_call.
Script script;
// Filled by the ScriptedPage constructor, so a page counts as soon as it is built, even if it
// never runs a frame.
std::vector<std::string> made;  // "setup", "launcher" in the order made

// Stands in for the real pages. It decides nothing itself: each frame it forwards to the global
// script, so one lambda can play the setup page and the launcher page by looking at the kind.
class ScriptedPage : public zl::Page {
 public:
  ScriptedPage(const char* kind, zl::LauncherContext& context) : kind_(kind), context_(context) {
    made.emplace_back(kind);
  }
  // The increment comes first, so the script sees 1 on the first frame. The count belongs to the
  // page object: a second launcher page starts again from 1.
  int frame() override { return script(kind_, ++frames_, context_); }

 private:
  // Only the pointer is kept, which is enough because both makers pass string literals.
  const char* kind_;
  zl::LauncherContext& context_;
  int frames_ = 0;
};

std::unique_ptr<zl::Page> makeSetup(zl::LauncherContext& c) { return std::make_unique<ScriptedPage>("setup", c); }
std::unique_ptr<zl::Page> makeLauncher(zl::LauncherContext& c) {
  return std::make_unique<ScriptedPage>("launcher", c);
}

// Installs the scripted pages and the test game before each test and removes the hooks afterwards.
// The hooks are process-wide, so anything left set would reach the next test.
class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kScreen;
    ZANT_REQUIRE_PRIVATE_DISPLAY();
    zant::test::useTestGame();
    zant::test::testGame().loadLauncherArt = nullptr;
    zl::testing::setPageMakers(&makeSetup, &makeLauncher);
    made.clear();
    script = nullptr;
  }
  void TearDown() override {
    // Several tests install their own art callback; clearing it here keeps it from running in a
    // later test even when an assertion ended the test early.
    zant::test::testGame().loadLauncherArt = nullptr;
    zl::testing::setPageMakers(nullptr, nullptr);
  }
  fs::path base() const { return dir_.path(); }

  // GoogleTest builds a new fixture for each test, so each starts with its own directory. Cases
  // looped over inside one test share it and must reset what they change.
  TempDir dir_;
};

// Runs the loop once per row and checks both its result and the pages it built. In these scripts
// -1 keeps the loop going, 0 asks to play, 1 ends and 2 switches page.
TEST_F(LauncherWindow, PageAnswersDecideTheResult) {
  struct Case {
    const char* name;
    bool installed;
    bool showLauncher;
    Script script;
    int want;
    std::vector<std::string> pages;
  };
  const Case cases[] = {
      {"the close button", false, false,
       [](const char*, int frame, zl::LauncherContext&) {
         // The page itself still answers -1, so the result 1 can only come from the window's close
         // flag.
         if (frame == 2) glfwSetWindowShouldClose(static_cast<GLFWwindow*>(lk::windowHandle()), GLFW_TRUE);
         return -1;
       },
       1, {"setup"}},
      {"setup's switch without a game ends", false, false,
       [](const char*, int frame, zl::LauncherContext&) { return frame == 3 ? 2 : -1; }, 1, {"setup"}},
      {"launcher, setup, a new launcher", true, true,
       [](const char* kind, int frame, zl::LauncherContext&) {
         // The size of made tells the two launcher pages apart: it is 1 during the first and 3
         // during the second. The first therefore answers 2 at its second frame, setup answers 2
         // at its own second frame, and the last launcher answers 1.
         if (std::string(kind) == "launcher" && made.size() == 1) return frame == 2 ? 2 : -1;
         if (std::string(kind) == "setup") return frame == 2 ? 2 : -1;
         return frame == 2 ? 1 : -1;
       },
       1, {"launcher", "setup", "launcher"}},
      {"play with the game installed", true, true,
       [](const char*, int frame, zl::LauncherContext&) { return frame == 2 ? 0 : -1; }, 0, {"launcher"}},
      {"play with the game gone by the end", true, true,
       [](const char*, int frame, zl::LauncherContext& c) {
         // The game disappears in the same frame that answers 0, yet the expected result is 1: an
         // installed game at the start is not enough, it must still be there at the end.
         if (frame == 2) zant::test::uninstallGame(c.base);
         return frame == 2 ? 0 : -1;
       },
       1, {"launcher"}},
      {"an unknown answer", true, true, [](const char*, int, zl::LauncherContext&) { return 7; }, 1, {"launcher"}},
  };
  for (const Case& c : cases) {
    made.clear();
    // Set explicitly for each row, because the rows share one base directory and an earlier one
    // may have installed or removed the game.
    if (c.installed)
      zant::test::installGame(base());
    else
      zant::test::uninstallGame(base());
    script = c.script;
    EXPECT_EQ(zl::launcherApp(base(), c.showLauncher), c.want) << c.name;
    EXPECT_EQ(made, c.pages) << c.name;
    EXPECT_FALSE(p::windowReady()) << c.name << ": the window is closed at the end";
  }
}

TEST_F(LauncherWindow, StagingIsLeftWhenNoWindowOpensAndClearedWhenOneDoes) {
  const fs::path staging = zl::stagingDir(base());
  // The subdirectory makes staging non-empty, so the last check also covers a recursive removal.
  fs::create_directories(staging / "leftover");
  // A window open already: the launcher's cannot open.
  ASSERT_TRUE(p::openWindow(320, 200, "in the way", {.hidden = true}));
  // Answers 1 on the first frame, so the second run ends at once. In the first run it must not be
  // called at all.
  script = [](const char*, int, zl::LauncherContext&) { return 1; };
  EXPECT_EQ(zl::launcherApp(base(), false), -1);
  EXPECT_TRUE(made.empty()) << "no page without a window";
  EXPECT_TRUE(fs::exists(staging / "leftover"));
  // The blocking window has to go before the second call, which is expected to open its own.
  p::closeWindow();

  EXPECT_EQ(zl::launcherApp(base(), false), 1);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(LauncherWindow, WindowKeepsItsSizeOnALargeScreenAndEscapeDoesNotCloseIt) {
  int frames = 0;
  int width = 0, height = 0;
  bool sawEscape = false;
  script = [&](const char*, int frame, zl::LauncherContext&) {
    frames = frame;
    // Accumulated with or, since the key is down for only a frame or so and a plain assignment
    // would be overwritten by later frames.
    sawEscape |= p::keyDown(p::kKeyEscape);
    width = p::screenWidth();
    height = p::screenHeight();
    if (frame == 3) zant::test::XServer::instance().key("Escape", true);
    if (frame == 4) zant::test::XServer::instance().key("Escape", false);
    // Runs well past the release at frame 4, so a close triggered by either the press or the
    // release would leave frames below 20.
    return frame == 20 ? 1 : -1;
  };
  EXPECT_EQ(zl::launcherApp(base(), false), 1);
  EXPECT_TRUE(sawEscape) << "the key reached the window";
  EXPECT_EQ(frames, 20) << "Escape ended the loop";
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);
}

TEST_F(LauncherWindow, BindableInputPrefersTheMouse) {
  int bound = 0;
  script = [&](const char*, int frame, zl::LauncherContext&) {
    auto& x = zant::test::XServer::instance();
    // Key and mouse button go down in the same frame, so both are pressed when frame 4 asks and
    // the answer has to choose between them.
    if (frame == 3) {
      x.moveTo(200, 200);
      x.key("k", true);
      x.button(1, true);
    }
    if (frame == 4) {
      bound = lk::pressedBindable();
      x.key("k", false);
      x.button(1, false);
    }
    return frame == 6 ? 1 : -1;
  };
  EXPECT_EQ(zl::launcherApp(base(), false), 1);
  EXPECT_EQ(bound, 1000);
}

TEST_F(LauncherWindow, BackdropJobStartsOnceTheGameIsInstalled) {
  // The art callback is a plain function pointer, so its lambda cannot capture and needs a static
  // counter. It is atomic because the callback runs as a job beside the frames that read it, and
  // it is reset below because a static survives a repeated run of the test.
  static std::atomic<int> calls{0};
  calls = 0;
  zant::test::testGame().loadLauncherArt = [](const std::string& folder, zant::Picture& out) {
    ++calls;
    EXPECT_EQ(fs::path(folder).filename(), "game");
    out.width = out.height = 4;
    // 4 x 4 pixels of 4 bytes each make the 64 bytes.
    out.pixels.assign(64, 200);
    return true;
  };
  // Both start at -1, a value the counter cannot have, so the checks for 0 fail if frame 5 is
  // never reached.
  int callsBeforeInstall = -1, callsAtInstallFrame = -1;
  uint64_t art = 0;
  double artTime = -10.0;
  script = [&](const char*, int frame, zl::LauncherContext& c) {
    if (frame == 5) {
      callsBeforeInstall = calls;
      zant::test::installGame(c.base);
      c.artPending = true;  // what a finished install does
      // Read again in the same frame: installing and raising the flag must not call the callback
      // directly from the page.
      callsAtInstallFrame = calls;
    }
    // Overwritten each frame, so the checks see the state at frame 60, which leaves 55 frames for
    // the job and the upload.
    art = c.art.id;
    artTime = c.artTime;
    return frame == 60 ? 1 : -1;
  };
  EXPECT_EQ(zl::launcherApp(base(), false), 1);
  EXPECT_EQ(callsBeforeInstall, 0);
  EXPECT_EQ(callsAtInstallFrame, 0);
  // Exactly one call, although the loop ran many more frames after the install.
  EXPECT_EQ(calls, 1);
  EXPECT_NE(art, 0u) << "the picture was uploaded";
  EXPECT_GT(artTime, 0.0);
}

TEST_F(LauncherWindow, ArtCallbacksThatFailGiveNoPicture) {
  struct Case {
    const char* name;
    bool (*art)(const std::string&, zant::Picture&);
  };
  // Three ways to fail: an exception, a refusal after the picture was already filled, and a buffer
  // of 15 bytes where 2 x 2 pixels of 4 bytes need 16. None may reach the page as a texture or end
  // the loop.
  const Case cases[] = {
      {"throws", [](const std::string&, zant::Picture&) -> bool { throw std::runtime_error("bad pack"); }},
      {"answers false after filling",
       [](const std::string&, zant::Picture& out) {
         out.width = out.height = 2;
         out.pixels.assign(16, 1);
         return false;
       }},
      {"a picture that does not match its size",
       [](const std::string&, zant::Picture& out) {
         out.width = out.height = 2;
         out.pixels.assign(15, 1);
         return true;
       }},
  };
  zant::test::installGame(base());
  for (const Case& c : cases) {
    zant::test::testGame().loadLauncherArt = c.art;
    // Starts non-zero, so the final 0 must have been read from the context by a page.
    uint64_t art = 1;
    script = [&](const char*, int frame, zl::LauncherContext& ctx) {
      art = ctx.art.id;
      return frame == 30 ? 1 : -1;
    };
    EXPECT_NO_THROW(EXPECT_EQ(zl::launcherApp(base(), true), 1)) << c.name;
    EXPECT_EQ(art, 0u) << c.name;
  }
}

TEST_F(LauncherWindow, SlowArtDoesNotStopFramesAndClosingWaitsForIt) {
  static std::atomic<bool> finished{false};
  finished = false;
  zant::test::testGame().loadLauncherArt = [](const std::string&, zant::Picture& out) {
    // Far longer than the twenty frames below, which take about a third of a second at 60 a
    // second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    out.width = out.height = 2;
    out.pixels.assign(16, 9);
    finished = true;
    return true;
  };
  zant::test::installGame(base());
  uint64_t art = 0;
  // Starts true so that the check for false fails if frame 20 is never reached.
  bool finishedAtLastFrame = true;
  script = [&](const char*, int frame, zl::LauncherContext& c) {
    // Ids are or-ed together, so a texture that existed in just one frame would still show at the
    // end.
    art |= c.art.id;
    if (frame == 20) finishedAtLastFrame = finished;
    return frame == 20 ? 1 : -1;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zl::launcherApp(base(), true), 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(finishedAtLastFrame) << "twenty frames came while the job ran";
  EXPECT_TRUE(finished) << "closing waited for the job";
  // Slightly under the 1.5 second sleep, to leave room for timer differences.
  EXPECT_GE(seconds, 1.4);
  EXPECT_EQ(art, 0u) << "nothing was uploaded";
}

TEST_F(LauncherWindow, ALinkOpenerThatSleepsDoesNotStopFrames) {
  TempDir tools;
  const std::string opener = tools.file("xdg-open");
  zant::test::writeFile(opener, "#!/bin/sh\nsleep 5\n");
  // The script needs its execute permission, or a search of PATH could not run it.
  fs::permissions(opener, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string oldPath = path ? path : "";
  // The temporary directory goes first, so this opener is found ahead of one installed on the
  // system.
  setenv("PATH", (tools.path().string() + ":" + oldPath).c_str(), 1);
  int framesWhileRunning = 0;
  double reapedAfter = 0.0;
  const auto start = std::chrono::steady_clock::now();
  script = [&](const char*, int frame, zl::LauncherContext&) {
    if (frame == 1) {
      zl::openLink("https://example.com/");
      return -1;
    }
    // From frame 2 on, the script counts frames for as long as the child is alive and ends the
    // loop once it is reaped. If no child had started, the count would stay 0 and the checks on
    // frames and time would both fail. The limit of 1200 frames, 20 seconds at 60 a second, stops
    // a child that never ends from hanging the test.
    if (zl::childrenRunning() > 0) {
      ++framesWhileRunning;
      return frame > 1200 ? 1 : -1;
    }
    reapedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 1;
  };
  EXPECT_EQ(zl::launcherApp(base(), false), 1);
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_GT(framesWhileRunning, 100) << "frames kept coming (about 300 at 60 a second)";
  EXPECT_GE(reapedAfter, 4.9);
  EXPECT_LT(reapedAfter, 8.0);
  EXPECT_EQ(zl::childrenRunning(), 0);
}

// A gallery that asks for a screenshot at its tenth frame and ends at the next.
std::string shotPath;
// Copied out of the page at frame 10, because the test reads them after launcherApp has returned.
// They are the pixels to sample in the screenshot.
ImVec2 glow, fill, bar, sheet;
bool baked = false;

std::unique_ptr<zl::Page> makeGallery(zl::LauncherContext& c) {
  struct Shot : zant::test::GalleryPage {
    using GalleryPage::GalleryPage;
    int frame() override {
      // The gallery draws first, so the points read below belong to the same layout as the
      // screenshot.
      const int rc = GalleryPage::frame();
      if (frameCount == 10) {
        lk::requestScreenshot(shotPath);
        glow = glowPoint();
        fill = primaryFillPoint();
        bar = accentBarPoint();
        sheet = sheetPoint();
        baked = lk::fontsBaked();
      }
      // Ending one frame after the request, not in the same frame, lets the loop finish the frame
      // that is to be captured.
      return frameCount == 11 ? 1 : rc;
    }
  };
  return std::make_unique<Shot>(c);
}

// Compares red, green and blue and leaves alpha out. The size check guards the indexing; when it
// fails it returns from this helper only, and the calling test goes on.
void expectNear(const std::vector<int>& got, std::vector<int> want, int tolerance, const char* what) {
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " channel " << i;
}

TEST_F(LauncherWindow, GalleryScreenshotAt1280x720) {
  TempDir out;
  shotPath = out.file("gallery.png");
  // Parks the pointer in the screen's corner, away from the button, so its sampled colour is not a
  // hover colour.
  zant::test::XServer::instance().moveTo(1, 1);
  // Replaces the fixture's scripted makers. Both slots get the gallery, so it appears whichever
  // page the loop opens first; TearDown resets them.
  zl::testing::setPageMakers(&makeGallery, &makeGallery);
  EXPECT_EQ(zl::launcherApp(base(), true), 1);
  EXPECT_TRUE(baked) << "the four faces bake into the atlas";
  const zant::test::Png shot = zant::test::readPng(shotPath);
  ASSERT_EQ(shot.width, 1280);
  ASSERT_EQ(shot.height, 720);
  // The generated backdrop covers the display: the glow's centre is tinted
  // by the accent, never the clear colour.
  const std::vector<int> g = shot.at(int(glow.x), int(glow.y));
  // The clear colour has equal red and green, a difference of 0, so an excess of red must come
  // from the tint.
  EXPECT_GT(g[0] - g[1], 6) << "accent glow";
  EXPECT_NE(g, (std::vector<int>{9, 9, 11, 255}));
  expectNear(shot.at(int(fill.x), int(fill.y)), {196, 30, 45}, 2, "primary button");
  expectNear(shot.at(int(bar.x), int(bar.y)), {196, 30, 45}, 2, "accent bar");
  expectNear(shot.at(int(sheet.x), int(sheet.y)), {13, 13, 17}, 3, "sheet");
}

}  // namespace

// The glue outlives a window: set up, draw, shut down, and again on a new
// window, as the overlay does after the launcher closed.
TEST(ImGuiGlue, SecondLifeInOneProcess) {
  ZANT_REQUIRE_DISPLAY();
  p::gui::shutdown();  // nothing set up: nothing happens
  EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
  EXPECT_FALSE(p::gui::ready());
  for (int life = 0; life < 2; ++life) {
    ASSERT_TRUE(p::openWindow(320, 240, "glue", {.alwaysRun = true, .hidden = true})) << life;
    // Setup has two halves; the gap between them is where a caller can still adjust the ImGui
    // context, as the pad test below does with its navigation flag.
    ASSERT_TRUE(p::gui::beginInit()) << life;
    ASSERT_TRUE(p::gui::endInit()) << life;
    EXPECT_TRUE(p::gui::ready());
    std::vector<uint8_t> px;
    for (int frame = 0; frame < 3; ++frame) {
      p::beginDrawing();
      p::clearBackground({0, 0, 0, 255});
      // Rebuilt before the ImGui frame begins and on the middle frame, so the text of this frame
      // and the next is drawn from the new atlas.
      if (frame == 1) p::gui::rebuildAtlas();
      p::gui::beginDelta(1.0f / 60.0f);
      EXPECT_FLOAT_EQ(ImGui::GetIO().DeltaTime, 1.0f / 60.0f);
      ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(10, 10), ImVec2(60, 60), IM_COL32(0, 200, 0, 255));
      ImGui::Begin("w");
      ImGui::Text("life %d", life);
      ImGui::End();
      p::gui::end();
      // Read after the glue has drawn and before endDrawing, as a back buffer's contents are not
      // guaranteed once it has been presented.
      px = p::readScreenPixels();
      p::endDrawing();
    }
    ASSERT_EQ(px.size(), size_t(p::renderWidth()) * size_t(p::renderHeight()) * 4);
    // Byte offset of pixel (30, 30), inside the square from 10 to 60. At a width of 320 it is (30
    // * 320 + 30) * 4 = 38520, and one more is the green channel.
    const size_t i = (size_t(30) * size_t(p::renderWidth()) + 30) * 4;
    EXPECT_EQ(px[i + 1], 200) << "drawn in life " << life;
    // The glue goes before the window, while the GL context its resources live in still exists.
    p::gui::shutdown();
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
    p::closeWindow();
  }
}

TEST(ImGuiGlue, PadsDriveNavigation) {
  ZANT_REQUIRE_DISPLAY();
  ASSERT_TRUE(p::openWindow(320, 240, "pads", {.alwaysRun = true, .hidden = true}));
  ASSERT_TRUE(p::gui::beginInit());
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
  ASSERT_TRUE(p::gui::endInit());
  p::testing::FakePad pad;
  pad.buttons[p::kGamepadButtonRightFaceDown] = true;
  pad.buttons[p::kGamepadButtonLeftFaceUp] = true;
  pad.axes[0] = 1.0f;
  // Slot 2 rather than the first, so navigation has to look beyond pad 0.
  p::testing::setFakePad(2, pad);
  // The poll comes before begin, which turns the polled pad state into ImGui's navigation inputs.
  p::pollInputEvents();
  p::gui::begin();
  const ImGuiIO& io = ImGui::GetIO();
  EXPECT_EQ(io.NavInputs[ImGuiNavInput_Activate], 1.0f);
  EXPECT_EQ(io.NavInputs[ImGuiNavInput_DpadUp], 1.0f);
  EXPECT_EQ(io.NavInputs[ImGuiNavInput_Cancel], 0.0f);
  EXPECT_EQ(io.NavInputs[ImGuiNavInput_LStickRight], 1.0f);
  EXPECT_EQ(io.NavInputs[ImGuiNavInput_LStickLeft], 0.0f);
  EXPECT_TRUE(io.BackendFlags & ImGuiBackendFlags_HasGamepad);
  p::gui::end();
  // The back button's edge: pressed at the poll it went down, not after.
  EXPECT_FALSE(lk::backPressedAnyPad());
  pad.buttons[p::kGamepadButtonRightFaceRight] = true;
  p::testing::setFakePad(2, pad);
  p::pollInputEvents();
  EXPECT_TRUE(lk::backPressedAnyPad());
  // The button is still held, but with no new press between the two polls the edge must be gone.
  p::pollInputEvents();
  EXPECT_FALSE(lk::backPressedAnyPad());
  // Fake pads are global state; left in place, this one would still be pressed for later tests.
  p::testing::clearFakePad(2);
  p::gui::shutdown();
  p::closeWindow();
}

// The glow's two roads draw the same picture: the rings, and the baked
// texture the kit uses.
TEST(BackdropGlow, TextureMatchesTheRings) {
  ZANT_REQUIRE_DISPLAY();
  ASSERT_TRUE(p::openWindow(1280, 720, "glow", {.alwaysRun = true, .hidden = true}));
  ASSERT_TRUE(p::gui::beginInit());
  ASSERT_TRUE(p::gui::endInit());
  zl::ArtTexture glow = lk::uploadPicture(lk::glowPicture(512));
  ASSERT_NE(glow.id, 0u);
  const ImU32 accent = IM_COL32(196, 30, 45, 255);
  // Draws one frame by either road with the same clear colour, centre, size and accent, so
  // differences in the returned pixels come from the road alone.
  auto draw = [&](bool rings) {
    p::beginDrawing();
    p::clearBackground({9, 9, 11, 255});
    p::gui::beginDelta(1.0f / 60.0f);
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    const ImVec2 centre(0.74f * 1280.0f, 0.32f * 720.0f);
    if (rings)
      lk::drawGlowRings(list, centre, 720.0f, accent);
    else
      lk::drawGlowTexture(list, glow, centre, 720.0f, accent);
    p::gui::end();
    std::vector<uint8_t> px = p::readScreenPixels();
    p::endDrawing();
    return px;
  };
  const std::vector<uint8_t> a = draw(true), b = draw(false);
  ASSERT_EQ(a.size(), b.size());
  int worst = 0;
  size_t where = 0;
  double total = 0.0;
  // Covers all the bytes, alpha included. The total gives the average difference, and where
  // remembers the byte with the largest one for the failure message.
  for (size_t i = 0; i < a.size(); ++i) {
    const int d = std::abs(int(a[i]) - int(b[i]));
    total += d;
    if (d > worst) {
      worst = d;
      where = i;
    }
  }
  // The texture's filtering blurs each ring's edge over a texel or two: there
  // the two roads differ by up to one disc's step.
  EXPECT_LT(total / double(a.size()), 0.2);
  // Turns a byte offset back into a position: offset 1181388 is pixel 295347, which gives column
  // 947 and row 230.
  EXPECT_LE(worst, 6) << "at " << (where / 4) % 1280 << "," << (where / 4) / 1280 << " rings " << int(a[where])
                      << " texture " << int(b[where]);
  // And the glow is there: the centre is far redder than the clear colour.
  const size_t c = (size_t(230) * 1280 + 947) * 4;
  EXPECT_GT(int(a[c]) - int(a[c + 1]), 40);
  // Released while the window's GL context still exists; after closeWindow there would be none to
  // delete it in.
  lk::unloadTexture(glow);
  p::gui::shutdown();
  p::closeWindow();
}

// The overlay host over a real window under the tests' X server: when it
// begins ImGui frames, the Runtime Debugger window with its tabs, F1,
// ZANT_DEBUG_PANEL and the layout file, and its life across set-ups.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/input.h"
#include "platform/window.h"
#include "shell/debug_panel.h"
#include "shell/input.h"
#include "shell/menu.h"
#include "tests/platform/x_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace p = zant::platform;
using zant::overlay::testing::hostCounts;

// The code p::keyPressed is asked about. XTest gets the same key by its name "F1" in pressF1, so
// the two must mean one key or the wait there runs out.
constexpr int kF1 = 290;

// Runs in a folder of its own (the layout file lands in the working folder)
// with a shown window, so that injected keys reach it.
class OverlayHost : public ::testing::Test {
 protected:
  // The old folder must be saved before the move, since TearDown returns to it.
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Runs after a failed ASSERT too, so the variable and the window don't leak into the next test.
  // Leaving dir_ has to happen here, because the members are destroyed after TearDown. The tests
  // close the window themselves at the end of a pass, so closeWindow is also called with none
  // open.
  void TearDown() override {
    unsetenv("ZANT_DEBUG_PANEL");
    p::closeWindow();
    fs::current_path(previous_);
  }
  // The failed EXPECT prints the reason but doesn't stop the caller, which is why the tests wrap
  // the result in ASSERT_TRUE.
  bool openWindow() {
    std::string reason;
    const bool ok = p::openWindow(1280, 720, "overlay host test", {.alwaysRun = true}, &reason);
    EXPECT_TRUE(ok) << reason;
    return ok;
  }
  // Draws without polling events. Callers that care about input poll first, and the panel is drawn
  // between beginDrawing and endDrawing.
  static void frame(DebugPanel& panel) {
    p::beginDrawing();
    p::clearBackground({0, 0, 0, 255});
    DebugPanel::draw(&panel, nullptr);
    p::endDrawing();
  }
  // F1 through XTest; the frame whose event poll saw the press draws.
  static bool pressF1(DebugPanel& panel) {
    auto& x = zant::test::XServer::instance();
    x.key("F1", true);
    x.key("F1", false);
    // The key event arrives through the X server at some later poll, so the loop polls every 5 ms
    // and gives up after five seconds with false.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < giveUp) {
      p::pollInputEvents();
      if (p::keyPressed(kF1)) {
        frame(panel);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Needs a live ImGui context, so call it between init and shutdown. The result is null until a
  // frame has created the window.
  static ImGuiWindow* debuggerWindow() { return ImGui::FindWindowByName("Runtime Debugger"); }

  zant::test::TempDir dir_;
  fs::path previous_;
};

TEST_F(OverlayHost, ZeroPrefixStartsClosedBeginsNoFrameWritesNoLayoutAndF1Opens) {
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  // "00" and "0x" show that the first character decides, not the number or the whole text.
  for (const char* value : {"0", "00", "0x"}) {
    SCOPED_TRACE(value);
    setenv("ZANT_DEBUG_PANEL", value, 1);
    ASSERT_TRUE(openWindow());
    DebugPanel panel;
    DebugPanel::init(&panel);
    ASSERT_TRUE(panel.initialised);
    EXPECT_FALSE(panel.open);
    EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);

    // Nothing shown: no ImGui frame, no picture hook, the mouse stays the game's.
    const auto before = hostCounts();
    for (int i = 0; i < 3; ++i) {
      p::pollInputEvents();
      // Cleared before each frame, so the check below proves that this very draw set it.
      Menu::instance().overlayPresent = false;
      frame(panel);
      EXPECT_TRUE(Menu::instance().overlayPresent);  // the view is still asked for
    }
    EXPECT_EQ(hostCounts().framesBegun, before.framesBegun);
    EXPECT_EQ(hostCounts().grabCalls, before.grabCalls);
    EXPECT_FALSE(zant::input::overlayWantsMouse.load());
    EXPECT_EQ(ImGui::GetFrameCount(), 0);

    // pressF1 draws one frame itself, which accounts for the rise of exactly one in both counts
    // below.
    ASSERT_TRUE(pressF1(panel));
    EXPECT_TRUE(panel.open);
    EXPECT_EQ(hostCounts().framesBegun, before.framesBegun + 1);
    EXPECT_EQ(hostCounts().grabCalls, before.grabCalls + 1);
    EXPECT_TRUE(zant::input::overlayWantsMouse.load());
    EXPECT_NE(debuggerWindow(), nullptr);
    // A second F1 closes it again.
    ASSERT_TRUE(pressF1(panel));
    EXPECT_FALSE(panel.open);

    // ImGui saves its layout when the context is destroyed, so the file is looked for after
    // shutdown. It must be missing even though F1 had the panel open for a frame.
    DebugPanel::shutdown(&panel);
    EXPECT_FALSE(panel.initialised);
    EXPECT_FALSE(fs::exists(dir_.path() / "imgui.ini"));
    p::closeWindow();
  }
}

TEST_F(OverlayHost, OtherwiseStartsOpenAtItsSizeWithTheElevenTabsAndKeepsTheLayout) {
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("1")}) {
    SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
    if (value) {
      setenv("ZANT_DEBUG_PANEL", value->c_str(), 1);
    } else {
      unsetenv("ZANT_DEBUG_PANEL");
    }
    // A layout left by the previous pass would restore the window size, and the 780 by 620 check
    // would no longer test the default.
    fs::remove(dir_.path() / "imgui.ini");
    ASSERT_TRUE(openWindow());
    DebugPanel panel;
    DebugPanel::init(&panel);
    EXPECT_TRUE(panel.open);
    const int begun = hostCounts().framesBegun;
    p::pollInputEvents();
    frame(panel);
    EXPECT_EQ(hostCounts().framesBegun, begun + 1);
    EXPECT_TRUE(zant::input::overlayWantsMouse.load());

    ImGuiWindow* window = debuggerWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Size.x, 780.0f);
    EXPECT_EQ(window->Size.y, 620.0f);
    EXPECT_TRUE(window->Flags & ImGuiWindowFlags_MenuBar);
    // ImGui keys a tab bar by its label hashed with the window's ID stack, so this finds the bar
    // if it was begun at the window's top level.
    ImGuiTabBar* tabs = ImGui::GetCurrentContext()->TabBars.GetByKey(window->GetID("debug-tabs"));
    ASSERT_NE(tabs, nullptr);
    std::vector<std::string> names;
    for (const ImGuiTabItem& tab : tabs->Tabs) names.emplace_back(tabs->GetTabName(&tab));
    EXPECT_EQ(names, (std::vector<std::string>{"CPU", "Threads", "Kernel", "IOP/SIF", "RPC History", "PAD",
                                               "File/CD", "GS", "DMA/IO", "Logs", "Memory"}));

    // One frame is too short for ImGui's timed save, so the layout read next comes from the
    // shutdown.
    DebugPanel::shutdown(&panel);
    const std::string layout = zant::test::readFile((dir_.path() / "imgui.ini").string());
    EXPECT_NE(layout.find("[Window][Runtime Debugger]"), std::string::npos) << layout;
    EXPECT_NE(layout.find("Size=780,620"), std::string::npos) << layout;
    p::closeWindow();
  }
}

TEST_F(OverlayHost, HooksOutsideTheirLifeDoNothingAndASecondSetUpWorks) {
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  DebugPanel panel;
  DebugPanel::shutdown(&panel);  // before init
  EXPECT_FALSE(panel.initialised);
  const int begun = hostCounts().framesBegun;
  DebugPanel::draw(&panel, nullptr);  // before init: nothing, not even a context
  EXPECT_EQ(hostCounts().framesBegun, begun);
  EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);

  for (int life = 0; life < 2; ++life) {
    SCOPED_TRACE(life);
    ASSERT_TRUE(openWindow());
    DebugPanel::init(&panel);
    ASSERT_TRUE(panel.initialised);
    frame(panel);
    EXPECT_NE(debuggerWindow(), nullptr);
    DebugPanel::shutdown(&panel);
    DebugPanel::shutdown(&panel);  // a second time: nothing
    EXPECT_FALSE(panel.initialised);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
    p::closeWindow();
  }
  // The variable is unset, so the panel starts open and the single frame of each life counts: two
  // lives, two frames. The calls outside a life add none.
  EXPECT_EQ(hostCounts().framesBegun, begun + 2);
}

}  // namespace

// The menu's controller driven frame by frame: the toggle, the pad with its
// key repeat and stick thresholds, the cursors, choosing, the quit question,
// saving and its notice, the hint, the pad script, the read-out and the
// background policy.

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/input.h"
#include "tests/shell/menu_fixture.h"

namespace {

namespace B = zant::input;
using zant::test::MenuBench;

// Adds short ways to the view and the row count. A settings page has its settings at rows 0 to
// n-1, the restore row at n and the quit row at n+1, so tests compute those two from
// graphicsRows() instead of fixing a number that a new setting would change.
class MenuControl : public MenuBench {
 protected:
  // Returns a reference to the controller's current view, so call it again after a frame rather
  // than keeping parts of an older one.
  const MenuView& shownView() { return menu().shown; }
  uint64_t graphicsRows() { return menu().rowsOfPage("Graphics").size(); }
};

TEST_F(MenuControl, OpeningHoldsThePadAndClosingReleasesIt) {
  // The controller stays idle until its view has been asked for once, so a test that does not go
  // through openMenu has to do this first.
  menu().view();
  frame(0.0, B::kPadCross, true);  // Cross held while the menu opens
  EXPECT_TRUE(zant::host::menuOpen.load());
  EXPECT_EQ(zant::host::menuPadHold.load(), 1);
  EXPECT_EQ(zant::host::menuGrantFrames.load(), 0);
  // The Cross that was down when the menu opened does not count as a new press, or opening the
  // menu in the middle of play would change the first setting.
  frame(0.1, B::kPadCross);  // still held: nothing is chosen
  EXPECT_EQ(entry("display.fullscreen").currentIndex, 0);
  EXPECT_TRUE(shownView().open);
  frame(0.2, 0, true);
  EXPECT_FALSE(zant::host::menuOpen.load());
  // Closing moves the hold from 1 to 2 rather than to 0: the game goes on reading a neutral pad
  // until the buttons are up, so the press that served the menu does not reach it.
  EXPECT_EQ(zant::host::menuPadHold.load(), 2);
  EXPECT_FALSE(shownView().open);
}

TEST_F(MenuControl, NothingRunsUntilTheOverlayAsksForTheView) {
  // The toggle comes without a call to view() before it, so it is ignored and the hint's start
  // time stays negative, which means not started.
  frame(0.0, 0, true);
  EXPECT_FALSE(zant::host::menuOpen.load());
  EXPECT_LT(menu().hintStart, 0.0);
}

TEST_F(MenuControl, AHeldDirectionRepeatsAfterADelay) {
  openMenu(0.0);
  frame(0.5, 0);
  struct Step {
    double at;
    uint16_t held;
    uint64_t row;
  };
  // The press at 1.0 moves at once. The first repeat comes 0.4 s later, so 1.399 is too early and
  // 1.401 moves. Later repeats follow after more than 0.099 s and at most 0.111 s: 1.5 is too
  // early, 1.512 and 1.623 both move. Letting go at 1.7 starts it all over, so 1.8 moves at once
  // and the next step waits for 2.2.
  const Step steps[] = {
      {1.0, B::kPadDown, 1},   {1.399, B::kPadDown, 1}, {1.401, B::kPadDown, 2}, {1.5, B::kPadDown, 2},
      {1.512, B::kPadDown, 3}, {1.623, B::kPadDown, 4}, {1.7, 0, 4},          {1.8, B::kPadDown, 5},
      {2.199, B::kPadDown, 5}, {2.201, B::kPadDown, 6},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    frame(s.at, s.held);
    EXPECT_EQ(menu().row, s.row);
  }
}

TEST_F(MenuControl, TheLeftStickCountsPastItsThresholds) {
  struct Case {
    uint8_t x, y;
    uint64_t row;       // after one frame on row 0
    int32_t display;    // "Display Mode" after it
  };
  // The stick rests at 0x80, which is 128. Values below 64 count as up or left and values above
  // 192 as down or right; 64 and 192 themselves do nothing. Row 9 is a marker for the quit row,
  // where Up from row 0 ends, because its real index depends on the number of settings.
  const Case cases[] = {
      {0x80, 63, 9, 0}, {0x80, 64, 0, 0}, {0x80, 192, 0, 0}, {0x80, 193, 1, 0},
      {193, 0x80, 0, 1}, {192, 0x80, 0, 0}, {64, 0x80, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.x) << "," << int(c.y));
    menu_testing::reset();
    zant::test::resetHostFlags();
    openMenu(0.0);
    // A frame at rest comes first, so the deflection that follows is seen as a new press.
    frame(0.1, 0);
    pad.leftX = c.x;
    pad.leftY = c.y;
    frame(0.2, 0);
    pad.leftX = pad.leftY = 0x80;
    const uint64_t rows = graphicsRows();
    EXPECT_EQ(menu().row, c.row == 9 ? rows + 1 : c.row);
    EXPECT_EQ(entry("display.fullscreen").currentIndex, c.display);
  }
  // The stick to the left repeats like Left.
  menu_testing::reset();
  zant::test::resetHostFlags();
  openMenu(0.0);
  frame(0.1, 0);
  // Set directly to leave room for three steps to the left: with options ending at 0, a start at
  // the first one would hide the repeats.
  entry("display.window").currentIndex = 5;
  frame(0.2, B::kPadDown);
  frame(0.3, 0);
  pad.leftX = 10;
  frame(1.0, 0);
  EXPECT_EQ(entry("display.window").currentIndex, 4);
  // The same timing as for the buttons: 1.0 moves, 1.401 is the first repeat and 1.512 the second.
  frame(1.401, 0);
  EXPECT_EQ(entry("display.window").currentIndex, 3);
  frame(1.512, 0);
  EXPECT_EQ(entry("display.window").currentIndex, 2);
}

TEST_F(MenuControl, RowsPagesAndTheQuitRowWrap) {
  openMenu(0.0);
  frame(0.1, 0);
  const uint64_t rows = graphicsRows();
  press(0.2, B::kPadUp);
  EXPECT_EQ(menu().row, rows + 1);  // Up on the first row: "Quit to Desktop"
  EXPECT_EQ(shownView().rows.back().label, "Quit to Desktop");
  EXPECT_EQ(shownView().row, rows + 1);
  press(0.3, B::kPadDown);
  EXPECT_EQ(menu().row, 0u);
  const size_t pages = menu().pageNames().size();
  // Leaves row 0 before the pages change, so the cursor does not sit at the top merely because
  // nothing moved it.
  press(0.4, B::kPadDown);
  // One press fewer than there are pages leads from the first page to the last.
  for (size_t i = 0; i + 1 < pages; ++i) press(0.5 + 0.01 * double(i), B::kPadR1);
  EXPECT_EQ(menu().page, pages - 1);
  EXPECT_EQ(shownView().pages.back(), "System");
  // Moves off the first row again; otherwise the check that R1 goes back to row 0 could pass
  // without any reset.
  press(0.6, B::kPadDown);
  press(0.7, B::kPadR1);  // R1 on the last page: the first page, first row
  EXPECT_EQ(menu().page, 0u);
  EXPECT_EQ(menu().row, 0u);
  press(0.8, B::kPadL1);
  EXPECT_EQ(menu().page, pages - 1);
  EXPECT_EQ(shownView().page, pages - 1);
}

TEST_F(MenuControl, OptionsStopAtTheEndsAndCrossWraps) {
  openMenu(0.0);
  frame(0.1, 0);
  MenuEntry& mode = entry("display.fullscreen");
  press(0.2, B::kPadRight);
  press(0.3, B::kPadRight);
  EXPECT_EQ(mode.currentIndex, 2);
  EXPECT_FALSE(shownView().rows[0].canRight);
  EXPECT_TRUE(shownView().rows[0].canLeft);
  press(0.4, B::kPadRight);  // the last option: nothing
  EXPECT_EQ(mode.currentIndex, 2);
  // The host keeps every mode it was asked for. Two entries after three presses show that Right on
  // the last option did not apply the mode a second time.
  EXPECT_EQ(host->windowModes, (std::vector<int>{1, 2}));
  press(0.5, B::kPadCross);  // wraps to the first
  EXPECT_EQ(mode.currentIndex, 0);
  EXPECT_FALSE(shownView().rows[0].canLeft);
  press(0.6, B::kPadLeft);  // the first option: nothing
  EXPECT_EQ(mode.currentIndex, 0);
  EXPECT_EQ(host->windowModes, (std::vector<int>{1, 2, 0}));

  // A custom value: shown as such, Left takes the last option, Right the first.
  mode.setFromValue("sideways");
  frame(0.7, 0);
  EXPECT_EQ(shownView().rows[0].value, "Custom (sideways)");
  EXPECT_TRUE(shownView().rows[0].canLeft);
  EXPECT_TRUE(shownView().rows[0].canRight);
  press(0.8, B::kPadLeft);
  EXPECT_EQ(mode.currentIndex, 2);
  EXPECT_EQ(mode.customValue, "");
  mode.setFromValue("sideways");
  press(0.9, B::kPadRight);
  EXPECT_EQ(mode.currentIndex, 0);
}

TEST_F(MenuControl, TheQuitQuestion) {
  openMenu(0.0);
  frame(0.1, 0);
  press(0.2, B::kPadUp);
  EXPECT_EQ(shownView().help,
            "Closes the game: press Space, and it asks first. What you did since your last save is lost, as when the "
            "window is closed.");
  press(0.3, B::kPadCross);
  ASSERT_TRUE(menu().confirmQuit);
  EXPECT_EQ(shownView().help,
            "Left and right pick No or Yes, Space confirms and C goes back. What you did since your last save is lost.");
  // This refers to a row of the current view, so it is read before the next press; the later
  // checks fetch the row again.
  const MenuViewRow& asking = shownView().rows.back();
  EXPECT_EQ(asking.label, "Quit to Desktop?");
  EXPECT_EQ(asking.value, "No");
  EXPECT_FALSE(asking.canLeft);
  EXPECT_TRUE(asking.canRight);
  press(0.4, B::kPadRight);
  EXPECT_EQ(shownView().rows.back().value, "Yes");
  EXPECT_TRUE(shownView().rows.back().canLeft);
  press(0.5, B::kPadCircle);  // only cancels the question
  EXPECT_FALSE(menu().confirmQuit);
  EXPECT_TRUE(zant::host::menuOpen.load());
  press(0.6, B::kPadCross);
  press(0.7, B::kPadStart);  // Start cancels as Circle does
  EXPECT_FALSE(menu().confirmQuit);
  EXPECT_TRUE(zant::host::menuOpen.load());
  press(0.8, B::kPadCross);
  // The question starts on "No" each time, although "Yes" was picked before the cancel at 0.5. A
  // double press of Cross on the quit row therefore asks and goes back, without ending the game.
  press(0.9, B::kPadCross);  // on "No": the question ends
  EXPECT_FALSE(menu().confirmQuit);
  press(1.0, B::kPadCross);
  // The move takes effect as well as ending the question: Down from the quit row wraps to row 0.
  press(1.1, B::kPadDown);  // a move ends it too
  EXPECT_FALSE(menu().confirmQuit);
  EXPECT_EQ(menu().row, 0u);
  press(1.2, B::kPadUp);
  press(1.3, B::kPadCross);
  press(1.4, B::kPadRight);
  press(1.5, B::kPadLeft);
  EXPECT_EQ(shownView().rows.back().value, "No");
  press(1.6, B::kPadRight);
  // Picking "Yes" is not enough; the request is made by the Cross that confirms it.
  EXPECT_FALSE(zant::host::quitRequested.load());
  press(1.7, B::kPadCross);
  EXPECT_TRUE(zant::host::quitRequested.load());
  press(1.8, B::kPadCircle);  // the question still asks: the first Circle ends it, the second closes
  press(1.9, B::kPadCircle);
  EXPECT_FALSE(zant::host::menuOpen.load());
}

TEST_F(MenuControl, ARowWithoutCallbackIsMarkedForTheNextStart) {
  openMenu(0.0);
  frame(0.1, 0);
  // Four steps down from row 0 reach row 4, which the label check confirms before the rest relies
  // on it.
  for (int i = 0; i < 4; ++i) press(0.2 + 0.01 * i, B::kPadDown);
  ASSERT_EQ(shownView().rows[4].label, "Resolution");
  const std::string description = entry("display.resolution").description;
  EXPECT_EQ(shownView().help, description + " Takes effect the next time the game starts.");
  press(0.3, B::kPadRight);
  EXPECT_EQ(shownView().rows[4].value, "1280x720");
  EXPECT_TRUE(shownView().rows[4].nextStart);
  EXPECT_EQ(zant::host::menuGrantFrames.load(), 0);  // nothing applied: the game stays held
  // What is stored is the option's value and not its label: "1280x720" is kept as 2. The next line
  // shows that the change reaches the file while the menu is still open.
  EXPECT_EQ(zant::settings::lookup(nullptr, "display.resolution"), std::string("2"));
  EXPECT_NE(zant::test::readFile(settingsFile).find("resolution = 2"), std::string::npos);
  press(0.4, B::kPadLeft);
  // The marker goes once the choice is back at the value the run began with, as there is nothing
  // left for the next start to change.
  EXPECT_FALSE(shownView().rows[4].nextStart);

  // A row that applies at once: no marker, and four vertical blanks for the game.
  press(0.5, B::kPadUp);
  press(0.6, B::kPadRight);
  EXPECT_FALSE(shownView().rows[3].nextStart);
  EXPECT_EQ(shownView().help, entry("display.aspect").description);
  // The game is held while the menu is open, so without a few granted frames a setting that
  // applies at once would not show in its picture.
  EXPECT_EQ(zant::host::menuGrantFrames.load(), 4);
}

TEST_F(MenuControl, RestoreDefaultsFollowsTheTemplate) {
  // The template names vsync and aspect but not the window size. Restoring has to take the first
  // two from here and put the window size, moved to 4 below, back to its built-in option 1.
  zant::settings::loadTemplateDefaults("[display]\nvsync = on\naspect = 16:9\n");
  openMenu(0.0);
  frame(0.1, 0);
  entry("display.window").currentIndex = 4;
  const uint64_t rows = graphicsRows();
  // The first Up wraps from row 0 to the quit row, the second lands on the restore row above it.
  press(0.2, B::kPadUp);
  press(0.3, B::kPadUp);
  EXPECT_EQ(shownView().help, "Puts every setting on this page back to what it was at first.");
  press(0.4, B::kPadCross);
  EXPECT_EQ(menu().row, rows);
  EXPECT_EQ(entry("display.vsync").currentIndex, 1);
  EXPECT_EQ(entry("display.aspect").currentIndex, 1);
  EXPECT_EQ(entry("display.window").currentIndex, 1);
  // The restored value also went through the row's callback; setting the index alone would leave
  // the video side on the old wish.
  EXPECT_TRUE(zant::video::vsyncWish());
  EXPECT_EQ(entry("audio.volume").currentIndex, 10);  // another page: untouched
}

TEST_F(MenuControl, AFailedSaveShowsANoticeOnClosing) {
  // The settings file's folder is a regular file: no save can succeed.
  const std::string blocker = dir.file("blocker");
  zant::test::writeFile(blocker, "x");
  const std::string unwritable = blocker + "/settings.ini";
  setenv("ZANT_SETTINGS", unwritable.c_str(), 1);
  // The settings state is dropped after the path changes, so that nothing read or kept under the
  // old path is used here.
  zant::settings::testing::reset();

  openMenu(0.0);
  frame(0.1, 0);
  press(0.2, B::kPadRight);
  EXPECT_TRUE(menu().unsaved);
  EXPECT_EQ(entry("display.fullscreen").currentIndex, 1);  // in effect for this run
  // The failed write does not undo the change: it stays in the settings in memory, from where a
  // later save can still write it.
  EXPECT_EQ(zant::settings::lookup(nullptr, "display.fullscreen"), std::string("borderless"));
  frame(10.0, 0, true);
  const std::string notice = unwritable + " could not be written: the changes last until the game is closed";
  struct Look {
    double at;
    const char* notice;
    float alpha;
  };
  // The menu closes at 10.0 and the notice lasts 8 seconds. It is fully visible up to 17.0 and
  // then fades evenly over the last second: 17.5 gives 0.5, 17.9 gives 0.1, and at 18.0 the text
  // is gone too.
  const Look looks[] = {{10.0, notice.c_str(), 1.0f}, {17.0, notice.c_str(), 1.0f}, {17.5, notice.c_str(), 0.5f},
                        {17.9, notice.c_str(), 0.1f}, {18.0, "", 0.0f}};
  for (const Look& l : looks) {
    SCOPED_TRACE(l.at);
    // Builds the view for a chosen time without running a frame, so looking at the fade does not
    // also handle input.
    menu().buildView(l.at);
    EXPECT_EQ(shownView().notice, l.notice);
    EXPECT_NEAR(shownView().noticeAlpha, l.alpha, 1e-5);
  }
  EXPECT_TRUE(menu().unsaved);

  // Reopening removes the notice; with the file writable again the next
  // closing saves and shows nothing.
  frame(11.0, 0, true);
  EXPECT_EQ(menu().noticeUntil, 0.0);
  // The blocking file is replaced by a folder of the same name, so the unchanged settings path
  // becomes writable.
  std::remove(blocker.c_str());
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  frame(12.0, 0, true);
  // No setting changed since the failure. The flag that was still set makes this closing try the
  // save again, and success clears it.
  EXPECT_FALSE(menu().unsaved);
  EXPECT_EQ(shownView().notice, "");
  EXPECT_NE(zant::test::readFile(unwritable).find("fullscreen = borderless"), std::string::npos);
}

TEST_F(MenuControl, YesQuitsWhateverTheLastSaveSays) {
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable);
    menu_testing::reset();
    zant::test::resetHostFlags();
    const std::string folder = dir.file(writable ? "good" : "bad");
    if (writable) {
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    } else {
      zant::test::writeFile(folder, "x");
    }
    const std::string file = folder + "/settings.ini";
    setenv("ZANT_SETTINGS", file.c_str(), 1);
    zant::settings::testing::reset();
    openMenu(0.0);
    frame(0.1, 0);
    // The flag is set by hand and vsync is changed without going through a menu row, so the write
    // found in the good folder has to come from quitting.
    menu().unsaved = true;
    zant::settings::set("display.vsync", "on");
    press(0.2, B::kPadUp);
    press(0.3, B::kPadCross);
    press(0.4, B::kPadRight);
    press(0.5, B::kPadCross);
    EXPECT_TRUE(zant::host::quitRequested.load());
    // A failed save leaves the flag set but does not hold up the quit; in the writable folder the
    // same step clears it.
    EXPECT_EQ(menu().unsaved, !writable);
    if (writable) {
      EXPECT_NE(zant::test::readFile(file).find("vsync = on"), std::string::npos);
    }
  }
}

TEST_F(MenuControl, L3AndR3TogetherToggleOnceAPress) {
  namespace p = zant::platform;
  menu().view();
  p::testing::FakePad both;
  both.buttons[p::kGamepadButtonLeftThumb] = both.buttons[p::kGamepadButtonRightThumb] = true;
  p::testing::FakePad one;
  one.buttons[p::kGamepadButtonLeftThumb] = true;
  // The pad sits in slot 2, so the pair has to be noticed on a pad that is not the first. One
  // stick button alone must do nothing.
  p::testing::setFakePad(2, one);
  frame(0.0);
  EXPECT_FALSE(zant::host::menuOpen.load());
  p::testing::setFakePad(2, both);
  frame(0.1);
  EXPECT_TRUE(zant::host::menuOpen.load());
  frame(0.2);  // still held: no second toggle
  EXPECT_TRUE(zant::host::menuOpen.load());
  p::testing::setFakePad(2, one);
  // Letting go of one of the two is enough to make the next full pair count as a new press.
  frame(0.3);
  p::testing::setFakePad(2, both);
  frame(0.4);
  EXPECT_FALSE(zant::host::menuOpen.load());
  p::testing::clearFakePad(2);
}

TEST_F(MenuControl, TheHintFadesInAndOut) {
  menu().view();
  frame(100.0);
  struct Look {
    double t;
    float alpha;
  };
  // The hint starts with the frame at 100.0. It fades in over half a second, so 0.1 s gives 0.2
  // and 0.25 s gives 0.5, stays full, and fades out over the last of its seven seconds: 6.5 s
  // gives 0.5 and 6.9 s gives 0.1.
  const Look looks[] = {{0.0, 0.0f}, {0.1, 0.2f}, {0.25, 0.5f}, {0.5, 1.0f}, {3.0, 1.0f}, {6.5, 0.5f}, {6.9, 0.1f}};
  for (const Look& l : looks) {
    SCOPED_TRACE(l.t);
    frame(100.0 + l.t);
    EXPECT_EQ(shownView().notice, "F2 or L3 + R3: Settings");
    EXPECT_NEAR(shownView().noticeAlpha, l.alpha, 1e-5);
  }
  frame(107.0);
  EXPECT_EQ(shownView().notice, "");
}

TEST_F(MenuControl, APadScriptSwitchesTheMenuAndThePolicyOff) {
  namespace p = zant::platform;
  host->padScript = true;
  menu().view();
  // Two toggles by key and one by L3 and R3 make an odd number, so the menu would be open at the
  // check below if all three counted.
  frame(0.0, 0, true);
  frame(0.5, 0, true);
  p::testing::FakePad both;
  both.buttons[p::kGamepadButtonLeftThumb] = both.buttons[p::kGamepadButtonRightThumb] = true;
  p::testing::setFakePad(0, both);
  frame(1.0);
  p::testing::clearFakePad(0);
  EXPECT_FALSE(zant::host::menuOpen.load());
  EXPECT_EQ(shownView().notice, "");  // no hint
  EXPECT_LT(menu().hintStart, 0.0);

  zant::settings::unfocusedPolicy = 2;
  // With a policy set and the focus gone, the script still has to keep the game running and
  // audible.
  host->focused = false;
  applyUnfocusedPolicy();
  EXPECT_FALSE(zant::host::unfocusedPause.load());
  EXPECT_FALSE(HostAudio::muted());
}

TEST_F(MenuControl, TheBackgroundPolicyMutesAndHolds) {
  struct Case {
    const char* setting;
    bool muted, paused;
  };
  // The value is read without regard to case or outer spaces, as " Mute" and "PAUSE" show. Pausing
  // mutes as well, while muting alone lets the game run.
  const Case cases[] = {{"run", false, false}, {" Mute", true, false}, {"PAUSE", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    zant::settings::set("system.unfocused", c.setting);
    // Makes the policy follow the setting stored just above instead of the value left by the case
    // before.
    zant::settings::unfocusedPolicy = -1;
    host->focused = false;
    applyUnfocusedPolicy();
    EXPECT_EQ(HostAudio::muted(), c.muted);
    EXPECT_EQ(zant::host::unfocusedPause.load(), c.paused);
    // Cleared while the window is still in the background, so a 2 found later can only come from
    // the return of the focus.
    zant::host::menuPadHold.store(0);
    host->focused = true;
    applyUnfocusedPolicy();
    EXPECT_FALSE(HostAudio::muted());
    EXPECT_FALSE(zant::host::unfocusedPause.load());
    // Back from a pause the game reads a neutral pad until every button is up.
    EXPECT_EQ(zant::host::menuPadHold.load(), c.paused ? 2 : 0);
  }
}

TEST_F(MenuControl, TheReadOutEveryHalfSecond) {
  zant::settings::set("display.perf_overlay", "on");
  updatePerfReadout(10.0, 100);
  // The first call sets the starting point. These four end at 10.4, short of the half second, so
  // they are counted but no text appears yet.
  for (int i = 1; i <= 4; ++i) updatePerfReadout(10.0 + 0.1 * i, 100 + 6 * uint64_t(i));
  EXPECT_EQ(menu().shown.perfText, "");
  updatePerfReadout(10.5, 130);  // 5 frames and 30 vertical blanks in 0.5 s
  // 5 frames in 0.5 s are 10 fps; 30 vertical blanks in the same time are 60 a second, which is
  // full speed.
  EXPECT_EQ(menu().shown.perfText, "10 fps   100% speed");
  updatePerfReadout(11.0, 120);  // the count went back: no emulated part
  // One frame in 0.5 s gives 2 fps. The vertical blanks fell from 130 to 120, and a negative
  // difference is shown as 0% rather than as a huge or negative speed.
  EXPECT_EQ(menu().shown.perfText, "2 fps   0% speed");
  // Off: nothing is measured.
  menu_testing::reset();
  zant::settings::set("display.perf_overlay", "off");
  updatePerfReadout(0.0, 0);
  // A full second has passed, enough for a read-out if it were on. The update time stays negative,
  // so switching it on later begins with a fresh measurement.
  updatePerfReadout(1.0, 60);
  EXPECT_EQ(menu().shown.perfText, "");
  EXPECT_LT(menu().perfUpdatedAt, 0.0);
}

}  // namespace

// The Launcher page's decisions without a window: the settings sheet's
// snapshot, steps and saves, the key bindings and their capture, the
// automation switches, and the menu's and bottom bar's rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/driver.h"
#include "launcher/pages/launcher_model.h"
#include "launcher/update_support.h"
#include "runtime/game_info.h"
#include "runtime/settings.h"
#include "shell/input.h"
#include "shell/lang.h"
#include "shell/menu.h"
#include "tests/support/temp_dir.h"

namespace zl = zant::launcher;
using zant::test::readFile;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

// Full names this time: the part before LAUNCHER must equal the envPrefix given in SetUp(), or the
// tests would set variables that are not read.
constexpr const char* kSwitches[] = {"SKORVANHEL2_LAUNCHER_GRAB", "SKORVANHEL2_LAUNCHER_AUTO",
                                     "SKORVANHEL2_LAUNCHER_OPEN", "SKORVANHEL2_LAUNCHER_KEYS"};

// The key doubles as the label, and def is an index into the options, so by default the first
// option is the default.
MenuRow gameRow(const char* page, const char* key, std::vector<MenuOption> options, uint64_t def = 0) {
  MenuRow row;
  row.page = page;
  row.key = key;
  row.label = key;
  row.options = std::move(options);
  row.defaultOption = def;
  return row;
}

class LauncherModelTest : public ::testing::Test {
 protected:
  // The paths and the game info are set before the resets, so that whatever is read afterwards
  // comes from this test's folder. Loading an empty template removes default texts that another
  // test may have loaded.
  void SetUp() override {
    game.envPrefix = "SKORVANHEL2";
    game.version = "1.0";
    zl::testing::setGameInfo(&game);
    settingsFile = dir.file("settings.ini");
    setenv("ZANT_SETTINGS", settingsFile.c_str(), 1);
    setenv("ZANT_LANG_DIR", dir.path().c_str(), 1);
    unsetenv("ZANT_UI_LANGUAGE");
    for (const char* v : kSwitches) unsetenv(v);
    zant::settings::testing::reset();
    zant::settings::loadTemplateDefaults("");
    zant::lang::testing::resetLanguage();
    menu_testing::reset();
  }
  void TearDown() override {
    for (const char* v : kSwitches) unsetenv(v);
    menu_testing::reset();
    zant::settings::testing::reset();
    zant::lang::testing::resetLanguage();
    unsetenv("ZANT_SETTINGS");
    unsetenv("ZANT_LANG_DIR");
    zl::testing::setGameInfo(nullptr);
  }

  // A model over the rows registered so far, its toasts recorded.
  zl::LauncherModel model() {
    // The toast callback captures the fixture and not the model, so it stays valid when the model
    // is returned. The snapshot is taken last; tests therefore register rows and write the
    // settings file before they call this.
    zl::LauncherModel m;
    m.toast = [this](const std::string& text) { toasts.push_back(text); };
    m.takeSnapshot(false);
    return m;
  }
  // A missing page is reported as a failure but still yields tab 0, so the test runs on with a
  // valid index.
  int tabOf(const zl::LauncherModel& m, const std::string& page) {
    for (size_t i = 0; i < m.pageNames.size(); ++i)
      if (m.pageNames[i] == page) return static_cast<int>(i);
    ADD_FAILURE() << "no tab " << page;
    return 0;
  }
  int bindingRow(const zl::LauncherModel& m, const std::string& name) {
    for (int i = 0; i < m.bindingCount; ++i)
      if (name == m.bindingTable[i].settingsName) return i;
    ADD_FAILURE() << "no binding row " << name;
    return 0;
  }
  // Returns a reference into m.rows, valid only as long as the model and its rows stay in place.
  // With no row there is nothing to refer to, hence the exception.
  const MenuRow& rowOf(const zl::LauncherModel& m, const std::string& key) {
    for (const MenuRow& r : m.rows)
      if (r.key == key) return r;
    throw std::runtime_error("no row " + key);
  }

  GameInfo game;
  TempDir dir;
  std::string settingsFile;
  std::vector<std::string> toasts;
};

// Checks the bare index arithmetic first, then the same rules through a model whose stored value
// matches no option.
TEST_F(LauncherModelTest, StepsWrapBothWaysAndLeaveACustomValueAtAnEnd) {
  struct Case {
    int o, n, e, next;
  };
  // The fields are the current index, the number of options, the step and the expected index. Of
  // three options, 2 stepped by +1 gives 0 and 0 stepped by -1 gives 2. Index -1 stands for a
  // custom value: +1 enters at 0, -1 at the last option, 2.
  const Case cases[] = {{0, 3, 1, 1}, {2, 3, 1, 0}, {0, 3, -1, 2}, {1, 3, -1, 0}, {-1, 3, 1, 0}, {-1, 3, -1, 2},
                        {1, 2, 1, 0}};
  for (const Case& c : cases) EXPECT_EQ(zl::stepOption(c.o, c.n, c.e), c.next) << c.o << " of " << c.n << " by " << c.e;

  zant::settings::registerRow(gameRow("Game", "game.mode", {{"a", "A"}, {"b", "B"}, {"c", "C"}}));
  writeFile(settingsFile, "[game]\nmode = zzz\n");
  zl::LauncherModel m = model();
  const MenuRow& row = rowOf(m, "game.mode");
  EXPECT_EQ(m.currentIndex(row), -1);
  EXPECT_EQ(m.valueText(row), "Custom (zzz)");
  m.stepRow(row, +1);
  EXPECT_EQ(m.values["game.mode"], "a");
  // Puts the custom value back by hand, since the step before has replaced it, to leave it in the
  // other direction too.
  m.values["game.mode"] = "zzz";
  m.stepRow(row, -1);
  EXPECT_EQ(m.values["game.mode"], "c");
  m.stepRow(row, +1);
  EXPECT_EQ(m.values["game.mode"], "a");
  m.stepRow(row, -1);
  EXPECT_EQ(m.values["game.mode"], "c");
  // The steps were saved as they were made; the file holds the last one without any separate save.
  EXPECT_NE(readFile(settingsFile).find("mode = c"), std::string::npos) << readFile(settingsFile);
}

TEST_F(LauncherModelTest, TheSelectorsLeftEndStepsBackAndTheRestForward) {
  struct Case {
    const char* what;
    zl::RowStepInput in;
    int step;
  };
  // The base for the mouse cases: a left click in this frame, on a row whose selector starts at x
  // = 800. at() and with() take their input by value, so each case changes a copy.
  zl::RowStepInput click;
  click.leftClicked = true;
  click.selectorLeft = 800.0f;
  click.leftClickThisFrame = true;
  auto at = [](zl::RowStepInput in, float x) {
    in.mouseX = x;
    return in;
  };
  zl::RowStepInput focused;
  focused.focused = true;
  // Takes a pointer to member, so one helper can switch on any of the flags and calls can be
  // nested for two of them.
  auto with = [](zl::RowStepInput in, bool zl::RowStepInput::*field) {
    in.*field = true;
    return in;
  };
  // The left end is 40 wide: 800 up to but not including 840 steps back, and a click anywhere else
  // on the row steps forward, even at x = 100, left of the selector. Keys need the focus. An
  // activation in the frame of a left click gives 0, so that one click is not counted twice. Busy
  // stops both.
  const Case cases[] = {
      {"left end", at(click, 800.0f), -1},
      {"left end's last pixel", at(click, 839.9f), -1},
      {"past the left end", at(click, 840.0f), 1},
      {"the card left of the selector", at(click, 100.0f), 1},
      {"click while busy", with(at(click, 800.0f), &zl::RowStepInput::busy), 0},
      {"focused, left key", with(focused, &zl::RowStepInput::leftPressed), -1},
      {"focused, right key", with(focused, &zl::RowStepInput::rightPressed), 1},
      {"focused, activated by a key", with(focused, &zl::RowStepInput::activated), 1},
      {"activated by the click of this frame",
       with(with(focused, &zl::RowStepInput::activated), &zl::RowStepInput::leftClickThisFrame), 0},
      {"keys without the focus", with(zl::RowStepInput{}, &zl::RowStepInput::rightPressed), 0},
      {"focused but busy", with(with(focused, &zl::RowStepInput::rightPressed), &zl::RowStepInput::busy), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(zl::rowStep(c.in), c.step) << c.what;
}

TEST_F(LauncherModelTest, ASingleOptionRowIsHiddenButItsPageIsATab) {
  zant::settings::registerRow(gameRow("Solo", "game.solo", {{"x", "X"}}));
  zl::LauncherModel m = model();
  m.selectedTab = tabOf(m, "Solo");
  EXPECT_TRUE(m.shownRows().empty());
  // With one option a step has nowhere to go: nothing is saved, so there is no toast. The loop
  // below sets the range for the dots, 2 to 12 options.
  m.stepRow(rowOf(m, "game.solo"), 1);
  EXPECT_TRUE(toasts.empty());

  for (auto [n, dots] : {std::pair{1u, false}, {2u, true}, {12u, true}, {13u, false}})
    EXPECT_EQ(zl::rowHasDots(n), dots) << n;
}

// Graphics is the first tab and System the last. Stepping left from 0 gives n - 1, and right from
// n - 1 gives 0.
TEST_F(LauncherModelTest, TabsFollowTheRowsAndTheShouldersWrap) {
  zl::LauncherModel m = model();
  ASSERT_GE(m.pageNames.size(), 4u);
  EXPECT_EQ(m.pageNames[0], "Graphics");
  EXPECT_EQ(m.pageNames.back(), "System");
  const int n = static_cast<int>(m.pageNames.size());
  EXPECT_EQ(zl::stepTab(0, n, true, false), n - 1);
  EXPECT_EQ(zl::stepTab(n - 1, n, false, true), 0);
  EXPECT_EQ(zl::stepTab(1, n, false, false), 1);
  // With no tabs at all the index stays 0 instead of wrapping to -1.
  EXPECT_EQ(zl::stepTab(0, 0, true, false), 0);
  // The launcher's own row comes last on System.
  EXPECT_EQ(m.rows.back().key, "launcher.show");
}

// The summary joins the labels of the chosen options with a middle dot, written here as its UTF-8
// bytes.
TEST_F(LauncherModelTest, SummaryLabelsLoseTheirRemark) {
  zl::LauncherModel m = model();
  EXPECT_EQ(m.valueLabel("display.resolution"), "640x448");
  EXPECT_EQ(m.displaySummary(), "640x448 \xC2\xB7 4:3 \xC2\xB7 Window");
  // The stored value is not the label: "6" is looked up among the options and shown as 3840x2160.
  m.values["display.resolution"] = "6";
  m.values["display.aspect"] = "5:4";  // no option: its own text
  EXPECT_EQ(m.displaySummary(), "3840x2160 \xC2\xB7 5:4 \xC2\xB7 Window");
  // A key without a row gives an empty text, not a failure.
  EXPECT_EQ(m.valueLabel("no.such"), "");
}

// An empty message makes the toast say "Saved"; a given one replaces it. The change reaches both
// the running settings, seen through lookup(), and the file.
TEST_F(LauncherModelTest, AChangeIsSetSavedAndToasted) {
  zl::LauncherModel m = model();
  m.applyChanges({{"display.vsync", "on"}}, "");
  m.applyChanges({{"display.filter", "nearest"}}, "Sharp now");
  EXPECT_EQ(toasts, (std::vector<std::string>{"Saved", "Sharp now"}));
  EXPECT_STREQ(zant::settings::lookup(nullptr, "display.vsync"), "on");
  const std::string text = readFile(settingsFile);
  EXPECT_NE(text.find("vsync = on"), std::string::npos) << text;
  EXPECT_NE(text.find("filter = nearest"), std::string::npos) << text;
}

TEST_F(LauncherModelTest, AFailedSaveNamesTheFileAndKeepsTheValue) {
  // A plain file stands where the settings' folder should be, so the save fails for every user,
  // even for root, whom missing permissions would not stop.
  writeFile(dir.file("plain"), "a file, not a folder");
  const std::string blocked = dir.file("plain") + "/settings.ini";
  setenv("ZANT_SETTINGS", blocked.c_str(), 1);
  // The fixture has already reset the settings for the old path, so they are reset again for the
  // new one before the model is made.
  zant::settings::testing::reset();
  zl::LauncherModel m = model();
  // The new value applies although it could not be written: the toast names the path, while the
  // model and the shown text both say "on".
  m.stepRow(rowOf(m, "display.vsync"), 1);
  EXPECT_EQ(toasts, std::vector<std::string>{"Could not save " + blocked});
  EXPECT_EQ(m.values["display.vsync"], "on");
  EXPECT_EQ(m.valueText(rowOf(m, "display.vsync")), "On");
}

// One stored binding, one template default and one changed System row tell the two cases apart:
// restoring on System touches the row alone, restoring on Controls brings back the bindings as
// well.
TEST_F(LauncherModelTest, RestoreDefaultsRestoresBindingsOnlyOnControls) {
  zant::settings::loadTemplateDefaults("[input]\ncross = k\n[display]\nvsync = on\n");
  writeFile(settingsFile, "[input]\ncircle = j\n[system]\nunfocused = pause\n");
  zl::LauncherModel m = model();
  m.selectedTab = tabOf(m, "System");
  m.restoreDefaults();
  EXPECT_EQ(m.values["system.unfocused"], "run");
  EXPECT_EQ(m.values["input.circle"], "j");
  // Uses count() because operator[] would create the missing entry and so spoil the check. The
  // template's "k" must not have been stored by a restore on another tab.
  EXPECT_EQ(m.values.count("input.cross"), 0u);

  m.selectedTab = tabOf(m, "Controls");
  m.restoreDefaults();
  for (int i = 0; i < m.bindingCount; ++i)
    EXPECT_EQ(m.values[m.bindingKey(i)], m.defaultBinding(i)) << m.bindingKey(i);
  // The template's default wins over the built-in one: cross becomes "k", while circle, which the
  // template does not name, gets "c, escape".
  EXPECT_EQ(m.values["input.cross"], "k");
  EXPECT_EQ(m.values["input.circle"], "c, escape");
  EXPECT_EQ(m.values["system.unfocused"], "run");
  EXPECT_EQ(toasts.back(), "Defaults restored");
  const std::string text = readFile(settingsFile);
  // A binding without keys is written out as "none" rather than left out of the file.
  EXPECT_NE(text.find("look_right = none"), std::string::npos) << text;
}

// The catalogue is written into the fixture's folder, where ZANT_LANG_DIR already points. The
// toast is German too, so the language has to change before the toast's text is looked up.
TEST_F(LauncherModelTest, ChoosingTheLanguageChangesTheTextsAtOnce) {
  writeFile(dir.file("de.po"),
            "msgctxt \"language\"\nmsgid \"English\"\nmsgstr \"Deutsch\"\n\n"
            "msgid \"Saved\"\nmsgstr \"Gespeichert\"\n\nmsgid \"Settings\"\nmsgstr \"Einstellungen\"\n");
  zl::LauncherModel m = model();
  EXPECT_STREQ(zant::lang::translate("Settings"), "Settings");
  m.applyChanges({{"launcher.language", "de"}}, "");
  EXPECT_STREQ(zant::lang::translate("Settings"), "Einstellungen");
  EXPECT_EQ(toasts, std::vector<std::string>{"Gespeichert"});
}

// Lists are compared as split by splitKeys(): spaces, empty parts and "none" drop out, but the
// order counts. So "e, none" equals the default "e", while "kp5,enter" differs from "enter, kp5".
TEST_F(LauncherModelTest, BindingRowsShowChipsAndOfferAddAndResetByTheirLists) {
  zant::settings::loadTemplateDefaults("[input]\nstart = enter, kp5\n");
  writeFile(settingsFile,
            "[input]\ncross = x,none ,  space\nr1 = e, none\ncircle = c\nstart = kp5,enter\n");
  zl::LauncherModel m = model();
  const int l3 = bindingRow(m, "l3");
  EXPECT_TRUE(zl::splitKeys(m.currentBinding(l3)).empty());  // "Not set"
  // A row without keys has nothing to add to and, as its default is empty too, nothing to reset.
  EXPECT_FALSE(m.addOffered(l3));
  EXPECT_FALSE(m.resetOffered(l3));

  struct Case {
    const char* row;
    bool reset;
  };
  // cross: the same names in another order; r1 and circle: "none" parts
  // and another list; square: nothing stored; start: against the game's
  // default text, in another order.
  const Case cases[] = {{"cross", true}, {"r1", false}, {"circle", true}, {"square", false}, {"start", true}};
  for (const Case& c : cases) EXPECT_EQ(m.resetOffered(bindingRow(m, c.row)), c.reset) << c.row;
  // Split, this is space and x in the default order, so the odd spacing and the "none" do not
  // offer a reset.
  m.values["input.cross"] = "space,x , none";
  EXPECT_FALSE(m.resetOffered(bindingRow(m, "cross")));

  // The reset stores the template's default text, not a built-in one.
  m.resetBinding(bindingRow(m, "start"));
  EXPECT_EQ(m.values["input.start"], "enter, kp5");
  EXPECT_EQ(toasts.back(), "Start reset");

  EXPECT_EQ(zl::splitKeys(" a,, none,b ,none"), (std::vector<std::string>{"a", "b"}));
  // Key names become readable labels; a name that is not known, such as "kpx", is shown as it
  // stands.
  EXPECT_EQ(zl::keyChipLabel("kp0"), "Numpad 0");
  EXPECT_EQ(zl::keyChipLabel("space"), "Space");
  EXPECT_EQ(zl::keyChipLabel("up"), "Up Arrow");
  EXPECT_EQ(zl::keyChipLabel("kpx"), "kpx");
  EXPECT_EQ(zl::keyChipLabel("nokey"), "nokey");
}

// The click that starts a capture may still be held in the next frames and must not be bound
// itself. The left button is therefore ignored for 0.35 seconds: from a start at 2.0 it still
// waits at 2.349 and binds at 2.35.
TEST_F(LauncherModelTest, ACaptureStartedByAClickIgnoresThatClick) {
  zl::LauncherModel m = model();
  const int row = bindingRow(m, "l3");
  m.startCapture(row, false, true, 2.0);
  // During a capture the other rows offer neither add nor reset, although the capture belongs to
  // l3.
  EXPECT_FALSE(m.addOffered(bindingRow(m, "cross")));
  EXPECT_FALSE(m.resetOffered(bindingRow(m, "cross")));
  const double times[] = {2.016, 2.033, 2.2, 2.349};
  for (double t : times)
    EXPECT_EQ(m.captureStep({false, zant::input::kMouseLeft, t}), zl::CaptureEvent::Waiting) << t;
  EXPECT_EQ(m.captureStep({false, zant::input::kMouseLeft, 2.35}), zl::CaptureEvent::Bound);
  EXPECT_EQ(m.values["input.l3"], "mouse1");
  // Binding a mouse button sets mouseHeld, as the button is still down at that moment.
  EXPECT_TRUE(m.mouseHeld);
  EXPECT_FALSE(m.capturing());
  EXPECT_EQ(toasts.back(), "L3: Left Mouse Button");
  // The capture ended with the binding, so the same button a moment later is no longer taken.
  EXPECT_EQ(m.captureStep({false, zant::input::kMouseLeft, 3.0}), zl::CaptureEvent::None);
}

// The key press that opened the capture could otherwise be bound at once. The first two steps are
// therefore dropped whatever they bring, Enter and a cancel included.
TEST_F(LauncherModelTest, ACaptureTakesNoKeyInItsFirstTwoFrames) {
  zl::LauncherModel m = model();
  const int row = bindingRow(m, "cross");
  m.startCapture(row, false, false, 1.0);
  EXPECT_EQ(m.captureStep({false, zant::input::kKeyEnter, 1.01}), zl::CaptureEvent::Waiting);
  EXPECT_EQ(m.captureStep({true, 'A', 1.02}), zl::CaptureEvent::Waiting);  // even a cancel
  EXPECT_EQ(m.captureStep({false, 0, 1.03}), zl::CaptureEvent::Waiting);
  // The left button is no guarded click here.
  EXPECT_EQ(m.captureStep({false, zant::input::kMouseRight, 1.04}), zl::CaptureEvent::Bound);
  EXPECT_EQ(m.values["input.cross"], "mouse2");
  EXPECT_TRUE(m.mouseHeld);

  // Cleared by hand, so that the last check shows that a keyboard key does not set it.
  m.mouseHeld = false;
  m.startCapture(row, false, false, 2.0);
  for (int i = 0; i < 2; ++i) m.captureStep({false, 0, 2.0});
  EXPECT_EQ(m.captureStep({false, 'B', 2.1}), zl::CaptureEvent::Bound);
  EXPECT_EQ(m.values["input.cross"], "b");
  EXPECT_FALSE(m.mouseHeld);
}

TEST_F(LauncherModelTest, CancelLeavesTheBindingAlone) {
  zl::LauncherModel m = model();
  const int row = bindingRow(m, "cross");
  m.startCapture(row, true, false, 0.0);
  m.captureStep({});
  m.captureStep({});
  // The cancel and a key arrive in the same step, and the cancel wins: no binding is stored and no
  // toast appears.
  EXPECT_EQ(m.captureStep({true, 'K', 0.1}), zl::CaptureEvent::Cancelled);
  EXPECT_FALSE(m.capturing());
  EXPECT_EQ(m.values.count("input.cross"), 0u);
  EXPECT_TRUE(toasts.empty());
}

TEST_F(LauncherModelTest, AddKeepsTheListAndReplaceStartsAnew) {
  writeFile(settingsFile, "[input]\ncross = space,x\n");
  zl::LauncherModel m = model();
  const int row = bindingRow(m, "cross");
  // Runs a whole capture. The two empty steps use up the frames in which no key is taken, so the
  // third one binds the code.
  auto capture = [&](bool append, int code) {
    m.startCapture(row, append, false, 0.0);
    m.captureStep({});
    m.captureStep({});
    return m.captureStep({false, code, 1.0});
  };
  // X is in the list already, so it is not added twice. The list is still written anew in its tidy
  // form, "space, x", and the toast appears as for a new key.
  EXPECT_EQ(capture(true, 'X'), zl::CaptureEvent::Bound);
  EXPECT_EQ(m.values["input.cross"], "space, x");
  EXPECT_EQ(toasts.back(), "Cross: X");
  EXPECT_EQ(capture(true, zant::input::kKeyKeypad0 + 3), zl::CaptureEvent::Bound);
  EXPECT_EQ(m.values["input.cross"], "space, x, kp3");
  EXPECT_EQ(toasts.back(), "Cross: Numpad 3");
  EXPECT_EQ(capture(false, 'Q'), zl::CaptureEvent::Bound);
  EXPECT_EQ(m.values["input.cross"], "q");
  EXPECT_NE(readFile(settingsFile).find("cross = q"), std::string::npos);
}

// The switch reads as a sheet's name with an optional number. -1 means that no tab or filter was
// asked for.
TEST_F(LauncherModelTest, OpenSwitchPicksTheSheetTabAndFilter) {
  struct Case {
    const char* open;
    bool credits, achievements;
    zl::Sheet sheet;
    int tab, filter;
  };
  // With four tabs a number is held to 0 to 3, so 99 gives 3 and -3 gives 0. For the achievements
  // it also gives a filter, held to at most 2: "achievements:9" means tab 3 and filter 2. Credits
  // and achievements open only if the game has them. Names must match exactly, so "Settings" opens
  // nothing.
  const Case cases[] = {
      {"settings:99", false, false, zl::Sheet::Settings, 3, -1},
      {"settings:-3", false, false, zl::Sheet::Settings, 0, -1},
      {"settings:1", false, false, zl::Sheet::Settings, 1, -1},
      {"settings", false, false, zl::Sheet::Settings, -1, -1},
      {"credits", false, false, zl::Sheet::None, -1, -1},
      {"credits:2", true, false, zl::Sheet::Credits, 2, -1},
      {"update", false, false, zl::Sheet::Update, -1, -1},
      {"achievements:2", false, false, zl::Sheet::None, 2, -1},
      {"achievements:2", false, true, zl::Sheet::Achievements, 2, 2},
      {"achievements:9", false, true, zl::Sheet::Achievements, 3, 2},
      {"achievements", false, true, zl::Sheet::Achievements, -1, -1},
      {"language", false, true, zl::Sheet::None, -1, -1},
      {"Settings", false, false, zl::Sheet::None, -1, -1},
  };
  for (const Case& c : cases) {
    setenv("SKORVANHEL2_LAUNCHER_OPEN", c.open, 1);
    const zl::Automation a = zl::readAutomation(4, c.credits, c.achievements);
    EXPECT_EQ(a.openAtStart, c.sheet) << c.open;
    EXPECT_EQ(a.tabAtStart, c.tab) << c.open;
    EXPECT_EQ(a.filterAtStart, c.filter) << c.open;
  }
}

// Runs the frames of a page's automation, as Page::frame does.
struct AutoRun {
  std::vector<std::pair<int, zl::AutoKeyEvent>> events;
  std::vector<std::pair<int, std::string>> shots;
  int firstResult = -1;  // frame of the first result other than -1
  int result = -1;
};
// Takes the automation by value, so each run works on its own copy and the caller's stays unused.
// Frames count from 1, and -1 passed to finishFrame() means that the page has no result of its
// own.
AutoRun runFrames(zl::Automation a, int frames, bool jobUntil = false, int jobEnds = 0) {
  AutoRun run;
  for (int frame = 1; frame <= frames; ++frame) {
    if (const auto e = a.injection(frame)) run.events.emplace_back(frame, *e);
    // The last argument says whether an update job is still running; here it runs up to the frame
    // before jobEnds.
    const zl::FrameEnd end = a.finishFrame(-1, frame, jobUntil && frame < jobEnds);
    if (!end.screenshot.empty()) run.shots.emplace_back(frame, end.screenshot);
    // Only the first result is kept, with its frame, since the loop goes on after it.
    if (end.result != -1 && run.firstResult < 0) {
      run.firstResult = frame;
      run.result = end.result;
    }
  }
  return run;
}

// The first key goes down at frame 48 and up at 49, the next one 12 frames later. Each key also
// moves the screenshot from frame 80 by 12, so two keys give 104. The quit follows 10 frames after
// that, at 114, with result 1.
TEST_F(LauncherModelTest, KeysGoDownAndUpOnTheirFramesBeforeTheScreenshotAndTheQuit) {
  setenv("SKORVANHEL2_LAUNCHER_KEYS", "Down,Enter", 1);
  setenv("SKORVANHEL2_LAUNCHER_GRAB", "shot", 1);
  setenv("SKORVANHEL2_LAUNCHER_AUTO", "quit", 1);
  const AutoRun run = runFrames(zl::readAutomation(4, false, false), 200);
  ASSERT_EQ(run.events.size(), 4u);
  const std::pair<int, zl::AutoKeyEvent> expected[] = {{48, {zl::AutoKey::Down, true}},
                                                       {49, {zl::AutoKey::Down, false}},
                                                       {60, {zl::AutoKey::Enter, true}},
                                                       {61, {zl::AutoKey::Enter, false}}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(run.events[i].first, expected[i].first);
    EXPECT_EQ(run.events[i].second.key, expected[i].second.key);
    EXPECT_EQ(run.events[i].second.down, expected[i].second.down);
  }
  EXPECT_EQ(run.shots, (std::vector<std::pair<int, std::string>>{{104, "shot_0.png"}}));
  EXPECT_EQ(run.firstResult, 114);
  EXPECT_EQ(run.result, 1);
}

TEST_F(LauncherModelTest, TheTimingCountsOnlyRecognisedKeysAndExactModes) {
  struct Case {
    const char* keys;  // null: unset
    const char* mode;
    int keyEvents, shot, first, result;
  };
  // Frames follow the recognised keys, not the parts of the text. In "down, Enter ,none,,L1" only
  // Enter and L1 count, which gives 4 events and a screenshot at 80 + 24 = 104; seven keys give 80
  // + 84 = 164. "Quit" and "update" are no modes here, so no result ever comes.
  const Case cases[] = {
      {nullptr, "quit", 0, 80, 90, 1},
      {"down,enter", "quit", 0, 80, 90, 1},
      {"down, Enter ,none,,L1", "play", 4, 104, 114, 0},
      {"Up,Left,Right,Space,Esc,Tab,R1", "play", 14, 164, 174, 0},
      {nullptr, "Quit", 0, 80, -1, -1},
      {nullptr, "update", 0, 80, -1, -1},
  };
  setenv("SKORVANHEL2_LAUNCHER_GRAB", "g", 1);
  for (const Case& c : cases) {
    if (c.keys)
      setenv("SKORVANHEL2_LAUNCHER_KEYS", c.keys, 1);
    else
      unsetenv("SKORVANHEL2_LAUNCHER_KEYS");
    setenv("SKORVANHEL2_LAUNCHER_AUTO", c.mode, 1);
    const zl::Automation a = zl::readAutomation(4, false, false);
    const AutoRun run = runFrames(a, 300);
    EXPECT_EQ(static_cast<int>(run.events.size()), c.keyEvents) << c.mode;
    ASSERT_EQ(run.shots.size(), 1u);
    EXPECT_EQ(run.shots[0].first, c.shot) << (c.keys ? c.keys : "");
    EXPECT_EQ(run.firstResult, c.first) << c.mode;
    EXPECT_EQ(run.result, c.result) << c.mode;
  }
  // An update job holds the automatic play back until its thread is joined.
  setenv("SKORVANHEL2_LAUNCHER_AUTO", "play", 1);
  unsetenv("SKORVANHEL2_LAUNCHER_KEYS");
  // Without the job, play would come at frame 90. The job runs through frame 149, so the result
  // arrives at 150.
  const AutoRun held = runFrames(zl::readAutomation(4, false, false), 300, true, 150);
  EXPECT_EQ(held.firstResult, 150);
  EXPECT_EQ(held.result, 0);
}

TEST_F(LauncherModelTest, MenuBarAndSheetRules) {
  // At a height of 720 the menu starts at 0.36 of it, 259.2. Settings lies 84 below, and each
  // further entry another 62. Without achievements that entry gets a negative position, meaning
  // not shown, and Quit moves up into its place.
  const zl::MenuLayout with = zl::menuLayout(720.0f, true);
  const zl::MenuLayout without = zl::menuLayout(720.0f, false);
  EXPECT_FLOAT_EQ(with.play, 259.2f);
  EXPECT_FLOAT_EQ(with.settings, 259.2f + 84.0f);
  EXPECT_FLOAT_EQ(with.achievements, with.settings + 62.0f);
  EXPECT_FLOAT_EQ(with.quit, with.settings + 124.0f);
  EXPECT_LT(without.achievements, 0.0f);
  EXPECT_FLOAT_EQ(without.quit, without.settings + 62.0f);

  zl::PlayKeyState play;
  play.confirmPressed = true;
  EXPECT_TRUE(zl::playByKey(play));
  // Sets one blocker at a time on a state that would otherwise start the game, so each of them has
  // to be enough alone.
  for (bool zl::PlayKeyState::*blocker :
       {&zl::PlayKeyState::navVisible, &zl::PlayKeyState::sheetOpen, &zl::PlayKeyState::updateJobRuns,
        &zl::PlayKeyState::capturing, &zl::PlayKeyState::busy}) {
    zl::PlayKeyState s = play;
    s.*blocker = true;
    EXPECT_FALSE(zl::playByKey(s));
  }

  using S = zl::Sheet;
  EXPECT_FALSE(zl::sheetCloseAsked(S::Settings, false, true, false, true));  // back key cancels the capture
  EXPECT_TRUE(zl::sheetCloseAsked(S::Achievements, false, true, false, true));
  EXPECT_FALSE(zl::sheetCloseAsked(S::Credits, false, true, true, false));  // busy
  // Here the close is asked for directly instead of by the back key, so the running capture does
  // not swallow it.
  EXPECT_TRUE(zl::sheetCloseAsked(S::Settings, true, false, false, true));
  // Asking and being allowed are separate steps: the same flag that keeps Settings open does not
  // hold Achievements.
  EXPECT_FALSE(zl::sheetMayClose(S::Settings, false, true));
  EXPECT_TRUE(zl::sheetMayClose(S::Achievements, false, true));
  EXPECT_FALSE(zl::sheetMayClose(S::Credits, true, false));
  EXPECT_TRUE(zl::sheetMayClose(S::Credits, false, false));

  using L = zl::Link;
  EXPECT_TRUE(zl::linksShown("", "").empty());
  EXPECT_EQ(zl::linksShown("https://p", ""), std::vector<L>{L::Project});
  EXPECT_EQ(zl::linksShown("", "https://d"), std::vector<L>{L::Donation});
  // The donation link comes before the project link, and an empty address leaves its link out.
  EXPECT_EQ(zl::linksShown("https://p", "https://d"), (std::vector<L>{L::Donation, L::Project}));

  auto view = zl::makeAchievementsView();
  view->load();
  EXPECT_FALSE(view->loaded());
  EXPECT_EQ(view->summary(), "");
}

// Runs the check as an ordinary user: as root every folder is writable.
bool supportedAsUser(const std::filesystem::path& folder) {
  if (geteuid() != 0) return zl::updatingSupported(folder);
  // The rights are dropped in a child process because a root process that has called setuid()
  // cannot get them back, and the tests still need them.
  const pid_t child = fork();
  if (child == 0) {
    // The group has to change first; after setuid() the process would no longer be allowed to do
    // it. Exit code 3 is kept apart from 0 and 1, so a failed change is not taken for an answer.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    // _exit() leaves without running the exit handlers and buffers inherited from the test
    // process.
    _exit(zl::updatingSupported(folder) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 3);
  return WEXITSTATUS(status) == 1;
}

TEST_F(LauncherModelTest, UpdatesNeedAWritableProgramFolderOutsideTheSystems) {
  const std::filesystem::path program = dir.path() / "program";
  std::filesystem::create_directories(program / "lib");
  std::filesystem::create_directories(program / "game");
  writeFile((program / "zant").string(), "x");
  writeFile((program / "lib" / "part.so").string(), "x");
  writeFile((program / "game" / "SYSTEM.CNF").string(), "x");
  // The other user must be able to pass through the temporary folder to reach the program in it.
  chmod(dir.path().c_str(), 0755);
  // The empty name stands for the program folder itself. chmod() is not subject to the umask, so
  // the folders really are writable for everyone.
  for (const char* f : {"", "lib", "game"}) chmod((program / f).c_str(), 0777);
  EXPECT_TRUE(supportedAsUser(program));

  chmod((program / "game").c_str(), 0555);  // the installed disc is not the program's
  EXPECT_TRUE(supportedAsUser(program));
  // Unlike the game folder, a read-only lib folder is enough to refuse updates, even while the
  // program folder itself can be written.
  chmod((program / "lib").c_str(), 0555);
  EXPECT_FALSE(supportedAsUser(program));
  chmod((program / "lib").c_str(), 0777);
  chmod(program.c_str(), 0555);
  EXPECT_FALSE(supportedAsUser(program));
  chmod(program.c_str(), 0777);
  // Makes the folders writable again, since an ordinary user could not delete the file inside a
  // read-only one when the temporary folder is cleared away.
  for (const char* f : {"lib", "game"}) chmod((program / f).c_str(), 0777);

  // Asked directly and not through supportedAsUser(): even root, who could write there, must get a
  // refusal because of the place.
  EXPECT_FALSE(zl::updatingSupported("/usr/bin"));
  EXPECT_FALSE(zl::updatingSupported(dir.path() / "missing"));
  std::filesystem::create_directory_symlink("/usr/lib", dir.path() / "link");
  // The folder's own path lies outside the system's, so the refusal has to come from where the
  // link leads.
  EXPECT_FALSE(zl::updatingSupported(dir.path() / "link"));

  struct Case {
    const char* value;  // null: unset
    bool set;
  };
  // Unset, empty and exactly "0" count as off; anything else counts as on, "00" included.
  for (const Case& c : {Case{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"00", true}, {"yes", true}}) {
    if (c.value)
      setenv("RECOMPLAUNCHER", c.value, 1);
    else
      unsetenv("RECOMPLAUNCHER");
    EXPECT_EQ(zl::recompLauncherSet(), c.set) << (c.value ? c.value : "unset");
  }
  unsetenv("RECOMPLAUNCHER");
  EXPECT_EQ(zl::systemRows(true).size(), 2u);
  EXPECT_EQ(zl::systemRows(false).size(), 1u);
  EXPECT_FALSE(zl::updatesOffered());  // no repository
}

}  // namespace

// Each line becomes a text with a heading and a bullet flag. Blank lines are skipped, line ends
// and outer spaces removed.
TEST(ReleaseNotes, ReadsTheMarkdownTheSheetShows) {
  using zant::launcher::NoteLine;
  struct Case {
    const char* text;
    std::vector<NoteLine> lines;
  };
  // A line that is bold as a whole is a heading, but one that only starts bold is plain text
  // without its marks. Links keep just their text, and backticks go. Incomplete marks stay as
  // written: an unclosed link, or "-x" without a space after the dash. "# " is still a heading,
  // with an empty text.
  const Case cases[] = {
      {"## What's new\r\n\n  - Fixed the [save screen](https://example.org/1) in `PAL` mode  \n",
       {{"What's new", true, false}, {"Fixed the save screen in PAL mode", false, true}}},
      {"**Highlights**\n**bold** start, not a heading\n* a *single* star stays",
       {{"Highlights", true, false}, {"bold start, not a heading", false, false}, {"a *single* star stays", false, true}}},
      {"# \n[no link here\n[text](no close\n-x\n****",
       {{"", true, false}, {"[no link here", false, false}, {"[text](no close", false, false}, {"-x", false, false},
        {"", false, false}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const std::vector<NoteLine> got = zant::launcher::parseReleaseNotes(c.text);
    // Has to be an ASSERT: with fewer lines than expected or more, the loop below would index past
    // the end of one of the lists.
    ASSERT_EQ(got.size(), c.lines.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.lines[i].text) << c.text << " line " << i;
      EXPECT_EQ(got[i].heading, c.lines[i].heading) << c.text << " line " << i;
      EXPECT_EQ(got[i].bullet, c.lines[i].bullet) << c.text << " line " << i;
    }
  }
}

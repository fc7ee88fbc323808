// The menu's model (rows, registration, the merge with the runtime's rows,
// placement, the value-to-option rules) and the runtime's rows with their
// callbacks.

#include <cmath>
#include <string>
#include <vector>

#include "shell/menu_rows.h"
#include "tests/shell/menu_fixture.h"

namespace {

using zant::test::MenuBench;

// The key doubles as the label, and two options are filled in because registration drops a row
// without a key or without options. Tests overwrite single fields where a case needs something
// else.
MenuRow gameRow(const std::string& key, const std::string& after = "", const std::string& page = "Game") {
  MenuRow row;
  row.page = page;
  row.key = key;
  row.label = key;
  row.after = after;
  row.options = {{"a", "A"}, {"b", "B"}};
  return row;
}

// Reduces rows to their keys in order, so one comparison checks both which rows are there and
// where they stand.
std::vector<std::string> keysOf(const std::vector<MenuEntry*>& rows) {
  std::vector<std::string> keys;
  for (const MenuEntry* e : rows) keys.push_back(e->key);
  return keys;
}

// Each value serves as its own label. The key "test.row" has no template value, since the fixture
// loads an empty template, so the default of such a row comes from defaultOption until a test
// changes the key.
MenuRow rowWith(std::vector<std::string> values) {
  MenuRow row;
  row.key = "test.row";
  for (std::string& v : values) row.options.push_back({v, v});
  return row;
}

class MenuModel : public MenuBench {};

// Rows are registered in the listed order and addRuntimeRows then puts them in place. In the chain
// case C goes behind A and D behind C, which leaves B last: A, C, D, B.
TEST_F(MenuModel, AfterKeysPlaceRowsRightAfterTheirAnchors) {
  struct Row {
    const char* key;
    const char* after;
  };
  struct Case {
    const char* name;
    std::vector<Row> registered;
    std::vector<std::string> order;
  };
  // An anchor further down pulls its row down: A asks for C, which gives B, C, A, D. A row that
  // names itself or a key that is not there stays where it was registered. Keep the last case
  // last, because the check after the loop reads the B it leaves in the menu.
  const Case cases[] = {
      {"chain", {{"A", ""}, {"B", ""}, {"C", "A"}, {"D", "C"}}, {"A", "C", "D", "B"}},
      {"anchor comes later", {{"A", "C"}, {"B", ""}, {"C", ""}, {"D", ""}}, {"B", "C", "A", "D"}},
      {"names itself", {{"A", ""}, {"B", "B"}, {"C", ""}}, {"A", "B", "C"}},
      {"missing key", {{"A", "Z"}, {"B", ""}, {"C", ""}}, {"A", "B", "C"}},
      {"already after", {{"A", ""}, {"B", "A"}, {"C", ""}}, {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets the menu once per test, not per case. Without this, the keys of the case
    // before would still be registered, and registering them again would replace them in their old
    // positions.
    menu_testing::reset();
    for (const Row& r : c.registered) zant::settings::registerRow(gameRow(r.key, r.after));
    addRuntimeRows(menu());
    // The runtime's rows sit on other pages, so the Game page holds just the rows of this case.
    EXPECT_EQ(keysOf(menu().rowsOfPage("Game")), c.order);
  }
  // A row that already follows its anchor keeps its `after`; a moved one loses it.
  EXPECT_EQ(entry("B").after, "A");
}

TEST_F(MenuModel, MovedEntriesLoseTheirAnchor) {
  // The first element spells out std::pair and so fixes the type for the braces after it.
  // Registered as A, B, C, the third row has to move up behind A, which is the case that clears
  // the anchor.
  for (auto [key, after] : {std::pair{"A", ""}, {"B", ""}, {"C", "A"}}) zant::settings::registerRow(gameRow(key, after));
  addRuntimeRows(menu());
  EXPECT_EQ(entry("C").after, "");
}

// Registering a known key again swaps label, options and callback inside the old entry, but leaves
// its position and its selection alone. That lets a row be refreshed without losing what was
// chosen in it.
TEST_F(MenuModel, RegistrationReplacesInPlaceAndDropsEmptyRows) {
  zant::settings::registerRow(gameRow("game.first"));
  zant::settings::registerRow(gameRow("game.second"));
  MenuRow noKey = gameRow("");
  MenuRow noOptions = gameRow("game.empty");
  noOptions.options.clear();
  zant::settings::registerRow(noKey);
  zant::settings::registerRow(noOptions);
  ASSERT_EQ(menu().entries.size(), 2u);
  // Marks the selection so that the checks below can tell a kept state from a new one. The index
  // -1 with a custom text is the state setFromValue leaves for a value outside the options.
  menu().entries[0].currentIndex = 1;
  menu().entries[0].appliedIndex = -1;
  menu().entries[0].customValue = "odd";

  std::string heard;
  MenuRow again = gameRow("game.first");
  again.label = "First, again";
  again.options = {{"x", "X"}, {"y", "Y"}, {"z", "Z"}};
  // The callback writes to a local by reference, while the entry holding it stays in the menu
  // after this body returns, until TearDown resets the menu. It must not be called in between.
  again.onChange = [&](const std::string& v) { heard = v; };
  zant::settings::registerRow(std::move(again));

  ASSERT_EQ(menu().entries.size(), 2u);
  const MenuEntry& e = menu().entries[0];
  EXPECT_EQ(e.key, "game.first");
  EXPECT_EQ(e.label, "First, again");
  EXPECT_EQ(e.options.size(), 3u);
  EXPECT_EQ(e.currentIndex, 1);
  EXPECT_EQ(e.appliedIndex, -1);
  EXPECT_EQ(e.customValue, "odd");
  // Calling an empty std::function throws, so the test stops here if the callback was not taken
  // over.
  ASSERT_TRUE(e.onChange);
  e.onChange("y");
  EXPECT_EQ(heard, "y");
}

TEST_F(MenuModel, AGameRowRegisteredFirstTakesTheRuntimeRowsPlace) {
  MenuRow aspect = gameRow("display.aspect", "", "Graphics");
  // A label unlike the runtime's shows which of the two rows with this key survived.
  aspect.label = "Picture Shape";
  zant::settings::registerRow(aspect);
  zant::settings::registerRow(gameRow("game.hud"));
  // allRows also merges the runtime's rows into the menu, so it has to come before the page
  // queries below.
  const std::vector<MenuRow> rows = zant::settings::allRows();
  int aspects = 0;
  // The comparison adds 0 or 1. A sum of 2 would mean that the runtime's row was put beside the
  // game's instead of giving way to it.
  for (const MenuRow& r : rows) aspects += r.key == "display.aspect";
  EXPECT_EQ(aspects, 1);
  const std::vector<MenuEntry*> graphics = menu().rowsOfPage("Graphics");
  ASSERT_GT(graphics.size(), 3u);
  // Display mode, window size and V-Sync come before the aspect ratio in the runtime's table, so
  // the row belongs at index 3, although it was registered before them.
  EXPECT_EQ(graphics[3]->key, "display.aspect");
  EXPECT_EQ(graphics[3]->label, "Picture Shape");
  // Pages in the order of their first entry: the game's between the main and the System list.
  EXPECT_EQ(menu().pageNames(), (std::vector<std::string>{"Graphics", "Sound", "Controls", "Game", "System"}));
  // A second call adds nothing.
  EXPECT_EQ(zant::settings::allRows().size(), rows.size());
}

TEST_F(MenuModel, ValueTextsFindOptions) {
  struct Case {
    std::vector<std::string> options;
    const char* value;
    int32_t want;
  };
  // Texts are trimmed and compared without regard to case, then as numbers, so "1.00" finds "1". A
  // row of on and off also reads words and numbers as a switch: "2" is on, and the unknown
  // "sometimes" is off, index 1 here. Other rows answer -1. A number has to fill the whole text:
  // "1x" is not 1, and "16:10" must not match "16:9" through their common 16.
  const Case cases[] = {
      {{"off", "on"}, " ON ", 1},
      {{"0.5", "1", "2"}, "1.00", 1},
      {{"0.5", "1", "2"}, "0.50", 0},
      {{"on", "off"}, "YES", 0},
      {{"on", "off"}, "true", 0},
      {{"on", "off"}, "sometimes", 1},
      {{"on", "off"}, "no", 1},
      {{"on", "off"}, "2", 0},
      {{"run", "mute", "pause"}, "maybe", -1},
      {{"run", "mute", "pause"}, "\tPause\n", 2},
      {{"4:3", "16:9"}, "16:10", -1},
      {{"1", "2"}, "1x", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(rowWith(c.options).indexOfValue(c.value), c.want);
  }
}

// An unknown text leaves both indexes at -1 and is kept as it is, so the entry can still show it.
// Empty and null both mean "not set": they select the default and drop the custom text.
TEST_F(MenuModel, SettingAnEntryFromATextKeepsACustomValueOrTakesTheDefault) {
  MenuEntry e(rowWith({"4:3", "16:9", "21:9"}));
  // Beyond the three options on purpose: the default is clamped to the last one, so the empty text
  // below gives index 2.
  e.defaultOption = 9;
  e.setFromValue("wide");
  EXPECT_EQ(e.currentIndex, -1);
  EXPECT_EQ(e.appliedIndex, -1);
  EXPECT_EQ(e.customValue, "wide");
  e.setFromValue("");
  EXPECT_EQ(e.currentIndex, 2);
  EXPECT_EQ(e.appliedIndex, 2);
  EXPECT_EQ(e.customValue, "");
  e.setFromValue(" 16:9 ");
  EXPECT_EQ(e.currentIndex, 1);
  e.defaultOption = 0;
  e.setFromValue(nullptr);
  EXPECT_EQ(e.currentIndex, 0);
}

// A template value wins over defaultOption, and it is looked up by the row's key, which is why the
// key is changed to a real setting here.
TEST_F(MenuModel, DefaultIndexFollowsTheTemplateElseTheDefaultOption) {
  MenuRow row = rowWith({"off", "on"});
  row.key = "display.vsync";
  row.defaultOption = 5;
  EXPECT_EQ(row.defaultIndex(), 1u);  // no template value: the default option, clamped
  // With the default option at 0, the index 1 below can come only from the template's "on". The
  // text after the semicolon is not part of the value.
  row.defaultOption = 0;
  zant::settings::loadTemplateDefaults("display.vsync = on ; comment\n");
  EXPECT_EQ(row.defaultIndex(), 1u);
  // The same setting written as a section and a name: "[display]" and "vsync" join to
  // "display.vsync". The new template takes the place of the "on" loaded before.
  zant::settings::loadTemplateDefaults("[display]\nvsync = sideways\n");
  EXPECT_EQ(row.defaultIndex(), 0u);
}

// The standard leaves a moved-from string or function in an unspecified state, so an empty source
// is a promise of MenuRow itself. The copy has to be made before the move, while the callbacks are
// still there.
TEST_F(MenuModel, AMovedRowIsEmptyAndACopyKeepsItsCallbacks) {
  int calls = 0;
  MenuRow row = gameRow("game.row");
  row.onChange = [&](const std::string&) { ++calls; };
  row.currentValue = [] { return std::string("a"); };
  MenuRow copy = row;
  MenuRow moved = std::move(row);
  copy.onChange("a");
  moved.onChange("b");
  // Both callbacks hold a reference to the same counter, so one call through the copy and one
  // through the moved row make 2.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(copy.currentValue(), "a");
  EXPECT_TRUE(row.key.empty());  // NOLINT(bugprone-use-after-move): moving leaves the row empty
  EXPECT_TRUE(row.options.empty());
  EXPECT_FALSE(row.onChange);
  EXPECT_FALSE(row.currentValue);
}

// ---------------------------------------------------------------------------
// The runtime's rows

class RuntimeRows : public MenuBench {
 protected:
  // Returns a reference into the member `rows`, which the next call of row() or change() refills.
  // Use the result before calling either again.
  const MenuRow& row(const std::string& key) {
    rows = zant::settings::allRows();
    for (const MenuRow& r : rows)
      if (r.key == key) return r;
    // This marks the test as failed but does not stop it, so some row still has to be returned.
    ADD_FAILURE() << "no row " << key;
    return rows.front();
  }
  // Calls the row's callback directly, without a menu press. The assertion leaves just this helper
  // when a row has no callback; the test that called it goes on.
  void change(const std::string& key, const std::string& value) {
    const MenuRow& r = row(key);
    ASSERT_TRUE(r.onChange) << key;
    r.onChange(value);
  }
  // Owns the rows that row() hands out references to.
  std::vector<MenuRow> rows;
};

TEST_F(RuntimeRows, EveryRowAsTheTableHasIt) {
  struct Want {
    const char* page;
    const char* key;
    // Empty where no environment variable overrides the row, as for the two mouse rows.
    const char* env;
    const char* label;
    const char* options;  // value=label, comma-separated
    // An index into the options, not a value: 10 for the volume is the eleventh option, "100".
    uint64_t defaultOption;
    // False for the resolution, interlacing and graphics API rows, which have nothing to call when
    // the choice changes.
    bool onChange;
    bool currentValue;
    const char* descriptionStart;
  };
  const Want table[] = {
      {"Graphics", "display.fullscreen", "ZANT_FULLSCREEN", "Display Mode",
       "off=Window,borderless=Borderless,exclusive=Full Screen", 0, true, true, "A window, the whole screen"},
      {"Graphics", "display.window", "ZANT_WINDOW", "Window Size",
       "960x540=960 x 540,1280x720=1280 x 720,1600x900=1600 x 900,1920x1080=1920 x 1080,2560x1440=2560 x 1440,"
       "3840x2160=3840 x 2160",
       1, true, false, "The size of the window"},
      {"Graphics", "display.vsync", "ZANT_VSYNC", "V-Sync", "off=Off,on=On", 0, true, true, "Shows each picture"},
      {"Graphics", "display.aspect", "ZANT_ASPECT", "Aspect Ratio", "4:3=4:3,16:9=16:9,16:10=16:10,21:9=21:9", 0, true,
       false, "The shape of the picture."},
      {"Graphics", "display.resolution", "ZANT_GS_SCALE", "Resolution",
       "1=640x448 (PlayStation 2),2=1280x720,3=1920x1080,4=2560x1440,5=3200x1800,6=3840x2160 (4K),7=4480x2520,"
       "8=5120x2880 (5K)",
       0, false, false, "The resolution the game is drawn at."},
      {"Graphics", "display.fields", "ZANT_GS_FIELDS", "Interlacing", "whole=Whole Frames,double=Fields", 0, false,
       false, "Whole frames are steady"},
      {"Graphics", "display.filter", "ZANT_FILTER", "Scaling", "linear=Smooth,nearest=Sharp", 0, true, false,
       "How the picture is scaled"},
      {"Graphics", "display.api", "ZANT_GRAPHICS_API", "Graphics API", "opengl=OpenGL,d3d12=Direct3D 12,vulkan=Vulkan",
       0, false, false, "What the picture is drawn through."},
      {"Graphics", "display.perf_overlay", "ZANT_PERF_OVERLAY", "Performance Overlay", "off=Off,on=On", 0, true, false,
       "A small read-out in the top left corner"},
      {"Sound", "audio.volume", "ZANT_VOLUME", "Volume",
       "0=Off,10=10%,20=20%,30=30%,40=40%,50=50%,60=60%,70=70%,80=80%,90=90%,100=100%", 10, true, false,
       "How loud the game is."},
      {"Controls", "input.mouse_look", "", "Mouse Camera", "on=On,off=Off", 0, true, false, "The mouse moves the camera"},
      {"Controls", "input.mouse_sensitivity", "", "Mouse Sensitivity",
       "0.5=50%,0.75=75%,1.0=100%,1.25=125%,1.5=150%,2.0=200%,3.0=300%", 2, true, false, "How far a movement"},
      {"Controls", "input.deadzone", "ZANT_DEADZONE", "Stick Dead Zone",
       "0=Off,5=5%,10=10%,15=15%,20=20%,25=25%,30=30%", 0, true, false, "How far a controller's sticks"},
      {"System", "system.unfocused", "ZANT_UNFOCUSED", "When Unfocused", "run=Keep Running,mute=Mute,pause=Pause", 0,
       true, false, "What the game does while its window is in the background"},
  };
  const std::vector<MenuRow> all = zant::settings::allRows();
  // The loop below indexes the table by the row's position, so the counts have to agree first.
  ASSERT_EQ(all.size(), std::size(table));  // no language folder: no language row
  for (size_t i = 0; i < all.size(); ++i) {
    const MenuRow& r = all[i];
    const Want& w = table[i];
    SCOPED_TRACE(w.key);
    EXPECT_EQ(r.page, w.page);
    EXPECT_EQ(r.key, w.key);
    EXPECT_EQ(r.envName, w.env);
    EXPECT_EQ(r.label, w.label);
    EXPECT_EQ(r.after, "");
    std::string options;
    for (const MenuOption& o : r.options) options += (options.empty() ? "" : ",") + o.value + "=" + o.label;
    EXPECT_EQ(options, w.options);
    EXPECT_EQ(r.defaultOption, w.defaultOption);
    EXPECT_EQ(bool(r.onChange), w.onChange);
    EXPECT_EQ(bool(r.currentValue), w.currentValue);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.description.rfind(w.descriptionStart, 0), 0u) << r.description;
  }
  // Two descriptions whole, for their exact words.
  EXPECT_EQ(all[0].description,
            "A window, the whole screen without a frame (borderless), or the screen taken over (full screen). F11 "
            "switches as well.");
  EXPECT_EQ(all[13].description,
            "What the game does while its window is in the background: keeps running, plays on without sound, or "
            "waits, silent, until its window is in front again.");
}

// The window double records each call it gets, so the lists show both what reached the window and
// what was held back.
TEST_F(RuntimeRows, WindowModeAndSizeGoToTheWindow) {
  change("display.fullscreen", "borderless");
  change("display.fullscreen", "exclusive");
  change("display.fullscreen", "off");
  EXPECT_EQ(host->windowModes, (std::vector<int>{1, 2, 0}));

  // A size has no effect while the window is borderless or full screen, whichever of the two flags
  // is set.
  host->borderless = true;
  change("display.window", "1920x1080");
  host->borderless = false;
  host->fullscreen = true;
  change("display.window", "1920x1080");
  host->fullscreen = false;
  // Too small, no size at all, a width just too small, and a missing height. The empty list below
  // covers these four and the two attempts before them.
  for (const char* odd : {"32x32", "wide", "63x900", "1600x"}) change("display.window", odd);
  EXPECT_TRUE(host->windowSizes.empty());
  change("display.window", "1600x900");
  EXPECT_EQ(host->windowSizes, (std::vector<std::pair<int, int>>{{1600, 900}}));

  host->borderless = true;
  EXPECT_EQ(row("display.fullscreen").currentValue(), "borderless");
  // Borderless is still set here, so this also checks that full screen wins when both flags are
  // on.
  host->fullscreen = true;
  EXPECT_EQ(row("display.fullscreen").currentValue(), "exclusive");
  host->fullscreen = host->borderless = false;
  EXPECT_EQ(row("display.fullscreen").currentValue(), "off");
}

TEST_F(RuntimeRows, AspectIsReadBackFromTheSetting) {
  struct Case {
    const char* value;
    float want;  // the override after it
  };
  // The cases build on each other. A zero on either side or a word is refused and leaves the
  // override as it was, so "0:1" and "16:0" still show the 1.5 set before them, and "wide" the
  // 21:9. Blanks around the numbers are accepted.
  const Case cases[] = {
      {"16:9", 16.0f / 9.0f}, {"1.5", 1.5f}, {"0:1", 1.5f}, {"16:0", 1.5f}, {" 21 : 9 ", 21.0f / 9.0f}, {"wide", 21.0f / 9.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    zant::settings::set("display.aspect", c.value);
    // The argument is not used: the callback reads the setting stored on the line above.
    change("display.aspect", "ignored");
    EXPECT_FLOAT_EQ(presentAspectOverride(), c.want);
  }
}

TEST_F(RuntimeRows, VsyncFilterAndReadOut) {
  change("display.vsync", "on");
  EXPECT_TRUE(zant::video::vsyncWish());
  EXPECT_EQ(row("display.vsync").currentValue(), "on");
  change("display.vsync", "On");  // exactly "on" only
  EXPECT_FALSE(zant::video::vsyncWish());
  EXPECT_EQ(row("display.vsync").currentValue(), "off");

  change("display.filter", "nearest");
  EXPECT_FALSE(linearFilterEnabled());
  change("display.filter", "linear");
  EXPECT_TRUE(linearFilterEnabled());

  // Gives the read-out a text and a time first, so the checks can see which of them a switch
  // touches: turning it on resets the time to -1 and keeps the text, turning it off clears the
  // text.
  menu().shown.perfText = "60 fps   100% speed";
  menu().perfUpdatedAt = 3.0;
  change("display.perf_overlay", "on");
  EXPECT_EQ(zant::settings::perfOverlayEnabled, 1);
  EXPECT_EQ(menu().perfUpdatedAt, -1.0);
  EXPECT_EQ(menu().shown.perfText, "60 fps   100% speed");
  change("display.perf_overlay", "off");
  EXPECT_EQ(zant::settings::perfOverlayEnabled, 0);
  EXPECT_EQ(menu().shown.perfText, "");
}

TEST_F(RuntimeRows, VolumeIsLimitedAndWaitsForTheMute) {
  change("audio.volume", "150");
  EXPECT_EQ(HostAudio::volume(), 1.0f);
  change("audio.volume", "-5");
  EXPECT_EQ(HostAudio::volume(), 0.0f);
  HostAudio::setMuted(true);
  // A volume set while muted is remembered but not heard: the master volume stays 0 and becomes
  // 0.4 once the mute ends.
  change("audio.volume", "40");
  EXPECT_EQ(HostAudio::masterVolume(), 0.0f);
  HostAudio::setMuted(false);
  EXPECT_FLOAT_EQ(HostAudio::masterVolume(), 0.4f);
}

// Out-of-range values are brought to the nearest limit rather than refused: the sensitivity to
// 0.05 and 20, the dead zone to 0 and 90. The fixture starts the overrides at -1, so even a 0
// shows that the callback ran.
TEST_F(RuntimeRows, MouseStickAndPolicyValues) {
  change("input.mouse_look", "off");
  EXPECT_EQ(zant::host::mouseLookOverride.load(), 0);
  change("input.mouse_look", "on");
  EXPECT_EQ(zant::host::mouseLookOverride.load(), 1);
  change("input.mouse_sensitivity", "0.01");
  EXPECT_FLOAT_EQ(zant::host::mouseSensitivityOverride.load(), 0.05f);
  change("input.mouse_sensitivity", "1.25");
  EXPECT_FLOAT_EQ(zant::host::mouseSensitivityOverride.load(), 1.25f);
  change("input.mouse_sensitivity", "99");
  EXPECT_FLOAT_EQ(zant::host::mouseSensitivityOverride.load(), 20.0f);
  change("input.deadzone", "95");
  EXPECT_FLOAT_EQ(zant::host::deadZoneOverride.load(), 90.0f);
  change("input.deadzone", "15");
  EXPECT_FLOAT_EQ(zant::host::deadZoneOverride.load(), 15.0f);
  change("input.deadzone", "-3");
  EXPECT_FLOAT_EQ(zant::host::deadZoneOverride.load(), 0.0f);
  change("system.unfocused", "pause");
  EXPECT_EQ(zant::settings::unfocusedPolicy, 2);
  change("system.unfocused", "run");
  EXPECT_EQ(zant::settings::unfocusedPolicy, 0);
}

TEST(UnfocusedPolicy, TextsAreTrimmedAndLowerCased) {
  struct Case {
    const char* text;
    int want;
  };
  // The whole word has to match, so "paused" falls back to 0, keep running, as do empty and null
  // texts.
  const Case cases[] = {{"PAUSE", 2}, {" mute ", 1}, {"Mute\r\n", 1}, {"", 0}, {nullptr, 0}, {"run", 0}, {"paused", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(zant::settings::parseUnfocusedPolicy(c.text), c.want);
  }
}

TEST_F(RuntimeRows, WithoutLanguageFoldersTheSystemPageHoldsOnlyThePolicy) {
  // Called for its effect on the menu: the runtime's rows are added to it here, and the result is
  // not needed.
  zant::settings::allRows();
  EXPECT_EQ(keysOf(menu().rowsOfPage("System")), (std::vector<std::string>{"system.unfocused"}));
}

// The mode can change while the menu is shut, so opening asks the row's currentValue again. The
// applied index has to follow as well, or the menu would take the mode in effect for a choice not
// yet applied.
TEST_F(RuntimeRows, OpeningShowsTheWindowModeInEffect) {
  openMenu(0.0);
  EXPECT_EQ(entry("display.fullscreen").currentIndex, 0);
  frame(0.1, 0, true);  // shut
  host->borderless = true;  // F11 outside the menu
  frame(0.2, 0, true);
  EXPECT_EQ(entry("display.fullscreen").currentIndex, 1);
  EXPECT_EQ(entry("display.fullscreen").appliedIndex, 1);
}

}  // namespace

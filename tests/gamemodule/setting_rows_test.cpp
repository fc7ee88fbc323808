/*
 * Checks the game's rows in the settings menu against a table written out by hand, then works the
 * rows and asks the features what state they are in. The fixture registers the rows on top of the
 * picture rig. The first test compares text, options, defaults and order; the others store a
 * value, run the row's change callback and read back the aspect, HUD, field of view, cheat or
 * prompt style. Storing comes before the callback, because a callback may read stored settings,
 * its own row's and another's, besides the value it is handed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gamemodule/game_attach.h"
#include "gamemodule/game_features.h"
#include "gamemodule/game_module.h"
#include "gamemodule/picture.h"
#include "shell/menu.h"
#include "tests/gamemodule/picture_rig.h"

namespace {

using namespace skorvanhel2;

// One row as the menu should hold it. after is the key of the row it must directly follow, or
// empty where that is not checked. defaultOption is an index into options: the aspect's 1 is "4:3"
// and the renderer's 1 is "software".
struct Expected {
  const char* page;
  const char* key;
  const char* envName;
  const char* label;
  const char* description;
  const char* after;
  std::vector<std::pair<const char*, const char*>> options;
  uint64_t defaultOption;
  bool applies;  // has a change callback
};

// The texts are literals rather than values taken from the code under test, so a changed key,
// environment name or wording fails here and has to be changed in both places.
const std::vector<Expected>& expectedRows() {
  static const std::vector<Expected> rows = {
      {"Graphics", "display.aspect", "ZANT_ASPECT", "Aspect Ratio",
       "The shape of the picture. Automatic is the shape of the window, or of the screen in full screen. With "
       "Widescreen on, scenes fill it and the menus and movies stay 4:3.",
       "",
       {{"auto", "Automatic"}, {"4:3", "4:3"}, {"16:9", "16:9"}, {"16:10", "16:10"}, {"21:9", "21:9"}, {"32:9", "32:9"}},
       1, true},
      {"Graphics", "display.widescreen", "SKORVANHEL2_WIDESCREEN", "Widescreen",
       "In a picture wider than 4:3: more of the scene to the sides, or the 4:3 picture stretched.", "display.aspect",
       {{"on", "More of the Scene"}, {"off", "Stretched"}}, 0, true},
      {"Graphics", "display.hud", "SKORVANHEL2_HUD", "HUD",
       "With the wider scene, the gauges, the map and the text over it: in the shape they were made, or as wide as the "
       "picture.",
       "display.widescreen", {{"fit", "Original Shape"}, {"stretch", "Stretched"}}, 0, true},
      {"Graphics", "display.fov", "SKORVANHEL2_FOV", "Field of View",
       "How much of the scene is seen across and up: 120% is a fifth more than the game's own.", "display.hud",
       {{"100", "Original"}, {"110", "110%"}, {"120", "120%"}, {"130", "130%"}, {"140", "140%"}, {"150", "150%"}}, 0,
       true},
      {"Graphics", "display.renderer", "ZANT_GS_RENDERER", "Renderer",
       "What draws the picture: the graphics card, or the processor alone.", "display.fov",
       {{"gpu", "Graphics Card"}, {"software", "Software"}}, 1, false},
      {"Controls", "input.prompts", "SKORVANHEL2_PROMPTS", "Button Prompts",
       "The buttons the game shows. Automatic follows the controller or the keyboard in use.", "",
       {{"auto", "Automatic"},
        {"playstation", "PlayStation"},
        {"xbox", "Xbox"},
        {"switch", "Nintendo Switch"},
        {"keyboard", "Keyboard and Mouse"}},
       0, true},
      {"Sound", "game.voices", "SKORVANHEL2_VOICES", "Voices",
       "The voices and songs: the English release's, or the Japanese of the undub, which the setup installs beside "
       "them from its patch (Game Files).",
       "", {{"english", "English"}, {"japanese", "Japanese"}}, 0, false},
      {"System", "game.skip_intro", "SKORVANHEL2_SKIP_INTRO", "Skip Intro",
       "Start at the title screen: the logos are left out and the opening movie is cut short as it begins.", "",
       {{"off", "Off"}, {"on", "On"}}, 0, false},
      {"Cheats", "cheats.infinite_health", "SKORVANHEL2_CHEAT_HEALTH", "Infinite Health",
       "A cheat. On foot, your health is put back whenever it falls; enemies are hurt as usual. It does nothing yet in "
       "the missions flown on the dragon.",
       "", {{"off", "Off"}, {"on", "On"}}, 0, true},
  };
  return rows;
}

class SettingRows : public zant::test::PictureTest {
 public:
  void SetUp() override {
    PictureTest::SetUp();
    addSettingRows();
    // The count of exactly one per key in the first test rests on this repeat: without a guard in
    // the registration it would find two.
    addSettingRows();  // a second call adds nothing
  }
  // Hands back a copy, so changing it leaves the registered row as it was. An unknown key is
  // recorded as a failure with the key as its message.
  static MenuRow rowOf(const char* key) {
    for (MenuRow& r : zant::settings::allRows())
      if (r.key == key) return r;
    ADD_FAILURE() << key;
    return {};
  }
  // Stores a value and calls its row's callback, as the menu does.
  static void choose(const char* key, const char* value) {
    zant::settings::set(key, value);
    rowOf(key).onChange(value);
  }
  // Stands in for a resize. The automatic aspect is worked out from these two numbers: 2560 by
  // 1080 gives 2.3703704.
  static void window(int32_t w, int32_t h) {
    zant::host::windowWidth.store(w);
    zant::host::windowHeight.store(h);
  }
};

TEST_F(SettingRows, EveryRowIsRegisteredOnceAsTheGameDescribesIt) {
  EXPECT_TRUE(settingRowsAdded());
  const std::vector<MenuRow> all = zant::settings::allRows();
  for (const Expected& e : expectedRows()) {
    SCOPED_TRACE(e.key);
    const auto count = std::count_if(all.begin(), all.end(), [&](const MenuRow& r) { return r.key == e.key; });
    ASSERT_EQ(count, 1);
    const MenuRow r = rowOf(e.key);
    EXPECT_EQ(r.page, e.page);
    EXPECT_EQ(r.envName, e.envName);
    EXPECT_EQ(r.label, e.label);
    EXPECT_EQ(r.description, e.description);
    // This has to stop the test on a mismatch, since the loop below indexes r.options by the
    // expected count and would read past the end of a shorter list.
    ASSERT_EQ(r.options.size(), e.options.size());
    for (size_t i = 0; i < e.options.size(); ++i) {
      EXPECT_EQ(r.options[i].value, e.options[i].first);
      EXPECT_EQ(r.options[i].label, e.options[i].second);
    }
    EXPECT_EQ(r.defaultOption, e.defaultOption);
    // Just the presence of a callback is compared here; the tests below look at what the callbacks
    // do.
    EXPECT_EQ(bool(r.onChange), e.applies);
    EXPECT_FALSE(bool(r.currentValue));
  }
  // The position of a key in the list. An absent key gives the list's size, which would still pass
  // the last comparison of this test; that is why the pop-ups row is counted before it is placed.
  const auto at = [&](const char* key) {
    return std::find_if(all.begin(), all.end(), [&](const MenuRow& r) { return r.key == key; }) - all.begin();
  };
  // A row that names the one it follows is placed right after it.
  for (const Expected& e : expectedRows())
    if (*e.after != '\0') {
      EXPECT_EQ(at(e.key), at(e.after) + 1) << e.key;
    }
  // The pop-ups row comes in after "Skip Intro".
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const MenuRow& r) { return r.key == "achievements.popups"; }), 1);
  EXPECT_LT(at("game.skip_intro"), at("achievements.popups"));
}

TEST_F(SettingRows, TheAspectRowsFollowTheWindowOrPresentTheStretchedPicture) {
  struct Case {
    const char* aspect;
    const char* widescreen;
    int32_t width, height;
    float target;     // after the next vertical blank
    float presented;  // after it
  };
  // With widescreen on, a ratio wider than 4:3 becomes the target for the scene: 21 / 9 =
  // 2.3333333, whatever the window's size. With it off the target is 0 and the whole ratio is
  // presented instead, so 16:9 gives 1.7777778 even in a 1024 by 768 window. A plain 4:3 has no
  // target either way.
  const Case cases[] = {
      {"auto", "on", 2560, 1080, 2.3703704f, 1.3333334f},  // no camera widened yet: 4:3 meanwhile
      {"auto", "off", 2560, 1080, 0.0f, 2.3703704f},
      {"auto", "off", 1024, 768, 0.0f, 1.3333334f},
      {"4:3", "on", 2560, 1080, 0.0f, 1.3333334f},
      {"16:9", "off", 1024, 768, 0.0f, 1.7777778f},
      {"21:9", "on", 1024, 768, 2.3333333f, 1.3333334f},
  };
  uint64_t frame = 1;
  for (const Case& c : cases) {
    const std::string name = std::string(c.aspect) + " / " + c.widescreen;
    // Both states are cleared, so that a ratio left by the case before cannot satisfy this one.
    skorvanhel2::testing::resetPictureState();
    display_testing::reset();
    window(c.width, c.height);
    // Stored without its callback: the aspect row's callback alone has to take the widescreen
    // setting into account.
    zant::settings::set("display.widescreen", c.widescreen);
    choose("display.aspect", c.aspect);
    trackScreens(frame++);
    EXPECT_FLOAT_EQ(wideTargetAspect(), c.target) << name;
    EXPECT_FLOAT_EQ(presentAspectOverride(), c.presented) << name;
  }
  // The widescreen row reads both settings afresh.
  skorvanhel2::testing::resetPictureState();
  // Stored without its callback too, so the 16 / 10 = 1.6 below can only come from the widescreen
  // row's callback reading the aspect.
  zant::settings::set("display.aspect", "16:10");
  choose("display.widescreen", "on");
  EXPECT_FLOAT_EQ(wideTargetAspect(), 1.6f);
  EXPECT_EQ(autoMode(), 0);
  // An aspect that gives no ratio changes nothing.
  choose("display.aspect", "wide");
  EXPECT_FLOAT_EQ(wideTargetAspect(), 1.6f);
}

TEST_F(SettingRows, TheHudFieldOfViewCheatAndPromptRowsApplyAtOnce) {
  struct Case {
    const char* key;
    const char* value;
  };
  choose("display.hud", "stretch");
  EXPECT_FALSE(hudFit());
  // Values are matched with their case. "Stretch" is not one of the options and falls back to the
  // original shape.
  choose("display.hud", "Stretch");
  EXPECT_TRUE(hudFit());
  // Stretched again first, so that the next true is the work of "fit" and not left over from the
  // fallback above.
  choose("display.hud", "stretch");
  choose("display.hud", "fit");
  EXPECT_TRUE(hudFit());

  choose("display.fov", "120");
  EXPECT_FLOAT_EQ(fovFactor(), 1.2f);
  // Text that is no number gives the game's own factor of 1 rather than keeping the 1.2 set
  // before.
  choose("display.fov", "abc");
  EXPECT_FLOAT_EQ(fovFactor(), 1.0f);

  choose("cheats.infinite_health", "on");
  EXPECT_TRUE(isInfiniteHealthOn());
  // "On" is not "on": the cheat goes off instead of staying as it was.
  choose("cheats.infinite_health", "On");
  EXPECT_FALSE(isInfiniteHealthOn());

  choose("input.prompts", "xbox");
  EXPECT_EQ(promptStyleInForce(), 1);
  // Going back to auto has to drop the fixed style: -1 replaces the 1 that xbox gave.
  choose("input.prompts", "auto");
  EXPECT_EQ(promptStyleInForce(), -1);
}

}  // namespace

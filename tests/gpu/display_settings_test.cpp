/*
 * Checks how the display settings are derived from environment variables and a settings file, and
 * how the runtime overrides for aspect and filter sit on top of them. The fixture points
 * ZANT_SETTINGS at a private temporary directory and clears the four variables, so each
 * DisplaySettings::read() sees just what the test put there. The environment, the loaded settings,
 * the overrides and DisplaySettings::instance() are shared by the whole process, so TearDown
 * resets what it can and tests of the instance compare against its current values.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "gpu/display_settings.h"
#include "runtime/settings.h"
#include "tests/support/comma_locale.h"
#include "tests/support/temp_dir.h"

namespace settings = zant::settings;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

const char* const kVariables[] = {"ZANT_ASPECT", "ZANT_WINDOW", "ZANT_FULLSCREEN", "ZANT_FILTER"};

// Settings from a fresh file and the four variables, for DisplaySettings::read.
class DisplaySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
    clear();
  }
  void TearDown() override {
    clear();
    unsetenv("ZANT_SETTINGS");
    // Reset again now that ZANT_SETTINGS is gone, so that a later test does not start from
    // settings tied to this test's directory.
    settings::testing::reset();
    display_testing::reset();
  }
  void clear() {
    for (const char* v : kVariables) unsetenv(v);
    settings::testing::reset();
  }
  DisplaySettings readWith(const char* var, const char* value, const char* var2 = nullptr,
                           const char* value2 = nullptr) {
    // Clearing first keeps a value from the previous table row out of this one. A null value
    // leaves its variable unset, which is how the tables express "(unset)".
    clear();
    if (value) setenv(var, value, 1);
    if (var2 && value2) setenv(var2, value2, 1);
    return DisplaySettings::read();
  }
  // The landed parse tables, run by more than one test.
  void aspectTable();
  void windowSizeTable();
  TempDir dir;
};

}  // namespace

TEST_F(DisplaySettingsTest, DefaultsWithNothingSet) {
  DisplaySettings s = DisplaySettings::read();
  EXPECT_EQ(s.aspect, 4.0f / 3.0f);
  EXPECT_EQ(s.width, 960);  // 4/3 x 720, rounded
  EXPECT_EQ(s.height, 720);
  EXPECT_EQ(s.fullscreen, 0);
  EXPECT_TRUE(s.linearFilter);
}

void DisplaySettingsTest::aspectTable() {
  struct Case {
    const char* value;
    float aspect;
    int width, height;  // with no window setting
  };
  const float def = 4.0f / 3.0f;
  const Case cases[] = {
      {"native", 0.0f, 640, 448},
      {"NATIVE", def, 960, 720},  // the word is exact; as a number it does not scan
      {"16:9", 16.0f / 9.0f, 1280, 720},
      {"16/9", 16.0f / 9.0f, 1280, 720},
      {"16x9", 16.0f / 9.0f, 1280, 720},
      {"16 : 9", 16.0f / 9.0f, 1280, 720},
      {"21:9", 21.0f / 9.0f, 1680, 720},
      {"1.7778", 1.7778f, 1280, 720},
      {"16 9", 16.0f, 11520, 720},  // the 9 is read as the separator
      {"16:", 16.0f, 11520, 720},
      {"0:9", def, 960, 720},
      {"-4:3", def, 960, 720},
      {"4:0", def, 960, 720},
      {"4:-3", def, 960, 720},
      {"wide", def, 960, 720},
      {"inf", def, 960, 720},       // no picture has an infinite ratio
      {"nan:1", def, 960, 720},
      {"1e30", 1e30f, INT_MAX, 720},  // accepted, and the window width is held to what fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    DisplaySettings s = readWith("ZANT_ASPECT", c.value);
    EXPECT_FLOAT_EQ(s.aspect, c.aspect);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
  }
}

// A window size counts only as a whole: both sides must be at least 64, and fractions are cut off,
// not rounded. In "63x600" the good height is not kept either; the size comes from the aspect
// instead, which is 960 by 720 by default and 640 by 448 for "native".
void DisplaySettingsTest::windowSizeTable() {
  struct Case {
    const char* window;
    const char* aspect;
    int width, height;
  };
  const Case cases[] = {
      {"1280x720", nullptr, 1280, 720},
      {"1280 x 720", nullptr, 1280, 720},
      {"1280*720", nullptr, 1280, 720},
      {"1024:768", "16:9", 1024, 768},  // a window size wins over the aspect's
      {"800.9x600.7", nullptr, 800, 600},
      {"64x64", nullptr, 64, 64},
      {"1280 720", nullptr, 960, 720},  // the 7 is the separator: 20 high is too small
      {"1280", nullptr, 960, 720},
      {"63x600", nullptr, 960, 720},
      {"640x63", nullptr, 960, 720},
      {"-800x600", nullptr, 960, 720},
      {"big", nullptr, 960, 720},
      {"1e12x720", nullptr, 960, 720},  // no window that wide can be described
      {"1280x720", "native", 1280, 720},
      {"small", "native", 640, 448},
      {nullptr, "16:9", 1280, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window ? c.window : "(unset)") + " / " + (c.aspect ? c.aspect : "(unset)"));
    DisplaySettings s = readWith("ZANT_WINDOW", c.window, "ZANT_ASPECT", c.aspect);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
  }
}

TEST_F(DisplaySettingsTest, AspectTable) { aspectTable(); }

TEST_F(DisplaySettingsTest, WindowSizeTable) { windowSizeTable(); }

// The settings keep their decimal point when the program takes a locale that
// writes numbers with a comma.
TEST_F(DisplaySettingsTest, TheTablesUnderACommaLocale) {
  const std::string error = zant::test::buildCommaLocale(dir.path() / "locales");
  ASSERT_TRUE(error.empty()) << error;
  // The object has to stay alive while both tables run. The check on active() matters because
  // without it the tables could pass under the ordinary locale and prove nothing about commas.
  zant::test::CommaNumbers comma(dir.path() / "locales");
  ASSERT_TRUE(comma.active());
  aspectTable();
  windowSizeTable();
}

// Case and white space are ignored, even inside a word, so " Bor derLESS " is mode 1. Unknown
// words mean windowed, and so does "2", although exclusive mode is reported as 2.
TEST_F(DisplaySettingsTest, FullscreenModeTable) {
  struct Case {
    const char* text;
    int mode;
  };
  const Case cases[] = {
      {nullptr, 0},       {"off", 0},          {"no", 0},          {"false", 0},
      {"0", 0},           {"window", 0},       {"borderless", 1},  {" Bor derLESS ", 1},
      {"on", 1},          {"yes", 1},          {"TRUE", 1},        {"1", 1},
      {"exclusive", 2},   {"FullScreen", 2},   {"\tfull screen\n", 2}, {"2", 0},
      {"maybe", 0},       {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(parseFullscreenMode(c.text), c.mode);
    // Null and empty text go to the parser alone; the other rows run a second time through
    // ZANT_FULLSCREEN to show that read() reaches the same answer.
    if (c.text && *c.text) {
      EXPECT_EQ(readWith("ZANT_FULLSCREEN", c.text).fullscreen, c.mode);
    }
  }
}

// Only the exact word "nearest" turns linear filtering off; a capital letter or a trailing space
// is enough to leave it on.
TEST_F(DisplaySettingsTest, FilterTable) {
  struct Case {
    const char* text;
    bool linear;
  };
  const Case cases[] = {
      {nullptr, true}, {"nearest", false}, {"Nearest", true}, {"linear", true}, {"nearest ", true}, {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(readWith("ZANT_FILTER", c.text).linearFilter, c.linear);
  }
}

TEST_F(DisplaySettingsTest, TheFileKeysAreReadWhenNoVariableIsSet) {
  writeFile(dir.file("settings.ini"),
            "[display]\naspect = 16:9\nwindow = 1600x900\nfullscreen = exclusive\nfilter = nearest\n");
  // The reset follows the write, so that read() loads the file as it now stands.
  settings::testing::reset();
  DisplaySettings s = DisplaySettings::read();
  EXPECT_FLOAT_EQ(s.aspect, 16.0f / 9.0f);
  EXPECT_EQ(s.width, 1600);
  EXPECT_EQ(s.height, 900);
  EXPECT_EQ(s.fullscreen, 2);
  EXPECT_FALSE(s.linearFilter);
  // There is no settings reset in between: the variable has to win over the "exclusive" already
  // loaded from the file.
  setenv("ZANT_FULLSCREEN", "off", 1);  // the variable overrides the file
  EXPECT_EQ(DisplaySettings::read().fullscreen, 0);
}

TEST_F(DisplaySettingsTest, InstanceIsBuiltOnceAndNeverReread) {
  const DisplaySettings& first = DisplaySettings::instance();
  DisplaySettings copy = first;
  // Both values are picked to differ from what the instance holds now, whatever that is, so a
  // reread could not go unnoticed. An earlier test in the same process may already have built the
  // instance.
  setenv("ZANT_ASPECT", copy.aspect == 2.0f ? "3:1" : "2:1", 1);
  setenv("ZANT_FILTER", copy.linearFilter ? "nearest" : "linear", 1);
  settings::testing::reset();
  const DisplaySettings& again = DisplaySettings::instance();
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again.aspect, copy.aspect);
  EXPECT_EQ(again.linearFilter, copy.linearFilter);
}

// Zero stands for no override, and negative or NaN input is stored as zero. The first check relies
// on the reset in TearDown, since SetUp does not clear the overrides.
TEST_F(DisplaySettingsTest, PresentAspectOverride) {
  const struct {
    float in, stored;
  } cases[] = {{1.5f, 1.5f}, {16.0f / 9.0f, 16.0f / 9.0f}, {0.0f, 0.0f}, {-2.0f, 0.0f}, {std::nanf(""), 0.0f}};
  EXPECT_EQ(presentAspectOverride(), 0.0f);
  for (const auto& c : cases) {
    setPresentAspect(c.in);
    EXPECT_EQ(presentAspectOverride(), c.stored) << c.in;
  }
}

// Zero forces nearest, 1 and 7 both force linear, and -1 hands the choice back to the settings.
// The expected fallback is read from the instance, not assumed to be the default.
TEST_F(DisplaySettingsTest, FilterOverrideDecidesWhenSet) {
  bool fromSettings = DisplaySettings::instance().linearFilter;
  EXPECT_EQ(linearFilterEnabled(), fromSettings);
  const struct {
    int value;
    bool linear;
  } cases[] = {{0, false}, {1, true}, {7, true}, {0, false}};
  for (const auto& c : cases) {
    setFilterOverride(c.value);
    EXPECT_EQ(linearFilterEnabled(), c.linear) << c.value;
  }
  setFilterOverride(-1);
  EXPECT_EQ(linearFilterEnabled(), fromSettings);
}

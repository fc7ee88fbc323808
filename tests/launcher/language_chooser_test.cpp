// Whether the first-start language sheet is shown and what it lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/driver.h"
#include "launcher/pages/language_chooser.h"
#include "runtime/game_info.h"

using namespace zant::launcher;
using Language = LanguageChooser::Language;

namespace {

const char* const kVariables[] = {"SETUP_AUTO",    "SETUP_GRAB",    "SETUP_ADD",     "LAUNCHER_AUTO",
                                  "LAUNCHER_GRAB", "LAUNCHER_KEYS", "LAUNCHER_OPEN", "WINDOW_HIDDEN"};

class LanguageChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_.envPrefix = "TESTQUEST";
    zant::launcher::testing::setGameInfo(&game_);
    clear();
  }
  void TearDown() override {
    clear();
    zant::launcher::testing::setGameInfo(nullptr);
  }
  static void clear() {
    for (const char* v : kVariables) ::unsetenv(envName(v).c_str());
  }
  GameInfo game_;
};

const std::vector<Language> kFound = {{"de", "Deutsch"}, {"fr", "Français"}};

TEST_F(LanguageChooserTest, ShownOnlyWithTranslationsAndWithoutALanguageOrAutomation) {
  struct Case {
    const char* name;
    std::vector<Language> found;
    bool configured;
    const char* variable;
    const char* value;
    bool shown;
  };
  std::vector<Case> cases = {
      {"first start", kFound, false, nullptr, nullptr, true},
      {"no translations", {}, false, nullptr, nullptr, false},
      {"no translations, asked for", {}, false, "LAUNCHER_OPEN", "language", false},
      {"language configured", kFound, true, nullptr, nullptr, false},
      {"asked for, language configured", kFound, true, "LAUNCHER_OPEN", "language", true},
      {"open names another sheet", kFound, false, "LAUNCHER_OPEN", "settings", false},
  };
  for (const char* v : kVariables)
    if (std::string(v) != "LAUNCHER_OPEN") cases.push_back({v, kFound, false, v, "1", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    if (c.variable) ::setenv(envName(c.variable).c_str(), c.value, 1);
    LanguageChooser chooser;
    chooser.shown = true;
    chooser.languages = {{"xx", "stale"}};
    chooser.prepareFrom(c.found, "de", c.configured);
    EXPECT_EQ(chooser.shown, c.shown);
    EXPECT_EQ(chooser.languages.empty(), !c.shown);
  }
}

TEST_F(LanguageChooserTest, AskedForItShowsDespiteOtherAutomation) {
  for (const char* v : kVariables) ::setenv(envName(v).c_str(), "1", 1);
  ::setenv(envName("LAUNCHER_OPEN").c_str(), "language", 1);
  LanguageChooser chooser;
  chooser.prepareFrom(kFound, "fr", true);
  EXPECT_TRUE(chooser.shown);
}

TEST_F(LanguageChooserTest, EnglishComesFirstAndTheLanguageInUseIsSelected) {
  const std::pair<const char*, int> cases[] = {{"fr", 2}, {"de", 1}, {"en", 0}, {"pt", 0}};
  for (const auto& [current, selected] : cases) {
    LanguageChooser chooser;
    chooser.focusPending = false;
    chooser.appearedAt = 5;
    chooser.prepareFrom(kFound, current, false);
    EXPECT_EQ(chooser.languages,
              (std::vector<Language>{{"en", "English"}, {"de", "Deutsch"}, {"fr", "Français"}}));
    EXPECT_EQ(chooser.selected, selected) << current;
    EXPECT_TRUE(chooser.focusPending);
    EXPECT_EQ(chooser.appearedAt, -1.0);
  }
  // A catalogue that is English too: the last entry with the tag wins.
  LanguageChooser chooser;
  chooser.prepareFrom({{"en", "English (catalogue)"}}, "en", false);
  EXPECT_EQ(chooser.selected, 1);
}

}  // namespace

// Whether the first-start language sheet is shown and what it lists.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/driver.h"
#include "launcher/pages/language_chooser.h"
#include "launcher/window/kit.h"
#include "launcher/window/look.h"
#include "runtime/game_info.h"
#include "runtime/settings.h"
#include "tests/shell/lang_support.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

using namespace zant::launcher;
using Language = LanguageChooser::Language;

namespace {

// These are the variables without the game's prefix; envName() makes the full name from each. Both
// fixtures below clear the whole list before and after a test, and the table test adds a case for
// each entry except LAUNCHER_OPEN, so a switch added here is covered there too.
const char* const kVariables[] = {"SETUP_AUTO",    "SETUP_GRAB",    "SETUP_ADD",     "LAUNCHER_AUTO",
                                  "LAUNCHER_GRAB", "LAUNCHER_KEYS", "LAUNCHER_OPEN", "WINDOW_HIDDEN"};

class LanguageChooserTest : public ::testing::Test {
 protected:
  // The game info goes in before clear(), because the names built by envName() belong to the game
  // that is set. TearDown() keeps the same rule the other way round: it clears first and drops the
  // game info last.
  void SetUp() override {
    game_.envPrefix = "TESTQUEST";
    zant::launcher::testing::setGameInfo(&game_);
    clear();
  }
  void TearDown() override {
    clear();
    zant::launcher::testing::setGameInfo(nullptr);
  }
  // Also called at the start of each table case, so that a variable set for one case does not
  // decide the next.
  static void clear() {
    for (const char* v : kVariables) ::unsetenv(envName(v).c_str());
  }
  // setGameInfo() is handed a pointer to this member, so it has to be taken back in TearDown()
  // before the fixture goes away.
  GameInfo game_;
};

// English is left out on purpose: prepareFrom() puts it in front, so "de" ends up at index 1 and
// "fr" at index 2.
const std::vector<Language> kFound = {{"de", "Deutsch"}, {"fr", "Français"}};

// The sheet needs translations in every case. Given those, LAUNCHER_OPEN=language shows it even
// with a language configured; otherwise a configured language, another sheet's name or any other
// automation variable keeps it away.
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
  // Adds one case for each of the other seven variables, set to "1" alone. Each would be a plain
  // first start without it, so a shown sheet means that this variable was ignored.
  for (const char* v : kVariables)
    if (std::string(v) != "LAUNCHER_OPEN") cases.push_back({v, kFound, false, v, "1", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    if (c.variable) ::setenv(envName(c.variable).c_str(), c.value, 1);
    LanguageChooser chooser;
    // Starts from the opposite of a fresh chooser, so a case expecting no sheet passes only if
    // prepareFrom() actively resets the flag and drops the old list.
    chooser.shown = true;
    chooser.languages = {{"xx", "stale"}};
    chooser.prepareFrom(c.found, "de", c.configured);
    EXPECT_EQ(chooser.shown, c.shown);
    // The list is filled exactly when the sheet is shown; the stale "xx" entry may survive in
    // neither case.
    EXPECT_EQ(chooser.languages.empty(), !c.shown);
  }
}

TEST_F(LanguageChooserTest, AskedForItShowsDespiteOtherAutomation) {
  // This sets LAUNCHER_OPEN to "1" as well; the next line overwrites it with "language" while the
  // other seven stay set. The language also counts as configured here, so both reasons against
  // showing are present at once.
  for (const char* v : kVariables) ::setenv(envName(v).c_str(), "1", 1);
  ::setenv(envName("LAUNCHER_OPEN").c_str(), "language", 1);
  LanguageChooser chooser;
  chooser.prepareFrom(kFound, "fr", true);
  EXPECT_TRUE(chooser.shown);
}

TEST_F(LanguageChooserTest, EnglishComesFirstAndTheLanguageInUseIsSelected) {
  // The second number is an index into the finished list with English at 0. "pt" has no entry, so
  // the selection falls back to 0.
  const std::pair<const char*, int> cases[] = {{"fr", 2}, {"de", 1}, {"en", 0}, {"pt", 0}};
  for (const auto& [current, selected] : cases) {
    LanguageChooser chooser;
    // Values as a sheet shown earlier might leave them. Preparing again must ask for the focus
    // anew and put the appearance time back to -1.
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
  // The finished list holds English twice, the built-in entry at 0 and the catalogue's at 1, and 1
  // is selected.
  chooser.prepareFrom({{"en", "English (catalogue)"}}, "en", false);
  EXPECT_EQ(chooser.selected, 1);
}

// Gives a shown chooser with three rows and English, row 0, selected. It relies on the fixture
// having cleared the automation variables, since any of them would keep the sheet from being
// prepared.
LanguageChooser shownChooser() {
  LanguageChooser chooser;
  chooser.prepareFrom(kFound, "en", false);
  return chooser;
}

// Drives one frame of rows by hand: beginRows(), a row() for each entry, endRows(), then
// confirmIf(). A click or a moved focus only selects; an activation by navigation is remembered by
// the rows and takes effect in confirmIf(). While busy, neither changes anything.
TEST_F(LanguageChooserTest, ClicksSelectFocusSwitchesAndOnlyNavigationOrTheFooterConfirms) {
  using Row = LanguageChooser::RowInput;
  struct Case {
    const char* name;
    Row row;  // the input on row 2
    bool busy;
    int selected;
    bool confirmed;
  };
  const Case cases[] = {
      {"mouse click", {true, false, false}, false, 2, false},
      {"focus moved", {false, true, false}, false, 2, false},
      {"activated by navigation", {false, true, true}, false, 2, true},
      {"click while busy", {true, false, false}, true, 0, false},
      {"activation while busy", {false, true, true}, true, 0, false},
  };
  // Confirming writes the settings, so they are pointed at a folder of the test's own. The reset
  // in each case follows the new path, and the one at the end follows its removal.
  zant::test::TempDir dir;
  ::setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zant::settings::testing::reset();
    LanguageChooser chooser = shownChooser();
    chooser.beginRows(false);
    // Only row 2 gets the input; the other rows get an empty one and must leave the selection
    // alone.
    for (int i = 0; i < 3; ++i) chooser.row(i, i == 2 ? c.row : Row{}, c.busy);
    chooser.endRows();
    EXPECT_EQ(chooser.selected, c.selected);
    // Drawing the rows uses up the pending focus request, even in the busy cases where the input
    // itself is ignored.
    EXPECT_FALSE(chooser.focusPending);
    // Continue and Enter are both passed as false, so a true result can come only from the row's
    // activation.
    EXPECT_EQ(chooser.confirmIf(false, true, c.busy, false), c.confirmed);
    EXPECT_EQ(chooser.shown, !c.confirmed);
  }
  ::unsetenv("ZANT_SETTINGS");
  zant::settings::testing::reset();
}

// Automation is handed over in beginRows() and confirms even while busy. Enter counts only when
// not busy and with no navigation cursor visible; with the cursor, the activated row confirms
// instead, as in the test before.
TEST_F(LanguageChooserTest, ConfirmingSavesTheLanguageSetting) {
  struct Case {
    const char* name;
    bool continueClicked, autoConfirm, navVisible, busy, enter;
    bool confirmed;
  };
  const Case cases[] = {
      {"Continue", true, false, true, false, false, true},
      {"automation", false, true, true, true, false, true},
      {"Enter", false, false, false, false, true, true},
      {"Enter with the navigation cursor", false, false, true, false, true, false},
      {"Enter while busy", false, false, false, true, true, false},
      {"nothing", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zant::test::TempDir dir;
    const std::string file = dir.file("settings.ini");
    // The comment, the other key and the CRLF line ends are there to be kept: saving may only add
    // its own line to the section, and with the same line end.
    zant::test::writeFile(file, "; the player's notes\r\n[launcher]\r\nshow = on\r\n");
    ::setenv("ZANT_SETTINGS", file.c_str(), 1);
    zant::settings::testing::reset();
    LanguageChooser chooser = shownChooser();
    chooser.beginRows(c.autoConfirm);
    // Moves the selection to German first, so the saved tag is seen to come from the selection and
    // not from the default row 0.
    chooser.row(1, {false, true, false}, false);
    chooser.endRows();
    EXPECT_EQ(chooser.confirmIf(c.continueClicked, c.navVisible, c.busy, c.enter), c.confirmed);
    EXPECT_EQ(zant::test::readFile(file), c.confirmed ? "; the player's notes\r\n[launcher]\r\nshow = on\r\nlanguage = de\r\n"
                                                      : "; the player's notes\r\n[launcher]\r\nshow = on\r\n");
    // A selection alone leaves chosenTag empty; it is filled only by confirming.
    EXPECT_EQ(chooser.chosenTag, c.confirmed ? "de" : "");
    ::unsetenv("ZANT_SETTINGS");
    zant::settings::testing::reset();
  }
}

// The chooser over the real localisation and two catalogues.
const char kGermanPo[] =
    "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
    "msgctxt \"language\"\nmsgid \"English\"\nmsgstr \"Deutsch\"\n\n"
    "msgid \"Continue\"\nmsgstr \"Weiter\"\n\n"
    "msgctxt \"heading\"\nmsgid \"Install\"\nmsgstr \"Installation\"\n";
// The literal is split after \xA7 because a hex escape takes in every hex digit that follows, and
// the "a" of "ais" is one. The entry with the context "language" supplies the name under which the
// chooser lists the catalogue.
const char kFrenchPo[] =
    "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
    "msgctxt \"language\"\nmsgid \"English\"\nmsgstr \"Fran\xC3\xA7" "ais\"\n\n"
    "msgid \"Continue\"\nmsgstr \"Continuer\"\n";

class ChooserLanguageTest : public zant::test::LangTest {
 protected:
  // The base class goes first, since the settings file is put into its dir. The file exists before
  // the settings are reset, so they start from known contents.
  void SetUp() override {
    LangTest::SetUp();
    game_.envPrefix = "TESTQUEST";
    zant::launcher::testing::setGameInfo(&game_);
    for (const char* v : kVariables) ::unsetenv(envName(v).c_str());
    settingsFile_ = dir.path() / "settings.ini";
    zant::test::writeFile(settingsFile_.string(), "[launcher]\nshow = on\n");
    ::setenv("ZANT_SETTINGS", settingsFile_.c_str(), 1);
    zant::settings::testing::reset();
  }
  // Undoes this class's state before the base class ends its own. ZANT_SETTINGS is not unset but
  // pointed at a path that is not meant to exist.
  void TearDown() override {
    for (const char* v : kVariables) ::unsetenv(envName(v).c_str());
    ::setenv("ZANT_SETTINGS", "/nonexistent/zant-lang-test/settings.ini", 1);
    zant::settings::testing::reset();
    zant::launcher::testing::setGameInfo(nullptr);
    LangTest::TearDown();
  }
  // Writes both catalogues, has msgfmt check each, and only then names their folder and resets the
  // language so that they are found. Tests call it before prepare(). A failed ASSERT ends just
  // this function, not the test that called it.
  void catalogues() {
    // std::pair deduces its types by value, so the two texts decay to const char* and both pairs
    // have one type although the arrays differ in length.
    for (const auto& [name, text] : {std::pair{"de.po", kGermanPo}, std::pair{"fr.po", kFrenchPo}}) {
      const auto path = po(std::string("lang/") + name, text);
      const auto check = zant::test::runProcess(ZANT_MSGFMT, {ZANT_MSGFMT, "--check", "-o", "/dev/null", path.string()});
      ASSERT_EQ(check.exitCode, 0) << name << ": " << check.err;
    }
    ::setenv("ZANT_LANG_DIR", (dir.path() / "lang").c_str(), 1);
    zant::lang::testing::resetLanguage();
  }
  GameInfo game_;
  std::filesystem::path settingsFile_;
};

// catalogues() is left out here, so even the explicit request finds nothing to list.
TEST_F(ChooserLanguageTest, NeverShownWithoutTranslations) {
  ::setenv(envName("LAUNCHER_OPEN").c_str(), "language", 1);
  LanguageChooser chooser;
  chooser.prepare();
  EXPECT_FALSE(chooser.shown);
  EXPECT_TRUE(chooser.languages.empty());
}

TEST_F(ChooserLanguageTest, AskedForWithALanguageConfiguredAndOtherAutomationSet) {
  catalogues();
  ::setenv("ZANT_UI_LANGUAGE", "fr", 1);
  // With every variable at "1", LAUNCHER_OPEN included, the first prepare() must refuse. The
  // second one, on the same chooser, sees "language" there and shows the sheet with French, the
  // configured language, selected.
  for (const char* v : kVariables) ::setenv(envName(v).c_str(), "1", 1);
  LanguageChooser chooser;
  chooser.prepare();
  EXPECT_FALSE(chooser.shown);
  ::setenv(envName("LAUNCHER_OPEN").c_str(), "language", 1);
  chooser.prepare();
  ASSERT_TRUE(chooser.shown);
  EXPECT_EQ(chooser.languages,
            (std::vector<Language>{{"en", "English"}, {"de", "Deutsch"}, {"fr", "Fran\xC3\xA7" "ais"}}));
  EXPECT_EQ(chooser.selected, 2);
  ::unsetenv("ZANT_UI_LANGUAGE");
}

// Follows one chooser through several frames: the focus selects French, a click selects German,
// Enter confirms. Each selection changes the translations at once, while the settings file stays
// as it was until the confirmation.
TEST_F(ChooserLanguageTest, FocusSwitchesAtOnceAClickSelectsAndConfirmingSavesTheSetting) {
  catalogues();
  LanguageChooser chooser;
  chooser.prepare();
  ASSERT_TRUE(chooser.shown);
  ASSERT_EQ(chooser.selected, 0);
  EXPECT_STREQ(zant::lang::translate("Continue"), "Continue");

  chooser.beginRows(false);
  chooser.row(2, {false, true, false}, false);  // the focus moves down to French
  chooser.endRows();
  EXPECT_STREQ(zant::lang::translate("Continue"), "Continuer");
  // The navigation cursor is visible but nothing was activated, so moving the focus has not
  // confirmed.
  EXPECT_FALSE(chooser.confirmIf(false, true, false, false));

  chooser.beginRows(false);
  chooser.row(1, {true, false, false}, false);  // a click on German
  chooser.endRows();
  EXPECT_STREQ(zant::lang::translate("Continue"), "Weiter");
  EXPECT_STREQ(zant::lang::translateInContext("heading", "Install"), "Installation");
  EXPECT_FALSE(chooser.confirmIf(false, false, false, false));
  EXPECT_TRUE(chooser.shown);
  EXPECT_EQ(zant::test::readFile(settingsFile_.string()), "[launcher]\nshow = on\n");

  EXPECT_TRUE(chooser.confirmIf(false, false, false, true));  // Enter
  EXPECT_FALSE(chooser.shown);
  EXPECT_EQ(zant::lang::currentLanguage(), "de");
  EXPECT_EQ(zant::test::readFile(settingsFile_.string()), "[launcher]\nshow = on\nlanguage = de\n");
}

// The sheet drawn in a Dear ImGui context of the test's own: confirming holds
// the page's clicks off for six frames.
TEST_F(ChooserLanguageTest, ConfirmingHoldsClicksOffForSixFrames) {
  catalogues();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Without a file name Dear ImGui neither loads nor writes its own ini file.
  io.IniFilename = nullptr;
  // No platform backend runs here, so the test supplies the display size and the frame time that
  // NewFrame() works with.
  io.DisplaySize = ImVec2(1280, 720);
  io.DeltaTime = 1.0f / 60.0f;
  {
    // The inner scope ends the kit and the chooser before DestroyContext(), while the context they
    // were used with still exists.
    zant::launcher::look::Kit kit;
    zant::launcher::look::loadFonts(kit.fonts);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Asking for the pixels builds the font atlas, normally a renderer backend's work; the pixels
    // themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    LanguageChooser chooser;
    chooser.prepare();
    ASSERT_TRUE(chooser.shown);
    // Runs one whole frame and returns whether the chooser confirmed in it. End() closes the
    // window that beginPage() opened, and it must come before Render().
    auto frame = [&](bool autoConfirm) {
      ImGui::NewFrame();
      kit.newFrame();
      kit.beginPage("test");
      const bool confirmed = chooser.frame(kit, autoConfirm);
      ImGui::End();
      ImGui::Render();
      return confirmed;
    };
    // A frame without input leaves the sheet open and the kit's busy count at 0, so the 6 found
    // after the next frame comes from confirming.
    EXPECT_FALSE(frame(false));
    EXPECT_TRUE(chooser.shown);
    EXPECT_EQ(kit.busy, 0);
    EXPECT_TRUE(frame(true));
    EXPECT_FALSE(chooser.shown);
    EXPECT_EQ(kit.busy, 6);
    EXPECT_EQ(chooser.chosenTag, "en");
    EXPECT_EQ(zant::test::readFile(settingsFile_.string()), "[launcher]\nshow = on\nlanguage = en\n");
  }
  ImGui::DestroyContext();
}

}  // namespace

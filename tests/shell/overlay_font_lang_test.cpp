// The UI font against the interface language: a Russian catalogue (checked by
// msgfmt) with a Latin-only face cut from DejaVu Sans by pyftsubset falls back
// to English once; with the whole face the menu stays Russian.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/settings.h"
#include "shell/achievement_popups.h"
#include "shell/lang.h"
#include "shell/overlay_look.h"
#include "shell/po_catalog.h"
#include "shell/ui_font.h"
#include "tests/support/headless_imgui.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

using zant::overlay::colour;
using zant::test::HeadlessImGui;

// The whole face, used as it is by the Russian test and cut down to Latin by the fallback test.
// The path is fixed by the ZANT_SOURCE_DIR macro, so the test does not depend on the folder it is
// run from.
const std::string kDejaVu = ZANT_SOURCE_DIR "/tests/data/fonts/DejaVuSans.ttf";
const char* const kFallbackLine =
    "[lang] the settings menu's font has no letters for the language in use (ru): the menu is in English. "
    "ZANT_UI_FONT names a font file that has them.\n";

class ShownCard : public zant::achievements::PopupSource {
 public:
  // A card is pending on every call, so each frame a test draws has a header to count.
  bool popupPending() override { return true; }
  bool currentPopup(zant::achievements::AchievementPopup& p) override {
    p.title = "Gate";
    // Held constant because headerGlyphs looks from a fixed x: a card that moved between frames
    // would change the count.
    p.slide = 1.0f;
    return true;
  }
};

class OverlayFontLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string po = dir_.file("lang/ru.po");
    std::filesystem::create_directories(dir_.path() / "lang");
    zant::test::writeFile(po,
                          "msgid \"\"\n"
                          "msgstr \"\"\n"
                          "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
                          "\"Plural-Forms: nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && "
                          "(n%100<10 || n%100>=20) ? 1 : 2);\\n\"\n"
                          "\"Language: ru\\n\"\n"
                          "\n"
                          "msgid \"Settings\"\n"
                          "msgstr \"\xD0\x9D\xD0\xB0\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9\xD0\xBA\xD0\xB8\"\n"
                          "\n"
                          "msgid \"Restore Defaults\"\n"
                          "msgstr \"\xD0\xA1\xD0\xB1\xD1\x80\xD0\xBE\xD1\x81\"\n"
                          "\n"
                          "msgid \"ACHIEVEMENT UNLOCKED\"\n"
                          "msgstr \"\xD0\x94\xD0\x9E\xD0\xA1\xD0\xA2\xD0\x98\xD0\x96\xD0\x95\xD0\x9D\xD0\x98\xD0\x95\"\n");
    // The first list element is argv[0]. The compiled output goes to /dev/null, since only the
    // verdict matters. A failed assertion here keeps the test body from running, so a malformed
    // catalogue cannot pass for a font fallback.
    const auto check = zant::test::runProcess(ZANT_MSGFMT, {"msgfmt", "--check", "-o", "/dev/null", po});
    ASSERT_EQ(check.exitCode, 0) << check.err;
    setenv("ZANT_LANG_DIR", dir_.file("lang").c_str(), 1);
    setenv("ZANT_UI_LANGUAGE", "ru", 1);
    // The environment is set before these resets, so a lookup made after them meets the new folder
    // and language, not those of an earlier test.
    zant::lang::testing::retireCatalogues();
    zant::lang::testing::resetLanguage();
    zant::overlay::forgetUiFontFile();
    zant::achievements::bindPopupSource(&card_);
  }
  void TearDown() override {
    // Unbound first, because the source is a pointer to card_, which is destroyed with the fixture
    // after this method.
    zant::achievements::bindPopupSource(nullptr);
    unsetenv("ZANT_UI_FONT");
    unsetenv("ZANT_UI_LANGUAGE");
    unsetenv("ZANT_LANG_DIR");
    zant::lang::testing::retireCatalogues();
    zant::lang::testing::resetLanguage();
    zant::overlay::forgetUiFontFile();
  }

  // The header's glyphs on the card (accent colour, right of the icon).
  static int headerGlyphs(const HeadlessImGui& gui) {
    // The left limit is 1280 - 26 - 392 + 93 = 955 pixels, so it holds only for a display 1280
    // wide. ImGui draws a glyph as a quad of four vertices, hence the division; a space draws
    // none.
    return gui.boundsOf(colour(zant::overlay::card::accent), 1280.0f - 26.0f - 392.0f + 93.0f).count / 4;
  }

  zant::test::TempDir dir_;
  ShownCard card_;
};

TEST_F(OverlayFontLanguage, LatinOnlyFontPutsTheMenuInEnglishOnceAndKeepsTheSetting) {
  const std::string latin = dir_.file("latin.ttf");
  const auto cut = zant::test::runProcess(
      "/usr/bin/pyftsubset", {"pyftsubset", kDejaVu, "--unicodes=U+0020-007E,U+00A0-00FF,U+2026",
                              "--output-file=" + latin});
  ASSERT_EQ(cut.exitCode, 0) << cut.err;
  // Set before HeadlessImGui is built, as in the Russian test, so that the font is chosen with the
  // variable in place.
  setenv("ZANT_UI_FONT", latin.c_str(), 1);
  ASSERT_EQ(zant::lang::currentLanguage(), "ru");

  HeadlessImGui gui({1280, 720}, true);
  ASSERT_NE(zant::overlay::uiFont(), nullptr);
  // U+041D is the first letter of the Russian for "Settings" and lies outside the ranges kept by
  // the cut. The NoFallback lookup is needed because FindGlyph would answer with the substitute
  // glyph instead of null.
  EXPECT_EQ(zant::overlay::uiFont()->FindGlyphNoFallback(0x41D), nullptr);
  testing::internal::CaptureStderr();
  for (int frame = 0; frame < 3; ++frame) {
    gui.frame([] { zant::achievements::drawPopups(); });
    // The English header has 20 characters, one of them a space, which leaves 19 quads.
    EXPECT_EQ(headerGlyphs(gui), 19);  // "ACHIEVEMENT UNLOCKED", from the first frame on
  }
  // Compared as a whole after three frames, so a warning repeated on each frame would fail here.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kFallbackLine);
  EXPECT_EQ(zant::lang::currentLanguage(), "en");
  EXPECT_STREQ(zant::overlay::checkMenuFont(zant::overlay::uiFont()), "Settings");
  // The language in force is now "en", but the setting still reads "ru": the fallback must not
  // overwrite what the user chose.
  EXPECT_STREQ(zant::settings::lookup("ZANT_UI_LANGUAGE", "launcher.language"), "ru");
  // The next bake is for English.
  EXPECT_TRUE(zant::overlay::rebakeUiFont(1.0f));
}

TEST_F(OverlayFontLanguage, WholeDejaVuSansKeepsTheMenuInRussian) {
  setenv("ZANT_UI_FONT", kDejaVu.c_str(), 1);
  HeadlessImGui gui({1280, 720}, true);
  ASSERT_NE(zant::overlay::uiFont(), nullptr);
  // Baked because the catalogue has it: 1.86 makes no glyph on demand.
  EXPECT_NE(zant::overlay::uiFont()->FindGlyphNoFallback(0x41D), nullptr);
  testing::internal::CaptureStderr();
  for (int frame = 0; frame < 2; ++frame) {
    gui.frame([] { zant::achievements::drawPopups(); });
    // The Russian header is one word of ten letters, stored as 20 bytes of UTF-8. A count of 19
    // here would mean the English text was drawn.
    EXPECT_EQ(headerGlyphs(gui), 10);  // the Russian header
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(zant::lang::currentLanguage(), "ru");
  EXPECT_STREQ(zant::overlay::checkMenuFont(zant::overlay::uiFont()),
               "\xD0\x9D\xD0\xB0\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9\xD0\xBA\xD0\xB8");
}

TEST_F(OverlayFontLanguage, FontconfigIsAskedForTheLanguageInForce) {
  // SetUp does not touch this variable, so one inherited from the caller's environment has to be
  // removed before the font search.
  unsetenv("ZANT_UI_FONT");
  EXPECT_EQ(zant::overlay::findUiFontFile(), zant::overlay::fontconfigMatch("sans-serif", "ru"));
}

}  // namespace

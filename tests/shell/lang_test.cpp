// The interface language: the choice from the setting and the system's list,
// the lookups in the chosen catalogue, the formatter and the report of
// missing texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/lang.h"
#include "tests/shell/lang_support.h"

namespace lang = zant::lang;
using zant::test::LangTest;

namespace {

// The header's rule gives form 0 for a count of 1, form 1 for 2 and form 2 for the rest. The three
// plural messages differ on purpose: "file" lacks form 2, "point" has all three, and "song" has an
// empty form 1. "Install" stands both with and without a context, so a lookup that mixes the two
// up gives a different word.
const char kGerman[] =
    "msgid \"\"\nmsgstr \"Plural-Forms: nplurals=3; plural=n==1 ? 0 : n==2 ? 1 : 2;\\n\"\n\n"
    "msgctxt \"language\"\nmsgid \"English\"\nmsgstr \"Deutsch\"\n\n"
    "msgid \"Play\"\nmsgstr \"Spielen\"\n\n"
    "msgctxt \"heading\"\nmsgid \"Install\"\nmsgstr \"Installation\"\n\n"
    "msgid \"Install\"\nmsgstr \"Installieren\"\n\n"
    "msgid \"{1} file\"\nmsgid_plural \"{1} files\"\nmsgstr[0] \"{1} Datei\"\nmsgstr[1] \"{1} Dateien\"\n\n"
    "msgid \"{1} point\"\nmsgid_plural \"{1} points\"\nmsgstr[0] \"{1} Punkt\"\nmsgstr[1] \"{1} Punkte (2)\"\n"
    "msgstr[2] \"{1} Punkte\"\n\n"
    "msgid \"{1} song\"\nmsgid_plural \"{1} songs\"\nmsgstr[0] \"{1} Lied\"\nmsgstr[1] \"\"\nmsgstr[2] \"{1} Lieder\"\n";

}  // namespace

TEST_F(LangTest, NoCatalogueMeansEnglish) {
  EXPECT_STREQ(lang::translate("Play"), "Play");
  EXPECT_EQ(lang::translate(nullptr), nullptr);
  const char* empty = "";
  // Both sides are const char*, so this compares addresses: the empty text has to come back as the
  // very pointer that went in.
  EXPECT_EQ(lang::translate(empty), empty);
  EXPECT_STREQ(lang::translatePlural(1, "{1} file", "{1} files"), "{1} file");
  EXPECT_STREQ(lang::translatePlural(0, "{1} file", "{1} files"), "{1} files");
  EXPECT_EQ(lang::currentLanguage(), "en");
  EXPECT_TRUE(lang::listLanguages().empty());
  EXPECT_FALSE(lang::languageConfigured());
}

// The setting's value against the catalogues on offer.
TEST_F(LangTest, ExplicitChoice) {
  struct Case {
    std::vector<const char*> files;
    const char* setting;
    const char* tag;
  };
  // Encoding and modifier are dropped, and case, hyphen and outer spaces do not matter. A region
  // falls back to the bare language (pt_PT finds pt.po), but a bare language does not widen to a
  // region, so "pt" with pt_BR.po alone stays English. Any English gives "en", even beside
  // en_GB.po, and "auto" is a keyword even when auto.po exists.
  const Case cases[] = {
      {{"de.po"}, "de_DE.UTF-8", "de"},
      {{"de.po"}, " de-AT@euro ", "de"},
      {{"pt_BR.po"}, "pt", "en"},
      {{"pt_BR.po"}, "PT-br", "pt_BR"},
      {{"pt_BR.po", "pt.po"}, "pt_PT", "pt"},
      {{"en_GB.po", "de.po"}, "en-GB", "en"},
      {{"xx.po"}, "xx", "xx"},  // no own name: accepted when named
      {{"de.po"}, "fr", "en"},
      {{"auto.po"}, "auto", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    zant::test::TempDir d;
    ::setenv("ZANT_LANG_DIR", d.path().string().c_str(), 1);
    for (const char* f : c.files) zant::test::writeFile(d.file(f), kGerman);
    // Every case has a folder of its own, so the state kept from the case before has to go before
    // the next lookup.
    zant::lang::testing::resetLanguage();
    ::setenv("ZANT_UI_LANGUAGE", c.setting, 1);
    EXPECT_TRUE(lang::languageConfigured());
    EXPECT_EQ(lang::currentLanguage(), c.tag);
    // The same value is tried by two ways, first read from the environment and then passed to
    // setLanguage. The reset between them keeps the second answer from being a leftover of the
    // first.
    zant::lang::testing::resetLanguage();
    EXPECT_EQ(lang::setLanguage(c.setting), c.tag);
  }
}

// The automatic choice: the candidates in order, the first with a catalogue
// that names itself wins; English ends the search.
TEST_F(LangTest, AutomaticChoice) {
  po("fr.po", "msgid \"Play\"\nmsgstr \"Jouer\"\n");  // no own name
  po("de.po", kGerman);
  po("ru.po", ownName("\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9"));
  po("it.po", ownName("Italiano"));
  struct Case {
    const char* setting;  // null: unset
    std::vector<std::pair<const char*, const char*>> env;
    const char* tag;
  };
  // An unset or empty setting, "auto" in any case and "system" all lead to the search. fr-FR is
  // passed over because fr.po has no name of its own, empty entries are skipped, and a list with
  // no match ends in English. ZANT_UI_LANGUAGE_SYSTEM goes before LANGUAGE: with "ru:de" in one
  // and "it" in the other, the answer is ru.
  const Case cases[] = {
      {nullptr, {{"ZANT_UI_LANGUAGE_SYSTEM", "fr-FR:de-DE"}}, "de"},
      {"AUTO", {{"ZANT_UI_LANGUAGE_SYSTEM", "en-US:de-DE"}}, "en"},
      {"Auto", {{"ZANT_UI_LANGUAGE_SYSTEM", "::ru:de"}}, "ru"},
      {"system", {{"ZANT_UI_LANGUAGE_SYSTEM", "ru:de"}, {"LANGUAGE", "it"}}, "ru"},
      {"", {{"ZANT_UI_LANGUAGE_SYSTEM", "es:pt"}}, "en"},
      // The system's own list: LANGUAGE, then LC_ALL, LC_MESSAGES and LANG,
      // with C and POSIX left out.
      {nullptr, {{"LANGUAGE", "it:de"}, {"LANG", "ru_RU.UTF-8"}}, "it"},
      {nullptr, {{"LC_ALL", "C.UTF-8"}, {"LC_MESSAGES", "POSIX"}, {"LANG", "de_DE.UTF-8"}}, "de"},
      {nullptr, {{"LANGUAGE", "fr"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "de_DE"}}, "it"},
      {nullptr, {{"LANG", "C"}}, "en"},
      {nullptr, {}, "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    // Cleared for every case, or a variable set by an earlier row would join the candidates of
    // this one.
    for (const char* v : {"ZANT_UI_LANGUAGE_SYSTEM", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(v);
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    if (c.setting) ::setenv("ZANT_UI_LANGUAGE", c.setting, 1);
    else ::unsetenv("ZANT_UI_LANGUAGE");
    zant::lang::testing::resetLanguage();
    EXPECT_EQ(lang::currentLanguage(), c.tag) << (c.env.empty() ? "" : c.env[0].second);
  }
  ::unsetenv("ZANT_UI_LANGUAGE_SYSTEM");
  ::setenv("LANGUAGE", "de\xC3\xA4:it", 1);
  // Each byte outside ASCII turns into a question mark, so the two bytes of the umlaut give two.
  // The last case left the other variables unset, which is why LANGUAGE's two entries are the
  // whole list.
  EXPECT_EQ(lang::preferredLanguages(), (std::vector<std::string>{"de??", "it"}));
}

TEST_F(LangTest, LookupsInTheChosenLanguage) {
  po("de.po", kGerman);
  ASSERT_EQ(lang::setLanguage("de"), "de");
  EXPECT_STREQ(lang::translate("Play"), "Spielen");
  EXPECT_STREQ(lang::translate("Install"), "Installieren");
  EXPECT_STREQ(lang::translateInContext("heading", "Install"), "Installation");
  // An unknown context gives the English text, not the translation that exists without a context.
  EXPECT_STREQ(lang::translateInContext("filter", "Install"), "Install");
  EXPECT_STREQ(lang::translate("Quit"), "Quit");
  EXPECT_EQ(lang::tr("{1} ist da", "x"), "x ist da");  // untranslated pattern, then filled
  EXPECT_EQ(lang::tr1("Play", nullptr), "Spielen");
  // nplurals=3, a message with two forms: form 2 is missing, so English.
  EXPECT_STREQ(lang::translatePlural(1, "{1} file", "{1} files"), "{1} Datei");
  // The rule sends 2 to form 1, which this message has; 5 goes to form 2, which it lacks.
  EXPECT_STREQ(lang::translatePlural(2, "{1} file", "{1} files"), "{1} Dateien");
  EXPECT_STREQ(lang::translatePlural(5, "{1} file", "{1} files"), "{1} files");
  EXPECT_STREQ(lang::translatePlural(5, "{1} point", "{1} points"), "{1} Punkte");
  // An empty form is the English text for its counts only.
  EXPECT_STREQ(lang::translatePlural(2, "{1} song", "{1} songs"), "{1} songs");
  EXPECT_STREQ(lang::translatePlural(1, "{1} song", "{1} songs"), "{1} Lied");
  EXPECT_STREQ(lang::translatePlural(9, "{1} song", "{1} songs"), "{1} Lieder");
  EXPECT_EQ(lang::formatNumberMessage(1, "{1} point", "{1} points", 1), "1 Punkt");
  // The first argument picks the form and the last one fills {1}, so a negative number can be
  // shown with the plural form of its absolute value.
  EXPECT_EQ(lang::formatNumberMessage(7, "{1} point", "{1} points", -7), "-7 Punkte");
  const auto list = lang::listLanguages();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (std::pair<std::string, std::string>{"de", "Deutsch"}));
  // Switching back leaves handed-out texts valid.
  const char* kept = lang::translate("Play");
  EXPECT_EQ(lang::setLanguage("en"), "en");
  EXPECT_STREQ(lang::translate("Play"), "Play");
  EXPECT_STREQ(kept, "Spielen");
}

TEST_F(LangTest, BadPluralRuleFallsBackToTheEnglishRule) {
  // The header's rule is refused at load; a count picks form 1 unless it is 1.
  po("de.po", "msgid \"\"\nmsgstr \"Plural-Forms: nplurals=2; plural=n ? ;\\n\"\n\n"
              "msgid \"one\"\nmsgid_plural \"many\"\nmsgstr[0] \"eins\"\nmsgstr[1] \"viele\"\n");
  // The catalogue has no name of its own and a broken rule, yet it can be chosen by its tag and
  // its messages are used.
  lang::setLanguage("de");
  EXPECT_STREQ(lang::translatePlural(1, "one", "many"), "eins");
  EXPECT_STREQ(lang::translatePlural(0, "one", "many"), "viele");
  EXPECT_STREQ(lang::translatePlural(2, "one", "many"), "viele");
}

// Of the five files two are listed. xx.po has no name of its own, English variants are left out,
// and sub/DE.po has the same tag as de.po apart from case, so the file in the top folder keeps the
// entry. ja.po shows that subfolders are searched.
TEST_F(LangTest, ListsOnlyCataloguesThatNameThemselves) {
  po("de.po", kGerman);
  po("xx.po", "msgid \"Play\"\nmsgstr \"Plai\"\n");
  po("en_US.po", ownName("English (US)"));
  po("sub/DE.po", ownName("not this"));
  po("sub/ja.po", ownName("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"));
  const auto list = lang::listLanguages();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (std::pair<std::string, std::string>{"de", "Deutsch"}));
  EXPECT_EQ(list[1].first, "ja");
  // Making the list does not choose anything: the language is still the one the empty environment
  // leads to.
  EXPECT_EQ(lang::currentLanguage(), "en");
}

TEST_F(LangTest, MissingTextsAreReportedOncePerText) {
  po("de.po", kGerman);
  ::setenv("ZANT_UI_LANGUAGE_LOG", "1", 1);
  ::setenv("ZANT_UI_LANGUAGE", "de", 1);
  ::testing::internal::CaptureStderr();
  lang::translate("Report me");
  lang::translate("Report me");
  lang::translate("Play");
  lang::translatePlural(3, "{1} apple", "{1} apples");
  lang::translatePlural(4, "{1} apple", "{1} apples");
  // The repeated text gives one line. The counts 3 and 4 fall back to the same English plural, so
  // they share one line too, and that line shows the plural text rather than the singular.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[lang] no translation: Report me\n[lang] no translation: {1} apples\n");
  // English in use: nothing is looked for, nothing reported.
  lang::setLanguage("en");
  ::testing::internal::CaptureStderr();
  lang::translate("Not reported in English");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Without the switch, German reports nothing.
  zant::lang::testing::resetLanguage();
  ::setenv("ZANT_UI_LANGUAGE_LOG", "0", 1);
  ::testing::internal::CaptureStderr();
  lang::translate("Not reported without the switch");
  // ZANT_UI_LANGUAGE still says de after the reset. This check proves that German was in use, so
  // the silence comes from the switch and not from English.
  EXPECT_EQ(lang::currentLanguage(), "de");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(LangFormat, PlaceholderDigits) {
  const std::vector<std::string> two = {"a", "b"};
  struct Case {
    const char* pattern;
    const char* want;
  };
  // A placeholder has one to three digits, leading zeros included: {002} is the second argument,
  // while {0001} has four digits and stays as it is. Braces that do not form a placeholder are
  // copied, so "}}{1}}" loses just the pair around the 1.
  const Case cases[] = {
      {"{01}", "a"}, {"{002}", "b"}, {"{1234}", "{1234}"}, {"{0001}", "{0001}"}, {"{1} of {2}", "a of b"},
      {"{", "{"},    {"x{{", "x{"},  {"}}{1}}", "}}a}"},   {"{1", "{1"},
  };
  for (const Case& c : cases) EXPECT_EQ(lang::format(c.pattern, two), c.want) << c.pattern;
}

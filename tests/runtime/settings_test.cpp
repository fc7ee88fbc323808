/*
 * Checks a settings store that answers a lookup from an in-run value, then an environment
 * variable, then an ini file, and that writes in-run changes back into that file. The store is
 * process-wide: it fixes its path at first use and caches the file's keys, so tests reset it
 * before a new path or new file text can count. Saving is tested on disk and through the
 * text-to-text merge beneath it, with untouched lines expected to keep their content. The closing
 * tests cover line parsing, string helpers and template defaults.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/settings.h"
#include "tests/support/temp_dir.h"

namespace settings = zant::settings;
using zant::test::readFile;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

// Points the store at a fresh file in a temporary folder and clears all state.
class SettingsTest : public ::testing::Test {
 protected:
  // The store takes its path at the first use after a reset, so the variable has to name this
  // test's file before the body touches the store.
  void SetUp() override {
    iniPath = dir.file("settings.ini");
    setenv("ZANT_SETTINGS", iniPath.c_str(), 1);
    unsetenv("ZANT_TEST_VAR");
    settings::testing::reset();
  }
  void TearDown() override {
    unsetenv("ZANT_SETTINGS");
    unsetenv("ZANT_TEST_VAR");
    settings::testing::reset();
  }
  TempDir dir;
  std::string iniPath;
};

// A literal's bytes, NUL bytes included.
template <size_t N>
std::string bytes(const char (&text)[N]) {
  // N counts the literal's closing NUL, so N - 1 keeps the text and any NUL inside it: "r = 3\0s =
  // 4\n" gives 12 bytes, where the constructor from a plain pointer would stop after 5.
  return std::string(text, N - 1);
}

// Copies the answer so that comparisons look at text rather than addresses, and keeps a null
// answer apart from an empty string.
std::optional<std::string> value(const char* env, const char* key) {
  const char* v = settings::lookup(env, key);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

TEST_F(SettingsTest, PrecedenceTable) {
  struct Case {
    const char* name;
    const char* file;                // settings.ini text
    // In both optionals nullopt leaves the source unset, while "" sets it to nothing.
    std::optional<std::string> env;  // ZANT_TEST_VAR
    std::optional<std::string> set;  // in-run value
    const char* envName;
    const char* key;
    std::optional<std::string> want;
  };
  // An empty in-run value wins and yields no answer, although the variable says on and the file
  // says off. An empty variable is passed over instead, so the same file's off comes through.
  const Case cases[] = {
      {"env beats file", "[display]\nvsync = off\n", "on", std::nullopt, "ZANT_TEST_VAR", "display.vsync", "on"},
      {"set beats env", "[display]\nvsync = off\n", "on", "off", "ZANT_TEST_VAR", "display.vsync", "off"},
      {"empty set hides all", "[display]\nvsync = off\n", "on", "", "ZANT_TEST_VAR", "display.vsync", std::nullopt},
      {"empty env is unset", "[display]\nvsync = off\n", "", std::nullopt, "ZANT_TEST_VAR", "display.vsync", "off"},
      {"file alone", "[display]\nvsync = on\n", std::nullopt, std::nullopt, "ZANT_TEST_VAR", "display.vsync", "on"},
      {"empty file value", "[launcher]\nlanguage =\n", std::nullopt, std::nullopt, "ZANT_TEST_VAR",
       "launcher.language", std::nullopt},
      {"null env name skips env", "[display]\nvsync = off\n", "on", std::nullopt, nullptr, "display.vsync", "off"},
      {"null key skips file", "[display]\nvsync = off\n", std::nullopt, std::nullopt, "ZANT_TEST_VAR", nullptr,
       std::nullopt},
      {"null key, env set", "", "abc", std::nullopt, "ZANT_TEST_VAR", nullptr, "abc"},
      {"nothing anywhere", "", std::nullopt, std::nullopt, "ZANT_TEST_VAR", "display.vsync", std::nullopt},
      {"missing file", nullptr, std::nullopt, std::nullopt, "ZANT_TEST_VAR", "display.vsync", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the last row's in-run value and cached keys; otherwise the row after "empty set hides
    // all" would get no answer either.
    settings::testing::reset();
    std::filesystem::remove(iniPath);
    if (c.file) writeFile(iniPath, c.file);
    if (c.env) setenv("ZANT_TEST_VAR", c.env->c_str(), 1);
    else unsetenv("ZANT_TEST_VAR");
    if (c.set) settings::set(c.key, c.set->c_str());
    EXPECT_EQ(value(c.envName, c.key), c.want);
  }
}

TEST_F(SettingsTest, FileIsReadOnceAndSetStaysInForce) {
  writeFile(iniPath, "[display]\nvsync = off\n");
  EXPECT_EQ(value(nullptr, "display.vsync"), "off");
  writeFile(iniPath, "[display]\nvsync = on\n");
  EXPECT_EQ(value(nullptr, "display.vsync"), "off") << "the file map is never read again";
  settings::set("display.vsync", "on");
  // Keeps the raw pointer, not a copy, so that the next set of the same key would be caught if it
  // overwrote the text already handed out.
  const char* first = settings::lookup(nullptr, "display.vsync");
  settings::set("display.vsync", "off");
  EXPECT_STREQ(first, "on") << "handed-out pointers stay valid";
  EXPECT_EQ(value(nullptr, "display.vsync"), "off");
}

TEST_F(SettingsTest, ReadingRules) {
  writeFile(iniPath,
            "top = level\n"
            "[ Display ]\n"
            "Aspect = Wide Value ; comment\n"
            "  filter=linear#a;b\n"
            "vsync = on ; x # y\n"
            "= nokey\n"
            "no equals here\n"
            "fov = 1\n"
            "fov = 2\n"
            "[]\n"
            "bare = yes\n");
  // Reads the file itself, not the cache behind lookup, which is why the second load below sees
  // the rewritten file with no reset between.
  settings::FileMap m = settings::loadFile();
  EXPECT_EQ(m["top"], "level");
  EXPECT_EQ(m["display.aspect"], "Wide Value");
  EXPECT_EQ(m["display.filter"], "linear");
  EXPECT_EQ(m["display.vsync"], "on");
  EXPECT_EQ(m["display.fov"], "2");
  // The empty header ends the display section, so this key is stored like one at the top of the
  // file.
  EXPECT_EQ(m["bare"], "yes");
  // Absent keys are checked with count because operator[] would insert them and spoil the size
  // check.
  EXPECT_EQ(m.count("display."), 0u);
  EXPECT_EQ(m.count("display.no equals here"), 0u);
  EXPECT_EQ(m.size(), 6u);

  // A line of 1,500 bytes is one line, whatever its length; what follows a
  // NUL byte is never read.
  std::string first = "p = " + std::string(1019, 'x');
  // The first piece is 4 + 1019 = 1,023 bytes and this one 5 + 472 = 477. A reader that took 1,023
  // bytes at a time would meet "q = 2" at the start of its second read and store it as a key.
  std::string second = "q = 2" + std::string(472, ' ');
  writeFile(iniPath, "[s]\n" + first + second + "\n" + bytes("r = 3\0s = 4\n"));
  m = settings::loadFile();
  EXPECT_EQ(m["s.p"], std::string(1019, 'x') + "q = 2");
  EXPECT_EQ(m.count("s.q"), 0u);
  EXPECT_EQ(m["s.r"], "3");
  EXPECT_EQ(m.count("s.s"), 0u);
  EXPECT_EQ(m.size(), 2u);
}

namespace {
// Splits at the newline alone, so carriage returns and NUL bytes stay in the lines. A closing
// newline adds no empty last line: "a" and "a\n" both give one line.
std::vector<std::string> rawLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}
}  // namespace

// The reader and the writer see one file: a change saved to a file of odd
// shape reads back as the value set, every other key reads as before, and
// every other line is kept byte for byte.
TEST_F(SettingsTest, ASavedChangeReadsBackAndLeavesTheOtherLinesAlone) {
  // The key and its x's fill 7 + 1016 = 1,023 bytes. A reader that cut the line there would take
  // the rest for a [game] header and file the vsync below it under game instead of display.
  const std::string longNote = "note = " + std::string(1016, 'x') + "  [game]" + std::string(69, ' ');
  ASSERT_EQ(longNote.size(), 1100u);
  struct Case {
    const char* name;
    std::string text;
    const char* key;
    // Counts from 0 in the saved file, as rawLines splits it.
    size_t changedLine;  // the line the change lands on
    std::string want;    // that line afterwards
    bool inserted;       // a new line rather than a changed one
  };
  const Case cases[] = {
      {"a key repeated in its section", "[display]\nvsync = off\nfilter = linear\nvsync = off ; the later\n",
       "display.vsync", 3, "vsync = on ; the later", false},
      {"a section header repeated",
       "[display]\nvsync = off\n[game]\nvoices = english\n[display]\nfilter = linear\nvsync = off\n",
       "display.vsync", 6, "vsync = on", false},
      {"a NUL byte after the key's value", bytes("[display]\nvsync = off\0 vsync = x\nfilter = lin\0ear\n"),
       "display.vsync", 1, bytes("vsync = on\0 vsync = x"), false},
      {"a NUL byte after a header", bytes("[display]\nvsync = off\n[game]\0 old\nvsync = off\n"),
       "game.vsync", 3, "vsync = on", false},
      {"a line of 1,100 bytes whose tail looks like a header", "[display]\n" + longNote + "\nvsync = off\n",
       "display.vsync", 2, "vsync = on", false},
      {"a key after a \"[]\" header", "top = 0\n[display]\nvsync = off\n[]\ntop = 1\n", "top", 4, "top = on", false},
      {"a key missing from a section that comes twice", "[display]\nfilter = linear\n\n[game]\n[display]\n",
       "display.vsync", 2, "vsync = on", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(iniPath, c.text);
    settings::testing::reset();
    const settings::FileMap before = settings::loadFile();
    settings::set(c.key, "on");
    ASSERT_TRUE(settings::save());
    // Drops the in-run value, so that the "on" checked next has to come from the file.
    settings::testing::reset();
    settings::FileMap after = settings::loadFile();
    EXPECT_EQ(after[c.key], "on");
    after.erase(c.key);
    settings::FileMap others = before;
    others.erase(c.key);
    EXPECT_EQ(after, others);

    const std::vector<std::string> oldLines = rawLines(c.text);
    // The key maps cannot show a lost comment, altered spacing, a cut NUL tail or a changed line
    // that a later one overrides, so the raw lines are compared as well.
    std::vector<std::string> newLines = rawLines(readFile(iniPath));
    ASSERT_EQ(newLines.size(), oldLines.size() + (c.inserted ? 1 : 0));
    // Has to be an ASSERT: the index is used on newLines straight after.
    ASSERT_LT(c.changedLine, newLines.size());
    EXPECT_EQ(newLines[c.changedLine], c.want);
    if (c.inserted) {
      newLines.erase(newLines.begin() + std::ptrdiff_t(c.changedLine));
      EXPECT_EQ(newLines, oldLines);
    } else {
      for (size_t i = 0; i < oldLines.size(); ++i) {
        if (i != c.changedLine) {
          EXPECT_EQ(newLines[i], oldLines[i]) << "line " << i;
        }
      }
    }
  }
}

// A key with an empty name on either side of its '.' is refused by set, and
// the merge leaves a text alone for it (a comment line first in a section
// once sent its comment search before the line's start).
TEST_F(SettingsTest, KeysWithAnEmptyNameAreRefused) {
  const std::string text = "[display]\n; first\nvsync = off\n";
  writeFile(iniPath, text);
  for (const char* key : {"display.", ".vsync", "."}) {
    SCOPED_TRACE(key);
    ::testing::internal::CaptureStderr();
    settings::set(key, "on");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("[settings] ") + key + " not changed"), std::string::npos) << err;
    EXPECT_EQ(settings::overrideValue(key), nullptr);
    ASSERT_TRUE(settings::save());
    EXPECT_EQ(readFile(iniPath), text);
    // Calls the merge directly, because set has already refused the key and save would not pass it
    // on. The merge has to turn it away by itself.
    EXPECT_EQ(settings::mergeChanges(text, {{key, "on"}}), text);
  }
}

// Words count in any mix of case, and other text goes by its number: "2.5" is on, "0.0" is off,
// and "abc", which has none, is off. "nan" is on, in line with NaN being unequal to zero.
TEST_F(SettingsTest, FlagValues) {
  const char* truthy[] = {"Yes", "TRUE", "on", "1", "2.5", "nan"};
  const char* falsy[] = {"0", "0.0", "off", "no", "abc", "false"};
  for (const char* v : truthy) {
    settings::set("t.flag", v);
    // The default passed is the opposite of the expected answer, so falling back to it would fail
    // the test.
    EXPECT_TRUE(settings::flag(nullptr, "t.flag", false)) << v;
  }
  for (const char* v : falsy) {
    settings::set("t.flag", v);
    EXPECT_FALSE(settings::flag(nullptr, "t.flag", true)) << v;
  }
  EXPECT_TRUE(settings::flag(nullptr, "t.unset", true));
  EXPECT_FALSE(settings::flag(nullptr, "t.unset", false));
}

// Read back, "a;b" and "a#b" would end at the comment sign, and a line break would split the entry
// in two. A refused value leaves the earlier one in force.
TEST_F(SettingsTest, RefusesValuesTheFileCannotKeep) {
  settings::set("game.voices", "english");
  ::testing::internal::CaptureStderr();
  for (const char* bad : {"a;b", "a#b", "line\nbreak", "cr\rhere"}) settings::set("game.voices", bad);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(value(nullptr, "game.voices"), "english");
  int lines = 0;
  // Four refusals must make four lines, so the message cannot echo the value's own line break,
  // which would add a fifth.
  for (char c : err) lines += c == '\n';
  EXPECT_EQ(lines, 4);
  EXPECT_NE(err.find("game.voices"), std::string::npos);
}

TEST_F(SettingsTest, SaveWritesChangedKeysThroughSibling) {
  writeFile(iniPath, "; mine\n[display]\nvsync = off   ; keep me\n");
  EXPECT_TRUE(settings::save()) << "nothing changed";
  EXPECT_EQ(readFile(iniPath), "; mine\n[display]\nvsync = off   ; keep me\n");

  settings::set("display.vsync", "on");
  settings::set("game.voices", "japanese");
  ASSERT_TRUE(settings::save());
  EXPECT_EQ(readFile(iniPath),
            "; mine\n[display]\nvsync = on   ; keep me\n\n[game]\nvoices = japanese\n");
  EXPECT_FALSE(std::filesystem::exists(iniPath + ".new"));

  // Saved keys are no longer pending: a save after an outside edit keeps it.
  writeFile(iniPath, "[display]\nvsync = off\n");
  ASSERT_TRUE(settings::save());
  EXPECT_EQ(readFile(iniPath), "[display]\nvsync = off\n");
}

TEST_F(SettingsTest, FailedSaveLeavesNoSiblingAndKeepsChangesPending) {
  // The settings path is a folder: the sibling opens but cannot replace it.
  std::filesystem::create_directory(iniPath);
  settings::set("audio.volume", "40");
  EXPECT_FALSE(settings::save());
  EXPECT_FALSE(std::filesystem::exists(iniPath + ".new"));
  EXPECT_EQ(value(nullptr, "audio.volume"), "40");

  // With the folder gone, the same change is saved without a second set: the failed save did not
  // mark it as written.
  std::filesystem::remove(iniPath);
  ASSERT_TRUE(settings::save());
  EXPECT_EQ(readFile(iniPath), "[audio]\nvolume = 40\n");
}

TEST_F(SettingsTest, SaveInUnwritableFolderFails) {
  std::string missing = dir.file("no/such/folder/settings.ini");
  setenv("ZANT_SETTINGS", missing.c_str(), 1);
  // The path may only change through a reset. Here the folder itself is missing, so the sibling
  // cannot even be created, unlike in the test above.
  settings::testing::reset();
  settings::set("audio.volume", "10");
  EXPECT_FALSE(settings::save());
  EXPECT_FALSE(std::filesystem::exists(missing + ".new"));
}

TEST_F(SettingsTest, PathIsFixedAtFirstUse) {
  EXPECT_EQ(std::string(settings::path()), iniPath);
  setenv("ZANT_SETTINGS", "/elsewhere.ini", 1);
  EXPECT_EQ(std::string(settings::path()), iniPath);
  unsetenv("ZANT_SETTINGS");
  settings::testing::reset();
  EXPECT_STREQ(settings::path(), "settings.ini");
}

// Byte-exact merge fixtures.
TEST(SettingsMerge, Fixtures) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<settings::Pair> pairs;
    std::string want;
  };
  // Only the value and the spacing around '=' are rewritten: "  VSync\t=off#c" becomes "  VSync =
  // on#c". A new section gets one blank line before it, unless the text is empty or already ends
  // in one. A key without a section goes above the first header, since below it the reader would
  // count it into that section.
  const Case cases[] = {
      {"CRLF, spaces and comment kept", "[display]\r\nvsync = off   ; comment\r\nfilter = linear\r\n",
       {{"display.vsync", "on"}}, "[display]\r\nvsync = on   ; comment\r\nfilter = linear\r\n"},
      {"indentation and key spelling kept", "[Display]\n  VSync\t=off#c\n", {{"display.vsync", "on"}},
       "[Display]\n  VSync = on#c\n"},
      {"comment right after '='", "[d]\nk =; c\n", {{"d.k", "v"}}, "[d]\nk = v; c\n"},
      {"missing section appended after blank", "[display]\nvsync = off", {{"game.voices", "japanese"}},
       "[display]\nvsync = off\n\n[game]\nvoices = japanese\n"},
      {"missing section after blank line", "[display]\nvsync = off\n\n", {{"game.voices", "japanese"}},
       "[display]\nvsync = off\n\n[game]\nvoices = japanese\n"},
      {"key inserted before trailing blanks", "[a]\nx = 1\n\n\n[b]\ny = 2\n", {{"a.z", "3"}},
       "[a]\nx = 1\nz = 3\n\n\n[b]\ny = 2\n"},
      {"key into empty section", "[a]\n\n[b]\n", {{"a.z", "3"}}, "[a]\nz = 3\n\n[b]\n"},
      {"no final newline", "[a]\nx = 1", {{"a.x", "2"}}, "[a]\nx = 2\n"},
      {"empty text", "", {{"a.x", "2"}}, "[a]\nx = 2\n"},
      {"key without section", "; head\n[a]\nx = 1\n", {{"top", "v"}}, "; head\ntop = v\n[a]\nx = 1\n"},
      {"the later of two sections with the same name, as the reader takes it", "[a]\nx = 1\n[a]\nx = 5\n",
       {{"a.x", "2"}}, "[a]\nx = 1\n[a]\nx = 2\n"},
      {"a missing key into the first of two sections with the same name", "[a]\nx = 1\n[a]\nx = 5\n",
       {{"a.y", "2"}}, "[a]\nx = 1\ny = 2\n[a]\nx = 5\n"},
      {"a comment after a NUL byte kept", bytes("[a]\nx = 1 \0 old\n"), {{"a.x", "2"}},
       bytes("[a]\nx = 2 \0 old\n")},
      {"commented-out key not matched", "[a]\n; x = 1\n", {{"a.x", "2"}}, "[a]\n; x = 1\nx = 2\n"},
      {"pairs applied in order", "[a]\n", {{"a.x", "1"}, {"a.y", "2"}, {"a.x", "3"}}, "[a]\nx = 3\ny = 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settings::mergeChanges(c.text, c.pairs), c.want);
  }
}

TEST(SettingsParseLine, Cases) {
  auto p = settings::parseLine("  [ Game ] ; x");
  EXPECT_TRUE(p.isSection);
  EXPECT_EQ(p.section, "game");
  p = settings::parseLine(" Skip_Intro = on # c");
  EXPECT_FALSE(p.isSection);
  EXPECT_EQ(p.key, "skip_intro");
  // A header behind a comment sign must not open a section, or the keys after it would be filed
  // wrongly.
  p = settings::parseLine("; [a]");
  EXPECT_FALSE(p.isSection);
  EXPECT_EQ(p.key, "");
  p = settings::parseLine("[");
  EXPECT_FALSE(p.isSection);
}

TEST(SettingsStrings, TrimAndLower) {
  EXPECT_EQ(trimWhitespace(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimWhitespace(" \t\n "), "");
  // The byte above the ASCII range passes through unchanged, so multi-byte UTF-8 text is not
  // damaged.
  EXPECT_EQ(lowercaseAscii("AbC-\xC9"), "abc-\xC9");
}

TEST(SettingsTemplateDefaults, ReadFromTheDefaultText) {
  settings::loadTemplateDefaults(
      "; top comment = not a key\r\n"
      "orphan = 1\r\n"
      "[Display]\r\n"
      "  Aspect = 16:9   ; shape\r\n"
      "fov=100#percent\r\n"
      "[launcher]\n"
      "language =\n"
      "show = on\n"
      "[ cheats ]\n"
      "infinite_health = off");
  struct Case {
    const char* key;
    const char* value;
  };
  // An empty default, a missing key and a null key all give "", so a caller cannot tell them apart
  // by the result.
  const Case cases[] = {
      {"display.aspect", "16:9"}, {"display.fov", "100"},          {"launcher.language", ""},
      {"launcher.show", "on"},    {"cheats.infinite_health", "off"}, {"orphan", "1"},
      {"display.missing", ""},    {"top comment", ""},             {nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(settings::templateDefault(c.key), c.value) << (c.key ? c.key : "(null)");

  // A later text replaces the earlier one whole.
  settings::loadTemplateDefaults("[launcher]\nshow = off\n");
  EXPECT_EQ(settings::templateDefault("launcher.show"), "off");
  EXPECT_EQ(settings::templateDefault("display.aspect"), "");
}

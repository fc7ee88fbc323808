/*
 * Checks how achievement lists and unlock files are found, read and written, with real files in
 * temporary folders and the environment set for one scope at a time. The list tests share one JSON
 * text that mixes good entries with malformed ones. The unlock file tests go from reading records,
 * through merging them into a list, to the exact bytes written and what stays on disk when a write
 * fails. Messages on stderr are captured and compared whole, so their wording is part of what is
 * tested.
 */
#include "gamemodule/achievement_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zant::achievements {
namespace {

namespace fs = std::filesystem;

using zant::test::ScopedEnv;

// Of the twelve entries five are kept, in this order: 100, 7, 4294967295, 102 and 103. The second
// 100, the empty trigger, the negative, textual and infinite ids and the bare string are dropped.
// 4294967296 is one more than 32 bits hold and goes too, while 7.5 is cut to 7. The 5 among the
// groups is passed over.
const char* const kList = R"JSON({"game": "Skorvanhel 2 (USA, SLUS-99917)", "console": "ps2",
 "groups": [{"id": "story", "title": "Story"}, 5, {"id": "weapons", "title": "Weapons"}],
 "achievements": [
  {"id": 100, "title": "First", "description": "d1", "group": "story", "trigger": "0xH10=1", "points": 5, "kind": "verse"},
  {"id": 100, "title": "Again", "trigger": "0xH10=2"},
  {"id": 101, "title": "No rule", "trigger": ""},
  {"id": -1, "title": "Negative", "trigger": "0xH10=1"},
  {"id": "7", "title": "Text id", "trigger": "0xH10=1"},
  {"id": 7.5, "title": "Seven", "trigger": "0xH10=1", "points": 1e400, "group": "secret"},
  {"id": 1e400, "title": "Huge", "trigger": "0xH10=1"},
  {"id": 4294967296, "title": "Wide", "trigger": "0xH10=1"},
  {"id": 4294967295, "title": "Widest", "trigger": "0xH10=1", "points": -1e400},
  {"id": 102, "title": "Off", "trigger": "0xH10=1", "enabled": false, "reason": "untested", "points": 10},
  {"id": 103, "title": "Number off", "trigger": "0xH10=1", "enabled": 0, "points": 25},
  "not an entry"
 ]})JSON";

TEST(AchievementList, EntriesAreReadAndBadOnesSkipped) {
  // The variable turns disabled entries on, so a value from outside would break the check of entry
  // 102 below.
  ScopedEnv all("ZANT_ACHIEVEMENTS_ALL", nullptr);
  AchievementList list;
  std::string error;
  ASSERT_TRUE(parseList(kList, list, &error)) << error;
  EXPECT_EQ(list.game, "Skorvanhel 2 (USA, SLUS-99917)");
  std::vector<uint32_t> ids;
  for (const AchievementDef& def : list.entries) ids.push_back(def.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{100, 7, 4294967295u, 102, 103}));
  EXPECT_EQ(list.entries[0].title, "First");  // the first of id 100 stays
  EXPECT_EQ(list.entries[0].description, "d1");
  EXPECT_EQ(list.entries[1].title, "Seven");
  // 1e400 is beyond a double's range; the points are held at the ends of int32_t instead of being
  // converted out of range.
  EXPECT_EQ(list.entries[1].points, INT32_MAX);
  EXPECT_EQ(list.entries[2].points, INT32_MIN);
  EXPECT_FALSE(list.entries[3].enabled);
  EXPECT_EQ(list.entries[3].reason, "untested");
  // Entry 103 has "enabled": 0. A number is not the JSON value false, so it does not switch the
  // entry off.
  EXPECT_TRUE(list.entries[4].enabled);
  ASSERT_EQ(list.groups.size(), 3u);
  // No declared group is called "secret". Entry 7 names it, so it is added after the two declared
  // ones, with its id as its title.
  EXPECT_EQ(list.groups[2].id, "secret");
  EXPECT_EQ(list.groups[2].title, "secret");
  const AchievementTally t = tally(list);
  // Five entries were kept, and the disabled 102 is not counted as listed.
  EXPECT_EQ(t.listed, 4);
  EXPECT_EQ(t.unlocked, 0);
}

TEST(AchievementList, EveryEntryEnabledOnlyByANonZeroNumber) {
  // The text must read as a number other than zero, so "yes" leaves the disabled entry off.
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"2.5", true}, {"yes", false}, {"0", false}, {"", false}};
  for (const auto& [value, on] : cases) {
    ScopedEnv all("ZANT_ACHIEVEMENTS_ALL", value);
    AchievementList list;
    ASSERT_TRUE(parseList(kList, list));
    // Index 3 is entry 102, the one the list itself disables.
    EXPECT_EQ(list.entries[3].enabled, on) << value;
  }
}

TEST(AchievementList, TextsWithoutAListFail) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "the text ends early at byte 0"},
      {"[]", "no \"achievements\" in it"},
      {R"({"achievements": {}})", "no \"achievements\" in it"},
      {R"({"achievements": [], "achievements": 1})", ""},
  };
  for (const auto& [text, message] : cases) {
    AchievementList list;
    // A value from an earlier parse, to show that parseList empties the list even when it fails.
    list.game = "stale";
    std::string error;
    // An empty message stands for success. The last text names "achievements" twice and is
    // accepted, so the first value, the array, counts and not the 1 after it.
    EXPECT_EQ(parseList(text, list, &error), *message == '\0') << text;
    EXPECT_EQ(error, message) << text;
    EXPECT_EQ(list.game, "");
  }
}

TEST(AchievementList, ListTextFromTheVariableOrBuiltIn) {
  zant::test::TempDir dir;
  zant::test::writeFile(dir.file("list.json"), "from file");
  {
    ScopedEnv list("ZANT_ACHIEVEMENT_LIST", dir.file("list.json").c_str());
    EXPECT_EQ(listText("built in"), "from file");
  }
  {
    ScopedEnv list("ZANT_ACHIEVEMENT_LIST", dir.file("none.json").c_str());
    testing::internal::CaptureStderr();
    // A path that was asked for but cannot be read gives no list at all; falling back to the
    // built-in one would hide the mistake behind the wrong list.
    EXPECT_EQ(listText("built in"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[achievements] ZANT_ACHIEVEMENT_LIST: " + dir.file("none.json") + " cannot be read\n");
  }
  // Set but empty counts as not set.
  ScopedEnv list("ZANT_ACHIEVEMENT_LIST", "");
  EXPECT_EQ(listText("built in"), "built in");
  EXPECT_EQ(listText(nullptr), "");
}

// The file variable wins when it is not empty. Otherwise the unlock file goes into the folder of
// the settings file, or the working folder when there is none. An empty result means that unlocks
// are not kept: it comes from a settings file whose name without folder and extension is "nul" or
// "null" in either case. "/a/NuLl.ini" matches, "/a/nullish.ini" does not.
TEST(UnlockFilePath, FromTheVariablesAndTheSettingsPath) {
  struct Case {
    const char* file;
    const char* settings;
    const char* path;
  };
  const Case cases[] = {
      {"/x/mine.json", "/a/settings.ini", "/x/mine.json"},
      {"", nullptr, "achievements.json"},
      {nullptr, "", "achievements.json"},
      {nullptr, "/a/b/settings.ini", "/a/b/achievements.json"},
      {nullptr, "settings.ini", "achievements.json"},
      {nullptr, "NUL", ""},
      {nullptr, "nul", ""},
      {nullptr, "/dev/null", ""},
      {nullptr, "/a/NuLl.ini", ""},
      {nullptr, "/a/null.ini", ""},
      {nullptr, "/a/nullish.ini", "/a/achievements.json"},
  };
  for (const Case& c : cases) {
    ScopedEnv file("ZANT_ACHIEVEMENTS_FILE", c.file);
    ScopedEnv settings("ZANT_SETTINGS", c.settings);
    EXPECT_EQ(unlockFilePath(), c.path) << (c.settings ? c.settings : "(unset)");
  }
}

TEST(UnlockFile, RecordsReadFirstOfAnIdAndSafeNumbers) {
  zant::test::TempDir dir;
  // The text starts with a UTF-8 byte order mark, which the reader has to skip before the first
  // brace.
  zant::test::writeFile(dir.file("a.json"), "\xEF\xBB\xBF" R"({"unlocked": [
    {"id": 5, "title": "Five", "points": 10, "when": 1700000000, "casual": true},
    {"id": 5, "title": "Again"},
    {"id": 6, "title": "Six", "points": 1e400, "when": -1e400, "casual": "cheats"},
    {"id": 7, "title": "Seven", "casual": false, "when": 1e400},
    {"id": 1e400}, {"id": -2}, {"id": "8"}, 9
  ]})");
  std::vector<UnlockRecord> records;
  UnlockFileRead found;
  ASSERT_TRUE(readUnlockFile(dir.file("a.json"), records, &found));
  EXPECT_FALSE(found.unreadable);
  // Ids 5, 6 and 7 are left. The second 5, the infinite, negative and textual ids and the bare 9
  // are dropped without failing the read.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].title, "Five");
  // "casual" may be a boolean or a reason: true becomes "yes", a text is kept as it is, and false
  // becomes the empty string of a real unlock.
  EXPECT_EQ(records[0].casual, "yes");
  EXPECT_EQ(records[0].when, 1700000000);
  EXPECT_EQ(records[1].points, INT32_MAX);
  EXPECT_EQ(records[1].when, INT64_MIN);
  EXPECT_EQ(records[1].casual, "cheats");
  EXPECT_EQ(records[2].casual, "");
  EXPECT_EQ(records[2].when, INT64_MAX);

  // The second half merges the same file into a list. Entry 99 starts as unlocked but has no
  // record, so readUnlocks must clear it; records 6 and 7 have no entry and add nothing to the
  // tally.
  AchievementList list;
  list.entries.resize(2);
  list.entries[0].id = 5;
  list.entries[0].points = 10;
  list.entries[1].id = 99;
  list.entries[1].unlocked = true;
  EXPECT_TRUE(readUnlocks(dir.file("a.json"), list));
  EXPECT_TRUE(list.entries[0].unlocked);
  EXPECT_EQ(list.entries[0].casual, "yes");
  EXPECT_FALSE(list.entries[1].unlocked);
  const AchievementTally t = tally(list);
  EXPECT_EQ(t.unlocked, 1);
  EXPECT_EQ(t.casual, 1);
  EXPECT_EQ(t.pointsUnlocked, 10);
}

// Two kinds of failure are kept apart. Unreadable means the file opened but its content is not an
// unlock file; unopenable means something is at the path but cannot be read at all. A missing file
// is neither.
TEST(UnlockFile, WhatIsNotAnUnlockFileIsTold) {
  zant::test::TempDir dir;
  const std::pair<const char*, const char*> unreadable[] = {
      {"empty", ""}, {"array", "[]"}, {"none", R"({"other": []})"}, {"object", R"({"unlocked": {}})"}, {"cut", "{\"unlocked\": ["}};
  for (const auto& [name, text] : unreadable) {
    zant::test::writeFile(dir.file(name), text);
    std::vector<UnlockRecord> records;
    UnlockFileRead found;
    EXPECT_FALSE(readUnlockFile(dir.file(name), records, &found)) << name;
    EXPECT_TRUE(found.unreadable) << name;
    EXPECT_FALSE(found.unopenable) << name;
  }
  // Missing: no unlocks yet, nothing said. A folder at the path: there, but unreadable through.
  fs::create_directory(dir.file("folder"));
  // The empty path is treated like a missing file.
  const std::pair<std::string, bool> others[] = {{dir.file("missing"), false}, {dir.file("folder"), true}, {"", false}};
  for (const auto& [path, unopenable] : others) {
    std::vector<UnlockRecord> records;
    UnlockFileRead found;
    EXPECT_FALSE(readUnlockFile(path, records, &found)) << path;
    EXPECT_FALSE(found.unreadable) << path;
    EXPECT_EQ(found.unopenable, unopenable) << path;
  }
  // Root may read a file whatever its mode, so the locked file proves something for other users
  // only.
  if (::geteuid() != 0) {
    zant::test::writeFile(dir.file("locked"), R"({"unlocked": []})");
    ::chmod(dir.file("locked").c_str(), 0);
    std::vector<UnlockRecord> records;
    UnlockFileRead found;
    EXPECT_FALSE(readUnlockFile(dir.file("locked"), records, &found));
    EXPECT_TRUE(found.unopenable);
  }
}

TEST(UnlockFile, GoldenTextAndItsReadBack) {
  // The dates are written in local time, so the zone is fixed here, and tzset makes the C library
  // take it up.
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const std::vector<UnlockRecord> records = {
      {100, "First \"one\"", 5, 1767225600, ""},
      {4000, "Not in the list", -3, 0, ""},
      {101, "Tab\there", 10, 1767229262, "cheats"},
  };
  // 1767229262 is 3662 seconds after 2026-01-01 00:00 and gives 01:01, with the seconds dropped. A
  // time of 0 gives an empty date, and "casual" is left out when it is empty. The tab has to
  // appear as an escape.
  const std::string expected =
      "{\n"
      " \"what\": \"Achievements unlocked in Game X. Keep this file to keep them; \\\"date\\\" is only for reading.\",\n"
      " \"unlocked\": [\n"
      "  {\"id\": 100, \"title\": \"First \\\"one\\\"\", \"points\": 5, \"when\": 1767225600, \"date\": \"2026-01-01 00:00\"},\n"
      "  {\"id\": 4000, \"title\": \"Not in the list\", \"points\": -3, \"when\": 0, \"date\": \"\"},\n"
      "  {\"id\": 101, \"title\": \"Tab\\u0009here\", \"points\": 10, \"when\": 1767229262, \"date\": \"2026-01-01 01:01\", "
      "\"casual\": \"cheats\"}\n"
      " ]\n"
      "}\n";
  zant::test::TempDir dir;
  const std::string path = dir.file("achievements.json");
  ASSERT_TRUE(writeUnlockFile(path, "Game X", records));
  EXPECT_EQ(zant::test::readFile(path), expected);
  // The text is written to a ".new" sibling that then takes the target's name, so after a success
  // no sibling may be left.
  EXPECT_FALSE(fs::exists(path + ".new"));
  std::vector<UnlockRecord> back;
  ASSERT_TRUE(readUnlockFile(path, back));
  ASSERT_EQ(back.size(), 3u);
  // The date is not compared, as a record holds the time in "when" alone.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].id, records[i].id);
    EXPECT_EQ(back[i].title, records[i].title);
    EXPECT_EQ(back[i].points, records[i].points);
    EXPECT_EQ(back[i].when, records[i].when);
    EXPECT_EQ(back[i].casual, records[i].casual);
  }
  // With no records the array is still written, so that the file reads back as an unlock file and
  // not as an unreadable one.
  EXPECT_EQ(unlockFileText("G", {}), "{\n \"what\": \"Achievements unlocked in G. Keep this file to keep them; "
                                     "\\\"date\\\" is only for reading.\",\n \"unlocked\": [\n ]\n}\n");
}

TEST(UnlockFile, AFailedWriteKeepsTheOldFileAndLeavesNoSibling) {
  zant::test::TempDir dir;
  const std::string folder = dir.file("saves");
  fs::create_directory(folder);
  const std::string path = folder + "/achievements.json";
  ASSERT_TRUE(writeUnlockFile(path, "G", {{1, "One", 5, 0, ""}}));
  const std::string old = zant::test::readFile(path);
  // The folder's place taken by a file: nothing can be written inside it.
  const std::string moved = dir.file("moved");
  fs::rename(folder, moved);
  zant::test::writeFile(folder, "a file");
  EXPECT_FALSE(writeUnlockFile(path, "G", {{1, "One", 5, 0, ""}, {2, "Two", 5, 0, ""}}));
  // The old file moved along with its folder and has to be byte for byte the same.
  EXPECT_EQ(zant::test::readFile(moved + "/achievements.json"), old);
  EXPECT_FALSE(fs::exists(moved + "/achievements.json.new"));
  // The target a folder: the rename fails, the sibling goes.
  const std::string blocked = dir.file("blocked");
  fs::create_directory(blocked);
  zant::test::writeFile(blocked + "/inside", "x");
  EXPECT_FALSE(writeUnlockFile(blocked, "G", {}));
  EXPECT_FALSE(fs::exists(blocked + ".new"));
}

// The second round finds the ".unreadable" copy of the first already there and must replace it, or
// the path would stay occupied.
TEST(UnlockFile, UnreadableSetAsideReplacingAnOlderCopy) {
  zant::test::TempDir dir;
  const std::string path = dir.file("achievements.json");
  for (const char* text : {"", "not json"}) {
    zant::test::writeFile(path, text);
    testing::internal::CaptureStderr();
    setUnreadableAside(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[achievements] " + path +
                                                          " is not an unlock file as this writes one: kept as " + path +
                                                          ".unreadable\n");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(zant::test::readFile(path + ".unreadable"), text);
  }
}

}  // namespace
}  // namespace zant::achievements

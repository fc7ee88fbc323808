/*
 * Drives the achievement state frame by frame over a plain array used as guest memory, and checks
 * what it logs, saves and shows. A rule fires when it becomes true after having been false, so
 * most tests run one frame with the bytes at 0, set some, and run another. The Evaluation tests
 * cover rules, save loads, casual unlocks, previews and the unlock file; the Popups tests cover
 * the timing of the notes. Time comes from two places: rules and log lines count vertical blanks,
 * while pop-ups follow a clock that the tests move by hand.
 */
#include "gamemodule/achievements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "gamemodule/json.h"
#include "shell/menu.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zant::achievements {
namespace {

namespace fs = std::filesystem;
using zant::test::ScopedEnv;

// It is a global because the clock is handed over as the address of a plain function, which can
// carry no state of its own.
uint64_t g_now = 0;  // the pop-up clock's nanoseconds in these tests
uint64_t fakeNow() { return g_now; }

// Rule n reads the byte at 0x1000 + n (8-bit), n = 1..; rules of our own in
// rcheevos's syntax, plus the 16- and 32-bit forms where asked.
std::string listOf(const std::vector<std::pair<uint32_t, std::string>>& rules) {
  // Each entry has the title "T" and the description "D" followed by its id, and is worth 5
  // points, so four rules make 20.
  std::string text = R"({"game": "Test game", "achievements": [)";
  bool first = true;
  for (const auto& [id, trigger] : rules) {
    text += first ? "" : ",";
    first = false;
    text += "{\"id\": " + std::to_string(id) + ", \"title\": \"T" + std::to_string(id) + "\", \"description\": \"D" +
            std::to_string(id) + "\", \"points\": 5, \"trigger\": " + json::quote(trigger) + "}";
  }
  return text + "]}";
}

std::string byteRule(uint32_t n) {
  char text[32];
  // byteRule(1) gives "0xH001001=1": the 8-bit value at 0x1001 equals 1.
  std::snprintf(text, sizeof text, "0xH%06x=1", 0x1000 + n);
  return text;
}

class Evaluation : public testing::Test {
 protected:
  // Members are initialised in the order they are declared, so dir_ already exists when file_
  // takes its path.
  Evaluation()
      : ram_(kRdramSize, 0),
        file_("ZANT_ACHIEVEMENTS_FILE", dir_.file("achievements.json").c_str()),
        list_("ZANT_ACHIEVEMENT_LIST", nullptr),
        preview_("ZANT_ACHIEVEMENT_PREVIEW", nullptr),
        all_("ZANT_ACHIEVEMENTS_ALL", nullptr) {}

  // A fresh state over the rules; its log lines in `log`.
  std::unique_ptr<AchievementState> begin(const std::string& list) {
    auto s = std::make_unique<AchievementState>();
    // Set directly, so that the tests do not depend on the stored setting.
    s->popupsSetting = 1;
    s->setClock(&fakeNow);
    testing::internal::CaptureStderr();
    started_ = s->start(list.c_str());
    log = testing::internal::GetCapturedStderr();
    return s;
  }

  // One vertical blank; returns its log lines.
  std::string frame(AchievementState& s) {
    testing::internal::CaptureStderr();
    // The count rises before the call, so the first frame is vertical blank 1. The log divides it
    // by 59.94: blank 2 is t=0.03s.
    s.onVerticalBlank(ram_.data(), ++count_, nullptr);
    return testing::internal::GetCapturedStderr();
  }

  void set(uint32_t n, uint8_t value) { ram_[0x1000 + n] = value; }

  // The titles of the pop-ups waiting, drawn through to the end.
  std::vector<std::string> drain(AchievementState& s, std::vector<bool>* casual = nullptr) {
    std::vector<std::string> titles;
    // The bound keeps a pop-up that never ends from hanging the test.
    for (int call = 0; call < 2000 && s.popupPending(); ++call) {
      AchievementPopup popup;
      // A slide of exactly 0 occurs at age 0, the first time a pop-up is drawn, so each title is
      // taken once.
      if (s.currentPopup(popup) && popup.slide == 0.0f) {
        titles.push_back(popup.title);
        if (casual) casual->push_back(popup.casual);
      }
      // A quarter second is the longest step a pop-up accepts from the clock; a larger one would
      // be cut down to it.
      g_now += 250'000'000;
    }
    return titles;
  }

  std::vector<UnlockRecord> fileRecords() {
    std::vector<UnlockRecord> records;
    readUnlockFile(dir_.file("achievements.json"), records);
    return records;
  }

  zant::test::TempDir dir_;
  std::vector<uint8_t> ram_;
  ScopedEnv file_, list_, preview_, all_;
  uint64_t count_ = 0;
  bool started_ = false;
  std::string log;
};

size_t countOf(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Three rules in one vertical blank are still taken for play; the next test shows that four are
// not.
TEST_F(Evaluation, ThreeRulesFiringTogetherUnlock) {
  auto s = begin(listOf({{1, byteRule(1)}, {2, byteRule(2)}, {3, byteRule(3)}, {4, byteRule(4)}}));
  ASSERT_TRUE(started_) << log;
  EXPECT_NE(log.find("[achievements] Test game: 4 rules checked, 0 of 4 entries unlocked before (0 of 20 points), 4 "
                     "listed; unlocks in " + dir_.file("achievements.json") + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(frame(*s), "");  // false once: the rules may fire from here
  for (uint32_t n = 1; n <= 3; ++n) set(n, 1);
  const std::string lines = frame(*s);
  EXPECT_EQ(countOf(lines, "[achievements] t=0.03s unlocked "), 3u) << lines;
  EXPECT_NE(lines.find("unlocked 2 \"T2\" (5 points)\n"), std::string::npos) << lines;
  // Pop-ups and records in the order rcheevos told the rules.
  std::vector<std::string> told;
  // "unlocked " is nine characters long and the ids here have one digit, so a single character
  // after it is the id.
  for (size_t at = lines.find("unlocked "); at != std::string::npos; at = lines.find("unlocked ", at + 1))
    told.push_back("T" + lines.substr(at + 9, 1));
  EXPECT_EQ(drain(*s), told);
  const auto records = fileRecords();
  ASSERT_EQ(records.size(), 3u);
  // The file keeps the order of unlocking and not that of the list.
  EXPECT_EQ("T" + std::to_string(records[2].id), told[2]);
  EXPECT_TRUE(s->list().entries[0].unlocked);
  EXPECT_FALSE(s->list().entries[3].unlocked);
  // Unlocked rules are gone: true again, nothing more.
  for (uint32_t n = 1; n <= 3; ++n) set(n, 0);
  frame(*s);
  // Even after being false again an unlocked rule does not fire, since it is no longer checked.
  for (uint32_t n = 1; n <= 3; ++n) set(n, 1);
  EXPECT_EQ(frame(*s), "");
}

TEST_F(Evaluation, FourRulesFiringTogetherAreASaveLoaded) {
  auto s = begin(listOf({{1, byteRule(1)}, {2, byteRule(2)}, {3, byteRule(3)}, {4, byteRule(4)}}));
  frame(*s);
  for (uint32_t n = 1; n <= 4; ++n) set(n, 1);
  // So many rules at once are more likely the state of a loaded game than something the player
  // just did. All four are dropped, not just the fourth.
  EXPECT_EQ(frame(*s), "[achievements] t=0.03s 4 rules fired in one vertical blank: taken for a save loaded, nothing "
                       "is unlocked and the rules start over\n");
  EXPECT_FALSE(s->popupPending());
  // The file is first written on an unlock, so its absence shows that nothing was saved either.
  EXPECT_FALSE(fs::exists(dir_.file("achievements.json")));
  // Every rule starts over: still true, none fires until it was false once.
  EXPECT_EQ(frame(*s), "");
  set(2, 0);
  EXPECT_EQ(frame(*s), "");
  set(2, 1);
  const std::string lines = frame(*s);
  // Rules 1, 3 and 4 have stayed true since the restart and remain silent; rule 2 alone went false
  // and true again.
  EXPECT_EQ(countOf(lines, "unlocked "), 1u) << lines;
  EXPECT_NE(lines.find("unlocked 2 "), std::string::npos) << lines;
}

TEST_F(Evaluation, ASaveLoadIsNotPlay) {
  auto s = begin(listOf({{1, byteRule(1)}, {2, byteRule(2)}}));
  frame(*s);
  // During the load no rule is looked at.
  s->beginSaveLoad();
  set(1, 1);
  EXPECT_EQ(frame(*s), "");
  testing::internal::CaptureStderr();
  s->endSaveLoad(true);
  // The time is that of blank 2: blanks are counted during a load, although no rule is evaluated.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[achievements] t=0.03s a save was loaded: the rules start over\n");
  EXPECT_EQ(frame(*s), "");  // restarted: true, but not false since
  set(1, 0);
  frame(*s);
  set(1, 1);
  EXPECT_NE(frame(*s).find("unlocked 1 "), std::string::npos);
  // A load that loaded nothing restarts nothing: what turned true fires at once.
  s->beginSaveLoad();
  set(2, 1);
  frame(*s);
  testing::internal::CaptureStderr();
  s->endSaveLoad(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Rule 2 kept its state across the load. It had been false before, so being true now is enough
  // to fire.
  EXPECT_NE(frame(*s).find("unlocked 2 "), std::string::npos);
}

TEST_F(Evaluation, CasualUnlocksAndTheirRealOnesLater) {
  const std::string list = listOf({{1, byteRule(1)}, {2, byteRule(2)}});
  {
    auto s = begin(list);
    testing::internal::CaptureStderr();
    s->setCasual("test");
    s->setCasual("cheats");  // the first reason stays
    // One line for two calls: the second reason is neither printed nor used in the unlocks that
    // follow.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[achievements] unlocks are casual ones from here on: test\n");
    frame(*s);
    set(1, 1);
    EXPECT_NE(frame(*s).find("unlocked 1 \"T1\" (5 points), casual: test\n"), std::string::npos);
    std::vector<bool> casual;
    EXPECT_EQ(drain(*s, &casual), std::vector<std::string>{"T1"});
    EXPECT_EQ(casual, std::vector<bool>{true});
    // Still casual: the rule stays active, and firing again after a restart changes nothing.
    s->beginSaveLoad();
    s->endSaveLoad(true);
    set(1, 0);
    frame(*s);
    set(1, 1);
    // The unlock is already held as a casual one, so firing again while casual prints nothing and
    // queues no pop-up.
    EXPECT_EQ(frame(*s), "");
    EXPECT_FALSE(s->popupPending());
  }
  ASSERT_EQ(fileRecords().size(), 1u);
  EXPECT_EQ(fileRecords()[0].casual, "test");
  set(1, 0);
  {
    // The next run, not casual: the rule is live again and earns the real one.
    auto s = begin(list);
    // A casual unlock counts in the tally, yet its rule is still checked: both rules are active
    // with one entry unlocked.
    EXPECT_NE(log.find("2 rules checked, 1 of 2 entries unlocked before (5 of 10 points)"), std::string::npos) << log;
    frame(*s);
    set(1, 1);
    EXPECT_NE(frame(*s).find("unlocked 1 \"T1\" (5 points), had as a casual one before\n"), std::string::npos);
    // The real unlock replaces the casual record instead of adding a second one for the same id.
    ASSERT_EQ(fileRecords().size(), 1u);
    EXPECT_EQ(fileRecords()[0].casual, "");
  }
  {
    // Unlocked for real in every entry but one, which is left to check.
    auto s = begin(list);
    // Entry 1 now has a real unlock and its rule is no longer loaded; rule 2 is the one left.
    EXPECT_NE(log.find("1 rules checked"), std::string::npos) << log;
  }
}

TEST_F(Evaluation, RulesOverMemoryTheConsoleDoesNotHaveAreLeftOut) {
  // Byte 4 of the scratchpad is 7. Rules see the scratchpad right after the 32 MiB of main memory,
  // so this byte is at 0x2000004.
  const uint8_t scratch[kScratchpadSize] = {0, 0, 0, 0, 7};
  // Rule 1 reads the first byte after the 16 KiB scratchpad. Rule 2 reads 32 bits from the last
  // byte of main memory, so it runs over the end. Rules 7 and 8 reach that last byte without
  // passing it.
  auto s = begin(listOf({{1, "0xH2004000=1"},
                         {2, "0xX1ffffff=1"},
                         {3, "0xH2000004=7"},
                         {4, "0x 001ffe=513"},
                         {5, "0xX001ff8=16909060"},
                         {6, "not a rule"},
                         {7, "0xH1ffffff=9"},
                         {8, "0x 1fffffe=2305"}}));
  EXPECT_NE(log.find("[achievements] the rule of 6 \"T6\" does not parse ("), std::string::npos) << log;
  // Only the rule that does not parse is missing from the count. Bad addresses come to light when
  // the rules are first evaluated, in the frame below.
  EXPECT_NE(log.find("7 rules checked"), std::string::npos) << log;
  testing::internal::CaptureStderr();
  s->onVerticalBlank(ram_.data(), ++count_, nullptr);  // no scratchpad this frame: rule 3 cannot read
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("[achievements] the rule of 1 reads memory the console does not have: it is left out\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("the rule of 2 reads memory"), std::string::npos) << lines;
  // Values are read in the console's byte order.
  ram_[0x1ffe] = 0x01;
  // The low byte comes first: 01 02 is 0x0201, or 513, and 04 03 02 01 is 0x01020304, or 16909060.
  ram_[0x1fff] = 0x02;
  ram_[0x1ff8] = 0x04;
  ram_[0x1ff9] = 0x03;
  ram_[0x1ffa] = 0x02;
  ram_[0x1ffb] = 0x01;
  testing::internal::CaptureStderr();
  s->onVerticalBlank(ram_.data(), ++count_, scratch);
  const std::string fired = testing::internal::GetCapturedStderr();
  EXPECT_NE(fired.find("unlocked 4 "), std::string::npos) << fired;
  EXPECT_NE(fired.find("unlocked 5 "), std::string::npos) << fired;
  // The last bytes of main memory, read on their own.
  ram_[0x1fffffe] = 0x01;
  // Together with the byte before it this is 0x0901, or 2305, for rule 8, while rule 7 reads the 9
  // alone.
  ram_[0x1ffffff] = 0x09;
  testing::internal::CaptureStderr();
  s->onVerticalBlank(ram_.data(), ++count_, scratch);
  const std::string atTheEnd = testing::internal::GetCapturedStderr();
  EXPECT_NE(atTheEnd.find("unlocked 7 "), std::string::npos) << atTheEnd;
  EXPECT_NE(atTheEnd.find("unlocked 8 "), std::string::npos) << atTheEnd;
  // A limit that is one byte too strict would leave these rules out and say so here.
  EXPECT_EQ(atTheEnd.find("reads memory"), std::string::npos) << atTheEnd;
}

TEST_F(Evaluation, ReadMemoryCopiesOnlyWhatTheConsoleHas) {
  AchievementState s;
  uint8_t out[4] = {9, 9, 9, 9};
  // Before the first vertical blank there is no memory to read from; the result is 0 bytes and the
  // buffer stays untouched.
  EXPECT_EQ(s.readMemory(0, out, 4), 0u);  // no bases yet
  EXPECT_EQ(out[0], 9);
}

TEST_F(Evaluation, PreviewsShowWithoutUnlocking) {
  // 100 is due after 2.5 s as a casual one and 101 at once. 102 is read but not in the list, and
  // the "x" behind it ends the reading before 103.
  ScopedEnv preview("ZANT_ACHIEVEMENT_PREVIEW", "100c@2.5,101,102x,103");
  auto s = begin(listOf({{100, byteRule(1)}, {101, byteRule(2)}}));
  ASSERT_TRUE(started_);
  std::string lines = frame(*s);
  EXPECT_NE(lines.find("[achievements] t=0.02s (preview) 101 \"T101\" (5 points)\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[achievements] ZANT_ACHIEVEMENT_PREVIEW: the list has no 102\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(" 103"), std::string::npos) << lines;  // reading stopped at "x"
  // 2.5 s times 59.94 is 149.85, cut to blank 149. The next frame is 148 and must stay silent.
  count_ = 147;
  EXPECT_EQ(frame(*s), "");  // 148
  lines = frame(*s);         // 149
  EXPECT_NE(lines.find("(preview) 100 "), std::string::npos) << lines;
  std::vector<bool> casual;
  EXPECT_EQ(drain(*s, &casual), (std::vector<std::string>{"T101", "T100"}));
  EXPECT_EQ(casual, (std::vector<bool>{false, true}));
  // A preview shows the pop-up but neither marks the entry nor writes the file.
  EXPECT_FALSE(s->list().entries[0].unlocked);
  EXPECT_FALSE(fs::exists(dir_.file("achievements.json")));
  EXPECT_EQ(frame(*s), "");  // each fires once
}

TEST_F(Evaluation, PreviewForm) {
  const auto p = parsePreview("7c@1,8@0.5c,9");
  ASSERT_EQ(p.size(), 2u);  // "c" after the time ends the reading
  EXPECT_EQ(p[0].id, 7u);
  EXPECT_TRUE(p[0].casual);
  // One second is 59.94 blanks, cut to 59; half a second is 29.97, cut to 29.
  EXPECT_EQ(p[0].due, 59u);
  EXPECT_EQ(p[1].due, 29u);
  // Without a number in front there is no id, and the reading ends at once.
  EXPECT_TRUE(parsePreview("c1").empty());
  EXPECT_TRUE(parsePreview(nullptr).empty());
}

TEST_F(Evaluation, WithoutAnUnlockPathUnlocksAreShownButNotKept) {
  ScopedEnv file("ZANT_ACHIEVEMENTS_FILE", nullptr);
  // A settings file called NUL gives an empty unlock path, although the folder around it exists
  // and could be written to.
  ScopedEnv settings("ZANT_SETTINGS", (dir_.file("NUL")).c_str());
  auto s = begin(listOf({{1, byteRule(1)}}));
  EXPECT_NE(log.find("; unlocks are not kept in this run\n"), std::string::npos) << log;
  frame(*s);
  set(1, 1);
  const std::string lines = frame(*s);
  // The unlock is the single line printed: having no path is not reported as a failed write.
  EXPECT_EQ(countOf(lines, "\n"), 1u) << lines;
  EXPECT_NE(lines.find("unlocked 1 "), std::string::npos);
  EXPECT_EQ(drain(*s), std::vector<std::string>{"T1"});
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(Evaluation, AnUnreadableFileIsSetAsideAndAnUnopenableOneNeverWritten) {
  zant::test::writeFile(dir_.file("achievements.json"), "");
  {
    auto s = begin(listOf({{1, byteRule(1)}}));
    EXPECT_NE(log.find("is not an unlock file as this writes one"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(dir_.file("achievements.json.unreadable")));
    frame(*s);
    set(1, 1);
    frame(*s);
    EXPECT_EQ(fileRecords().size(), 1u);  // a fresh file
  }
  fs::remove(dir_.file("achievements.json"));
  // A folder in the file's place can neither be read as unlocks nor set aside as a damaged file.
  fs::create_directory(dir_.file("achievements.json"));
  set(1, 0);
  auto s = begin(listOf({{1, byteRule(1)}}));
  EXPECT_NE(log.find("is there but cannot be read: unlocks last until the game is closed\n"), std::string::npos) << log;
  frame(*s);
  set(1, 1);
  const std::string lines = frame(*s);
  EXPECT_NE(lines.find("unlocked 1 "), std::string::npos);
  // A path that could not be opened at the start is not written at all in this run, as what is
  // there might still hold unlocks.
  EXPECT_EQ(lines.find("could not be written"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir_.file("achievements.json")));
  EXPECT_FALSE(fs::exists(dir_.file("achievements.json.new")));
  EXPECT_FALSE(fs::exists(dir_.file("achievements.json.unreadable.unreadable")));
}

TEST_F(Evaluation, AFailedWriteKeepsTheUnlockForTheRun) {
  const std::string sub = dir_.file("sub");
  fs::create_directory(sub);
  ScopedEnv file("ZANT_ACHIEVEMENTS_FILE", (sub + "/a.json").c_str());
  auto s = begin(listOf({{1, byteRule(1)}, {2, byteRule(2)}}));
  // start has written nothing, so the folder is empty and can be removed. Taking it away after
  // start makes the write fail and not the read.
  fs::remove(sub);
  zant::test::writeFile(sub, "a file in the folder's place");
  frame(*s);
  set(1, 1);
  EXPECT_NE(frame(*s).find("[achievements] " + sub + "/a.json could not be written: the unlock lasts until the game is "
                           "closed\n"),
            std::string::npos);
  fs::remove(sub);
  fs::create_directory(sub);
  set(2, 1);
  frame(*s);
  std::vector<UnlockRecord> records;
  ASSERT_TRUE(readUnlockFile(sub + "/a.json", records));
  // Each write holds all records known so far, which is how the unlock that failed to be saved
  // gets in.
  EXPECT_EQ(records.size(), 2u);  // the earlier unlock is in the next write
}

TEST_F(Evaluation, StartsOnlyWithSomethingToDo) {
  // An empty list is a normal case and says nothing; a broken one is reported.
  auto s = begin("");
  EXPECT_FALSE(started_);
  EXPECT_EQ(log, "");
  s = begin("{");
  EXPECT_FALSE(started_);
  EXPECT_EQ(log, "[achievements] the list cannot be read (a name was expected at byte 1): no achievements in this run\n");
  zant::test::writeFile(dir_.file("achievements.json"), R"({"unlocked": [{"id": 1}]})");
  s = begin(listOf({{1, byteRule(1)}}));
  // The single entry is already unlocked for real, so there is no rule left to check and no reason
  // to start.
  EXPECT_FALSE(started_);
  EXPECT_FALSE(s->started());
  set(1, 1);
  // onVerticalBlank may still be called on a state that did not start, and does nothing.
  EXPECT_EQ(frame(*s), "");
}

// Pop-ups over the injected clock.
class Popups : public testing::Test {
 protected:
  Popups() {
    s.setClock(&fakeNow);
    // Other tests move the same clock, so each one here begins from a known time.
    g_now = 1'000'000'000;
  }
  AchievementDef def(const std::string& title) {
    AchievementDef d;
    d.title = title;
    d.description = "about " + title;
    d.points = 10;
    return d;
  }
  // Advances the clock and asks for this frame's pop-up.
  bool at(double secondsLater, AchievementPopup& popup) {
    // Adding a half rounds to the nearest nanosecond instead of cutting, as the product may fall
    // just below a whole number.
    g_now += static_cast<uint64_t>(secondsLater * 1e9 + 0.5);
    return s.currentPopup(popup);
  }
  AchievementState s;
};

TEST_F(Popups, SlideInHoldAndOut) {
  AchievementPopup popup;
  EXPECT_FALSE(s.popupPending());
  EXPECT_FALSE(at(0, popup));
  s.queuePopup(def("A"), true);
  EXPECT_TRUE(s.popupPending());
  // age: 0, 0.175, 0.35, 3, 6.15 (in steps the clock takes whole), then 6.35.
  const std::pair<double, float> steps[] = {{5.0, 0.0f}, {0.175, 0.875f}, {0.175, 1.0f}};
  for (const auto& [step, slide] : steps) {
    ASSERT_TRUE(at(step, popup));
    EXPECT_NEAR(popup.slide, slide, 1e-5) << step;
  }
  EXPECT_EQ(popup.title, "A");
  EXPECT_EQ(popup.description, "about A");
  EXPECT_EQ(popup.points, 10);
  EXPECT_TRUE(popup.casual);
  // The way to 3.0 s is taken in quarter seconds, because a longer step would be cut short: 0.35 +
  // 2.5 + 0.15.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(at(0.25, popup));
  ASSERT_TRUE(at(0.15, popup));  // 3.0
  EXPECT_NEAR(popup.slide, 1.0f, 1e-6);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(at(0.25, popup));
  ASSERT_TRUE(at(0.15, popup));  // 6.15
  // Halfway through the slide-out 0.5^3 = 0.125 of the note is still in view.
  EXPECT_NEAR(popup.slide, 0.125f, 1e-4);
  EXPECT_FALSE(at(0.2, popup));  // 6.35: over
  EXPECT_FALSE(s.popupPending());
}

TEST_F(Popups, AStallMovesAPopupAQuarterSecond) {
  AchievementPopup popup;
  s.queuePopup(def("A"), false);
  ASSERT_TRUE(at(0, popup));
  ASSERT_TRUE(at(9.0, popup));
  // The 9 seconds count as 0.25, which gives about 0.977, so a stall cannot swallow a pop-up
  // before it was seen.
  EXPECT_NEAR(popup.slide, 1.0f - std::pow(1.0f - 0.25f / 0.35f, 3.0f), 1e-5);
  ASSERT_TRUE(at(0.0, popup));  // a clock that does not move keeps the pop-up where it was
  EXPECT_NEAR(popup.slide, 1.0f - std::pow(1.0f - 0.25f / 0.35f, 3.0f), 1e-5);
}

TEST_F(Popups, SixteenWaitAtMostAndFollowOneAnother) {
  for (int i = 0; i < 20; ++i) s.queuePopup(def("P" + std::to_string(i)), false);
  std::vector<std::string> shown;
  AchievementPopup popup;
  int calls = 0;
  while (s.popupPending() && calls++ < 1000)
    if (at(0.25, popup) && popup.slide == 0.0f) shown.push_back(popup.title);
  ASSERT_EQ(shown.size(), 16u);
  // Twenty are queued and sixteen may wait; the oldest four, P0 to P3, make room for the newer
  // ones.
  EXPECT_EQ(shown.front(), "P4");
  EXPECT_EQ(shown.back(), "P19");
  // 26 calls of a quarter second each (6.5 s) per pop-up, the first age 0 included.
  EXPECT_LE(calls, 16 * 27 + 2);
}

TEST_F(Popups, OffStopsUnlockPopUpsButNotPreviews) {
  zant::test::TempDir dir;
  ScopedEnv file("ZANT_ACHIEVEMENTS_FILE", dir.file("a.json").c_str());
  ScopedEnv preview("ZANT_ACHIEVEMENT_PREVIEW", "2");
  ScopedEnv list("ZANT_ACHIEVEMENT_LIST", nullptr);
  std::vector<uint8_t> ram(kRdramSize, 0);
  // Off is set before start, and the preview is still expected to show because it was asked for by
  // hand.
  s.popupsSetting = 0;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(s.start(listOf({{1, byteRule(1)}, {2, byteRule(2)}}).c_str()));
  // This blank does two things: it queues the preview of 2, which is due at once, and it sees rule
  // 1 false so that it can fire on the next one.
  s.onVerticalBlank(ram.data(), 1, nullptr);
  ram[0x1001] = 1;
  s.onVerticalBlank(ram.data(), 2, nullptr);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("unlocked 1 "), std::string::npos) << lines;
  std::vector<UnlockRecord> records;
  readUnlockFile(dir.file("a.json"), records);
  EXPECT_EQ(records.size(), 1u);  // unlocked and written all the same
  std::vector<std::string> shown;
  AchievementPopup popup;
  for (int i = 0; i < 100 && s.popupPending(); ++i)
    if (at(0.25, popup) && popup.slide == 0.0f) shown.push_back(popup.title);
  // T1 was unlocked without a pop-up; the preview is the one note drawn.
  EXPECT_EQ(shown, std::vector<std::string>{"T2"});
}

TEST(AchievementSettingRow, TheRowAndItsCallback) {
  addSettingRow();
  const MenuRow* row = nullptr;
  // row points into this copy, so it has to live until the end of the test.
  const auto rows = zant::settings::allRows();
  for (const MenuRow& r : rows)
    if (r.key == "achievements.popups") row = &r;
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->page, "System");
  EXPECT_EQ(row->envName, "ZANT_ACHIEVEMENT_POPUPS");
  EXPECT_EQ(row->label, "Achievement Pop-ups");
  EXPECT_EQ(row->description,
            "A note in the top right corner when an achievement is unlocked. Off, achievements are unlocked all the "
            "same, and the launcher lists them.");
  EXPECT_EQ(row->after, "");
  ASSERT_EQ(row->options.size(), 2u);
  EXPECT_EQ(row->options[0].value, "on");
  EXPECT_EQ(row->options[0].label, "On");
  EXPECT_EQ(row->options[1].value, "off");
  EXPECT_EQ(row->options[1].label, "Off");
  EXPECT_EQ(row->defaultOption, 0u);
  EXPECT_FALSE(row->currentValue);
  ASSERT_TRUE(row->onChange);
  // The exact text "off" switches pop-ups off; anything else, also "Off", " off" or nothing,
  // leaves them on. Each "off" puts the value at 0 first, so the case after it is seen to set it
  // back to 1.
  const std::pair<const char*, int32_t> cases[] = {{"off", 0}, {"Off", 1}, {"off", 0}, {"on", 1}, {"", 1}, {" off", 1}};
  for (const auto& [value, cache] : cases) {
    row->onChange(value);
    EXPECT_EQ(state().popupsSetting.load(), cache) << value;
  }
}

}  // namespace
}  // namespace zant::achievements

// The Achievements sheet without a window: definitions and unlocks written by
// the test and named through ZANT_ACHIEVEMENT_LIST and ZANT_ACHIEVEMENTS_FILE,
// dates in UTC, frames drawn in a Dear ImGui context of the test's own with
// the launcher's fonts and their vertices read back.
#include <gtest/gtest.h>
#include <imgui.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "gamemodule/achievement_files.h"
#include "launcher/pages/achievements_view.h"
#include "launcher/window/kit.h"
#include "launcher/window/look.h"
#include "tests/launcher/window/window_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zl = zant::launcher;
namespace lk = zant::launcher::look;
namespace ach = zant::achievements;
using zant::test::ScopedEnv;

namespace {

constexpr int64_t kNov14 = 1700000000;  // 14 Nov 2023, 22:13:20 UTC

// One definition: id, group, points, enabled.
struct Def {
  int id;
  const char* group;
  int points;
  // Written to the JSON only when false, so the usual definition has no "enabled" key and the
  // tests can leave the value out.
  bool enabled = true;
};
// Builds the definitions file as JSON text. Nothing is escaped, so group names must hold no quotes
// or backslashes. Each title comes from its id: id 4 becomes "Entry 4".
std::string definitions(const std::vector<Def>& defs) {
  // The order of these two groups matters: the heading tests expect Story before Side, although
  // some of them list a "side" entry first.
  std::string text = R"({"game": "Test", "groups": [{"id": "story", "title": "Story"}, {"id": "side", "title": "Side"}],
 "achievements": [)";
  for (size_t i = 0; i < defs.size(); ++i) {
    const Def& d = defs[i];
    // The std::string in the middle is needed: without it two plain character pointers would be
    // added, which does not compile.
    text += (i ? "," : "") + std::string("{\"id\": ") + std::to_string(d.id) + ", \"title\": \"Entry " +
            std::to_string(d.id) + "\", \"description\": \"What to do\", \"group\": \"" + d.group +
            "\", \"points\": " + std::to_string(d.points) + ", \"trigger\": \"0xH0001=1\"" +
            (d.enabled ? "" : ", \"enabled\": false") + "}";
  }
  return text + "]}";
}
// One unlock: id, time, casual reason.
struct Unlock {
  int id;
  int64_t when = kNov14;
  // Empty means not casual; unlocks() then writes no "casual" key at all.
  const char* casual = "";
};
std::string unlocks(const std::vector<Unlock>& list) {
  std::string text = R"({"unlocked": [)";
  for (size_t i = 0; i < list.size(); ++i) {
    text += (i ? "," : "") + std::string("{\"id\": ") + std::to_string(list[i].id) +
            ", \"when\": " + std::to_string(list[i].when);
    if (*list[i].casual) text += std::string(", \"casual\": \"") + list[i].casual + "\"";
    text += "}";
  }
  return text + "]}";
}

// Each test gets a fresh temporary folder, environment and ImGui context. A test writes its files
// with load(), draws with frame() or drawSheet(), then looks for colours with countOf(), which
// sees the latest frame only.
class AchievementsSheetHeadless : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so TZ is already set to UTC when tzset() reads it.
  void SetUp() override {
    ::tzset();
    zant::test::useTestGame();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from reading or writing a settings file, which could carry window state from one
    // run to the next.
    io.IniFilename = nullptr;
    // With no window or platform backend to supply them, the display size and frame time must be
    // set by hand before the first NewFrame().
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60.0f;
    lk::loadFonts(fonts);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Called for its side effect: it builds the font atlas, which has to exist before NewFrame()
    // when no renderer does it. The pixels themselves are not used, and the fonts must be added
    // first.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    kit.fonts = fonts;
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // Writes the two files and loads a sheet from them.
  void load(zl::AchievementsSheet& sheet, const std::string& defs, const std::string& unlocked) {
    // Both files have to be on disk before sheet.load(), which finds them through the environment
    // variables set by the fixture's members.
    zant::test::writeFile(listFile, defs);
    zant::test::writeFile(unlockFile, unlocked);
    sheet.load();
  }

  // One frame; afterwards `vertices` holds every draw list's.
  void frame(const std::function<void()>& body) {
    ImGui::NewFrame();
    kit.newFrame();
    kit.beginPage("test");
    body();
    // Closes the window that beginPage() left open; ImGui needs every Begin matched before
    // Render().
    ImGui::End();
    ImGui::Render();
    // Dropping the previous frame's vertices lets a test draw twice and compare the counts. The
    // new ones are copied out because ImGui's draw data only lasts until the next NewFrame().
    vertices.clear();
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; i < data->CmdListsCount; ++i)
      vertices.insert(vertices.end(), data->CmdLists[i]->VtxBuffer.begin(), data->CmdLists[i]->VtxBuffer.end());
  }
  void drawSheet(zl::AchievementsSheet& sheet) {
    frame([&] { sheet.draw(kit, 40.0f, 40.0f, 900.0f, 640.0f, false); });
  }
  // Counts vertices whose colour matches exactly, alpha included, and whose x lies within the
  // bounds, both ends counted. The default bounds take in the whole frame; y is not looked at.
  int countOf(ImU32 colour, float x0 = -1e9f, float x1 = 1e9f) const {
    int n = 0;
    for (const ImDrawVert& v : vertices) n += v.col == colour && v.pos.x >= x0 && v.pos.x <= x1;
    return n;
  }

  zant::test::TempDir dir;
  // Declaration order matters from here on: the paths need dir, and the environment entries below
  // take their text from these strings.
  const std::string listFile = dir.file("list.json"), unlockFile = dir.file("unlocked.json");
  ScopedEnv listEnv{"ZANT_ACHIEVEMENT_LIST", listFile.c_str()};
  ScopedEnv unlockEnv{"ZANT_ACHIEVEMENTS_FILE", unlockFile.c_str()};
  ScopedEnv everyEntry{"ZANT_ACHIEVEMENTS_ALL", nullptr};
  ScopedEnv tz{"TZ", "UTC"};
  lk::Fonts fonts{};
  lk::Kit kit;
  std::vector<ImDrawVert> vertices;
};

TEST_F(AchievementsSheetHeadless, HeaderSummaryAndBarFollowTheTally) {
  const std::vector<Def> three = {{1, "", 10}, {2, "story", 10}, {3, "side", 10}};
  struct Case {
    const char* name;
    std::vector<Def> defs;
    std::vector<Unlock> unlocked;
    bool loaded;
    const char* percent;
    const char* counts;
    const char* summary;
    bool barFilled;
  };
  // Percentages are rounded to the nearest whole: 1 of 3 is 33.3 and gives 33%, 2 of 3 is 66.7 and
  // gives 67%. In the last case the only definition is disabled, so nothing is listed and the
  // sheet counts as not loaded, even though the unlock file names id 1.
  const Case cases[] = {
      {"1 of 3", three, {{2}}, true, "33%", "1 of 3 achievements unlocked", "1 of 3 \xC2\xB7 10 of 30 points", true},
      {"2 of 3", three, {{1}, {3}}, true, "67%", "2 of 3 achievements unlocked", "2 of 3 \xC2\xB7 20 of 30 points", true},
      {"one point, locked", {{1, "", 1}}, {}, true, "0%", "0 of 1 achievement unlocked", "0 of 1 \xC2\xB7 0 of 1 point",
       false},
      {"0 listed", {{1, "", 5, false}}, {{1}}, false, "0%", "0 of 0 achievements unlocked", "", false},
  };
  for (const Case& c : cases) {
    zl::AchievementsSheet sheet;
    load(sheet, definitions(c.defs), unlocks(c.unlocked));
    EXPECT_EQ(sheet.loaded(), c.loaded) << c.name;
    EXPECT_EQ(sheet.summary(), c.summary) << c.name;
    const zl::AchievementsHeader header = zl::achievementsHeader(sheet.tally());
    EXPECT_EQ(header.percent, c.percent) << c.name;
    EXPECT_EQ(header.counts, c.counts) << c.name;
    drawSheet(sheet);
    EXPECT_EQ(countOf(kit.accent2) > 0, c.barFilled) << c.name << ": the bar's fill";
    EXPECT_GT(countOf(lk::whiteAt(18)), 0) << c.name << ": the bar's track";
  }
  struct Share {
    int listed, unlocked, want;
  };
  // 1 of 200 is 0.5 percent and must give 1, while 0 of 200 stays 0. Nothing listed must give 0
  // rather than divide by zero.
  for (const Share& s : {Share{0, 0, 0}, Share{200, 1, 1}, Share{200, 0, 0}, Share{2, 1, 50}, Share{7, 7, 100}}) {
    ach::AchievementTally t;
    t.listed = s.listed;
    t.unlocked = s.unlocked;
    EXPECT_EQ(zl::achievementPercent(t), s.want) << s.unlocked << " of " << s.listed;
  }
}

// A casual unlock still earns its points: 10 casual and 5 ordinary make 15 of 15, with the casual
// one mentioned after them.
TEST_F(AchievementsSheetHeadless, CasualUnlocksAreCountedInThePointsLine) {
  zl::AchievementsSheet sheet;
  load(sheet, definitions({{1, "", 10}, {2, "", 5}}), unlocks({{1, kNov14, "infinite health"}, {2}}));
  EXPECT_EQ(zl::achievementsHeader(sheet.tally()).points,
            "15 of 15 points \xC2\xB7 1 casual (with a cheat on)");
}

TEST_F(AchievementsSheetHeadless, NoDefinitionsOrBrokenOnesLeaveTheSheetUnloaded) {
  struct Case {
    const char* name;
    const char* text;  // null: the file is missing
  };
  for (const Case& c : {Case{"empty", ""}, Case{"not JSON", "{"}, Case{"no list", R"({"groups": []})"},
                        Case{"no file", nullptr}}) {
    zl::AchievementsSheet sheet;
    if (c.text) load(sheet, c.text, unlocks({}));
    else {
      // Points the list at a path that is never written. The override must still be in scope when
      // load() runs.
      ScopedEnv none("ZANT_ACHIEVEMENT_LIST", dir.file("none.json").c_str());
      sheet.load();
    }
    EXPECT_FALSE(sheet.loaded()) << c.name;
    EXPECT_EQ(sheet.summary(), "") << c.name;
  }
  // A reload that fails keeps nothing loaded.
  zl::AchievementsSheet sheet;
  load(sheet, definitions({{1, "", 1}}), unlocks({}));
  EXPECT_TRUE(sheet.loaded());
  // The same sheet is used again on purpose, since a new one could not show whether the earlier
  // definitions were dropped.
  load(sheet, "[", unlocks({}));
  EXPECT_FALSE(sheet.loaded());
}

TEST_F(AchievementsSheetHeadless, GroupsComeInTheListsOrderUnderTheFilter) {
  zl::AchievementsSheet sheet;
  // "extra" is named by an entry only; 6 is disabled.
  load(sheet,
       definitions({{1, "side", 1}, {2, "", 1}, {3, "story", 1}, {4, "extra", 1}, {5, "side", 1}, {6, "story", 1, false}}),
       unlocks({{1}, {3}, {6}}));
  struct Case {
    int filter;
    std::vector<std::string> headings;
    std::vector<std::vector<uint32_t>> rows;
  };
  // Filter 0 shows all entries, 1 the unlocked and 2 the locked. Entries without a group come
  // first under an empty heading, then the declared groups, then "extra" under its own id. Heading
  // counts ignore the filter: Side reads 1 / 2 even where only row 1 or row 5 shows. Groups left
  // with no rows disappear, and the disabled entry 6 is neither shown nor counted, so Story is 1 /
  // 1 despite its unlock.
  const Case cases[] = {
      {0,
       {"", "Story \xC2\xB7 1 / 1", "Side \xC2\xB7 1 / 2", "extra \xC2\xB7 0 / 1"},
       {{2}, {3}, {1, 5}, {4}}},
      {1, {"Story \xC2\xB7 1 / 1", "Side \xC2\xB7 1 / 2"}, {{3}, {1}}},
      {2, {"", "Side \xC2\xB7 1 / 2", "extra \xC2\xB7 0 / 1"}, {{2}, {5}, {4}}},
  };
  for (const Case& c : cases) {
    const std::vector<zl::ShownGroup> groups = zl::shownGroups(sheet.list(), c.filter);
    ASSERT_EQ(groups.size(), c.headings.size()) << c.filter;
    for (size_t g = 0; g < groups.size(); ++g) {
      EXPECT_EQ(groups[g].heading, c.headings[g]) << c.filter;
      std::vector<uint32_t> ids;
      for (const ach::AchievementDef* e : groups[g].rows) ids.push_back(e->id);
      EXPECT_EQ(ids, c.rows[g]) << c.filter << " group " << g;
    }
  }
}

TEST_F(AchievementsSheetHeadless, LockedWithEverythingUnlockedDrawsNoRow) {
  zl::AchievementsSheet sheet;
  load(sheet, definitions({{1, "", 1}, {2, "story", 1}}), unlocks({{1}, {2}}));
  sheet.selectFilter(2);
  EXPECT_TRUE(zl::shownGroups(sheet.list(), 2).empty());
  drawSheet(sheet);
  // This colour stands for a drawn row. The second drawing, under All, proves that rows really use
  // it; otherwise a count of zero would say nothing.
  const ImU32 tileOutline = lk::whiteAt(20);
  EXPECT_EQ(countOf(tileOutline), 0) << "no row's tile";
  sheet.selectFilter(0);
  drawSheet(sheet);
  EXPECT_GT(countOf(tileOutline), 0) << "the rows under All";
}

TEST_F(AchievementsSheetHeadless, ShoulderKeysWrapTheFilter) {
  struct Case {
    int from;
    bool previous, next;
    int want;
  };
  // The three filters form a ring: back from 0 lands on 2, forward from 2 lands on 0. With neither
  // key pressed the filter stays put.
  for (const Case& c : {Case{0, true, false, 2}, Case{2, false, true, 0}, Case{1, true, false, 0},
                        Case{1, false, true, 2}, Case{1, false, false, 1}})
    EXPECT_EQ(zl::stepFilter(c.from, c.previous, c.next), c.want) << c.from;
}

TEST_F(AchievementsSheetHeadless, RowsShowStatusAndTheTrophysColour) {
  ach::AchievementDef entry;
  entry.id = 4;
  entry.title = "Entry";
  entry.points = 5;
  struct Case {
    const char* name;
    bool unlocked;
    int64_t when;
    const char* casual;
    const char* status;
    ImU32 trophy;
  };
  // Gold is kept for unlocks that are not casual; casual ones get the plain muted colour and
  // locked ones a faded version of it. A time of 0 means no date is known, so the status falls
  // back to "Unlocked".
  const Case cases[] = {
      {"locked", false, 0, "", "Locked", lk::fade(lk::Palette::muted, 0.45f)},
      {"unlocked", true, kNov14, "", "14 Nov 2023", lk::Palette::gold},
      {"casual", true, kNov14, "infinite health", "14 Nov 2023 \xC2\xB7 casual", lk::Palette::muted},
      {"no time", true, 0, "", "Unlocked", lk::Palette::gold},
      {"casual without a time", true, 0, "x", "Unlocked \xC2\xB7 casual", lk::Palette::muted},
  };
  for (const Case& c : cases) {
    entry.unlocked = c.unlocked;
    entry.when = c.when;
    entry.casual = c.casual;
    EXPECT_EQ(zl::achievementStatus(entry), c.status) << c.name;
    frame([&] {
      // Fixes the row's origin, on which the x range of the trophy checks below depends.
      ImGui::SetCursorScreenPos(ImVec2(100.0f, 100.0f));
      kit.achievementRow(entry);
    });
    // The trophy inside its tile (x 110 .. 158).
    EXPECT_GT(countOf(c.trophy, 111.0f, 157.0f), 0) << c.name;
    // The faded colour of a locked row equals neither of these, so that case checks that both are
    // absent. The x range keeps colours used elsewhere in the row out of the count.
    for (ImU32 other : {lk::Palette::gold, lk::Palette::muted})
      if (other != c.trophy) {
        EXPECT_EQ(countOf(other, 111.0f, 157.0f), 0) << c.name;
      }
  }
}

TEST_F(AchievementsSheetHeadless, UnlockDatesInLocalTime) {
  struct Case {
    int64_t t;
    const char* want;
  };
  // 951782400 is exactly midnight UTC on 29 February 2000, so a zone west of UTC would give the
  // day before; the fixture's TZ setting matters here. Zero and negative times give an empty text.
  for (const Case& c : {Case{kNov14, "14 Nov 2023"}, Case{86400, "2 Jan 1970"}, Case{951782400, "29 Feb 2000"},
                        Case{0, ""}, Case{-5, ""}})
    EXPECT_EQ(zl::formatUnlockDate(c.t), c.want) << c.t;
}

TEST_F(AchievementsSheetHeadless, FitTextCutsWholeCharacters) {
  ImFont* f = fonts[lk::kSemibold];
  const float size = 15.5f;
  auto width = [&](const std::string& t) { return kit.textSize(f, size, t.c_str()).x; };
  const std::string dots = "\xE2\x80\xA6";
  const std::string wide = "Ab\xC3\xA9xyz";
  // Just enough room for "Ab" and the ellipsis, with half a pixel to spare against rounding.
  const float room = width("Ab" + dots) + 0.5f;
  // If the accented letter fitted as well, the first case would no longer test a cut at a two-byte
  // character.
  ASSERT_GT(width("Ab\xC3\xA9" + dots), room) << "the case needs the two-byte letter to be cut";
  struct Case {
    const char* name;
    std::string text;
    float room;
    std::string want;
  };
  // In the second case "Ab", two spaces and the ellipsis would fit, yet the spaces before the
  // ellipsis are dropped. In the third, one pixel is too narrow even for the ellipsis, which is
  // returned all the same.
  const Case cases[] = {
      {"the two-byte letter goes whole", wide, room, "Ab" + dots},
      {"trailing spaces go", "Ab   xyz", width("Ab  " + dots) + 0.5f, "Ab" + dots},
      {"nothing left", "Abc", 1.0f, dots},
      {"a text that fits", wide, 1000.0f, wide},
  };
  for (const Case& c : cases) EXPECT_EQ(lk::fitText(f, size, c.text, c.room), c.want) << c.name;
}

}  // namespace

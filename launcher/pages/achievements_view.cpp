/*
 * Loads an achievement list, works out its texts and groups, and draws it as a scrolling sheet
 * with a header, a three-way filter and rows. load parses the definitions, merges the unlocks and
 * then tallies them; summary and the header both use that stored tally. Each draw applies input to
 * filter_ before it regroups the list, so the rows follow a filter change in the same frame. The
 * helper functions take what they need as arguments, and the rows are drawn by a Kit method
 * defined at the end.
 */
#include "launcher/pages/achievements_view.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "launcher/driver.h"
#include "launcher/window/kit.h"
#include "runtime/game_info.h"
#include "shell/lang.h"

namespace zant::launcher {
namespace {

namespace lk = look;
namespace ach = zant::achievements;
using lk::Palette;
using lk::whiteAt;
using zant::lang::format;
using zant::lang::translate;
using zant::lang::translatePlural;

// Sizes of the sheet and its rows, in design units.
namespace sheet_look {
// Text sizes are passed to drawText as they stand, while distances are multiplied by the kit's
// scale where they are used.
constexpr float kPercentSize = 38.0f;
constexpr float kPercentGap = 16.0f;
constexpr float kCountsSize = 15.0f, kCountsDrop = 6.0f;
constexpr float kPointsSize = 13.0f, kPointsDrop = 26.0f;
constexpr float kHeaderHeight = 50.0f;
constexpr float kAfterBar = 12.0f;
constexpr float kChipText = 14.0f, kChipPad = 16.0f, kChipHeight = 36.0f, kChipGap = 6.0f, kChipRounding = 18.0f;
constexpr int kChipFill = 30, kChipHot = 12;
constexpr float kChipsHeight = 46.0f;
constexpr float kBeforeGroup = 6.0f, kHeadingSize = 13.0f, kAfterHeading = 4.0f, kRowGap = 6.0f;
constexpr float kAfterList = 10.0f;
// Number of frames for which a scroll position given by the environment is imposed; after that the
// list scrolls freely.
constexpr int32_t kScrollHoldFrames = 10;

constexpr float kRowHeight = 68.0f, kRowRounding = 12.0f;
constexpr int kRowHot = 16, kRowUnlocked = 8, kRowLocked = 3;
// Both tile edges are measured from the row's corner, so the tile is 48 units square and centred
// in the 68-unit row.
constexpr float kTileInset = 10.0f, kTileEnd = 58.0f, kTileRounding = 8.0f;
constexpr int kTileFill = 12, kTileOutline = 20;
constexpr float kTrophy = 26.4f;
constexpr float kLockedMark = 0.45f;
// The status column is measured back from the row's right edge; the two tops are offsets from the
// row's top.
constexpr float kStatusColumn = 144.0f, kStatusSize = 12.5f, kPointsTop = 14.0f, kStatusTop = 36.0f;
constexpr float kTextGap = 14.0f, kTextRoom = 12.0f;
constexpr float kTitleSize = 15.5f, kTitleTop = 15.0f, kLockedTitle = 0.72f;
constexpr float kDescriptionSize = 13.0f, kDescriptionTop = 37.0f, kLockedDescription = 0.75f;
}  // namespace sheet_look
namespace sl = sheet_look;

// The index of a label is its filter value, so the order must match passes and shownGroups.
constexpr const char* kFilterLabels[] = {"All", "Unlocked", "Locked"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The escapes are the UTF-8 bytes of a middle dot, independent of the source file's encoding.
constexpr const char* kSeparator = " \xC2\xB7 ";

void (*scrollWatch)(float) = nullptr;

// A negative count becomes 0, since a plain cast to unsigned would turn it into a huge number.
unsigned long pluralCount(int32_t n) { return n < 0 ? 0ul : static_cast<unsigned long>(n); }

// A filter outside 0 to 2 lets nothing through, which is why selectFilter clamps its argument.
bool passes(const ach::AchievementDef& e, int filter) {
  return filter == 0 || (filter == 1 && e.unlocked) || (filter == 2 && !e.unlocked);
}

std::string pointsText(const ach::AchievementTally& t) {
  // The plural form follows the listed total, not the unlocked part: 1 of 30 still reads "points".
  return format(translatePlural(pluralCount(t.pointsListed), "{1} of {2} point", "{1} of {2} points"),
                {std::to_string(t.pointsUnlocked), std::to_string(t.pointsListed)});
}

// Gold is kept for unlocks with an empty casual field; casual ones are muted, and locked ones are
// muted and faded.
ImU32 markColour(const ach::AchievementDef& e) {
  if (!e.unlocked) return lk::fade(Palette::muted, sl::kLockedMark);
  return e.casual.empty() ? Palette::gold : Palette::muted;
}

// Draws the cup from plain shapes in proportion to f, from 0.45 f above the centre to 0.45 f below
// it. Screen y grows downwards, so the arc from 0 to pi is the lower half of a circle and forms
// the bowl.
void drawTrophy(ImDrawList* list, ImVec2 centre, float f, ImU32 colour) {
  const float cx = centre.x, cy = centre.y, r = 0.3f * f;
  const float pi = IM_PI;
  list->PathArcTo(ImVec2(cx, cy - 0.45f * f), r, 0.0f, pi, 16);
  list->PathFillConvex(colour);
  // The handles are the outward halves of two small circles centred on the bowl's sides.
  list->PathArcTo(ImVec2(cx - r, cy - 0.34f * f), 0.12f * f, pi / 2.0f, 3.0f * pi / 2.0f, 8);
  list->PathStroke(colour, ImDrawFlags_None, 0.07f * f);
  list->PathArcTo(ImVec2(cx + r, cy - 0.34f * f), 0.12f * f, -pi / 2.0f, pi / 2.0f, 8);
  list->PathStroke(colour, ImDrawFlags_None, 0.07f * f);
  // The stem starts one pixel above the bowl's lowest point so that the two shapes overlap without
  // a gap.
  list->AddRectFilled(ImVec2(cx - 0.05f * f, cy - 0.45f * f + r - 1.0f), ImVec2(cx + 0.05f * f, cy + 0.27f * f),
                      colour);
  list->AddRectFilled(ImVec2(cx - 0.24f * f, cy + 0.27f * f), ImVec2(cx + 0.24f * f, cy + 0.45f * f), colour,
                      0.05f * f);
}

}  // namespace

namespace testing {
void setAchievementsScrollWatch(void (*watch)(float)) { scrollWatch = watch; }
}  // namespace testing

int32_t achievementPercent(const ach::AchievementTally& t) {
  if (t.listed <= 0) return 0;
  // Adding half the divisor rounds to the nearest whole: 1 of 3 gives 101 / 3 = 33 and 2 of 3
  // gives 201 / 3 = 67. The product is taken in 64 bits so that it cannot overflow.
  return int32_t((int64_t(t.unlocked) * 100 + t.listed / 2) / t.listed);
}

AchievementsHeader achievementsHeader(const ach::AchievementTally& t) {
  AchievementsHeader h;
  h.percent = std::to_string(achievementPercent(t)) + "%";
  h.counts = format(translatePlural(pluralCount(t.listed), "{1} of {2} achievement unlocked",
                                    "{1} of {2} achievements unlocked"),
                    {std::to_string(t.unlocked), std::to_string(t.listed)});
  h.points = pointsText(t);
  if (t.casual > 0) h.points += kSeparator + format(translate("{1} casual (with a cheat on)"), {std::to_string(t.casual)});
  // The bar uses the exact share, not the rounded percentage, and stays at 0 when nothing is
  // listed.
  h.fraction = t.listed > 0 ? float(t.unlocked) / float(t.listed) : 0.0f;
  return h;
}

// The rows are pointers into list.entries, so the result is valid only while the list lives and
// its entries are not changed.
std::vector<ShownGroup> shownGroups(const ach::AchievementList& list, int filter) {
  std::vector<ShownGroup> groups;
  auto add = [&](const std::string& id, const std::string& title) {
    ShownGroup g;
    int total = 0, unlocked = 0;
    for (const ach::AchievementDef& e : list.entries) {
      // Disabled entries count neither as rows nor in the heading's totals.
      if (!e.enabled || e.group != id) continue;
      ++total;
      unlocked += e.unlocked;
      if (passes(e, filter)) g.rows.push_back(&e);
    }
    if (g.rows.empty()) return;
    // The totals ignore the filter: a group with 2 of 5 unlocked shows three rows under "2 / 5"
    // when only locked ones are asked for.
    if (!title.empty()) g.heading = title + kSeparator + std::to_string(unlocked) + " / " + std::to_string(total);
    groups.push_back(std::move(g));
  };
  add("", "");
  // The empty id was handled by the call above; taking it again here would show those entries
  // twice.
  for (const ach::AchievementGroup& group : list.groups)
    if (!group.id.empty()) add(group.id, group.title);
  return groups;
}

int stepFilter(int filter, bool previous, bool next) {
  // Adding 2 steps back by one without going negative, so 0 wraps to 2. If both keys are pressed
  // the steps cancel out.
  if (previous) filter = (filter + 2) % 3;
  if (next) filter = (filter + 1) % 3;
  return filter;
}

std::string achievementStatus(const ach::AchievementDef& e) {
  if (!e.unlocked) return translate("Locked");
  std::string status = formatUnlockDate(e.when);
  // An unlock without a usable time still has to read as unlocked, so an empty date falls back to
  // the plain word.
  if (status.empty()) status = translate("Unlocked");
  if (!e.casual.empty()) status += kSeparator + std::string(translate("casual"));
  return status;
}

std::string formatUnlockDate(int64_t seconds) {
  if (seconds <= 0) return {};
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // A time that cannot be converted gives an empty text, which achievementStatus replaces.
  if (!localtime_r(&t, &local)) return {};
  // The numbered places let a translation reorder day, month and year. tm_mon counts from 0 and
  // tm_year from 1900, so 14, 10 and 123 give "14 Nov 2023".
  return format(translate("{1} {2} {3}"),
                {std::to_string(local.tm_mday), translate(kMonths[std::clamp(local.tm_mon, 0, 11)]),
                 std::to_string(local.tm_year + 1900)});
}

void AchievementsSheet::load() {
  const GameInfo* game = gameInfo();
  const std::string text = ach::listText(game ? game->achievementsJson : "");
  // Cleared before parsing, so a missing or unreadable list leaves the sheet unloaded even if an
  // earlier load had succeeded.
  loaded_ = false;
  if (text.empty() || !ach::parseList(text, list_, nullptr)) return;
  // Unlocks have to be merged before the tally, which counts them.
  ach::readUnlocks(ach::unlockFilePath(), list_);
  tally_ = ach::tally(list_);
  // A list that parses but has nothing to count is treated as not loaded, and summary is then
  // empty.
  loaded_ = tally_.listed > 0;
}

std::string AchievementsSheet::summary() const {
  if (!loaded_) return {};
  return format(translate("{1} of {2}"), {std::to_string(tally_.unlocked), std::to_string(tally_.listed)}) +
         kSeparator + pointsText(tally_);
}

void AchievementsSheet::selectFilter(int filter) { filter_ = std::clamp(filter, 0, 2); }

void AchievementsSheet::draw(look::Kit& kit, float x, float y, float width, float height, bool focusFilter) {
  const float s = kit.scale;
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  if (const char* value = gameEnv("ACHIEVEMENTS_SCROLL"); value && scrollFrames_ < sl::kScrollHoldFrames) {
    // Negative values and text that is not a number become 0; the value is in design units and is
    // scaled here.
    const float scroll = std::max(0.0f, float(std::strtod(value, nullptr)) * s);
    ImGui::SetNextWindowScroll(ImVec2(0.0f, scroll));
    // Dear ImGui clamps a scroll to the contents of the frame before, which
    // the list does not have in its first frame: that frame's contents are
    // given as tall enough to hold it.
    if (!listDrawn_) ImGui::SetNextWindowContentSize(ImVec2(0.0f, scroll + height));
    ++scrollFrames_;
  }
  listDrawn_ = true;
  ImGui::BeginChild("##achievements", ImVec2(width, height), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Taken inside the child window, so this origin moves with the scroll and the header scrolls
  // away with the rows.
  const ImVec2 o = ImGui::GetCursorScreenPos();

  // Header.
  const AchievementsHeader header = achievementsHeader(tally_);
  ImFont* bold = kit.fonts[lk::kDisplayBold];
  kit.drawText(list, bold, sl::kPercentSize, o, Palette::text, header.percent.c_str());
  const float tx = o.x + kit.textSize(bold, sl::kPercentSize, header.percent.c_str()).x + sl::kPercentGap * s;
  kit.drawText(list, kit.fonts[lk::kSemibold], sl::kCountsSize, ImVec2(tx, o.y + sl::kCountsDrop * s), Palette::text,
               header.counts.c_str());
  kit.drawText(list, kit.fonts[lk::kRegular], sl::kPointsSize, ImVec2(tx, o.y + sl::kPointsDrop * s), Palette::muted,
               header.points.c_str());
  // The header texts were drawn at explicit positions; this empty item moves the layout cursor
  // past them.
  ImGui::Dummy(ImVec2(0.0f, sl::kHeaderHeight * s));
  kit.progressBar(header.fraction);
  ImGui::Dummy(ImVec2(0.0f, sl::kAfterBar * s));

  // The shoulder keys step the filter.
  filter_ = stepFilter(filter_, ImGui::IsNavInputTest(ImGuiNavInput_FocusPrev, ImGuiInputReadMode_Repeat),
                       ImGui::IsNavInputTest(ImGuiNavInput_FocusNext, ImGuiInputReadMode_Repeat));

  // Filter chips.
  const ImVec2 c0 = ImGui::GetCursorScreenPos();
  float cx = c0.x;
  ImFont* semibold = kit.fonts[lk::kSemibold];
  for (int i = 0; i < 3; ++i) {
    const char* label = zant::lang::translateInContext("filter", kFilterLabels[i]);
    const ImVec2 ts = kit.textSize(semibold, sl::kChipText, label);
    const ImVec2 chip(ts.x + 2.0f * sl::kChipPad * s, sl::kChipHeight * s);
    ImGui::SetCursorScreenPos(ImVec2(cx, c0.y));
    ImGui::PushID(i);
    // The focus request applies to the next item submitted, so it must come before the chip's hit
    // area.
    if (i == 0 && focusFilter) ImGui::SetKeyboardFocusHere();
    // hitArea stands first in the condition so that the chip is submitted as an item even while
    // the kit is busy and its click is ignored.
    if (lk::hitArea("##filter", chip) && kit.busy == 0) filter_ = i;
    const bool hot = lk::itemHot();
    ImGui::PopID();
    const ImVec2 end(cx + chip.x, c0.y + chip.y);
    if (filter_ == i)
      list->AddRectFilled(ImVec2(cx, c0.y), end, whiteAt(sl::kChipFill), sl::kChipRounding * s);
    else if (hot)
      list->AddRectFilled(ImVec2(cx, c0.y), end, whiteAt(sl::kChipHot), sl::kChipRounding * s);
    kit.drawText(list, semibold, sl::kChipText, ImVec2(cx + sl::kChipPad * s, c0.y + (chip.y - ts.y) / 2.0f),
                 filter_ == i ? Palette::text : Palette::muted, label);
    cx += chip.x + sl::kChipGap * s;
  }
  // The chips moved the cursor sideways; this returns it to the left edge, below them.
  ImGui::SetCursorScreenPos(ImVec2(c0.x, c0.y + sl::kChipsHeight * s));

  // Groups and rows.
  for (const ShownGroup& group : shownGroups(list_, filter_)) {
    ImGui::Dummy(ImVec2(0.0f, sl::kBeforeGroup * s));
    if (!group.heading.empty()) {
      kit.text(semibold, sl::kHeadingSize, Palette::muted, group.heading.c_str());
      ImGui::Dummy(ImVec2(0.0f, sl::kAfterHeading * s));
    }
    // The gap between rows comes from the item spacing, so it is changed only around the rows.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, sl::kRowGap * s));
    for (const ach::AchievementDef* entry : group.rows) kit.achievementRow(*entry);
    ImGui::PopStyleVar();
  }
  ImGui::Dummy(ImVec2(0.0f, sl::kAfterList * s));
  // The scroll position belongs to the current window, so it must be read before EndChild.
  if (scrollWatch) scrollWatch(ImGui::GetScrollY());
  ImGui::EndChild();
}

}  // namespace zant::launcher

namespace zant::launcher::look {

void Kit::achievementRow(const zant::achievements::AchievementDef& entry) {
  const float s = scale;
  const ImU32 mark = markColour(entry);
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Every row uses the same "##entry" label, so the entry's id is what keeps their item ids apart.
  ImGui::PushID(static_cast<int>(entry.id));
  hitArea("##entry", ImVec2(w, sl::kRowHeight * s));
  // itemHot and the visibility test below refer to the last item, so no other item may come
  // between them and the hit area.
  const bool hot = itemHot();
  ImGui::PopID();
  // A row scrolled out of the list keeps its place and is not drawn.
  if (!ImGui::IsItemVisible()) return;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const int background = hot ? sl::kRowHot : entry.unlocked ? sl::kRowUnlocked : sl::kRowLocked;
  list->AddRectFilled(p, ImVec2(p.x + w, p.y + sl::kRowHeight * s), whiteAt(background), sl::kRowRounding * s);

  const ImVec2 t0(p.x + sl::kTileInset * s, p.y + sl::kTileInset * s), t1(p.x + sl::kTileEnd * s, p.y + sl::kTileEnd * s);
  list->AddRectFilled(t0, t1, whiteAt(sl::kTileFill), sl::kTileRounding * s);
  list->AddRect(t0, t1, whiteAt(sl::kTileOutline), sl::kTileRounding * s, ImDrawFlags_None, 1.0f);
  drawTrophy(list, ImVec2((t0.x + t1.x) / 2.0f, (t0.y + t1.y) / 2.0f), sl::kTrophy * s, mark);

  const float g = p.x + w - sl::kStatusColumn * s;
  const std::string points =
      zant::lang::formatNumberMessage(pluralCount(entry.points), "{1} point", "{1} points", entry.points);
  drawText(list, fonts[kSemibold], sl::kStatusSize, ImVec2(g, p.y + sl::kPointsTop * s),
           entry.unlocked ? mark : Palette::muted, points.c_str());
  const std::string status = achievementStatus(entry);
  drawText(list, fonts[kRegular], sl::kStatusSize, ImVec2(g, p.y + sl::kStatusTop * s),
           entry.unlocked ? Palette::muted : Palette::faint, status.c_str());

  const float l = t1.x + sl::kTextGap * s;
  // Titles and descriptions must end before the status column. At scale 1 in a row 600 wide, the
  // column starts at 456 and the text at 72, leaving 456 - 72 - 12 = 372.
  const float room = g - l - sl::kTextRoom * s;
  // fitText is given the scaled size because room is in scaled units, while drawText below takes
  // the design size.
  const std::string title = fitText(fonts[kSemibold], sl::kTitleSize * s, entry.title, room);
  drawText(list, fonts[kSemibold], sl::kTitleSize, ImVec2(l, p.y + sl::kTitleTop * s),
           entry.unlocked ? Palette::text : fade(Palette::text, sl::kLockedTitle), title.c_str());
  const std::string description = fitText(fonts[kRegular], sl::kDescriptionSize * s, entry.description, room);
  drawText(list, fonts[kRegular], sl::kDescriptionSize, ImVec2(l, p.y + sl::kDescriptionTop * s),
           entry.unlocked ? Palette::muted : fade(Palette::muted, sl::kLockedDescription), description.c_str());
}

}  // namespace zant::launcher::look

#pragma once

// The Achievements sheet of the Launcher page: the game's definitions with
// the player's unlocks merged in, the line under the menu item, and the
// sheet's header, filter chips and grouped rows. It only reads the two files
// (gamemodule/achievement_files.h). One view belongs to one Launcher page on
// the window thread; what it shows is decided by the plain functions below,
// which its draw consults.

#include <cstdint>
#include <string>
#include <vector>

#include "gamemodule/achievement_files.h"
#include "launcher/pages/launcher_model.h"

namespace zant::launcher {

// The header's texts and the bar's fill.
struct AchievementsHeader {
  std::string percent;  // "33%"
  std::string counts;   // "1 of 3 achievements unlocked"
  std::string points;   // "10 of 30 points", with " · 1 casual (with a cheat on)" after casual unlocks
  float fraction = 0.0f;
};

// One group as the sheet shows it under a filter: its heading (empty for the
// entries without a group) and its rows in the list's order.
struct ShownGroup {
  std::string heading;
  std::vector<const achievements::AchievementDef*> rows;
};

// The rounded share of unlocked entries, 0 when none is listed.
int32_t achievementPercent(const achievements::AchievementTally& tally);
AchievementsHeader achievementsHeader(const achievements::AchievementTally& tally);
// The groups with at least one row passing `filter` (0 All, 1 Unlocked,
// 2 Locked): the entries without a group first, then the list's groups.
std::vector<ShownGroup> shownGroups(const achievements::AchievementList& list, int filter);
// The filter after the shoulder keys (both wrap).
int stepFilter(int filter, bool previous, bool next);
// A row's status: "Locked", the unlock date or "Unlocked", and " · casual"
// after a casual unlock.
std::string achievementStatus(const achievements::AchievementDef& entry);
// "14 Nov 2023" in local time; empty for 0 and before.
std::string formatUnlockDate(int64_t seconds);

class AchievementsSheet final : public AchievementsView {
 public:
  void load() override;
  bool loaded() const override { return loaded_; }
  std::string summary() const override;
  void selectFilter(int filter) override;
  void draw(look::Kit& kit, float x, float y, float width, float height, bool focusFilter) override;

  int filter() const { return filter_; }
  const achievements::AchievementList& list() const { return list_; }
  const achievements::AchievementTally& tally() const { return tally_; }

 private:
  achievements::AchievementList list_;
  achievements::AchievementTally tally_;
  bool loaded_ = false;
  int filter_ = 0;
  int32_t scrollFrames_ = 0;
  bool listDrawn_ = false;
};

namespace testing {
// Called in every frame of the sheet with its list's scroll position, read
// inside the list after its rows (null: none).
void setAchievementsScrollWatch(void (*watch)(float scrollY));
}  // namespace testing

}  // namespace zant::launcher

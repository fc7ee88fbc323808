/*
 * Checks the achievement texts, which null pointers turn into empty strings, and the flag for
 * added setting rows. The rows test expects false at first, so nothing in the process may call
 * addSettingRows before it.
 */
#include <gtest/gtest.h>

#include "gamemodule/game_module.h"

TEST(GameModule, AchievementListKeepsTextsAndNullIsEmpty) {
  skorvanhel2::setAchievementList("{\"a\":1}", "v1");
  EXPECT_EQ(skorvanhel2::achievementDefinitions(), "{\"a\":1}");
  EXPECT_EQ(skorvanhel2::achievementVersion(), "v1");
  skorvanhel2::setAchievementList(nullptr, nullptr);
  EXPECT_EQ(skorvanhel2::achievementDefinitions(), "");
  EXPECT_EQ(skorvanhel2::achievementVersion(), "");
}

TEST(GameModule, SettingRowsOnlyOnce) {
  EXPECT_FALSE(skorvanhel2::settingRowsAdded());
  skorvanhel2::addSettingRows();
  EXPECT_TRUE(skorvanhel2::settingRowsAdded());
  skorvanhel2::addSettingRows();
  EXPECT_TRUE(skorvanhel2::settingRowsAdded());
}

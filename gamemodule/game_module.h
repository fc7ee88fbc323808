#pragma once

#include <string>

namespace skorvanhel2 {

// Keeps the built-in achievement definitions and the program's version for
// the start of the achievements (null counts as empty).
void setAchievementList(const char* definitions, const char* version);
const std::string& achievementDefinitions();
const std::string& achievementVersion();

// Registers the game's rows of the in-game settings menu; only the first call
// in the process does anything. Returns through `settingRowsAdded`. (With the
// callbacks they reach, in the game module's library: gamemodule/setting_rows.cpp.)
void addSettingRows();
bool settingRowsAdded();

}  // namespace skorvanhel2

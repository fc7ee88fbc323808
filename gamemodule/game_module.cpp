#include "gamemodule/game_module.h"

#include <atomic>

namespace skorvanhel2 {
namespace {
std::string& definitionsText() {
  static std::string text;
  return text;
}
std::string& versionText() {
  static std::string text;
  return text;
}
std::atomic<bool> rowsAdded{false};
}  // namespace

void setAchievementList(const char* definitions, const char* version) {
  definitionsText() = definitions ? definitions : "";
  versionText() = version ? version : "";
}

const std::string& achievementDefinitions() { return definitionsText(); }
const std::string& achievementVersion() { return versionText(); }

void addSettingRows() {
  if (rowsAdded.exchange(true)) return;
  // The game's menu rows join the settings menu here once the menu exists.
}

bool settingRowsAdded() { return rowsAdded.load(); }

}  // namespace skorvanhel2

/*
 * Keeps two process-wide strings, set together and handed out by reference, so a later set changes
 * what references already taken read; nothing here locks.
 */
#include "gamemodule/game_module.h"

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
}  // namespace

void setAchievementList(const char* definitions, const char* version) {
  definitionsText() = definitions ? definitions : "";
  versionText() = version ? version : "";
}

const std::string& achievementDefinitions() { return definitionsText(); }
const std::string& achievementVersion() { return versionText(); }

}  // namespace skorvanhel2

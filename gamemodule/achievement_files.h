#pragma once

// The achievements' two files: the definitions (built in, or the file named
// by ZANT_ACHIEVEMENT_LIST) and the unlock file ("achievements.json" beside
// the settings unless ZANT_ACHIEVEMENTS_FILE names another). Nothing here
// keeps state; the launcher reads through these too.

#include <cstdint>
#include <string>
#include <vector>

namespace zant::achievements {

struct AchievementDef {
  uint32_t id = 0;
  std::string title;
  std::string description;
  std::string group;
  std::string type;
  std::string trigger;  // the rule, never empty in a list
  int32_t points = 0;
  bool enabled = true;
  std::string reason;  // why not enabled; only carried
  bool unlocked = false;
  int64_t when = 0;     // seconds since 1970, 0 when not known
  std::string casual;   // empty for a real unlock
};

struct AchievementGroup {
  std::string id;
  std::string title;
};

struct AchievementList {
  std::string game;
  std::vector<AchievementGroup> groups;
  std::vector<AchievementDef> entries;  // in the text's order, ids unique
};

struct UnlockRecord {
  uint32_t id = 0;
  std::string title;
  int32_t points = 0;
  int64_t when = 0;
  std::string casual;
};

struct AchievementTally {
  int32_t listed = 0;
  int32_t unlocked = 0;
  int32_t casual = 0;
  int32_t pointsListed = 0;
  int32_t pointsUnlocked = 0;
};

// What reading the unlock file found, beyond the records.
struct UnlockFileRead {
  bool unreadable = false;  // there, but not an unlock file as this writes one
  bool unopenable = false;  // there, but it could not be read (permissions, a folder, an I/O error)
};

// The file of ZANT_ACHIEVEMENT_LIST when set (or "" after a line when it
// cannot be read), else the built-in text ("" for none).
std::string listText(const char* builtIn);

// Empties the list and reads the definitions; false with the reason.
bool parseList(const std::string& text, AchievementList& list, std::string* error = nullptr);

// The unlock file's path, "" when unlocks are not kept.
std::string unlockFilePath();

// Appends the file's records (the first of an id wins); true when the file
// held an "unlocked" array. A missing file is no unlocks and sets nothing.
bool readUnlockFile(const std::string& path, std::vector<UnlockRecord>& records, UnlockFileRead* found = nullptr);

// Each entry's unlocked, when and casual from the record with its id.
void applyUnlocks(const std::vector<UnlockRecord>& records, AchievementList& list);

// readUnlockFile into fresh records (nothing is ever renamed from here), then
// applyUnlocks.
bool readUnlocks(const std::string& path, AchievementList& list);

AchievementTally tally(const AchievementList& list);

// The unlock file's whole text (local time for the dates).
std::string unlockFileText(const std::string& game, const std::vector<UnlockRecord>& records);

// Writes the text through a ".new" sibling renamed over the path.
bool writeUnlockFile(const std::string& path, const std::string& game, const std::vector<UnlockRecord>& records);

// Renames an unreadable unlock file to path + ".unreadable" (replacing an
// older one) and logs it.
void setUnreadableAside(const std::string& path);

// Numbers of the files, made safe: an id is NaN, infinite, below 0 or 2^32 and
// above: none (false); points and times saturate, NaN gives 0.
bool idFromNumber(double number, uint32_t& id);
int32_t pointsFromNumber(double number);
int64_t secondsFromNumber(double number);

}  // namespace zant::achievements

/*
 * Turns the JSON texts of the achievement list and of the unlock file into plain structs, and
 * turns unlock records back into JSON. A list goes through listText and parseList, then
 * readUnlocks or applyUnlocks marks the entries that have a record, and tally counts the result.
 * Numbers arrive as doubles and pass the three range-checking converters before they become
 * integers. A bad entry is skipped while the rest of its file is still used; a text without the
 * expected array is refused as a whole. The functions share no variables, so each result depends
 * on the arguments, the environment and the files.
 */
#include "gamemodule/achievement_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gamemodule/json.h"
#include "runtime/settings.h"

namespace zant::achievements {
namespace {

// A variable that is set but empty counts as not set, so callers need only test for null.
const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The present flag tells a missing or non-numeric value from a real 0. Ids need that difference;
// points and times ignore the flag and take the 0.0.
double numberAt(const json::Value& object, const char* name, bool& present) {
  const json::Value* value = object.find(name);
  present = value && value->kind == json::Kind::number;
  return present ? value->number : 0.0;
}

// Goes by the numeric value: "1" or "0.5" turns it on, while "0" and a word such as "yes" parse as
// 0 and leave it off.
bool everyEntryEnabled() {
  const char* all = env("ZANT_ACHIEVEMENTS_ALL");
  return all && std::strtod(all, nullptr) != 0.0;
}

enum class FileRead { missing, read, failed };

// The whole file; a path that is not there tells apart from one that is but
// cannot be read through.
FileRead readWhole(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only ENOENT means there is no file yet. A refused permission, for one, must count as failed,
  // because the caller may go on to write over a path it takes for missing.
  if (fd < 0) return errno == ENOENT ? FileRead::missing : FileRead::failed;
  struct stat info {};
  // Opening a folder read-only succeeds, so the type is checked here. Asking the descriptor rather
  // than the path makes sure it is the opened file that is judged.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return FileRead::failed;
  }
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A signal arrived before any byte was read; that is no error, so the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return FileRead::failed;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return FileRead::read;
}

// Gives an empty text for 0, the value for an unknown time, and for a time localtime_r cannot
// convert.
std::string dateText(int64_t when) {
  if (when == 0) return {};
  const std::time_t seconds = static_cast<std::time_t>(when);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return {};
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  return text;
}

}  // namespace

// Fractions are cut off, so 1.9 becomes id 1 and 4294967295.5 becomes 4294967295. On false the id
// is left as it was.
bool idFromNumber(double number, uint32_t& id) {
  if (!(number >= 0.0) || !(number < 4294967296.0)) return false;  // NaN fails both
  id = static_cast<uint32_t>(number);
  return true;
}

// Converting a double outside the target's range is undefined in C++, so the bounds are tested
// before the cast: 3000000000 gives 2147483647, and -2.7 gives -2.
int32_t pointsFromNumber(double number) {
  if (std::isnan(number)) return 0;
  if (number <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (number >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(number);
}

int64_t secondsFromNumber(double number) {
  if (std::isnan(number)) return 0;
  if (number <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // The largest int64_t has no exact double; the nearest is 2^63 itself, hence >= against that.
  // The next double below it fits the cast.
  if (number >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(number);
}

// A named file replaces the built-in list entirely. If it cannot be read, the result is empty and
// the built-in text is not used in its place.
std::string listText(const char* builtIn) {
  if (const char* file = env("ZANT_ACHIEVEMENT_LIST")) {
    std::string text;
    if (!json::readFile(file, text)) {
      std::fprintf(stderr, "[achievements] ZANT_ACHIEVEMENT_LIST: %s cannot be read\n", file);
      return {};
    }
    return text;
  }
  return builtIn ? builtIn : "";
}

// The list is emptied first, so after a failure it holds nothing from an earlier call. Groups are
// read before the entries because each entry's group is looked up among them.
bool parseList(const std::string& text, AchievementList& list, std::string* error) {
  list = AchievementList();
  json::Value top;
  std::string why;
  if (!json::parse(text, top, &why)) {
    if (error) *error = why;
    return false;
  }
  const json::Value* entries = top.find("achievements");
  if (!entries || entries->kind != json::Kind::array) {
    if (error) *error = "no \"achievements\" in it";
    return false;
  }
  list.game = top.stringAt("game");
  if (const json::Value* groups = top.find("groups"); groups && groups->kind == json::Kind::array)
    for (const json::Value& group : groups->elements)
      if (group.kind == json::Kind::object) list.groups.push_back({group.stringAt("id"), group.stringAt("title")});

  const bool all = everyEntryEnabled();
  for (const json::Value& element : entries->elements) {
    bool present = false;
    const double idNumber = numberAt(element, "id", present);
    AchievementDef def;
    if (!present || !idFromNumber(idNumber, def.id)) continue;
    def.title = element.stringAt("title");
    def.description = element.stringAt("description");
    def.group = element.stringAt("group");
    def.type = element.stringAt("type");
    def.trigger = element.stringAt("trigger");
    def.reason = element.stringAt("reason");
    def.points = pointsFromNumber(numberAt(element, "points", present));
    const json::Value* enabled = element.find("enabled");
    // Only a literal false disables an entry; a missing "enabled" or a 0 leaves it on.
    // ZANT_ACHIEVEMENTS_ALL overrides even the false.
    def.enabled = all || !(enabled && enabled->kind == json::Kind::boolean && !enabled->boolean);
    // Tested before the search for duplicates, so an entry without a rule does not use up its id
    // and a later one with the same id can still be listed.
    if (def.trigger.empty()) continue;
    bool repeated = false;
    for (const AchievementDef& earlier : list.entries) repeated = repeated || earlier.id == def.id;
    if (repeated) continue;
    if (!def.group.empty()) {
      bool known = false;
      for (const AchievementGroup& group : list.groups) known = known || group.id == def.group;
      // A group that "groups" does not define is added with its id as title, so every non-empty
      // group name in the entries has a group to match.
      if (!known) list.groups.push_back({def.group, def.group});
    }
    list.entries.push_back(std::move(def));
  }
  return true;
}

std::string unlockFilePath() {
  if (const char* file = env("ZANT_ACHIEVEMENTS_FILE")) return file;
  const char* settings = env("ZANT_SETTINGS");
  if (!settings) return "achievements.json";
  const std::filesystem::path path(settings);
  std::string stem = path.stem().string();
  for (char& c : stem)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Settings sent to a null device, such as "NUL" or "/dev/null", mean nothing is to be kept, so
  // the unlocks get no path either.
  if (stem == "nul" || stem == "null") return {};
  const std::filesystem::path folder = path.parent_path();
  // "cfg/settings.json" gives "cfg/achievements.json"; a bare "settings.json" has no folder and
  // gives the file in the working directory.
  return folder.empty() ? std::string("achievements.json") : (folder / "achievements.json").string();
}

// The flags in found are only ever set here, never cleared, so pass a fresh struct.
bool readUnlockFile(const std::string& path, std::vector<UnlockRecord>& records, UnlockFileRead* found) {
  if (path.empty()) return false;
  std::string text;
  const FileRead read = readWhole(path, text);
  if (read == FileRead::missing) return false;
  if (read == FileRead::failed) {
    if (found) found->unopenable = true;
    return false;
  }
  json::Value top;
  const json::Value* unlocked = nullptr;
  if (json::parse(text, top)) unlocked = top.find("unlocked");
  if (!unlocked || unlocked->kind != json::Kind::array) {
    if (found) found->unreadable = true;
    return false;
  }
  for (const json::Value& element : unlocked->elements) {
    bool present = false;
    const double idNumber = numberAt(element, "id", present);
    UnlockRecord record;
    if (!present || !idFromNumber(idNumber, record.id)) continue;
    record.title = element.stringAt("title");
    record.points = pointsFromNumber(numberAt(element, "points", present));
    record.when = secondsFromNumber(numberAt(element, "when", present));
    // The reason is a text, or true, which is kept as "yes". False or any other kind leaves it
    // empty, and the unlock counts as a real one.
    if (const json::Value* casual = element.find("casual")) {
      if (casual->kind == json::Kind::string) record.casual = casual->string;
      else if (casual->kind == json::Kind::boolean && casual->boolean) record.casual = "yes";
    }
    // Also compares with records the caller passed in, so those win over the file's.
    bool repeated = false;
    for (const UnlockRecord& earlier : records) repeated = repeated || earlier.id == record.id;
    if (!repeated) records.push_back(std::move(record));
  }
  return true;
}

// Overwrites the three fields of every entry, so an entry without a record is locked again.
// Records whose id is not in the list stay untouched in the vector.
void applyUnlocks(const std::vector<UnlockRecord>& records, AchievementList& list) {
  for (AchievementDef& def : list.entries) {
    const UnlockRecord* match = nullptr;
    for (const UnlockRecord& record : records)
      if (record.id == def.id) {
        match = &record;
        break;
      }
    def.unlocked = match != nullptr;
    def.when = match ? match->when : 0;
    def.casual = match ? match->casual : std::string();
  }
}

// The records are applied even when the read fails, so the list then comes out with everything
// locked.
bool readUnlocks(const std::string& path, AchievementList& list) {
  std::vector<UnlockRecord> records;
  const bool held = readUnlockFile(path, records);
  applyUnlocks(records, list);
  return held;
}

AchievementTally tally(const AchievementList& list) {
  // Point sums saturate (the files' points may sit at the bounds).
  int64_t listed = 0, unlocked = 0;
  // Sums are made in 64 bits and cut back after each addition, so they cannot overflow. 2147483647
  // plus 10 stays 2147483647; a following -10 gives 2147483637.
  auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  };
  AchievementTally t;
  for (const AchievementDef& def : list.entries) {
    // A disabled entry counts nowhere, even when unlocked. A casual unlock counts in unlocked and
    // its points as well as in casual.
    if (!def.enabled) continue;
    ++t.listed;
    listed = clamp32(listed + def.points);
    if (!def.unlocked) continue;
    ++t.unlocked;
    unlocked = clamp32(unlocked + def.points);
    if (!def.casual.empty()) ++t.casual;
  }
  t.pointsListed = clamp32(listed);
  t.pointsUnlocked = clamp32(unlocked);
  return t;
}

std::string unlockFileText(const std::string& game, const std::vector<UnlockRecord>& records) {
  std::string text = "{\n \"what\": ";
  text += json::quote("Achievements unlocked in " + game + ". Keep this file to keep them; \"date\" is only for reading.");
  text += ",\n \"unlocked\": [";
  bool first = true;
  for (const UnlockRecord& record : records) {
    text += first ? "\n  {" : ",\n  {";
    first = false;
    text += "\"id\": " + std::to_string(record.id);
    text += ", \"title\": " + json::quote(record.title);
    text += ", \"points\": " + std::to_string(record.points);
    text += ", \"when\": " + std::to_string(record.when);
    text += ", \"date\": " + json::quote(dateText(record.when));
    // Left out for a real unlock, which readUnlockFile reads back as an empty reason.
    if (!record.casual.empty()) text += ", \"casual\": " + json::quote(record.casual);
    text += "}";
  }
  text += "\n ]\n}\n";
  return text;
}

bool writeUnlockFile(const std::string& path, const std::string& game, const std::vector<UnlockRecord>& records) {
  return zant::settings::replaceFile(path, unlockFileText(game, records));
}

void setUnreadableAside(const std::string& path) {
  std::rename(path.c_str(), (path + ".unreadable").c_str());
  std::fprintf(stderr, "[achievements] %s is not an unlock file as this writes one: kept as %s.unreadable\n",
               path.c_str(), path.c_str());
}

}  // namespace zant::achievements

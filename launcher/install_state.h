#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct GameVariant;

// Where the game is installed and what an install base holds.
namespace zant::launcher {

// The folder that holds the installed game and everything written for the
// player: <PREFIX>_INSTALL_BASE (set and not empty) made absolute against the
// current folder of the first call, else the program's own folder. Decided at
// the first call and kept for the process.
std::filesystem::path installBase();

// The running program's full path; the current folder joined with the game's
// id when the system cannot say.
std::filesystem::path exePath();

// <base>/game and <base>/game/setup.partial.
std::filesystem::path gameDir(const std::filesystem::path& base);
std::filesystem::path stagingDir(const std::filesystem::path& base);
// "game/" followed by the boot file's name, relative to the install base.
std::string gameElfPath();

// Removes a leftover staging folder with its contents, after putting back what
// an install that died there had moved aside; a base that an install holds
// right now is left alone. Every error is ignored.
void removeStaging(const std::filesystem::path& base);

struct Source;
struct Patch;

// What lies in an install base, read from disk on every call.
struct InstallState {
  bool installed = false;       // the game is installed and playable
  int variant = -1;             // the variant installed as the game, -1 for none
  std::vector<int> keptBeside;  // variants kept in game/<key>, ascending

  // The variant the patch makes, else the disc's, can go into game/<key>
  // beside the plain release: it has a key, the plain release is accepted,
  // and either a patch makes it or the plain release is the installed game.
  bool canKeepBeside(const Source& source, const Patch& patch) const;
  // Bytes an install of the disc (and patch) writes: only the variant's when
  // it is kept beside a plain release that is installed already, the disc's
  // and the variant's when both are written, else the disc's.
  uint64_t bytesNeeded(const Source& source, const Patch& patch, bool keep) const;
};

InstallState installState(const std::filesystem::path& base);

// True when the variant lists files and each lies in the folder with its
// listed size (following links). Digests are not computed here.
bool variantFilesPresent(const std::filesystem::path& folder, const GameVariant& variant);

// Bytes available to this user on the drive of the path, or of its nearest
// existing parent; 0 when that cannot be asked.
uint64_t freeBytes(const std::filesystem::path& path);

// bytes / 2^30 printed with the format (for example "%.1f").
std::string formatGiB(uint64_t bytes, const char* format);

// The settings file of a base: ZANT_SETTINGS when set and not empty, else the
// base's "settings.ini".
std::filesystem::path settingsFileOf(const std::filesystem::path& base);

// Writes "settings.ini" in the current folder with the text, replacing it
// whole (zant::settings::replaceFile), when ZANT_SETTINGS is unset or empty,
// the text is not empty and the file is missing or its status cannot be read.
void writeSettingsWhenMissing(const std::string& text);

// Writes the variant's settings line into the settings file (the game's
// default text when the file cannot be read), replacing it whole
// (zant::settings::replaceFile), then sets the value for this run too. False for an index out of
// range, a line without "=" or a failed write; the file is untouched then.
bool applyVariantSetting(const std::filesystem::path& settingsFile, int variantIndex);

}  // namespace zant::launcher

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zant {
struct Picture;
}

// One disc file a patch variant replaces.
struct GameFile {
  const char* name = "";
  uint64_t size = 0;
  const char* sha1 = "";
};

// One optional patched form of the game the setup offers.
struct GameVariant {
  const char* label = "";
  std::vector<GameFile> files;
  const char* key = "";
  const char* keepText = "";
  const char* settingsLine = "";
  const char* help = "";
  const char* patchFile = "";
  uint64_t patchSize = 0;
  const char* patchSha1 = "";
  uint64_t sourceSize = 0;
  const char* sourceMd5 = "";
  const char* bootElfSha1 = "";
};

struct Credit {
  const char* name = "";
  const char* role = "";
  const char* notice = "";
};

struct EnvDefault {
  const char* name = "";
  const char* value = "";
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// Everything particular to the one game this program is built for. Texts are
// static and not owned; unset texts are "" (never null).
struct GameInfo {
  const char* title = "";
  const char* titleWord = "";
  const char* titleNumber = "";
  const char* id = "";
  const char* envPrefix = "";
  const char* version = "";
  const char* serial = "";
  const char* region = "";
  const char* bootElf = "";
  const char* bootElfSha1 = "";
  double installSizeGb = 0.0;
  std::vector<GameVariant> variants;
  bool plainReleaseAccepted = true;
  Rgb accent{196, 30, 45};
  Rgb accentLight{222, 50, 64};
  void (*addSettingRows)() = nullptr;
  bool (*loadLauncherArt)(const std::string& gameFolder, zant::Picture& out) = nullptr;
  const char* updateRepository = "";
  // The release service's REST API base ("https://host", no trailing "/")
  // and the prefix every release archive's address must start with
  // ("https://download-host/"). Empty: no list is fetched, no archive accepted.
  const char* updateApiBase = "";
  const char* updateDownloadPrefix = "";
  const char* defaultSettings = "";
  const char* achievementsJson = "";
  std::vector<Credit> credits;
  const char* notices = "";
  const char* projectLink = "";
  const char* donationLink = "";
  std::vector<EnvDefault> envDefaults;
  std::vector<const char*> savePrefixes;
  int (*runGame)(int argc, char** argv) = nullptr;
};

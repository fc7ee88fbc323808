#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct GameInfo;

// The release check: the project's release list, its version rules, the
// record of what is being updated and the small routines the update panel
// and the update job share.
namespace zant::launcher {

struct UpdateTarget {
  std::string repository;   // owner/name on the release service; empty: no update source
  std::string assetSuffix;  // the ending of the release archive's name
  std::string version;      // the running program's version
  std::string exeName;      // the program's file name
  std::string envPrefix;    // of the update's environment variables
  std::vector<std::string> keep;           // paths an update never touches
  std::vector<std::string> keepIfPresent;  // paths an update skips when they exist
  // The variable envPrefix + "_" + name when set and not empty, else null.
  const char* env(const char* name) const;
  // What an update leaves alone in the program folder `folder`: rel is the
  // relative name with '/' separators.
  bool keeps(const std::string& rel, const std::filesystem::path& folder) const;
  // The folders the clean-up stays out of: lower case, '/'-separated, with
  // a trailing '/'.
  bool keepsFolder(const std::string& folder) const;
};

// The ending of this build's release archives.
inline constexpr const char* kAssetSuffix = "-linux-x86_64.zip";

// The target of the running game: its repository and version, the archive
// ending of this build, the program's name (the game's id: no ".exe" here),
// "game/" kept and "settings.ini" kept when present.
UpdateTarget updateTargetOf(const GameInfo& game);

struct Release {
  std::string tag;
  std::string version;  // tag without one leading 'v'/'V', '-' shown as ' '
  std::string pageUrl;
  std::string notes;
  std::string date;  // the first 10 characters of "published_at"
  std::string url;
  std::string assetName;
  uint64_t size = 0;  // 0 when not listed as a positive number
  std::string sha256;  // 64 lower-case hexadecimal digits
};

struct Version {
  std::vector<uint32_t> numbers;
  int stage = 3;  // 0 alpha or preview, 1 beta, 2 rc, 3 release
  uint32_t stageNumber = 0;
};

Version parseVersion(const std::string& text);
// True when a is strictly newer than b.
bool compareVersions(const std::string& a, const std::string& b);
bool looksLikeVersion(const std::string& text);
// SKORVANHEL2_UPDATE_AS when set, else the target's version.
std::string currentVersion(const UpdateTarget& target);

// Picks the newest acceptable release newer than `current` from the list
// text. True with *out when one was chosen; a list that does not read sets
// *error (when given).
bool readReleases(const std::string& list, const std::string& current, const std::string& assetSuffix, Release* out,
                  std::string* error);

bool isSafeRelativeName(const std::string& name);
// RECOMPLAUNCHER set, not empty and not "0": an outside launcher updates the game.
bool recompLauncherSet();
// Opens an address that starts "https://" in the browser; anything else is ignored.
void openHttpsLink(const std::string& address);
// The part of the repository after its first '/', "/", the version; spaces as '-'.
std::string userAgent(const UpdateTarget& target);

// The release service's addresses: the REST API base and the prefix every
// archive address must start with (the test seam's when set).
std::string updateApiBase();
std::string updateDownloadPrefix();

class UpdateCheck {
 public:
  struct State {
    std::atomic<bool> done{false};
    bool available = false;
    Release release;
    std::string error;
  };

  // Starts a check on a detached thread; an earlier one's result is dropped.
  void start(const UpdateTarget& target);
  // True once per start, on the first call after the check finished.
  bool poll();

  bool available = false;
  Release release;
  std::string error;
  std::shared_ptr<State> state;
};

}  // namespace zant::launcher

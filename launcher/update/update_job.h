#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/update/release.h"

// The update job: on a worker thread it fetches a release's archive into the
// staging folder ".update" beside the program while computing its SHA-256,
// checks size and digest, unpacks what it installs and swaps each file into
// place, keeping the replaced one under its name with ".old" appended, with a
// roll-back when a file cannot be replaced. A manifest in ".update" records
// the swap so that the clean-up after the restart deletes exactly the .old
// files it made, and a start after an interrupted swap puts them back.
namespace zant::launcher {

class UpdateJob {
 public:
  enum Phase : int32_t { Downloading = 0, Checking = 1, Unpacking = 2, Installing = 3, Done = 4 };

  UpdateJob() = default;
  UpdateJob(const UpdateJob&) = delete;
  UpdateJob& operator=(const UpdateJob&) = delete;
  // Sets cancel and waits for the worker's running step to end.
  ~UpdateJob();

  void start(const UpdateTarget& target, const std::filesystem::path& folder, const Release& release);
  // True once per start, after the worker finished; it is joined then, and
  // only then may ok, error and putBackIncomplete be read.
  bool hasEnded();
  std::string phaseText() const;

  std::atomic<int32_t> phase{Downloading};
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{1};
  std::atomic<bool> cancel{false};
  bool ok = false;
  bool putBackIncomplete = false;
  std::string error;
  std::atomic<bool> finished{false};

 private:
  std::thread worker_;
};

// Fails the job: the staging folder goes, the message is kept and logged.
void failJob(const std::filesystem::path& folder, UpdateJob& job, const std::string& message);

// The pattern rule shared with the clean-up: a pattern ending in '/' covers
// everything below that folder, any other only that path (both lower case).
bool matchesKeep(const std::string& pattern, const std::string& lowerPath);

// The record of a swap inside ".update": the relative names moved into place,
// each with whether it replaced a file (kept as its .old), and whether the
// swap ended.
struct UpdateManifest {
  struct Entry {
    std::string rel;
    bool replaced = false;
  };
  bool ended = false;
  std::vector<Entry> entries;
};
std::filesystem::path manifestPath(const std::filesystem::path& folder);
// Writes the manifest in full and flushes it (and its folder) to the disc.
bool writeManifest(const std::filesystem::path& folder, const UpdateManifest& manifest);
// False when there is none or it does not read.
bool readManifest(const std::filesystem::path& folder, UpdateManifest& manifest);

namespace testing {
// The file operations a test can make fail, and the free-space answer it can
// give; set from test code only, never while a job runs.
struct UpdateFileSeam {
  // Asked before each operation ("set aside", "move in", "restore",
  // "remove", "delete old") with its target; true makes it fail.
  std::function<bool(const char* operation, const std::filesystem::path& target)> fails;
  // Replaces the drive's free bytes when set (0: no answer).
  std::function<uint64_t(const std::filesystem::path& folder)> freeBytes;
};
void setUpdateFileSeam(const UpdateFileSeam* seam);
const UpdateFileSeam* updateFileSeam();
}  // namespace testing

}  // namespace zant::launcher

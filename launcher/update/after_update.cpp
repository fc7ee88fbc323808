/*
 * Handles what follows a swap of program files: starting the program again, reading the note of
 * the earlier version, and removing or undoing what the swap left behind. Files set aside carry
 * ".old" next to their target, and the manifest says which entries were replaced and whether the
 * swap ended. afterUpdate starts one detached thread that deletes the leftovers of an ended swap,
 * or calls recoverUpdate for one that did not end. An atomic flag tells other threads whether that
 * work is still running.
 */
#include "launcher/update/after_update.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "launcher/install_state.h"
#include "launcher/update/update_job.h"

extern char** environ;

namespace zant::launcher {
namespace fs = std::filesystem;

namespace {

// With the default 250 ms there are 39 waits between 40 passes, so cleaning up gives up after a
// little under 10 seconds.
constexpr int kCleanupPasses = 40;
std::atomic<bool> cleanupRunning{false};
std::atomic<int> passMs{250};

fs::path oldOf(const fs::path& target) {
  fs::path old = target;
  old += ".old";
  return old;
}

// Looks at the entry itself and not at what a link points to, so a dangling link counts as
// present. A path that cannot be examined counts as absent.
bool existsAnyKind(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool deleteOld(const fs::path& old) {
  const testing::UpdateFileSeam* seam = testing::updateFileSeam();
  if (seam && seam->fails && seam->fails("clean up", old)) return false;
  // A file that is already gone counts as deleted, so repeated passes do not fail on it.
  return ::unlink(old.c_str()) == 0 || errno == ENOENT;
}

// Deletes the .old files of an ended swap, at most 40 passes apart by the
// pass time while the previous process still holds one, then ".update".
void cleanUp(fs::path folder) {
  const fs::path staging = folder / ".update";
  UpdateManifest manifest;
  std::error_code ec;
  if (!readManifest(folder, manifest)) {
    std::fprintf(stderr, "[update] no record of the last swap: only %s is removed\n", staging.c_str());
    fs::remove_all(staging, ec);
    cleanupRunning = false;
    return;
  }
  if (!manifest.ended) {
    std::string report;
    recoverUpdate(folder, report);
    if (!report.empty()) std::fprintf(stderr, "[update] %s\n", report.c_str());
    cleanupRunning = false;
    return;
  }
  for (int pass = 0; pass < kCleanupPasses; ++pass) {
    if (pass > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(passMs.load());
      std::this_thread::sleep_until(until);
    }
    bool failed = false;
    for (const UpdateManifest::Entry& e : manifest.entries) {
      if (!e.replaced) continue;
      const fs::path target = folder / e.rel;
      const fs::path old = oldOf(target);
      // The .old file is deleted only while its target exists; otherwise it may be the only copy
      // left.
      if (existsAnyKind(old) && existsAnyKind(target) && !deleteOld(old)) failed = true;
    }
    if (!failed) {
      // ".update" goes only after a pass without failures. If every pass fails it stays, and the
      // next afterUpdate starts the cleanup again.
      fs::remove_all(staging, ec);
      break;
    }
  }
  cleanupRunning = false;
}

}  // namespace

namespace testing {
void setCleanupPassMs(int ms) { passMs = ms > 0 ? ms : 250; }
}  // namespace testing

fs::path exeFolder() { return exePath().parent_path(); }

bool restartSelf(const UpdateTarget& target, const fs::path& folder,
                 const std::vector<std::pair<std::string, std::string>>& environment) {
  const std::string program = (folder / target.exeName).string();
  // The environment: this process's, with the changes laid over it.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string name = eq ? std::string(*e, size_t(eq - *e)) : std::string(*e);
    bool replaced = false;
    for (const auto& change : environment) replaced = replaced || change.first == name;
    // Names that are about to be changed are left out, so the child does not see both an old and a
    // new value.
    if (!replaced) env.push_back(*e);
  }
  for (const auto& change : environment) env.push_back(change.first + "=" + change.second);
  // These pointers reach into the strings of env, so env must not change from here until the
  // spawn.
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // A closed standard descriptor is opened on /dev/null in the child; otherwise the first file it
  // opens would take that number and receive its output.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A new session detaches the child from this process's terminal and process group, so signals
  // sent to them do not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so rc and not errno goes into the message.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) std::fprintf(stderr, "[update] could not start %s: %s\n", program.c_str(), std::strerror(rc));
  return rc == 0;
}

bool afterUpdate(const UpdateTarget& target, const fs::path& folder, std::string* previous) {
  (void)target;
  const fs::path staging = folder / ".update";
  std::error_code ec;
  if (fs::symlink_status(staging, ec).type() != fs::file_type::directory) return false;
  const fs::path note = staging / "updated-from.txt";
  bool read = false;
  if (FILE* in = std::fopen(note.c_str(), "rb")) {
    char text[63];
    const size_t n = std::fread(text, 1, sizeof text, in);
    if (previous) previous->assign(text, n);
    std::fclose(in);
    read = true;
  }
  // The note is removed before the cleanup starts, so the earlier version is reported for one
  // start only, even if ".update" stays longer.
  fs::remove(note, ec);
  // Set before the thread exists, so a caller asking right after this function cannot see false
  // while the cleanup has yet to begin. If the thread cannot be started, the flag is taken back.
  cleanupRunning = true;
  try {
    std::thread(cleanUp, folder).detach();
  } catch (...) {
    cleanupRunning = false;
    throw;
  }
  return read;
}

bool updateCleanupRunning() { return cleanupRunning.load(); }

bool recoverUpdate(const fs::path& folder, std::string& report) {
  report.clear();
  UpdateManifest manifest;
  if (!readManifest(folder, manifest) || manifest.ended) return true;
  bool all = true;
  size_t restored = 0;
  // Entries are undone last to first, the reverse of their order in the manifest. A failure does
  // not stop the loop, so as many files as possible are put back.
  for (auto it = manifest.entries.rbegin(); it != manifest.entries.rend(); ++it) {
    const fs::path target = folder / it->rel;
    const fs::path old = oldOf(target);
    if (it->replaced) {
      // Set aside (and perhaps replaced already): the original goes back.
      if (existsAnyKind(old)) {
        if (::rename(old.c_str(), target.c_str()) == 0)
          ++restored;
        else
          all = false;
      }
    } else if (existsAnyKind(target)) {
      std::error_code ec;
      if (fs::remove(target, ec))
        ++restored;
      else
        all = false;
    }
  }
  std::error_code ec;
  // ".update" is kept when anything failed, so a later call can try again.
  if (all) fs::remove_all(folder / ".update", ec);
  report = all ? "an interrupted update was undone (" + std::to_string(restored) + " files put back)"
               : "an interrupted update could not be undone in full: unzip the release over " + folder.string();
  return all;
}

}  // namespace zant::launcher

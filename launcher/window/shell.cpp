/*
 * Runs desktop helpers as child processes and collects what they leave behind. Dialogs and links
 * share one spawn helper but differ in how the child ends: a dialog call blocks, reads the chosen
 * path from a pipe and waits for its own child, while a link's process id goes into a list and the
 * call returns. That list shrinks only when reapChildren is called, so it has to be called
 * repeatedly. The list has no lock.
 */
#include "launcher/window/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shell/lang.h"

extern char** environ;

namespace zant::launcher {
namespace {

std::vector<pid_t> openers;

bool onPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size() && !dirs.empty()) {
    // For "/a:/b", start goes 0, 3, 6; 6 is past the size of 5, which ends the loop. Empty entries
    // are skipped.
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts the program found on PATH with the argument vector; its standard
// input from /dev/null and its standard output into `outFd` when that is not
// negative. 0 when it could not start.
pid_t start(std::vector<std::string> args, int outFd) {
  // The pointers refer to this function's own copy of the strings, which lives until the spawn has
  // returned.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  pid_t pid = 0;
  // posix_spawnp returns its error code directly, so errno is not consulted.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

}  // namespace

bool hasFileDialogs() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return ((x && *x) || (wayland && *wayland)) && onPath("zenity");
}

std::vector<std::filesystem::path> showOpenDialog(void*, const std::string& title, bool folder) {
  std::vector<std::string> args = {"zenity", "--file-selection"};
  if (folder) args.emplace_back("--directory");
  args.push_back("--title=" + title);
  if (!folder) {
    args.push_back(std::string("--file-filter=") + zant::lang::translate("Disc images (*.iso)") + " | *.iso *.ISO");
    args.push_back(std::string("--file-filter=") + zant::lang::translate("All files") + " | *");
  }
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; only the duplicate on descriptor 1
  // survives there.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = start(args, fds[1]);
  // While this process held the write end, the read loop below would never see end of file.
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return {};
  }
  // Output is drained before the wait, so the child cannot block on a full pipe.
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return {};
  // Status 1: the player cancelled; anything but 0 is no choice.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return {};
  return {std::filesystem::path(out)};
}

std::vector<std::filesystem::path> pickFile(void* owner, const std::string& title) {
  return showOpenDialog(owner, title, false);
}

std::filesystem::path pickFolder(void* owner, const std::string& title) {
  std::vector<std::filesystem::path> paths = showOpenDialog(owner, title, true);
  return paths.empty() ? std::filesystem::path() : paths.front();
}

void openLink(const std::string& url) {
  if (url.compare(0, 8, "https://") != 0 || url.size() < 8) return;
  // xdg-open may run the browser in the foreground: never waited for here.
  if (const pid_t pid = start({"xdg-open", url}, -1)) openers.push_back(pid);
}

void reapChildren() {
  // Each process id is polled by itself, leaving a dialog's child alone. A result of 0 means still
  // running and stays listed; ECHILD means nothing is left to collect.
  openers.erase(std::remove_if(openers.begin(), openers.end(),
                               [](pid_t pid) {
                                 int status = 0;
                                 const pid_t r = waitpid(pid, &status, WNOHANG);
                                 return r == pid || (r < 0 && errno == ECHILD);
                               }),
                openers.end());
}

int childrenRunning() { return int(openers.size()); }

void allowForegroundHandover() {}

}  // namespace zant::launcher

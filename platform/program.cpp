/*
 * Wraps Linux process services: finding the running executable, running a child to its end,
 * trimming the heap and classifying a descriptor.
 */
#include "platform/program.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace zant::platform {

std::filesystem::path programPath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
}

bool runAndWait(const std::filesystem::path& program, const std::vector<std::string>& args, int* exitCode) {
  // argv points into these strings, so they must stay unchanged until the spawn.
  std::vector<std::string> argStrings = args.empty() ? std::vector<std::string>{program.native()} : args;
  std::vector<char*> argv;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // The child reads end-of-file at once instead of taking the parent's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;

  int status = 0;
  // A signal handler may interrupt the wait; giving up then would leave the child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // Death by signal follows the shell's convention: signal 9 gives 137.
  int code = 1;
  if (WIFEXITED(status)) code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
  if (exitCode) *exitCode = code;
  return true;
}

void releaseUnusedMemory() { malloc_trim(0); }

// The type comes from the open descriptor itself; character devices that are not terminals, such
// as /dev/null, fall through to Other.
StreamKind streamKind(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return StreamKind::Closed;
  if (isatty(fd)) return StreamKind::Terminal;
  if (S_ISFIFO(st.st_mode)) return StreamKind::Pipe;
  if (S_ISREG(st.st_mode)) return StreamKind::DiskFile;
  return StreamKind::Other;
}

}  // namespace zant::platform

/*
 * Decides where standard output and error go and rewires the descriptors beneath them.
 * setUpLogging judges both streams by kind, then keeps them, copies the usable one over the other,
 * or leaves the work to logIntoFile. Both ways of redirecting end in redirectStdStreams.
 */
#include "launcher/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "launcher/driver.h"
#include "platform/program.h"
#include "platform/signal_stack.h"
#include "runtime/game_info.h"

namespace fs = std::filesystem;

namespace zant::launcher {
namespace {

using platform::StreamKind;

bool usable(StreamKind kind) {
  return kind == StreamKind::Terminal || kind == StreamKind::Pipe || kind == StreamKind::DiskFile;
}

// A copy of fd numbered above 2, closing fd; -1 on failure.
int aboveStandard(int fd) {
  if (fd > 2) return fd;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return copy;
}

void logIntoFile(const fs::path& base) {
  const GameInfo* game = gameInfo();
  const std::string id = game && game->id ? game->id : "";
  std::error_code ec;
  fs::create_directories(base, ec);
  const fs::path log = base / (id + ".log");
  // The error is ignored: a first run has no log to keep.
  fs::rename(log, base / (id + ".prev.log"), ec);
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // With standard descriptors closed, open may return 0, 1 or 2, which redirectStdStreams would
  // not close.
  fd = aboveStandard(fd);
  if (fd < 0) return;
  redirectStdStreams(fd);
  // Static because stdout goes on using it after the return. It is set after redirectStdStreams,
  // which turns buffering off.
  static char buffer[65536];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  startLogFlusher();
}

}  // namespace

void redirectStdStreams(int fd) {
  // Text still buffered belongs to the old targets, so it is flushed before they change.
  std::fflush(stdout);
  std::fflush(stderr);
  if (fd != 1) dup2(fd, 1);
  if (fd != 2) dup2(fd, 2);
  if (fd > 2) close(fd);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void startLogFlusher() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      ::platform::prepareThreadForSignals();
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::fflush(stdout);
      }
    }).detach();
  });
}

void setUpLogging(const fs::path& base) {
  const bool out = usable(platform::streamKind(1));
  const bool err = usable(platform::streamKind(2));
  if (out != err) {
    const int copy = fcntl(out ? 1 : 2, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) redirectStdStreams(copy);
  } else if (!out) {
    logIntoFile(base);
    return;
  }
  if (platform::streamKind(1) == StreamKind::DiskFile) startLogFlusher();
}

}  // namespace zant::launcher

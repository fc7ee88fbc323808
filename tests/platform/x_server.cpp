/*
 * Gives a test process one X display: it starts a private Xvfb server or else falls back to the
 * display in DISPLAY, and sends fake input through XTest. The first instance() call does the whole
 * start-up, so a screen size must be set before it. If both routes fail, display_ stays null and
 * why_ holds the reason; the input methods need an open display, so callers check available()
 * first.
 */
#include "tests/platform/x_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace zant::test {

namespace {

std::string findProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/a:/b" start is 0, then 3, then 6, which is past the size of 5 and ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

int screenWidth = 1280;
int screenHeight = 720;

// Starts Xvfb on a free display number and returns that number, or -1.
int startXvfb(const std::string& program, int& pid, std::string& why) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why = "no pipe";
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // -terminate: the server ends when its last client (this process) goes.
  const std::string screen = std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24";
  std::vector<std::string> args = {program, "-displayfd", "3", "-screen", "0", screen,
                                   "-nolisten", "tcp", "-terminate"};
  // These pointers refer into args, which must stay unchanged until the spawn; the list must end
  // in null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int rc = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy still open, read() would not see end of file if the server died without
  // writing.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    why = std::string("Xvfb does not start: ") + std::strerror(rc);
    return -1;
  }
  // Set before the wait, so the constructor can stop the child even when -1 comes back.
  pid = child;
  std::string text;
  // The number can arrive in pieces, so the newline marks it as whole: "1" then "02\n" gives 102.
  // The 20 seconds apply to each wait, not to the total.
  while (text.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(fds[0]);
  if (text.find('\n') == std::string::npos) {
    why = "Xvfb gave no display number";
    return -1;
  }
  return std::atoi(text.c_str());
}

}  // namespace

void XServer::setScreenSize(int width, int height) {
  screenWidth = width;
  screenHeight = height;
}

XServer& XServer::instance() {
  static XServer server;
  return server;
}

XServer::XServer() {
  if (!std::getenv("LIBGL_ALWAYS_SOFTWARE")) setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  std::string xvfb = findProgram("Xvfb");
  if (!xvfb.empty()) {
    int number = startXvfb(xvfb, pid_, why_);
    if (number >= 0) {
      std::string name = ":";
      name += std::to_string(number);
      display_ = XOpenDisplay(name.c_str());
      if (display_) {
        // Changed only once the connection works, so a failed private server leaves the inherited
        // DISPLAY for the fallback below.
        setenv("DISPLAY", name.c_str(), 1);
        return;
      }
      why_ = "the private Xvfb server does not answer";
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      // Zero makes isPrivate() false and keeps the destructor from signalling a process already
      // reaped.
      pid_ = 0;
    }
  }
  const char* shared = std::getenv("DISPLAY");
  if (shared && *shared) {
    display_ = XOpenDisplay(shared);
    if (display_) return;
    why_ += (why_.empty() ? "" : "; ") + std::string("DISPLAY=") + shared + " does not answer";
  } else if (why_.empty()) {
    why_ = "Xvfb is not installed and DISPLAY is not set";
  }
}

XServer::~XServer() {
  if (display_) XCloseDisplay(display_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void XServer::key(const char* keysymName, bool down) {
  KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysymName));
  XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  // Waits until the server has processed the request, so the test's next step does not run ahead
  // of the input.
  XSync(display_, False);
}

void XServer::moveTo(int x, int y) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XSync(display_, False);
}

void XServer::button(int number, bool down) {
  XTestFakeButtonEvent(display_, unsigned(number), down ? True : False, CurrentTime);
  XSync(display_, False);
}

}  // namespace zant::test

#pragma once

#include <string>

typedef struct _XDisplay Display;

namespace zant::test {

// A display for window tests. A private Xvfb server of this test process when
// the program is installed (so focus, input and fullscreen tests never meet
// the windows of tests running beside them), else the display DISPLAY names.
// DISPLAY is pointed at it. The server ends with the process.
class XServer {
 public:
  static XServer& instance();
  // The private server's screen size (1280 x 720 unless set); one per test
  // process, set before the first instance() call.
  static void setScreenSize(int width, int height);
  bool available() const { return display_ != nullptr; }
  const std::string& why() const { return why_; }
  bool isPrivate() const { return pid_ > 0; }
  // The test's own connection, for injected input (XTest).
  Display* display() const { return display_; }

  // Injected input, synchronised with the server.
  void key(const char* keysymName, bool down);
  void moveTo(int x, int y);
  void button(int number, bool down);

  ~XServer();

 private:
  XServer();
  Display* display_ = nullptr;
  int pid_ = 0;
  std::string why_;
};

}  // namespace zant::test

// Skips the test, with the reason, when no display can be had at all.
#define ZANT_REQUIRE_DISPLAY()                                                 \
  do {                                                                         \
    if (!::zant::test::XServer::instance().available())                        \
      GTEST_SKIP() << "no X display: " << ::zant::test::XServer::instance().why(); \
  } while (0)

// Skips the test when the display is shared with other tests (no private server).
#define ZANT_REQUIRE_PRIVATE_DISPLAY()                                          \
  do {                                                                          \
    ZANT_REQUIRE_DISPLAY();                                                     \
    if (!::zant::test::XServer::instance().isPrivate())                         \
      GTEST_SKIP() << "Xvfb is not installed: focus and input need a display of their own"; \
  } while (0)

// The host input on a real window of the test's own display: a key injected
// through the X server reaches the pad data.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/window.h"
#include "shell/input.h"
#include "tests/platform/x_server.h"
#include "tests/shell/input_support.h"

namespace p = zant::platform;
using zant::test::InputTest;

namespace {

// Events are pumped before each check, up to 400 times with 5 ms between, so a condition that
// never comes true costs about two seconds and returns false instead of hanging the test.
template <typename F>
bool pollUntil(F done) {
  for (int i = 0; i < 400; ++i) {
    p::pollInputEvents();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

TEST_F(InputTest, AnInjectedSpaceClearsCrossInTheHighByte) {
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  std::string reason;
  ASSERT_TRUE(p::openWindow(160, 120, "input test", {.alwaysRun = true}, &reason)) << reason;
  // The X server sends keys to the window with the focus, so the injection below has to wait for
  // it.
  ASSERT_TRUE(pollUntil([] { return p::windowFocused(); }));
  zant::input::HostInput input;
  uint8_t data[8] = {};
  ::testing::internal::CaptureStderr();
  input.pollPad(data);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[input] keyboard and mouse\n");
  EXPECT_EQ(data[3], 0xFF);

  auto& x = zant::test::XServer::instance();
  x.key("space", true);
  EXPECT_TRUE(pollUntil([] { return p::keyDown(zant::input::kKeySpace); }));
  // A pressed button is a cleared bit: with 0x40 gone, 0xFF becomes 0xBF. The cast cuts the wider
  // result of ~ back to 16 bits so that the two sides can be equal.
  EXPECT_EQ(input.pollPad(data), uint16_t(~zant::input::kPadCross));
  EXPECT_EQ(data[3], 0xBF);
  EXPECT_EQ(data[2], 0xFF);
  x.key("space", false);
  EXPECT_TRUE(pollUntil([] { return !p::keyDown(zant::input::kKeySpace); }));
  input.pollPad(data);
  EXPECT_EQ(data[3], 0xFF);
  p::closeWindow();
}

// The device is chosen by whichever thread polls: at a hand-over seen by two
// polls at once, one line is printed and both end on the same device.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/input.h"
#include "shell/input.h"
#include "tests/shell/input_support.h"

namespace p = zant::platform;
using zant::test::InputTest;

TEST_F(InputTest, TwoThreadsPollingAtAHandOverPrintOneLine) {
  zant::input::HostInput input;
  constexpr int kRounds = 200;
  p::testing::FakePad idle;
  p::testing::FakePad pressed;
  pressed.buttons[p::kGamepadButtonRightFaceDown] = true;
  p::testing::setFakePad(0, idle);
  ::testing::internal::CaptureStderr();
  int handOvers = 0;
  for (int round = 0; round < kRounds; ++round) {
    const bool toPad = round % 2 == 0;
    // Round 0 starts from "no device yet" with the pad present and pressed.
    if (toPad) {
      p::testing::setFakeKey(zant::input::kKeySpace, false);
      p::testing::setFakePad(0, pressed);
    } else {
      p::testing::setFakePad(0, idle);
      p::testing::setFakeKey(zant::input::kKeySpace, true);
    }
    std::atomic<int> ready{0};
    int seen[2] = {};
    auto poll = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      uint8_t data[8] = {};
      input.pollPad(data);
      seen[i] = input.activeDevice();
    };
    std::thread a(poll, 0), b(poll, 1);
    a.join();
    b.join();
    ++handOvers;
    const int wanted = toPad ? 0 : -1;
    EXPECT_EQ(seen[0], wanted);
    EXPECT_EQ(seen[1], wanted);
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (char c : printed) lines += c == '\n';
  EXPECT_EQ(lines, size_t(handOvers)) << printed.substr(0, 400);
}

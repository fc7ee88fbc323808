// A choice applied at once lets the game thread through exactly four
// vertical blanks while the menu stays open, each taken once.

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/shell/menu_fixture.h"

namespace {

namespace B = zant::input;
using zant::test::MenuBench;

class MenuGrant : public MenuBench {};

TEST_F(MenuGrant, AChoiceLetsTheGameRunFourVerticalBlanks) {
  openMenu(0.0);
  frame(0.1, 0);
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  // The game thread: at each vertical blank it waits while the game is held,
  // as the scheduler does, then runs the frame.
  std::thread game([&] {
    while (!stop.load()) {
      if (zant::settings::gameHeld()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      ran.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.load(), 0);  // held while the menu is open
  press(0.2, B::kPadRight);     // "Display Mode" applies at once
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ran.load() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(zant::host::menuGrantFrames.load(), 0);
  // A row that only takes effect at the next start grants nothing.
  for (int i = 0; i < 4; ++i) press(0.3 + 0.01 * i, B::kPadDown);
  press(0.4, B::kPadRight);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran.load(), 4);
  stop.store(true);
  game.join();
}

}  // namespace

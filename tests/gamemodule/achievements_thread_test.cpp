/*
 * Races one achievement state between two threads. A game thread makes 30 rules come true, one per
 * vertical blank, while the test's own thread takes pop-ups and keeps storing the setting. That
 * loop ends once the game thread is done and no pop-up is pending; only then are the counts
 * checked.
 */
#include "gamemodule/achievements.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zant::achievements {
namespace {

std::atomic<uint64_t> g_clock{0};
uint64_t steppingClock() { return g_clock.fetch_add(100'000'000) + 100'000'000; }

// The game thread unlocks, writes and queues while the overlay's thread takes
// pop-ups and the menu flips the setting: every unlock is shown or dropped by
// the queue's bound, never torn.
TEST(AchievementThreads, UnlocksWhileTheOverlayDraws) {
  zant::test::TempDir dir;
  zant::test::ScopedEnv file("ZANT_ACHIEVEMENTS_FILE", dir.file("a.json").c_str());
  zant::test::ScopedEnv list("ZANT_ACHIEVEMENT_LIST", nullptr);
  zant::test::ScopedEnv preview("ZANT_ACHIEVEMENT_PREVIEW", nullptr);
  std::string text = R"({"game": "G", "achievements": [)";
  for (int n = 0; n < 30; ++n) {
    char rule[32];
    std::snprintf(rule, sizeof rule, "0xH%06x=1", 0x2000 + n);
    text += (n ? "," : "") + std::string("{\"id\": ") + std::to_string(n + 1) + ", \"title\": \"T\", \"trigger\": \"" +
            rule + "\"}";
  }
  text += "]}";
  AchievementState s;
  s.popupsSetting = 1;
  s.setClock(&steppingClock);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(s.start(text.c_str()));
  std::atomic<bool> done{false};
  std::thread game([&] {
    std::vector<uint8_t> ram(kRdramSize, 0);
    uint64_t count = 0;
    // A first pass over all-zero memory, so that each later pass meets exactly one newly true
    // rule.
    s.onVerticalBlank(ram.data(), ++count, nullptr);
    for (int n = 0; n < 30; ++n) {
      ram[0x2000 + n] = 1;
      s.onVerticalBlank(ram.data(), ++count, nullptr);
    }
    done = true;
  });
  int shown = 0;
  // done is read first: once it is true nothing more can be queued, so an empty queue really is
  // the end. In the other order a pop-up queued between the two reads could be missed.
  while (!done || s.popupPending()) {
    AchievementPopup popup;
    if (s.currentPopup(popup) && popup.slide == 0.0f) ++shown;
    s.popupsSetting.store(1);
  }
  game.join();
  testing::internal::GetCapturedStderr();
  EXPECT_GE(shown, 16);
  EXPECT_LE(shown, 30);
  EXPECT_EQ(s.records().size(), 30u);
}

}  // namespace
}  // namespace zant::achievements

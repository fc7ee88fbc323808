/*
 * Tests the bot that plays by overriding the pad. The tests lay out the player, objects, camera
 * and messages in guest memory, then step the bot one vertical blank at a time, telling it the
 * blank's number and whether a scene is running. What it did is read from the pad override, from
 * the player's position in memory and from its log lines. The bot remembers things from step to
 * step, so the numbers rise within a run and resetTestTools parts one run from the next;
 * environment variables switch it on and script its presses.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "gamemodule/test_tools.h"
#include "stubs/pad_stubs.h"
#include "tests/support/game_module_rig.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_kit.h"

namespace {

using zant::test::ScopedEnv;

constexpr uint16_t kCross = 0x4000, kStart = 0x0008, kSquare = 0x8000, kL2 = 0x0100;
// The words in an object's type field by which the bot tells what it is looking at; its log calls
// them Box and Item.
constexpr uint32_t kBox = 0x5988D0, kItem = 0x599010;

class Bot : public zant::test::GameModuleTest {
 public:
  void SetUp() override {
    GameModuleTest::SetUp();
    installScheduler();
    skorvanhel2::testing::resetTestTools();
    // The pad override outlives a single test, so it is cleared on the way in as well as on the
    // way out.
    ps2_stubs::clearPadOverride();
  }
  void TearDown() override {
    ps2_stubs::clearPadOverride();
    skorvanhel2::testing::resetTestTools();
    GameModuleTest::TearDown();
  }
  void setFloat(uint32_t a, float v) { poke32(a, std::bit_cast<uint32_t>(v)); }
  float getFloat(uint32_t a) const { return std::bit_cast<float>(peek32(a)); }
  // Puts the player at a place, in the same three words that the bot writes when it puts the
  // player down. Height grows towards minus: a y of -3 is logged as "3 up".
  void onFoot(float x, float y, float z) {
    poke32(0x495764, 0x595560);
    setFloat(0x495730, x), setFloat(0x495734, y), setFloat(0x495738, z);
  }
  // The position starts at byte 48 with a 1 in the word behind it, the next two groups of four
  // words have a 1 in their last, and the type is at byte 100. The objects in these tests lie
  // 0x200 apart, so they do not overlap.
  void object(uint32_t at, uint32_t type, float x, float y, float z) {
    setFloat(at, 1), setFloat(at + 4, 0), setFloat(at + 8, 0);
    setFloat(at + 48, x), setFloat(at + 52, y), setFloat(at + 56, z);
    setFloat(at + 60, 1), setFloat(at + 76, 1), setFloat(at + 92, 1);
    poke32(at + 100, type);
  }
  // The first pair is the ground direction that pushing the stick right should follow, the second
  // the one for pushing it up.
  void camera(float rx, float rz, float fx, float fz) {
    setFloat(0x560F00, rx), setFloat(0x560F08, rz), setFloat(0x560F20, fx), setFloat(0x560F28, fz);
  }
  void step(uint64_t n, bool scene) { skorvanhel2::stepBot(rdram, runtime.get(), n, scene); }
  // The buttons the bot holds (active-high), or -1 when the pad is the player's.
  static int pressed() {
    const ps2_stubs::PadSnapshot s = ps2_stubs::snapshotPadState();
    // The override keeps a cleared bit for a held button. ~ works on an int and sets the upper
    // bits too, so the result is cut back to 16. An override with nothing held gives 0, which
    // differs from -1.
    return s.overrideActive ? static_cast<uint16_t>(~s.overrideButtons) : -1;
  }
};

TEST_F(Bot, SwitchedOffTheBotLeavesThePadToThePlayer) {
  for (const char* value : {"0", "", "0yes"}) {
    skorvanhel2::testing::resetTestTools();
    ScopedEnv bot("SKORVANHEL2_BOT", value);
    onFoot(1, 0, 1);
    // Three blanks of a scene and two after it, so the pad is checked on both sides of a scene's
    // end.
    for (uint64_t n = 0; n < 5; ++n) step(n, n < 3);
    EXPECT_EQ(pressed(), -1) << value;
  }
  skorvanhel2::testing::resetTestTools();
  ScopedEnv bot("SKORVANHEL2_BOT", "1");
  zant::test::OutputCapture out;
  step(0, true);
  EXPECT_NE(pressed(), -1);
}

TEST_F(Bot, ScriptedPressesFollowEachSceneEnd) {
  ScopedEnv bot("SKORVANHEL2_BOT", "1");
  // Semicolons part the scene ends and commas the presses after one end; the spaces do not matter.
  // The third end has no group of its own and gets the last one again.
  ScopedEnv then("SKORVANHEL2_BOT_THEN", " cross@1.5, start@3 ; cross@0.5 ");
  onFoot(1, 0, 1);
  zant::test::OutputCapture out;
  uint64_t n = 0;
  for (int scene = 0; scene < 3; ++scene) {
    for (int i = 0; i < 10; ++i) step(n++, true);
    const uint64_t end = n;
    std::vector<std::pair<uint64_t, int>> presses;
    for (; n < end + 300; ++n) {
      step(n, false);
      if (pressed() != -1) presses.emplace_back(n - end, pressed());
    }
    std::vector<std::pair<uint64_t, int>> expected;
    if (scene == 0) {
      // Seconds become blanks at 59.94 a second with the fraction cut off: 1.5 s is 89.91, so 89,
      // and 3 s is 179.82, so 179. A press lasts six blanks, 89 to 94.
      for (uint64_t d = 89; d <= 94; ++d) expected.emplace_back(d, kCross);
      for (uint64_t d = 179; d <= 184; ++d) expected.emplace_back(d, kStart);
    } else {
      for (uint64_t d = 29; d <= 34; ++d) expected.emplace_back(d, kCross);
    }
    EXPECT_EQ(presses, expected) << scene;
  }
  // An unknown button and a press without a time are dropped, which leaves cross and start in the
  // first group. The empty group between the semicolons is kept, so that the later ones still
  // belong to their scene ends.
  const auto groups = skorvanhel2::parseBotThen("cross@1.5,bogus@2,square,start@3;;l2@0");
  ASSERT_EQ(groups.size(), 3u);
  ASSERT_EQ(groups[0].size(), 2u);
  EXPECT_EQ(groups[0][1].frame, 179u);
  EXPECT_TRUE(groups[1].empty());
  EXPECT_EQ(groups[2][0].mask, kL2);
}

TEST_F(Bot, TheStickPointsAlongTheCamerasScreenAxes) {
  struct Case {
    float rx, rz, fx, fz, dx, dz;
    uint8_t x, y;
  };
  // The stick rests at 128 and tilts by 127. The direction's length does not matter: 0.002 already
  // tilts it fully, while 0.0009 counts as none. For (-1, -1) either axis gets 0.7071 * 127 =
  // 89.8, so x is 128 - 89.8 = 38 and y, which falls towards up, is 128 + 89.8 = 217.
  const Case cases[] = {
      {1, 0, 0, 1, 1, 0, 255, 128},       {1, 0, 0, 1, 0, 1, 128, 1},
      {1, 0, 0, 1, -1, -1, 38, 217},      {1, 0, 0, 1, 0.0009f, 0, 128, 128},  // dead centre
      {1, 0, 0, 1, 0.002f, 0, 255, 128},  {0, -1, 1, 0, 1, 0, 128, 1},         // turned camera
  };
  for (const Case& c : cases) {
    camera(c.rx, c.rz, c.fx, c.fz);
    const auto s = skorvanhel2::stickToward(rdram, c.dx, c.dz);
    EXPECT_EQ(int{s.x}, int{c.x}) << c.dx << "," << c.dz;
    EXPECT_EQ(int{s.y}, int{c.y}) << c.dx << "," << c.dz;
  }
}

TEST_F(Bot, ATargetNotReachedIsApproachedByPutDownsShortOfOntoAndPast) {
  ScopedEnv bot("SKORVANHEL2_BOT", "1");
  object(0x700000, kItem, 101, -4, 1);
  camera(1, 0, 0, 1);
  zant::test::OutputCapture out;
  std::vector<float> xs;
  // The three put downs come at blanks 541, 1082 and 1623, which 1,700 steps take in without
  // reaching a fourth.
  for (uint64_t n = 1; n <= 1700; ++n) {
    onFoot(1, 0, 1);  // stuck where it stands
    step(n, true);
    // The position was set back just before the step, so another x means that the bot moved the
    // player in this very step.
    if (getFloat(0x495730) != 1) {
      xs.push_back(getFloat(0x495730));
      // The target's height of -4 less 15: the player is put down 15 above it. Along x the three
      // places are 20 short of 101, on it and 20 past it.
      EXPECT_EQ(getFloat(0x495734), -19.0f);
      EXPECT_EQ(getFloat(0x495738), 1.0f);
    }
  }
  EXPECT_EQ(xs, (std::vector<float>{81, 101, 121}));
  std::vector<std::string> lines;
  const std::string err = out.err();
  for (size_t at = err.find("put down"); at != std::string::npos; at = err.find("put down", at + 1))
    lines.push_back(err.substr(err.rfind("[bot]", at), err.find('\n', at) - err.rfind("[bot]", at)));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[bot] t=9.03s no nearer than 100 to (101, 1) from (1, 1): put down short of it",
                       "[bot] t=18.05s no nearer than 100 to (101, 1) from (1, 1): put down onto it",
                       "[bot] t=27.08s no nearer than 100 to (101, 1) from (1, 1): put down past it"}));
}

TEST_F(Bot, SomethingStruckForAMinuteIsLeftAloneForOne) {
  ScopedEnv bot("SKORVANHEL2_BOT", "1");
  object(0x700000, kBox, 11, 0, 1);
  camera(1, 0, 0, 1);
  onFoot(1, 0, 1);
  zant::test::OutputCapture out;
  // Counted over the first 360 blanks, 1000 to 1359. After the 20 without a button, 340 remain,
  // which hold 22 whole rounds of 15.
  int squares = 0;
  for (uint64_t n = 1000; n <= 8300; ++n) {
    step(n, true);
    if (n < 1360 && (pressed() & kSquare) != 0) ++squares;
  }
  const std::string err = out.err();
  size_t at = 0;
  std::vector<std::string> names;
  while ((at = err.find(" for the Box at 00700000\n", at)) != std::string::npos) {
    const size_t start = err.rfind("[bot]", at);
    // Takes the text from the line's own "[bot]" up to the target, so that the time and the kind
    // of combo can be compared.
    names.push_back(err.substr(start, at - start));
    ++at;
  }
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "[bot] t=16.68s blows");
  EXPECT_EQ(names[1], "[bot] t=22.71s a jump and a blow");
  EXPECT_EQ(zant::test::countOf(err, "[bot] t=76.76s leaving the Box at 00700000 alone for a while\n"), 1u);
  // Ten combos from 1000 (one each 361 vertical blanks) until the Box is left
  // at 4601, none while it rests, the next one when the rest ends at 8201.
  EXPECT_EQ(names.size(), 10u + 1u);
  // The sequence of combos goes on after the rest; begun anew it would be "blows" again.
  EXPECT_EQ(names.back(), "[bot] t=136.82s a jump and the slash downwards");
  // Blows: no button for 20 vertical blanks, then SQUARE 5 of each 15.
  EXPECT_EQ(squares, 5 * 22);
}

TEST_F(Bot, AWaitingMessageIsPressedThrough) {
  ScopedEnv bot("SKORVANHEL2_BOT", "1");
  object(0x700000, kItem, 101, 0, 1);
  onFoot(1, 0, 1);
  // Marks a message as waiting, which takes precedence over walking to the item 100 away: the
  // stick stays centred below.
  poke32(0x4C37A0, 1);
  for (uint64_t n = 100; n < 140; ++n) {
    step(n, true);
    // CROSS is held for 4 blanks in 20 and let go between, so that one press after another is
    // made. Between them the value is 0 and not -1: the bot keeps the pad.
    EXPECT_EQ(pressed(), n % 20 < 4 ? kCross : 0) << n;
    const ps2_stubs::PadSnapshot s = ps2_stubs::snapshotPadState();
    EXPECT_EQ(int{s.overrideLeftX}, 128);
    EXPECT_EQ(int{s.overrideLeftY}, 128);
  }
  // The target stays in the status line while the message holds the bot.
  zant::test::OutputCapture out;
  step(300, true);
  EXPECT_NE(out.err().find("health 0: held for a message (Item at 101, 1, 100 away); 0 marked; 1 Item\n"),
            std::string::npos)
      << out.err();
}

TEST_F(Bot, OutsideScenesThePadIsThePlayersUnlessMenusAreTapped) {
  ScopedEnv bot("SKORVANHEL2_BOT", "1");
  {
    ScopedEnv menus("SKORVANHEL2_BOT_MENUS", "0");
    onFoot(1, 0, 1);
    step(0, true);
    for (uint64_t n = 1; n < 400; ++n) {
      // An override is put in before each step, so that -1 proves the step took it away rather
      // than that none was there.
      ps2_stubs::setPadOverride(0, 1, 2, 3, 4);
      step(n, false);
      ASSERT_EQ(pressed(), -1) << n;
    }
  }
  // The "0" for the menus ends with the block above; the reset makes the bot start over without
  // it.
  skorvanhel2::testing::resetTestTools();
  step(0, true);
  std::vector<uint64_t> taps;
  for (uint64_t n = 1; n < 400; ++n) {
    step(n, false);
    if (pressed() == kCross) taps.push_back(n - 1);
  }
  // Counted from the scene's last blank, the taps are 5 blanks long and 90 apart: 270 to 274, then
  // 360 to 364. The first is a blank shorter, since tapping begins once more than 180 have passed.
  EXPECT_EQ(taps, (std::vector<uint64_t>{181, 182, 183, 184, 270, 271, 272, 273, 274, 360, 361, 362, 363, 364}));
}

TEST_F(Bot, TheStatusLineComesEveryThreeHundredVerticalBlanks) {
  ScopedEnv bot("SKORVANHEL2_BOT", "1");
  object(0x700000, kItem, 101, -4, 1);
  // Further off than the first item, so the nearer one has to be the target while both are counted
  // in the status line.
  object(0x700200, kItem, 301, -4, 1);
  // Nearer to the player than either item, yet the bot does not choose it as a target; it just
  // appears in the count as "1 Sw".
  object(0x700400, 0x598188, 0, 0, 0);  // a switch, off
  onFoot(1, -3, 1);
  setFloat(0x57521C, 50);
  poke32(0x4C39E0, 70);  // not a valid number of marked places
  zant::test::OutputCapture out;
  for (uint64_t n = 1; n <= 600; ++n) {
    // Holding the player in place makes the bot try other ways to get on, which is why the two
    // status lines differ in what it is doing.
    onFoot(1, -3, 1);
    step(n, true);
  }
  std::vector<std::string> status;
  for (const std::string& l : {std::string(out.err())}) {
    size_t at = 0;
    while ((at = l.find(" up, health ", at)) != std::string::npos) {
      const size_t s = l.rfind("[bot]", at);
      status.push_back(l.substr(s, l.find('\n', at) - s));
      ++at;
    }
  }
  EXPECT_EQ(status,
            (std::vector<std::string>{
                "[bot] t=5.01s at (1, 1) 3 up, health 50: jumping at what is in the way "
                "(Item at 101, 1, 100 away); 70 marked; 1 Sw 2 Item",
                "[bot] t=10.01s at (1, 1) 3 up, health 50: to something to pick up "
                "(Item at 101, 1, 100 away); 70 marked; 1 Sw 2 Item"}));
}

}  // namespace

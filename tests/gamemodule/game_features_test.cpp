/*
 * Tests the undub voices check and the infinite health cheat. The voices tests lay out folders,
 * set game.voices, call checkUndubVoices and compare both its stderr text and what DiscOverlay
 * then resolves. The health tests poke a marker and a health value into rdram, call
 * applyInfiniteHealth once per simulated vertical blank and read the health back. The host paths,
 * the overlay folder and the cheat's switch live outside the fixtures, so each TearDown puts back
 * what its tests changed.
 */
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gamemodule/game_features.h"
#include "runtime/host_paths.h"
#include "runtime/settings.h"
#include "stubs/disc_overlay.h"
#include "tests/support/game_module_rig.h"
#include "tests/support/stub_kit.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is closed by the end of the statement and complete on
// disk when this returns. Binary mode keeps the bytes as given.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// --- Voices ------------------------------------------------------------------

class Voices : public zant::test::GameModuleTest {
 public:
  void SetUp() override {
    GameModuleTest::SetUp();
    // Saved before the line below replaces it, because HostPaths is shared by the whole process
    // and TearDown has to put the old root back.
    savedCdRoot = HostPaths::instance().cdRoot;
    HostPaths::instance().cdRoot = game.path();
  }
  void TearDown() override {
    HostPaths::instance().cdRoot = savedCdRoot;
    // An empty folder switches the overlay off; it would otherwise still point into this test's
    // temporary folder when the next test runs.
    DiscOverlay::setFolder({});
    GameModuleTest::TearDown();
  }
  fs::path savedCdRoot;
  zant::test::TempDir game;
};

TEST_F(Voices, JapaneseInAnyCasePointsTheOverlayAtTheUndub) {
  const fs::path undub = game.path() / "undub";
  writeFile(undub / "SOUND" / "VOICE.BIN", "japanese");
  for (const char* value : {"japanese", "Japanese", "JAPANESE"}) {
    // Cleared for each spelling, so that a folder set by the previous round cannot make this one
    // pass.
    DiscOverlay::setFolder({});
    zant::settings::set("game.voices", value);
    zant::test::OutputCapture out;
    skorvanhel2::checkUndubVoices();
    // Two lines in a fixed order: first the overlay's own, whose count of 1 is the single file
    // written above, then the voices line.
    EXPECT_EQ(out.err(), "[disc] overlay " + undub.string() + ": 1 files stand in for the disc's of the same names\n" +
                             "[voices] japanese: the undub's files in " + undub.string() + "\n")
        << value;
    fs::path host;
    // A path as the game asks for it, with device prefix, backslashes and version suffix, must end
    // up at SOUND/VOICE.BIN below the undub folder.
    EXPECT_TRUE(DiscOverlay::resolve("cdrom0:\\SOUND\\VOICE.BIN;1", host, nullptr)) << value;
    EXPECT_EQ(host, undub / "SOUND" / "VOICE.BIN") << value;
  }
}

TEST_F(Voices, WithoutAnUndubFolderTheDiscVoicesArePlayed) {
  const fs::path undub = game.path() / "undub";
  const std::string line =
      "[voices] japanese: no undub beside the game (" + undub.string() + "); the disc's own voices are played\n";
  zant::settings::set("game.voices", "japanese");
  {
    zant::test::OutputCapture out;  // nothing there
    skorvanhel2::checkUndubVoices();
    EXPECT_EQ(out.err(), line);
  }
  // A plain file called undub must be treated like a missing folder and give the same line.
  writeFile(undub, "not a folder");
  {
    zant::test::OutputCapture out;
    skorvanhel2::checkUndubVoices();
    EXPECT_EQ(out.err(), line);
  }
  fs::path host;
  // The plain file's own name does not resolve either, so no overlay was set up from it.
  EXPECT_FALSE(DiscOverlay::resolve("undub", host, nullptr));
}

TEST_F(Voices, OtherVoicesLeaveTheOverlayAlone) {
  writeFile(game.path() / "undub" / "VOICE.BIN", "japanese");
  zant::test::TempDir other;
  writeFile(other.path() / "VOICE.BIN", "other");
  // A folder chosen earlier must survive the check, which may neither replace nor clear it for
  // other voices.
  ASSERT_TRUE(DiscOverlay::setFolder(other.path()));
  // The last value is only the beginning of the accepted word: the setting has to match as a
  // whole.
  for (const char* value : {"english", "", "japan"}) {
    zant::settings::set("game.voices", value);
    zant::test::OutputCapture out;
    skorvanhel2::checkUndubVoices();
    EXPECT_EQ(out.err(), "") << value;
    fs::path host;
    EXPECT_TRUE(DiscOverlay::resolve("VOICE.BIN", host, nullptr)) << value;
    EXPECT_EQ(host, other.path() / "VOICE.BIN") << value;
  }
}

// --- Infinite health -----------------------------------------------------------

class InfiniteHealth : public zant::test::GameModuleTest {
 public:
  void TearDown() override {
    // The tracked health lives in the module, not in the fixture. Turning the cheat off and
    // applying it once without a scene keeps it from reaching the next test; this needs rdram, so
    // it comes before the base TearDown.
    skorvanhel2::setInfiniteHealth(false);
    skorvanhel2::applyInfiniteHealth(rdram, false);
    GameModuleTest::TearDown();
  }
  int32_t health() const { return static_cast<int32_t>(peek32(skorvanhel2::kPlayerHealthAddress)); }
};

// One vertical blank of a script: the health the game leaves before it (or
// none), the scene flag, whether the cheat is turned off and on again first,
// and the health read after it.
constexpr int32_t kUnchanged = INT_MIN;
struct Blank {
  // With kUnchanged nothing is written, so the next apply sees the value that the last one left in
  // memory.
  int32_t gameHealth;
  bool scene;
  bool turnedOffAndOn;
  int32_t after;
};
struct Script {
  const char* name;
  uint32_t marker;
  std::vector<Blank> blanks;
};

TEST_F(InfiniteHealth, LossesAreUndoneAndGainsBecomeTheHighest) {
  const uint32_t m = skorvanhel2::kPlayerMarker;
  // In "a gain stays" 100 is tracked first, 120 is higher and becomes the new highest, and 110 is
  // then lifted to 120. In "the scene ends" the blank without a scene drops the tracked 100, so 80
  // starts afresh and only the 70 after it is lifted, to 80.
  const Script scripts[] = {
      {"a loss is undone", m, {{100, true, false, 100}, {80, true, false, 100}, {kUnchanged, true, false, 100}}},
      {"a gain stays", m, {{100, true, false, 100}, {120, true, false, 120}, {110, true, false, 120}}},
      {"another marker", 0x595561, {{100, true, false, 100}, {80, true, false, 80}}},
      {"no scene", m, {{100, false, false, 100}, {80, false, false, 80}}},
      {"the scene ends", m, {{100, true, false, 100}, {kUnchanged, false, false, 100}, {80, true, false, 80},
                             {70, true, false, 80}}},
      {"off and on again", m, {{100, true, false, 100}, {80, true, true, 80}, {70, true, false, 80}}},
  };
  for (const Script& s : scripts) {
    skorvanhel2::setInfiniteHealth(false);
    skorvanhel2::applyInfiniteHealth(rdram, true);  // forgets what the last script tracked
    skorvanhel2::setInfiniteHealth(true);
    poke32(skorvanhel2::kPlayerMarkerAddress, s.marker);
    int blank = 0;
    for (const Blank& b : s.blanks) {
      if (b.gameHealth != kUnchanged) poke32(skorvanhel2::kPlayerHealthAddress, static_cast<uint32_t>(b.gameHealth));
      // The switch goes off and on with no apply in between, and that alone must forget the
      // highest: the 80 just written stays instead of going back to 100.
      if (b.turnedOffAndOn) {
        skorvanhel2::setInfiniteHealth(false);
        skorvanhel2::setInfiniteHealth(true);
      }
      skorvanhel2::applyInfiniteHealth(rdram, b.scene);
      EXPECT_EQ(health(), b.after) << s.name << ", vertical blank " << blank;
      ++blank;
    }
  }
}

TEST_F(InfiniteHealth, TheCheatIsOffUntilItsSettingTurnsItOn) {
  poke32(skorvanhel2::kPlayerMarkerAddress, skorvanhel2::kPlayerMarker);
  struct Case {
    const char* value;  // null: unset
    bool on;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"off", false}, Case{"on", true}, Case{"1", true}}) {
    // Clears what the previous case set, without which the null case would not be truly unset.
    zant::settings::testing::reset();
    if (c.value) zant::settings::set("cheats.infinite_health", c.value);
    skorvanhel2::loadInfiniteHealthSetting();
    EXPECT_EQ(skorvanhel2::isInfiniteHealthOn(), c.on) << (c.value ? c.value : "unset");
    poke32(skorvanhel2::kPlayerHealthAddress, 100);
    skorvanhel2::applyInfiniteHealth(rdram, true);
    // A loss from 100 to 50: with the cheat on the second apply restores 100, with it off 50
    // stays.
    poke32(skorvanhel2::kPlayerHealthAddress, 50);
    skorvanhel2::applyInfiniteHealth(rdram, true);
    EXPECT_EQ(health(), c.on ? 100 : 50) << (c.value ? c.value : "unset");
    // Without a scene the tracked 100 is dropped before the next case.
    skorvanhel2::applyInfiniteHealth(rdram, false);
  }
}

// Through the per-frame hook: the scene flag is a scene set-up within the
// last 12 vertical blanks.
TEST_F(InfiniteHealth, ThePerFrameHookAppliesItWhileASceneIsSetUp) {
  auto& scheduler = installScheduler();
  // The frame function itself does nothing, so a changed health can only come from the hook put
  // around it. It must be in the table before applyOverrides runs.
  put(skorvanhel2::kFrameFunction, [](uint8_t*, R5900Context*, PS2Runtime*) {});
  skorvanhel2::applyOverrides(*runtime);
  skorvanhel2::setInfiniteHealth(true);
  poke32(skorvanhel2::kPlayerMarkerAddress, skorvanhel2::kPlayerMarker);
  skorvanhel2::setSceneSetupFrame(100);
  ctx->pc = skorvanhel2::kFrameFunction;
  // Looked up after applyOverrides, so this is the hooked entry and not the empty function above.
  const GuestFunction frame = ps2_runtime::guestTableEntry(skorvanhel2::kFrameFunction);
  struct Step {
    uint64_t frame;
    int32_t gameHealth;
    int32_t after;
  };
  // The limit is inclusive: 112 - 100 = 12 still counts as a scene, so 80 is lifted to 100, while
  // at 113 the 80 stays.
  const Step steps[] = {{100, 100, 100}, {112, 80, 100}, {113, 80, 80}};  // 113: 13 blanks since the set-up
  for (const Step& s : steps) {
    scheduler.frames = s.frame;
    poke32(skorvanhel2::kPlayerHealthAddress, static_cast<uint32_t>(s.gameHealth));
    frame(rdram, ctx, runtime.get());
    EXPECT_EQ(health(), s.after) << "frame " << s.frame;
  }
}

}  // namespace

/*
 * Drives the widescreen hooks through the function table on fake guest memory and checks the
 * floats they rewrite, the presented aspect and the view blocks handed on. A camera set-up widens
 * its pair and records the applied aspect, view set-ups follow it and mark a scene, and screen
 * functions report what is up; trackScreens then turns all of that into an aspect and a block.
 * Time is the scheduler double's frame count, so a test sets `frames` before each hooked call. The
 * hooks keep global state, which the rig resets before each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "gamemodule/picture.h"
#include "runtime/function_table.h"
#include "runtime/settings.h"
#include "tests/gamemodule/picture_rig.h"
#include "tests/support/stub_kit.h"

namespace {

using namespace skorvanhel2;
using zant::test::handedBlocks;
using zant::test::ScopedEnv;

// Arbitrary guest addresses, far enough apart that the camera's and the view's fields cannot
// overlap.
constexpr uint32_t kCamera = 0x200000;
constexpr uint32_t kView = 0x210000;
constexpr float kSixteenNinths = 16.0f / 9.0f;

class Picture : public zant::test::PictureTest {
 public:
  zant::test::SchedulerDouble* scheduler = nullptr;
  // The base set-up goes first because the scheduler is installed into the rig it prepares.
  void SetUp() override {
    PictureTest::SetUp();
    scheduler = &installScheduler();
  }
  void cameraPair(float w, float h) {
    pokeFloat(kCamera + kCameraWidthOffset, w);
    pokeFloat(kCamera + kCameraHeightOffset, h);
  }
  void viewPair(float w, float h) {
    pokeFloat(kView + kViewWidthOffset, w);
    pokeFloat(kView + kViewHeightOffset, h);
  }
  // A scene as the game sets it up: the camera, then the view on two
  // vertical blanks in a row, ending at `frame`.
  void setUpScene(uint64_t frame) {
    // One view set-up alone does not make a scene, so it is called at `frame` - 1 and again at
    // `frame`. The camera goes first because the view takes its widening from the last camera.
    scheduler->frames = frame - 1;
    cameraPair(320, 240);
    callGame(kCameraSetupFunction, kCamera);
    viewPair(640, 480);
    callGame(kViewSetupFunction, kView);
    scheduler->frames = frame;
    callGame(kViewSetupFunction, kView);
  }
  // The screen of `name` runs this vertical blank with step `step`.
  void screenRuns(const char* name, uint32_t step, uint64_t frame) {
    for (const ScreenRow& row : kScreens) {
      if (std::strcmp(row.name, name) != 0) continue;
      const uint32_t object = 0x300000;
      poke32(object + row.liveOffset, 1);
      poke32(object + row.liveOffset - 4, step);
      // The hook notes when the screen last ran, so the clock has to be set before the call.
      scheduler->frames = frame;
      callGame(row.function, object);
      return;
    }
    FAIL() << name;
  }
};

// --- widenView ---------------------------------------------------------------

TEST_F(Picture, TheCameraPairIsWidenedFromTheGamesOwnValuesAndRecognisedAfterwards) {
  installPicture();
  setFixedAspect(kSixteenNinths);
  cameraPair(320, 240);
  callGame(kCameraSetupFunction, kCamera);
  EXPECT_NEAR(peekFloat(kCamera + kCameraWidthOffset), 426.67f, 0.01f);
  EXPECT_EQ(peekFloat(kCamera + kCameraHeightOffset), 240.0f);
  EXPECT_EQ(appliedAspect(), kSixteenNinths);
  EXPECT_EQ(appliedFovFactor(), 1.0f);
  EXPECT_EQ(zant::test::recompiledCalls(), 1);  // the game's function ran after the change

  // The next set-up sees its own value: 320 stays the base, not 426.67.
  callGame(kCameraSetupFunction, kCamera);
  EXPECT_NEAR(peekFloat(kCamera + kCameraWidthOffset), 426.67f, 0.01f);
  // The game writing its own 320 again is widened again, not taken as wide.
  cameraPair(320, 240);
  callGame(kCameraSetupFunction, kCamera);
  EXPECT_NEAR(peekFloat(kCamera + kCameraWidthOffset), 426.67f, 0.01f);
}

// 320 by 200 is 1.6, not 4:3, so neither the wide aspect nor the 120 percent applies, and the
// applied values stay at 0 and 1 to say so. The second pass checks that a refused pair is not
// remembered as one of the hook's own.
TEST_F(Picture, APairThatIsNotFourThirdsIsNeverChanged) {
  installPicture();
  setFixedAspect(kSixteenNinths);
  setFovPercent(120);
  cameraPair(320, 200);
  for (int i = 0; i < 2; ++i) {
    callGame(kCameraSetupFunction, kCamera);
    EXPECT_EQ(peekFloat(kCamera + kCameraWidthOffset), 320.0f);
    EXPECT_EQ(peekFloat(kCamera + kCameraHeightOffset), 200.0f);
    EXPECT_EQ(appliedAspect(), 0.0f);
    EXPECT_EQ(appliedFovFactor(), 1.0f);
  }
}

// With no aspect set only the 1.2 applies: 320 * 1.2 = 384 and 240 * 1.2 = 288. The pair keeps its
// 4:3 shape, so the applied aspect stays 0.
TEST_F(Picture, AFieldOfViewWithoutWideningScalesBothSides) {
  installPicture();
  setFovPercent(120);
  cameraPair(320, 240);
  callGame(kCameraSetupFunction, kCamera);
  EXPECT_FLOAT_EQ(peekFloat(kCamera + kCameraWidthOffset), 384.0f);
  EXPECT_FLOAT_EQ(peekFloat(kCamera + kCameraHeightOffset), 288.0f);
  EXPECT_EQ(appliedAspect(), 0.0f);
  EXPECT_FLOAT_EQ(appliedFovFactor(), 1.2f);
}

// Calls widenView directly with its own state, so the width and height factors can differ: 320 *
// 1.5 = 480 and 240 * 1.25 = 300.
TEST_F(Picture, FactorsBackAtOneWriteTheBaseOnceThenLeaveTheGamesValues) {
  ViewScaleState state;
  const uint32_t w = 0x220000, h = 0x220004;
  pokeFloat(w, 320);
  pokeFloat(h, 240);
  ASSERT_TRUE(widenView(rdram, w, h, state, 1.5f, 1.25f));
  EXPECT_EQ(peekFloat(w), 480.0f);
  EXPECT_EQ(peekFloat(h), 300.0f);
  // Still true, because this call has to put the base back over the widened pair. It then clears
  // the written values, so that later pairs are no longer compared with old output.
  EXPECT_TRUE(widenView(rdram, w, h, state, 1.0f, 1.0f));
  EXPECT_EQ(peekFloat(w), 320.0f);
  EXPECT_EQ(peekFloat(h), 240.0f);
  EXPECT_EQ(state.writtenWidth, 0.0f);
  EXPECT_EQ(state.writtenHeight, 0.0f);
  // The game's own changes now stand, and a pair it makes non-4:3 is left.
  pokeFloat(w, 300);
  // 300 by 240 is 1.25, and with both factors at 1 there is nothing to write; false tells the
  // caller the pair was left alone.
  EXPECT_FALSE(widenView(rdram, w, h, state, 1.0f, 1.0f));
  EXPECT_EQ(peekFloat(w), 300.0f);
}

// A pair has to be finite, with a height above zero, before its ratio means anything. Both factors
// are 1.5, so a pair let through by mistake would show a change.
TEST_F(Picture, AnUnusableWidthOrHeightIsLeftAlone) {
  struct Case {
    const char* name;
    float width, height;
  };
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {{"infinite width", inf, 240},  {"NaN width", nan, 240},     {"zero height", 320, 0},
                        {"negative height", 320, -240}, {"infinite height", 320, inf}, {"NaN height", 320, nan}};
  const uint32_t w = 0x220000, h = 0x220004;
  for (const Case& c : cases) {
    ViewScaleState state;
    pokeFloat(w, c.width);
    pokeFloat(h, c.height);
    EXPECT_FALSE(widenView(rdram, w, h, state, 1.5f, 1.5f)) << c.name;
    // Compared as bits because NaN is unequal to itself, so a float comparison would fail even on
    // untouched memory.
    uint32_t bits[2], expected[2];
    std::memcpy(bits, rdram + w, 8);
    std::memcpy(&expected[0], &c.width, 4);
    std::memcpy(&expected[1], &c.height, 4);
    EXPECT_EQ(bits[0], expected[0]) << c.name;
    EXPECT_EQ(bits[1], expected[1]) << c.name;
  }
}

TEST_F(Picture, TheViewFollowsTheLastCameraAndCountsASceneOnlyWhenSetUpEvery12Blanks) {
  installPicture();
  setFixedAspect(kSixteenNinths);
  setFovPercent(110);
  cameraPair(320, 240);
  callGame(kCameraSetupFunction, kCamera);
  viewPair(640, 480);
  scheduler->frames = 100;
  callGame(kViewSetupFunction, kView);
  EXPECT_NEAR(peekFloat(kView + kViewWidthOffset), 640.0f * 4.0f / 3.0f * 1.1f, 0.01f);
  EXPECT_NEAR(peekFloat(kView + kViewHeightOffset), 528.0f, 0.01f);
  // The value that stands for no scene lies so far back that no frame near the start can seem
  // close to it.
  EXPECT_EQ(sceneSetupFrame(), -100000);  // set up once: no scene yet

  struct Step {
    uint64_t frame;
    int64_t scene;
  };
  // The gap runs from the previous view set-up, whether or not that one counted. 100 to 112 is 12
  // blanks and counts, 112 to 125 is 13 and does not, 125 to 126 is 1 and counts, and 126 to 200
  // is too long.
  const Step steps[] = {{112, 112}, {125, 112}, {126, 126}, {200, 126}};
  for (const Step& s : steps) {
    scheduler->frames = s.frame;
    callGame(kViewSetupFunction, kView);
    EXPECT_EQ(sceneSetupFrame(), s.scene) << s.frame;
  }
}

// --- installWidescreen ---------------------------------------------------------

TEST_F(Picture, InstallWidescreenReadsTheShapeSettings) {
  struct Case {
    const char* variable;    // SKORVANHEL2_WIDESCREEN; null unset
    const char* aspect;      // display.aspect; null unset
    const char* widescreen;  // display.widescreen; null unset
    float target;
    int autoMode;
  };
  // With the variable unset, widescreen "off" brings the target to 0 even for 16:9, and so do an
  // aspect no wider than 4:3 and one that cannot be used, such as 16:0 or -16:9.
  const Case cases[] = {
      {"0", "16:9", nullptr, 0.0f, 0},
      {"0", "auto", nullptr, 0.0f, 2},
      {"21:9", "4:3", nullptr, 2.3333333f, 0},
      {"21:9", "auto", nullptr, 2.3333333f, 0},
      {"21:9", nullptr, "off", 2.3333333f, 0},
      {"4:3", "16:9", nullptr, 1.3333334f, 0},  // no lower limit for the variable
      {"wide", "auto", nullptr, 0.0f, 1},       // unparsable: the automatic aspect with widescreen
      {"wide", "4:3", nullptr, kSixteenNinths, 0},
      {"21 : 9", "4:3", nullptr, kSixteenNinths, 0},  // "%f:%f" takes no blank before the colon
      {"", "4:3", nullptr, kSixteenNinths, 0},
      {nullptr, "auto", nullptr, 0.0f, 1},
      {nullptr, "AUTO", "off", 0.0f, 2},
      {nullptr, "16:10", nullptr, 1.6f, 0},
      {nullptr, "16 x 9", "on", kSixteenNinths, 0},
      {nullptr, "2.4", nullptr, 2.4f, 0},
      {nullptr, "16:9", "off", 0.0f, 0},
      {nullptr, "4:3", nullptr, 0.0f, 0},
      {nullptr, "16:0", nullptr, 0.0f, 0},
      {nullptr, "-16:9", nullptr, 0.0f, 0},
      {nullptr, nullptr, nullptr, 0.0f, 0},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.variable ? c.variable : "unset") + " / " + (c.aspect ? c.aspect : "unset") +
                             " / " + (c.widescreen ? c.widescreen : "unset");
    // Both the hooks' state and the settings are cleared, or a value from the case before would
    // stand in for one this case leaves unset.
    skorvanhel2::testing::resetPictureState();
    zant::settings::testing::reset();
    if (c.aspect) zant::settings::set("display.aspect", c.aspect);
    if (c.widescreen) zant::settings::set("display.widescreen", c.widescreen);
    // Has to be in place before installWidescreen, which reads the variable at that moment.
    ScopedEnv variable("SKORVANHEL2_WIDESCREEN", c.variable);
    installWidescreen(*runtime);
    EXPECT_FLOAT_EQ(wideTargetAspect(), c.target) << name;
    EXPECT_EQ(autoMode(), c.autoMode) << name;
  }
}

// The field of view is a percentage held between 50 and 200, so 40 gives 0.5 and 250 gives 2. Text
// that is no number, a negative number and infinity give 1 rather than a limit. Stretching needs
// the exact word: a capital letter or a trailing blank leaves the HUD fitted.
TEST_F(Picture, InstallWidescreenReadsTheHudAndTheFieldOfView) {
  struct Case {
    const char* hud;  // null unset
    const char* fov;  // null unset
    bool fit;
    float factor;
  };
  const Case cases[] = {{"stretch", "40", false, 0.5f}, {"Stretch", "250", true, 2.0f}, {"fit", "x", true, 1.0f},
                        {nullptr, "120", true, 1.2f},   {"", "-5", true, 1.0f},        {nullptr, "inf", true, 1.0f},
                        {nullptr, nullptr, true, 1.0f}, {"stretch ", "150.5", true, 1.505f}};
  for (const Case& c : cases) {
    skorvanhel2::testing::resetPictureState();
    zant::settings::testing::reset();
    if (c.hud) zant::settings::set("display.hud", c.hud);
    if (c.fov) zant::settings::set("display.fov", c.fov);
    installWidescreen(*runtime);
    const std::string name = std::string(c.hud ? c.hud : "unset") + " / " + (c.fov ? c.fov : "unset");
    EXPECT_EQ(hudFit(), c.fit) << name;
    EXPECT_FLOAT_EQ(fovFactor(), c.factor) << name;
  }
}

// The view functions are hooked all together or not at all, and without them the screens stay
// unhooked too. A missing screen, by contrast, is simply passed over.
TEST_F(Picture, TheHooksNeedAllThreeViewFunctionsAndTakeEveryScreenTheTableHolds) {
  put(kCameraSetupFunction, &zant::test::recompiledStandIn);
  put(kViewSetupFunction, &zant::test::recompiledStandIn);
  for (const ScreenRow& row : kScreens) put(row.function, &zant::test::recompiledStandIn);
  installWidescreen(*runtime);  // no screen projection: nothing is hooked
  EXPECT_EQ(ps2_runtime::guestTableEntry(kCameraSetupFunction), &zant::test::recompiledStandIn);
  EXPECT_EQ(ps2_runtime::guestTableEntry(kScreens[0].function), &zant::test::recompiledStandIn);

  put(kScreenProjectionFunction, &zant::test::recompiledStandIn);
  // An empty entry has to stay empty: a hook there would have no function of the game's to go on
  // to.
  PS2Runtime::setFunction(kScreens[7].function, nullptr);  // one screen missing
  installWidescreen(*runtime);
  EXPECT_EQ(ps2_runtime::guestTableEntry(kCameraSetupFunction), &onCameraSetup);
  EXPECT_EQ(ps2_runtime::guestTableEntry(kViewSetupFunction), &onViewSetup);
  EXPECT_EQ(ps2_runtime::guestTableEntry(kScreenProjectionFunction), &onScreenProjection);
  // onScreenUp and kScreens share their order, so the hook at an index must report the screen of
  // that same row.
  for (int i = 0; i < kScreenCount; ++i) {
    if (i == 7) EXPECT_EQ(ps2_runtime::guestTableEntry(kScreens[i].function), nullptr);
    else EXPECT_EQ(ps2_runtime::guestTableEntry(kScreens[i].function), onScreenUp[size_t(i)]) << kScreens[i].name;
  }
}

// --- trackScreens: the automatic aspect --------------------------------------

TEST_F(Picture, TheAutomaticAspectFollowsThePublishedWindowSize) {
  struct Case {
    bool widescreen;
    int32_t width, height;
    float target;
    float presented;
  };
  // The ratio is held between 4:3 and 32:9: 1280 / 1000 = 1.28 goes up to 1.3333 and 4000 / 1000 =
  // 4 comes down to 3.5556. A result of exactly 4:3 needs no widening, so its target is 0.
  const Case cases[] = {
      {true, 2560, 1080, 2.3703704f, 1.3333334f},  // wide, but no camera widened yet: 4:3
      {true, 1024, 768, 0.0f, 1.3333334f},
      {true, 1280, 1000, 0.0f, 1.3333334f},  // clamped up to 4:3
      {false, 2560, 1080, 0.0f, 2.3703704f},
      {false, 4000, 1000, 0.0f, 3.5555556f},  // clamped down to 32:9
      {false, 800, 800, 0.0f, 1.3333334f},
  };
  for (const Case& c : cases) {
    skorvanhel2::testing::resetPictureState();
    display_testing::reset();
    setAutoAspect(c.widescreen);
    zant::host::windowWidth.store(c.width);
    zant::host::windowHeight.store(c.height);
    trackScreens(1);
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + (c.widescreen ? " on" : " off");
    EXPECT_FLOAT_EQ(wideTargetAspect(), c.target) << name;
    EXPECT_FLOAT_EQ(presentAspectOverride(), c.presented) << name;
    EXPECT_FLOAT_EQ(autoPictureAspect(), c.widescreen ? 1.3333334f : c.presented) << name;
  }
}

// A window size with a zero side has no usable ratio, so the values from the last real size are
// kept. Each side is tried alone because a zero height would divide by zero and a zero width would
// give an aspect of 0.
TEST_F(Picture, AMinimisedWindowChangesNothing) {
  setAutoAspect(true);
  zant::host::windowWidth.store(2560);
  zant::host::windowHeight.store(1080);
  trackScreens(1);
  for (auto [w, h] : {std::pair{0, 0}, std::pair{2560, 0}, std::pair{0, 1080}}) {
    zant::host::windowWidth.store(w);
    zant::host::windowHeight.store(h);
    trackScreens(2);
    EXPECT_FLOAT_EQ(wideTargetAspect(), 2.3703704f);
    EXPECT_FLOAT_EQ(autoPictureAspect(), 1.3333334f);
  }
  // A fixed aspect forgets the automatic picture aspect.
  setFixedAspect(1.0f);
  // The old automatic value is dropped on the next trackScreens, not by setFixedAspect itself.
  trackScreens(3);
  EXPECT_EQ(autoPictureAspect(), 0.0f);
}

// --- choosePictureAspect --------------------------------------------------------

// A block as the GS side reads it, word by word.
struct BlockWords {
  std::vector<uint32_t> words;
  void f(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    words.push_back(b);
  }
  void i(int32_t v) { words.push_back(uint32_t(v)); }
};
// The five leading words: the factor, three fixed floats, then the glyph mask as a plain integer.
BlockWords header(float factor, uint32_t glyphs) {
  BlockWords b;
  b.f(factor);
  b.f(640);
  b.f(65535);
  b.f(16777215);
  b.words.push_back(glyphs);
  return b;
}
// Writes eight rows of six words whatever the number given, because the block's table has a fixed
// size; unused rows are zero. The last two values of a row are integers in the block and are held
// as floats only to keep the list uniform.
void rules(BlockWords& b, const std::vector<std::vector<float>>& rows) {
  for (size_t r = 0; r < 8; ++r) {
    if (r < rows.size()) {
      for (int k = 0; k < 4; ++k) b.f(rows[r][size_t(k)]);
      b.i(int32_t(rows[r][4]));
      b.i(int32_t(rows[r][5]));
    } else {
      for (int k = 0; k < 4; ++k) b.f(0);
      b.i(0);
      b.i(0);
    }
  }
}
void switches(BlockWords& b, std::initializer_list<int32_t> s) {
  for (int32_t v : s) b.i(v);
}
// Factor 1, no glyphs and no rules. With the five header words, 48 rule words and six switches, a
// block comes to 59 words.
std::vector<uint32_t> neutralWords() {
  BlockWords b = header(1, 0);
  rules(b, {});
  switches(b, {0, 0, 0, 0, 0, 1});
  return b.words;
}
// These rows fill the whole table, so none is left for padding. The factor is a parameter because
// the same rules are also used with 1, when the HUD is stretched or the picture is 4:3.
std::vector<uint32_t> normalWords(float factor) {
  BlockWords b = header(factor, 0x3FF9);
  rules(b, {{500, 344, 516, 360, 2, 1},
            {-640, -640, 330, 60, -1, 1},
            {-640, 60, 100, 330, -1, 1},
            {330, 300, 1280, 1000, 1, 1},
            {-640, -640, 330, 80, -1, 2},
            {330, 300, 1280, 1000, 1, 2},
            {-32, 330, 300, 512, -1, 0},
            {470, -32, 672, 170, 1, 0}});
  switches(b, {1, 0, 0, 0, 0, 1});
  return b.words;
}
// Differs from the normal block only in its rules: four rows, with the other four zero.
std::vector<uint32_t> pauseWords(float factor) {
  BlockWords b = header(factor, 0x3FF9);
  rules(b, {{-640, -640, 213, 40, -1, 3},
            {213, -640, 427, 40, 2, 3},
            {427, -640, 1280, 40, 1, 3},
            {-640, 40, 300, 330, -1, 3}});
  switches(b, {1, 0, 0, 0, 0, 1});
  return b.words;
}
// Copies the block's raw memory, so a changed field size or order shows up as a different word
// list.
std::vector<uint32_t> wordsOf(const GsViewParams& block) {
  std::vector<uint32_t> w(sizeof block / 4);
  std::memcpy(w.data(), &block, sizeof block);
  return w;
}

// 0.75 is exact in binary and is the factor for 16:9: (4/3) / (16/9).
TEST_F(Picture, TheThreeBlocksAreTheGameTablesWordForWord) {
  EXPECT_EQ(wordsOf(neutralViewBlock()), neutralWords());
  EXPECT_EQ(wordsOf(normalViewBlock(0.75f)), normalWords(0.75f));
  EXPECT_EQ(wordsOf(pauseViewBlock(0.75f)), pauseWords(0.75f));
}

TEST_F(Picture, ASceneShowsTheWidePictureWithTheHudKeptAndThePauseMenuItsOwnRules) {
  installPicture();
  setFixedAspect(kSixteenNinths);
  setUpScene(11);
  // Hooked calls only record what happened; the aspect and the block change here, so trackScreens
  // runs after the calls of a frame.
  trackScreens(11);
  EXPECT_FLOAT_EQ(presentAspectOverride(), 1.7777778f);
  ASSERT_EQ(handedBlocks().size(), 1u);
  EXPECT_EQ(wordsOf(handedBlocks()[0]), normalWords(0.75f));
  EXPECT_FLOAT_EQ(GsViewAdjust::activeFactor(), 0.75f);

  // Nothing changes: nothing is handed over again.
  trackScreens(12);
  EXPECT_EQ(handedBlocks().size(), 1u);

  screenRuns("Status", 2, 13);
  trackScreens(13);
  EXPECT_FLOAT_EQ(presentAspectOverride(), 1.7777778f);
  ASSERT_EQ(handedBlocks().size(), 2u);
  // The pause menu changes the rules but not the aspect: the scene behind it is still shown wide,
  // so the factor stays 0.75.
  EXPECT_EQ(wordsOf(handedBlocks()[1]), pauseWords(0.75f));

  // Up for 3 vertical blanks after its last call, then gone.
  scheduler->frames = 16;
  callGame(kViewSetupFunction, kView);
  trackScreens(16);
  EXPECT_EQ(handedBlocks().size(), 2u);
  trackScreens(17);
  ASSERT_EQ(handedBlocks().size(), 3u);
  EXPECT_EQ(wordsOf(handedBlocks()[2]), normalWords(0.75f));
}

TEST_F(Picture, AFourThirdsScreenOrALostSceneGivesFourThirdsWithTheFactorOne) {
  setenv("SKORVANHEL2_VIEW_LOG", "", 1);
  installPicture();
  setFixedAspect(kSixteenNinths);
  setUpScene(11);
  trackScreens(11);
  // Title is one of the screens shown in 4:3, and it wins over the scene set up one blank earlier.
  screenRuns("Title", 0, 12);
  zant::test::OutputCapture out;
  trackScreens(12);
  EXPECT_FLOAT_EQ(presentAspectOverride(), 1.3333334f);
  ASSERT_EQ(handedBlocks().size(), 2u);
  // The normal rules stay, but with factor 1: a 4:3 picture is not stretched, so the HUD needs no
  // narrowing.
  EXPECT_EQ(wordsOf(handedBlocks()[1]), normalWords(1.0f));
  EXPECT_EQ(GsViewAdjust::activeFactor(), 1.0f);
  // The log's time is the frame count at 60 a second: 12 / 60 = 0.20.
  EXPECT_NE(out.err().find("[view] t=0.20s the picture is 4:3\n"), std::string::npos) << out.err();

  // Back to the scene once the title has gone; then the view set-up stops.
  setUpScene(20);
  trackScreens(20);
  EXPECT_FLOAT_EQ(presentAspectOverride(), 1.7777778f);
  trackScreens(32);  // 12 blanks after the last view set-up: still the scene
  EXPECT_FLOAT_EQ(presentAspectOverride(), 1.7777778f);
  // 33 is 13 blanks after the last view set-up at 20, one more than a scene may go without one.
  trackScreens(33);
  EXPECT_FLOAT_EQ(presentAspectOverride(), 1.3333334f);
  EXPECT_EQ(wordsOf(handedBlocks().back()), normalWords(1.0f));
}

// A stretched HUD widens with the picture, so no block narrows it, while the picture itself is
// still presented at 16:9.
TEST_F(Picture, AStretchedHudGivesTheFactorOneInEveryBlock) {
  installPicture();
  setFixedAspect(kSixteenNinths);
  setHudFit(false);
  setUpScene(11);
  trackScreens(11);
  screenRuns("Status", 0, 12);
  trackScreens(12);
  ASSERT_EQ(handedBlocks().size(), 2u);
  EXPECT_EQ(wordsOf(handedBlocks()[0]), normalWords(1.0f));
  EXPECT_EQ(wordsOf(handedBlocks()[1]), pauseWords(1.0f));
  EXPECT_FLOAT_EQ(presentAspectOverride(), 1.7777778f);
}

TEST_F(Picture, EndingTheWideningHandsOverTheNeutralBlockAndTheAspectSetting) {
  installPicture();
  setFixedAspect(kSixteenNinths);
  setUpScene(11);
  trackScreens(11);
  // The menu switches widening off and the 16:10 picture is shown stretched.
  zant::settings::set("display.aspect", "16:10");
  // Only the target changes here. The camera's pair is still wide in memory until the next camera
  // set-up writes the base back, which is why that call comes before trackScreens.
  setFixedAspect(0.0f);
  callGame(kCameraSetupFunction, kCamera);
  EXPECT_EQ(peekFloat(kCamera + kCameraWidthOffset), 320.0f);  // the game's own width back
  trackScreens(12);
  ASSERT_EQ(handedBlocks().size(), 2u);
  // With no widening left, the neutral block replaces the normal one, and the presented aspect
  // falls back to the setting, 16 / 10 = 1.6.
  EXPECT_EQ(wordsOf(handedBlocks()[1]), neutralWords());
  EXPECT_FLOAT_EQ(presentAspectOverride(), 1.6f);
  trackScreens(13);
  EXPECT_EQ(handedBlocks().size(), 2u);
}

// --- The "[view]" lines -----------------------------------------------------------

TEST_F(Picture, TheScreenLogSaysWhatCameUpWentAndChangedStep) {
  setenv("SKORVANHEL2_VIEW_LOG", "1", 1);
  installPicture();
  zant::test::OutputCapture out;
  screenRuns("Shop", 4, 60);
  trackScreens(60);
  screenRuns("Shop", 5, 61);
  trackScreens(61);
  // One blank after Shop last ran it still counts as up; at 65, four blanks after, it is gone.
  trackScreens(62);  // no change
  trackScreens(65);
  // Its first view set-up falls on frame 69, so that line reads 69 / 60 = 1.15. The second, on 70,
  // has the same values and prints nothing. No aspect is set, so the view is logged at its plain
  // 640 by 480.
  setUpScene(70);
  screenRuns("Menu", 1, 70);
  trackScreens(70);
  // Compared as a whole, so an extra or repeated line fails the test as surely as a missing one.
  EXPECT_EQ(out.err(),
            "[view] t=1.00s screen Shop up, step 4 (a scene is not)\n"
            "[view] t=1.02s screen Shop up, step 5 (a scene is not)\n"
            "[view] t=1.08s screen Shop gone, step 5 (a scene is not)\n"
            "[view] t=1.15s view 00210000: 640 by 480 at 0, angle up 0\n"
            "[view] t=1.17s screen Menu up, step 1 (a scene is set up)\n");
}

TEST_F(Picture, TheViewLinesArePrintedOnChangeAndTheProjectionKeysAreCapped) {
  setenv("SKORVANHEL2_VIEW_LOG", "1", 1);
  installPicture();
  zant::test::OutputCapture out;
  scheduler->frames = 120;
  viewPair(640, 480);
  pokeFloat(kView + kViewThirdOffset, 0.5f);
  // The angle arrives in a float register rather than in the view object, so changing it alone, as
  // done below, must also count as a new line.
  ctx->f[12] = 0.25f;
  callGame(kViewSetupFunction, kView);
  callGame(kViewSetupFunction, kView);
  ctx->f[12] = 0.5f;
  callGame(kViewSetupFunction, kView);
  EXPECT_EQ(out.err(),
            "[view] t=2.00s view 00210000: 640 by 480 at 0.5, angle up 0.25\n"
            "[view] t=2.00s view 00210000: 640 by 480 at 0.5, angle up 0.5\n");

  zant::test::OutputCapture projections;
  // Register 31 holds the return address on this processor, which the line prints as the caller;
  // the eight floats from f12 on are the projection's arguments.
  ctx->r[31].u64[0] = 0x1234;
  for (int i = 0; i < 8; ++i) ctx->f[12 + i] = float(i + 1);
  callGame(kScreenProjectionFunction, 0x400000);
  // Another object, but the same caller and floats. The object is printed but is not part of what
  // makes a line new.
  callGame(kScreenProjectionFunction, 0x400040);  // the same key: once
  EXPECT_EQ(projections.err(),
            "[view] t=2.00s from 00001234 into 00400000: scrz=1 ax=2 ay=3 centre=(4, 5) z=6..7 near=8\n");
  zant::test::OutputCapture more;
  // Each pass changes the last float and so makes a new key, cap + 9 in all. The first key already
  // holds one place, which leaves cap - 1 lines to print.
  for (int i = 1; i < kViewLogKeyCap + 10; ++i) {
    ctx->f[19] = float(100 + i);
    callGame(kScreenProjectionFunction, 0x400000);
  }
  // A key seen before the cap was reached is still known afterwards, so it prints nothing.
  ctx->f[19] = 8.0f;  // the first key again
  callGame(kScreenProjectionFunction, 0x400000);
  EXPECT_EQ(zant::test::countOf(more.err(), "[view]"), size_t(kViewLogKeyCap) - 1);
  EXPECT_EQ(more.err().find("near=8\n"), std::string::npos);
  // Three view calls, two projections, cap + 9 in the loop and one repeat: the cap limits what is
  // logged, not what is passed on to the game.
  EXPECT_EQ(zant::test::recompiledCalls(), 3 + 2 + kViewLogKeyCap + 9 + 1);  // every call reached the game
}

// Runs the view, screen and projection paths that print when the log is on. The block count shows
// the hooks still do their work without it.
TEST_F(Picture, WithoutTheLogVariableNothingIsPrinted) {
  installPicture();
  zant::test::OutputCapture out;
  setFixedAspect(kSixteenNinths);
  setUpScene(11);
  screenRuns("Shop", 1, 11);
  trackScreens(11);
  callGame(kScreenProjectionFunction, 0x400000);
  EXPECT_EQ(out.err(), "");
  EXPECT_EQ(handedBlocks().size(), 1u);
}

// --- Threads ------------------------------------------------------------------------

TEST(PresentAspect, SetOnOneThreadWhileAnotherReadsIt) {
  display_testing::reset();
  std::atomic<bool> done{false};
  std::atomic<int> odd{0};
  std::thread reader([&] {
    while (!done.load()) {
      const float a = presentAspectOverride();
      // Exact comparison is right here because the values are stored and read back without
      // arithmetic. 0 is allowed for reads that come before the first set.
      if (a != 0.0f && a != 1.3333334f && a != 1.7777778f) odd.fetch_add(1);
    }
  });
  for (int i = 0; i < 20000; ++i) setPresentAspect((i & 1) != 0 ? 1.7777778f : 1.3333334f);
  // Has to come before the join, since the reader loops until it sees the flag.
  done.store(true);
  reader.join();
  EXPECT_EQ(odd.load(), 0);
  display_testing::reset();
}

}  // namespace

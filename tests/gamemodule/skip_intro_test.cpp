#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gamemodule/game_attach.h"
#include "gamemodule/skip_intro.h"
#include "runtime/function_table.h"
#include "runtime/settings.h"
#include "tests/gamemodule/picture_rig.h"
#include "tests/support/stub_kit.h"

namespace {

using namespace skorvanhel2;

// The two objects lie above the first megabyte, because the wrappers refuse objects below it.
constexpr uint32_t kLogos = 0x400000;
constexpr uint32_t kPlayer = 0x410000;
constexpr uint32_t kPadBuffer = 0x420000;

// The game's pad read: fills the buffer with nothing pressed and answers 1.
int gPadReads = 0;
uint8_t gPadByteSeenByGame = 0;
void recompiledPadRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  ++gPadReads;
  gPadByteSeenByGame = rdram[kPadBuffer];
  // r5 carries the buffer's guest address, and the mask keeps it inside the 32 MB of memory. A set
  // bit is a button not pressed, so a wrapper presses START by clearing a bit once this has run.
  rdram[ctx->r[5].u32[0] & 0x1FFFFFF] = 0xFF;
  ctx->r[2].u64[0] = 1;
}

class SkipIntro : public zant::test::PictureTest {
 public:
  zant::test::SchedulerDouble* scheduler = nullptr;
  void SetUp() override {
    PictureTest::SetUp();
    scheduler = &installScheduler();
    gPadReads = 0;
  }
  // The functions go into the table before the installation, because the wrappers keep what they
  // find there and call on to it. The value has to be stored by then as well.
  void install(const char* value) {
    zant::settings::set("game.skip_intro", value);
    put(kTitleScreenFunction, &zant::test::recompiledStandIn);
    put(kLogoSequenceFunction, &zant::test::recompiledStandIn);
    put(kMoviePlayerFunction, &zant::test::recompiledStandIn);
    put(kPadReadFunction, &recompiledPadRead);
    installSkipIntro(*runtime);
  }
  void logosAt(uint32_t object, uint32_t state) {
    poke32(object + kLogoStateOffset, state);
    // Starts at 0, so that the 2 found after a skip must have been written by the wrapper.
    poke32(object + kLogoSubStateOffset, 0);
  }
  // A movie starting to play, loaded and not yet marked to skip.
  void movieAt(uint32_t object, const char* name) {
    // State 13, position 0, loaded 1 and skip 0 together are what the wrapper takes for a movie
    // that begins; a test below changes them one at a time.
    poke32(object + kMovieStateOffset, 13);
    poke32(object + kMoviePositionOffset, 0);
    poke32(object + kMovieLoadedOffset, 1);
    poke32(object + kMovieSkipOffset, 0);
    // Clearing the whole field first removes the tail of a longer name from an earlier call and
    // leaves a zero after the new one. The name has to be shorter than kMovieNameBytes.
    std::memset(rdram + object + kMovieNameOffset, 0, kMovieNameBytes);
    std::memcpy(rdram + object + kMovieNameOffset, name, std::strlen(name));
  }
  void readPad() {
    ctx->pc = kPadReadFunction;
    ctx->r[5].u64[0] = kPadBuffer;
    ps2_runtime::guestTableEntry(kPadReadFunction)(rdram, ctx, runtime.get());
  }
};

TEST_F(SkipIntro, TheSettingChoosesTheMode) {
  struct Case {
    const char* value;  // null: unset
    SkipIntroMode mode;
  };
  // "taps" is matched whole and in upper or lower case. A near miss such as "tap" counts as off,
  // the same as no value.
  const Case cases[] = {{"on", SkipIntroMode::Skip},  {"yes", SkipIntroMode::Skip},   {"true", SkipIntroMode::Skip},
                        {"1", SkipIntroMode::Skip},   {"taps", SkipIntroMode::Taps},  {"TAPS", SkipIntroMode::Taps},
                        {"Taps", SkipIntroMode::Taps}, {"off", SkipIntroMode::Off},   {"0", SkipIntroMode::Off},
                        {"tap", SkipIntroMode::Off},   {nullptr, SkipIntroMode::Off}};
  for (const Case& c : cases) {
    // Both resets are needed for the unset case, which would otherwise see the mode or the value
    // of the case before.
    skorvanhel2::testing::resetSkipIntro();
    zant::settings::testing::reset();
    if (c.value) zant::settings::set("game.skip_intro", c.value);
    // The table is filled afresh for each case, since the case before may have left wrappers in
    // it.
    put(kTitleScreenFunction, &zant::test::recompiledStandIn);
    put(kLogoSequenceFunction, &zant::test::recompiledStandIn);
    put(kMoviePlayerFunction, &zant::test::recompiledStandIn);
    put(kPadReadFunction, &zant::test::recompiledStandIn);
    installSkipIntro(*runtime);
    const char* name = c.value ? c.value : "unset";
    EXPECT_EQ(skipIntroMode(), c.mode) << name;
    // The title screen is wrapped in both modes, because reaching it ends the skip. The logos and
    // the movie are wrapped for Skip alone, the pad read for Taps alone.
    const bool on = c.mode != SkipIntroMode::Off, taps = c.mode == SkipIntroMode::Taps;
    const GuestFunction standIn = &zant::test::recompiledStandIn;
    EXPECT_EQ(ps2_runtime::guestTableEntry(kTitleScreenFunction), on ? &onTitleScreen : standIn) << name;
    EXPECT_EQ(ps2_runtime::guestTableEntry(kPadReadFunction), taps ? &onPadReadTaps : standIn) << name;
    EXPECT_EQ(ps2_runtime::guestTableEntry(kLogoSequenceFunction), on && !taps ? &onLogoSequence : standIn) << name;
    EXPECT_EQ(ps2_runtime::guestTableEntry(kMoviePlayerFunction), on && !taps ? &onMoviePlayer : standIn) << name;
  }
}

TEST_F(SkipIntro, WithoutTheTitleScreenFunctionNothingIsInstalled) {
  zant::settings::set("game.skip_intro", "on");
  put(kLogoSequenceFunction, &zant::test::recompiledStandIn);
  // Without a title screen function there would be nothing to mark the end of the intro, so the
  // mode stays off although the setting is on and the logo function is there.
  installSkipIntro(*runtime);
  EXPECT_EQ(skipIntroMode(), SkipIntroMode::Off);
  EXPECT_EQ(ps2_runtime::guestTableEntry(kLogoSequenceFunction), &zant::test::recompiledStandIn);
}

TEST_F(SkipIntro, TheLogosArePassedOverAndTheOpeningMovieIsCutShort) {
  install("on");
  // 120 blanks at 59.94 a second are the 2.00s in the lines expected below.
  scheduler->frames = 120;
  zant::test::OutputCapture out;
  logosAt(kLogos, 8);  // another state of the sequence: left alone
  callGame(kLogoSequenceFunction, kLogos);
  EXPECT_EQ(peek32(kLogos + kLogoStateOffset), 8u);
  logosAt(kLogos, 9);
  callGame(kLogoSequenceFunction, kLogos);
  EXPECT_EQ(peek32(kLogos + kLogoStateOffset), 6u);
  EXPECT_EQ(peek32(kLogos + kLogoSubStateOffset), 2u);

  movieAt(kPlayer, "cdrom0:\\MOVIE\\MVBBBB.PSS mvbbbb");
  callGame(kMoviePlayerFunction, kPlayer);
  EXPECT_EQ(peek32(kPlayer + kMovieSkipOffset), 0u);  // another movie plays in full
  // The movie is found by "mvaaaa" anywhere in the field, here in the middle of a path.
  movieAt(kPlayer, "movie/mvaaaa.pss");
  callGame(kMoviePlayerFunction, kPlayer);
  EXPECT_EQ(peek32(kPlayer + kMovieSkipOffset), 1u);
  EXPECT_EQ(out.err(),
            "[intro] t=2.00s the logos are passed over\n"
            "[intro] t=2.00s the opening movie is skipped\n");
  // Two logo calls and two movie calls: the recompiled code still runs when something is skipped,
  // as the wrappers just change fields around it.
  EXPECT_EQ(zant::test::recompiledCalls(), 4);
}

TEST_F(SkipIntro, AMovieIsSkippedOnlyAsItBegins) {
  install("on");
  struct Case {
    const char* name;
    uint32_t offset, value;  // one field changed from a starting movie
  };
  const Case cases[] = {{"another state", kMovieStateOffset, 12},
                        {"under way", kMoviePositionOffset, 1},
                        {"not loaded", kMovieLoadedOffset, 0},
                        {"already skipped", kMovieSkipOffset, 2}};
  for (const Case& c : cases) {
    movieAt(kPlayer, "mvaaaa");
    poke32(kPlayer + c.offset, c.value);
    callGame(kMoviePlayerFunction, kPlayer);
    // The movie already marked keeps its 2, which shows that the wrapper does not write over a
    // mark that is there.
    EXPECT_EQ(peek32(kPlayer + kMovieSkipOffset), c.offset == kMovieSkipOffset ? 2u : 0u) << c.name;
  }
  // A name of 95 characters with no end: only those 95 are looked at.
  movieAt(kPlayer, "");
  // The field is filled without a closing zero and the movie's name is put right behind it, where
  // a search that ran on to the next zero would find it. Moved into the field's last six bytes,
  // the same name is found.
  std::memset(rdram + kPlayer + kMovieNameOffset, 'x', kMovieNameBytes);
  std::memcpy(rdram + kPlayer + kMovieNameOffset + kMovieNameBytes, "mvaaaa", 6);
  callGame(kMoviePlayerFunction, kPlayer);
  EXPECT_EQ(peek32(kPlayer + kMovieSkipOffset), 0u);
  std::memcpy(rdram + kPlayer + kMovieNameOffset + kMovieNameBytes - 6, "mvaaaa", 6);
  callGame(kMoviePlayerFunction, kPlayer);
  EXPECT_EQ(peek32(kPlayer + kMovieSkipOffset), 1u);
}

TEST_F(SkipIntro, ObjectsWhoseFieldsRunPastTheEndOfMemoryOrSitInTheLowMegabyteAreRefused) {
  install("on");
  // The object's start is inside the 32 MB, but its fields lie more than 100 bytes further on and
  // so past the end.
  const uint32_t nearTop = 0x2000000 - 100;
  // Where the fields would wrap to, set up as a live logo sequence and a
  // starting movie would be there.
  const auto wrapped = [&](uint32_t offset) { return (nearTop + offset) & 0x1FFFFFF; };
  // If the addresses were simply masked, the wrappers would find these values, turn the 9 into a 6
  // and the skip field into a 1.
  poke32(wrapped(kLogoStateOffset), 9);
  poke32(wrapped(kMovieStateOffset), 13);
  poke32(wrapped(kMovieLoadedOffset), 1);
  poke32(wrapped(kMovieSkipOffset), 0);
  callGame(kLogoSequenceFunction, nearTop);
  callGame(kMoviePlayerFunction, nearTop);
  EXPECT_EQ(peek32(wrapped(kLogoStateOffset)), 9u);
  EXPECT_EQ(peek32(wrapped(kMovieSkipOffset)), 0u);
  // The last places that fit are taken.
  const uint32_t lastLogos = 0x2000000 - kLogoObjectBytes, lastPlayer = 0x2000000 - kMovieObjectBytes;
  // These objects end exactly at the last byte of memory, so a bound that is one too strict would
  // refuse them.
  logosAt(lastLogos, 9);
  callGame(kLogoSequenceFunction, lastLogos);
  EXPECT_EQ(peek32(lastLogos + kLogoStateOffset), 6u);
  movieAt(lastPlayer, "mvaaaa");
  callGame(kMoviePlayerFunction, lastPlayer);
  EXPECT_EQ(peek32(lastPlayer + kMovieSkipOffset), 1u);
  // 0xFFF00 is 256 bytes below the first megabyte's end at 0x100000.
  logosAt(0xFFF00, 9);
  callGame(kLogoSequenceFunction, 0xFFF00);
  EXPECT_EQ(peek32(0xFFF00 + kLogoStateOffset), 9u);
}

TEST_F(SkipIntro, TheSkipEndsAtTheTitleScreenAfter5400BlanksOrAtASceneWithItsLine) {
  struct Case {
    const char* name;
    uint64_t frame;
    bool title, scene;
    const char* line;
  };
  const Case cases[] = {
      {"the title screen", 300, true, false, "[intro] t=5.01s the title screen\n"},
      {"5,400 blanks", 5401, false, false, "[intro] t=90.11s no title screen seen: the game is left to itself\n"},
      {"a scene", 200, false, true, "[intro] t=3.34s no title screen seen: the game is left to itself\n"},
  };
  for (const Case& c : cases) {
    skorvanhel2::testing::resetSkipIntro();
    skorvanhel2::testing::resetAttachState();
    install("on");
    // 5,400 blanks are still within the limit, which is why the case that runs out of time uses
    // 5,401.
    scheduler->frames = 5400;
    EXPECT_FALSE(introDone(*runtime)) << c.name;
    scheduler->frames = c.frame;
    // The scene is set up 12 blanks before the wrapper looks: 200 - 12 = 188.
    if (c.scene) setSceneSetupFrame(int64_t(c.frame) - 12);
    zant::test::OutputCapture out;
    if (c.title) callGame(kTitleScreenFunction, 0);
    // In the two cases without a title screen, this logo call itself has to find that the skip is
    // over; otherwise the 9 would become a 6.
    logosAt(kLogos, 9);
    callGame(kLogoSequenceFunction, kLogos);
    callGame(kTitleScreenFunction, 0);  // a second title screen says nothing
    EXPECT_EQ(out.err(), c.line) << c.name;
    EXPECT_EQ(peek32(kLogos + kLogoStateOffset), 9u) << c.name;  // the skip has ended
    EXPECT_TRUE(introDone(*runtime)) << c.name;
  }
}

TEST_F(SkipIntro, TapsHoldStartForNineBlanksAndLetGoForNineBehindThePromptsWrapper) {
  zant::settings::set("input.prompts", "playstation");
  install("taps");
  // Applied after the taps, so that the prompts wrapper lies outermost and has to call on to the
  // taps wrapper below it.
  applyButtonPrompts(*runtime);
  ASSERT_EQ(ps2_runtime::guestTableEntry(kPadReadFunction), &onPadReadPrompts);
  struct Step {
    uint64_t frame;
    uint8_t byte;
  };
  // START is the bit 0x08 of the first byte, so a held START reads 0xFF with that bit cleared,
  // 0xF7. A round is 18 blanks, held while frame % 18 is below 9: 5399 % 18 = 17 is let go, and
  // 5400 % 18 = 0 is held, still inside the time limit.
  const Step steps[] = {{0, 0xF7}, {8, 0xF7}, {9, 0xFF}, {17, 0xFF}, {18, 0xF7}, {5399, 0xFF}, {5400, 0xF7}};
  for (const Step& s : steps) {
    scheduler->frames = s.frame;
    readPad();
    EXPECT_EQ(rdram[kPadBuffer], s.byte) << s.frame;
  }
  EXPECT_EQ(gPadReads, 7);
  // A read entered elsewhere than at its start is left as the game made it.
  scheduler->frames = 0;
  // Frame 0 falls in the held part of the round, so it is the pc alone that keeps START unpressed
  // here.
  ctx->pc = kPadReadFunction + 4;
  ctx->r[5].u64[0] = kPadBuffer;
  ps2_runtime::guestTableEntry(kPadReadFunction)(rdram, ctx, runtime.get());
  EXPECT_EQ(rdram[kPadBuffer], 0xFF);
  // Once the title screen shows, START is the player's again.
  callGame(kTitleScreenFunction, 0);
  // The clock still stands at 0, where START was held before; the title screen call is what
  // changed.
  readPad();
  EXPECT_EQ(rdram[kPadBuffer], 0xFF);
}

}  // namespace

#pragma once

// Skip intro: with "game.skip_intro" on the logo sequence is jumped over and
// the opening movie cut short as it begins; with "taps" START is pressed for
// the game in alternating periods instead. Either stops for good once the
// title screen shows, a scene is set up, or 5,400 vertical blanks have
// passed. The mode is decided at the load; everything else runs on the game
// thread ("[intro]" lines on standard error).

#include <cstdint>

#include "runtime/function_table.h"

class PS2Runtime;

namespace skorvanhel2 {

inline constexpr uint32_t kTitleScreenFunction = 0x33A17C;
inline constexpr uint32_t kLogoSequenceFunction = 0x306598;
inline constexpr uint32_t kMoviePlayerFunction = 0x19B41C;
// The game's object fields (offsets from the object in a0).
inline constexpr uint32_t kLogoStateOffset = 304;
inline constexpr uint32_t kLogoSubStateOffset = 316;
inline constexpr uint32_t kLogoObjectBytes = 320;
inline constexpr uint32_t kMovieStateOffset = 3448;
inline constexpr uint32_t kMovieLoadedOffset = 3456;
inline constexpr uint32_t kMoviePositionOffset = 3468;
inline constexpr uint32_t kMovieSkipOffset = 3472;
inline constexpr uint32_t kMovieNameOffset = 3496;
inline constexpr uint32_t kMovieNameBytes = 95;
inline constexpr uint32_t kMovieObjectBytes = kMovieNameOffset + kMovieNameBytes;
// The skip gives up after this many vertical blanks without a title screen.
inline constexpr uint64_t kIntroGiveUpFrames = 5400;
inline constexpr uint64_t kTapPeriod = 9;  // vertical blanks START is held, then released

// 0 off, 1 skip, 2 taps.
enum class SkipIntroMode : uint8_t { Off = 0, Skip = 1, Taps = 2 };

void installSkipIntro(PS2Runtime& runtime);
SkipIntroMode skipIntroMode();
// True when the skip has nothing more to do (and from then on for the run).
bool introDone(const PS2Runtime& runtime);
void logIntro(const PS2Runtime& runtime, const char* text);

void onTitleScreen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void onLogoSequence(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void onMoviePlayer(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void onPadReadTaps(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace skorvanhel2

namespace skorvanhel2::testing {
// Mode off, title not seen. Not while guest code runs.
void resetSkipIntro();
}  // namespace skorvanhel2::testing

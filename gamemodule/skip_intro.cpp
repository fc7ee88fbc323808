/*
 * Hooks guest functions so that the game's opening is either passed over or tapped through with
 * START. installSkipIntro picks the mode and puts the hooks in; each hook does its part and then
 * hands the call to the function it replaced. The hooks share one flag, titleSeen, which the title
 * screen hook or introDone sets and which makes the others pass calls through unchanged. The mode
 * and the kept functions are plain variables, so installation has to be over before guest code
 * runs.
 */
#include "gamemodule/skip_intro.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "gamemodule/game_attach.h"
#include "gamemodule/game_steps.h"
#include "runtime/guest_memory.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"
#include "runtime/settings.h"

namespace skorvanhel2 {
namespace {

// Not atomic: only installSkipIntro and the test reset write it, and neither may run beside the
// game thread.
constinit SkipIntroMode mode = SkipIntroMode::Off;
// Goes from false to true once and back only in the test reset. Relaxed order is enough because no
// other data is published through it.
constinit std::atomic<bool> titleSeen{false};

// Kept functions: written once at installation, before the game thread runs.
constinit GuestFunction keptTitleScreen = nullptr;
// This and the movie player's are filled in Skip mode only.
constinit GuestFunction keptLogoSequence = nullptr;
constinit GuestFunction keptMoviePlayer = nullptr;
// Filled in Taps mode only.
constinit GuestFunction keptPadRead = nullptr;

// One megabyte; a null or very small guest pointer falls below it.
constexpr uint32_t kObjectsFrom = 0x100000;

// The object at `address` lies wholly in RDRAM, past the low megabyte: a
// pointer near the top whose fields would run past the end is refused.
bool objectInRange(uint32_t address, uint32_t bytes) {
  // The size is taken from the limit instead of added to the address, as a sum could wrap around
  // in 32 bits. For 320 bytes the last address allowed is the RDRAM size less 320; bytes must not
  // be larger than RDRAM itself.
  return address >= kObjectsFrom && address <= ps2_runtime::kGuestRdramSize - bytes;
}

// Sets the title-seen flag; true when this call set it.
bool markTitleSeen() { return !titleSeen.exchange(true, std::memory_order_relaxed); }

}  // namespace

void installSkipIntro(PS2Runtime& runtime) {
  const char* value = zant::settings::lookup("SKORVANHEL2_SKIP_INTRO", "game.skip_intro");
  if (value == nullptr) return;
  // Tested apart from flag, so that "taps" picks its mode whatever flag would make of the word.
  const bool taps = lowercaseAscii(value) == "taps";
  if (!taps && !zant::settings::flag("SKORVANHEL2_SKIP_INTRO", "game.skip_intro", false)) return;
  mode = taps ? SkipIntroMode::Taps : SkipIntroMode::Skip;
  // The title screen hook goes in first, as it is what normally ends the skipping. If that
  // function is not there, the mode goes back to Off and no other hook is placed.
  GuestFunction kept = hookIfPresent(runtime, kTitleScreenFunction, &onTitleScreen);
  if (kept == nullptr) {
    mode = SkipIntroMode::Off;
    return;
  }
  keptTitleScreen = kept;
  if (mode == SkipIntroMode::Taps) {
    if (GuestFunction k = hookIfPresent(runtime, kPadReadFunction, &onPadReadTaps)) keptPadRead = k;
  } else {
    if (GuestFunction k = hookIfPresent(runtime, kLogoSequenceFunction, &onLogoSequence)) keptLogoSequence = k;
    if (GuestFunction k = hookIfPresent(runtime, kMoviePlayerFunction, &onMoviePlayer)) keptMoviePlayer = k;
  }
}

SkipIntroMode skipIntroMode() { return mode; }

// Asking can itself end the skip: once the limit is passed or a scene is set up, the flag is set
// here and later calls return at the first line.
bool introDone(const PS2Runtime& runtime) {
  if (titleSeen.load(std::memory_order_relaxed)) return true;
  const uint64_t n = frameCountOf(&runtime);
  // Blank 5400 still counts as intro and 5401 does not; past the limit the scene is no longer
  // asked about.
  if (n <= kIntroGiveUpFrames && !sceneIsSetUp(n)) return false;
  // Only the call that sets the flag writes the line, so it appears once at most.
  if (markTitleSeen()) logIntro(runtime, "no title screen seen: the game is left to itself");
  return true;
}

void logIntro(const PS2Runtime& runtime, const char* text) {
  std::fprintf(stderr, "[intro] t=%.2fs %s\n", emulatedSeconds(runtime), text);
}

void onTitleScreen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // The flag is set even without a runtime; only the log line needs one.
  if (ctx->pc == kTitleScreenFunction && markTitleSeen() && runtime != nullptr) logIntro(*runtime, "the title screen");
  keptTitleScreen(rdram, ctx, runtime);
}

void onLogoSequence(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (ctx->pc == kLogoSequenceFunction && runtime != nullptr && !introDone(*runtime)) {
    const uint32_t logos = readGpr32(ctx, 4);
    // The range test must stand first, since the read goes straight into rdram at that offset.
    if (objectInRange(logos, kLogoObjectBytes) && ps2_runtime::readGuest32(rdram, logos + kLogoStateOffset) == 9) {
      ps2_runtime::writeGuest32(rdram, logos + kLogoSubStateOffset, 2);
      // With the state no longer 9, the next call skips this block unless the game sets 9 again.
      ps2_runtime::writeGuest32(rdram, logos + kLogoStateOffset, 6);
      logIntro(*runtime, "the logos are passed over");
    }
  }
  keptLogoSequence(rdram, ctx, runtime);
}

void onMoviePlayer(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (ctx->pc == kMoviePlayerFunction && runtime != nullptr && !introDone(*runtime)) {
    const uint32_t player = readGpr32(ctx, 4);
    // The position is compared as signed, so 0xFFFFFFFF counts as -1 and passes. The skip field
    // must still be 0, which keeps the write and its log line from repeating while the 1 stays
    // there.
    if (objectInRange(player, kMovieObjectBytes) && ps2_runtime::readGuest32(rdram, player + kMovieStateOffset) == 13 &&
        static_cast<int32_t>(ps2_runtime::readGuest32(rdram, player + kMoviePositionOffset)) < 1 &&
        ps2_runtime::readGuest32(rdram, player + kMovieLoadedOffset) != 0 &&
        ps2_runtime::readGuest32(rdram, player + kMovieSkipOffset) == 0) {
      const char* name = reinterpret_cast<const char*>(rdram + player + kMovieNameOffset);
      // The name may fill its field with no terminator, so the search stops after 95 bytes and the
      // whole field is then taken.
      const void* end = std::memchr(name, 0, kMovieNameBytes);
      const std::string_view movie(name, end != nullptr ? size_t(static_cast<const char*>(end) - name) : kMovieNameBytes);
      if (movie.find("mvaaaa") != std::string_view::npos) {
        ps2_runtime::writeGuest32(rdram, player + kMovieSkipOffset, 1);
        logIntro(*runtime, "the opening movie is skipped");
      }
    }
  }
  keptMoviePlayer(rdram, ctx, runtime);
}

void onPadReadTaps(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // The pc and the buffer address are read before the call, because the kept function may change
  // the registers.
  const uint32_t pc = ctx->pc;
  const uint32_t buffer = readGpr32(ctx, 5);
  keptPadRead(rdram, ctx, runtime);
  if (pc != kPadReadFunction || !objectInRange(buffer, 1) || static_cast<int32_t>(readGpr32(ctx, 2)) <= 0 ||
      runtime == nullptr || introDone(*runtime))
    return;
  // Buttons are active low, so clearing the bit presses START: 0xFF becomes 0xF7. With a period of
  // 9, blanks 0 to 8 hold it, 9 to 17 leave the byte alone, and 18 to 26 hold it again.
  if ((frameCountOf(runtime) / kTapPeriod) % 2 == 0) rdram[buffer] &= uint8_t(~0x08u);  // START held
}

}  // namespace skorvanhel2

namespace skorvanhel2::testing {
// The kept functions stay set, so hooks already in place can still pass their calls on.
void resetSkipIntro() {
  mode = SkipIntroMode::Off;
  titleSeen.store(false);
}
}  // namespace skorvanhel2::testing

#pragma once

// How the game module attaches to the recompiled game: wrappers put into the
// guest function table in front of the functions they replace, the apply
// functions of the game's overrides, and the per-frame hook through which
// everything that runs once per vertical blank is driven.

#include <cstdint>

#include "runtime/function_table.h"

class PS2Runtime;

namespace skorvanhel2 {

inline constexpr uint32_t kFrameFunction = 0x1D34B0;    // the game's per-frame function
inline constexpr uint32_t kPadReadFunction = 0x37FF30;  // the game's pad read

// When the table holds a function for `address`, puts `wrapper` in its place
// and returns the function it held (for the wrapper's kept-function slot);
// otherwise (outside the table, unaligned, empty slot) returns null and
// changes nothing.
GuestFunction hookIfPresent(PS2Runtime& runtime, uint32_t address, GuestFunction wrapper);

// The scheduler's vertical-blank count (0 without a runtime or scheduler).
uint64_t frameCountOf(const PS2Runtime* runtime);

// The vertical blanks so far in seconds at 59.94 per second (0 without a
// scheduler): the "t=" of the game module's log lines.
double emulatedSeconds(const PS2Runtime& runtime);

// Apply functions of the game's three overrides.
void applyOverrides(PS2Runtime& runtime);
void applyButtonPrompts(PS2Runtime& runtime);
void applySettingsMenu(PS2Runtime& runtime);

// Wrapper on the game's per-frame function: runs the per-frame work once for
// each new vertical-blank count, then the kept function.
void onFrame(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Wrapper on the pad read installed by applyButtonPrompts: the kept function,
// then the prompt textures' step, on every call.
void onPadReadPrompts(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// The vertical-blank count of the last scene set-up (a view set up within 12
// vertical blanks of the one before); -100000 until one happens.
int64_t sceneSetupFrame();
void setSceneSetupFrame(int64_t frame);
// True when a scene was set up within the last 12 vertical blanks of `frame`.
bool sceneIsSetUp(uint64_t frame);

// Prompt style: -1 automatic, 0 PlayStation, 1 Xbox, 2 Switch, 3 keyboard.
int parsePromptStyle(const char* text);
void setPromptStyle(const char* text);
int promptStyleInForce();

// A watcher of the attach steps: called with each step's name before the
// step runs (applyOverrides' steps and the per-frame work), with the frame
// count for the per-frame steps (0 for the others). Null: none. Set only
// while no guest code runs.
using AttachStepWatcher = void (*)(const char* step, uint64_t frame);
void setAttachStepWatcher(AttachStepWatcher watcher);

}  // namespace skorvanhel2

namespace skorvanhel2::testing {
// Forgets the frame gate and the scene set-up frame, so that a test starts as
// the process does. Not for use while guest code runs.
void resetAttachState();
}  // namespace skorvanhel2::testing

#pragma once

// Host control flags shared by the run loop, the settings-menu control, the
// pad replacement and the scheduler. The main thread writes them; the game
// thread reads them (and takes granted frames) without a lock.

#include <atomic>
#include <cstdint>

namespace zant::host {

// The in-game settings menu is open.
extern constinit std::atomic<bool> menuOpen;
// The pad is held neutral: 0 free, 1 held, 2 releasing.
extern constinit std::atomic<int32_t> menuPadHold;
// Frames the game may still run while the menu is open (4 after a choice).
extern constinit std::atomic<int32_t> menuGrantFrames;
// The player confirmed quitting in the menu.
extern constinit std::atomic<bool> quitRequested;
// The window is unfocused under the pause policy.
extern constinit std::atomic<bool> unfocusedPause;

// The overlay gives the cursor free this frame (the debugger window or the
// settings menu is shown); the run loop's mouse capture lets it go.
extern constinit std::atomic<bool> cursorReleased;
// The right stick the mouse look gives the pad, each in -1..1.
extern constinit std::atomic<float> mouseLookX;
extern constinit std::atomic<float> mouseLookY;
// The Controls rows' overrides of the mouse-look bindings: sensitivity, and
// on (1) or off (0); negative = none.
extern constinit std::atomic<float> mouseSensitivityOverride;
extern constinit std::atomic<int32_t> mouseLookOverride;
// The Controls row's stick dead zone in percent; negative = none.
extern constinit std::atomic<float> deadZoneOverride;

// The main window's client size in screen coordinates, published by the run
// loop every frame for the game thread (0 while minimised or before the
// first frame); the window layer itself answers on the main thread only.
extern constinit std::atomic<int32_t> windowWidth;
extern constinit std::atomic<int32_t> windowHeight;

// Takes one granted frame (decrementing the count); false when none is left.
bool takeGrantedFrame();

}  // namespace zant::host

namespace zant::settings {

// Whether the game is held at a vertical blank: true while the window is
// unfocused under the pause policy; false when the menu is closed; otherwise
// takes one granted frame and answers false, or answers true when none is
// left.
bool gameHeld();

// The unfocused policy from its setting text, trimmed and lower-cased:
// "mute" 1, "pause" 2, anything else (null among them) 0, run.
int parseUnfocusedPolicy(const char* text);

// ZANT_PAD_SCRIPT is set and not empty (read once).
bool padScriptEnabled();

}  // namespace zant::settings

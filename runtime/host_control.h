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

// Takes one granted frame (decrementing the count); false when none is left.
bool takeGrantedFrame();

}  // namespace zant::host

namespace zant::settings {

// Whether the game is held at a vertical blank: true while the window is
// unfocused under the pause policy; false when the menu is closed; otherwise
// takes one granted frame and answers false, or answers true when none is
// left.
bool gameHeld();

}  // namespace zant::settings

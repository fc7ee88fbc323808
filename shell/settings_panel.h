#pragma once

// The settings menu's panel over the game: the dimmed screen with the centred
// panel while the menu is open, the notice as a toast while it is shut, and
// the performance read-out. Drawn again in full every frame from the menu's
// view; only the scrolling position lasts between frames (main thread).

#include <string>

#include "shell/menu.h"

namespace zant::overlay {

// Draws the view on the foreground draw list, inside the overlay's frame.
void drawSettingsMenu(const MenuView& view);

// With ZANT_SETTINGS_MENU_GRAB set, saves a picture of the window, named the
// variable's value followed by "_%03d.png", each time the view's state has
// stayed the same for three calls. Called after the overlay frame is rendered.
void grabSettingsMenu(const MenuView& view);

// The state that a picture is taken of: "open <page> <row>" with "|value" and
// "*" for a next-start row per row, else "notice" or "shut".
std::string menuStateSignature(const MenuView& view);

namespace testing {
// The kept first visible row and its page.
int firstVisibleRow();
// How many times a picture was due (taken or, without a window, not).
int picturesDue();
// Forgets the kept scrolling position and the picture hook's state (the
// variable is read again at the next call).
void resetPanelState();
}  // namespace testing

}  // namespace zant::overlay

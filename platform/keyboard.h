#pragma once

namespace zant::platform {

// Whether a Shift key is held down right now. It is read from the X display
// named by DISPLAY, without opening a window; false when there is no display
// (or no X library to ask it with).
bool shiftKeyHeld();

}  // namespace zant::platform

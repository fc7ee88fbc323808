#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/gamepad_buttons.h"

// Keyboard, mouse and gamepads of the main window (platform/window.h). The
// state is refreshed by the main thread's event poll; the key, mouse-button
// and gamepad queries may be read from any thread.
namespace zant::platform {

// Key codes are the window library's, which are also the ones the settings
// and bindings use (printable keys by their upper-case ASCII code).
enum Key : int {
  kKeyEscape = 256,
  kKeyF2 = 291,
  kKeyF11 = 300,
};
constexpr int kKeyCodeLimit = 349;  // codes 0 .. kKeyCodeLimit - 1

bool keyDown(int key);
// Several keys in one look at the state: down[i] = keyDown(keys[i]).
void keysDown(const int* keys, size_t count, bool* down);
// Pressed during the last event poll (a press and release within one frame
// counts as pressed).
bool keyPressed(int key);

// Buttons: 0 left, 1 right, 2 middle, 3 .. 7 the further buttons.
constexpr int kMouseButtonCount = 8;
bool mouseButtonDown(int button);
// Pressed during the last event poll, like keyPressed.
bool mouseButtonPressed(int button);

struct Vector2 {
  float x = 0.0f, y = 0.0f;
};
// Cursor movement between the last two event polls, in screen coordinates.
Vector2 mouseDelta();
// Hides the cursor and keeps it in the window (movement still counts); the
// first delta after a change does not include the jump of the change.
void captureMouse();
void releaseMouse();
bool mouseCaptured();

// Up to four gamepads. Buttons are numbered as gamepadButtonFromMapped maps
// them (1 .. 17), axes 0 left X, 1 left Y, 2 right X, 3 right Y, 4 left
// trigger, 5 right trigger, each in [-1, 1].
constexpr int kMaxGamepads = 4;
bool gamepadAvailable(int pad);
// The device's name; empty when there is none.
std::string gamepadName(int pad);
bool gamepadButtonDown(int pad, int button);
// All buttons of the pad in one look: bit b set while button b is down.
uint32_t gamepadButtons(int pad);
// Down at the last event poll and not at the one before (a stand-in pad's
// buttons count from the poll after they were set).
bool gamepadButtonPressed(int pad, int button);
float gamepadAxis(int pad, int axis);
// Adds mappings in the SDL game-controller mapping text format (one device a
// line). False when no window is open or the text is refused.
bool updateGamepadMappings(const char* text);

namespace testing {
// A pad that stands in for a connected device (no joystick exists under a
// virtual display): while one is set for a slot, that slot reads as present
// with these buttons (1 .. 17), axes and name, and the event poll leaves it
// alone. Takes effect at once, with or without a window.
struct FakePad {
  std::string name = "Test Pad";
  bool buttons[kGamepadButtonCount] = {};
  float axes[6] = {0.0f, 0.0f, 0.0f, 0.0f, -1.0f, -1.0f};
};
void setFakePad(int pad, const FakePad& fake);
// The slot reads as the real device again from the next event poll (and as
// absent at once).
void clearFakePad(int pad);
// A key or mouse button held (or let go) as the event poll would record it,
// until the next event for it or the next window opens.
void setFakeKey(int key, bool down);
void setFakeMouseButton(int button, bool down);
}  // namespace testing

}  // namespace zant::platform

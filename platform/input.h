#pragma once

#include <string>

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
// Pressed during the last event poll (a press and release within one frame
// counts as pressed).
bool keyPressed(int key);

// Buttons: 0 left, 1 right, 2 middle, 3 .. 7 the further buttons.
constexpr int kMouseButtonCount = 8;
bool mouseButtonDown(int button);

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
float gamepadAxis(int pad, int axis);
// Adds mappings in the SDL game-controller mapping text format (one device a
// line). False when no window is open or the text is refused.
bool updateGamepadMappings(const char* text);

}  // namespace zant::platform

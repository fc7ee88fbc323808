#pragma once

// Gamepad button numbers of the program (the order the bindings and prompts
// use), and their place in the window library's mapped gamepad state.
namespace zant::platform {

enum GamepadButton : int {
  kGamepadButtonUnknown = 0,
  kGamepadButtonLeftFaceUp = 1,  // d-pad
  kGamepadButtonLeftFaceRight = 2,
  kGamepadButtonLeftFaceDown = 3,
  kGamepadButtonLeftFaceLeft = 4,
  kGamepadButtonRightFaceUp = 5,  // triangle / Y
  kGamepadButtonRightFaceRight = 6,  // circle / B
  kGamepadButtonRightFaceDown = 7,  // cross / A
  kGamepadButtonRightFaceLeft = 8,  // square / X
  kGamepadButtonLeftTrigger1 = 9,  // L1
  kGamepadButtonLeftTrigger2 = 10,  // L2
  kGamepadButtonRightTrigger1 = 11,  // R1
  kGamepadButtonRightTrigger2 = 12,  // R2
  kGamepadButtonMiddleLeft = 13,  // select / back
  kGamepadButtonMiddle = 14,  // guide
  kGamepadButtonMiddleRight = 15,  // start
  kGamepadButtonLeftThumb = 16,  // L3
  kGamepadButtonRightThumb = 17,  // R3
};
constexpr int kGamepadButtonCount = 18;

// The program's button for button `mapped` (0 .. 14) of the window library's
// mapped gamepad state (A, B, X, Y, left bumper, right bumper, back, start,
// guide, left thumb, right thumb, d-pad up, right, down, left); 0 for other
// numbers. The two analogue triggers are axes there; they count as buttons
// 10 and 12 while their axis reads above 0.1 (a little past half travel).
int gamepadButtonFromMapped(int mapped);
// Trigger axis value in [-1, 1] (at rest -1) -> button down.
bool triggerPressed(float axis);

}  // namespace zant::platform

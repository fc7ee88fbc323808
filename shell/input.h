#pragma once

// Host input: the keyboard, the mouse and up to four gamepads turned into the
// data of one console pad, and the vocabulary of key names and button
// bindings that "settings.ini", the launcher's binding page, the settings
// menu and the button prompts share. The readings come from platform/input.h
// (written by the main thread's event poll, read here from either thread);
// the pad library reaches the poll through the seam of stubs/pad_input.h,
// which HostInput serves once boot binds it.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/host_control.h"
#include "stubs/pad_input.h"

namespace zant::input {

// Key codes: the window library's keyboard numbering (printable keys by
// their upper-case ASCII code); a mouse button is kMouseButtonBase plus its
// number (0 left, 1 right, 2 middle, 3 side, 4 extra); 0 is no key.
enum KeyCode : int {
  kKeyNone = 0,
  kKeySpace = 32,
  kKeyComma = 44, kKeyMinus = 45, kKeyPeriod = 46, kKeySlash = 47,
  kKeyZero = 48, kKeyNine = 57,
  kKeySemicolon = 59, kKeyEqual = 61,
  kKeyA = 65, kKeyZ = 90,
  kKeyEscape = 256, kKeyEnter = 257, kKeyTab = 258, kKeyBackspace = 259, kKeyInsert = 260, kKeyDelete = 261,
  kKeyRight = 262, kKeyLeft = 263, kKeyDown = 264, kKeyUp = 265,
  kKeyPageUp = 266, kKeyPageDown = 267, kKeyHome = 268, kKeyEnd = 269,
  kKeyF1 = 290, kKeyF12 = 301,
  kKeyKeypad0 = 320, kKeyKeypad9 = 329,
  kKeyLeftShift = 340, kKeyLeftControl = 341, kKeyLeftAlt = 342,
  kKeyRightShift = 344, kKeyRightControl = 345, kKeyRightAlt = 346,
  kMouseButtonBase = 1000,
  kMouseLeft = 1000, kMouseRight = 1001, kMouseMiddle = 1002, kMouseSide = 1003, kMouseExtra = 1004,
};

// The pad's buttons: bits of the 16-bit word, active-low (clear = pressed).
enum PadButton : uint16_t {
  kPadSelect = 0x0001, kPadL3 = 0x0002, kPadR3 = 0x0004, kPadStart = 0x0008,
  kPadUp = 0x0010, kPadRight = 0x0020, kPadDown = 0x0040, kPadLeft = 0x0080,
  kPadL2 = 0x0100, kPadR2 = 0x0200, kPadL1 = 0x0400, kPadR1 = 0x0800,
  kPadTriangle = 0x1000, kPadCircle = 0x2000, kPadCross = 0x4000, kPadSquare = 0x8000,
};

// The key-name table: the first row holding a code names it.
struct KeyNameRow {
  const char* name;
  int code;
};
const KeyNameRow* keyNameTable(int* count);

// A row of the binding table: its settings key is "input." + settingsName,
// its value a comma-separated list of key names.
struct BindingRow {
  const char* settingsName;
  const char* label;
  const char* defaultKeys;
};
// The 24 rows (count receives 24): the 16 buttons, then the left stick's and
// the right stick's four directions.
const BindingRow* bindingTable(int* count);

struct ButtonBinding {
  uint16_t mask = 0;
  std::vector<int> keys;   // in the order written; names that are no key dropped
  std::string shortLabel;  // of the first key; empty when none is bound
};

struct InputBindings {
  // cross, circle, square, triangle, l1, r1, l2, r2, l3, r3, start, select,
  // up, down, left, right
  std::vector<ButtonBinding> buttons;
  std::vector<int> stickUp, stickDown, stickLeft, stickRight;  // left stick
  std::vector<int> lookUp, lookDown, lookLeft, lookRight;      // right stick
  bool mouseLook = true;
  float mouseSensitivity = 1.0f;  // 0.05 .. 20
  float stickDeadZone = 0.0f;     // percent, 0 .. 90

  // Any key of the 16 button lists or the 8 direction lists is down.
  bool anyKeyDown() const;
};

// Name -> code (0 when not a key): trimmed, any case; one letter or digit,
// "f1".."f12" (digits after "f" read up to the first other character),
// "kp0".."kp9", "mouse1".."mouse5", or a row of the key-name table.
int parseKeyName(std::string_view name);
// Code -> settings name; empty when it has none.
std::string keyName(int code);
// At most three characters ("SPC", "LMB", "KEY" for the rest), or "F" / "K"
// and a number.
std::string keyLabelShort(int code);
// Long English label ("Left Shift", "Numpad 4"); empty for keys without one.
std::string keyLabel(int code);
// Codes bound to a settings name: "input.<name>" (no environment variable),
// else the row's default keys; a name outside the table gives none.
std::vector<int> keysForButton(const std::string& settingsName);

// The process-wide record, built from the settings at the first call (once,
// whichever thread comes first) and never re-read.
const InputBindings& bindings();
// A fresh record from the settings as they stand (what bindings() keeps).
InputBindings readBindings();

// A key code (keyboard or mouse button) is down.
bool keyDown(int code);
// The gamepad is in use: any button 1 .. 17 down or a stick axis past 0.5.
bool gamepadActive(int pad);
// Stick byte from keys: resting value, -1 for a negative key down, +1 for a
// positive one, limited to [-1, 1], as truncate(v * 127 + 128).
uint8_t keyAxis(const std::vector<int>& negative, const std::vector<int>& positive, float rest);
// A stick value in [-1, 1] as a pad byte: 1 full left or up, 128 centre, 255
// full right or down.
uint8_t stickByte(float v);
// Radial dead zone in percent (limited to 0 .. 90), rescaled so that the
// edge of the zone reads 0 and full deflection stays full.
void applyDeadzone(float* x, float* y, float percent);

// ZANT_PAD_SCRIPT set and not empty (read once): the settings' own answer.
using zant::settings::padScriptEnabled;

// The values the menu sets while the game runs, which win over the bindings
// when set: mouse look -1 none / 0 off / 1 on; sensitivity and dead zone
// negative = none.
inline constexpr std::atomic<int32_t>& liveMouseLook = zant::host::mouseLookOverride;
inline constexpr std::atomic<float>& liveMouseSensitivity = zant::host::mouseSensitivityOverride;
inline constexpr std::atomic<float>& liveDeadZone = zant::host::deadZoneOverride;
// Where the right stick rests while keyboard and mouse are in use (the run
// loop's mouse look writes them).
inline constexpr std::atomic<float>& mouseLookX = zant::host::mouseLookX;
inline constexpr std::atomic<float>& mouseLookY = zant::host::mouseLookY;
// The overlay wants the mouse this frame (the run loop's capture lets go).
inline constexpr std::atomic<bool>& overlayWantsMouse = zant::host::cursorReleased;
void setOverlayWantsMouse(bool wants);

// The host's side of the pad seam: chooses the device at every poll and reads
// it. One instance serves the program (hostInput()); tests make their own.
class HostInput final : public HostPadSource {
 public:
  uint16_t pollPad(uint8_t* data) override;
  int activeDevice() const override { return device_.load(std::memory_order_acquire); }

  // The device choice alone (the first step of a poll): answers the device
  // in use after it, printing "[input] ..." when this call changed it.
  int chooseDevice();

 private:
  // -2 before the first poll, -1 keyboard and mouse, 0 .. 3 a gamepad.
  std::atomic<int> device_{-2};
};

// The program's instance (bound by boot before the game thread starts).
HostInput& hostInput();

// The readings of one device into bytes 2 to 7; the button word.
uint16_t readKeyboardAndMouse(const InputBindings& b, uint8_t* data);
uint16_t readGamepad(int pad, const InputBindings& b, uint8_t* data);
// The keyboard and mouse read list by list, key by key: the plain road the
// poll's one-look reading must agree with (and takes for a record of more
// than 64 distinct keys).
uint16_t readKeyboardAndMousePlain(const InputBindings& b, uint8_t* data);

// The active gamepad's name as the system gives it; empty for keyboard and
// mouse.
std::string activeDeviceName();
// The short label of the first key bound to the button with that mask;
// empty when none. Valid for the life of the process.
const char* buttonLabel(uint16_t mask);
// Code -> settings name (empty when none); valid for the life of the process.
const char* keyNameOf(int code);
// Settings key name -> long label (empty when the name is not a key), from a
// cache kept under its own lock; valid for the life of the process.
const char* keyLabelFor(const std::string& name);

}  // namespace zant::input

/*
 * Turns keyboard, mouse and gamepad state into a button word, where a cleared bit means pressed,
 * and four stick bytes. The program's bindings are read from the settings once, as lists of key
 * codes, and compiled into bit masks. A poll through HostInput first settles which device is in
 * use, starting from the one stored in an atomic, and then reads that pad or the keys. One
 * KeysDown object serves both steps, so they see the same key states. Tables translate between key
 * names, codes and labels.
 */
#include "shell/input.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/ascii.h"
#include "platform/c_number.h"
#include "platform/gamepad_buttons.h"
#include "platform/input.h"
#include "runtime/settings.h"

namespace zant::input {

namespace p = zant::platform;

namespace {

// Where two names share a code, the first row is the one keyName gives back: kKeyEnter becomes
// "enter", not "return".
constexpr KeyNameRow kKeyNames[] = {
    {"space", kKeySpace},         {"enter", kKeyEnter},       {"return", kKeyEnter},
    {"tab", kKeyTab},             {"escape", kKeyEscape},     {"esc", kKeyEscape},
    {"backspace", kKeyBackspace}, {"up", kKeyUp},             {"down", kKeyDown},
    {"left", kKeyLeft},           {"right", kKeyRight},       {"lshift", kKeyLeftShift},
    {"rshift", kKeyRightShift},   {"lctrl", kKeyLeftControl}, {"rctrl", kKeyRightControl},
    {"lalt", kKeyLeftAlt},        {"ralt", kKeyRightAlt},     {"comma", kKeyComma},
    {"period", kKeyPeriod},       {"slash", kKeySlash},       {"semicolon", kKeySemicolon},
    {"minus", kKeyMinus},         {"equal", kKeyEqual},       {"insert", kKeyInsert},
    {"delete", kKeyDelete},       {"home", kKeyHome},         {"end", kKeyEnd},
    {"pageup", kKeyPageUp},       {"pagedown", kKeyPageDown},
};
static_assert(std::size(kKeyNames) == 29);

// The order is part of the meaning: the first 16 rows pair with kButtonMasks by index, and the
// last 8 with the direction lists in readBindings. The third column is parsed like a setting;
// "none" is no key name and so leaves the list empty.
constexpr BindingRow kBindingRows[] = {
    {"cross", "Cross", "space, x"},
    {"circle", "Circle", "c, escape"},
    {"square", "Square", "mouse1, z, kp0"},
    {"triangle", "Triangle", "mouse2, v, kp1"},
    {"l1", "L1", "q"},
    {"r1", "R1", "e"},
    {"l2", "L2", "lshift"},
    {"r2", "R2", "rshift, f"},
    {"l3", "L3", "none"},
    {"r3", "R3", "mouse3"},
    {"start", "Start", "enter"},
    {"select", "Select", "tab"},
    {"up", "D-Pad Up", "up"},
    {"down", "D-Pad Down", "down"},
    {"left", "D-Pad Left", "left"},
    {"right", "D-Pad Right", "right"},
    {"stick_up", "Left Stick Up", "w"},
    {"stick_down", "Left Stick Down", "s"},
    {"stick_left", "Left Stick Left", "a"},
    {"stick_right", "Left Stick Right", "d"},
    {"look_up", "Right Stick Up", "none"},
    {"look_down", "Right Stick Down", "none"},
    {"look_left", "Right Stick Left", "none"},
    {"look_right", "Right Stick Right", "none"},
};
static_assert(std::size(kBindingRows) == 24);
constexpr int kButtonRows = 16;  // the first rows of kBindingRows, in InputBindings order

// A pad button: its mask and the gamepad button that presses it.
struct PadButtonRow {
  uint16_t mask;
  // Used as a shift count into the word from gamepadButtons, so it must stay below 32.
  int gamepadButton;
};
constexpr PadButtonRow kPadButtons[] = {
    {kPadSelect, p::kGamepadButtonMiddleLeft},     {kPadL3, p::kGamepadButtonLeftThumb},
    {kPadR3, p::kGamepadButtonRightThumb},         {kPadStart, p::kGamepadButtonMiddleRight},
    {kPadUp, p::kGamepadButtonLeftFaceUp},         {kPadRight, p::kGamepadButtonLeftFaceRight},
    {kPadDown, p::kGamepadButtonLeftFaceDown},     {kPadLeft, p::kGamepadButtonLeftFaceLeft},
    {kPadL2, p::kGamepadButtonLeftTrigger2},       {kPadR2, p::kGamepadButtonRightTrigger2},
    {kPadL1, p::kGamepadButtonLeftTrigger1},       {kPadR1, p::kGamepadButtonRightTrigger1},
    {kPadTriangle, p::kGamepadButtonRightFaceUp},  {kPadCircle, p::kGamepadButtonRightFaceRight},
    {kPadCross, p::kGamepadButtonRightFaceDown},   {kPadSquare, p::kGamepadButtonRightFaceLeft},
};
// Masks in the order of InputBindings::buttons.
constexpr uint16_t kButtonMasks[kButtonRows] = {kPadCross, kPadCircle, kPadSquare, kPadTriangle, kPadL1, kPadR1,
                                                kPadL2,    kPadR2,     kPadL3,     kPadR3,       kPadStart, kPadSelect,
                                                kPadUp,    kPadDown,   kPadLeft,   kPadRight};

// Short and long labels of the keys outside the letter, digit, F and keypad
// ranges.
struct LabelRow {
  int code;
  const char* shortLabel;
  const char* longLabel;
};
constexpr LabelRow kLabels[] = {
    {kKeySpace, "SPC", "Space"},
    {kKeyComma, "KEY", "Comma"},
    {kKeyMinus, "KEY", "Minus"},
    {kKeyPeriod, "KEY", "Period"},
    {kKeySlash, "KEY", "Slash"},
    {kKeySemicolon, "KEY", "Semicolon"},
    {kKeyEqual, "KEY", "Equals"},
    {kKeyEscape, "ESC", "Escape"},
    {kKeyEnter, "ENT", "Enter"},
    {kKeyTab, "TAB", "Tab"},
    {kKeyBackspace, "BKS", "Backspace"},
    {kKeyInsert, "INS", "Insert"},
    {kKeyDelete, "DEL", "Delete"},
    {kKeyRight, "RT", "Right Arrow"},
    {kKeyLeft, "LT", "Left Arrow"},
    {kKeyDown, "DN", "Down Arrow"},
    {kKeyUp, "UP", "Up Arrow"},
    {kKeyPageUp, "PGU", "Page Up"},
    {kKeyPageDown, "PGD", "Page Down"},
    {kKeyHome, "HOM", "Home"},
    {kKeyEnd, "END", "End"},
    {kKeyLeftShift, "SHF", "Left Shift"},
    {kKeyLeftControl, "CTL", "Left Ctrl"},
    {kKeyLeftAlt, "ALT", "Left Alt"},
    {kKeyRightShift, "SHF", "Right Shift"},
    {kKeyRightControl, "CTL", "Right Ctrl"},
    {kKeyRightAlt, "ALT", "Right Alt"},
    {kMouseLeft, "LMB", "Left Mouse Button"},
    {kMouseRight, "RMB", "Right Mouse Button"},
    {kMouseMiddle, "MMB", "Middle Mouse Button"},
    {kMouseSide, "M4", "Mouse Button 4"},
    {kMouseExtra, "M5", "Mouse Button 5"},
};

const LabelRow* labelRow(int code) {
  for (const LabelRow& r : kLabels)
    if (r.code == code) return &r;
  return nullptr;
}

bool isLetterOrDigit(int code) { return (code >= kKeyA && code <= kKeyZ) || (code >= kKeyZero && code <= kKeyNine); }

bool anyDown(const std::vector<int>& keys) {
  for (int k : keys)
    if (keyDown(k)) return true;
  return false;
}

// Bytes 2 and 3: the button word, low byte first.
void writeWord(uint16_t word, uint8_t* data) {
  // 0xBFFF is stored as 0xFF, then 0xBF.
  data[2] = uint8_t(word & 0xFF);
  data[3] = uint8_t(word >> 8);
}

}  // namespace

// Asks for the keys list by list, so a key bound twice may be read twice. It has no limit on the
// number of codes and must give the same result as the mask road in readKeys.
uint16_t readKeyboardAndMousePlain(const InputBindings& b, uint8_t* data) {
  uint16_t word = 0xFFFF;
  for (const ButtonBinding& binding : b.buttons)
    if (anyDown(binding.keys)) word &= uint16_t(~binding.mask);
  data[6] = keyAxis(b.stickLeft, b.stickRight, 0.0f);
  data[7] = keyAxis(b.stickUp, b.stickDown, 0.0f);
  // Mouse movement is the starting value and the keys add to it: 0.5 from the mouse plus the right
  // key makes 1.5, which stickByte limits to 1.0, byte 255.
  data[4] = keyAxis(b.lookLeft, b.lookRight, mouseLookX.load(std::memory_order_relaxed));
  data[5] = keyAxis(b.lookUp, b.lookDown, mouseLookY.load(std::memory_order_relaxed));
  writeWord(word, data);
  return word;
}

namespace {

// The poll's road: each distinct bound code has a bit of one word (the
// keyboard keys first, then the mouse buttons) and each list is a mask, so
// that a poll looks at every key once and answers every list with one AND.
// A record that binds more than 64 distinct codes takes the plain road.
struct PollPlan {
  // While this is false the masks below are left at zero and must not be used.
  bool fits = false;
  // The position in this list is the key's bit number.
  std::vector<int> keyboard;
  // Codes still include kMouseButtonBase; the bit number is the position here plus the size of the
  // keyboard list.
  std::vector<int> mouse;
  uint64_t buttons[kButtonRows] = {};
  // The pad mask to clear when buttons[i] has a key down.
  uint16_t masks[kButtonRows] = {};
  uint64_t directions[8] = {};  // stick up, down, left, right, look up, down, left, right
};

template <typename F>
void forEachList(const InputBindings& b, F f) {
  for (const ButtonBinding& binding : b.buttons) f(binding.keys);
  for (const std::vector<int>* keys :
       {&b.stickUp, &b.stickDown, &b.stickLeft, &b.stickRight, &b.lookUp, &b.lookDown, &b.lookLeft, &b.lookRight})
    f(*keys);
}

// Works in two passes, because mouse bits start after the last keyboard bit and that count is
// known only once all lists are seen. With keyboard codes space and x and the mouse code mouse1,
// the bits are 0, 1 and 2, so the list "mouse1, x" becomes the mask 6.
PollPlan makePlan(const InputBindings& b) {
  PollPlan plan;
  forEachList(b, [&](const std::vector<int>& keys) {
    for (int k : keys) {
      std::vector<int>& list = k >= kMouseButtonBase ? plan.mouse : plan.keyboard;
      // A code bound in several lists takes one bit, so only distinct codes count towards the 64.
      if (std::find(list.begin(), list.end(), k) == list.end()) list.push_back(k);
    }
  });
  // The button count must match too, since the loop below indexes exactly kButtonRows entries.
  plan.fits = plan.keyboard.size() + plan.mouse.size() <= 64 && b.buttons.size() == size_t(kButtonRows);
  if (!plan.fits) return plan;
  auto maskOf = [&](const std::vector<int>& keys) {
    uint64_t mask = 0;
    for (int k : keys) {
      // The first pass collected these same lists, so a code not found among the keyboard keys is
      // in the mouse list.
      const auto at = std::find(plan.keyboard.begin(), plan.keyboard.end(), k);
      const size_t bit = at != plan.keyboard.end()
                             ? size_t(at - plan.keyboard.begin())
                             : plan.keyboard.size() + size_t(std::find(plan.mouse.begin(), plan.mouse.end(), k) -
                                                             plan.mouse.begin());
      mask |= uint64_t(1) << bit;
    }
    return mask;
  };
  for (int i = 0; i < kButtonRows; ++i) {
    plan.buttons[i] = maskOf(b.buttons[size_t(i)].keys);
    plan.masks[i] = b.buttons[size_t(i)].mask;
  }
  const std::vector<int>* directions[8] = {&b.stickUp, &b.stickDown, &b.stickLeft, &b.stickRight,
                                           &b.lookUp,  &b.lookDown,  &b.lookLeft,  &b.lookRight};
  for (int i = 0; i < 8; ++i) plan.directions[i] = maskOf(*directions[i]);
  return plan;
}

// The plan of the program's own record, made once.
const PollPlan& programPlan() {
  // Can be kept for good because the record from bindings() does not change after it is built. A
  // static local is also initialised only once when two threads arrive together.
  static const PollPlan plan = makePlan(bindings());
  return plan;
}

// The plan's keys that are down, read at the first question (on the plain
// road, the record's anyKeyDown).
class KeysDown {
 public:
  // Keeps references, so the plan and the record must outlive the object. It is meant for one
  // poll: once read, the states are not refreshed.
  KeysDown(const PollPlan& plan, const InputBindings& b) : plan_(plan), bindings_(b) {}
  // Call this only for a plan that fits, since read() has room for 64 keys.
  uint64_t bits() {
    if (!read_) read();
    return down_;
  }
  bool any() { return plan_.fits ? bits() != 0 : bindings_.anyKeyDown(); }

 private:
  void read() {
    read_ = true;
    bool down[64];
    const size_t keys = plan_.keyboard.size();
    p::keysDown(plan_.keyboard.data(), keys, down);
    for (size_t i = 0; i < keys; ++i) down_ |= uint64_t(down[i]) << i;
    // Mouse bits follow the keyboard bits, in the numbering makePlan uses. The base is taken off
    // because the platform call gets plain button numbers.
    for (size_t i = 0; i < plan_.mouse.size(); ++i)
      down_ |= uint64_t(p::mouseButtonDown(plan_.mouse[i] - kMouseButtonBase)) << (keys + i);
  }

  const PollPlan& plan_;
  const InputBindings& bindings_;
  bool read_ = false;
  uint64_t down_ = 0;
};

// The mask form of keyAxis: any number of keys in one direction counts once, and opposite
// directions cancel out.
uint8_t axisFromMasks(uint64_t negative, uint64_t positive, float rest, uint64_t down) {
  float v = rest;
  if (negative & down) v -= 1.0f;
  if (positive & down) v += 1.0f;
  return stickByte(v);
}

uint16_t readKeys(const PollPlan& plan, const InputBindings& b, KeysDown& keys, uint8_t* data) {
  if (!plan.fits) return readKeyboardAndMousePlain(b, data);
  const uint64_t down = keys.bits();
  uint16_t word = 0xFFFF;
  for (int i = 0; i < kButtonRows; ++i)
    if (plan.buttons[i] & down) word &= uint16_t(~plan.masks[i]);
  const uint64_t* d = plan.directions;
  // The directions are stored as up, down, left, right, so the horizontal axis takes entries 2 and
  // 3 and the vertical one 0 and 1. Left and up are negative and lead to byte 1.
  data[6] = axisFromMasks(d[2], d[3], 0.0f, down);
  data[7] = axisFromMasks(d[0], d[1], 0.0f, down);
  data[4] = axisFromMasks(d[6], d[7], mouseLookX.load(std::memory_order_relaxed), down);
  data[5] = axisFromMasks(d[4], d[5], mouseLookY.load(std::memory_order_relaxed), down);
  writeWord(word, data);
  return word;
}

// Buttons 1 .. 17, the ones that count as use.
constexpr uint32_t kUseButtons = ((1u << (p::kGamepadButtonRightThumb + 1)) - 1) & ~1u;

// An axis counts only beyond half its travel, so a stick resting slightly off centre does not keep
// or take the device.
bool padInUse(int pad, uint32_t buttons) {
  if (buttons & kUseButtons) return true;
  for (int axis = 0; axis < 4; ++axis)
    if (std::fabs(p::gamepadAxis(pad, axis)) > 0.5f) return true;
  return false;
}

// The setting read as a C-locale number (0 when it is none), limited.
float limitedNumber(const char* text, float fallback, float low, float high) {
  // Only an absent setting gives the fallback. A text that is no number becomes 0 and is then
  // limited: a mouse sensitivity of "abc" ends at 0.05, not at 1.0.
  if (!text) return fallback;
  float v = 0.0f;
  // NaN must be replaced here, since std::clamp would let it through.
  if (!zant::readCNumber(text, v) || std::isnan(v)) v = 0.0f;
  return std::clamp(v, low, high);
}

// Takes the buttons from the caller, so the word that made chooseDevice pick this pad is also the
// one reported.
uint16_t readPad(int pad, uint32_t buttons, const InputBindings& b, uint8_t* data) {
  uint16_t word = 0xFFFF;
  for (const PadButtonRow& r : kPadButtons)
    if (buttons & (1u << r.gamepadButton)) word &= uint16_t(~r.mask);
  float lx = p::gamepadAxis(pad, 0), ly = p::gamepadAxis(pad, 1);
  float rx = p::gamepadAxis(pad, 2), ry = p::gamepadAxis(pad, 3);
  const float live = liveDeadZone.load(std::memory_order_relaxed);
  // A negative live value means there is no override and the bound setting applies; a live 0
  // switches the dead zone off.
  const float zone = live >= 0.0f ? live : b.stickDeadZone;
  if (zone > 0.0f) {
    applyDeadzone(&lx, &ly, zone);
    applyDeadzone(&rx, &ry, zone);
  }
  data[6] = stickByte(lx);
  data[7] = stickByte(ly);
  data[4] = stickByte(rx);
  data[5] = stickByte(ry);
  writeWord(word, data);
  return word;
}

// The device choice of one poll on `device`; the chosen pad's buttons go to
// *activeButtons.
int chooseDevice(std::atomic<int>& device, KeysDown& keys, uint32_t* activeButtons) {
  // The stored value is a pad number, -1 for keyboard and mouse, or -2 while nothing has been
  // chosen.
  int loaded = device.load(std::memory_order_acquire);
  bool available[p::kMaxGamepads];
  int first = -1;
  for (int pad = 0; pad < p::kMaxGamepads; ++pad) {
    available[pad] = p::gamepadAvailable(pad);
    if (available[pad] && first < 0) first = pad;
  }
  int d = loaded;
  // A pad that has gone is treated like no choice. `first` is still -1 when no pad is available,
  // which selects keyboard and mouse.
  if (d == -2 || (d >= 0 && !available[d])) d = first;
  uint32_t buttons = d >= 0 ? p::gamepadButtons(d) : 0;
  // A device in use keeps its place; the others are looked at only while it is idle.
  const bool inUse = d >= 0 ? padInUse(d, buttons) : keys.any();
  if (!inUse) {
    bool switched = false;
    // Pads are tried in rising order and the first one in use wins. They come before the keys, so
    // a pad is preferred when both become active in the same poll.
    for (int pad = 0; pad < p::kMaxGamepads && !switched; ++pad) {
      if (pad == d || !available[pad]) continue;
      const uint32_t other = p::gamepadButtons(pad);
      if (!padInUse(pad, other)) continue;
      d = pad;
      buttons = other;
      switched = true;
    }
    if (!switched && d >= 0 && keys.any()) d = -1;
  }
  *activeButtons = buttons;
  if (d == loaded) return d;
  // Both threads poll: only the poll that moves the device from what it read
  // prints the line; one that loses reads the device the other stored.
  if (!device.compare_exchange_strong(loaded, d, std::memory_order_acq_rel, std::memory_order_acquire)) {
    *activeButtons = loaded >= 0 ? p::gamepadButtons(loaded) : 0;
    // The failed exchange put the other thread's device into `loaded`, so the buttons were read
    // again for that pad; returning the earlier ones would mix two devices.
    return loaded;
  }
  if (d < 0) std::fprintf(stderr, "[input] keyboard and mouse\n");
  else std::fprintf(stderr, "[input] controller %d: %s\n", d, p::gamepadName(d).c_str());
  return d;
}

}  // namespace

const KeyNameRow* keyNameTable(int* count) {
  if (count) *count = int(std::size(kKeyNames));
  return kKeyNames;
}

const BindingRow* bindingTable(int* count) {
  if (count) *count = int(std::size(kBindingRows));
  return kBindingRows;
}

// Returns 0 for a text that names no key, and callers treat 0 as no binding. Case and surrounding
// blanks do not matter.
int parseKeyName(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  const std::string s = zant::ascii::toLowerCopy(name);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() == 1) {
    if (s[0] >= 'a' && s[0] <= 'z') return s[0] - 'a' + kKeyA;
    // A digit's key code is its character, which keyName relies on as well.
    if (digit(s[0])) return s[0];
  }
  if (s.size() >= 2 && s[0] == 'f' && digit(s[1])) {
    int n = 0;
    // Stopping once n passes 12 keeps a long row of digits from overflowing: "f99999" ends at 99
    // and is refused.
    for (size_t i = 1; i < s.size() && digit(s[i]) && n <= 12; ++i) n = n * 10 + (s[i] - '0');
    return n >= 1 && n <= 12 ? kKeyF1 - 1 + n : 0;
  }
  if (s.size() == 3 && s[0] == 'k' && s[1] == 'p' && digit(s[2])) return kKeyKeypad0 + (s[2] - '0');
  // Needs the five mouse codes to be consecutive from kMouseLeft, as keyName does.
  if (s.size() == 6 && s.starts_with("mouse") && s[5] >= '1' && s[5] <= '5') return kMouseLeft + (s[5] - '1');
  for (const KeyNameRow& r : kKeyNames)
    if (s == r.name) return r.code;
  return 0;
}

// Gives a spelling that parseKeyName turns back into the same code, or an empty text for a code
// without a name.
std::string keyName(int code) {
  if (code >= kKeyA && code <= kKeyZ) return std::string(1, char('a' + code - kKeyA));
  if (code >= kKeyZero && code <= kKeyNine) return std::string(1, char(code));
  if (code >= kKeyF1 && code <= kKeyF12) return "f" + std::to_string(code - kKeyF1 + 1);
  if (code >= kKeyKeypad0 && code <= kKeyKeypad9) return "kp" + std::to_string(code - kKeyKeypad0);
  if (code >= kMouseLeft && code <= kMouseExtra) return "mouse" + std::to_string(code - kMouseLeft + 1);
  for (const KeyNameRow& r : kKeyNames)
    if (r.code == code) return r.name;
  return {};
}

std::string keyLabelShort(int code) {
  // The code itself is taken as the character here, while keyName builds a lower-case letter from
  // its distance to kKeyA.
  if (isLetterOrDigit(code)) return std::string(1, char(code));
  if (code >= kKeyF1 && code <= kKeyF12) return "F" + std::to_string(code - kKeyF1 + 1);
  if (code >= kKeyKeypad0 && code <= kKeyKeypad9) return "K" + std::to_string(code - kKeyKeypad0);
  const LabelRow* r = labelRow(code);
  return r ? r->shortLabel : "KEY";
}

std::string keyLabel(int code) {
  if (isLetterOrDigit(code)) return std::string(1, char(code));
  if (code >= kKeyF1 && code <= kKeyF12) return "F" + std::to_string(code - kKeyF1 + 1);
  if (code >= kKeyKeypad0 && code <= kKeyKeypad9) return "Numpad " + std::to_string(code - kKeyKeypad0);
  const LabelRow* r = labelRow(code);
  return r ? r->longLabel : "";
}

std::vector<int> keysForButton(const std::string& settingsName) {
  const std::string key = "input." + settingsName;
  const char* value = zant::settings::lookup(nullptr, key.c_str());
  std::string_view text;
  // An empty setting counts as unset and brings the default back. To leave a button without keys
  // the setting needs a word that is no key name, such as "none".
  if (value && *value) {
    text = value;
  } else {
    for (const BindingRow& r : kBindingRows)
      if (settingsName == r.settingsName) text = r.defaultKeys;
  }
  std::vector<int> keys;
  while (!text.empty()) {
    // Without a comma, cut is npos and substr takes the whole rest. "mouse1, z, kp0" gives three
    // codes, the blanks being trimmed by parseKeyName; unknown names are dropped and the others
    // kept.
    const size_t cut = text.find(',');
    if (const int code = parseKeyName(text.substr(0, cut))) keys.push_back(code);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return keys;
}

InputBindings readBindings() {
  InputBindings b;
  for (int i = 0; i < kButtonRows; ++i) {
    ButtonBinding binding;
    binding.mask = kButtonMasks[i];
    binding.keys = keysForButton(kBindingRows[i].settingsName);
    // The first key listed supplies the label, so the order within a setting shows on screen
    // wherever buttonLabel is used.
    if (!binding.keys.empty()) binding.shortLabel = keyLabelShort(binding.keys.front());
    b.buttons.push_back(std::move(binding));
  }
  std::vector<int>* directions[] = {&b.stickUp, &b.stickDown, &b.stickLeft, &b.stickRight,
                                    &b.lookUp,  &b.lookDown,  &b.lookLeft,  &b.lookRight};
  // Entries 0 to 7 take rows 16 to 23 of kBindingRows, so this list and those rows must keep the
  // same order.
  for (int i = 0; i < 8; ++i) *directions[i] = keysForButton(kBindingRows[kButtonRows + i].settingsName);
  b.mouseLook = zant::settings::flag(nullptr, "input.mouse_look", true);
  b.mouseSensitivity = limitedNumber(zant::settings::lookup(nullptr, "input.mouse_sensitivity"), 1.0f, 0.05f, 20.0f);
  b.stickDeadZone = limitedNumber(zant::settings::lookup("ZANT_DEADZONE", "input.deadzone"), 0.0f, 0.0f, 90.0f);
  return b;
}

// Read once at the first call: later changes to the settings do not reach it, and references and
// label pointers into it stay valid.
const InputBindings& bindings() {
  static const InputBindings b = readBindings();
  return b;
}

bool InputBindings::anyKeyDown() const {
  bool any = false;
  // Once one list has a key down, the short circuit skips the key queries for the rest.
  forEachList(*this, [&](const std::vector<int>& keys) { any = any || anyDown(keys); });
  return any;
}

bool keyDown(int code) {
  return code < kMouseButtonBase ? p::keyDown(code) : p::mouseButtonDown(code - kMouseButtonBase);
}

bool gamepadActive(int pad) { return padInUse(pad, p::gamepadButtons(pad)); }

// Maps -1 to 1, 0 to 128 and 1 to 255; byte 0 is not produced. Limiting comes first because a
// value outside the range would not fit the byte.
uint8_t stickByte(float v) {
  if (!(v >= -1.0f)) v = -1.0f;  // NaN too
  if (v > 1.0f) v = 1.0f;
  return uint8_t(int(v * 127.0f + 128.0f));
}

uint8_t keyAxis(const std::vector<int>& negative, const std::vector<int>& positive, float rest) {
  float v = rest;
  if (anyDown(negative)) v -= 1.0f;
  if (anyDown(positive)) v += 1.0f;
  return stickByte(v);
}

// Works on the stick's distance from the centre, so its direction is kept, and rescales the rest
// so that movement starts from 0 at the edge of the zone. With 20 percent, (0.6, 0) has s = 0.4 /
// (0.8 x 0.6), about 0.83, and becomes (0.5, 0).
void applyDeadzone(float* x, float* y, float percent) {
  const float d = std::clamp(percent, 0.0f, 90.0f) / 100.0f;
  if (!(d > 0.0f)) return;
  const float m = std::sqrt(*x * *x + *y * *y);
  // Also catches a centred stick, whose length of 0 would otherwise be a divisor below.
  if (m <= d) {
    *x = 0.0f;
    *y = 0.0f;
    return;
  }
  // The limit of 90 percent keeps 1 - d above zero. In a corner the result can pass 1: (1, 1) at
  // 20 percent gives about 1.07, hence the clamps.
  const float s = (m - d) / ((1.0f - d) * m);
  *x = std::clamp(s * *x, -1.0f, 1.0f);
  *y = std::clamp(s * *y, -1.0f, 1.0f);
}

void setOverlayWantsMouse(bool wants) { overlayWantsMouse.store(wants, std::memory_order_relaxed); }

// Builds a plan on each call because the record may be any; pollPad uses the stored plan of the
// program's own record instead.
uint16_t readKeyboardAndMouse(const InputBindings& b, uint8_t* data) {
  const PollPlan plan = makePlan(b);
  KeysDown keys(plan, b);
  return readKeys(plan, b, keys, data);
}

uint16_t readGamepad(int pad, const InputBindings& b, uint8_t* data) {
  return readPad(pad, p::gamepadButtons(pad), b, data);
}

int HostInput::chooseDevice() {
  uint32_t buttons = 0;
  KeysDown keys(programPlan(), bindings());
  return zant::input::chooseDevice(device_, keys, &buttons);
}

uint16_t HostInput::pollPad(uint8_t* data) {
  const InputBindings& b = bindings();
  const PollPlan& plan = programPlan();
  // Passed to both steps below, so on the mask road the keys are read at most once per poll, and
  // not at all while the current pad is in use.
  KeysDown keys(plan, b);
  uint32_t buttons = 0;
  const int d = zant::input::chooseDevice(device_, keys, &buttons);
  return d >= 0 ? readPad(d, buttons, b, data) : readKeys(plan, b, keys, data);
}

HostInput& hostInput() {
  static HostInput input;
  return input;
}

std::string activeDeviceName() {
  const int d = activeDevice();
  return d >= 0 ? p::gamepadName(d) : std::string();
}

// Matches a single button's mask exactly; a combination of several gives the empty text.
const char* buttonLabel(uint16_t mask) {
  for (const ButtonBinding& binding : bindings().buttons)
    if (binding.mask == mask) return binding.shortLabel.c_str();
  return "";
}

const char* keyNameOf(int code) {
  // Built whole at the first call and not changed afterwards, so lookups need no lock and the
  // returned pointers stay valid.
  static const std::map<int, std::string> names = [] {
    std::map<int, std::string> m;
    for (int c = 0; c <= 1007; ++c)
      if (std::string name = keyName(c); !name.empty()) m.emplace(c, std::move(name));
    return m;
  }();
  const auto it = names.find(code);
  return it == names.end() ? "" : it->second.c_str();
}

const char* keyLabelFor(const std::string& name) {
  const int code = parseKeyName(name);
  if (code == 0) return "";
  static std::mutex cacheMutex;
  static std::map<int, std::string> cache;  // never shrinks: handed-out texts stay
  // Guards both the lookup and the insertion. A std::map does not move its entries when it grows,
  // which the returned pointers depend on after the lock is released.
  std::lock_guard<std::mutex> lock(cacheMutex);
  auto it = cache.find(code);
  if (it == cache.end()) it = cache.emplace(code, keyLabel(code)).first;
  return it->second.c_str();
}

}  // namespace zant::input

/*
 * Gathers keyboard, mouse and gamepad input into one shared WindowState, which the query functions
 * read. The window library's callbacks run inside pollInput and write held states, press latches
 * and the cursor position; pollInput then publishes the latches as "pressed" flags, samples the
 * pads and works out their press edges. Buttons, keys and axes are atomics and pad names sit
 * behind a mutex, so other threads may query them; the cursor fields are plain and belong to the
 * polling thread. installInputCallbacks has to run for a window before its events are recorded
 * here.
 */
#include "platform/input.h"

#include "platform/window_internal.h"

namespace zant::platform {

// Translates by position on the pad, not by letter: A is the lower face button, Y the upper one.
// The two analogue triggers are not in this table, as the library reports them as axes.
int gamepadButtonFromMapped(int mapped) {
  switch (mapped) {
    case GLFW_GAMEPAD_BUTTON_A: return kGamepadButtonRightFaceDown;
    case GLFW_GAMEPAD_BUTTON_B: return kGamepadButtonRightFaceRight;
    case GLFW_GAMEPAD_BUTTON_X: return kGamepadButtonRightFaceLeft;
    case GLFW_GAMEPAD_BUTTON_Y: return kGamepadButtonRightFaceUp;
    case GLFW_GAMEPAD_BUTTON_LEFT_BUMPER: return kGamepadButtonLeftTrigger1;
    case GLFW_GAMEPAD_BUTTON_RIGHT_BUMPER: return kGamepadButtonRightTrigger1;
    case GLFW_GAMEPAD_BUTTON_BACK: return kGamepadButtonMiddleLeft;
    case GLFW_GAMEPAD_BUTTON_START: return kGamepadButtonMiddleRight;
    case GLFW_GAMEPAD_BUTTON_GUIDE: return kGamepadButtonMiddle;
    case GLFW_GAMEPAD_BUTTON_LEFT_THUMB: return kGamepadButtonLeftThumb;
    case GLFW_GAMEPAD_BUTTON_RIGHT_THUMB: return kGamepadButtonRightThumb;
    case GLFW_GAMEPAD_BUTTON_DPAD_UP: return kGamepadButtonLeftFaceUp;
    case GLFW_GAMEPAD_BUTTON_DPAD_RIGHT: return kGamepadButtonLeftFaceRight;
    case GLFW_GAMEPAD_BUTTON_DPAD_DOWN: return kGamepadButtonLeftFaceDown;
    case GLFW_GAMEPAD_BUTTON_DPAD_LEFT: return kGamepadButtonLeftFaceLeft;
    default: return kGamepadButtonUnknown;
  }
}

// The axis runs from -1 at rest to 1 fully pulled, so 0.1 is reached at (0.1 + 1) / 2 = 55% of the
// travel. An axis left at 0 for an absent pad reads as not pressed.
bool triggerPressed(float axis) { return axis > 0.1f; }

namespace detail {

namespace {

// The library reports keys it does not know as -1, which the range check keeps out of the arrays.
// A repeat event changes nothing: the key is already held and must not count as a new press.
void onKey(GLFWwindow*, int key, int, int action, int) {
  if (key < 0 || key >= kKeyCodeLimit) return;
  WindowState& s = state();
  if (action == GLFW_PRESS) {
    s.keys[key].store(true, std::memory_order_relaxed);
    // The release branch leaves the latch set, so a tap that starts and ends within one poll still
    // reaches keyPressed.
    s.pressLatch[key] = true;
  } else if (action == GLFW_RELEASE) {
    s.keys[key].store(false, std::memory_order_relaxed);
  }
}

void onMouseButton(GLFWwindow*, int button, int action, int) {
  if (button < 0 || button >= kMouseButtonCount) return;
  WindowState& s = state();
  s.mouseButtons[button].store(action != GLFW_RELEASE, std::memory_order_relaxed);
  if (action == GLFW_PRESS) s.mouseLatch[button] = true;
}

// The library's path strings last only for the duration of this callback. Successive drops append
// to the same list, which resetInput empties.
void onDrop(GLFWwindow*, int count, const char** paths) {
  WindowState& s = state();
  for (int i = 0; i < count; ++i)
    if (paths[i]) s.dropped.emplace_back(paths[i]);
}

// Press edges of every pad, stand-ins included: down now, up at the poll before.
void updatePadEdges() {
  for (Gamepad& g : state().gamepads) {
    for (int b = 0; b < kGamepadButtonCount; ++b) {
      const bool down = g.buttons[b].load(std::memory_order_relaxed);
      // A button seen over four polls as up, down, down, up gives pressed only at the second.
      // `previous` must be updated after this line, or no edge would ever show.
      g.pressed[b].store(down && !g.previous[b], std::memory_order_relaxed);
      g.previous[b] = down;
    }
  }
}

void onCursor(GLFWwindow*, double x, double y) {
  WindowState& s = state();
  s.cursorX = x;
  s.cursorY = y;
}

void pollGamepads() {
  WindowState& s = state();
  for (int pad = 0; pad < kMaxGamepads; ++pad) {
    Gamepad& g = s.gamepads[pad];
    if (g.faked.load(std::memory_order_acquire)) continue;
    bool present = glfwJoystickPresent(GLFW_JOYSTICK_1 + pad);
    GLFWgamepadstate mapped{};
    bool haveState = present && glfwGetGamepadState(GLFW_JOYSTICK_1 + pad, &mapped);
    // Everything starts as released and centred, so a pad that was unplugged or has no mapping
    // stores neutral values instead of keeping its last ones.
    bool down[kGamepadButtonCount] = {};
    float axes[6] = {};
    if (haveState) {
      for (int b = 0; b <= GLFW_GAMEPAD_BUTTON_LAST; ++b)
        if (mapped.buttons[b] == GLFW_PRESS) down[gamepadButtonFromMapped(b)] = true;
      for (int a = 0; a < 6; ++a) axes[a] = mapped.axes[a];
      // Triggers become buttons as well as axes, so bindings can treat them like any other button.
      down[kGamepadButtonLeftTrigger2] = triggerPressed(mapped.axes[GLFW_GAMEPAD_AXIS_LEFT_TRIGGER]);
      down[kGamepadButtonRightTrigger2] = triggerPressed(mapped.axes[GLFW_GAMEPAD_AXIS_RIGHT_TRIGGER]);
    }
    // Mapped buttons without a counterpart all land on the unknown slot; clearing it keeps them
    // from showing up as a held button.
    down[kGamepadButtonUnknown] = false;
    for (int b = 0; b < kGamepadButtonCount; ++b) g.buttons[b].store(down[b], std::memory_order_relaxed);
    for (int a = 0; a < 6; ++a) g.axes[a].store(axes[a], std::memory_order_relaxed);
    // The mapping's name ("Xbox 360 Controller"), which says what kind of pad
    // it is; the joystick's own for a pad without a mapping.
    const char* name = present ? glfwGetGamepadName(GLFW_JOYSTICK_1 + pad) : nullptr;
    if (present && !name) name = glfwGetJoystickName(GLFW_JOYSTICK_1 + pad);
    {
      // gamepadName copies the string under the same mutex, so a reader never meets it half
      // assigned.
      std::lock_guard<std::mutex> lock(s.namesMutex);
      s.gamepadNames[pad] = name ? name : "";
    }
    // Stored last with release order: a thread that sees the pad present through gamepadAvailable
    // also sees the buttons and axes stored before it.
    g.present.store(present, std::memory_order_release);
  }
}

}  // namespace

// The reset comes first so nothing held in an earlier window carries over. Pads are sampled at
// once but their edges are not, so a button already held here counts as pressed at the first
// pollInput.
void installInputCallbacks(GLFWwindow* window) {
  resetInput();
  glfwSetKeyCallback(window, &onKey);
  glfwSetMouseButtonCallback(window, &onMouseButton);
  glfwSetCursorPosCallback(window, &onCursor);
  glfwSetDropCallback(window, &onDrop);
  WindowState& s = state();
  // Seeding both positions makes the first mouseDelta zero instead of a jump from the origin.
  glfwGetCursorPos(window, &s.cursorX, &s.cursorY);
  s.previousX = s.cursorX;
  s.previousY = s.cursorY;
  pollGamepads();
}

// The old cursor position must be saved before glfwPollEvents, because onCursor overwrites the
// current one during that call. Several moves in one poll add up: from x 100 to 130 and back to
// 125 gives a delta of 25.
void pollInput() {
  WindowState& s = state();
  s.previousX = s.cursorX;
  s.previousY = s.cursorY;
  glfwPollEvents();
  // Copying and clearing the latches after the events makes each pressed flag last exactly until
  // the next poll.
  for (int k = 0; k < kKeyCodeLimit; ++k) {
    s.keysPressed[k].store(s.pressLatch[k], std::memory_order_relaxed);
    s.pressLatch[k] = false;
  }
  for (int b = 0; b < kMouseButtonCount; ++b) {
    s.mousePressed[b].store(s.mouseLatch[b], std::memory_order_relaxed);
    s.mouseLatch[b] = false;
  }
  // Sampling precedes the edge pass, which compares these fresh values with those of the poll
  // before.
  pollGamepads();
  updatePadEdges();
}

void resetInput() {
  WindowState& s = state();
  for (int k = 0; k < kKeyCodeLimit; ++k) {
    s.keys[k].store(false, std::memory_order_relaxed);
    s.keysPressed[k].store(false, std::memory_order_relaxed);
    s.pressLatch[k] = false;
  }
  for (auto& b : s.mouseButtons) b.store(false, std::memory_order_relaxed);
  for (auto& b : s.mousePressed) b.store(false, std::memory_order_relaxed);
  for (bool& b : s.mouseLatch) b = false;
  s.dropped.clear();
  s.cursorX = s.cursorY = s.previousX = s.previousY = 0.0;
  s.mouseCaptured = false;
  for (int pad = 0; pad < kMaxGamepads; ++pad) {
    Gamepad& g = s.gamepads[pad];
    for (auto& b : g.pressed) b.store(false, std::memory_order_relaxed);
    for (bool& b : g.previous) b = false;
    if (g.faked.load(std::memory_order_acquire)) continue;
    g.present.store(false, std::memory_order_relaxed);
    for (auto& b : g.buttons) b.store(false, std::memory_order_relaxed);
    for (auto& a : g.axes) a.store(0.0f, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(s.namesMutex);
    s.gamepadNames[pad].clear();
  }
}

}  // namespace detail

using detail::state;

bool keyDown(int key) {
  return key >= 0 && key < kKeyCodeLimit && state().keys[key].load(std::memory_order_relaxed);
}

// Looks the state up once for the whole list, but each key is its own atomic load, so the result
// is not a snapshot of a single instant. Codes out of range read as up.
void keysDown(const int* keys, size_t count, bool* down) {
  const detail::WindowState& s = state();
  for (size_t i = 0; i < count; ++i)
    down[i] = keys[i] >= 0 && keys[i] < kKeyCodeLimit && s.keys[keys[i]].load(std::memory_order_relaxed);
}

bool keyPressed(int key) {
  return key >= 0 && key < kKeyCodeLimit && state().keysPressed[key].load(std::memory_order_relaxed);
}

bool mouseButtonDown(int button) {
  return button >= 0 && button < kMouseButtonCount && state().mouseButtons[button].load(std::memory_order_relaxed);
}

bool mouseButtonPressed(int button) {
  return button >= 0 && button < kMouseButtonCount && state().mousePressed[button].load(std::memory_order_relaxed);
}

// Subtracts in double and narrows only the difference, which keeps small movements exact at large
// coordinates. It changes nothing, so repeated calls between two polls agree.
Vector2 mouseDelta() {
  detail::WindowState& s = state();
  if (!s.window) return {};
  return {float(s.cursorX - s.previousX), float(s.cursorY - s.previousY)};
}

namespace {

void setCapture(bool on) {
  detail::WindowState& s = state();
  if (!s.window) return;
  glfwSetInputMode(s.window, GLFW_CURSOR, on ? GLFW_CURSOR_DISABLED : GLFW_CURSOR_NORMAL);
  // Raw motion, without the desktop's pointer acceleration, is not offered on every system, and
  // the library only applies it while the cursor is disabled.
  if (glfwRawMouseMotionSupported())
    glfwSetInputMode(s.window, GLFW_RAW_MOUSE_MOTION, on ? GLFW_TRUE : GLFW_FALSE);
  s.mouseCaptured = on;
  // Start the next delta from where the cursor is now in the new mode.
  glfwGetCursorPos(s.window, &s.cursorX, &s.cursorY);
  s.previousX = s.cursorX;
  s.previousY = s.cursorY;
}

}  // namespace

void captureMouse() { setCapture(true); }

void releaseMouse() { setCapture(false); }

bool mouseCaptured() { return state().window && state().mouseCaptured; }

bool gamepadAvailable(int pad) {
  return pad >= 0 && pad < kMaxGamepads && state().gamepads[pad].present.load(std::memory_order_acquire);
}

std::string gamepadName(int pad) {
  if (pad < 0 || pad >= kMaxGamepads) return {};
  detail::WindowState& s = state();
  std::lock_guard<std::mutex> lock(s.namesMutex);
  return s.gamepadNames[pad];
}

// Button 0 is refused along with negative numbers, as real buttons start at 1.
bool gamepadButtonDown(int pad, int button) {
  if (pad < 0 || pad >= kMaxGamepads || button <= 0 || button >= kGamepadButtonCount) return false;
  return state().gamepads[pad].buttons[button].load(std::memory_order_relaxed);
}

// Buttons 1 and 3 held give 2 + 8 = 10; bit 0 is never set. The buttons are loaded one by one, so
// a poll on another thread may fall between them.
uint32_t gamepadButtons(int pad) {
  if (pad < 0 || pad >= kMaxGamepads) return 0;
  const detail::Gamepad& g = state().gamepads[pad];
  uint32_t bits = 0;
  for (int b = 1; b < kGamepadButtonCount; ++b)
    if (g.buttons[b].load(std::memory_order_relaxed)) bits |= 1u << b;
  return bits;
}

bool gamepadButtonPressed(int pad, int button) {
  if (pad < 0 || pad >= kMaxGamepads || button <= 0 || button >= kGamepadButtonCount) return false;
  return state().gamepads[pad].pressed[button].load(std::memory_order_relaxed);
}

float gamepadAxis(int pad, int axis) {
  if (pad < 0 || pad >= kMaxGamepads || axis < 0 || axis >= 6) return 0.0f;
  return state().gamepads[pad].axes[axis].load(std::memory_order_relaxed);
}

bool updateGamepadMappings(const char* text) {
  if (!state().window || !text) return false;
  return glfwUpdateGamepadMappings(text) == GLFW_TRUE;
}

namespace testing {

// `faked` goes up first so that later polls skip the slot, and `present` last so that a reader who
// sees the pad also sees its values. gamepadButtonPressed follows at the next poll, through
// updatePadEdges.
void setFakePad(int pad, const FakePad& fake) {
  if (pad < 0 || pad >= kMaxGamepads) return;
  detail::WindowState& s = state();
  detail::Gamepad& g = s.gamepads[pad];
  g.faked.store(true, std::memory_order_release);
  for (int b = 0; b < kGamepadButtonCount; ++b)
    g.buttons[b].store(b != kGamepadButtonUnknown && fake.buttons[b], std::memory_order_relaxed);
  for (int a = 0; a < 6; ++a) g.axes[a].store(fake.axes[a], std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(s.namesMutex);
    s.gamepadNames[pad] = fake.name;
  }
  g.present.store(true, std::memory_order_release);
}

// The reverse order of setFakePad: the slot turns absent first and is handed back to pollGamepads
// only once it is blank.
void clearFakePad(int pad) {
  if (pad < 0 || pad >= kMaxGamepads) return;
  detail::WindowState& s = state();
  detail::Gamepad& g = s.gamepads[pad];
  g.present.store(false, std::memory_order_release);
  for (auto& b : g.buttons) b.store(false, std::memory_order_relaxed);
  for (auto& a : g.axes) a.store(0.0f, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(s.namesMutex);
    s.gamepadNames[pad].clear();
  }
  g.faked.store(false, std::memory_order_release);
}

// Sets the held state only. keyPressed is fed from the latch, so it does not report a key held
// this way.
void setFakeKey(int key, bool down) {
  if (key >= 0 && key < kKeyCodeLimit) state().keys[key].store(down, std::memory_order_relaxed);
}

void setFakeMouseButton(int button, bool down) {
  if (button >= 0 && button < kMouseButtonCount) state().mouseButtons[button].store(down, std::memory_order_relaxed);
}

}  // namespace testing

}  // namespace zant::platform

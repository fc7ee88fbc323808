#pragma once

// State of the main window shared by the window, input and drawing sources.
#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/frame_pacer.h"
#include "platform/gamepad_buttons.h"
#include "platform/input.h"
#include "platform/window.h"

namespace zant::platform::detail {

struct Gamepad {
  std::atomic<bool> present{false};
  std::atomic<bool> faked{false};  // set through testing::setFakePad
  std::atomic<bool> buttons[kGamepadButtonCount] = {};
  std::atomic<bool> pressed[kGamepadButtonCount] = {};
  bool previous[kGamepadButtonCount] = {};  // buttons at the poll before
  std::atomic<float> axes[6] = {};
};

struct DrawProgram {
  GLuint program = 0;
  GLuint vertexArray = 0;
  GLint screen = -1;  // vec2 screen size
  GLint dest = -1;    // vec4 destination x, y, w, h
  GLint source = -1;  // vec4 source u, v, du, dv
  GLint sampler = -1;
};

struct WindowState {
  GLFWwindow* window = nullptr;
  // Counts opened windows: what was made for an earlier one went with it.
  unsigned generation = 0;
  WindowFlags flags;
  bool vsync = false;
  bool fullscreen = false;
  bool borderless = false;
  // Windowed position and size before fullscreen or borderless.
  int savedX = 0, savedY = 0, savedWidth = 0, savedHeight = 0;
  FramePacer pacer;
  DrawProgram draw;

  // Input, written by the event poll.
  std::atomic<bool> keys[kKeyCodeLimit] = {};
  std::atomic<bool> keysPressed[kKeyCodeLimit] = {};
  bool pressLatch[kKeyCodeLimit] = {};  // presses seen since the last poll began
  std::atomic<bool> mouseButtons[kMouseButtonCount] = {};
  std::atomic<bool> mousePressed[kMouseButtonCount] = {};
  bool mouseLatch[kMouseButtonCount] = {};
  double cursorX = 0.0, cursorY = 0.0;
  double previousX = 0.0, previousY = 0.0;
  bool mouseCaptured = false;
  Gamepad gamepads[kMaxGamepads];
  std::mutex namesMutex;
  std::string gamepadNames[kMaxGamepads];
  std::vector<std::string> dropped;  // paths dropped since the last take
};

WindowState& state();
// The last error the window library reported (empty when none).
std::string lastError();
// Input: callbacks on a new window, the poll's update, and forgetting all.
void installInputCallbacks(GLFWwindow* window);
void pollInput();
void resetInput();
// Drawing: the main context's program, made after the window opens.
bool createDrawProgram(std::string* reason);
void destroyDrawProgram();

}  // namespace zant::platform::detail

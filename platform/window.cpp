/*
 * Runs the main window's life, display modes and frame loop on top of one shared WindowState,
 * whose window pointer doubles as the sign that a window is open. openWindow fills that state and
 * starts the clock and the pacer; closeWindow clears it but leaves GLFW initialised. In between, a
 * frame goes from beginDrawing through the draws to endDrawing, which presents, waits, reports the
 * frame's end to the pacer and polls input. The two display toggles share a single saved
 * rectangle, so switching directly between them must not overwrite it.
 */
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/window_internal.h"

namespace zant::platform {
namespace detail {

namespace {

std::mutex errorMutex;
std::string errorText;

// Each report replaces the one before. Without a description the text is built from the code, so 7
// gives "error 7".
void onError(int code, const char* description) {
  std::lock_guard<std::mutex> lock(errorMutex);
  errorText = description ? description : "error " + std::to_string(code);
}

using Clock = std::chrono::steady_clock;

// The base is set by the first call and returned by reference, so that openWindow can move it to
// the moment the window opens.
Clock::time_point& clockBase() {
  static Clock::time_point base = Clock::now();
  return base;
}

}  // namespace

WindowState& state() {
  static WindowState s;
  return s;
}

std::string lastError() {
  std::lock_guard<std::mutex> lock(errorMutex);
  return errorText;
}

}  // namespace detail

using detail::state;

namespace {

GLFWwindow* mainWindow() { return state().window; }

void fail(std::string* reason, const std::string& text) {
  if (reason) *reason = text;
}

// The windowed rectangle to come back to.
void saveWindowedPlace() {
  detail::WindowState& s = state();
  glfwGetWindowPos(s.window, &s.savedX, &s.savedY);
  glfwGetWindowSize(s.window, &s.savedWidth, &s.savedHeight);
}

// Passing a null monitor takes the window out of fullscreen. With no size saved (0 after opening)
// it falls back to 640 x 480, since a window cannot be given an empty size.
void restoreWindowedPlace() {
  detail::WindowState& s = state();
  int w = s.savedWidth > 0 ? s.savedWidth : 640;
  int h = s.savedHeight > 0 ? s.savedHeight : 480;
  glfwSetWindowMonitor(s.window, nullptr, s.savedX, s.savedY, w, h, GLFW_DONT_CARE);
}

// Null for an index outside 0 to count - 1, so callers can pass on a caller's number unchecked but
// must test the result.
GLFWmonitor* monitorAt(int index) {
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  if (!monitors || index < 0 || index >= count) return nullptr;
  return monitors[index];
}

}  // namespace

bool openWindow(int width, int height, const char* title, WindowFlags flags, std::string* reason) {
  detail::WindowState& s = state();
  if (s.window) {
    fail(reason, "a window is already open");
    return false;
  }
  if (width <= 0 || height <= 0) {
    fail(reason, "the window size is not positive");
    return false;
  }
  // Set before glfwInit so that a failure to initialise already leaves its text for lastError.
  glfwSetErrorCallback(&detail::onError);
  if (!glfwInit()) {
    fail(reason, "no window system: " + detail::lastError());
    return false;
  }
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, flags.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, flags.hidden ? GLFW_FALSE : GLFW_TRUE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, flags.unfocused ? GLFW_FALSE : GLFW_TRUE);
  glfwWindowHint(GLFW_FOCUSED, flags.unfocused ? GLFW_FALSE : GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(width, height, title ? title : "", nullptr, nullptr);
  if (!window) {
    fail(reason, "no OpenGL 3.3 core window: " + detail::lastError());
    return false;
  }
  glfwMakeContextCurrent(window);
  // Recorded before the draw program is made, and taken back if that fails. The generation keeps
  // its increment even then, so the next attempt gets a higher number.
  s.window = window;
  ++s.generation;
  s.flags = flags;
  s.fullscreen = false;
  s.borderless = false;
  s.savedX = s.savedY = s.savedWidth = s.savedHeight = 0;
  std::string drawReason;
  if (!detail::createDrawProgram(&drawReason)) {
    fail(reason, drawReason);
    s.window = nullptr;
    glfwDestroyWindow(window);
    return false;
  }
  // The window library's default swap interval is its own choice: start from off.
  glfwSwapInterval(0);
  s.vsync = false;
  detail::installInputCallbacks(window);
  // The clock is reset just before the pacer starts at 0.0, because endDrawing later gives the
  // pacer times from this same clock.
  detail::clockBase() = detail::Clock::now();
  s.pacer.start(0.0);
  return true;
}

bool windowReady() { return mainWindow() != nullptr; }

void* nativeWindow() { return mainWindow(); }

void closeWindow() {
  detail::WindowState& s = state();
  if (!s.window) return;
  // The draw program goes first, while the context that owns it still exists and is current.
  detail::destroyDrawProgram();
  glfwMakeContextCurrent(nullptr);
  glfwDestroyWindow(s.window);
  s.window = nullptr;
  s.fullscreen = s.borderless = false;
  s.vsync = false;
  detail::resetInput();
  // The connection to the window system stays for the next window: ending it
  // would unload the OpenGL driver only to load it again.
}

bool windowShouldClose() { return mainWindow() && glfwWindowShouldClose(mainWindow()); }

void hideWindow() {
  if (mainWindow()) glfwHideWindow(mainWindow());
}

bool windowFocused() { return mainWindow() && glfwGetWindowAttrib(mainWindow(), GLFW_FOCUSED); }

bool windowMinimized() { return mainWindow() && glfwGetWindowAttrib(mainWindow(), GLFW_ICONIFIED); }

int screenWidth() {
  int w = 0, h = 0;
  if (mainWindow()) glfwGetWindowSize(mainWindow(), &w, &h);
  return w;
}

int screenHeight() {
  int w = 0, h = 0;
  if (mainWindow()) glfwGetWindowSize(mainWindow(), &w, &h);
  return h;
}

int renderWidth() {
  int w = 0, h = 0;
  if (mainWindow()) glfwGetFramebufferSize(mainWindow(), &w, &h);
  return w;
}

int renderHeight() {
  int w = 0, h = 0;
  if (mainWindow()) glfwGetFramebufferSize(mainWindow(), &w, &h);
  return h;
}

void setWindowSize(int width, int height) {
  if (mainWindow() && width > 0 && height > 0) glfwSetWindowSize(mainWindow(), width, height);
}

bool windowFullscreen() { return mainWindow() && state().fullscreen; }

bool windowBorderless() { return mainWindow() && state().borderless; }

// Leaving fullscreen restores the saved rectangle. Entering saves it only from the plain windowed
// state; coming from borderless, saving now would record the monitor-sized window as the place to
// return to.
void toggleFullscreen() {
  detail::WindowState& s = state();
  if (!s.window) return;
  if (s.fullscreen) {
    restoreWindowedPlace();
    s.fullscreen = false;
    return;
  }
  GLFWmonitor* monitor = monitorAt(currentMonitor());
  const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
  if (!mode) return;
  if (s.borderless) {
    // Straight from borderless: the windowed place saved on entering it stays.
    glfwSetWindowAttrib(s.window, GLFW_DECORATED, GLFW_TRUE);
    s.borderless = false;
  } else {
    saveWindowedPlace();
  }
  int w = 0, h = 0;
  glfwGetWindowSize(s.window, &w, &h);
  glfwSetWindowMonitor(s.window, monitor, 0, 0, w, h, GLFW_DONT_CARE);
  // GLFW is asked whether the window now has a monitor, so the flag stays false if the switch did
  // not take effect.
  s.fullscreen = glfwGetWindowMonitor(s.window) != nullptr;
}

void toggleBorderlessWindowed() {
  detail::WindowState& s = state();
  if (!s.window) return;
  if (s.borderless) {
    glfwSetWindowAttrib(s.window, GLFW_DECORATED, GLFW_TRUE);
    restoreWindowedPlace();
    s.borderless = false;
    return;
  }
  int index = currentMonitor();
  GLFWmonitor* monitor = monitorAt(index);
  const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
  if (!mode) return;
  if (s.fullscreen) {
    // The rectangle saved on entering fullscreen is kept, and glfwSetWindowMonitor with a null
    // monitor below ends the fullscreen state itself.
    s.fullscreen = false;
  } else {
    saveWindowedPlace();
  }
  int mx = 0, my = 0;
  glfwGetMonitorPos(monitor, &mx, &my);
  glfwSetWindowAttrib(s.window, GLFW_DECORATED, GLFW_FALSE);
  glfwSetWindowMonitor(s.window, nullptr, mx, my, mode->width, mode->height, GLFW_DONT_CARE);
  s.borderless = true;
}

// In fullscreen the monitor is matched by handle; otherwise the window's centre decides, with
// right and bottom edges exclusive. A window at x = 1800 that is 400 wide has its centre at 2000,
// so with two 1920-wide monitors side by side it belongs to the second, index 1. A result of 0 can
// mean the first monitor or that none matched.
int currentMonitor() {
  GLFWwindow* window = mainWindow();
  if (!window) return 0;
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  if (!monitors) return 0;
  if (GLFWmonitor* full = glfwGetWindowMonitor(window)) {
    for (int i = 0; i < count; ++i)
      if (monitors[i] == full) return i;
  }
  int x = 0, y = 0, w = 0, h = 0;
  glfwGetWindowPos(window, &x, &y);
  glfwGetWindowSize(window, &w, &h);
  int cx = x + w / 2, cy = y + h / 2;
  for (int i = 0; i < count; ++i) {
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    if (!mode) continue;
    int mx = 0, my = 0;
    glfwGetMonitorPos(monitors[i], &mx, &my);
    if (cx >= mx && cx < mx + mode->width && cy >= my && cy < my + mode->height) return i;
  }
  return 0;
}

int monitorWidth(int monitor) {
  if (!mainWindow()) return 0;
  GLFWmonitor* m = monitorAt(monitor);
  const GLFWvidmode* mode = m ? glfwGetVideoMode(m) : nullptr;
  return mode ? mode->width : 0;
}

int monitorHeight(int monitor) {
  if (!mainWindow()) return 0;
  GLFWmonitor* m = monitorAt(monitor);
  const GLFWvidmode* mode = m ? glfwGetVideoMode(m) : nullptr;
  return mode ? mode->height : 0;
}

void monitorPosition(int monitor, int* x, int* y) {
  int mx = 0, my = 0;
  GLFWmonitor* m = mainWindow() ? monitorAt(monitor) : nullptr;
  if (m) glfwGetMonitorPos(m, &mx, &my);
  if (x) *x = mx;
  if (y) *y = my;
}

float windowContentScale() {
  float sx = 1.0f, sy = 1.0f;
  if (mainWindow()) glfwGetWindowContentScale(mainWindow(), &sx, &sy);
  return sy > 0.0f ? sy : 1.0f;
}

void windowPosition(int* x, int* y) {
  int wx = 0, wy = 0;
  if (mainWindow()) glfwGetWindowPos(mainWindow(), &wx, &wy);
  if (x) *x = wx;
  if (y) *y = wy;
}

void setWindowPosition(int x, int y) {
  if (mainWindow()) glfwSetWindowPos(mainWindow(), x, y);
}

void setWindowMinimumSize(int width, int height) {
  if (mainWindow()) glfwSetWindowSizeLimits(mainWindow(), width, height, GLFW_DONT_CARE, GLFW_DONT_CARE);
}

// Swapping with an empty vector hands over the list and clears the shared one in one step, so each
// path is delivered once.
std::vector<std::string> takeDroppedPaths() {
  std::vector<std::string> paths;
  paths.swap(state().dropped);
  return paths;
}

void setVsync(bool on) {
  detail::WindowState& s = state();
  if (!s.window) return;
  glfwSwapInterval(on ? 1 : 0);
  s.vsync = on;
}

bool vsyncEnabled() { return mainWindow() && state().vsync; }

double clockSeconds() {
  return std::chrono::duration<double>(detail::Clock::now() - detail::clockBase()).count();
}

void waitSeconds(double seconds) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // values.
  if (!(seconds > 0.0)) return;
  auto deadline = detail::Clock::now() + std::chrono::duration_cast<detail::Clock::duration>(
                                             std::chrono::duration<double>(seconds));
  // sleep_until on the steady clock returns only once the deadline has passed.
  std::this_thread::sleep_until(deadline);
}

void setTargetFps(int fps) { state().pacer.setTargetFps(fps); }

float frameTime() { return state().pacer.frameTime(); }

void beginDrawing() {
  GLFWwindow* window = mainWindow();
  if (!window) return;
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window, &fw, &fh);
  // The viewport is in pixels, so it takes the framebuffer size, which can differ from the window
  // size on a scaled display.
  glViewport(0, 0, fw, fh);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glEnable(GL_BLEND);
  // Alpha has its own source factor of one so that blending keeps an opaque target opaque: alpha
  // 0.5 over 1.0 gives 0.5 + 1.0 * 0.5 = 1.0, where the colour factors would give 0.25 + 0.5 =
  // 0.75.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

void clearBackground(Color c) {
  if (!mainWindow()) return;
  glClearColor(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

void endDrawing() {
  detail::WindowState& s = state();
  if (!s.window) return;
  glfwSwapBuffers(s.window);
  // Measured after the swap, so time the swap spent blocking, for vsync for example, is already
  // part of the frame when the wait is worked out.
  double wait = s.pacer.waitNeeded(clockSeconds());
  if (wait > 0.0) waitSeconds(wait);
  // The clock is read again because the sleep can overrun; the pacer gets the time the frame
  // really ended.
  s.pacer.frameDone(clockSeconds());
  pollInputEvents();
}

void pollInputEvents() {
  detail::WindowState& s = state();
  if (!s.window) return;
  detail::pollInput();
  // Each event wakes the wait and the conditions are tested again. The close test lets a minimised
  // program still be ended; without it the loop would hold until the window was restored.
  while (!s.flags.alwaysRun && glfwGetWindowAttrib(s.window, GLFW_ICONIFIED) &&
         !glfwWindowShouldClose(s.window)) {
    glfwWaitEvents();
  }
}

}  // namespace zant::platform

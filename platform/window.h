#pragma once

#include <string>
#include <vector>

// The program's main window: one per process, with an OpenGL 3.3 core context
// current on the thread that opened it (the main thread). Every function here
// runs on the main thread. Queries made while no window is open give neutral
// answers (0, false) and actions do nothing.
namespace zant::platform {

struct WindowFlags {
  bool resizable = false;
  bool alwaysRun = false;  // keep the loop running while minimised
  bool hidden = false;     // never shown (tests, captures)
  bool unfocused = false;  // shown without taking the focus
};

struct Color {
  unsigned char r = 0, g = 0, b = 0, a = 255;
};

// Opens the main window with a client area of width x height and makes its
// context current. False when a window is already open, the size is not
// positive, or the display or the context cannot be had; `reason` then says
// why.
bool openWindow(int width, int height, const char* title, WindowFlags flags, std::string* reason = nullptr);
bool windowReady();
// The window library's handle of the main window (for a presentation back
// end that draws into it); null when none is open.
void* nativeWindow();
// The main window's X11 display connection (a Display*) and window (an XID),
// for a Vulkan surface made on the window itself; null and 0 when no window is
// open or it is not an X11 window.
void* x11Display();
unsigned long x11Window();
// Closes the window; textures and programs made in its context go with it.
// The connection to the window system stays open for the process.
void closeWindow();
// The user (or the system) asked to close the window. No key does that by
// itself (Escape is an ordinary key).
bool windowShouldClose();
void hideWindow();
bool windowFocused();
bool windowMinimized();

// Client size in screen coordinates, and the framebuffer size in pixels.
int screenWidth();
int screenHeight();
int renderWidth();
int renderHeight();
void setWindowSize(int width, int height);

// Exclusive fullscreen on the current monitor at its mode's size, and
// borderless windowed covering the current monitor. Each toggle returns to the
// windowed position and size it left.
bool windowFullscreen();
bool windowBorderless();
void toggleFullscreen();
void toggleBorderlessWindowed();
// The monitor that holds the window's centre (the fullscreen one while
// fullscreen); 0 when none does.
int currentMonitor();
int monitorWidth(int monitor);
int monitorHeight(int monitor);
// The monitor's top left corner on the virtual screen; (0, 0) when unknown.
void monitorPosition(int monitor, int* x, int* y);

// The window's content scale for high-DPI displays (its vertical component;
// 1 without a window).
float windowContentScale();
// The client area's top left corner on the virtual screen.
void windowPosition(int* x, int* y);
void setWindowPosition(int x, int y);
// The smallest client size the user can resize the window to.
void setWindowMinimumSize(int width, int height);

// The paths (UTF-8) of the files dropped onto the window since the last call,
// in the order the system gave them.
std::vector<std::string> takeDroppedPaths();

void setVsync(bool on);
bool vsyncEnabled();

// Seconds of a monotonic clock since the window was opened (since the first
// call when none has been).
double clockSeconds();
// Waits until at least `seconds` have passed; nothing for 0 or less.
void waitSeconds(double seconds);
// Frames per second that endDrawing paces to; 0 or less: no pacing.
void setTargetFps(int fps);
// Duration of the last whole frame, from one endDrawing to the next (its wait
// included).
float frameTime();

// A frame: beginDrawing sets the viewport and the screen-coordinate
// projection; draws happen at once (nothing is batched); endDrawing presents,
// paces to the target rate and polls the window's events.
void beginDrawing();
void clearBackground(Color color);
void endDrawing();
// The event poll alone (input state for the next frame). While minimised and
// without alwaysRun it waits for events instead, until the window is restored
// or asked to close.
void pollInputEvents();

}  // namespace zant::platform

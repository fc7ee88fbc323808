#pragma once

#include "platform/gl_texture.h"

// The display settings read once at start-up, the main window's modes and the
// two overrides the menu and the game change while the game runs. Main
// thread, except DisplaySettings::instance and the presentation aspect.
struct DisplaySettings {
  float aspect = 4.0f / 3.0f;  // width over height of the picture; 0 = the picture's own
  int width = 0;               // the main window's client size at start-up
  int height = 0;
  int fullscreen = 0;  // 0 windowed, 1 borderless, 2 exclusive
  bool linearFilter = true;

  // Built from the settings on the first call (safe against concurrent first
  // calls); later calls return the same values, never re-read.
  static const DisplaySettings& instance();
  // Builds the values from the settings as they are now.
  static DisplaySettings read();
};

// "off", "no", "false", "0", "window" -> 0; "borderless", "on", "yes", "true",
// "1" -> 1; "exclusive", "fullscreen" -> 2; after dropping every white-space
// character and folding to lower case. Anything else, and null, -> 0.
int parseFullscreenMode(const char* text);

// Switches the main window to mode 0 windowed, 1 borderless or 2 exclusive
// fullscreen; a mode other than 0 becomes the remembered fullscreen kind.
void setWindowMode(int mode);
// The F11 toggle: windowed from either fullscreen kind, else the remembered
// kind (borderless before any choice).
void applyWindowMode();

// Aspect that replaces DisplaySettings::aspect while above 0; a negative
// value or NaN stores 0 (none). Any thread: the game's picture choice sets
// it from the game thread while the letterbox reads it.
void setPresentAspect(float aspect);
float presentAspectOverride();
// The menu's filter row: -1 DisplaySettings decides, 0 nearest, other linear.
void setFilterOverride(int value);
bool linearFilterEnabled();

// Remakes the frame texture at width x height, transparent black, with the
// chosen filter and clamped edges; nothing when the size is unchanged. With a
// presentation back end only the record's size changes.
void resizeFrameTexture(zant::platform::Texture& texture, int width, int height);

namespace display_testing {
// Forgets the window-mode memory and both overrides.
void reset();
}  // namespace display_testing

/*
 * Turns the user's display settings into start-up values, then drives the main window's mode,
 * texture filter and picture aspect. read() settles the aspect before the window size, because a
 * missing or refused size is derived from the aspect. The remembered window mode, the saved window
 * size and the filter override share one record, while the aspect override is a separate atomic.
 * linearFilterEnabled lets the override win over the start-up value, and resizeFrameTexture asks
 * it when it makes a new OpenGL texture.
 */
#include "gpu/display_settings.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "gpu/video.h"
#include "platform/c_number.h"
#include "platform/window.h"
#include "runtime/settings.h"

namespace p = zant::platform;

namespace {

using Pair = zant::CNumberPair;
constexpr auto scanPair = zant::scanCNumberPair;

// Converts a size that fits an int; anything else (huge, infinite, NaN) is refused.
bool toSize(float v, int& out) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // bound is the largest float below 2^31 and is itself refused, so the cast cannot overflow.
  if (!(v >= 0.0f && v < 2147483520.0f)) return false;
  out = int(v);
  return true;
}

struct WindowModeMemory {
  int fullscreenKind = 1;
  // Zero means no size was saved, and setWindowMode then restores none.
  int savedWidth = 0, savedHeight = 0;
  int filterOverride = -1;
};

WindowModeMemory& memory() {
  static WindowModeMemory m;
  return m;
}

// Exclusive fullscreen is asked first, so it wins if the platform reports both.
int currentMode() {
  if (p::windowFullscreen()) return 2;
  if (p::windowBorderless()) return 1;
  return 0;
}

}  // namespace

DisplaySettings DisplaySettings::read() {
  DisplaySettings s;
  if (const char* aspect = zant::settings::lookup("ZANT_ASPECT", "display.aspect")) {
    if (std::strcmp(aspect, "native") == 0) {
      s.aspect = 0.0f;
    } else {
      Pair a = scanPair(aspect);
      bool ok = a.fields >= 1 && a.first > 0.0f && !(a.fields == 3 && !(a.second > 0.0f));
      float value = ok ? a.first / a.second : 0.0f;
      // An infinite ratio would size no window.
      if (ok && std::isfinite(value)) s.aspect = value;
    }
  }

  bool sized = false;
  if (const char* window = zant::settings::lookup("ZANT_WINDOW", "display.window")) {
    Pair w = scanPair(window);
    int width = 0, height = 0;
    // One bad side refuses both, so 1280 x 50 falls through to the derived size.
    if (w.fields >= 1 && w.first > 0.0f && w.second > 0.0f && w.first >= 64.0f && w.second >= 64.0f &&
        toSize(w.first, width) && toSize(w.second, height)) {
      s.width = width;
      s.height = height;
      sized = true;
    }
  }
  if (!sized) {
    if (s.aspect > 0.0f) {
      s.height = 720;
      // Rounded and compared in double, since converting a value beyond int's range is undefined.
      // An aspect of 16/9 gives 1280.
      double width = std::trunc(double(s.aspect) * 720.0 + 0.5);
      s.width = width < double(INT_MAX) ? int(width) : INT_MAX;
    } else {
      s.width = 640;
      s.height = 448;
    }
  }

  s.fullscreen = parseFullscreenMode(zant::settings::lookup("ZANT_FULLSCREEN", "display.fullscreen"));
  // The match is exact, so other text, even "Nearest", selects linear.
  if (const char* filter = zant::settings::lookup("ZANT_FILTER", "display.filter"))
    s.linearFilter = std::strcmp(filter, "nearest") != 0;
  return s;
}

const DisplaySettings& DisplaySettings::instance() {
  static const DisplaySettings s = read();
  return s;
}

int parseFullscreenMode(const char* text) {
  if (!text) return 0;
  std::string t;
  for (const char* c = text; *c; ++c) {
    // isspace and tolower are undefined for negative char values, hence the unsigned step.
    unsigned char u = static_cast<unsigned char>(*c);
    if (!std::isspace(u)) t.push_back(char(std::tolower(u)));
  }
  if (t == "borderless" || t == "on" || t == "yes" || t == "true" || t == "1") return 1;
  if (t == "exclusive" || t == "fullscreen") return 2;
  return 0;
}

void setWindowMode(int mode) {
  WindowModeMemory& m = memory();
  // Stored before the early return, so asking for the mode already in force still sets what the
  // toggle goes back to.
  if (mode != 0) m.fullscreenKind = mode;
  int current = currentMode();
  if (mode == current) return;
  // The current mode is left first, so going from 1 to 2 passes through windowed.
  if (current == 1) {
    p::toggleBorderlessWindowed();
  } else if (current == 2) {
    p::toggleFullscreen();
    if (m.savedWidth > 0 && m.savedHeight > 0) p::setWindowSize(m.savedWidth, m.savedHeight);
  }
  if (mode == 1) {
    p::toggleBorderlessWindowed();
  } else if (mode == 2) {
    int monitor = p::currentMonitor();
    // Taken before the window grows to the monitor's size, which would otherwise be what gets
    // restored.
    m.savedWidth = p::screenWidth();
    m.savedHeight = p::screenHeight();
    p::setWindowSize(p::monitorWidth(monitor), p::monitorHeight(monitor));
    p::toggleFullscreen();
  }
}

void applyWindowMode() { setWindowMode(currentMode() != 0 ? 0 : memory().fullscreenKind); }

namespace {
// Written by the game thread's picture choice and the menu, read by the
// letterbox every frame: one word, no order with anything else.
constinit std::atomic<float> aspectOverride{0.0f};
}  // namespace

void setPresentAspect(float aspect) { aspectOverride.store(aspect > 0.0f ? aspect : 0.0f, std::memory_order_relaxed); }

float presentAspectOverride() { return aspectOverride.load(std::memory_order_relaxed); }

void setFilterOverride(int value) { memory().filterOverride = value; }

bool linearFilterEnabled() {
  int o = memory().filterOverride;
  if (o >= 0) return o != 0;
  return DisplaySettings::instance().linearFilter;
}

void resizeFrameTexture(p::Texture& texture, int width, int height) {
  if (texture.width == width && texture.height == height) return;
  if (zant::video::graphicsApi() != uint8_t(zant::video::GraphicsApi::OpenGL)) {
    texture.width = width;
    texture.height = height;
    return;
  }
  p::unloadTexture(texture);
  texture = p::loadTextureFilled(width, height, {0, 0, 0, 0});
  p::setTextureFilter(texture, linearFilterEnabled() ? p::TextureFilter::Bilinear : p::TextureFilter::Point);
  p::setTextureWrapClamp(texture);
}

namespace display_testing {

void reset() {
  memory() = WindowModeMemory{};
  aspectOverride.store(0.0f, std::memory_order_relaxed);
}

}  // namespace display_testing

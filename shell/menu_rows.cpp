// The runtime's rows: their table (typed in once, in display order) and the
// callbacks that apply a change at once or read the value in effect.

#include "shell/menu_rows.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <utility>

#include "gpu/display_settings.h"
#include "gpu/video.h"
#include "iop/host_audio.h"
#include "platform/c_number.h"
#include "runtime/host_control.h"
#include "runtime/settings.h"
#include "shell/input.h"
#include "shell/lang.h"

namespace menu_rows {

// Text after the number is ignored, so "10%" reads as 10. Whether a number was found is not
// reported, so callers clamp the result or compare it with 0.
double leadingNumber(const std::string& text) {
  double v = 0.0;
  zant::readCNumber(text.c_str(), v);
  return v;
}

namespace {

// One line of the table, filled by position. The callbacks are plain function pointers, and
// rowOf() turns the line into a MenuRow.
struct RowLine {
  const char* page;
  const char* key;
  const char* envName;  // "" for none
  const char* label;
  const char* description;
  std::vector<MenuOption> options;
  uint64_t defaultOption;
  void (*onChange)(const std::string&);  // null: next start
  std::string (*currentValue)();         // null: none
};

// Off comes first and then steps of ten, so an option's index is its volume divided by ten: the
// Volume row's default of 10 is 100%.
std::vector<MenuOption> volumeOptions() {
  std::vector<MenuOption> options{{"0", "Off"}};
  for (int v = 10; v <= 100; v += 10) options.push_back({std::to_string(v), std::to_string(v) + "%"});
  return options;
}

// Rows 1 to 13 (the main list) and 14 (the System list's first).
std::vector<RowLine> mainRowLines() {
  // In each option the first text is what is stored and compared, the second what is shown, so a
  // new label is harmless but a new value no longer matches settings already saved. The number
  // after the options is an index, not a value: 1 for the window size is 1280x720 and 2 for the
  // mouse sensitivity is "1.0". Rows with a null first callback take effect at the next start. The
  // order of the lines is the order in the menu.
  return {
      {"Graphics", "display.fullscreen", "ZANT_FULLSCREEN", "Display Mode",
       "A window, the whole screen without a frame (borderless), or the screen taken over (full screen). F11 "
       "switches as well.",
       {{"off", "Window"}, {"borderless", "Borderless"}, {"exclusive", "Full Screen"}}, 0, applyWindowMode,
       currentWindowMode},
      {"Graphics", "display.window", "ZANT_WINDOW", "Window Size",
       "The size of the window when the game is not on the whole screen.",
       {{"960x540", "960 x 540"},
        {"1280x720", "1280 x 720"},
        {"1600x900", "1600 x 900"},
        {"1920x1080", "1920 x 1080"},
        {"2560x1440", "2560 x 1440"},
        {"3840x2160", "3840 x 2160"}},
       1, applyWindowSize, nullptr},
      {"Graphics", "display.vsync", "ZANT_VSYNC", "V-Sync",
       "Shows each picture on the screen's refresh, so that it is never torn. Off shows it as soon as it is drawn.",
       {{"off", "Off"}, {"on", "On"}}, 0, applyVsync, currentVsync},
      {"Graphics", "display.aspect", "ZANT_ASPECT", "Aspect Ratio", "The shape of the picture.",
       {{"4:3", "4:3"}, {"16:9", "16:9"}, {"16:10", "16:10"}, {"21:9", "21:9"}}, 0, applyAspect, nullptr},
      {"Graphics", "display.resolution", "ZANT_GS_SCALE", "Resolution",
       "The resolution the game is drawn at. Pick your screen's: 1920x1080 for a 1080p screen, 2560x1440 for "
       "1440p, 3840x2160 for 4K. The higher ones need a strong graphics card: lower it if the game slows down.",
       {{"1", "640x448 (PlayStation 2)"},
        {"2", "1280x720"},
        {"3", "1920x1080"},
        {"4", "2560x1440"},
        {"5", "3200x1800"},
        {"6", "3840x2160 (4K)"},
        {"7", "4480x2520"},
        {"8", "5120x2880 (5K)"}},
       0, nullptr, nullptr},
      {"Graphics", "display.fields", "ZANT_GS_FIELDS", "Interlacing",
       "Whole frames are steady and twice as detailed. Fields are the half pictures a television was sent, their "
       "lines doubled.",
       {{"whole", "Whole Frames"}, {"double", "Fields"}}, 0, nullptr, nullptr},
      {"Graphics", "display.filter", "ZANT_FILTER", "Scaling",
       "How the picture is scaled up to the window: smooth, or with its pixels sharp.",
       {{"linear", "Smooth"}, {"nearest", "Sharp"}}, 0, applyFilter, nullptr},
      {"Graphics", "display.api", "ZANT_GRAPHICS_API", "Graphics API",
       "What the picture is drawn through. Each draws the same picture: try another if one has trouble with your "
       "graphics card.",
       {{"opengl", "OpenGL"}, {"d3d12", "Direct3D 12"}, {"vulkan", "Vulkan"}}, 0, nullptr, nullptr},
      {"Graphics", "display.perf_overlay", "ZANT_PERF_OVERLAY", "Performance Overlay",
       "A small read-out in the top left corner: the frames shown each second, and the game's speed in percent of "
       "full speed.",
       {{"off", "Off"}, {"on", "On"}}, 0, applyPerfOverlay, nullptr},
      {"Sound", "audio.volume", "ZANT_VOLUME", "Volume", "How loud the game is.", volumeOptions(), 10, applyVolume,
       nullptr},
      {"Controls", "input.mouse_look", "", "Mouse Camera",
       "The mouse moves the camera (the right stick) while the keyboard is in use.", {{"on", "On"}, {"off", "Off"}},
       0, applyMouseLook, nullptr},
      {"Controls", "input.mouse_sensitivity", "", "Mouse Sensitivity",
       "How far a movement of the mouse turns the camera.",
       {{"0.5", "50%"}, {"0.75", "75%"}, {"1.0", "100%"}, {"1.25", "125%"}, {"1.5", "150%"}, {"2.0", "200%"},
        {"3.0", "300%"}},
       2, applyMouseSensitivity, nullptr},
      {"Controls", "input.deadzone", "ZANT_DEADZONE", "Stick Dead Zone",
       "How far a controller's sticks are pushed before they count, for a stick that drifts: that much from the "
       "centre reads as the centre. Off reads them as they are.",
       {{"0", "Off"}, {"5", "5%"}, {"10", "10%"}, {"15", "15%"}, {"20", "20%"}, {"25", "25%"}, {"30", "30%"}}, 0,
       applyDeadZone, nullptr},
  };
}

// Row 15, with one option per translation on offer; none without them.
std::optional<RowLine> languageRowLine() {
  const std::vector<std::pair<std::string, std::string>> languages = zant::lang::listLanguages();
  // Without translations there is nothing to choose between, so buildRuntimeRows() leaves the
  // whole row out.
  if (languages.empty()) return std::nullopt;
  // These two come ahead of the translations found, so the default index 0 is Auto however many
  // there are.
  std::vector<MenuOption> options{{"auto", "Auto"}, {"en", "English"}};
  for (const auto& [tag, ownName] : languages) options.push_back({tag, ownName});
  return RowLine{"System", "launcher.language", "ZANT_UI_LANGUAGE", "Interface Language",
                 "The language of the launcher, the setup and the settings menu; the game's own text is not changed. "
                 "Auto follows the system's language.",
                 std::move(options), 0, applyLanguage, nullptr};
}

RowLine unfocusedRowLine() {
  // Inside this namespace applyUnfocusedPolicy is the function below that takes a string; it hides
  // the global one of the same name that runs without arguments.
  return {"System", "system.unfocused", "ZANT_UNFOCUSED", "When Unfocused",
          "What the game does while its window is in the background: keeps running, plays on without sound, or "
          "waits, silent, until its window is in front again.",
          {{"run", "Keep Running"}, {"mute", "Mute"}, {"pause", "Pause"}}, 0, applyUnfocusedPolicy, nullptr};
}

// Copies the texts into the row's own strings and takes over the options. `after` stays empty, so
// placeByAfter() does not move these rows by themselves and they keep the table's order.
MenuRow rowOf(RowLine line) {
  MenuRow row;
  row.page = line.page;
  row.key = line.key;
  row.envName = line.envName;
  row.label = line.label;
  row.description = line.description;
  row.options = std::move(line.options);
  row.defaultOption = line.defaultOption;
  // A row without a callback keeps onChange empty, which choose() and buildView() test to tell a
  // change applied now from one for the next start.
  if (line.onChange) row.onChange = line.onChange;
  if (line.currentValue) row.currentValue = line.currentValue;
  return row;
}

}  // namespace

// Builds the two lists apart because addRuntimeRows() puts the rows registered by others between
// them: main first, system last.
RuntimeRows buildRuntimeRows() {
  RuntimeRows rows;
  for (RowLine& line : mainRowLines()) rows.main.push_back(rowOf(std::move(line)));
  rows.system.push_back(rowOf(unfocusedRowLine()));
  if (std::optional<RowLine> language = languageRowLine()) rows.system.push_back(rowOf(std::move(*language)));
  return rows;
}

void applyWindowMode(const std::string& value) { menuHost().setWindowMode(parseFullscreenMode(value.c_str())); }

// The texts have to match the option values of the Display Mode row, or the menu would show the
// mode as custom. Full screen is asked about first and so wins if both are reported.
std::string currentWindowMode() {
  const MenuHost& host = menuHost();
  if (host.windowFullscreen()) return "exclusive";
  if (host.windowBorderless()) return "borderless";
  return "off";
}

void applyWindowSize(const std::string& value) {
  int width = 0, height = 0;
  // Both numbers are needed: "1280" alone converts one field and changes nothing.
  if (std::sscanf(value.c_str(), "%dx%d", &width, &height) != 2) return;
  // The smallest side accepted is 64.
  if (width <= 63 || height <= 63) return;
  const MenuHost& host = menuHost();
  // On the whole screen the window is left alone. The choice is not lost, since choose() has
  // stored it before this runs.
  if (host.windowFullscreen() || host.windowBorderless()) return;
  host.setWindowSize(width, height);
}

void applyVsync(const std::string& value) { zant::video::setVsync(value == "on"); }

// Gives the same "on" and "off" as the row's options, so that open() finds the matching one.
std::string currentVsync() { return zant::video::vsyncWish() ? "on" : "off"; }

// Ignores its argument and reads the setting through lookup(), which is also given the environment
// name. This relies on choose() storing the value before it calls the callback.
void applyAspect(const std::string&) {
  // The setting as it now reads, which is the value just stored.
  const char* text = zant::settings::lookup("ZANT_ASPECT", "display.aspect");
  if (!text) return;
  // "%f %c %f": a number, then after any blanks one character, then after
  // any blanks a second number.
  float first = 0.0f, second = 0.0f;
  // "16:9" reads 16, steps over the colon and reads 9, giving about 1.78. A single number such as
  // "1.85" is taken as the ratio itself.
  const char* at = zant::readCNumber(text, first);
  // Written as a negated comparison so that a NaN is turned away along with zero and negative
  // numbers.
  if (!at || !(first > 0.0f)) return;
  while (std::isspace(static_cast<unsigned char>(*at))) ++at;
  bool haveSecond = false;
  if (*at) {
    // Whichever character stands here is skipped as the separator, so "16/9" works like "16:9".
    ++at;
    haveSecond = zant::readCNumber(at, second) != nullptr;
  }
  // A second number that is not above zero leaves the present aspect as it was: "16:0" would
  // otherwise divide by zero.
  if (haveSecond && !(second > 0.0f)) return;
  setPresentAspect(haveSecond ? first / second : first);
}

// Any text other than "nearest" selects smooth scaling.
void applyFilter(const std::string& value) { setFilterOverride(value == "nearest" ? 0 : 1); }

void applyPerfOverlay(const std::string& value) {
  zant::settings::perfOverlayEnabled = value == "on" ? 1 : 0;
  Menu& menu = Menu::instance();
  // Makes updatePerfReadout() start a new interval, so the time the read-out was off does not
  // enter its first figures.
  menu.perfUpdatedAt = -1.0;
  // Nothing else clears this text: once the read-out is off updatePerfReadout() returns early, and
  // buildView() does not touch it.
  if (zant::settings::perfOverlayEnabled == 0) menu.shown.perfText.clear();
}

void applyVolume(const std::string& value) {
  // Clamped as a percentage and then scaled to the range 0 to 1: "70" gives 0.7, and "150" gives
  // 1.0.
  const double v = std::clamp(leadingNumber(value), 0.0, 100.0);
  HostAudio::setVolume(float(v / 100.0));
}

void applyMouseLook(const std::string& value) {
  zant::host::mouseLookOverride.store(value == "on" ? 1 : 0, std::memory_order_relaxed);
}

void applyMouseSensitivity(const std::string& value) {
  // The lower bound keeps the factor above zero, so a value of "0" becomes 0.05 and does not stop
  // the camera.
  zant::host::mouseSensitivityOverride.store(float(std::clamp(leadingNumber(value), 0.05, 20.0)),
                                             std::memory_order_relaxed);
}

void applyDeadZone(const std::string& value) {
  // Stays in percent, unlike the volume: "15" is stored as 15, and values above 90 become 90 so
  // that some of the stick's travel is left.
  zant::input::liveDeadZone.store(float(std::clamp(leadingNumber(value), 0.0, 90.0)), std::memory_order_relaxed);
}

// The menu itself needs no rebuilding, since buildView() translates its texts again each frame.
void applyLanguage(const std::string& value) { zant::lang::setLanguage(value); }

// Sets just the cached policy. Muting and pausing follow when the global applyUnfocusedPolicy()
// next runs and compares it with the window's focus.
void applyUnfocusedPolicy(const std::string& value) {
  zant::settings::unfocusedPolicy = zant::settings::parseUnfocusedPolicy(value.c_str());
}

}  // namespace menu_rows

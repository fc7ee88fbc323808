#pragma once

// The in-game settings menu: the rows every changeable setting is described
// by, the one Menu that holds them in display order with the controller's
// state, and the view the overlay draws each frame. Everything here runs on
// the main thread; the game thread only reads the host control flags the
// controller writes (runtime/host_control.h).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One choice of a row: the text stored in "settings.ini" and the English
// label shown for it (translated when shown).
struct MenuOption {
  std::string value;
  std::string label;
};

// One setting as a row of the menu and of the launcher's settings page.
struct MenuRow {
  std::string page;         // English page name
  std::string key;          // "section.name"
  std::string envName;      // the overriding environment variable, or ""
  std::string label;        // English label
  std::string description;  // English help text
  std::string after;        // key of the row this one goes right after, or ""
  std::vector<MenuOption> options;
  uint64_t defaultOption = 0;  // clamped to the last option when used
  // Applies a new value at once; a row without it takes effect at the next start.
  std::function<void(const std::string&)> onChange;
  // Reads the value in effect from the running program.
  std::function<std::string()> currentValue;

  MenuRow() = default;
  MenuRow(const MenuRow&) = default;
  MenuRow& operator=(const MenuRow&) = default;
  // A moved-from row is a default-constructed one.
  MenuRow(MenuRow&& other) noexcept;
  MenuRow& operator=(MenuRow&& other) noexcept;

  // The option a setting's text stands for: the same value ignoring case and
  // surrounding white space, else the same number, else on an on/off row a
  // yes/true/non-zero number (on) or anything else (off); -1 when none.
  int32_t indexOfValue(const std::string& value) const;
  // The option "Restore Defaults" goes back to: the game's default settings
  // text's value when it names an option, else defaultOption (clamped).
  uint64_t defaultIndex() const;
  // min(defaultOption, last option).
  uint64_t clampedDefault() const;
};

// A row as the menu holds it, with the choice in effect and the one shown.
struct MenuEntry : MenuRow {
  int32_t appliedIndex = 0;  // in effect in the running program; -1 a custom value
  int32_t currentIndex = 0;  // shown and chosen; -1 a custom value
  std::string customValue;   // the setting's text when it names no option

  MenuEntry() = default;
  explicit MenuEntry(MenuRow row) : MenuRow(std::move(row)) {}

  // Both indices from a setting's text (null or empty: the default option).
  void setFromValue(const char* value);
};

// One line of the drawn menu.
struct MenuViewRow {
  std::string label;
  std::string value;
  bool canLeft = false;
  bool canRight = false;
  bool nextStart = false;  // the value shown takes effect at the next start
};

// What the overlay draws this frame, rebuilt by Menu::buildView.
struct MenuView {
  bool open = false;
  std::vector<std::string> pages;  // translated, in page order
  uint64_t page = 0;
  std::vector<MenuViewRow> rows;  // the page's rows, "Restore Defaults", "Quit to Desktop"
  uint64_t row = 0;
  std::string help;
  std::string keys;    // the controls line
  std::string notice;  // the failed-save notice or the toggle hint (menu shut)
  float noticeAlpha = 0.0f;
  std::string perfText;  // the performance read-out; empty when off
};

// The controller's timings and the stick's thresholds, in one place.
namespace menu_timing {
inline constexpr double kRepeatDelay = 0.4;      // first repeat of a held direction
inline constexpr double kRepeatInterval = 0.11;  // the repeats after it
inline constexpr double kNoticeSeconds = 8.0;    // the failed-save notice
inline constexpr double kHintSeconds = 7.0;      // the toggle hint
inline constexpr double kPerfInterval = 0.5;     // the performance read-out's refresh
inline constexpr int32_t kGrantFrames = 4;       // vertical blanks after a change applied at once
inline constexpr uint8_t kStickLow = 64;         // a stick byte below this is a direction
inline constexpr uint8_t kStickHigh = 192;       // and above this the other one
}  // namespace menu_timing

class Menu {
 public:
  // The one menu, made at its first use.
  static Menu& instance();

  std::vector<MenuEntry> entries;  // display order
  bool runtimeRowsAdded = false;
  bool valuesLoaded = false;    // set from the settings store at the first opening
  bool overlayPresent = false;  // the overlay asked for the view (Menu::view)
  uint64_t page = 0;
  uint64_t row = 0;  // the page's rows, then "Restore Defaults", then "Quit to Desktop"
  uint16_t buttons = 0;          // last frame's buttons, 1 = held
  uint16_t repeatDirection = 0;  // the direction bits repeating
  double repeatAt = 0.0;
  bool comboLatch = false;  // L3 + R3 held in the last frame
  bool unsaved = false;     // the last save failed
  bool confirmQuit = false;
  bool quitYes = false;
  double hintStart = -1.0;
  std::string notice;
  double noticeUntil = 0.0;
  double perfUpdatedAt = -1.0;
  uint64_t perfVblankAtUpdate = 0;
  uint32_t perfFrames = 0;
  // What the overlay draws (the field Menu::view hands out).
  MenuView shown;

  // The distinct pages in the order of their first entry.
  std::vector<std::string> pageNames() const;
  std::vector<MenuEntry*> rowsOfPage(const std::string& page);

  // The controller, once per host frame; now in seconds of the window's clock.
  void update(double now);
  // Chooses option `index` of the entry: stored, saved and, when the row
  // applies at once, applied (the game then runs four vertical blanks).
  void choose(MenuEntry& entry, int64_t index);
  void buildView(double now);
  // The view of this frame; the overlay's call marks it present.
  MenuView& view();

 private:
  void open();
  void close(double now);
  uint16_t readButtons(double now);
  void act(uint16_t pressed);
};

// Appends the runtime's rows (once) and puts every entry in its place.
void addRuntimeRows(Menu& menu);

// The performance read-out, once per frame before Menu::update; vblanks is
// the scheduler's vertical-blank count (0 without one).
void updatePerfReadout(double now, uint64_t vblanks);
// What the game does while its window is in the background, once per frame
// after Menu::update.
void applyUnfocusedPolicy();

// The key, or the gamepad's name, the controls line shows for a pad button.
std::string menuKeyName(uint16_t button);
std::string menuButtonName(uint16_t button);
bool isXboxController();

namespace zant::settings {

// Registers a row of the game module (dropped without a key or options); a
// row with a key already there replaces that entry's row in place.
void registerRow(MenuRow row);
// A copy of every row, the runtime's included, in display order.
std::vector<MenuRow> allRows();

// The runtime rows' process-wide values: 0 run, 1 mute, 2 pause; the read-out
// on (1) or off (0); -1 until first read from the settings.
extern int32_t unfocusedPolicy;
extern int32_t perfOverlayEnabled;

}  // namespace zant::settings

// What the menu asks of the window and the platform, one entry per service:
// the program's own unless a test puts a recording double in.
struct MenuHost {
  bool (*padScriptEnabled)();
  bool (*keyPressed)(int key);
  bool (*windowFocused)();
  void (*setWindowMode)(int mode);
  void (*setWindowSize)(int width, int height);
  bool (*windowFullscreen)();
  bool (*windowBorderless)();
};
MenuHost& menuHost();
// The program's own services.
MenuHost defaultMenuHost();

namespace menu_testing {
// A fresh menu and the runtime values unread (the services stay as they are).
void reset();
}  // namespace menu_testing

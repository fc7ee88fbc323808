#pragma once

// What the Launcher page decides, as plain code the page's draw consults and
// tests drive without a window: the settings snapshot and its changes, the
// key bindings and their capture, the menu's and the bottom bar's rules, and
// the automation switches. One LauncherModel belongs to one page on the
// window thread; it calls no Dear ImGui function (the page hands it what
// Dear ImGui said this frame and acts on what it answers).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/input.h"
#include "shell/menu.h"

namespace zant::launcher {

namespace look {
struct Kit;
}

enum class Sheet : int { None = 0, Settings = 1, Update = 2, Credits = 3, Achievements = 4 };

// The achievements list the Achievements item and sheet show. The page loads
// it when it is built and each time the sheet opens, shows summary() under
// the item while loaded(), and hands the sheet's content rectangle to draw().
class AchievementsView {
 public:
  virtual ~AchievementsView() = default;
  virtual void load() = 0;
  virtual bool loaded() const = 0;
  virtual std::string summary() const = 0;
  // 0 All, 1 Unlocked, 2 Locked.
  virtual void selectFilter(int filter) = 0;
  virtual void draw(look::Kit& kit, float x, float y, float width, float height, bool focusFilter) = 0;
};
// The page's view: the game's list (launcher/pages/achievements_view.h).
std::unique_ptr<AchievementsView> makeAchievementsView();
namespace testing {
// Makes the page's view with this maker instead (null: the usual one).
void setAchievementsViewMaker(std::unique_ptr<AchievementsView> (*maker)());
}  // namespace testing

// Key lists as "settings.ini" holds them: split at commas, parts trimmed,
// empty parts and "none" dropped; written joined with ", ".
std::vector<std::string> splitKeys(const std::string& text);
std::string joinKeys(const std::vector<std::string>& names);
// A chip's text: "Numpad {1}" for "kp" and a digit, else the key's label
// translated, else the name itself.
std::string keyChipLabel(const std::string& name);

// The launcher's own System rows: launcher.show, and launcher.updates when
// updates are offered.
std::vector<MenuRow> systemRows(bool offerUpdates);
// The launcher.updates row is offered: the game names a repository, no
// outside launcher updates it, and the program's folder can take an update.
bool updatesOffered();

// What the row's selector does this frame: -1 back, +1 forward, 0 nothing.
struct RowStepInput {
  bool busy = false;
  bool leftClicked = false;  // the row was clicked with the left button
  float mouseX = 0.0f;
  float selectorLeft = 0.0f;  // m; the left 40 (scaled) steps back
  float backWidth = 40.0f;
  bool focused = false;  // the row has the keyboard focus
  bool leftPressed = false;   // arrow, D-pad or stick left, with repeat
  bool rightPressed = false;  // the same to the right
  bool activated = false;     // activated this frame by keyboard or pad
  bool leftClickThisFrame = false;
};
int rowStep(const RowStepInput& in);
// The option after a step of e from option o of n (o -1: a custom value).
int stepOption(int o, int n, int e);
// Position dots are drawn for 2 to 12 options.
bool rowHasDots(size_t optionCount);
// The tab after the shoulder keys (both wrap); unchanged without tabs.
int stepTab(int selected, int count, bool previous, bool next);

// The one notice the page shows for a change.
using ToastSink = std::function<void(const std::string&)>;

// Outcome of a capture frame, for the page to act on Dear ImGui.
enum class CaptureEvent { None, Waiting, Cancelled, Bound };
struct CaptureInput {
  bool cancel = false;  // Escape or any pad's back button this frame
  int pressed = 0;      // the bindable code pressed this frame, 0 none
  double time = 0.0;    // the kit's clock
};

// The seconds after a capture started by a click during which the left
// button is still that click; frames a capture waits before it takes a key;
// frames clicks are ignored after a capture ends.
inline constexpr double kCaptureClickGuard = 0.35;
inline constexpr int kCaptureDelayFrames = 3;
inline constexpr int kBusyAfterCapture = 6;

struct LauncherModel {
  // Settings sheet.
  std::vector<MenuRow> rows;
  std::vector<std::string> pageNames;
  std::map<std::string, std::string> values;
  int selectedTab = 0;
  int shownTab = -1;

  // Key bindings.
  const zant::input::BindingRow* bindingTable = nullptr;
  int bindingCount = 0;
  int captureRow = -1;
  int captureFrames = 0;
  bool captureAppend = false;
  bool captureByMouse = false;
  double captureStarted = -10.0;
  bool mouseHeld = false;

  ToastSink toast;

  // The settings and binding snapshots of the page's construction.
  void takeSnapshot(bool offerUpdates);
  void addSystemRows(bool offerUpdates);

  // The rows the selected tab shows (at least two options), in order.
  std::vector<const MenuRow*> shownRows() const;
  bool controlsTab() const;
  // O: the option the stored value names, -1 for a custom value, else the
  // row's default (clamped).
  int currentIndex(const MenuRow& row) const;
  // "Custom ({1})" or the option's translated label.
  std::string valueText(const MenuRow& row) const;
  // Applies a step of e on the row (nothing for e 0 or a single option).
  void stepRow(const MenuRow& row, int e);

  void applyChanges(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& message);
  void restoreDefaults();
  std::string displaySummary() const;
  std::string valueLabel(const std::string& key) const;

  std::string bindingKey(int row) const;
  std::string currentBinding(int row) const;
  std::string defaultBinding(int row) const;
  bool capturing() const { return captureRow >= 0; }
  bool addOffered(int row) const;
  bool resetOffered(int row) const;
  void resetBinding(int row);
  // startedByMouse: the left button was released this frame or is down.
  void startCapture(int row, bool append, bool startedByMouse, double time);
  CaptureEvent captureStep(const CaptureInput& in);
  // The code a finished capture bound (valid after Bound).
  int capturedCode = 0;
};

// The keys the automation can press.
enum class AutoKey { Up, Down, Left, Right, Space, Enter, Escape, Tab, L1, R1 };
// A name of SKORVANHEL2_LAUNCHER_KEYS (exact case); nothing for others.
std::optional<AutoKey> autoKeyNamed(const std::string& name);

struct AutoKeyEvent {
  AutoKey key;
  bool down;
};

struct FrameEnd {
  int result = -1;
  std::string screenshot;  // a PNG path to write at the end of this frame
};

struct Automation {
  std::string grabName;
  bool autoQuit = false;
  bool autoPlay = false;
  bool autoUpdate = false;
  std::vector<AutoKey> injectedKeys;
  size_t nextKey = 0;
  Sheet openAtStart = Sheet::None;
  int tabAtStart = -1;     // the settings tab to select; -1 none
  int filterAtStart = -1;  // the achievements filter to select; -1 none

  // The key event of this frame, advancing past a key at its release.
  std::optional<AutoKeyEvent> injection(int frameCount);
  // The frame's result after the screenshot and the automatic play or quit.
  FrameEnd finishFrame(int result, int frameCount, bool updateJobRuns) const;
};

// The switches, read once when the page is made.
Automation readAutomation(int tabCount, bool hasCredits, bool hasAchievements);

// Where the menu's items stand (design units; y0 is 0.36 of the height).
struct MenuLayout {
  float play = 0.0f;
  float settings = 0.0f;
  float achievements = -1.0f;  // -1: no item
  float quit = 0.0f;
};
MenuLayout menuLayout(float windowHeight, bool hasAchievements);
inline constexpr float kMenuItemX = 52.0f;
inline constexpr float kMenuItemWidth = 420.0f;

// Play by the confirm key when nothing else takes it.
struct PlayKeyState {
  bool navVisible = false;
  bool sheetOpen = false;
  bool updateJobRuns = false;
  bool capturing = false;
  bool busy = false;
  bool confirmPressed = false;
};
bool playByKey(const PlayKeyState& s);

// The sheet is asked to close by its close button or the back key, and may
// close then.
bool sheetCloseAsked(Sheet sheet, bool closeClicked, bool cancelPressed, bool busy, bool capturing);
bool sheetMayClose(Sheet sheet, bool updateJobRuns, bool capturing);

// The links of the bottom bar from the right edge leftwards.
enum class Link { Donation, Project };
std::vector<Link> linksShown(const char* projectLink, const char* donationLink);
inline constexpr const char* kDonationLabel = "Donate";

// One line of a release's notes as the Update sheet shows it.
struct NoteLine {
  std::string text;
  bool heading = false;
  bool bullet = false;
};
// A small reading of the notes' Markdown: "#" and "**...**" headings, "- " and
// "* " bullets, links reduced to their text, "**" and '`' dropped.
std::vector<NoteLine> parseReleaseNotes(const std::string& text);

}  // namespace zant::launcher

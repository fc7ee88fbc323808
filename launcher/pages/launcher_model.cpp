/*
 * Keeps an in-memory copy of the settings beside the stored ones and answers the page's questions
 * from that copy. takeSnapshot fills the rows, tab names and values, and has to run before
 * anything that reads them. After that stepRow, restoreDefaults, resetBinding and a finished
 * capture all end in applyChanges, which updates the copy, writes the settings and reports one
 * notice. A key capture is a small state machine: startCapture names the row, then captureStep
 * runs once a frame until it answers Cancelled or Bound. The free functions take what they need as
 * arguments or from the game, the settings and the environment.
 */
#include "launcher/pages/launcher_model.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "launcher/driver.h"
#include "launcher/pages/achievements_view.h"
#include "launcher/install_state.h"
#include "launcher/update_support.h"
#include "runtime/game_info.h"
#include "runtime/settings.h"
#include "shell/lang.h"

namespace zant::launcher {

namespace {

using zant::lang::translate;

MenuRow onOffRow(const char* key, const char* label, const char* description) {
  MenuRow row;
  row.page = "System";
  row.key = key;
  row.label = label;
  row.description = description;
  row.options = {{"on", "On"}, {"off", "Off"}};
  row.defaultOption = 0;
  return row;
}

// A plain function pointer, so a replacement maker cannot capture state. It is read at each
// makeAchievementsView call, so it must be set before the page is built.
std::unique_ptr<AchievementsView> (*viewMaker)() = nullptr;

// Compares just the prefix's length, so "settings:2" starts with "settings" and the rest is left
// for the caller to read.
bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

std::unique_ptr<AchievementsView> makeAchievementsView() {
  if (viewMaker) return viewMaker();
  return std::make_unique<AchievementsSheet>();
}

namespace testing {
void setAchievementsViewMaker(std::unique_ptr<AchievementsView> (*maker)()) { viewMaker = maker; }
}  // namespace testing

std::vector<std::string> splitKeys(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  // The test is <= so that text ending in a comma, or empty text, still gets a last pass; that
  // pass yields an empty part, which is dropped. The loop ends because a missing comma is placed
  // at text.size(), which puts start one past it. "Z, none,kp5" gives "Z" and "kp5".
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string part = trimWhitespace(text.substr(start, comma - start));
    if (!part.empty() && part != "none") names.push_back(std::move(part));
    start = comma + 1;
  }
  return names;
}

// An empty list gives an empty string, which splitKeys turns back into an empty list.
std::string joinKeys(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string keyChipLabel(const std::string& name) {
  // Exactly three characters are required, so "kp5" matches and a longer name beginning with "kp"
  // goes on to the label lookup. The cast matters because isdigit is undefined for negative char
  // values.
  if (name.size() == 3 && name[0] == 'k' && name[1] == 'p' && std::isdigit(static_cast<unsigned char>(name[2])))
    return zant::lang::format(translate("Numpad {1}"), {name.substr(2)});
  const char* label = zant::input::keyLabelFor(name);
  if (label && *label) return translate(label);
  return name;
}

std::vector<MenuRow> systemRows(bool offerUpdates) {
  std::vector<MenuRow> out;
  out.push_back(onOffRow(
      "launcher.show", "Launcher at Start",
      "Open this each time the game is started. Off, hold Shift while starting it to open this anyway."));
  if (offerUpdates)
    out.push_back(onOffRow("launcher.updates", "Check for Updates",
                           "Ask GitHub for a newer release when this opens; Update, at the bottom, installs it."));
  return out;
}

// The cheap tests on the game's data come first, and the folder is examined when they have passed.
// A null or empty repository both mean no updates.
bool updatesOffered() {
  const GameInfo* game = gameInfo();
  if (!game || !game->updateRepository || !*game->updateRepository) return false;
  if (recompLauncherSet()) return false;
  return updatingSupported(exePath().parent_path());
}

// The order of the tests is the priority: a click decides before the keys, and back before
// forward. The whole row is clickable, so a click outside the back zone steps forward. With
// selectorLeft 540 and backWidth 40, x = 560 gives -1 and x = 580 gives 1.
int rowStep(const RowStepInput& in) {
  if (in.busy) return 0;
  if (in.leftClicked) return in.mouseX >= in.selectorLeft && in.mouseX < in.selectorLeft + in.backWidth ? -1 : 1;
  if (!in.focused) return 0;
  if (in.leftPressed) return -1;
  if (in.rightPressed) return 1;
  // A mouse click can activate the row too; leaving out frames with a left click keeps one click
  // from also counting as a keyboard activation.
  if (in.activated && !in.leftClickThisFrame) return 1;
  return 0;
}

// Wraps at both ends and answers -1 when there are no options. From a custom value, forward lands
// on the first option and back on the last.
int stepOption(int o, int n, int e) {
  if (n <= 0) return -1;
  // The second remainder covers steps larger than n, as % keeps the sign in C++. With o = 1, n =
  // 4, e = -6 the inner result is -1, and adding 4 makes it 3.
  if (o >= 0) return ((o + n + e) % n + n) % n;
  return e > 0 ? 0 : n - 1;
}

bool rowHasDots(size_t optionCount) { return optionCount >= 2 && optionCount <= 12; }

// Adding count - 1 steps back without going negative: from 0 of 4 it gives 3. With both keys in
// one frame the steps cancel out.
int stepTab(int selected, int count, bool previous, bool next) {
  if (count <= 0) return selected;
  if (previous) selected = (selected + count - 1) % count;
  if (next) selected = (selected + 1) % count;
  return selected;
}

void LauncherModel::addSystemRows(bool offerUpdates) {
  for (MenuRow& row : systemRows(offerUpdates)) rows.push_back(std::move(row));
}

void LauncherModel::takeSnapshot(bool offerUpdates) {
  rows = zant::settings::allRows();
  // The launcher's own rows must be in the list before the loop below, which collects the tab
  // names and stored values from it. Tabs come out in the order their page is first met.
  addSystemRows(offerUpdates);
  for (const MenuRow& row : rows) {
    if (std::find(pageNames.begin(), pageNames.end(), row.page) == pageNames.end()) pageNames.push_back(row.page);
    // A key without a stored value gets no entry, and the readers below take a missing entry as
    // "use the default".
    if (const char* v = zant::settings::lookup(nullptr, row.key.c_str())) values[row.key] = v;
  }
  bindingTable = zant::input::bindingTable(&bindingCount);
  for (int i = 0; i < bindingCount; ++i) {
    const std::string key = bindingKey(i);
    if (const char* v = zant::settings::lookup(nullptr, key.c_str())) values[key] = v;
  }
}

// The pointers lead into rows, so they hold only until rows is changed. A selected tab out of
// range gives an empty list.
std::vector<const MenuRow*> LauncherModel::shownRows() const {
  std::vector<const MenuRow*> out;
  if (selectedTab < 0 || selectedTab >= static_cast<int>(pageNames.size())) return out;
  const std::string& page = pageNames[static_cast<size_t>(selectedTab)];
  for (const MenuRow& row : rows)
    if (row.page == page && row.options.size() >= 2) out.push_back(&row);
  return out;
}

bool LauncherModel::controlsTab() const {
  return selectedTab >= 0 && selectedTab < static_cast<int>(pageNames.size()) &&
         pageNames[static_cast<size_t>(selectedTab)] == "Controls";
}

int LauncherModel::currentIndex(const MenuRow& row) const {
  const auto it = values.find(row.key);
  // An empty stored value counts as not set here, unlike in currentBinding, where it means that no
  // key is bound.
  if (it != values.end() && !it->second.empty()) return row.indexOfValue(it->second);
  return static_cast<int>(row.clampedDefault());
}

std::string LauncherModel::valueText(const MenuRow& row) const {
  const int o = currentIndex(row);
  // A negative index comes from a stored value that matches no option, so the key is in the map
  // and at() finds it.
  if (o < 0) return zant::lang::format(translate("Custom ({1})"), {values.at(row.key)});
  if (static_cast<size_t>(o) >= row.options.size()) return {};
  return translate(row.options[static_cast<size_t>(o)].label.c_str());
}

void LauncherModel::stepRow(const MenuRow& row, int e) {
  const int n = static_cast<int>(row.options.size());
  // Leaves early for a row with nothing to change to, so that no save and no notice follow.
  if (e == 0 || n <= 1) return;
  const int next = stepOption(currentIndex(row), n, e);
  applyChanges({{row.key, row.options[static_cast<size_t>(next)].value}}, "");
}

// The shared way for changes to reach the settings. The pairs are applied in order and saved once
// as a batch. If saving fails, the new values stay in memory and the notice names the path that
// could not be written.
void LauncherModel::applyChanges(const std::vector<std::pair<std::string, std::string>>& pairs,
                                 const std::string& message) {
  for (const auto& [key, value] : pairs) {
    values[key] = value;
    zant::settings::set(key.c_str(), value.c_str());
    // The language switches before the notice is built, so "Saved" already appears in the newly
    // chosen language.
    if (key == "launcher.language") zant::lang::setLanguage(value);
  }
  std::string notice;
  if (zant::settings::save())
    notice = message.empty() ? std::string(translate("Saved")) : message;
  else
    notice = zant::lang::format(translate("Could not save {1}"), {zant::settings::path()});
  if (toast) toast(notice);
}

// Covers the selected tab alone: its shown rows, plus the bindings on the controls tab, which are
// held in a table of their own and not in rows. The pairs are copies, so applyChanges may alter
// values freely.
void LauncherModel::restoreDefaults() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const MenuRow* row : shownRows()) pairs.emplace_back(row->key, row->options[row->defaultIndex()].value);
  if (controlsTab())
    for (int i = 0; i < bindingCount; ++i) pairs.emplace_back(bindingKey(i), defaultBinding(i));
  applyChanges(pairs, translate("Defaults restored"));
}

// Unlike valueText, a custom value is returned as it is stored, without the "Custom" wording. An
// unknown key gives an empty string, which displaySummary leaves out.
std::string LauncherModel::valueLabel(const std::string& key) const {
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const MenuRow& r) { return r.key == key; });
  if (row == rows.end()) return {};
  std::string label;
  const auto it = values.find(key);
  if (it != values.end() && !it->second.empty()) {
    const int o = row->indexOfValue(it->second);
    label = o >= 0 ? translate(row->options[static_cast<size_t>(o)].label.c_str()) : it->second;
  } else if (!row->options.empty()) {
    label = translate(row->options[row->clampedDefault()].label.c_str());
  }
  // Cuts a trailing remark to keep the summary short: "Wide (16:9)" becomes "Wide".
  const size_t cut = label.find(" (");
  if (label.size() > 1 && cut != std::string::npos) label.resize(cut);
  return label;
}

std::string LauncherModel::displaySummary() const {
  std::string out;
  for (const char* key : {"display.resolution", "display.aspect", "display.fullscreen"}) {
    const std::string label = valueLabel(key);
    if (label.empty()) continue;
    // The separator is a middle dot in UTF-8, added only between labels so that a missing one
    // leaves no stray dot.
    if (!out.empty()) out += " \xC2\xB7 ";
    out += label;
  }
  return out;
}

// There is no range check: row must be from 0 to bindingCount - 1, after takeSnapshot has set the
// table.
std::string LauncherModel::bindingKey(int row) const {
  return std::string("input.") + bindingTable[row].settingsName;
}

std::string LauncherModel::currentBinding(int row) const {
  const auto it = values.find(bindingKey(row));
  return it != values.end() ? it->second : std::string(bindingTable[row].defaultKeys);
}

// A default from the settings template takes precedence; the table's built-in keys serve when the
// template has none.
std::string LauncherModel::defaultBinding(int row) const {
  std::string v = zant::settings::templateDefault(bindingKey(row).c_str());
  return v.empty() ? std::string(bindingTable[row].defaultKeys) : v;
}

bool LauncherModel::addOffered(int row) const { return !capturing() && !splitKeys(currentBinding(row)).empty(); }

bool LauncherModel::resetOffered(int row) const {
  if (capturing()) return false;
  const auto it = values.find(bindingKey(row));
  // Compares the split lists, not the text, so "Z,X" and "Z, X" are equal and offer no reset. The
  // order of the keys does count.
  return it != values.end() && splitKeys(it->second) != splitKeys(defaultBinding(row));
}

void LauncherModel::resetBinding(int row) {
  applyChanges({{bindingKey(row), defaultBinding(row)}},
               zant::lang::format(translate("{1} reset"), {translate(bindingTable[row].label)}));
}

void LauncherModel::startCapture(int row, bool append, bool startedByMouse, double time) {
  // Setting the row is what makes capturing() true. The time and the mouse flag are kept for the
  // click guard in captureStep.
  captureRow = row;
  captureAppend = append;
  captureFrames = 0;
  captureByMouse = startedByMouse;
  captureStarted = time;
}

CaptureEvent LauncherModel::captureStep(const CaptureInput& in) {
  if (!capturing()) return CaptureEvent::None;
  // The counter rises before the test, so with a delay of 3 the first two calls wait and the third
  // is the first to look at input. The press that started the capture is thus not taken at once.
  if (++captureFrames < kCaptureDelayFrames) return CaptureEvent::Waiting;
  // Tested before the pressed code, so a cancel key ends the capture instead of being bound.
  if (in.cancel) {
    captureRow = -1;
    return CaptureEvent::Cancelled;
  }
  const int code = in.pressed;
  if (code == 0) return CaptureEvent::Waiting;
  // For a capture started by mouse at 10.0 s, left button presses before 10.35 s are taken as the
  // starting click. Other codes pass, and a capture started by key has no such guard.
  if (code == zant::input::kMouseLeft && captureByMouse && in.time - captureStarted < kCaptureClickGuard)
    return CaptureEvent::Waiting;
  const std::string name = zant::input::keyNameOf(code);
  std::vector<std::string> list;
  if (captureAppend) list = splitKeys(currentBinding(captureRow));
  // A key already in the list is not added twice, yet the capture still ends as Bound and the
  // settings are saved.
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  const std::string message = std::string(translate(bindingTable[captureRow].label)) + ": " + keyChipLabel(name);
  // The row is copied and the capture ended before applyChanges, so the toast callback already
  // sees capturing() as false.
  const int row = captureRow;
  captureRow = -1;
  applyChanges({{bindingKey(row), joinKeys(list)}}, message);
  capturedCode = code;
  // Tells the page to keep clicks held off until the bound mouse button is let go; the page clears
  // the flag.
  if (code >= zant::input::kMouseButtonBase) mouseHeld = true;
  return CaptureEvent::Bound;
}

std::optional<AutoKey> autoKeyNamed(const std::string& name) {
  static constexpr std::pair<const char*, AutoKey> kNames[] = {
      {"Up", AutoKey::Up},       {"Down", AutoKey::Down},   {"Left", AutoKey::Left}, {"Right", AutoKey::Right},
      {"Space", AutoKey::Space}, {"Enter", AutoKey::Enter}, {"Esc", AutoKey::Escape}, {"Tab", AutoKey::Tab},
      {"L1", AutoKey::L1},       {"R1", AutoKey::R1},
  };
  for (const auto& [text, key] : kNames)
    if (name == text) return key;
  return std::nullopt;
}

// Presses a key on frames divisible by 12 and releases it on the next, beginning after frame 40:
// press at 48, release at 49, the next key at 60 and 61. nextKey moves on at the release, so both
// events name the same key.
std::optional<AutoKeyEvent> Automation::injection(int frameCount) {
  if (nextKey >= injectedKeys.size() || frameCount <= 40) return std::nullopt;
  if (frameCount % 12 == 0) return AutoKeyEvent{injectedKeys[nextKey], true};
  if (frameCount % 12 == 1) return AutoKeyEvent{injectedKeys[nextKey++], false};
  return std::nullopt;
}

FrameEnd Automation::finishFrame(int result, int frameCount, bool updateJobRuns) const {
  FrameEnd end;
  end.result = result;
  // The wait grows with the key list so the keys have been played first. Two keys give 104: the
  // screenshot is due on frame 104 and the automatic result from frame 114.
  const int b = 80 + 12 * static_cast<int>(injectedKeys.size());
  if (!grabName.empty() && frameCount == b) end.screenshot = grabName + "_0.png";
  // The test is >= and not ==, so a running update job merely delays the end to the first frame
  // after it. The automatic result then replaces whatever the page had decided.
  if (frameCount >= b + 10 && !updateJobRuns) {
    if (autoPlay)
      end.result = 0;
    else if (autoQuit)
      end.result = 1;
  }
  return end;
}

Automation readAutomation(int tabCount, bool hasCredits, bool hasAchievements) {
  Automation a;
  if (const char* grab = gameEnv("LAUNCHER_GRAB")) a.grabName = grab;
  if (const char* mode = gameEnv("LAUNCHER_AUTO")) {
    a.autoQuit = std::strcmp(mode, "quit") == 0;
    a.autoPlay = std::strcmp(mode, "play") == 0;
    a.autoUpdate = std::strcmp(mode, "update") == 0;
  }
  if (const char* open = gameEnv("LAUNCHER_OPEN")) {
    if (startsWith(open, "settings"))
      a.openAtStart = Sheet::Settings;
    else if (startsWith(open, "update"))
      a.openAtStart = Sheet::Update;
    else if (startsWith(open, "credits"))
      a.openAtStart = hasCredits ? Sheet::Credits : Sheet::None;
    const char* colon = std::strchr(open, ':');
    // atoi gives 0 for text that is no number, so "settings:x" selects the first tab. The clamps
    // below bring large and negative numbers into range.
    const int number = colon ? std::atoi(colon + 1) : 0;
    if (colon && tabCount > 0) a.tabAtStart = std::clamp(number, 0, tabCount - 1);
    if (startsWith(open, "achievements") && hasAchievements) {
      a.openAtStart = Sheet::Achievements;
      if (colon) a.filterAtStart = std::clamp(number, 0, 2);
    }
  }
  if (const char* keys = gameEnv("LAUNCHER_KEYS"))
    for (const std::string& name : splitKeys(keys))
      if (const auto key = autoKeyNamed(name)) a.injectedKeys.push_back(*key);
  return a;
}

// For a height of 720 Play stands at 259.2 and Settings at 343.2; Quit is at 467.2 with
// achievements between them and at 405.2 without.
MenuLayout menuLayout(float windowHeight, bool hasAchievements) {
  MenuLayout m;
  m.play = 0.36f * windowHeight;
  m.settings = m.play + 84.0f;
  float y = m.settings;
  if (hasAchievements) m.achievements = y += 62.0f;
  m.quit = y + 62.0f;
  return m;
}

// While the navigation cursor shows, the confirm key belongs to the focused item, so it must not
// start the game as well.
bool playByKey(const PlayKeyState& s) {
  return !s.navVisible && !s.sheetOpen && !s.updateJobRuns && !s.capturing && !s.busy && s.confirmPressed;
}

bool sheetCloseAsked(Sheet sheet, bool closeClicked, bool cancelPressed, bool busy, bool capturing) {
  if (sheet == Sheet::None) return false;
  // The close button counts even while clicks are held off or a key is captured; sheetMayClose
  // still refuses during a capture, except for the achievements sheet.
  if (closeClicked) return true;
  return cancelPressed && !busy && (sheet == Sheet::Achievements || !capturing);
}

bool sheetMayClose(Sheet sheet, bool updateJobRuns, bool capturing) {
  return sheet != Sheet::None && !updateJobRuns && (sheet == Sheet::Achievements || !capturing);
}

std::vector<Link> linksShown(const char* projectLink, const char* donationLink) {
  std::vector<Link> out;
  if (donationLink && *donationLink) out.push_back(Link::Donation);
  if (projectLink && *projectLink) out.push_back(Link::Project);
  return out;
}

std::vector<NoteLine> parseReleaseNotes(const std::string& text) {
  std::vector<NoteLine> lines;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = trimWhitespace(text.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    NoteLine out;
    // The line is trimmed already, so a lone "-" has lost its space and stays plain text.
    if (line.size() >= 2 && (line.compare(0, 2, "- ") == 0 || line.compare(0, 2, "* ") == 0)) {
      out.bullet = true;
      line.erase(0, 2);
    } else if (line[0] == '#') {
      // A line of nothing but "#" finds no other character, and erasing up to npos then leaves an
      // empty heading.
      line.erase(0, line.find_first_not_of("# "));
      out.heading = true;
    } else if (line.size() > 4 && line.compare(0, 2, "**") == 0) {
      // A line counts as a heading only when the bold text fills it. "**Fixes**" has 9 characters
      // and its closing mark at 7, so 7 + 2 matches; "**Fixes** more" does not.
      const size_t close = line.find("**", 2);
      out.heading = close != std::string::npos && close + 2 == line.size();
    }
    for (size_t i = 0; i < line.size();) {
      if (line[i] == '[') {
        // A link needs "](" and a ")" after it; without both, the bracket is copied as ordinary
        // text. "[notes](page)" leaves "notes", with marks inside the link text dropped by the
        // inner loop.
        const size_t mid = line.find("](", i + 1);
        const size_t close = mid == std::string::npos ? std::string::npos : line.find(')', mid + 2);
        if (close != std::string::npos) {
          const std::string inner = line.substr(i + 1, mid - i - 1);
          for (size_t k = 0; k < inner.size(); ++k) {
            if (inner[k] == '`') continue;
            if (inner[k] == '*' && k + 1 < inner.size() && inner[k + 1] == '*') {
              ++k;
              continue;
            }
            out.text.push_back(inner[k]);
          }
          i = close + 1;
          continue;
        }
      }
      if (line[i] == '`') {
        ++i;
        continue;
      }
      // Only a pair of asterisks is dropped; a single one is kept as text.
      if (line[i] == '*' && i + 1 < line.size() && line[i + 1] == '*') {
        i += 2;
        continue;
      }
      out.text.push_back(line[i]);
      ++i;
    }
    lines.push_back(out);
    if (end == text.size()) break;
  }
  return lines;
}

}  // namespace zant::launcher

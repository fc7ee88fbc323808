// The menu's model: rows and entries, their registration, the merge of the
// runtime's rows with the game module's and the placement by `after`, the
// page order and the mapping of a setting's text onto a row's options.

#include <algorithm>
#include <cstring>

#include "platform/c_number.h"
#include "runtime/settings.h"
#include "shell/menu.h"
#include "shell/menu_rows.h"

MenuRow::MenuRow(MenuRow&& other) noexcept { *this = std::move(other); }

MenuRow& MenuRow::operator=(MenuRow&& other) noexcept {
  if (this == &other) return *this;
  page = std::move(other.page);
  key = std::move(other.key);
  envName = std::move(other.envName);
  label = std::move(other.label);
  description = std::move(other.description);
  after = std::move(other.after);
  options = std::move(other.options);
  defaultOption = other.defaultOption;
  onChange = std::move(other.onChange);
  currentValue = std::move(other.currentValue);
  other.page.clear();
  other.key.clear();
  other.envName.clear();
  other.label.clear();
  other.description.clear();
  other.after.clear();
  other.options.clear();
  other.defaultOption = 0;
  other.onChange = nullptr;
  other.currentValue = nullptr;
  return *this;
}

namespace {

// The whole text reads as one number (at least one character, nothing after).
bool wholeNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  double v = 0.0;
  const char* end = zant::readCNumber(text.c_str(), v);
  if (!end || end == text.c_str() || *end != '\0') return false;
  value = v;
  return true;
}

}  // namespace

int32_t MenuRow::indexOfValue(const std::string& value) const {
  const std::string wanted = lowercaseAscii(trimWhitespace(value));
  for (size_t i = 0; i < options.size(); ++i)
    if (lowercaseAscii(options[i].value) == wanted) return int32_t(i);

  double number = 0.0;
  if (wholeNumber(wanted, number)) {
    for (size_t i = 0; i < options.size(); ++i) {
      double own = 0.0;
      if (wholeNumber(options[i].value, own) && own == number) return int32_t(i);
    }
  }

  if (options.size() == 2) {
    const std::string a = lowercaseAscii(options[0].value), b = lowercaseAscii(options[1].value);
    int32_t on = -1, off = -1;
    if (a == "on" && b == "off") on = 0, off = 1;
    else if (a == "off" && b == "on") on = 1, off = 0;
    if (on >= 0) {
      if (wanted == "yes" || wanted == "true") return on;
      return menu_rows::leadingNumber(wanted) == 0.0 ? off : on;
    }
  }
  return -1;
}

uint64_t MenuRow::clampedDefault() const {
  if (options.empty()) return 0;
  return std::min<uint64_t>(defaultOption, options.size() - 1);
}

uint64_t MenuRow::defaultIndex() const {
  const std::string value = zant::settings::templateDefault(key.c_str());
  if (!value.empty()) {
    const int32_t index = indexOfValue(value);
    if (index != -1) return uint64_t(index);
  }
  return clampedDefault();
}

void MenuEntry::setFromValue(const char* value) {
  customValue.clear();
  if (value && *value) {
    currentIndex = indexOfValue(value);
    if (currentIndex == -1) customValue = value;
  } else {
    currentIndex = int32_t(clampedDefault());
  }
  appliedIndex = currentIndex;
}

Menu& Menu::instance() {
  static Menu menu;
  return menu;
}

std::vector<std::string> Menu::pageNames() const {
  std::vector<std::string> names;
  for (const MenuEntry& e : entries)
    if (std::find(names.begin(), names.end(), e.page) == names.end()) names.push_back(e.page);
  return names;
}

std::vector<MenuEntry*> Menu::rowsOfPage(const std::string& name) {
  std::vector<MenuEntry*> rows;
  for (MenuEntry& e : entries)
    if (e.page == name) rows.push_back(&e);
  return rows;
}

MenuView& Menu::view() {
  overlayPresent = true;
  return shown;
}

namespace {

// Index of the first entry with the key, or entries.size().
size_t findKey(const std::vector<MenuEntry>& entries, const std::string& key) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].key == key) return i;
  return entries.size();
}

// Each entry whose `after` names another entry's key goes right after it;
// a move clears the moved entry's `after`, so the walk ends. An entry that
// names itself, or a key no entry has, stays where it is.
void placeByAfter(std::vector<MenuEntry>& entries) {
  size_t i = 0;
  while (i < entries.size()) {
    const std::string& anchor = entries[i].after;
    if (!anchor.empty()) {
      const size_t j = findKey(entries, anchor);
      if (j < entries.size() && j != i && i != j + 1) {
        MenuEntry moved = std::move(entries[i]);
        entries.erase(entries.begin() + std::ptrdiff_t(i));
        moved.after.clear();
        const size_t at = j < i ? j + 1 : j;
        entries.insert(entries.begin() + std::ptrdiff_t(at), std::move(moved));
        i = 0;
        continue;
      }
    }
    ++i;
  }
}

// The list's rows as entries; a row registered earlier under the same key
// is taken out of `registered` and stands in the runtime row's place.
std::vector<MenuEntry> mergeList(std::vector<MenuRow>& list, std::vector<MenuEntry>& registered) {
  std::vector<MenuEntry> out;
  out.reserve(list.size());
  for (MenuRow& row : list) {
    const size_t at = findKey(registered, row.key);
    if (at < registered.size()) {
      out.push_back(std::move(registered[at]));
      registered.erase(registered.begin() + std::ptrdiff_t(at));
    } else {
      out.emplace_back(std::move(row));
    }
  }
  return out;
}

}  // namespace

void addRuntimeRows(Menu& menu) {
  if (menu.runtimeRowsAdded) return;
  menu.runtimeRowsAdded = true;
  menu_rows::RuntimeRows rows = menu_rows::buildRuntimeRows();
  std::vector<MenuEntry> registered = std::move(menu.entries);
  std::vector<MenuEntry> mainEntries = mergeList(rows.main, registered);
  std::vector<MenuEntry> systemEntries = mergeList(rows.system, registered);
  std::vector<MenuEntry> merged;
  merged.reserve(mainEntries.size() + registered.size() + systemEntries.size());
  for (auto* part : {&mainEntries, &registered, &systemEntries})
    for (MenuEntry& e : *part) merged.push_back(std::move(e));
  placeByAfter(merged);
  menu.entries = std::move(merged);
}

namespace zant::settings {

void registerRow(MenuRow row) {
  if (row.key.empty() || row.options.empty()) return;
  std::vector<MenuEntry>& entries = Menu::instance().entries;
  const size_t at = findKey(entries, row.key);
  if (at < entries.size()) static_cast<MenuRow&>(entries[at]) = std::move(row);
  else entries.emplace_back(std::move(row));
}

std::vector<MenuRow> allRows() {
  Menu& menu = Menu::instance();
  addRuntimeRows(menu);
  std::vector<MenuRow> rows;
  rows.reserve(menu.entries.size());
  for (const MenuEntry& e : menu.entries) rows.push_back(static_cast<const MenuRow&>(e));
  return rows;
}

}  // namespace zant::settings

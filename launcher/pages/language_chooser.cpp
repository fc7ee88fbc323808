#include "launcher/pages/language_chooser.h"

#include "launcher/driver.h"
#include "runtime/settings.h"
#include "shell/lang.h"

namespace zant::launcher {

namespace {

// Any of these set keeps the sheet away, so that automated runs are not held
// by it (SKORVANHEL2_LAUNCHER_OPEN=language asks for it instead).
const char* const kAutomation[] = {"SETUP_AUTO",    "SETUP_GRAB",    "SETUP_ADD",     "LAUNCHER_AUTO",
                                   "LAUNCHER_GRAB", "LAUNCHER_KEYS", "LAUNCHER_OPEN", "WINDOW_HIDDEN"};

}  // namespace

void LanguageChooser::prepare() {
  std::vector<Language> found;
  for (auto& [tag, name] : zant::lang::listLanguages()) found.push_back({tag, name});
  if (found.empty()) {
    shown = false;
    languages.clear();
    return;
  }
  prepareFrom(found, zant::lang::currentLanguage(), zant::lang::languageConfigured());
}

void LanguageChooser::prepareFrom(const std::vector<Language>& found, const std::string& current, bool configured) {
  shown = false;
  languages.clear();
  if (found.empty()) return;
  const char* open = gameEnv("LAUNCHER_OPEN");
  bool show = open && std::string(open) == "language";
  if (!show && !configured) {
    show = true;
    for (const char* name : kAutomation)
      if (gameEnv(name)) show = false;
  }
  if (!show) return;
  languages.push_back({"en", "English"});
  languages.insert(languages.end(), found.begin(), found.end());
  selected = 0;
  for (size_t i = 0; i < languages.size(); ++i)
    if (languages[i].tag == current) selected = static_cast<int>(i);
  shown = true;
  focusPending = true;
  appearedAt = -1.0;
}

void LanguageChooser::beginRows(bool autoConfirm) {
  confirm_ = autoConfirm;
  pick_ = selected;
}

void LanguageChooser::row(int index, const RowInput& input, bool busy) {
  if (busy) return;
  if (input.clicked) {
    pick_ = index;
    return;
  }
  if (input.navFocused) pick_ = index;
  if (input.navActivated) confirm_ = true;
}

void LanguageChooser::endRows() {
  focusPending = false;
  if (pick_ == selected || pick_ < 0 || pick_ >= static_cast<int>(languages.size())) return;
  selected = pick_;
  zant::lang::setLanguage(languages[static_cast<size_t>(selected)].tag);
}

bool LanguageChooser::confirmIf(bool continueClicked, bool navVisible, bool busy, bool confirmKey) {
  if (!continueClicked && !confirm_ && (navVisible || busy || !confirmKey)) return false;
  chosenTag = languages.at(static_cast<size_t>(selected)).tag;
  zant::lang::setLanguage(chosenTag);
  zant::settings::set("launcher.language", chosenTag.c_str());
  zant::settings::save();  // a failed save keeps the language for this run
  shown = false;
  return true;
}

}  // namespace zant::launcher

#pragma once
// The first-start language sheet: whether it is shown and which languages it
// lists. The application loop owns one in its context and prepares it once;
// the pages draw it in place of their own contents while it is shown.

#include <string>
#include <vector>

namespace zant::launcher {

struct LanguageChooser {
  struct Language {
    std::string tag, name;  // the tag and the language's own name
    bool operator==(const Language&) const = default;
  };

  // Decides from the translations found, the language in use and whether a
  // language is configured (the localisation's answers) and from the
  // automation variables whether the sheet is shown, and fills the list.
  void prepareFrom(const std::vector<Language>& found, const std::string& current, bool configured);

  bool shown = false;
  std::vector<Language> languages;  // "en" / "English" first, then those found
  int selected = 0;
  std::string chosenTag;
  bool focusPending = true;
  double appearedAt = -1.0;
};

}  // namespace zant::launcher

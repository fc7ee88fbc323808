#pragma once
// The first-start language sheet: whether it is shown and which languages it
// lists. The application loop owns one in its context and prepares it once;
// the pages draw it in place of their own contents while it is shown.

#include <string>
#include <vector>

namespace zant::launcher {

namespace look {
struct Kit;
}

struct LanguageChooser {
  struct Language {
    std::string tag, name;  // the tag and the language's own name
    bool operator==(const Language&) const = default;
  };

  // Decides whether the sheet is shown and fills the list, from what the
  // localisation finds. Called once after the window has opened.
  void prepare();
  // Decides from the translations found, the language in use and whether a
  // language is configured (the localisation's answers) and from the
  // automation variables whether the sheet is shown, and fills the list.
  void prepareFrom(const std::vector<Language>& found, const std::string& current, bool configured);

  // One row's input in a frame of the sheet.
  struct RowInput {
    bool clicked = false;         // a left click on the row
    bool navFocused = false;      // it has the focus while the navigation cursor shows
    bool navActivated = false;    // activated by keyboard or gamepad navigation
  };
  // Draws the sheet over the calling page; true on the frame the choice is
  // confirmed (the Kit's clicks are then held off for six frames).
  bool frame(look::Kit& kit, bool autoConfirm);

  // A frame of the sheet, without its drawing: beginRows, a row call per
  // entry, endRows (which switches the whole launcher to a newly picked
  // language at once), then confirmIf with the footer's input; true when the
  // choice was confirmed, saved as launcher.language and the sheet closed.
  void beginRows(bool autoConfirm);
  void row(int index, const RowInput& input, bool busy);
  void endRows();
  bool confirmIf(bool continueClicked, bool navVisible, bool busy, bool confirmKey);

  bool shown = false;
  std::vector<Language> languages;  // "en" / "English" first, then those found
  int selected = 0;
  std::string chosenTag;
  bool focusPending = true;
  double appearedAt = -1.0;

 private:
  int pick_ = 0;
  bool confirm_ = false;
};

}  // namespace zant::launcher

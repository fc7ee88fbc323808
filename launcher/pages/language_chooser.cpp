/*
 * Shows a sheet of languages, applies a highlighted one at once and stores it only when confirmed.
 * prepareFrom decides whether to show the sheet and fills the list; frame draws it and returns
 * true in the call that confirms. Within frame, beginRows, row and endRows run in that order,
 * gathering input in pick_ and confirm_, and confirmIf then acts on it. The selection changes only
 * in endRows, so all rows of one frame are drawn against the same one.
 */
#include "launcher/pages/language_chooser.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "launcher/driver.h"
#include "launcher/window/kit.h"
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
  // Without translations only English would be left, so there is nothing to choose and the sheet
  // stays hidden.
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
  // An explicit request wins over both a configured language and the automation variables. Since
  // LAUNCHER_OPEN is itself one of those, any other value of it keeps the sheet away.
  bool show = open && std::string(open) == "language";
  if (!show && !configured) {
    show = true;
    for (const char* name : kAutomation)
      if (gameEnv(name)) show = false;
  }
  if (!show) return;
  // English is put in front of the languages found, so "de" and "fr" become indices 1 and 2. If
  // the current language is not in the list, the selection stays on English.
  languages.push_back({"en", "English"});
  languages.insert(languages.end(), found.begin(), found.end());
  selected = 0;
  for (size_t i = 0; i < languages.size(); ++i)
    if (languages[i].tag == current) selected = static_cast<int>(i);
  shown = true;
  focusPending = true;
  // A negative time means not yet drawn; the first frame replaces it with the kit's time, which
  // starts the 0.3-second appearance.
  appearedAt = -1.0;
}

bool LanguageChooser::frame(look::Kit& kit, bool autoConfirm) {
  using look::Palette;
  const float s = kit.scale;
  if (appearedAt < 0) appearedAt = kit.time;
  const float appear = look::easeOut(static_cast<float>((kit.time - appearedAt) / 0.3));
  ImVec2 pos, size;
  kit.panel(zant::lang::translate("Language"),
            zant::lang::translate("Choose the launcher's language. You can change it later in Settings."), appear, false,
            &pos, &size);
  beginRows(autoConfirm);
  const bool busy = kit.busy > 0;
  const bool navVisible = look::navCursorVisible();
  ImGui::SetCursorScreenPos(pos);
  // The list leaves 64 units at the bottom for the dividing line and the Continue button, so they
  // stay put while it scrolls.
  ImGui::BeginChild("##languages", ImVec2(size.x, size.y - 64 * s), false,
                    ImGuiWindowFlags_NavFlattened | ImGuiWindowFlags_NoBackground);
  ImDrawList* list = ImGui::GetWindowDrawList();
  for (size_t i = 0; i < languages.size(); ++i) {
    const int index = static_cast<int>(i);
    const bool isSelected = index == selected;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const ImVec2 rowSize(ImGui::GetContentRegionAvail().x - 4 * s, 54 * s);
    ImGui::PushID(index);
    if (focusPending && isSelected && navVisible) ImGui::SetKeyboardFocusHere();
    RowInput input;
    const bool clicked = look::hitArea("##language", rowSize);
    if (isSelected) ImGui::SetItemDefaultFocus();
    const bool hot = look::itemHot();
    // hitArea reports mouse and key or pad activation alike. A mouse button released in this frame
    // marks a click; otherwise it counts as a navigation activation, which also confirms.
    input.clicked = clicked && ImGui::IsMouseReleased(ImGuiMouseButton_Left);
    input.navFocused = ImGui::IsItemFocused() && navVisible;
    input.navActivated = clicked && !input.clicked;
    row(index, input, busy);
    // The row's item id keys its fade value, so it must be read before another item is submitted.
    float& t = kit.animValue(ImGui::GetItemID());
    kit.approach(t, hot || isSelected ? 1.0f : 0.0f, 14.0f);
    ImGui::PopID();
    const ImVec2 bottom(top.x + rowSize.x, top.y + rowSize.y);
    list->AddRectFilled(top, bottom, look::whiteAt(isSelected ? 22 : static_cast<int>(6 + 10 * t)), 12 * s);
    const ImVec2 mark(top.x + 26 * s, top.y + rowSize.y / 2);
    if (isSelected) {
      list->AddRect(top, bottom, look::fade(kit.accent2, 0.9f), 12 * s, 0, 1.5f * s);
      kit.dot(list, mark, kit.accent2);
    } else {
      kit.ring(list, mark, Palette::faint);
    }
    const ImVec2 name = kit.textSize(kit.fonts[look::kMedium], 17, languages[i].name.c_str());
    kit.drawText(list, kit.fonts[look::kMedium], 17, ImVec2(top.x + 48 * s, top.y + (rowSize.y - name.y) / 2),
                 isSelected ? Palette::text : look::fade(Palette::text, 0.72f), languages[i].name.c_str());
    ImGui::Dummy(ImVec2(0, 4 * s));
  }
  ImGui::EndChild();
  endRows();
  ImDrawList* own = ImGui::GetWindowDrawList();
  const float bottom = pos.y + size.y;
  own->AddLine(ImVec2(pos.x, bottom - 60 * s), ImVec2(pos.x + size.x, bottom - 60 * s), look::whiteAt(20), 1.0f);
  const char* label = zant::lang::translate("Continue");
  const float width = std::max(kit.buttonWidth(label, 0), 136 * s);
  ImGui::SetCursorScreenPos(ImVec2(pos.x + size.x - width, bottom - 44 * s));
  // The button takes its width in design units, hence the division by the scale.
  const bool pressed = kit.button(label, width / s, look::kPrimary, true);
  if (!confirmIf(pressed, navVisible, busy, look::confirmPressed())) return false;
  // While this count is above zero, rows ignore input and the confirm key does nothing.
  kit.busy = 6;
  return true;
}

void LanguageChooser::beginRows(bool autoConfirm) {
  confirm_ = autoConfirm;
  // Starting from the current selection means that a frame without input changes nothing.
  pick_ = selected;
}

void LanguageChooser::row(int index, const RowInput& input, bool busy) {
  if (busy) return;
  // A click only selects, and returning here keeps it from confirming; activating a focused row
  // selects and confirms.
  if (input.clicked) {
    pick_ = index;
    return;
  }
  if (input.navFocused) pick_ = index;
  if (input.navActivated) confirm_ = true;
}

void LanguageChooser::endRows() {
  focusPending = false;
  // Only a real change sets the language, so the sheet's texts follow the highlight without a call
  // in every frame.
  if (pick_ == selected || pick_ < 0 || pick_ >= static_cast<int>(languages.size())) return;
  selected = pick_;
  zant::lang::setLanguage(languages[static_cast<size_t>(selected)].tag);
}

bool LanguageChooser::confirmIf(bool continueClicked, bool navVisible, bool busy, bool confirmKey) {
  // The button, an activated row or autoConfirm confirm in any case. The bare confirm key counts
  // only when no navigation cursor is visible and the kit is not busy; with a cursor, the key acts
  // on the focused item.
  if (!continueClicked && !confirm_ && (navVisible || busy || !confirmKey)) return false;
  chosenTag = languages.at(static_cast<size_t>(selected)).tag;
  zant::lang::setLanguage(chosenTag);
  zant::settings::set("launcher.language", chosenTag.c_str());
  zant::settings::save();  // a failed save keeps the language for this run
  shown = false;
  return true;
}

}  // namespace zant::launcher

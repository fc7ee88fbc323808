#pragma once

// The card that announces an unlocked achievement, drawn over the game in the
// overlay's frame. The pop-ups' queue and clock belong to the achievements;
// until they land they are reached through a bound source (tests bind a
// scripted one), and with none bound no pop-up is ever pending.

#include <cstdint>
#include <string>

#include <imgui.h>

namespace zant::achievements {

// One frame of a pop-up: slide 0 is hidden, 1 fully in place.
struct AchievementPopup {
  std::string title;
  std::string description;
  int32_t points = 0;
  bool casual = false;  // unlocked as casual
  float slide = 0.0f;
};

// Where the pop-ups come from: the achievements bind theirs when they start.
class PopupSource {
 public:
  virtual ~PopupSource() = default;
  virtual bool popupPending() = 0;
  virtual bool currentPopup(AchievementPopup& popup) = 0;
};

// Binds the source (null unbinds); the caller keeps it alive while bound.
void bindPopupSource(PopupSource* source);

// Through the bound source; false with none.
bool popupPending();
bool currentPopup(AchievementPopup& popup);

// This frame's card: advances the pop-ups' clock through `currentPopup` and
// draws what it gives on the foreground draw list.
void drawPopups();

// One card on a display of the given size at the overlay scale s.
void drawPopupCard(ImDrawList* drawList, const ImFont* font, ImVec2 display, float s, const AchievementPopup& popup);

}  // namespace zant::achievements

/*
 * Draws one card at the top right of the display that slides in and out with the pop-up's `slide`
 * value. `drawPopups` fetches the current pop-up through the bound source, works out font and
 * scale, and hands both to `drawPopupCard`, which keeps no state between frames. The card first
 * fits and measures its texts, since its height follows from them, and then paints from back to
 * front: shadow, body, icon, text. With no source bound, nothing is drawn.
 */
#include "shell/achievement_popups.h"

#include <algorithm>
#include <cfloat>
#include <numbers>

#include "shell/lang.h"
#include "shell/overlay_look.h"
#include "shell/overlay_text.h"
#include "shell/ui_font.h"

namespace zant::achievements {
namespace {

using zant::overlay::colour;
namespace card = zant::overlay::card;

PopupSource* g_source = nullptr;  // main thread

// The card's measures, in units of s.
constexpr float kWidth = 392.0f;
constexpr float kMargin = 14.0f;
constexpr float kIcon = 64.0f;
constexpr float kColumn = kWidth - 3.0f * kMargin - kIcon;  // 286
constexpr float kEdge = 26.0f;                              // from the display's right and top
constexpr float kTop = 34.0f;
constexpr float kHidden = 10.0f;  // beyond the right edge at slide 0
constexpr float kLabelSize = 11.5f;
constexpr float kLabelSpacing = 1.1f;
constexpr float kTitleSize = 18.0f;
constexpr float kDescriptionSize = 14.0f;

}  // namespace

void bindPopupSource(PopupSource* source) { g_source = source; }

bool popupPending() { return g_source && g_source->popupPending(); }

bool currentPopup(AchievementPopup& popup) { return g_source && g_source->currentPopup(popup); }

void drawPopups() {
  AchievementPopup popup;
  // The source is asked before the display size is checked, so the pop-ups' clock moves on even
  // while the display is too small for a card.
  if (!currentPopup(popup)) return;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  if (display.x < zant::overlay::kSmallestDisplay || display.y < zant::overlay::kSmallestDisplay) return;
  const ImFont* font = zant::overlay::overlayFont();
  zant::overlay::checkMenuFont(font);
  drawPopupCard(ImGui::GetForegroundDrawList(), font, display, zant::overlay::overlayScale(display.y), popup);
}

void drawPopupCard(ImDrawList* dl, const ImFont* font, ImVec2 display, float s, const AchievementPopup& popup) {
  const float t = std::clamp(popup.slide, 0.0f, 1.0f);
  // Opacity runs ahead of the slide: at slide 0.5 it is 0.7, and from about 0.71 on the card is at
  // full strength.
  const float u = std::clamp(1.4f * t, 0.0f, 1.0f);
  const zant::overlay::Rgba accent = popup.casual ? card::casualAccent : card::accent;
  const std::string header =
      zant::lang::translate(popup.casual ? "ACHIEVEMENT UNLOCKED, CASUAL" : "ACHIEVEMENT UNLOCKED");

  const float column = kColumn * s;
  const float titleSize = kTitleSize * s;
  const float descriptionSize = kDescriptionSize * s;
  // Both texts are cut to two lines before they are measured, which bounds the card's height.
  const std::string title = zant::overlay::fitTextLines(font, titleSize, popup.title, column, 2);
  const std::string description = zant::overlay::fitTextLines(font, descriptionSize, popup.description, column, 2);
  const float titleHeight = font->CalcTextSizeA(titleSize, FLT_MAX, column, title.c_str()).y;
  const float descriptionHeight =
      description.empty() ? 0.0f : font->CalcTextSizeA(descriptionSize, FLT_MAX, column, description.c_str()).y;

  // The 4 + 15 units are the label row; they match the offset of 19 at which the title is drawn,
  // so the two must change together.
  float block = 4.0f * s + 15.0f * s + titleHeight;
  if (!description.empty()) block += 3.0f * s + descriptionHeight;
  // The icon sets the least height. At s = 1, one line each of title and description makes a block
  // of 19 + 18 + 3 + 14 = 54, so the card is 64 + 28 = 92 high; two lines each make 86 and a
  // height of 114.
  const float height = std::max(block, kIcon * s) + 2.0f * kMargin * s;
  const float width = kWidth * s;
  // At slide 1 the second term is 0; at slide 0 it moves the card wholly out of view. On a display
  // 1920 wide with s = 1, left goes from 1930 to 1502.
  const float left = (display.x - kEdge * s - width) + (kEdge * s + width + kHidden * s) * (1.0f - t);
  const float top = kTop * s;
  const ImVec2 a(left, top);
  const ImVec2 b(left + width, top + height);
  const float radius = kMargin * s;

  // Three rectangles, the largest first, overlap towards the card, so the shadow grows denser near
  // its edge. It sits 3 units lower than the card.
  for (const float g : {6.0f, 4.0f, 2.0f}) {
    const float grow = g * s;
    dl->AddRectFilled(ImVec2(a.x - grow, a.y + 3.0f * s - grow), ImVec2(b.x + grow, b.y + 3.0f * s + grow),
                      colour(card::shadow, u), radius + grow);
  }
  dl->AddRectFilled(a, b, colour(card::fill, std::min(0.94f * u, 1.0f)), radius);
  dl->AddRect(a, b, colour(card::outline, u), radius, 0, std::max(s, 1.0f));
  dl->AddRectFilled(ImVec2(left, top + kMargin * s), ImVec2(left + 3.0f * s, b.y - kMargin * s), colour(accent, u),
                    2.0f * s);

  const float icon = kIcon * s;
  const ImVec2 iconA(left + 16.0f * s, top + (height - icon) / 2.0f);
  const ImVec2 iconB(iconA.x + icon, iconA.y + icon);
  dl->AddRectFilled(iconA, iconB, colour(card::iconFill, u), 9.0f * s);
  dl->AddRect(iconA, iconB, colour(card::iconOutline, u), 9.0f * s, 0, 1.0f);

  // The trophy.
  const ImU32 ink = colour(accent, u);
  // The trophy's measures are fractions of this length, so it scales with the icon.
  const float L = 0.55f * icon;
  const float cx = (iconA.x + iconB.x) / 2.0f;
  const float cy = (iconA.y + iconB.y) / 2.0f;
  constexpr float pi = std::numbers::pi_v<float>;
  // With y pointing down, the angles 0 to pi give the lower half of the circle, the bowl of the
  // cup. The two arcs after it are the handles.
  dl->PathArcTo(ImVec2(cx, cy - 0.45f * L), 0.3f * L, 0.0f, pi, 16);
  dl->PathFillConvex(ink);
  dl->PathArcTo(ImVec2(cx - 0.3f * L, cy - 0.34f * L), 0.12f * L, pi / 2.0f, 3.0f * pi / 2.0f, 8);
  dl->PathStroke(ink, 0, 0.07f * L);
  dl->PathArcTo(ImVec2(cx + 0.3f * L, cy - 0.34f * L), 0.12f * L, -pi / 2.0f, pi / 2.0f, 8);
  dl->PathStroke(ink, 0, 0.07f * L);
  // The stem starts one pixel above the lowest point of the bowl, so no gap shows between them.
  dl->AddRectFilled(ImVec2(cx - 0.05f * L, cy - 0.15f * L - 1.0f), ImVec2(cx + 0.05f * L, cy + 0.27f * L), ink);
  dl->AddRectFilled(ImVec2(cx - 0.24f * L, cy + 0.27f * L), ImVec2(cx + 0.24f * L, cy + 0.45f * L), ink, 0.05f * L);

  // The text column.
  const float x0 = iconB.x + kMargin * s;
  const float x1 = b.x - kMargin * s;
  const float y0 = top + (height - block) / 2.0f;
  const float labelSize = kLabelSize * s;
  const float labelSpacing = kLabelSpacing * s;
  float reserve = 0.0f;
  if (popup.points > 0) {
    const std::string points = zant::lang::format(
        zant::lang::translatePlural(static_cast<unsigned long>(popup.points), "{1} POINT", "{1} POINTS"),
        {std::to_string(popup.points)});
    const float w = zant::overlay::spacedTextWidth(font, labelSize, points, labelSpacing);
    zant::overlay::drawSpacedText(dl, font, labelSize, ImVec2(x1 - w, y0 + 1.5f * s), colour(card::quiet, u),
                                  points, labelSpacing);
    if (w > 0.0f) reserve = w + 10.0f * s;
  }
  const float room = x1 - x0 - reserve;
  const float w = zant::overlay::spacedTextWidth(font, labelSize, header, labelSpacing);
  // A header wider than its room shrinks, but not below 0.72: with room for 200, a width of 250
  // gives 0.8, and a width of 400 gives 0.72 instead of 0.5.
  const float k = (w > room && w > 0.0f) ? std::max(room / w, 0.72f) : 1.0f;
  // Half of the lost height is added to y, which keeps a shrunk header in the middle of its row.
  // The spacing shrinks by the same factor, as the width was measured with both.
  zant::overlay::drawSpacedText(dl, font, labelSize * k, ImVec2(x0, y0 + 1.5f * s + (1.0f - k) * labelSize / 2.0f),
                                colour(accent, u), header, labelSpacing * k);
  // The wrap width is the one used for measuring; another would break the lines differently from
  // the height reserved for them.
  dl->AddText(font, titleSize, ImVec2(x0, y0 + 19.0f * s), colour(card::title, u), title.c_str(), nullptr, column);
  if (!description.empty()) {
    dl->AddText(font, descriptionSize, ImVec2(x0, y0 + 19.0f * s + titleHeight + 3.0f * s), colour(card::quiet, u),
                description.c_str(), nullptr, column);
  }
}

}  // namespace zant::achievements

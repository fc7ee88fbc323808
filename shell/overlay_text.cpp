/*
 * Measures, shortens and draws short texts for the overlay through ImGui. Widths come from ImGui's
 * own unwrapped measurement at the size being drawn, so a fitted text and its drawing agree.
 * Spacing and the trimming before an ellipsis step by whole UTF-8 characters, found from the
 * continuation bytes. The read-out and the toast measure their text first, then draw the box and
 * the text over it, since later draw calls cover earlier ones.
 */
#include "shell/overlay_text.h"

#include <algorithm>
#include <cfloat>

#include "shell/lang.h"
#include "shell/overlay_look.h"
#include "shell/ui_font.h"

namespace zant::overlay {
namespace {

constexpr const char* kEllipsis = "\xE2\x80\xA6";

float textWidth(const ImFont* font, float size, const char* begin, const char* end) {
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, begin, end).x;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The end of the character that starts at p.
const char* characterEnd(const char* p, const char* end) {
  // Steps over the first byte without a test, so p must be before end.
  ++p;
  while (p < end && isContinuation(*p)) ++p;
  return p;
}

}  // namespace

OverlayCanvas frameCanvas() {
  OverlayCanvas canvas;
  // Both pointers are borrowed and the list belongs to the current ImGui frame, so a canvas is not
  // kept for the next one.
  canvas.drawList = ImGui::GetForegroundDrawList();
  canvas.font = overlayFont();
  return canvas;
}

float fitTextSize(const OverlayCanvas& canvas, float size, const std::string& text, float width) {
  const float x = textWidth(canvas.font, size, text.data(), text.data() + text.size());
  // At size 20, a text 250 wide shrinks to 16 for a width of 200; for a width of 100 the floor
  // holds it at 14.4 and it still overruns. The test x > 0 keeps an empty text from dividing by
  // zero when width is negative.
  if (x > width && x > 0.0f) return std::max(size * width / x, 0.72f * size);
  return size;
}

std::string fitTextLines(const ImFont* font, float size, const std::string& text, float width, int lines) {
  if (lines <= 0 || text.empty()) return text;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // ImGui's wrapping takes a factor on the font's own size, not a pixel size.
  const float scale = size / font->FontSize;
  const char* start = begin;
  for (int line = 1;; ++line) {
    const char* stop = font->CalcWordWrapPositionA(scale, start, end, width);
    // A line feed ends the line, as in ImGui's own wrapping.
    stop = std::find(start, stop, '\n');
    // Each line consumes at least one byte, so the loop ends even when nothing fits.
    if (stop <= start) stop = start + 1;
    if (line == lines) {
      if (stop >= end) return text;
      std::string kept(start, stop);
      while (!kept.empty()) {
        const std::string probe = kept + kEllipsis;
        if (textWidth(font, size, probe.data(), probe.data() + probe.size()) <= width) break;
        // Moves back to the lead byte so that a whole character goes: with C3 A9 at the end, both
        // bytes are dropped. When even the ellipsis is too wide, kept runs empty and the ellipsis
        // stands alone.
        size_t cut = kept.size() - 1;
        while (cut > 0 && isContinuation(kept[cut])) --cut;
        kept.resize(cut);
      }
      while (!kept.empty() && kept.back() == ' ') kept.pop_back();
      // Earlier lines come back byte for byte, with no line feeds added at the wraps, so whoever
      // draws the result has to wrap it again at the same width.
      return std::string(begin, start) + kept + kEllipsis;
    }
    start = stop;
    while (start < end && (*start == ' ' || *start == '\n')) ++start;
    if (start >= end) return text;
  }
}

void drawSpacedText(ImDrawList* drawList, const ImFont* font, float size, ImVec2 position, ImU32 colour,
                    const std::string& text, float spacing) {
  const char* p = text.data();
  const char* const end = p + text.size();
  float x = position.x;
  while (p < end) {
    const char* next = characterEnd(p, end);
    drawList->AddText(font, size, ImVec2(x, position.y), colour, p, next);
    x += textWidth(font, size, p, next) + spacing;
    p = next;
  }
}

float spacedTextWidth(const ImFont* font, float size, const std::string& text, float spacing) {
  const char* p = text.data();
  const char* const end = p + text.size();
  float width = 0.0f;
  while (p < end) {
    const char* next = characterEnd(p, end);
    // Must advance exactly as drawSpacedText does. The space after the last character counts too:
    // three characters of 10 with spacing 2 give 36, not 34.
    width += textWidth(font, size, p, next) + spacing;
    p = next;
  }
  return width;
}

void drawPerfOverlay(const OverlayCanvas& canvas, const std::string& text, float s) {
  const float size = 15.0f * s;
  const std::string reference = zant::lang::format(zant::lang::translate("{1} fps   {2}% speed"), {"000", "000"});
  // The translated pattern with three-digit numbers sets a minimum width; only a longer text
  // widens the box. The height comes from the pattern alone.
  const ImVec2 ref = canvas.font->CalcTextSizeA(size, FLT_MAX, 0.0f, reference.c_str());
  const ImVec2 own = canvas.font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
  canvas.drawList->AddRectFilled(ImVec2(6.0f * s, 8.0f * s),
                                 ImVec2(std::max(own.x, ref.x) + 22.0f * s, 12.0f * s + ref.y + 4.0f * s),
                                 colour(readout::box), 5.0f * s);
  canvas.drawList->AddText(canvas.font, size, ImVec2(14.0f * s, 12.0f * s), colour(readout::text), text.c_str());
}

void drawToast(const OverlayCanvas& canvas, const std::string& notice, float alpha, ImVec2 display, float s) {
  const float a = std::clamp(alpha, 0.0f, 1.0f);
  const float size = 17.0f * s;
  const ImVec2 box = canvas.font->CalcTextSizeA(size, FLT_MAX, 0.0f, notice.c_str());
  const float H = display.y;
  // Placed from the bottom edge, so a notice of several lines grows upwards. At s = 1 the box
  // leaves 10 pixels beside the text and 6 above and below.
  canvas.drawList->AddRectFilled(ImVec2(12.0f * s, H - 22.0f * s - box.y - 6.0f * s),
                                 ImVec2(22.0f * s + box.x + 10.0f * s, H - 22.0f * s + 6.0f * s),
                                 colour(toast::box, a), 6.0f * s);
  canvas.drawList->AddText(canvas.font, size, ImVec2(22.0f * s, H - 22.0f * s - box.y), colour(toast::text, a),
                           notice.c_str());
}

}  // namespace zant::overlay

#pragma once

// Text helpers and the small drawings of the overlay (the performance
// read-out, the toast). They keep no state: each frame draws again from what
// the caller gives. Main thread, inside the overlay's ImGui frame.

#include <string>

#include <imgui.h>

namespace zant::overlay {

// What the overlay draws through: the frame's foreground draw list and the
// font (the UI font, else ImGui's current font).
struct OverlayCanvas {
  ImDrawList* drawList = nullptr;
  ImFont* font = nullptr;
};

// The canvas of the current frame.
OverlayCanvas frameCanvas();

// The size at which the text fits the width: b, or b x width / its width at b
// when it is wider, but not below 0.72 b.
float fitTextSize(const OverlayCanvas& canvas, float size, const std::string& text, float width);

// The text cut to the given number of wrapped lines at the size and width,
// the last kept line ending in "…" when something was cut.
std::string fitTextLines(const ImFont* font, float size, const std::string& text, float width, int lines);

// A text drawn one character (a byte and its continuation bytes) at a time
// with extra space after each, and the width that covers.
void drawSpacedText(ImDrawList* drawList, const ImFont* font, float size, ImVec2 position, ImU32 colour,
                    const std::string& text, float spacing);
float spacedTextWidth(const ImFont* font, float size, const std::string& text, float spacing);

// The frames-per-second and speed read-out in the top-left corner; its box
// keeps its size as the digits change.
void drawPerfOverlay(const OverlayCanvas& canvas, const std::string& text, float s);

// The menu's notice in the bottom-left corner, faded by `alpha` (0..1).
void drawToast(const OverlayCanvas& canvas, const std::string& notice, float alpha, ImVec2 display, float s);

}  // namespace zant::overlay

#pragma once

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "launcher/window/look.h"
#include "runtime/picture.h"

namespace zant::achievements {
struct AchievementDef;
}

// The launcher's look: the state and drawing pieces both pages and their
// sheets are built from, over Dear ImGui. Everything is laid out for a
// 1280 x 720 design and multiplied by `scale`. A page derives from Page first
// and from Kit second and calls newFrame first in every frame.
namespace zant::launcher::look {

// Colours in Dear ImGui's packing (red in the lowest byte).
struct Palette {
  static constexpr ImU32 text = IM_COL32(242, 240, 236, 255);
  static constexpr ImU32 muted = IM_COL32(170, 166, 172, 255);
  static constexpr ImU32 faint = IM_COL32(118, 116, 124, 255);
  static constexpr ImU32 red = IM_COL32(236, 92, 96, 255);
  static constexpr ImU32 amber = IM_COL32(236, 176, 78, 255);  // warnings
  static constexpr ImU32 clear = IM_COL32(9, 9, 11, 255);
  static constexpr ImU32 gold = IM_COL32(222, 176, 92, 255);
};
constexpr ImU32 whiteAt(int alpha) { return IM_COL32(255, 255, 255, alpha); }

// Button styles.
enum ButtonStyle : int { kPlain = 0, kPrimary = 1, kDanger = 2 };
// Status line marks.
enum MarkKind : int { kNoMark = 0, kCheck = 1, kDot = 2, kRing = 3 };

struct Kit {
  Fonts fonts{};
  ImU32 accent = 0;
  ImU32 accent2 = 0;
  float scale = 1.0f;
  float width = 0.0f, height = 0.0f;
  float dt = 0.0f;
  double time = 0.0;
  int32_t frameCount = 0;
  int32_t busy = 0;
  std::map<ImGuiID, float> anim;
  std::string toastText;
  double toastTime = -10.0;
  float cardRight = 0.0f;
  float cardLeft = 0.0f;
  float cardOuterRight = 0.0f;

  Kit();
  ~Kit();
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  void newFrame();
  bool beginPage(const char* name);
  void drawBackdrop(const ArtTexture& art, float pictureFade, float dim);
  void titleHeading();
  void spacedText(ImDrawList* list, ImFont* font, float size, ImVec2 position, ImU32 colour, const char* text,
                  float spacing);
  void toast(const std::string& text);
  void drawToast();

  float& animValue(ImGuiID id);
  float approach(float& value, float target, float rate) const;

  ImVec2 textSize(ImFont* font, float size, const char* text, float wrapWidth = 0.0f) const;
  void text(ImFont* font, float size, ImU32 colour, const char* text);
  void wrappedText(ImFont* font, float size, ImU32 colour, const char* text);
  void pathLine(ImFont* font, float size, ImU32 colour, const char* label, const std::filesystem::path& path);

  bool button(const char* label, float width = 0.0f, int style = kPlain, bool enabled = true);
  float buttonWidth(const char* label, float width) const;
  bool panel(const char* title, const char* subtitle, float appear, bool closable, ImVec2* contentPosition,
             ImVec2* contentSize);
  void beginCard();
  void endCard();
  void statusLine(int kind, ImU32 markColour, const char* text, ImU32 textColour, const char* detail,
                  ImU32 detailColour, ImFont* font, float size);
  void checkMark(ImDrawList* list, ImVec2 centre, ImU32 colour) const;
  void dot(ImDrawList* list, ImVec2 centre, ImU32 colour) const;
  void ring(ImDrawList* list, ImVec2 centre, ImU32 colour) const;
  void pill(ImDrawList* list, ImVec2 topRight, const char* text, ImU32 colour);
  void progress(const char* label, uint64_t done, uint64_t total, const char* detail);
  void progressBar(float fraction);
  // One achievement's row at the cursor, the width available (drawn with the
  // Achievements sheet, launcher/pages/achievements_view.cpp).
  void achievementRow(const zant::achievements::AchievementDef& entry);

  // Draws text at size x scale with the face's nearest baked font.
  void drawText(ImDrawList* list, ImFont* font, float size, ImVec2 position, ImU32 colour, const char* text,
                float wrapWidth = 0.0f) const;

 private:
  // The backdrop's glow as a texture, made at the first backdrop (none
  // without a window: the rings are drawn then).
  ArtTexture glow_;
  bool glowTried_ = false;
};

float easeOut(float t);
ImU32 fade(ImU32 colour, float t);
ImU32 mix(ImU32 a, ImU32 b, float t);
// Red, green and blue of `rgb` (its alpha ignored) times factor plus add.
ImU32 shade(ImU32 rgb, float factor, float add);

// The alpha (0 .. 255) of `discs` stacked layers of alpha 4, as the
// backdrop's glow draws its rings.
int glowAlpha(int discs);
// The glow's rings baked into a size x size white picture (alpha as glowAlpha
// of the discs over each texel's centre); the square spans the largest disc.
Picture glowPicture(int size);
// The glow around `centre` for a display `height` high: the plain road (the
// rings between the discs' radii, each pixel drawn once) and the usual one
// (glowPicture uploaded, one square).
void drawGlowRings(ImDrawList* list, ImVec2 centre, float height, ImU32 accent);
void drawGlowTexture(ImDrawList* list, const ArtTexture& glow, ImVec2 centre, float height, ImU32 accent);

bool confirmPressed();
bool cancelPressed();
bool hitArea(const char* id, ImVec2 size);
bool itemHot();
// Dear ImGui's navigation cursor is shown (keyboard or gamepad navigation).
bool navCursorVisible();

std::string ellipsize(const Kit& kit, ImFont* font, float size, const std::string& text, float maximum);
// The text, or its head and "…" (U+2026) when it is wider than `room` at
// `size` (already scaled): whole characters come off its end, then trailing
// spaces; "…" alone when nothing is left.
std::string fitText(ImFont* font, float size, const std::string& text, float room);
std::string formatSize(uint64_t bytes);
// The label and the path, the path cut in the middle (on character
// boundaries, "..." between) until the line fits the room.
std::string cutPath(const Kit& kit, ImFont* font, float size, const std::string& label, const std::string& path,
                    float room);

// A size x size white picture whose alpha is the coverage of the outlines
// (points in the unit square, y downward; non-zero winding; 4 x 4 samples).
Picture rasterContours(const ImVec2* points, const int* counts, int contourCount, int size);

}  // namespace zant::launcher::look

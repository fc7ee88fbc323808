/*
 * Draws the launcher's widgets and backdrop with Dear ImGui, and holds the colour, text-fitting
 * and input helpers they share. newFrame has to run first in a frame, since it sets the scale,
 * time step and font scale the drawing methods read. Text sizes given to the kit's methods are in
 * units of a 720-line display and are multiplied by scale, while positions are in pixels. Buttons
 * and the panel's close box place an invisible item for input, then paint over it through a draw
 * list. Hover values are kept by item id between frames, and a card's edges are kept from
 * beginCard to endCard.
 */
#include "launcher/window/kit.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "launcher/driver.h"
#include "launcher/text.h"
#include "platform/input.h"
#include "runtime/game_info.h"
#include "shell/lang.h"

namespace zant::launcher::look {
namespace {

constexpr float kHoverRate = 14.0f;

ImU32 opaque(Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }

int alphaOf(ImU32 c) { return int((c >> IM_COL32_A_SHIFT) & 0xFF); }

// Clamping keeps an alpha outside 0 to 255 from spilling into the colour bits beside it.
ImU32 withAlpha(ImU32 c, int alpha) {
  return (c & ~IM_COL32_A_MASK) | (ImU32(std::clamp(alpha, 0, 255)) << IM_COL32_A_SHIFT);
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Any mapped pad pressed the button this frame.
bool padPressed(int button) {
  for (int pad = 0; pad < zant::platform::kMaxGamepads; ++pad)
    if (zant::platform::gamepadAvailable(pad) && zant::platform::gamepadButtonPressed(pad, button)) return true;
  return false;
}

// Key repeat is off, so a key held down counts once.
bool keyPressedOnce(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

// The byte where the UTF-8 character holding byte i starts.
size_t characterStart(const std::string& s, size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  // An index equal to the size comes back unchanged, which cutPath relies on when nothing of the
  // tail is left.
  return i;
}

constexpr int kGlowDiscs = 18;

// Discs of the glow (radius (0.95 - 0.045 i) x H) that hold a point at
// `distance` x H from the centre.
int discsAt(float distance) {
  // At distance 0.6 the discs 0 to 7 hold the point (disc 7 has radius 0.635, disc 8 has 0.59), so
  // the result is 8. The centre gives 18, and beyond 0.95 it is 0.
  int n = 0;
  for (int i = 0; i < kGlowDiscs; ++i) n += distance <= 0.95f - 0.045f * float(i);
  return n;
}

}  // namespace

// The glow: 18 discs of radius (0.95 - 0.045 i) x H in the accent at alpha 4,
// largest first. The plain road draws the rings between consecutive radii,
// each in the alpha its stack of discs adds up to; the kit's usual road
// draws glowPicture, the same rings baked once, as one textured square. The
// software rasteriser sorts every triangle into screen tiles on the calling
// thread: 18 stacked full-display discs cost it more than the rest of a
// frame together, and the rings' 3,400 triangles still half as much.
void drawGlowRings(ImDrawList* list, ImVec2 centre, float height, ImU32 accent) {
  constexpr int kDiscs = kGlowDiscs;
  constexpr int kSegments = 96;
  ImVec2 unit[kSegments];
  for (int k = 0; k < kSegments; ++k) {
    const float a = 2.0f * IM_PI * float(k) / float(kSegments);
    unit[k] = ImVec2(std::cos(a), std::sin(a));
  }
  // The atlas's white texel lets these untextured triangles share a draw command with text.
  const ImVec2 uv = list->_Data->TexUvWhitePixel;
  for (int i = 0; i < kDiscs; ++i) {
    const float outer = (0.95f - 0.045f * float(i)) * height;
    // Ring i lies inside discs 0 to i, so it takes the alpha of i + 1 layers.
    const ImU32 colour = withAlpha(accent, glowAlpha(i + 1));
    if (i == kDiscs - 1) {
      // Without the anti-aliased rim, which would leave a dark seam against
      // the ring around it.
      const ImDrawListFlags flags = list->Flags;
      list->Flags &= ~ImDrawListFlags_AntiAliasedFill;
      list->AddCircleFilled(centre, outer, colour, kSegments);
      list->Flags = flags;
      break;
    }
    const float inner = (0.95f - 0.045f * float(i + 1)) * height;
    list->PrimReserve(kSegments * 6, kSegments * 2);
    // Read after PrimReserve, which may start a new vertex offset and set the current index back
    // to 0.
    const ImDrawIdx first = ImDrawIdx(list->_VtxCurrentIdx);
    for (int k = 0; k < kSegments; ++k) {
      list->PrimWriteVtx(ImVec2(centre.x + unit[k].x * outer, centre.y + unit[k].y * outer), uv, colour);
      list->PrimWriteVtx(ImVec2(centre.x + unit[k].x * inner, centre.y + unit[k].y * inner), uv, colour);
    }
    for (int k = 0; k < kSegments; ++k) {
      const ImDrawIdx o0 = ImDrawIdx(first + 2 * k), i0 = ImDrawIdx(o0 + 1);
      // The modulo joins the last segment to the first, closing the ring without extra vertices.
      const ImDrawIdx o1 = ImDrawIdx(first + 2 * ((k + 1) % kSegments)), i1 = ImDrawIdx(o1 + 1);
      list->PrimWriteIdx(o0);
      list->PrimWriteIdx(o1);
      list->PrimWriteIdx(i1);
      list->PrimWriteIdx(o0);
      list->PrimWriteIdx(i1);
      list->PrimWriteIdx(i0);
    }
  }
}

// The picture is white, so the tint supplies the colour and the texels supply the alpha. The half
// side of 0.95 x height must match the span glowPicture bakes.
void drawGlowTexture(ImDrawList* list, const ArtTexture& glow, ImVec2 centre, float height, ImU32 accent) {
  const float r = 0.95f * height;
  list->AddImage(ImTextureID(uintptr_t(glow.id)), ImVec2(centre.x - r, centre.y - r), ImVec2(centre.x + r, centre.y + r),
                 ImVec2(0, 0), ImVec2(1, 1), accent);
}

Picture glowPicture(int size) {
  Picture picture;
  if (size <= 0) return picture;
  picture.width = picture.height = size;
  picture.pixels.resize(size_t(size) * size_t(size) * 4);
  // The square spans the largest disc: its half side is 0.95 x H.
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Samples at the texel's centre: with size 512, texel 0 lies at -0.948 and texel 511 at
      // +0.948. The corners are farther than 0.95 from the centre, so they hold no disc and stay
      // transparent.
      const float dx = (float(x) + 0.5f) / float(size) * 1.9f - 0.95f;
      const float dy = (float(y) + 0.5f) / float(size) * 1.9f - 0.95f;
      uint8_t* p = &picture.pixels[(size_t(y) * size_t(size) + size_t(x)) * 4];
      p[0] = p[1] = p[2] = 255;
      p[3] = uint8_t(glowAlpha(discsAt(std::sqrt(dx * dx + dy * dy))));
    }
  }
  return picture;
}

// Alpha that a stack of layers of alpha 4 adds up to: each layer lets 251/255 of what is below
// through. One disc gives 4, two give 8 and eighteen give 63, less than the plain sum of 72.
// Negative counts are taken as 0.
int glowAlpha(int discs) {
  const double layer = 4.0 / 255.0;
  return int(std::lround(255.0 * (1.0 - std::pow(1.0 - layer, double(std::max(discs, 0))))));
}

Kit::Kit() {
  const GameInfo* game = gameInfo();
  accent = opaque(game ? game->accent : Rgb{});
  accent2 = opaque(game ? game->accentLight : Rgb{});
}

Kit::~Kit() { unloadTexture(glow_); }

void Kit::newFrame() {
  ++frameCount;
  ImGuiIO& io = ImGui::GetIO();
  width = io.DisplaySize.x;
  height = io.DisplaySize.y;
  // A 1080-line display gives 1.5, so a 40-unit button is 60 pixels high.
  scale = height / 720.0f;
  // A step of zero would freeze the animations in approach, so a 60 Hz frame stands in for it.
  dt = io.DeltaTime > 0.0f ? io.DeltaTime : 1.0f / 60.0f;
  time = ImGui::GetTime();
  // Fonts are baked at the atlas's scale: what is left scales here, so that
  // a font pushed at n shows at n x scale.
  const float baked = bakedScale();
  // With scale 1.5 and an atlas baked at 2, the remaining factor is 0.75.
  io.FontGlobalScale = baked > 0.0f ? scale / baked : 1.0f;
  ImGuiStyle& style = ImGui::GetStyle();
  style.FrameRounding = 10.0f * scale;
  style.FramePadding = ImVec2(14.0f * scale, 10.0f * scale);
  style.ItemSpacing = ImVec2(8.0f * scale, 6.0f * scale);
  // Counted down at the start of a frame: a value of 2 set during one frame blocks clicks for the
  // rest of it and the next one, and the frame after that accepts them again.
  if (busy > 0) --busy;
}

// The window covers the display and has no background, so the backdrop on the background draw list
// shows through. As with ImGui::Begin, the caller must call ImGui::End whatever this returns.
bool Kit::beginPage(const char* name) {
  ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize, ImGuiCond_Always);
  return ImGui::Begin(name, nullptr,
                      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                          ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
}

void Kit::drawBackdrop(const ArtTexture& art, float pictureFade, float dim) {
  ImDrawList* list = ImGui::GetBackgroundDrawList();
  const float W = ImGui::GetIO().DisplaySize.x, H = ImGui::GetIO().DisplaySize.y;
  const float s = scale;
  const float t = float(time);
  list->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), Palette::clear);
  const bool hasArt = art.id != 0 && art.width > 0 && art.height > 0;
  // The accent gradient and glow are also drawn while the picture is only partly faded in, because
  // they show through it.
  if (!hasArt || pictureFade < 1.0f) {
    list->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(W, H), shade(accent, 0.10f, 8), shade(accent, 0.02f, 10),
                                  Palette::clear, shade(accent, 0.04f, 9));
    const ImVec2 centre(W * (0.74f + 0.02f * std::sin(0.07f * t)), H * (0.32f + 0.02f * std::cos(0.05f * t)));
    // The upload is tried once, even if it fails; after a failure the glow is drawn as rings in
    // later frames too, rather than baked again each time.
    if (!glowTried_) {
      glowTried_ = true;
      glow_ = uploadPicture(glowPicture(512));
    }
    if (glow_.id) {
      drawGlowTexture(list, glow_, centre, H, accent);
    } else {
      drawGlowRings(list, centre, H, accent);
    }
  }
  if (hasArt && pictureFade > 0.0f) {
    // The larger ratio makes the picture cover the display, and the zoom stays between 1.03 and
    // 1.07. At 1280x720 that leaves at least 19 pixels over on the left and right, more than the
    // sideways drift of 10, so no edge comes into view.
    const float zoom = (1.05f + 0.02f * std::sin(0.05f * t)) * std::max(W / art.width, H / art.height);
    const float w = zoom * art.width, h = zoom * art.height;
    const float x0 = std::sin(0.031f * t) * 10.0f * s + (W - w) / 2.0f;
    const float y0 = (H - h) / 2.0f;
    list->AddImage(ImTextureID(uintptr_t(art.id)), ImVec2(x0, y0), ImVec2(x0 + w, y0 + h), ImVec2(0, 0),
                   ImVec2(1, 1), IM_COL32(208, 208, 208, int(clamp01(pictureFade) * 255.0f)));
  }
  // The corner colours run clockwise from the top left. Three dark gradients, from the left, the
  // bottom and the top, keep text readable over a bright picture.
  list->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(0.62f * W, H), IM_COL32(8, 8, 10, 236), IM_COL32(8, 8, 10, 0),
                                IM_COL32(8, 8, 10, 0), IM_COL32(8, 8, 10, 236));
  list->AddRectFilledMultiColor(ImVec2(0, 0.62f * H), ImVec2(W, H), IM_COL32(8, 8, 10, 0), IM_COL32(8, 8, 10, 0),
                                IM_COL32(8, 8, 10, 210), IM_COL32(8, 8, 10, 210));
  list->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(W, 0.18f * H), IM_COL32(8, 8, 10, 120),
                                IM_COL32(8, 8, 10, 120), IM_COL32(8, 8, 10, 0), IM_COL32(8, 8, 10, 0));
  if (dim > 0.0f) list->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), IM_COL32(6, 6, 8, int(dim * 110.0f)));
}

void Kit::titleHeading() {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float s = scale;
  const float x0 = 72.0f * s, y0 = 70.0f * s;
  const GameInfo* game = gameInfo();
  const char* word = game ? game->titleWord : "";
  const char* number = game ? game->titleNumber : "";
  spacedText(list, fonts[kDisplayBold], 50.0f, ImVec2(x0, y0), Palette::text, word, 2.5f);
  if (number && *number) {
    // Measures the word as spacedText lays it out, letter by letter, with a gap after each letter
    // but the last: three letters have two gaps. The number then starts 16 units after the word.
    float w = 0.0f;
    const size_t n = std::strlen(word);
    for (size_t i = 0; i < n; ++i) {
      const char one[2] = {word[i], 0};
      w += textSize(fonts[kDisplayBold], 50.0f, one).x;
      if (i + 1 < n) w += 2.5f * s;
    }
    spacedText(list, fonts[kDisplayBold], 50.0f, ImVec2(x0 + w + 16.0f * s, y0), accent2, number, 0.0f);
  }
  list->AddRectFilled(ImVec2(x0, y0 + 73.0f * s), ImVec2(x0 + 34.0f * s, y0 + 75.0f * s), accent);
  spacedText(list, fonts[kSemibold], 13.0f, ImVec2(x0 + 48.0f * s, y0 + 66.0f * s), Palette::muted, "RECOMPILED",
             4.0f);
}

// Each byte is drawn as a string of its own, so the text must be ASCII; a UTF-8 character of
// several bytes would be split. A null text draws nothing.
void Kit::spacedText(ImDrawList* list, ImFont* font, float size, ImVec2 position, ImU32 colour, const char* text,
                     float spacing) {
  float x = position.x;
  for (const char* c = text; c && *c; ++c) {
    const char one[2] = {*c, 0};
    drawText(list, font, size, ImVec2(x, position.y), colour, one);
    x += textSize(font, size, one).x + spacing * scale;
  }
}

// There is one toast: a new one replaces the text shown and starts its time again.
void Kit::toast(const std::string& text) {
  toastText = text;
  toastTime = time;
}

void Kit::drawToast() {
  if (toastText.empty()) return;
  const float e = float(time - toastTime);
  if (e > 2.2f) return;
  // Fades in over 0.15 s and out over the last 0.4 s of 2.2 s. At 2.0 s the first factor is 0.2 /
  // 0.4, so the toast is at half strength.
  const float fadeIn = std::min((2.2f - e) / 0.4f, 1.0f) * std::min(e / 0.15f, 1.0f);
  const float s = scale;
  const float W = ImGui::GetIO().DisplaySize.x, H = ImGui::GetIO().DisplaySize.y;
  const ImVec2 size = textSize(fonts[kSemibold], 14.0f, toastText.c_str());
  const float halfWidth = size.x / 2.0f + 18.0f * s;
  // The toast sits 6 units higher while transparent and settles at 40 units above the bottom edge
  // at full strength.
  const float centreY = H - 40.0f * s - 6.0f * s * (1.0f - fadeIn);
  const float halfHeight = size.y / 2.0f + 9.0f * s;
  const ImVec2 a(W / 2.0f - halfWidth, centreY - halfHeight), b(W / 2.0f + halfWidth, centreY + halfHeight);
  ImDrawList* list = ImGui::GetForegroundDrawList();
  list->AddRectFilled(a, b, IM_COL32(24, 24, 30, int(fadeIn * 240.0f)), 30.0f * s);
  list->AddRect(a, b, whiteAt(int(fadeIn * 26.0f)), 30.0f * s, 0, 1.0f);
  drawText(list, fonts[kSemibold], 14.0f, ImVec2(a.x + 18.0f * s, a.y + 9.0f * s),
           withAlpha(Palette::text, int(clamp01(fadeIn) * 255.0f)), toastText.c_str());
}

float& Kit::animValue(ImGuiID id) { return anim[id]; }

// Moves value towards target by a share that depends on the time passed, so the speed is the same
// at different frame rates. With rate 14 at 60 frames a second a step covers about 21% of the way.
// The result is the distance that was left before this step.
float Kit::approach(float& value, float target, float rate) const {
  const float k = std::exp(-rate * dt);
  const float old = value;
  value = value + (1.0f - k) * (target - value);
  return target - old;
}

// The size is in 720-line units, but the result and wrapWidth are in pixels. A wrapWidth of 0
// means no wrapping.
ImVec2 Kit::textSize(ImFont* font, float size, const char* text, float wrapWidth) const {
  ImFont* f = sizedFont(font, size * scale);
  if (!f || !text) return ImVec2(0, 0);
  return f->CalcTextSizeA(size * scale, FLT_MAX, wrapWidth, text);
}

void Kit::drawText(ImDrawList* list, ImFont* font, float size, ImVec2 position, ImU32 colour, const char* text,
                   float wrapWidth) const {
  ImFont* f = sizedFont(font, size * scale);
  if (!f || !text) return;
  list->AddText(f, size * scale, position, colour, text, nullptr, wrapWidth);
}

namespace {

// Pushes the face's baked font so that items show it at size x scale.
struct ScopedFont {
  // sizedFont supplies a baked font for the pixel size wanted, and the window font scale makes up
  // the difference. If 30 pixels are wanted and the font shows at 20 after the global scale, the
  // window scale becomes 1.5. A null face means the regular one.
  explicit ScopedFont(const Kit& kit, ImFont* face, float size) {
    ImFont* f = sizedFont(face ? face : kit.fonts[kRegular], size * kit.scale);
    pushed = f != nullptr;
    if (!pushed) return;
    ImGui::PushFont(f);
    const float base = f->FontSize * ImGui::GetIO().FontGlobalScale;
    ImGui::SetWindowFontScale(base > 0.0f ? size * kit.scale / base : 1.0f);
  }
  // The window scale returns to 1, not to an earlier value, so these scopes must not be nested
  // within one window.
  ~ScopedFont() {
    if (!pushed) return;
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
  }
  bool pushed = false;
};

}  // namespace

void Kit::text(ImFont* font, float size, ImU32 colour, const char* text) {
  ScopedFont scoped(*this, font, size);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}

void Kit::wrappedText(ImFont* font, float size, ImU32 colour, const char* text) {
  ScopedFont scoped(*this, font, size);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // cardRight is a screen position, while ImGui wants the wrap position relative to the window.
  // Outside a card, 0 wraps at the edge of the window's content.
  const float wrap = cardRight > 0.0f ? cardRight - ImGui::GetWindowPos().x : 0.0f;
  ImGui::PushTextWrapPos(wrap);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Shortens a path in the middle, so that its start and its file name stay readable as long as
// possible. The label is kept whole, and the room is in pixels. A path that fits is returned
// untouched.
std::string cutPath(const Kit& kit, ImFont* font, float size, const std::string& label, const std::string& path,
                    float room) {
  std::string line = label + path;
  if (kit.textSize(font, size, line.c_str()).x <= room) return line;
  // Both cuts start in the middle and one character goes from the longer side in each round, the
  // head on a tie. For "abcdefgh" the tries are "abcd...efgh", "abc...efgh", "abc...fgh" and so
  // on.
  size_t headEnd = path.size() / 2;
  size_t tailStart = headEnd;
  while (true) {
    headEnd = characterStart(path, headEnd);
    tailStart = characterStart(path, tailStart);
    line = label + path.substr(0, headEnd) + "..." + path.substr(tailStart);
    if (kit.textSize(font, size, line.c_str()).x <= room) break;
    const size_t head = headEnd, tail = path.size() - tailStart;
    // With nothing left to cut, the label and the dots are returned even if they are too wide.
    if (head == 0 && tail == 0) break;
    if (head >= tail) {
      // One byte back may land inside a character; the next round moves it to that character's
      // start, so the character goes whole.
      --headEnd;
    } else {
      // The whole first character of the tail goes (stepping one byte and
      // back to its start would keep it for ever).
      ++tailStart;
      while (tailStart < path.size() && (static_cast<unsigned char>(path[tailStart]) & 0xC0) == 0x80) ++tailStart;
    }
  }
  return line;
}

void Kit::pathLine(ImFont* font, float size, ImU32 colour, const char* label, const std::filesystem::path& path) {
  // In a card the line ends at the card's inner edge, which is nearer than the window's content
  // edge.
  const float room = cardRight > 0.0f ? cardRight - ImGui::GetCursorScreenPos().x : ImGui::GetContentRegionAvail().x;
  const std::string line = cutPath(*this, font, size, label ? label : "", pathToUtf8(path), room);
  text(font, size, colour, line.c_str());
}

// A positive width is in 720-line units; otherwise the label's width plus 18 units on each side is
// used.
float Kit::buttonWidth(const char* label, float width) const {
  if (width > 0.0f) return width * scale;
  return textSize(fonts[kSemibold], 15.0f, label).x + 36.0f * scale;
}

bool Kit::button(const char* label, float width, int style, bool enabled) {
  // The hit area has the same name for each button, so the label on the id stack tells them apart.
  // Buttons with the same text in one window need different "##" suffixes.
  ImGui::PushID(label);
  const float s = scale;
  const ImVec2 size(buttonWidth(label, width), 40.0f * s);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (!enabled) ImGui::BeginDisabled();
  const bool pressed = hitArea("##b", size);
  const bool hot = itemHot();
  const bool active = ImGui::IsItemActive();
  const ImGuiID id = ImGui::GetItemID();
  if (!enabled) ImGui::EndDisabled();
  // While busy is above zero the press is dropped, though the button still looks enabled.
  const bool clicked = pressed && busy == 0;
  float& v = animValue(id);
  approach(v, hot && enabled ? 1.0f : 0.0f, kHoverRate);
  // ImGui's own dimming of disabled items does not reach colours passed straight to a draw list,
  // so the fading is done here.
  const float a = enabled ? 1.0f : 0.4f;
  ImU32 fill = 0, border = 0, label_colour = withAlpha(Palette::text, int(a * 255.0f));
  switch (style) {
    case kPrimary: {
      // Hovering moves the fill from accent to accent2, and holding adds 0.4 to that. mix stops at
      // 1, so a fully hovered button does not change further when held.
      const ImU32 m = mix(accent, accent2, v + (active ? 0.4f : 0.0f));
      fill = withAlpha(m, int(float(alphaOf(m)) * a));
      break;
    }
    case kDanger: {
      fill = withAlpha(Palette::red, int(clamp01(0.1f + 0.18f * v) * 255.0f));
      border = withAlpha(Palette::red, int(clamp01(0.55f + 0.45f * v) * 255.0f));
      const ImU32 m = mix(Palette::red, Palette::text, v);
      label_colour = withAlpha(m, int(float(alphaOf(m)) * a));
      break;
    }
    // White at alpha 14 at rest, 32 when hovered and 42 when also held.
    default: fill = whiteAt(int((14.0f + 18.0f * v + (active ? 10.0f : 0.0f)) * a)); break;
  }
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 end(at.x + size.x, at.y + size.y);
  list->AddRectFilled(at, end, fill, 10.0f * s);
  if (border) list->AddRect(at, end, border, 10.0f * s, 0, 1.2f * s);
  // The part from "##" on belongs to the id and is not shown.
  std::string shown = label;
  if (const size_t hidden = shown.find("##"); hidden != std::string::npos) shown.erase(hidden);
  const ImVec2 shownSize = textSize(fonts[kSemibold], 15.0f, shown.c_str());
  drawText(list, fonts[kSemibold], 15.0f,
           ImVec2(at.x + (size.x - shownSize.x) / 2.0f, at.y + (size.y - shownSize.y) / 2.0f), label_colour,
           shown.c_str());
  ImGui::PopID();
  return clicked && enabled;
}

// Draws a panel over the right part of the display and tells the caller where its content goes;
// nothing is laid out by ImGui but the close box. At 1280x720, fully shown and with a subtitle,
// the content starts at about (529, 160) and measures 659 by 476. The result is true in the frame
// the close box is clicked.
bool Kit::panel(const char* title, const char* subtitle, float appear, bool closable, ImVec2* contentPosition,
                ImVec2* contentSize) {
  const float s = scale;
  const float W = ImGui::GetIO().DisplaySize.x, H = ImGui::GetIO().DisplaySize.y;
  const float a = clamp01(appear);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float top = 56.0f * s, bottom = H - 56.0f * s;
  // The panel enters from 36 units to the right and reaches its place when appear is 1.
  const float slide = 36.0f * s * (1.0f - appear);
  const float left = 0.385f * W + slide, right = W - 56.0f * s + slide;
  list->AddRectFilled(ImVec2(left + 2.0f * s, top + 10.0f * s), ImVec2(right + 2.0f * s, bottom + 14.0f * s),
                      IM_COL32(0, 0, 0, int(appear * 90.0f)), 20.0f * s);
  list->AddRectFilled(ImVec2(left, top), ImVec2(right, bottom), IM_COL32(13, 13, 17, int(a * 232.0f)), 18.0f * s);
  list->AddRect(ImVec2(left, top), ImVec2(right, bottom), whiteAt(int(a * 20.0f)), 18.0f * s, 0, 1.0f);
  drawText(list, fonts[kDisplayBold], 30.0f, ImVec2(left + 36.0f * s, top + 28.0f * s),
           withAlpha(Palette::text, int(a * 255.0f)), title);
  const bool hasSubtitle = subtitle && *subtitle;
  if (hasSubtitle)
    drawText(list, fonts[kRegular], 14.0f, ImVec2(left + 36.0f * s, top + 68.0f * s),
             withAlpha(Palette::muted, int(a * 255.0f)), subtitle);
  bool closed = false;
  if (closable) {
    const ImVec2 box(right - 24.0f * s - 34.0f * s, top + 26.0f * s);
    // The close box is placed out of the normal flow, so the cursor is put back for the caller's
    // own layout.
    const ImVec2 keep = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(box);
    closed = hitArea("##close", ImVec2(34.0f * s, 34.0f * s)) && busy == 0;
    const bool hot = itemHot();
    float& v = animValue(ImGui::GetItemID());
    approach(v, hot ? 1.0f : 0.0f, kHoverRate);
    ImGui::SetCursorScreenPos(keep);
    const ImVec2 c(box.x + 17.0f * s, box.y + 17.0f * s);
    list->AddCircleFilled(c, 17.0f * s, whiteAt(int(10.0f + 22.0f * v)));
    const ImU32 cross = withAlpha(Palette::text, int(clamp01(0.6f + 0.4f * v) * 255.0f));
    const float d = 6.0f * s;
    list->AddLine(ImVec2(c.x - d, c.y - d), ImVec2(c.x + d, c.y + d), cross, 1.6f * s);
    list->AddLine(ImVec2(c.x - d, c.y + d), ImVec2(c.x + d, c.y - d), cross, 1.6f * s);
  }
  // Without a subtitle the content moves up by 20 units.
  const float contentTop = top + (hasSubtitle ? 104.0f : 84.0f) * s;
  if (contentPosition) *contentPosition = ImVec2(left + 36.0f * s, contentTop);
  if (contentSize) *contentSize = ImVec2(right - left - 72.0f * s, bottom - contentTop - 28.0f * s);
  return closed;
}

// Starts a card whose height is not known until its content has been laid out. It must be paired
// with endCard in the same window and not nested, because a draw list cannot be split twice.
void Kit::beginCard() {
  const float s = scale;
  cardLeft = ImGui::GetCursorScreenPos().x;
  cardOuterRight = cardLeft + ImGui::GetContentRegionAvail().x - 4.0f * s;
  cardRight = cardOuterRight - 18.0f * s;
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The content goes into channel 1 now, and endCard paints the background into channel 0; merging
  // puts the background underneath.
  list->ChannelsSplit(2);
  list->ChannelsSetCurrent(1);
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(0, 14.0f * s));
  ImGui::Indent(18.0f * s);
}

void Kit::endCard() {
  const float s = scale;
  ImGui::Unindent(18.0f * s);
  ImGui::Dummy(ImVec2(0, 10.0f * s));
  ImGui::EndGroup();
  // Zero tells wrappedText and pathLine that they are outside a card again.
  cardRight = 0.0f;
  // These refer to the last item, so they must be read right after EndGroup and before the next
  // Dummy.
  const ImVec2 top = ImGui::GetItemRectMin(), bottom = ImGui::GetItemRectMax();
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->ChannelsSetCurrent(0);
  // The sides come from beginCard rather than from the group, so the card keeps its full width
  // when its content is narrow.
  list->AddRectFilled(ImVec2(cardLeft, top.y), ImVec2(cardOuterRight, bottom.y), whiteAt(9), 14.0f * s);
  list->AddRect(ImVec2(cardLeft, top.y), ImVec2(cardOuterRight, bottom.y), whiteAt(14), 14.0f * s, 0, 1.0f);
  list->ChannelsMerge();
  ImGui::Dummy(ImVec2(0, 12.0f * s));
}

void Kit::statusLine(int kind, ImU32 markColour, const char* text, ImU32 textColour, const char* detail,
                     ImU32 detailColour, ImFont* font, float size) {
  ScopedFont scoped(*this, font, size);
  const float s = scale;
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  // The font is already pushed here, so GetFontSize gives this line's height and the mark sits at
  // its middle.
  const ImVec2 centre(cursor.x + 6.0f * s, cursor.y + ImGui::GetFontSize() / 2.0f);
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (kind == kCheck) checkMark(list, centre, markColour);
  if (kind == kDot) dot(list, centre, markColour);
  if (kind == kRing) ring(list, centre, markColour);
  // The text is set in by 22 units even for a kind without a mark, so lines of different kinds
  // align.
  ImGui::SetCursorScreenPos(ImVec2(cursor.x + 22.0f * s, cursor.y));
  ImGui::PushStyleColor(ImGuiCol_Text, textColour);
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
  if (detail && *detail) {
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, detailColour);
    ImGui::TextUnformatted(detail);
    ImGui::PopStyleColor();
  }
}

void Kit::checkMark(ImDrawList* list, ImVec2 centre, ImU32 colour) const {
  // Screen y grows downwards: the short stroke falls to the low point at 0.7 d, then the long one
  // rises to the right.
  const float d = 5.5f * scale;
  const ImVec2 points[3] = {ImVec2(centre.x - d, centre.y), ImVec2(centre.x - 0.3f * d, centre.y + 0.7f * d),
                            ImVec2(centre.x + d, centre.y - 0.8f * d)};
  list->AddPolyline(points, 3, colour, 0, 2.0f * scale);
}

void Kit::dot(ImDrawList* list, ImVec2 centre, ImU32 colour) const {
  list->AddCircleFilled(centre, 4.5f * scale, colour);
}

void Kit::ring(ImDrawList* list, ImVec2 centre, ImU32 colour) const {
  list->AddCircle(centre, 4.5f * scale, colour, 0, 1.4f * scale);
}

// Anchored at its top right corner, so a longer text grows to the left. The background has 16% of
// the text colour's alpha: 255 gives 40.
void Kit::pill(ImDrawList* list, ImVec2 topRight, const char* text, ImU32 colour) {
  const float s = scale;
  const ImVec2 size = textSize(fonts[kSemibold], 12.0f, text);
  const ImVec2 a(topRight.x - size.x - 22.0f * s, topRight.y);
  list->AddRectFilled(a, ImVec2(topRight.x, topRight.y + size.y + 8.0f * s),
                      withAlpha(colour, int(float(alphaOf(colour)) * 0.16f)), 20.0f * s);
  drawText(list, fonts[kSemibold], 12.0f, ImVec2(a.x + 11.0f * s, topRight.y + 4.0f * s), colour, text);
}

void Kit::progressBar(float fraction) {
  const float s = scale;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x, h = 8.0f * s;
  // Reserves the bar's place in the layout, since draw list shapes take up none. The position has
  // to be read before this moves the cursor.
  ImGui::Dummy(ImVec2(w, h));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(at, ImVec2(at.x + w, at.y + h), whiteAt(18), 4.0f * s);
  const float f = clamp01(fraction);
  if (f > 0.0f) list->AddRectFilled(at, ImVec2(at.x + w * f, at.y + h), accent2, 4.0f * s);
}

// An empty or null label means that the work has not reported anything yet: "Starting..." is shown
// and the line of sizes is left out.
void Kit::progress(const char* label, uint64_t done, uint64_t total, const char* detail) {
  const bool hasLabel = label && *label;
  text(fonts[kSemibold], 19.0f, Palette::text, hasLabel ? label : zant::lang::translate("Starting..."));
  ImGui::Dummy(ImVec2(0, 14.0f * scale));
  // A total of 0 shows an empty bar instead of dividing by zero.
  progressBar(total ? float(double(done) / double(total)) : 0.0f);
  ImGui::Dummy(ImVec2(0, 8.0f * scale));
  if (!hasLabel) return;
  const std::string line = zant::lang::format(zant::lang::translate("{1} of {2}"), {formatSize(done), formatSize(total)}) +
                           (detail ? detail : "");
  wrappedText(fonts[kRegular], 13.0f, Palette::muted, line.c_str());
}

// Fast at first and slow at the end: halfway in time, 1 - 0.5 cubed gives 0.875 of the way.
float easeOut(float t) {
  const float c = clamp01(t);
  return 1.0f - (1.0f - c) * (1.0f - c) * (1.0f - c);
}

// Scales the alpha the colour already has, so a colour at alpha 200 with t 0.5 ends at 100.
ImU32 fade(ImU32 colour, float t) { return withAlpha(colour, int(float(alphaOf(colour)) * clamp01(t))); }

// Blends the alpha along with the colours. t is clamped, so callers such as button may pass more
// than 1.
ImU32 mix(ImU32 a, ImU32 b, float t) {
  const ImVec4 x = ImGui::ColorConvertU32ToFloat4(a), y = ImGui::ColorConvertU32ToFloat4(b);
  const float k = clamp01(t);
  // Adding a half rounds to the nearest value; plain truncation would darken the result.
  auto byte = [](float v) { return int(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
  return IM_COL32(byte(x.x + (y.x - x.x) * k), byte(x.y + (y.y - x.y) * k), byte(x.z + (y.z - x.z) * k),
                  byte(x.w + (y.w - x.w) * k));
}

ImU32 shade(ImU32 rgb, float factor, float add) {
  auto channel = [&](int shift) {
    const int c = int((rgb >> shift) & 0xFF);
    return std::clamp(int(add) + int(float(c) * factor), 0, 255);
  };
  return IM_COL32(channel(IM_COL32_R_SHIFT), channel(IM_COL32_G_SHIFT), channel(IM_COL32_B_SHIFT), 255);
}

// Enter on either part of the keyboard, or the lower face button of a connected pad, in the frame
// it goes down.
bool confirmPressed() {
  return keyPressedOnce(ImGuiKey_Enter) || keyPressedOnce(ImGuiKey_KeyPadEnter) ||
         padPressed(zant::platform::kGamepadButtonRightFaceDown);
}

bool cancelPressed() {
  return keyPressedOnce(ImGuiKey_Escape) || padPressed(zant::platform::kGamepadButtonRightFaceRight);
}

// ImGui does not accept an invisible button of zero size, so each side is at least one pixel.
bool hitArea(const char* id, ImVec2 size) {
  return ImGui::InvisibleButton(id, ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
}

// Focus counts only while the navigation cursor is shown; otherwise a button clicked with the
// mouse would stay lit after the pointer left it.
bool itemHot() {
  if (ImGui::IsItemHovered()) return true;
  return ImGui::IsItemFocused() && navCursorVisible();
}

bool navCursorVisible() { return !ImGui::GetCurrentContext()->NavDisableHighlight; }

// Cuts whole characters from the end until the text and three dots fit. The size is in 720-line
// units and maximum in pixels. If nothing fits, the dots alone are returned, even when they are
// too wide.
std::string ellipsize(const Kit& kit, ImFont* font, float size, const std::string& text, float maximum) {
  if (kit.textSize(font, size, text.c_str()).x <= maximum) return text;
  std::string rest = text;
  while (!rest.empty()) {
    size_t cut = rest.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
    rest.erase(cut);
    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
    if (kit.textSize(font, size, (rest + "...").c_str()).x <= maximum) break;
  }
  return rest + "...";
}

// Like ellipsize, but without a kit: size is in pixels, not scaled, and the single ellipsis
// character is used. Without a font nothing can be measured, so the text is returned whole.
std::string fitText(ImFont* font, float size, const std::string& text, float room) {
  static constexpr const char* kEllipsis = "\xE2\x80\xA6";
  ImFont* f = sizedFont(font, size);
  if (!f) return text;
  auto width = [&](const std::string& t) { return f->CalcTextSizeA(size, FLT_MAX, 0.0f, t.c_str()).x; };
  if (width(text) <= room) return text;
  std::string rest = text;
  while (!rest.empty() && width(rest + kEllipsis) > room) rest.erase(characterStart(rest, rest.size() - 1));
  while (!rest.empty() && rest.back() == ' ') rest.pop_back();
  // Spaces at the cut are dropped first, so the ellipsis follows a letter directly.
  return rest + kEllipsis;
}

// Uses binary units: 734003200 bytes show as 700 MB and 1610612736 as 1.5 GB. Just below the limit
// the rounding gives 1024 MB, and amounts under half a megabyte show as 0 MB.
std::string formatSize(uint64_t bytes) {
  char number[64];
  if (bytes < (uint64_t(1) << 30)) {
    std::snprintf(number, sizeof number, "%.0f", double(bytes) / double(1 << 20));
    return zant::lang::format(zant::lang::translate("{1} MB"), {number});
  }
  std::snprintf(number, sizeof number, "%.1f", double(bytes) / double(uint64_t(1) << 30));
  return zant::lang::format(zant::lang::translate("{1} GB"), {number});
}

// Fills closed outlines, given in a unit square, into a white picture whose alpha is the share
// covered. Contours lie one after another in points, with their lengths in counts. Overlaps follow
// the nonzero rule: a contour inside another makes a hole only if it runs the other way round.
Picture rasterContours(const ImVec2* points, const int* counts, int contourCount, int size) {
  Picture picture;
  if (size <= 0) return picture;
  // Four sample rows and columns for each pixel, so a pixel has 16 samples.
  const int n = 4 * size;
  std::vector<int> coverage(size_t(size) * size_t(size), 0);
  struct Crossing {
    float x;
    int direction;
  };
  std::vector<Crossing> crossings;
  for (int i = 0; i < n; ++i) {
    const float y = (float(i) + 0.5f) / float(n);
    crossings.clear();
    int first = 0;
    for (int c = 0; c < contourCount; ++c) {
      const int count = counts[c];
      for (int k = 0; k < count; ++k) {
        const ImVec2 a = points[first + k], b = points[first + (k + 1) % count];
        // Counting an end on the line as above it makes a shared corner count once, not twice.
        // Level edges are skipped as well, so the division below cannot be by zero.
        if ((a.y <= y) == (b.y <= y)) continue;  // exactly one end at most y
        const float x = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
        crossings.push_back({x, a.y < b.y ? 1 : -1});
      }
      first += count;
    }
    std::sort(crossings.begin(), crossings.end(), [](const Crossing& l, const Crossing& r) {
      return l.x != r.x ? l.x < r.x : l.direction < r.direction;
    });
    int winding = 0;
    // Between two neighbouring crossings the winding is constant, and the span is filled when it
    // is not zero.
    for (size_t j = 0; j + 1 < crossings.size(); ++j) {
      winding += crossings[j].direction;
      if (winding == 0) continue;
      // The first sample whose centre is at or right of the crossing. With n = 4, a span from 0.3
      // to 0.8 takes columns 1 and 2, with centres 0.375 and 0.625. Spans that meet do not share a
      // sample, and the limits keep outlines beyond the square inside the array.
      const int from = std::max(0, int(std::ceil(float(n) * crossings[j].x - 0.5f)));
      const int to = std::min(int(std::ceil(float(n) * crossings[j + 1].x - 0.5f)), n);
      for (int col = from; col < to; ++col) ++coverage[size_t(i / 4) * size_t(size) + size_t(col / 4)];
    }
  }
  picture.width = size;
  picture.height = size;
  picture.pixels.resize(size_t(size) * size_t(size) * 4);
  for (size_t p = 0; p < coverage.size(); ++p) {
    picture.pixels[p * 4 + 0] = picture.pixels[p * 4 + 1] = picture.pixels[p * 4 + 2] = 255;
    // Sixteen samples give 255 and eight give 127.
    picture.pixels[p * 4 + 3] = uint8_t(std::min(coverage[p], 16) * 255 / 16);
  }
  return picture;
}

}  // namespace zant::launcher::look

/*
 * Runs the launcher's window from opening to closing, with its font atlas, style, textures and
 * screenshots. openWindow sets up the window first, then the Dear ImGui context, then fonts and
 * style, and undoes what it started when a step fails. After that each frame is a beginFrame that
 * returned true, the drawing, and an endFrame. Requests such as setExtraGlyphs and
 * requestScreenshot only store a value in one shared LookState; the next beginFrame or endFrame
 * acts on it. The atlas is baked again only at the start of beginFrame, before any drawing refers
 * to its glyphs.
 */
#include "launcher/window/look.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "launcher/driver.h"
#include "launcher/text.h"
#include "launcher/window/fonts.h"
#include "shell/input.h"
#include "platform/gl_texture.h"
#include "platform/imgui_glue.h"
#include "platform/input.h"
#include "platform/png.h"
#include "platform/window.h"
#include "runtime/game_info.h"

namespace zant::launcher::look {
namespace {

namespace p = zant::platform;

constexpr int kDesignWidth = 1280;
constexpr int kDesignHeight = 720;
constexpr float kBaseFontSize = 17.0f;

// The sizes (design pixels, before the scale) each face is drawn at by the
// kit and the pages; every one is baked into the atlas at the window's scale.
// The first of each face is the 17-pixel font the context hands out.
struct FaceSizes {
  Face face;
  float sizes[8];
};
// Unused places in sizes are zero and end the list for loadFonts. kSemibold fills all eight, so
// its list ends with the array; a ninth size needs a longer array.
constexpr FaceSizes kFaceSizes[] = {
    {kRegular, {17, 12, 13, 14, 15, 16}},
    {kMedium, {17, 14, 15, 16}},
    {kSemibold, {17, 12, 13, 14, 15, 16, 19, 22}},
    {kDisplayBold, {17, 24, 30, 40, 50}},
};

// Beyond Latin-1 and Latin Extended-A: dashes, quotes, the bullet and the
// ellipsis the texts use.
constexpr ImWchar kBaseRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2013, 0x2014, 0x2018, 0x201E,
                                   0x2022, 0x2022, 0x2026, 0x2026, 0x2190, 0x2193, 0};

struct BakedFont {
  Face face;
  float nominal;  // design pixels
  int config;     // index in the atlas's font configurations
  ImFont* font;
};

// What the functions here share between frames. There is one instance, reached through look(), and
// nothing locks it.
struct LookState {
  std::vector<BakedFont> baked;
  float bakedScale = 1.0f;
  std::string extraGlyphs;
  bool glyphsChanged = false;
  float pendingScale = 1.0f;  // a new scale waiting to settle
  int settledFrames = 0;
  ImVector<ImWchar> ranges;  // kept alive while the atlas refers to it
  std::string screenshot;
  float fixedStep = 0.0f;  // a test's clock: seconds counted a frame
};

LookState& look() {
  static LookState s;
  return s;
}

// The atlas's glyph ranges: the built-in ones and every letter of the extra text.
const ImWchar* glyphRanges() {
  // Rebuilding s.ranges can move its storage, so pointers handed out earlier become invalid. Both
  // callers therefore write the returned pointer into every font configuration before the atlas is
  // baked.
  LookState& s = look();
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(kBaseRanges);
  if (!s.extraGlyphs.empty()) builder.AddText(s.extraGlyphs.c_str());
  s.ranges.clear();
  builder.BuildRanges(&s.ranges);
  return s.ranges.Data;
}

// The limits keep the atlas from growing without bound: a window 2160 pixels high gives 3.0, one
// 4320 high would give 6.0 and is baked at 4.0.
float bakeScaleFor(float scale) { return std::clamp(scale, 0.5f, 4.0f); }

// Frames a new scale must last before the atlas is baked at it (a bake takes
// a good part of a second; while the window is being resized the baked fonts
// are scaled instead).
constexpr int kSettleFrames = 6;

// Bakes the atlas again at the scale once it has settled, or at once when the
// glyph set changed. Only between frames.
void refreshAtlas(float scale) {
  LookState& s = look();
  if (s.baked.empty() || !ImGui::GetCurrentContext()) return;
  const float bake = bakeScaleFor(scale);
  // Back at the baked scale, a count begun by a brief resize is dropped, and only changed glyphs
  // still call for a bake.
  if (std::fabs(bake - s.bakedScale) < 1e-3f) {
    s.settledFrames = 0;
    if (!s.glyphsChanged) return;
  } else if (!s.glyphsChanged) {
    // Each different scale restarts the count, so a window being dragged keeps its old atlas. The
    // frame that first sees a scale counts as one, and the bake comes in the sixth frame in a row
    // at that scale.
    if (std::fabs(bake - s.pendingScale) >= 1e-3f) {
      s.pendingScale = bake;
      s.settledFrames = 0;
    }
    if (++s.settledFrames < kSettleFrames) return;
  }
  s.settledFrames = 0;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  // With only the scale changed, the stored ranges still hold and need no rebuilding.
  const ImWchar* ranges = s.glyphsChanged ? glyphRanges() : s.ranges.Data;
  // The existing configurations are edited in place instead of adding fonts again, so the indexes
  // kept in baked stay right.
  for (const BakedFont& b : s.baked) {
    ImFontConfig& config = atlas->ConfigData[b.config];
    config.SizePixels = b.nominal * bake;
    config.GlyphRanges = ranges;
  }
  s.bakedScale = bake;
  s.glyphsChanged = false;
  p::gui::rebuildAtlas();
}

ImU32 rgba(int r, int g, int b, int a) { return IM_COL32(r, g, b, a); }

ImVec4 white(float alpha) { return ImVec4(1.0f, 1.0f, 1.0f, alpha); }

// A key the bindings can name.
bool hasKeyName(int code) {
  const char* name = zant::input::keyNameOf(code);
  return name && *name;
}

}  // namespace

// For example, content scale 2 on a 1920 x 1080 monitor: the height allows 950.4 / 1440 = 0.66 and
// the width 1766.4 / 2560 = 0.69, so s becomes 2 x 0.66 = 1.32. The window is 1689 x 950, placed
// 115 and 65 pixels from the monitor's corner. At content scale 1 the same monitor leaves s at 1
// and nothing is resized.
WindowPlace fitToMonitor(float contentScale, int monitorX, int monitorY, int monitorWidth, int monitorHeight) {
  WindowPlace place;
  double s = std::clamp(double(contentScale), 1.0, 4.0);
  const double fit = std::min((monitorHeight * 0.88) / (s * kDesignHeight), (monitorWidth * 0.92) / (s * kDesignWidth));
  // A monitor size reported as zero gives a fit of 0, which is ignored instead of shrinking the
  // window to nothing. A fit above 1 never enlarges.
  if (fit > 0.0 && fit < 1.0) s *= fit;
  if (s == 1.0) return place;
  place.resize = true;
  place.width = int(s * kDesignWidth);
  place.height = int(s * kDesignHeight);
  place.x = monitorX + std::max(0, (monitorWidth - place.width) / 2);
  place.y = monitorY + std::max(0, (monitorHeight - place.height) / 2);
  return place;
}

// On failure it returns false with the window closed again, and the reason is on stderr.
bool openWindow(const std::string& title, Fonts& fonts) {
  p::WindowFlags flags;
  flags.resizable = true;
  flags.hidden = gameEnv("WINDOW_HIDDEN") != nullptr;
  flags.unfocused = gameEnv("WINDOW_UNFOCUSED") != nullptr;
  std::string reason;
  if (!p::openWindow(kDesignWidth, kDesignHeight, title.c_str(), flags, &reason)) {
    std::fprintf(stderr, "[launcher] the window does not open: %s\n", reason.c_str());
    return false;
  }
  p::setVsync(true);
  // The monitor is asked for only now because the window must exist before it can be on one.
  const int monitor = p::currentMonitor();
  int mx = 0, my = 0;
  p::monitorPosition(monitor, &mx, &my);
  const WindowPlace place =
      fitToMonitor(p::windowContentScale(), mx, my, p::monitorWidth(monitor), p::monitorHeight(monitor));
  if (place.resize) {
    p::setWindowSize(place.width, place.height);
    p::setWindowPosition(place.x, place.y);
  }
  p::setWindowMinimumSize(640, 360);
  p::setTargetFps(60);

  if (!p::gui::beginInit()) {
    p::closeWindow();
    std::fprintf(stderr, "[launcher] the interface does not start\n");
    return false;
  }
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  // Without a file name Dear ImGui neither reads nor writes its settings file.
  io.IniFilename = nullptr;
  // This must follow the resize above, since the bake scale comes from the window's height, and
  // beginInit, which provides the context holding the atlas.
  loadFonts(fonts);
  if (!p::gui::endInit() || !fontsBaked()) {
    std::fprintf(stderr, "[launcher] the launcher's typeface does not bake into the font atlas\n");
    p::gui::shutdown();
    p::closeWindow();
    // The font pointers belonged to the atlas that has just been shut down, so the caller must not
    // keep them.
    fonts = {};
    return false;
  }
  applyStyle();
  return true;
}

// The interface goes first, while the window it draws with still exists. Clearing baked drops
// pointers into the destroyed atlas; with it empty, refreshAtlas does nothing and sizedFont
// returns its argument.
void closeWindow() {
  p::gui::shutdown();
  look().baked.clear();
  look().screenshot.clear();
  p::setVsync(false);
  p::setTargetFps(0);
  p::closeWindow();
}

// False means the loop should end; no frame was begun then, so endFrame must not be called.
bool beginFrame() {
  if (!p::windowReady() || p::windowShouldClose()) return false;
  const int h = p::screenHeight();
  // A window without height keeps the present atlas. Otherwise the height alone sets the scale:
  // 1080 pixels give 1.5.
  if (h > 0) refreshAtlas(float(h) / kDesignHeight);
  p::beginDrawing();
  p::clearBackground({9, 9, 11, 255});
  if (look().fixedStep > 0.0f)
    p::gui::beginDelta(look().fixedStep);
  else
    p::gui::begin();
  return true;
}

// Closes a frame that beginFrame opened.
void endFrame() {
  p::gui::end();
  LookState& s = look();
  // The pixels are read after the interface has been drawn and before endDrawing finishes the
  // frame. The request is cleared whether or not the file was written, so each one is tried once.
  if (!s.screenshot.empty()) {
    const std::vector<uint8_t> rgba = p::readScreenPixels();
    const int w = p::renderWidth(), h = p::renderHeight();
    if (!rgba.empty() && !p::writePng(s.screenshot, rgba.data(), size_t(w) * 4, w, h))
      std::fprintf(stderr, "[launcher] the screenshot %s could not be written\n", s.screenshot.c_str());
    s.screenshot.clear();
  }
  p::endDrawing();
}

// Returns an empty texture when the picture is unusable or the upload fails. The caller owns the
// result and gives it back through unloadTexture.
ArtTexture uploadPicture(const Picture& picture) {
  if (!picture.usable()) return {};
  p::Texture texture = p::loadTexture(picture.width, picture.height, picture.pixels.data());
  if (texture.id == 0) return {};
  p::setTextureFilter(texture, p::TextureFilter::Bilinear);
  // Clamping keeps the bilinear filter from blending the opposite edge into the border.
  p::setTextureWrapClamp(texture);
  return {texture.id, float(picture.width), float(picture.height)};
}

// The handle is emptied afterwards, so a second call on it does nothing. Other copies of the same
// handle are not cleared and must not be used again.
void unloadTexture(ArtTexture& texture) {
  if (texture.id != 0 && texture.width > 0 && texture.height > 0) {
    p::Texture t;
    t.id = unsigned(texture.id);
    t.width = int(texture.width);
    t.height = int(texture.height);
    p::unloadTexture(t);
  }
  texture = {};
}

void requestScreenshot(const std::string& path) { look().screenshot = path; }

std::vector<std::filesystem::path> droppedPaths() {
  std::vector<std::filesystem::path> paths;
  for (const std::string& path : p::takeDroppedPaths()) paths.push_back(pathFromUtf8(path));
  return paths;
}

// Marks every key, mouse button and modifier as released in Dear ImGui's state, so a press already
// recorded there is not carried on.
void forgetInput() {
  if (!ImGui::GetCurrentContext()) return;
  ImGuiIO& io = ImGui::GetIO();
  std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
  std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
  io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
}

// Returns one code for keys and mouse buttons alike: button 1 is 1001, and 0 means nothing was
// pressed. Mouse buttons are tried before keys and lower codes before higher, and whatever has no
// name in the bindings is passed over.
int pressedBindable() {
  for (int button = 0; button < 5; ++button)
    if (p::mouseButtonPressed(button) && hasKeyName(1000 + button)) return 1000 + button;
  for (int code = 32; code <= 336; ++code)
    if (p::keyPressed(code) && hasKeyName(code)) return code;
  return 0;
}

bool backPressedAnyPad() {
  for (int pad = 0; pad < 4; ++pad)
    if (p::gamepadAvailable(pad) && p::gamepadButtonPressed(pad, p::kGamepadButtonRightFaceRight)) return true;
  return false;
}

void* windowHandle() { return p::nativeWindow(); }

// Adds one atlas font for each face and size and records it in baked, which refreshAtlas and
// sizedFont work from. Needs a Dear ImGui context; without a window it bakes at scale 1.
void loadFonts(Fonts& fonts) {
  LookState& s = look();
  s.baked.clear();
  s.glyphsChanged = false;
  const float scale = p::windowReady() && p::screenHeight() > 0 ? float(p::screenHeight()) / kDesignHeight : 1.0f;
  s.bakedScale = bakeScaleFor(scale);
  const ImWchar* ranges = glyphRanges();
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  for (const FaceSizes& face : kFaceSizes) {
    const EmbeddedFace data = embeddedFace(face.face);
    for (float nominal : face.sizes) {
      if (nominal <= 0.0f) break;
      ImFontConfig config;
      config.FontDataOwnedByAtlas = false;  // the data stays in the program
      std::snprintf(config.Name, sizeof config.Name, "%s %.0f", data.name, double(nominal));
      // The size before the call is the index at which the atlas will append this font's
      // configuration.
      const int index = atlas->ConfigData.Size;
      ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data), int(data.size),
                                                 nominal * s.bakedScale, &config, ranges);
      s.baked.push_back({face.face, nominal, index, font});
      if (nominal == kBaseFontSize) fonts[face.face] = font;
    }
  }
  ImGui::GetIO().FontDefault = fonts[kRegular];
}

// Builds the atlas if that has not happened yet, then tests every baked font.
bool fontsBaked() {
  if (!ImGui::GetCurrentContext() || look().baked.empty()) return false;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  if (!atlas->IsBuilt() && !atlas->Build()) return false;
  for (const BakedFont& b : look().baked) {
    if (!b.font || !b.font->IsLoaded() || b.font->Glyphs.Size < 200) return false;
    // The lookup without fallback returns null for a missing glyph; the ordinary one would return
    // a substitute and hide the gap.
    if (!b.font->FindGlyphNoFallback(U'A') || !b.font->FindGlyphNoFallback(0x2026)) return false;
  }
  return true;
}

void applyStyle() {
  ImGuiStyle& style = ImGui::GetStyle();
  // Starting from a fresh style makes the result independent of earlier changes.
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);
  style.WindowPadding = ImVec2(0, 0);
  style.WindowBorderSize = 0;
  style.ChildBorderSize = 0;
  style.FrameBorderSize = 1;
  style.ScrollbarSize = 8;
  style.ScrollbarRounding = 8;
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(rgba(242, 240, 236, 255));
  c[ImGuiCol_WindowBg] = ImVec4(0.035f, 0.035f, 0.043f, 1.0f);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_Border] = white(0.10f);
  c[ImGuiCol_FrameBg] = white(0.05f);
  c[ImGuiCol_FrameBgHovered] = white(0.08f);
  c[ImGuiCol_FrameBgActive] = white(0.10f);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = white(0.12f);
  c[ImGuiCol_ScrollbarGrabHovered] = white(0.22f);
  c[ImGuiCol_ScrollbarGrabActive] = white(0.30f);
  const GameInfo* game = gameInfo();
  const Rgb accent = game ? game->accent : Rgb{};
  c[ImGuiCol_TextSelectedBg] = ImGui::ColorConvertU32ToFloat4(rgba(accent.r, accent.g, accent.b, 114));
  // The kit draws its own focus highlight.
  c[ImGuiCol_NavHighlight] = ImVec4(0, 0, 0, 0);
}

// `face` may be any baked font of the wanted face; a font not in the list, null included, comes
// back unchanged. For example, kRegular at scale 2 is baked at 24 to 34 pixels in steps of 2: a
// request for 27 gets the 28 pixel font, one for 40 the 34 pixel font.
ImFont* sizedFont(ImFont* face, float pixels) {
  const LookState& s = look();
  const BakedFont* base = nullptr;
  for (const BakedFont& b : s.baked)
    if (b.font == face) base = &b;
  if (!base) return face;
  const BakedFont* best = nullptr;
  const BakedFont* largest = nullptr;
  for (const BakedFont& b : s.baked) {
    if (b.face != base->face) continue;
    if (!largest || b.font->FontSize > largest->font->FontSize) largest = &b;
    // The small allowance keeps a rounding error in size times scale from choosing the next larger
    // font.
    if (b.font->FontSize >= pixels - 0.01f && (!best || b.font->FontSize < best->font->FontSize)) best = &b;
  }
  // `largest` is set here because base itself belongs to the face searched.
  return best ? best->font : largest->font;
}

float bakedScale() { return look().bakedScale; }

// Unchanged text returns early and so costs no new bake. Text set before loadFonts is included in
// the first bake, which clears the flag.
void setExtraGlyphs(const std::string& utf8) {
  LookState& s = look();
  if (s.extraGlyphs == utf8) return;
  s.extraGlyphs = utf8;
  s.glyphsChanged = true;
}

void testing::setFixedFrameStep(float seconds) { look().fixedStep = seconds > 0.0f ? seconds : 0.0f; }

}  // namespace zant::launcher::look

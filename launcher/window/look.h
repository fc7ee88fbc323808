#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/picture.h"

struct ImFont;

// The launcher's window and frame: opens and closes the one launcher window
// with its size, fonts and colours, brackets every frame, turns pictures into
// textures, writes requested screenshots and hands the pages the raw inputs
// Dear ImGui does not give them. Main thread only; the application loop owns
// the window (launcher/window/app.h).
namespace zant::launcher {

// An uploaded picture: the texture name as Dear ImGui takes it (0: empty).
struct ArtTexture {
  uint64_t id = 0;
  float width = 0.0f;
  float height = 0.0f;
};

namespace look {

// The four faces of the launcher's typeface, loaded at 17 pixels.
enum Face : int { kRegular = 0, kMedium = 1, kSemibold = 2, kDisplayBold = 3 };
using Fonts = std::array<ImFont*, 4>;

// Where the window goes on its monitor: the window at the content scale,
// shrunk to fit 88 % of the monitor's height and 92 % of its width, centred.
// `resize` false: the window keeps its size and place.
struct WindowPlace {
  bool resize = false;
  int width = 1280, height = 720;
  int x = 0, y = 0;
};
WindowPlace fitToMonitor(float contentScale, int monitorX, int monitorY, int monitorWidth, int monitorHeight);

bool openWindow(const std::string& title, Fonts& fonts);
void closeWindow();
bool beginFrame();
void endFrame();

ArtTexture uploadPicture(const Picture& picture);
void unloadTexture(ArtTexture& texture);

void requestScreenshot(const std::string& path);
std::vector<std::filesystem::path> droppedPaths();
void forgetInput();
int pressedBindable();
bool backPressedAnyPad();
void* windowHandle();

// Steps of openWindow.
void loadFonts(Fonts& fonts);
void applyStyle();

// The baked font of the face nearest above `pixels` (the largest one when
// none is), for text drawn at that size; null without fonts.
ImFont* sizedFont(ImFont* face, float pixels);
// The scale the atlas was last baked at (1 before).
float bakedScale();
// Letters beyond the built-in ranges that the atlas must hold (the language's
// texts); the atlas is baked again at the next frame when they changed.
void setExtraGlyphs(const std::string& utf8);
// Every face baked its glyphs into the atlas (checked when the window opens).
bool fontsBaked();

namespace testing {
// Every frame after this counts `seconds` on the window's clock, whatever
// time it took (0 goes back to the wall clock): a test's screenshot at a
// frame count then shows the same moment of every animation.
void setFixedFrameStep(float seconds);
}  // namespace testing

}  // namespace look
}  // namespace zant::launcher

#pragma once

// Button prompts for the device in use. The game keeps its prompt textures
// (4 bits a pixel, 16-colour palettes) in guest memory and uploads them
// itself; after each pad read a walk over guest memory finds them by size and
// hash, and they are overwritten in place with icons drawn for the chosen
// style, the game's own images kept so that PlayStation restores them. The
// table, its images and locations and the walk belong to the game thread;
// the style in force (game_attach.h) is written by the menu.

#include <cstdint>
#include <string>
#include <vector>

#include "gamemodule/icon_canvas.h"

namespace skorvanhel2 {

// -1 auto, then the styles drawn.
enum PromptStyle : int { kPromptAuto = -1, kPromptPlayStation = 0, kPromptXbox = 1, kPromptSwitch = 2, kPromptKeyboard = 3 };

enum class PromptKind : uint8_t { Button = 0, DirectionPad = 1, Direction = 2 };

struct PromptLocation {
  uint32_t image;    // guest address of the pixel data
  uint32_t palette;  // guest address of the 64 palette bytes
  int style;         // whose image is there now
};

// One known texture of the game.
struct PromptTexture {
  const char* name;
  uint64_t gameHash;  // of the game's own pixel bytes
  uint32_t width, height;
  PromptKind kind;
  uint16_t padMask;  // the console button it stands for; 0 for the whole pad
  PromptIconImage images[4];  // by style; 0 is the game's own, captured when first found
  std::vector<PromptLocation> locations;

  uint32_t pixelBytes() const { return width * height / 2; }
};

// Where the walk over guest memory goes.
inline constexpr uint32_t kPromptScanFrom = 0x400000;
inline constexpr uint32_t kPromptScanTo = 0x1FFF000;
inline constexpr uint32_t kPromptScanStep = 0x100000;  // one pad read's share
inline constexpr uint32_t kPaletteSearchBytes = 256;   // past the pixels

// The style to draw now: the style in force, or for auto the one the active
// device gives (keyboard and mouse 3, a gamepad by its name, else 0).
int detectPromptStyle();

// After each pad read: one step of the walk, then every known location put
// to the wanted style's image. Nothing at all while the style has never been
// other than PlayStation.
void replacePromptTextures(uint8_t* rdram);
// One step of the walk (1 MiB from the cursor).
void scanPromptTextures(uint8_t* rdram);

// The icon for a texture and a style from 1 to 3, drawn at the texture's size
// (drawPromptIcon draws it on a canvas of that size; buildPromptIcon converts).
void drawPromptIcon(IconCanvas& canvas, const PromptTexture& texture, int style);
PromptIconImage buildPromptIcon(const PromptTexture& texture, int style);

// The label of the key bound to a console button, through PromptInputs
// ("" when none).
const char* promptButtonLabel(uint16_t mask);

// The table (17 rows, or a test's own).
std::vector<PromptTexture>& promptTextures();

// What the prompts read of the input: the active device (-2 none yet, -1
// keyboard and mouse, 0..3 a gamepad), its name, and the label of the key
// bound to a console button. The program's own read the host input.
struct PromptInputs {
  int (*device)();
  std::string (*deviceName)();
  const char* (*buttonLabel)(uint16_t mask);
};

}  // namespace skorvanhel2

namespace skorvanhel2::testing {
// Replaces what the prompts read of the input (null fields: the host's).
void setPromptInputs(const PromptInputs& inputs);
// Puts the walk back at its start and replacing as not begun; with `rows` the
// table becomes those (their images and locations cleared), else the game's
// 17 afresh. Not while guest code runs.
struct PromptRow {
  const char* name;
  uint64_t gameHash;
  uint32_t width, height;
  PromptKind kind;
  uint16_t padMask;
};
void resetPrompts(const std::vector<PromptRow>* rows = nullptr);
uint32_t promptScanCursor();
}  // namespace skorvanhel2::testing

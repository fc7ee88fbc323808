#pragma once

// The picture's shape: how wide the game's scenes are drawn (the camera and
// view extents the game sets up, widened in guest memory before the game uses
// them), the HUD's shape and the field of view; and, once per vertical blank,
// which of the game's screens are up and so whether the picture shown is the
// wider one or 4:3. The state here is shared by the view hooks and the screen
// tracker (game thread) and the settings rows (main thread): the auto mode and
// the automatic picture aspect only under the picture-shape mutex, the values
// the rows write while the game thread reads them as atomics; the applied
// values, the frames and the per-object maps belong to the game thread.

#include <array>
#include <cstdint>

#include "gs/gs_view_adjust.h"
#include "runtime/function_table.h"

class PS2Runtime;

namespace skorvanhel2 {

// The game's view set-up (its objects' offsets are the game's own).
inline constexpr uint32_t kCameraSetupFunction = 0x2A10A4;
inline constexpr uint32_t kViewSetupFunction = 0x2D2B3C;
inline constexpr uint32_t kScreenProjectionFunction = 0x382BE8;
inline constexpr uint32_t kCameraWidthOffset = 88;
inline constexpr uint32_t kCameraHeightOffset = 92;
inline constexpr uint32_t kViewWidthOffset = 276;
inline constexpr uint32_t kViewHeightOffset = 280;
inline constexpr uint32_t kViewThirdOffset = 284;

inline constexpr float kFourThirds = 1.3333334f;
inline constexpr float kWiderThanFourThirds = 1.3433334f;  // 4:3 plus 0.01: anything above is widened
inline constexpr float kWidestWindow = 3.5555556f;         // 32:9
// A scene counts as set up while its view is set up at least this often.
inline constexpr int64_t kSceneViewGap = 12;
// Vertical blanks after its last call for which a screen still counts as up.
inline constexpr int64_t kScreenUpGap = 3;
inline constexpr int kViewLogKeyCap = 400;

// An aspect setting read as "%f %c %f" ("16:9", "1.5"): width over height
// (height 1 when only the width is given); 0 when the text gives none, the
// width is not above 0 or a given height is not above 0.
float aspectRatioOf(const char* text);

// SKORVANHEL2_VIEW_LOG (set at all), looked at by each of its users once, at
// its first call.
struct ViewLogSwitch {
  int8_t state = -1;  // -1 not yet looked at, 0 unset, 1 set
  bool on();
};

// --- The picture-shape state ---------------------------------------------

// At the load: the aspect, widescreen (SKORVANHEL2_WIDESCREEN read from the
// environment itself), HUD and field-of-view settings, then the three view
// hooks and the screen hooks when the table holds all three view functions.
void installWidescreen(PS2Runtime& runtime);

// Automatic aspect: 1 with widescreen (the scene follows the window's shape),
// 2 without (the 4:3 picture is shown in the window's shape; no widening).
void setAutoAspect(bool widescreen);
// A fixed aspect: widened to it when above 4:3 + 0.01, else not widened.
void setFixedAspect(float aspect);
// Percent clamped to 50..200, over 100; not finite or not above 0: 1.
void setFovPercent(double percent);
void setHudFit(bool fit);

float wideTargetAspect();
bool hudFit();
float fovFactor();
int autoMode();
float autoPictureAspect();
// What the last camera set-up used: its aspect (0 when not widened) and its
// field-of-view factor (1 when not widened). Game thread.
float appliedAspect();
float appliedFovFactor();

// The auto-mode step of the screen tracker for a window of width x height
// (screen coordinates): nothing with either not above 0.
void followWindowShape(int32_t width, int32_t height);

// --- Widening a view pair -------------------------------------------------

// One per guest object a view hook has seen.
struct ViewScaleState {
  float baseWidth = 0.0f;  // the game's own width; 0 when its pair is not 4:3
  float baseHeight = 0.0f;
  float writtenWidth = 0.0f;  // what the hook last wrote; 0 when it left the game's value
  float writtenHeight = 0.0f;
};

// Scales the 4:3 pair of floats at the two guest addresses from the game's
// own values by the factors, writing only what changes; a pair the hook wrote
// is recognised on the next call, and a value the game writes anew becomes the
// base. False (nothing written) for a pair that is not 4:3, a height not
// above 0, or a value that is infinite or not a number.
bool widenView(uint8_t* rdram, uint32_t widthAddress, uint32_t heightAddress, ViewScaleState& state,
               float widthFactor, float heightFactor);

void onCameraSetup(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void onViewSetup(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void onScreenProjection(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// --- The screens and the picture choice ------------------------------------

enum class ScreenKind : uint8_t { FourThirds = 0, Watched = 1, PauseMenu = 2 };

// The game's screen functions; the word at the screen object's live offset is
// not 0 while the screen is active, the word before it is its step.
struct ScreenRow {
  const char* name;
  uint32_t function;
  uint32_t liveOffset;
  ScreenKind kind;
};
inline constexpr int kScreenCount = 20;
inline constexpr ScreenRow kScreens[kScreenCount] = {
    {"2DEvent", 0x2FBCFC, 428, ScreenKind::Watched},    {"Chapter", 0x2FDE1C, 328, ScreenKind::FourThirds},
    {"GetFriend", 0x2FF314, 308, ScreenKind::Watched},  {"GetWeapon", 0x300F30, 3720, ScreenKind::Watched},
    {"Junk", 0x3058B0, 324, ScreenKind::Watched},       {"Logo", 0x306FF0, 308, ScreenKind::FourThirds},
    {"Option", 0x30AEF4, 332, ScreenKind::Watched},     {"Over", 0x30BF30, 296, ScreenKind::Watched},
    {"Result", 0x30E01C, 308, ScreenKind::FourThirds},  {"Roll", 0x30E974, 316, ScreenKind::Watched},
    {"Save", 0x30FDC0, 316, ScreenKind::FourThirds},    {"SetWeapon", 0x317628, 348, ScreenKind::FourThirds},
    {"Shop", 0x31A170, 348, ScreenKind::Watched},       {"Status", 0x31FAF8, 372, ScreenKind::PauseMenu},
    {"Story", 0x320A2C, 312, ScreenKind::Watched},      {"Title", 0x33C4F8, 320, ScreenKind::FourThirds},
    {"Town", 0x33D2D8, 320, ScreenKind::Watched},       {"UpDragon", 0x33DA20, 308, ScreenKind::Watched},
    {"Wmap", 0x3425D8, 316, ScreenKind::Watched},       {"Menu", 0x1CD338, 308, ScreenKind::Watched},
};
// The wrappers, one per row.
extern const std::array<GuestFunction, kScreenCount> onScreenUp;

// Sets every row's last-seen frame back to long ago and hooks each row's
// function the table holds.
void installScreenHooks(PS2Runtime& runtime);
// True while row `row` was seen within the last 3 vertical blanks of `frame`.
bool screenIsUp(int row, uint64_t frame);

// The follow-the-window step, the screen log and the picture choice for
// vertical blank `frame` (declared with the other per-frame steps).
void trackScreens(uint64_t frame);
// Presents the wide picture or 4:3 and hands the matching view-adjust block
// to the GS side, only when the choice changes.
void choosePictureAspect(uint64_t frame);

// The three view-adjust blocks: none, the wide picture's (or 4:3 with the
// factor 1) and the one under the pause menu.
GsViewParams neutralViewBlock();
GsViewParams normalViewBlock(float horizontalFactor);
GsViewParams pauseViewBlock(float horizontalFactor);

}  // namespace skorvanhel2

namespace skorvanhel2::testing {
// Puts the picture-shape state, the maps, the screens, the picture choice and
// the log switches back as the process starts. Not while guest code runs.
void resetPictureState();
void resetScreenTracker();  // the screens' and the picture choice's part of it
// Where the picture choice hands its blocks (null: GsViewAdjust::set).
using ViewBlockSink = void (*)(const GsViewParams& block);
void setViewBlockSink(ViewBlockSink sink);
}  // namespace skorvanhel2::testing

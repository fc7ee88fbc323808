#pragma once

// The arithmetic of the run loop (PS2Runtime::run), kept apart from the
// window so that it can be checked on its own: where the picture goes in the
// window, how a frame from the GS is staged for the display texture, and the
// mouse-look smoothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class GsFrontEnd;
struct DisplaySnapshot;

namespace run_loop {

// The display texture's size while frames fit it.
inline constexpr int kDisplayWidth = 640;
inline constexpr int kDisplayHeight = 512;
inline constexpr size_t kDisplayStride = size_t(kDisplayWidth) * 4;
inline constexpr size_t kStagingBytes = kDisplayStride * kDisplayHeight;
// The content size shown for a missing frame.
inline constexpr int kMissingWidth = 640;
inline constexpr int kMissingHeight = 448;

struct Rect {
  float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f;
};

// The largest rectangle of the aspect centred in the screen: the aspect is
// presentAspect when above 0, else settingsAspect when above 0, else the
// content's own (each content side counts as at least 1).
Rect letterbox(int contentWidth, int contentHeight, int screenWidth, int screenHeight, float presentAspect,
               float settingsAspect);

// Copies width x height RGBA pixels whose rows lie max(width, 640) pixels
// apart into `tight` (rows width x 4 bytes apart). False, with `tight`
// emptied, when the source is shorter than its rows need or the size is 0.
bool packFrameRows(const uint8_t* source, size_t sourceBytes, uint32_t width, uint32_t height,
                   std::vector<uint8_t>& tight);

// Takes the emulated frame from the GS: the display parameters from the GS
// privileged registers (or the lag snapshot), then, under the output mutex,
// the back end's finish, sync(2) and outputFrame; the frame goes into the
// front end's frame store, and a valid one gets a present record in the draw
// history unless it is frozen. Without a back end or privileged registers
// the store is emptied. True when the frame is valid.
bool takeFrame(GsFrontEnd& gs, const DisplaySnapshot* snapshot);

// What stageFrame put into the staging buffer.
struct Staged {
  int width = 0;  // min(width, 640)
  int rows = 0;   // min(height, 512)
};
// Clears the 640 x 512 staging buffer (kStagingBytes) and copies the first
// min(height, 512) rows of min(width, 640) pixels of the tight frame into its
// top-left corner.
Staged stageFrame(const uint8_t* tight, uint32_t width, uint32_t height, uint8_t* staging);
// Fills the staging buffer with opaque black.
void fillOpaqueBlack(uint8_t* staging);

// The mouse look's two smoothed stick values.
class MouseLook {
 public:
  static constexpr float kMinFrameTime = 0.0005f;
  static constexpr float kMaxFrameTime = 0.1f;
  static constexpr float kSmoothingSeconds = 0.05f;
  static constexpr float kCountsPerStick = 1700.0f;

  void reset() { x_ = y_ = 0.0f; }
  // One captured frame: the mouse moved (dx, dy) over dt seconds.
  void update(float dx, float dy, float dt, float sensitivity);
  float x() const { return x_; }
  float y() const { return y_; }
  // The values limited to -1..1, as the pad's right stick gets them.
  float stickX() const;
  float stickY() const;

 private:
  float x_ = 0.0f, y_ = 0.0f;
};

// "[perf] emu=%.1fs wall=%.1fs speed=%.2fx (recent %.2fx)\n" for `frames`
// shown after `wall` seconds, the last log having been at (lastWall,
// lastFrames).
std::string performanceLine(uint64_t frames, double wall, uint64_t lastFrames, double lastWall);

// The performance read-out's text ("" until the first measure, and while it
// is off): frames per second and speed, refreshed every half second.
const std::string& performanceText();
// The read-out's switch and the background policy are read from the
// settings again at the next frame.
void resetPerformanceOverlayCache();
void resetUnfocusedPolicyCache();

}  // namespace run_loop

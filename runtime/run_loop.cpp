// The host side of a running game: the start of a run, the game thread, one
// host frame after another (picture, diagnostics, controls, drawing, pacing)
// and the bounded shut-down.

#include "runtime/run_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "ee/ee_scheduler.h"
#include "ee/ps2_sif.h"
#include "ee/ps2_syscalls.h"
#include "gpu/display_settings.h"
#include "gpu/gs_gpu_present.h"
#include "gpu/video.h"
#include "gs/gs_worker_services.h"
#include "iop/host_audio.h"
#include "platform/gl_texture.h"
#include "platform/host_thread.h"
#include "platform/input.h"
#include "platform/png.h"
#include "platform/process.h"
#include "platform/window.h"
#include "runtime/host_control.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"
#include "runtime/settings.h"
#include "shell/frame_dump.h"
#include "shell/input.h"
#include "shell/lang.h"
#include "shell/menu.h"
#include "stubs/mpeg_state.h"
#include "vu/vif.h"

namespace p = zant::platform;

namespace run_loop {

// The first positive value of presentAspect, settingsAspect and the content's own ratio decides
// the shape; the content size is raised to 1 so that ratio cannot divide by zero. The picture
// fills the width unless that makes it too tall. With 4:3 on 1920 x 1080, 1920 / 1.333 = 1440
// exceeds 1080, so the height is 1080, the width 1440, x = 240 and y = 0.
Rect letterbox(int contentWidth, int contentHeight, int screenWidth, int screenHeight, float presentAspect,
               float settingsAspect) {
  const float cw = float(std::max(contentWidth, 1));
  const float ch = float(std::max(contentHeight, 1));
  const float sw = float(screenWidth), sh = float(screenHeight);
  float a = cw / ch;
  if (presentAspect > 0.0f) a = presentAspect;
  else if (settingsAspect > 0.0f) a = settingsAspect;
  Rect r;
  r.height = std::min(sw / a, sh);
  r.width = r.height * a;
  r.x = (sw - r.width) * 0.5f;
  r.y = (sh - r.height) * 0.5f;
  return r;
}

// Source rows lie max(width, kDisplayWidth) pixels apart. The last row needs its pixels but no
// padding, so a 512 x 448 frame in 640-pixel rows takes at least 2560 * 447 + 2048 = 1146368
// bytes. A null, zero-sized or shorter source empties `tight` and gives false.
bool packFrameRows(const uint8_t* source, size_t sourceBytes, uint32_t width, uint32_t height,
                   std::vector<uint8_t>& tight) {
  const size_t row = size_t(width) * 4;
  const size_t stride = size_t(std::max<uint32_t>(width, kDisplayWidth)) * 4;
  if (!source || width == 0 || height == 0 || sourceBytes < stride * (size_t(height) - 1) + row) {
    tight.clear();
    return false;
  }
  tight.resize(row * height);
  for (uint32_t y = 0; y < height; ++y) std::memcpy(tight.data() + row * y, source + stride * y, row);
  return true;
}

// Copies the top left part of a tightly packed frame, cut to the display size. Source rows step by
// the full width even when fewer pixels are copied. Whatever a smaller frame does not cover is
// zero, alpha included; the returned width and rows tell the caller which part holds picture.
Staged stageFrame(const uint8_t* tight, uint32_t width, uint32_t height, uint8_t* staging) {
  std::memset(staging, 0, kStagingBytes);
  Staged s;
  s.width = int(std::min<uint32_t>(width, kDisplayWidth));
  s.rows = int(std::min<uint32_t>(height, kDisplayHeight));
  const size_t row = size_t(s.width) * 4;
  for (int y = 0; y < s.rows; ++y) std::memcpy(staging + kDisplayStride * y, tight + size_t(width) * 4 * y, row);
  return s;
}

void fillOpaqueBlack(uint8_t* staging) {
  for (size_t i = 0; i < kStagingBytes; i += 4) {
    staging[i] = staging[i + 1] = staging[i + 2] = 0;
    staging[i + 3] = 255;
  }
}

// Mouse counts per second, scaled, give the stick deflection aimed at. The state moves towards it
// by 1 - e^(-dt / kSmoothingSeconds), so the smoothing follows time and not the frame rate: a dt
// of one kSmoothingSeconds covers about 63 % of the way. Clamping dt first bounds both the divisor
// and the effect of one long frame.
void MouseLook::update(float dx, float dy, float dt, float sensitivity) {
  dt = std::clamp(dt, kMinFrameTime, kMaxFrameTime);
  const float k = 1.0f - std::exp(-dt / kSmoothingSeconds);
  x_ += (dx / dt * sensitivity / kCountsPerStick - x_) * k;
  y_ += (dy / dt * sensitivity / kCountsPerStick - y_) * k;
}

// The state itself stays unclamped: after a flick that drove x_ to 3, the stick reads 1 until the
// smoothing has brought x_ below 1.
float MouseLook::stickX() const { return std::clamp(x_, -1.0f, 1.0f); }
float MouseLook::stickY() const { return std::clamp(y_, -1.0f, 1.0f); }

// 120 emulated seconds in 60 wall seconds print 2.00x; "recent" is the same ratio since the last
// line. `frames` must not be below `lastFrames`, since their difference is unsigned.
std::string performanceLine(uint64_t frames, double wall, uint64_t lastFrames, double lastWall) {
  const double emu = double(frames) / zant::debug::kFramesPerSecond;
  const double speed = wall != 0.0 ? emu / wall : 0.0;
  const double recent =
      wall > lastWall ? (double(frames - lastFrames) / zant::debug::kFramesPerSecond) / (wall - lastWall) : 0.0;
  char line[128];
  std::snprintf(line, sizeof line, "[perf] emu=%.1fs wall=%.1fs speed=%.2fx (recent %.2fx)\n", emu, wall, speed,
                recent);
  return line;
}

const std::string& performanceText() { return Menu::instance().shown.perfText; }
void resetPerformanceOverlayCache() { zant::settings::perfOverlayEnabled = -1; }
void resetUnfocusedPolicyCache() { zant::settings::unfocusedPolicy = -1; }

namespace {
uint64_t readPrivileged(uint64_t* block, int word) {
  return std::atomic_ref<uint64_t>(block[word]).load(std::memory_order_relaxed);
}
}  // namespace

// Gathers the display state under gifMutex, has the back end build the picture under presentMutex,
// stores it under pictureMutex and returns to gifMutex for the history. Each lock is released
// before the next is taken, so none nests in another here. False means there is nothing to show:
// no back end or registers, or an empty image.
bool takeFrame(GsFrontEnd& gs, const DisplaySnapshot* snapshot) {
  DisplayParams params;
  bool haveRegisters = false;
  {
    std::lock_guard<std::recursive_mutex> lock(gs.gifMutex);
    uint64_t* priv = gs.gsPrivileged;
    if (gs.backend && priv) {
      haveRegisters = true;
      if (snapshot) {
        params.pmode = snapshot->pmode;
        params.smode2 = snapshot->smode2;
        params.dispfb1 = snapshot->dispfb1;
        params.display1 = snapshot->display1;
        params.dispfb2 = snapshot->dispfb2;
        params.display2 = snapshot->display2;
        params.bgcolor = snapshot->bgcolor;
        params.vblankCount = snapshot->frame;
      } else {
        params.pmode = readPrivileged(priv, GsPriv::PMODE);
        params.smode2 = readPrivileged(priv, GsPriv::SMODE2);
        params.dispfb1 = readPrivileged(priv, GsPriv::DISPFB1);
        params.display1 = readPrivileged(priv, GsPriv::DISPLAY1);
        params.dispfb2 = readPrivileged(priv, GsPriv::DISPFB2);
        params.display2 = readPrivileged(priv, GsPriv::DISPLAY2);
        params.bgcolor = readPrivileged(priv, GsPriv::BGCOLOR);
        params.vblankCount = readPrivileged(priv, GsPriv::VBLANK_COUNT);
      }
      params.frames[0] = gs.contexts[0].frame;
      params.frames[1] = gs.contexts[1].frame;
      params.feedbackSource = gs.feedbackBlend.source;
      params.feedbackTarget = gs.feedbackBlend.targetFbp;
      params.feedbackActive = gs.feedbackBlend.active != 0;
    }
  }

  // Drops the stored picture too, so that showCpuPicture does not go on showing an older one.
  if (!haveRegisters) {
    std::lock_guard<std::mutex> lock(gs.pictureMutex);
    gs.lastPicture = GsPresentedPicture{};
    return false;
  }
  FrameImage image;
  {
    std::lock_guard<std::mutex> lock(gs.presentMutex);
    gs.backend->finish();
    gs.backend->sync(2);
    image = gs.backend->outputFrame(params);
  }
  const bool valid = !image.rgba.empty() && image.width != 0 && image.height != 0;
  GsDrawRecord present;
  present.width = image.width;
  present.height = image.height;
  present.displayBase = image.displayBase;
  present.shownBase = image.shownBase;
  present.fromFeedback = image.fromFeedback ? 1 : 0;
  {
    std::lock_guard<std::mutex> lock(gs.pictureMutex);
    // Assigns the FrameImage part alone, so `valid` is set separately, under the same lock that
    // showCpuPicture holds to read both.
    static_cast<FrameImage&>(gs.lastPicture) = std::move(image);
    gs.lastPicture.valid = valid ? 1 : 0;
  }
  if (valid) {
    std::lock_guard<std::recursive_mutex> lock(gs.gifMutex);
    if (!gs.historyIsFrozen) {
      GsDrawRecord record;
      gs.captureDrawRecord(record, GsDrawRecord::Present);
      record.width = present.width;
      record.height = present.height;
      record.displayBase = present.displayBase;
      record.shownBase = present.shownBase;
      record.fromFeedback = present.fromFeedback;
      gs.pushDrawRecord(record);
    }
  }
  return valid;
}

}  // namespace run_loop

namespace {

using run_loop::kDisplayHeight;
using run_loop::kDisplayWidth;

constexpr int kStopWaitSeconds = 5;

// A trace switch of the form seconds[:count].
struct TraceSwitch {
  uint64_t frame = 0;
  int32_t count = 0;
};

// A text ending in ":40" gives a count of 40, one without a colon gives defaultCount, and a colon
// without digits gives 0, since atoi finds no number.
TraceSwitch readTraceSwitch(const char* variable, int32_t defaultCount) {
  TraceSwitch t;
  t.frame = zant::debug::envSecondsToFrame(variable);
  t.count = defaultCount;
  if (const char* text = std::getenv(variable)) {
    if (const char* colon = std::strchr(text, ':')) t.count = std::atoi(colon + 1);
  }
  return t;
}

const TraceSwitch& gifTraceSwitch() {
  static const TraceSwitch t = readTraceSwitch("ZANT_GIF_TRACE", 16);
  return t;
}
const TraceSwitch& vif1TraceSwitch() {
  static const TraceSwitch t = readTraceSwitch("ZANT_VIF1_TRACE", 256);
  return t;
}

// What the run loop keeps across frames. Process-wide; the per-run fields
// start again with each run.
struct RunLoopState {
  p::Texture displayTexture;
  std::vector<uint8_t> staging;  // 640 x 512 RGBA, allocated once
  std::vector<uint8_t> tight;    // packed rows of the last frame; only grows

  // Means something only while frameTaken is set: schedulerFrame can return 0, so 0 cannot mark
  // "none".
  uint64_t lastTakenFrame = 0;
  bool frameTaken = false;
  bool uploaded = false;
  int contentWidth = 0;
  int contentHeight = 0;

  bool gpuOnShow = false;
  uint64_t lastGpuSequence = 0;
  p::Texture gpuTexture;
  int appliedFilter = -1;  // -1: none applied yet

  uint64_t lastWindowDump = 0;

  bool perfStarted = false;
  std::chrono::steady_clock::time_point perfStart;
  double perfLastWall = 0.0;
  uint64_t perfLastFrames = 0;
  uint64_t perfNextFrame = 0;

  bool gifTraceStarted = false;
  bool vif1TraceStarted = false;
  bool mouseCaptured = false;
  run_loop::MouseLook look;

  // The main thread's count of presented frames (the frame last taken), for
  // the scheduler's frame-dump pacing.
  std::atomic<uint64_t> presentedFrame{0};

  // Must run before the game thread starts, as the scheduler's pacing is given presentedFrame. The
  // display texture is left for run() to replace, and the buffers keep their memory. Clearing
  // perfStarted is enough for the performance log, whose first step sets the other perf fields.
  void beginRun() {
    if (staging.empty()) staging.assign(run_loop::kStagingBytes, 0);
    lastTakenFrame = 0;
    frameTaken = uploaded = false;
    contentWidth = contentHeight = 0;
    gpuOnShow = false;
    lastGpuSequence = 0;
    gpuTexture = {};
    appliedFilter = -1;
    lastWindowDump = 0;
    perfStarted = false;
    gifTraceStarted = vif1TraceStarted = false;
    mouseCaptured = false;
    look.reset();
    presentedFrame.store(0);
  }
};

RunLoopState& runLoopState() {
  static RunLoopState s;
  return s;
}

uint64_t schedulerFrame(PS2Runtime& runtime) {
  if (EeScheduler* s = runtime.eeScheduler()) return s->frameCount();
  if (GuestScheduler* s = runtime.scheduler()) return s->frameCount();
  return 0;
}

// Uploads a picture of the texture's size (or the given size with a back end).
void uploadPicture(p::Texture& texture, const uint8_t* rgba, int width, int height) {
  if (zant::video::Backend* backend = zant::video::activeBackend()) {
    if (width > 0 && height > 0) backend->uploadFrame(rgba, width, height);
    return;
  }
  // No size is passed here, so `rgba` must cover the whole texture; showCpuPicture therefore
  // resizes the texture before it uploads.
  p::updateTexture(texture, rgba);
}

// Asks the GS for the emulated frame F and keeps it in the front end's frame
// store; true when the GPU renderer's newest surface is to be shown instead.
bool takeNewFrame(PS2Runtime& runtime, RunLoopState& st, uint64_t frame, const DisplaySnapshot* snapshot) {
  run_loop::takeFrame(runtime.gs, snapshot);
  st.lastTakenFrame = frame;
  st.frameTaken = true;

  // The GPU renderer's picture, when it presented a new one.
  zant::video::Backend* backend = zant::video::activeBackend();
  // The exchange takes the fence out in one step, so the same one cannot be waited for and deleted
  // twice.
  if (!backend) p::waitAndDeleteFence(GSGpu::pendingGlFence.exchange(nullptr));
  const GSGpu::PresentedFrame presented = GSGpu::presentedFrame();
  if (presented.id == 0 || presented.sequence == st.lastGpuSequence) return false;
  st.lastGpuSequence = presented.sequence;
  st.gpuOnShow = true;
  // A new id or size needs a new description. The filter is set here because drawStep reapplies it
  // only when the setting changes.
  if (!backend && (st.gpuTexture.id != presented.id || st.gpuTexture.width != presented.width ||
                   st.gpuTexture.height != presented.height)) {
    st.gpuTexture = p::Texture{presented.id, presented.width, presented.height, 1, p::TextureFormat::Rgba8};
    p::setTextureFilter(st.gpuTexture,
                        linearFilterEnabled() ? p::TextureFilter::Bilinear : p::TextureFilter::Point);
  }
  if (zant::debug::frameDumpDue(frame)) {
    const std::string path = zant::debug::dumpFileName(FrameDumpConfig::instance().directory, 'f', frame);
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    bool read = false;
    if (backend) {
      read = backend->readPresentedSurface(pixels, w, h);
    } else {
      read = p::readTexturePixels(st.gpuTexture, pixels);
      w = st.gpuTexture.width;
      h = st.gpuTexture.height;
    }
    if (read) p::writePng(path, pixels.data(), size_t(w) * 4, w, h);
    // Raised after the PNG is written, and also when the read failed; otherwise exitAtStep could
    // be held back by a frame that has no picture. The release order pairs with the acquire loads
    // in exitAtStep and endFrameStep.
    std::atomic<uint64_t>& last = zant::debug::lastDumpedFrame();
    if (last.load() < frame) last.store(frame, std::memory_order_release);
  }
  st.contentWidth = presented.width;
  st.contentHeight = presented.height;
  return true;
}

// The frame store's picture into the display texture (frame dumps on the way).
void showCpuPicture(PS2Runtime& runtime, RunLoopState& st, uint64_t frame) {
  st.gpuOnShow = false;
  GsFrontEnd& gs = runtime.gs;
  bool valid = false;
  uint32_t width = 0, height = 0;
  {
    // The rows are packed while the lock is held, so the upload and the PNG below can work from
    // st.tight without it.
    std::lock_guard<std::mutex> lock(gs.pictureMutex);
    const GsPresentedPicture& picture = gs.lastPicture;
    if (picture.valid && !picture.rgba.empty()) {
      width = picture.width;
      height = picture.height;
      valid = run_loop::packFrameRows(picture.rgba.data(), picture.rgba.size(), width, height, st.tight);
    }
  }
  // The texture goes back to the display size because the staging buffer holds just that much. The
  // frame is still passed to the dump code, with no pixels.
  if (!valid) {
    resizeFrameTexture(st.displayTexture, kDisplayWidth, kDisplayHeight);
    run_loop::fillOpaqueBlack(st.staging.data());
    uploadPicture(st.displayTexture, st.staging.data(), kDisplayWidth, kDisplayHeight);
    zant::debug::dumpFramePng(nullptr, 0, 0, 0, frame);
    st.contentWidth = run_loop::kMissingWidth;
    st.contentHeight = run_loop::kMissingHeight;
    return;
  }
  st.contentWidth = int(width);
  st.contentHeight = int(height);
  // A 720 x 480 picture is too wide for the staging buffer and gets a texture of its own size. A
  // 512 x 448 one is copied into the 640 x 512 buffer, and contentWidth x contentHeight keeps the
  // unused border out of the drawing.
  if (width > uint32_t(kDisplayWidth) || height > uint32_t(kDisplayHeight)) {
    resizeFrameTexture(st.displayTexture, int(width), int(height));
    uploadPicture(st.displayTexture, st.tight.data(), int(width), int(height));
    zant::debug::dumpFramePng(st.tight.data(), size_t(width) * 4, int(width), int(height), frame);
  } else {
    resizeFrameTexture(st.displayTexture, kDisplayWidth, kDisplayHeight);
    const run_loop::Staged staged = run_loop::stageFrame(st.tight.data(), width, height, st.staging.data());
    uploadPicture(st.displayTexture, st.staging.data(), kDisplayWidth, kDisplayHeight);
    zant::debug::dumpFramePng(st.staging.data(), run_loop::kDisplayStride, staged.width, staged.rows, frame);
  }
}

// Step 3: the picture of this host frame. Returns the frame shown.
uint64_t pictureStep(PS2Runtime& runtime, RunLoopState& st) {
  uint64_t frame = schedulerFrame(runtime);
  DisplaySnapshot snapshot;
  const DisplaySnapshot* lag = nullptr;
  // With GS lag the picture is numbered by its snapshot instead of the scheduler's count, so
  // number and registers belong together. Without a snapshot, or with one of frame 0, the live
  // registers are used.
  if (gsLagFrames() != 0 && GsWorker::instance().displaySnapshot(snapshot) && snapshot.frame != 0) {
    frame = snapshot.frame;
    lag = &snapshot;
  }
  // The host can draw more often than the game makes frames: an unchanged number keeps the
  // uploaded picture and does not ask the GS again.
  if (st.frameTaken && frame == st.lastTakenFrame && st.uploaded) {
    if (st.contentWidth == 0) st.contentWidth = 640;
    if (st.contentHeight == 0) st.contentHeight = 448;
    return frame;
  }
  bool gpuPicture = false;
  if (!(st.frameTaken && frame == st.lastTakenFrame)) gpuPicture = takeNewFrame(runtime, st, frame, lag);
  if (!gpuPicture) showCpuPicture(runtime, st, frame);
  st.uploaded = true;
  // Stored last, after any dump of this frame, because the scheduler's pacing watches this count.
  st.presentedFrame.store(frame, std::memory_order_release);
  return frame;
}

// Step 4: the GIF and VIF1 traces start at their time.
void traceStep(RunLoopState& st, uint64_t frameCount) {
  const TraceSwitch& gif = gifTraceSwitch();
  // The test is >= and not ==, as the count can jump past the frame between two host frames; the
  // started flag then keeps the budget from being refilled.
  if (gif.frame != 0 && !st.gifTraceStarted && frameCount >= gif.frame) {
    st.gifTraceStarted = true;
    ps2_runtime::gifWildPrimitiveBudget.store(gif.count);
  }
  const TraceSwitch& vif1 = vif1TraceSwitch();
  if (vif1.frame != 0 && !st.vif1TraceStarted && frameCount >= vif1.frame) {
    st.vif1TraceStarted = true;
    Vif1::traceBudget.store(vif1.count);
  }
}

// Step 5: the performance log.
void performanceLogStep(RunLoopState& st, uint64_t frames) {
  static const uint64_t interval = zant::debug::envSecondsToFrame("ZANT_PERF_LOG");
  if (interval == 0) return;
  if (!st.perfStarted) {
    st.perfStarted = true;
    st.perfStart = std::chrono::steady_clock::now();
    st.perfLastWall = 0.0;
    st.perfLastFrames = 0;
    st.perfNextFrame = interval;
  }
  // With an interval of 600 and a count that jumps from 590 to 1810, one line is printed and
  // perfNextFrame moves from 600 to 2400; the missed lines are not made up. It thereby stays above
  // perfLastFrames, which keeps performanceLine's unsigned difference valid.
  if (frames < st.perfNextFrame) return;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - st.perfStart).count();
  std::fputs(run_loop::performanceLine(frames, wall, st.perfLastFrames, st.perfLastWall).c_str(), stderr);
  st.perfLastWall = wall;
  st.perfLastFrames = frames;
  while (st.perfNextFrame <= frames) st.perfNextFrame += interval;
}

// Step 7: the exit at a set time.
void exitAtStep(uint64_t frameShown) {
  static const uint64_t exitFrame = zant::debug::envSecondsToFrame("ZANT_EXIT_AT");
  const FrameDumpConfig& dumps = FrameDumpConfig::instance();
  if (exitFrame == 0 || frameShown < exitFrame) return;
  // If the exit frame is itself to be dumped, the exit waits until lastDumpedFrame has reached it,
  // so that its PNG is not lost.
  if (!dumps.directory.empty() && dumps.isDumpFrame(exitFrame) &&
      zant::debug::lastDumpedFrame().load(std::memory_order_acquire) < exitFrame)
    return;
  std::fprintf(stderr, "[run] ZANT_EXIT_AT reached at emu=%.2fs\n",
               double(frameShown) / zant::debug::kFramesPerSecond);
  HostAudio::stop();
  p::exitNow(0);
}

// Step 9: the gamepad mapping file, once per process.
void gamepadMappingStep() {
  static bool done = false;
  if (done) return;
  // Set before the file is tried, so a missing file is not looked for again on later host frames.
  done = true;
  const char* named = std::getenv("ZANT_GAMEPAD_DB");
  const std::string path = named && *named ? named : "gamecontrollerdb.txt";
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  p::updateGamepadMappings(text.str().c_str());
}

// Step 10: mouse look.
void mouseLookStep(RunLoopState& st) {
  const zant::input::InputBindings& b = zant::input::bindings();
  bool on = b.mouseLook;
  float sensitivity = b.mouseSensitivity;
  const float sensitivityOverride = zant::host::mouseSensitivityOverride.load(std::memory_order_relaxed);
  // A negative override means "none", here and for the switch below; 0 is a real value in both: no
  // movement, and mouse look off.
  if (sensitivityOverride >= 0.0f) sensitivity = sensitivityOverride;
  const int32_t onOverride = zant::host::mouseLookOverride.load(std::memory_order_relaxed);
  if (onOverride >= 0) on = onOverride != 0;

  const bool capture = on && zant::input::activeDevice() == -1 && p::windowFocused() &&
                       !zant::host::cursorReleased.load(std::memory_order_relaxed);
  // The mouse is captured or released on a change alone. The reset keeps a deflection from before
  // the change out of the next capture.
  if (capture != st.mouseCaptured) {
    st.mouseCaptured = capture;
    if (capture) p::captureMouse();
    else p::releaseMouse();
    st.look.reset();
  }
  if (capture) {
    const p::Vector2 delta = p::mouseDelta();
    st.look.update(delta.x, delta.y, zant::video::frameTime(), sensitivity);
  }
  // Published without capture too, so that the state left by reset() reaches the readers once the
  // mouse is released.
  zant::host::mouseLookX.store(st.look.stickX(), std::memory_order_relaxed);
  zant::host::mouseLookY.store(st.look.stickY(), std::memory_order_relaxed);
}

// Steps 13 and 14: begin the frame and draw the picture letterboxed.
void drawStep(RunLoopState& st) {
  zant::video::Backend* backend = zant::video::activeBackend();
  if (backend) {
    zant::video::beginFrame();
  } else {
    p::beginDrawing();
    p::clearBackground({0, 0, 0, 255});
  }
  const int cw = std::max(st.contentWidth, 1), ch = std::max(st.contentHeight, 1);
  const run_loop::Rect r = run_loop::letterbox(cw, ch, p::screenWidth(), p::screenHeight(), presentAspectOverride(),
                                               DisplaySettings::instance().aspect);
  const bool linear = linearFilterEnabled();
  if (backend) {
    zant::video::drawFrame(st.gpuOnShow, float(cw), float(ch), r.x, r.y, r.width, r.height, linear);
    return;
  }
  // appliedFilter starts at -1, which equals neither 0 nor 1, so the first frame of a run sets the
  // filter. A back end is handed `linear` with the draw instead.
  if (int(linear) != st.appliedFilter) {
    st.appliedFilter = int(linear);
    const p::TextureFilter filter = linear ? p::TextureFilter::Bilinear : p::TextureFilter::Point;
    p::setTextureFilter(st.displayTexture, filter);
    if (st.gpuTexture.id != 0) p::setTextureFilter(st.gpuTexture, filter);
  }
  const p::Texture& shown = st.gpuOnShow ? st.gpuTexture : st.displayTexture;
  p::drawTexture(shown, p::Rect{0.0f, 0.0f, float(cw), float(ch)}, p::Rect{r.x, r.y, r.width, r.height});
}

// Step 16: the window dump and the end of the frame.
void endFrameStep(RunLoopState& st) {
  static const bool windowDump = std::getenv("ZANT_WINDOW_DUMP") != nullptr;
  zant::video::Backend* backend = zant::video::activeBackend();
  const uint64_t dumped = zant::debug::lastDumpedFrame().load(std::memory_order_acquire);
  if (windowDump && dumped != st.lastWindowDump) {
    st.lastWindowDump = dumped;
    const std::string path = zant::debug::dumpFileName(FrameDumpConfig::instance().directory, 'w', dumped);
    if (backend) {
      std::vector<uint8_t> pixels;
      int w = 0, h = 0;
      // The pixels are read before endFrame, while the drawn frame is still in the back buffer;
      // the other branch keeps the same order.
      if (zant::video::captureBackBuffer(pixels, w, h)) p::writePng(path, pixels.data(), size_t(w) * 4, w, h);
      zant::video::endFrame();
    } else {
      const std::vector<uint8_t> pixels = p::readScreenPixels();
      const int w = p::renderWidth(), h = p::renderHeight();
      if (!pixels.empty()) p::writePng(path, pixels.data(), size_t(w) * 4, w, h);
      p::endDrawing();
    }
    // Both branches have ended the frame already; falling through would end it twice.
    return;
  }
  if (backend) zant::video::endFrame();
  else p::endDrawing();
}

}  // namespace

// ---------------------------------------------------------------------------
// Low memory

void PS2Runtime::prepareLowMemory(uint8_t* rdram) {
  if (!rdram) return;
  auto put = [&](uint32_t offset, uint32_t value) {
    std::memcpy(rdram + offset, &value, 4);
    lowMemoryWords.insert(offset);
  };
  std::lock_guard<std::mutex> lock(syscallHandlerMutex);
  // Clears the words the last call wrote, so that an entry for a handler since removed does not
  // stay behind. Other low memory is left alone.
  for (uint32_t offset : lowMemoryWords) std::memset(rdram + offset, 0, 4);
  lowMemoryWords.clear();
  put(0x2F0, 0x8001);
  put(0x2F8, 0x1F80);
  for (const auto& [number, handler] : syscallHandlers) {
    // As signed values the numbers can be negative: 0xFFFFFFFF is -1, whose slot lies 4 bytes
    // below kVectorTableBase. The 64-bit sum keeps 4 * n signed, and the range check keeps the
    // slot inside the table.
    const int32_t n = static_cast<int32_t>(number);
    if (n < ps2_syscalls::kVectorTableLowest || n > ps2_syscalls::kVectorTableHighest) continue;
    put(static_cast<uint32_t>(int64_t{ps2_syscalls::kVectorTableBase} + 4 * int64_t{n}), handler);
  }
}

// ---------------------------------------------------------------------------
// The game thread

void PS2Runtime::gameThreadMain(PS2Runtime* runtime, std::atomic<bool>* finished) {
  setCurrentThreadName("GameThread");
  // Whatever is thrown in here is caught and printed, so `finished` is still set at the end; run()
  // would otherwise go on looping for a game that has stopped.
  try {
    EeScheduler* scheduler = runtime->eeScheduler();
    if (!scheduler) throw std::runtime_error("the runtime has no EE scheduler");
    scheduler->start(runtime->memory.rdram, runtime->mainContext);
    scheduler->run();
    RUNTIME_LOG("Game thread returned. PC=0x" << std::hex << runtime->guestPc.load() << " RA=0x"
                                              << runtime->mainContext.r[31].u32[0] << "\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error during program execution: %s\n", e.what());
  } catch (...) {
    std::fputs("Error during program execution: unknown exception\n", stderr);
  }
  // The last use of `finished`, which lives in run(). The release pairs with run()'s acquire
  // loads, so the game thread's writes are visible once true is read.
  finished->store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// The run loop

void PS2Runtime::run() {
  RunLoopState& st = runLoopState();
  st.beginRun();

  stopRequested.store(false, std::memory_order_relaxed);
  ps2_stubs::resetSifStateLocked();
  if (iop) iop->reset();
  resetMpegState();
  prepareLowMemory(memory.rdram);

  std::memset(mainContext.vi, 0, sizeof mainContext.vi);
  // Writing all 128 bits clears the upper lanes as well. The address is 16 bytes below 32 MiB
  // (0x2000000).
  mainContext.r[29].u128 = 0x1FFFFF0;
  guestPc.store(mainContext.pc);
  guestRa.store(mainContext.r[31].u32[0]);
  guestSp.store(mainContext.r[29].u32[0]);
  guestGp.store(mainContext.r[28].u32[0]);
  RUNTIME_LOG("Starting execution at address 0x" << std::hex << mainContext.pc);

  // The display texture; with a presentation back end only its size counts.
  p::unloadTexture(st.displayTexture);
  if (zant::video::activeBackend()) {
    st.displayTexture = p::Texture{0, kDisplayWidth, kDisplayHeight, 1, p::TextureFormat::Rgba8};
  } else {
    st.displayTexture = p::loadTextureFilled(kDisplayWidth, kDisplayHeight, {0, 0, 0, 0});
    p::setTextureFilter(st.displayTexture,
                        linearFilterEnabled() ? p::TextureFilter::Bilinear : p::TextureFilter::Point);
    p::setTextureWrapClamp(st.displayTexture);
  }

  // The scheduler waits at its vertical blanks for the frame dumps.
  if (eeScheduler_) {
    ee::FramePacing pacing;
    pacing.dumps = FrameDumpConfig::instance();
    pacing.dumpedFrames = &zant::debug::lastDumpedFrame();
    pacing.presentedFrames = &st.presentedFrame;
    eeScheduler_->setFramePacing(std::move(pacing));
  }

  // Captured by reference: run() must not return while the thread lives, which the join or the end
  // of the program below ensures.
  std::atomic<bool> finished{false};
  std::unique_ptr<LargeStackThread> gameThread =
      std::make_unique<LargeStackThread>([this, &finished] { gameThreadMain(this, &finished); });

  while (!stopRequested.load(std::memory_order_relaxed) && !finished.load(std::memory_order_acquire)) {
    const uint64_t frameShown = pictureStep(*this, st);
    zant::host::windowWidth.store(p::screenWidth(), std::memory_order_relaxed);
    zant::host::windowHeight.store(p::screenHeight(), std::memory_order_relaxed);
    // Read again after the picture, so it can be ahead of frameShown. The traces and the log go by
    // the emulation's progress, the timed exit by what has been shown.
    const uint64_t frames = schedulerFrame(*this);
    traceStep(st, frames);
    performanceLogStep(st, frames);
    updatePerfReadout(p::clockSeconds(), frames);
    exitAtStep(frameShown);
    if (p::keyPressed(p::kKeyF11)) applyWindowMode();
    gamepadMappingStep();
    mouseLookStep(st);
    Menu::instance().update(p::clockSeconds());
    applyUnfocusedPolicy();
    drawStep(st);
    // Called after the picture is drawn and before the frame ends, so what the hook draws lands on
    // top.
    if (hooksActive && onFrame) onFrame(this, hookUser);
    endFrameStep(st);

    if (p::windowShouldClose() || zant::host::quitRequested.load()) {
      RUNTIME_LOG("[run] window close requested, breaking out of loop");
      // Muted and hidden at once, because the wait below can last up to kStopWaitSeconds.
      HostAudio::setMuted(true);
      p::hideWindow();
      requestStop();
      break;
    }
  }

  // Shut-down: the game thread gets a bounded time to stop.
  requestStop();
  // Also reached when the game ended by itself; `finished` is then true already and the wait is
  // skipped. The steady clock keeps a change of the system time from stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStopWaitSeconds);
  while (!finished.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Returning is not possible while the thread still uses `finished` and this runtime, so the
  // process ends here, without the shut-down hook.
  if (!finished.load(std::memory_order_acquire)) {
    std::fprintf(stderr, "[run] the game's thread did not stop within %d s (PC=0x%x): the program ends without it\n",
                 kStopWaitSeconds, guestPc.load());
    p::exitNow(0);
  }
  gameThread->join();
  gameThread.reset();

  // Runs after the join, when the game thread is gone, and before the window closes. The hooks are
  // then switched off and have to be activated again for another run.
  if (hooksActive && onShutdown) onShutdown(this, hookUser);
  hooksActive = false;

  // The texture is unloaded while the window, and with it the graphics context, still exists.
  if (!zant::video::activeBackend()) p::unloadTexture(st.displayTexture);
  st.displayTexture = {};
  if (p::windowReady()) p::closeWindow();
  openedWindow_ = false;
  RUNTIME_LOG("[run] exiting loop");
}

/*
 * Picks the graphics interface at start-up and keeps the single process-wide presentation state
 * that the frame calls work on. `start` turns the setting into a back end; when that fails no back
 * end is stored, the calls below find none, and the window's OpenGL context draws. A frame runs
 * beginFrame, drawFrame, endFrame in that order: the first decides whether the window can be
 * drawn, the second relies on that decision, and the third presents and paces. The vsync wish
 * lives here too, so it can be set before a back end exists.
 */
#include "gpu/video.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "gpu/d3d12_backend.h"
#include "gpu/vulkan_backend.h"
#include "platform/frame_pacer.h"
#include "platform/window.h"
#include "runtime/settings.h"

namespace zant::video {

namespace {

struct Presentation {
  GraphicsApi api = GraphicsApi::OpenGL;
  std::unique_ptr<Backend> backend;
  bool vsync = false;
  int lastWidth = 0, lastHeight = 0;  // client size last given to the back end
  double lastStamp = 0.0;             // clock reading at the end of the last frame
  float frameTime = 0.0f;
  bool ready = false;  // the back end's frame can be drawn
  platform::FramePacer pacer;
  testing::BackendFactory factory;
};

// Built on first use, so no call depends on the order of static initialisation across files; the
// back end it owns is destroyed at exit unless `reset` did so before.
Presentation& presentation() {
  static Presentation p;
  return p;
}

// Both back ends are built in; Direct3D 12's does not start on Linux. Tests
// may make their own.
std::unique_ptr<Backend> makeBackend(GraphicsApi api) {
  Presentation& p = presentation();
  // The factory wins for each interface and may return null; `start` treats null like an interface
  // that is not built in.
  if (p.factory) return p.factory(api);
  if (api == GraphicsApi::Vulkan) return std::make_unique<Vulkan>();
  if (api == GraphicsApi::Direct3D12) return std::make_unique<Direct3D12>();
  return nullptr;
}

}  // namespace

ApiChoice chooseGraphicsApi(const char* value) {
  if (!value) return {};
  std::string name = value;
  // The unsigned char parameter matters: tolower is undefined for a negative char. "DX12" becomes
  // "dx12" and matches below.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  static const struct {
    const char* name;
    GraphicsApi api;
  } kNames[] = {
      {"d3d12", GraphicsApi::Direct3D12},  {"dx12", GraphicsApi::Direct3D12},
      {"direct3d12", GraphicsApi::Direct3D12}, {"directx12", GraphicsApi::Direct3D12},
      {"directx", GraphicsApi::Direct3D12}, {"direct3d", GraphicsApi::Direct3D12},
      {"vulkan", GraphicsApi::Vulkan},      {"vk", GraphicsApi::Vulkan},
      {"opengl", GraphicsApi::OpenGL},      {"gl", GraphicsApi::OpenGL},
  };
  for (const auto& n : kNames)
    if (name == n.name) return {n.api, true};
  return {GraphicsApi::OpenGL, false};
}

const char* apiDisplayName(GraphicsApi api) {
  switch (api) {
    case GraphicsApi::Direct3D12: return "Direct3D 12";
    case GraphicsApi::Vulkan: return "Vulkan";
    case GraphicsApi::OpenGL: break;
  }
  return "OpenGL";
}

void start() {
  const char* value = zant::settings::lookup("ZANT_GRAPHICS_API", "display.api");
  ApiChoice choice = chooseGraphicsApi(value);
  // `value` is not null here, because null comes back as known.
  if (!choice.known) std::fprintf(stderr, "[video] display.api = %s is not one this build has: OpenGL\n", value);
  if (choice.api == GraphicsApi::OpenGL) return;
  Presentation& p = presentation();
  if (p.backend) return;

  // Linux has no child window: a back end draws into the main window itself.
  std::string error = "not in this build";
  std::unique_ptr<Backend> backend = makeBackend(choice.api);
  if (backend) {
    int w = platform::renderWidth(), h = platform::renderHeight();
    // A window that cannot be drawn is recorded as 0 by 0 while the back end is created at 1 by 1.
    // The first drawable size, say 1280 by 720, then differs from the record and makes beginFrame
    // resize.
    bool drawable = !platform::windowMinimized() && w > 0 && h > 0;
    p.lastWidth = drawable ? w : 0;
    p.lastHeight = drawable ? h : 0;
    // Set before create, so the first swap chain already follows the wish.
    backend->setVsync(p.vsync);
    if (backend->create(platform::nativeWindow(), std::max(p.lastWidth, 1), std::max(p.lastHeight, 1), error)) {
      p.backend = std::move(backend);
      p.api = choice.api;
      p.lastStamp = platform::clockSeconds();
      std::fprintf(stderr, "[video] %s\n", apiDisplayName(choice.api));
      return;
    }
    backend.reset();
    if (error.empty()) error = "not in this build";
  }
  std::fprintf(stderr, "[video] %s could not start (%s): drawing with OpenGL\n", apiDisplayName(choice.api),
               error.c_str());
  p.lastWidth = p.lastHeight = 0;
}

uint8_t graphicsApi() { return uint8_t(presentation().api); }

Backend* activeBackend() { return presentation().backend.get(); }

void setVsync(bool on) {
  Presentation& p = presentation();
  p.vsync = on;
  if (p.backend) p.backend->setVsync(on);
  else if (platform::windowReady()) platform::setVsync(on);
}

bool vsyncWish() { return presentation().vsync; }

float frameTime() {
  Presentation& p = presentation();
  return p.backend ? p.frameTime : platform::frameTime();
}

void beginFrame() {
  Presentation& p = presentation();
  if (!p.backend) return;
  const int w = platform::renderWidth(), h = platform::renderHeight();
  p.ready = !platform::windowMinimized() && w > 0 && h > 0;
  // The size is compared only while the window can be drawn, so minimising does not resize to
  // nothing and restoring to the same size costs no rebuild.
  if (p.ready && (w != p.lastWidth || h != p.lastHeight)) {
    p.backend->resize(w, h);
    p.lastWidth = w;
    p.lastHeight = h;
  }
  p.backend->beginFrame(p.ready);
}

void drawFrame(bool gpuFrame, float sourceWidth, float sourceHeight, float x, float y, float width, float height,
               bool linear) {
  Presentation& p = presentation();
  if (!p.backend || !p.ready) return;
  p.backend->drawFrame(gpuFrame, sourceWidth, sourceHeight, x, y, width, height, linear);
}

void endFrame() {
  Presentation& p = presentation();
  if (!p.backend) return;
  p.backend->endFrame();
  platform::pollInputEvents();
  // The loop waits for the rest of its 1/60 s slot with vsync on or off: the
  // back end's present need not wait for the display.
  p.pacer.setTargetFps(60);
  p.pacer.start(p.lastStamp);
  platform::waitSeconds(p.pacer.waitNeeded(platform::clockSeconds()));
  // Read again after the wait, which may overrun. The same reading ends this frame and starts the
  // next, so no time falls between two frames.
  const double now = platform::clockSeconds();
  p.pacer.frameDone(now);
  p.frameTime = p.pacer.frameTime();
  p.lastStamp = now;
}

bool captureBackBuffer(std::vector<uint8_t>& rgba, int& width, int& height) {
  Presentation& p = presentation();
  return p.backend && p.ready && p.backend->captureBackBuffer(rgba, width, height);
}

namespace testing {

void setBackendFactory(BackendFactory factory) { presentation().factory = std::move(factory); }

// Clears the factory too, so a test sets its own after this call, not before.
void reset() {
  Presentation& p = presentation();
  p.backend.reset();
  p.api = GraphicsApi::OpenGL;
  p.vsync = false;
  p.lastWidth = p.lastHeight = 0;
  p.lastStamp = 0.0;
  p.frameTime = 0.0f;
  p.ready = false;
  p.factory = nullptr;
}

}  // namespace testing

}  // namespace zant::video

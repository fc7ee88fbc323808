#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "gpu/video_backend.h"

// Presentation: the choice of graphics interface at start-up and the
// process-wide presentation state. Main thread only.
namespace zant::video {

enum class GraphicsApi : uint8_t { OpenGL = 0, Direct3D12 = 1, Vulkan = 2 };

struct ApiChoice {
  GraphicsApi api = GraphicsApi::OpenGL;
  bool known = true;  // false: the name is not one this build has
};

// The interface a "display.api" value names, compared in lower case (not
// trimmed): "d3d12", "dx12", "direct3d12", "directx12", "directx", "direct3d"
// choose Direct3D 12; "vulkan", "vk" Vulkan; "opengl", "gl" OpenGL. Null
// (unset) chooses OpenGL; any other text OpenGL, not known.
ApiChoice chooseGraphicsApi(const char* value);
// "OpenGL", "Direct3D 12" or "Vulkan".
const char* apiDisplayName(GraphicsApi api);

// Run once the main window is open and its window mode applied: chooses the
// interface from ZANT_GRAPHICS_API / "display.api" and starts its back end.
// Vulkan presents through its own back end; Direct3D 12 is not in this build
// and prints "[video] Direct3D 12 could not start (not in this build): drawing
// with OpenGL". A back end that cannot start prints its reason the same way,
// and drawing goes through the window's own context.
void start();

// 0 OpenGL, 1 Direct3D 12, 2 Vulkan: the interface that presents.
uint8_t graphicsApi();
// The back end that presents, or null (OpenGL).
Backend* activeBackend();

// Stores the vsync wish and applies it to the back end, else to the main
// window when it is open; before the window opens it is only stored.
void setVsync(bool on);
// The vsync wish setVsync keeps (false until it is first called).
bool vsyncWish();
// The last frame's duration in seconds (the window's own frame time with
// OpenGL).
float frameTime();

// A frame through the presentation back end; each does nothing without one.
// beginFrame resizes the back end to the window's framebuffer when that
// changed and begins its frame (not ready while minimised or empty).
void beginFrame();
// Draws the uploaded CPU frame, or the GPU renderer's presented surface when
// gpuFrame, from (0, 0, sourceWidth, sourceHeight) into the rectangle;
// nothing when the frame is not ready.
void drawFrame(bool gpuFrame, float sourceWidth, float sourceHeight, float x, float y, float width, float height,
               bool linear);
// Presents, polls the window's events, paces to the window's target rate and
// records the frame time.
void endFrame();
// A copy of the back buffer as packed RGBA8 rows, top row first.
bool captureBackBuffer(std::vector<uint8_t>& rgba, int& width, int& height);

namespace testing {
// Makes the back ends `start` constructs; null gives the built-in ones.
using BackendFactory = std::function<std::unique_ptr<Backend>(GraphicsApi)>;
void setBackendFactory(BackendFactory factory);
// Forgets the back end, the interface in use and the vsync wish.
void reset();
}  // namespace testing

}  // namespace zant::video

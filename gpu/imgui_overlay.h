#pragma once

#include <cstdint>

// The overlay's ImGui frames over the graphics interface that presents. With
// OpenGL a frame goes through the ImGui glue over the main window
// (platform/imgui_glue.h). With a presentation back end the glue still
// gives input and timing, and the back end's own overlay renderer, set up at
// the first frame from its device record, records the draw data into the
// back end's open frame. Main thread, inside the run loop's frame, after the
// game picture is drawn.

namespace zant::video {

// Starts the overlay's ImGui frame (OpenGL: the glue's begin, with the
// window's frame time; otherwise the renderer is set up when it is not yet,
// then the glue's beginDelta with the presentation's frame time).
void imguiOverlayNewFrame();
// Renders the frame's draw data into the frame being drawn; with a back end
// that has no frame open the draw data is dropped.
void imguiOverlayRender();
// Shuts a Direct3D 12 or Vulkan overlay renderer down; nothing for OpenGL.
void imguiOverlayShutdown();

// The overlay renderer in use: 0 none, 1 Direct3D 12, 2 Vulkan.
uint8_t imguiOverlayRenderer();

class VulkanOverlayRenderer;
// The Vulkan overlay renderer while it is in use, else null (tests).
VulkanOverlayRenderer* imguiOverlayVulkanRenderer();

}  // namespace zant::video

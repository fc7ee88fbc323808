#pragma once

// The overlay's ImGui frames over the graphics interface that presents. This
// build presents with OpenGL only, so a frame goes through the ImGui glue over
// the main window (platform/imgui_glue.h); the Direct3D 12 and Vulkan overlay
// renderers join here with their back ends. Main thread, inside the run loop's
// frame, after the game picture is drawn.

namespace zant::video {

// Starts the overlay's ImGui frame (the glue's begin, with the window's frame
// time).
void imguiOverlayNewFrame();
// Renders the frame's draw data into the frame being drawn (the glue's end).
void imguiOverlayRender();
// Shuts a Direct3D 12 or Vulkan overlay renderer down; nothing for OpenGL.
void imguiOverlayShutdown();

}  // namespace zant::video

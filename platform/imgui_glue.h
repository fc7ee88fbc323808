#pragma once

#include <cstdint>

// Dear ImGui over the main window (platform/window.h): one context for the
// process, fed by the window library's back end and drawn by the OpenGL 3
// back end into the main window's context. The launcher window and the
// in-game overlay both draw through it; main thread only.
//
// Life: beginInit, (add fonts to the atlas), endInit, then per frame begin
// (or beginDelta) ... end, with rebuildAtlas allowed between frames, and
// shutdown before the window closes. After shutdown a new beginInit (on the
// same or a new window) starts over.
namespace zant::platform::gui {

// Makes the context when there is none (dark colours, no settings file), joins the main
// window: the back end's key, mouse-button, scroll and character callbacks go
// in after the window layer's own and call them first; adds the default font
// at 13 pixels times the window's content scale. False without a window.
bool beginInit();
// Registers the OpenGL 3 renderer; the font atlas is baked at the first
// frame. Call after the caller's own fonts were added.
bool endInit();
// The context is set up and joined to a window.
bool ready();

// Starts a frame: display size and input from the window, the time step from
// the window layer's clock (1/60 for the first frame), and the navigation
// inputs from the four mapped gamepads of platform/input.h.
void begin();
// The same with the given time step in seconds (non-positive: 1/60).
void beginDelta(float seconds);
// Ends the frame and draws it into the window's framebuffer.
void end();

// Bakes the atlas again after its fonts or glyph ranges changed and uploads
// it; only between frames.
void rebuildAtlas();
// Changes whenever the atlas was baked again or its context went, so a
// renderer that copied the atlas knows to copy it anew.
uint32_t atlasVersion();

// Dear ImGui 1.86 takes keys only as held state: the automation presses a
// key (the window library's code) by holding it from the next frame on and
// lets it go the same way; the window's own events for that key still count.
void holdKey(int key, bool down);
// A navigation input (ImGuiNavInput_...) held on top of the pads' from the
// next frame on, until let go.
void holdNavInput(int input, bool down);
// Dear ImGui forgets every key held (io.ClearInputKeys); the mouse buttons
// and pad buttons held at this moment, which the back end and the pad
// reading would hand it again next frame, are kept from it until each has
// been released.
void clearInputKeys();

// Leaves the window (its callbacks are those of the window layer again),
// frees the renderer's objects and the context. Nothing without a context.
void shutdown();

}  // namespace zant::platform::gui

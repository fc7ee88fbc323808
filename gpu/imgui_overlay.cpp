#include "gpu/imgui_overlay.h"

#include "platform/imgui_glue.h"

namespace zant::video {

void imguiOverlayNewFrame() { zant::platform::gui::begin(); }

void imguiOverlayRender() { zant::platform::gui::end(); }

void imguiOverlayShutdown() {}

}  // namespace zant::video

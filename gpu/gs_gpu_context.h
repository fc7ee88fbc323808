#pragma once

#include "platform/shared_context.h"

// The GPU renderer's own drawing context beside the main window's.
namespace GSGpu {

// With Direct3D 12 or Vulkan presenting: whether that interface's device is
// there. With OpenGL: false, silently, while the main window is not open;
// the first call with it open (main thread) makes a hidden 16 x 16 window
// "gs" whose OpenGL 3.3 core context shares objects with the main window's;
// when it cannot be made, prints "[gs-gpu] no second GL context: drawing in
// software" on standard error. Later calls answer what that call found.
bool ensureSecondGlContext();

// The second context, or null (not made, or gone with the main window).
zant::platform::SharedGlContext* secondGlContext();

namespace testing {
// Forgets the context and the first call's answer.
void reset();
}  // namespace testing

}  // namespace GSGpu

// The main window's X11 handles, kept apart so that Xlib's names stay out of
// the rest of the window layer.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include "platform/window.h"

namespace zant::platform {

void* x11Display() {
  if (!nativeWindow()) return nullptr;
  return glfwGetX11Display();
}

unsigned long x11Window() {
  auto* window = static_cast<GLFWwindow*>(nativeWindow());
  if (!window) return 0;
  return glfwGetX11Window(window);
}

}  // namespace zant::platform

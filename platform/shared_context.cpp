/*
 * Creates a second GL context on an invisible window that shares with the main one, and remembers
 * the main window's generation at that moment. Each later operation compares that number first, so
 * once the main window is closed or replaced the object makes no further GLFW call.
 */
#include "platform/shared_context.h"

#include "platform/window_internal.h"

namespace zant::platform {

std::unique_ptr<SharedGlContext> SharedGlContext::open(const char* title) {
  detail::WindowState& s = detail::state();
  if (!s.window) return nullptr;
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
  // Creating a window leaves the calling thread's current context as it was.
  GLFWwindow* window = glfwCreateWindow(16, 16, title ? title : "", nullptr, s.window);
  if (!window) return nullptr;
  return std::unique_ptr<SharedGlContext>(new SharedGlContext(window, s.generation));
}

// A reopened window is non-null too, so the pointer alone is not enough: a context made at
// generation 1 is dead at 2.
bool SharedGlContext::alive() const {
  const detail::WindowState& s = detail::state();
  return s.window && s.generation == generation_;
}

SharedGlContext::~SharedGlContext() {
  if (!alive()) return;
  GLFWwindow* window = static_cast<GLFWwindow*>(window_);
  if (glfwGetCurrentContext() == window) glfwMakeContextCurrent(nullptr);
  glfwDestroyWindow(window);
}

void SharedGlContext::makeCurrent() {
  if (alive()) glfwMakeContextCurrent(static_cast<GLFWwindow*>(window_));
}

void SharedGlContext::release() {
  // Another context made current here since then is left in place.
  if (alive() && glfwGetCurrentContext() == static_cast<GLFWwindow*>(window_)) glfwMakeContextCurrent(nullptr);
}

}  // namespace zant::platform

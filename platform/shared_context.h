#pragma once

#include <memory>

// A second OpenGL 3.3 core context sharing textures, buffers and programs with
// the main window's context, for a worker thread that draws on its own. It
// lives on a hidden 16 x 16 window of its own.
namespace zant::platform {

class SharedGlContext {
 public:
  // Main thread, with the main window open; null when it cannot be made.
  static std::unique_ptr<SharedGlContext> open(const char* title);
  // Main thread, not while the context is current on another thread. Closing
  // the main window ends the context too; the object then does nothing.
  ~SharedGlContext();
  SharedGlContext(const SharedGlContext&) = delete;
  SharedGlContext& operator=(const SharedGlContext&) = delete;

  // Makes it current on the calling thread (any thread), or releases it.
  void makeCurrent();
  void release();

 private:
  SharedGlContext(void* window, unsigned generation) : window_(window), generation_(generation) {}
  bool alive() const;
  void* window_;
  unsigned generation_;
};

}  // namespace zant::platform

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zant::video {

// A presentation back end: a swap chain of another graphics interface that
// shows the picture in the main window instead of the window's own OpenGL
// context. At most one exists; drawing goes through OpenGL when there is none.
// Main thread only.
class Backend {
 public:
  virtual ~Backend() = default;
  // Starts on the window (its native handle) at width x height client pixels;
  // false with `error` filled when it cannot.
  virtual bool create(void* window, int width, int height, std::string& error) = 0;
  virtual void resize(int width, int height) = 0;
  virtual void setVsync(bool on) = 0;
  // A software frame: packed RGBA8 rows; width and height are positive.
  virtual void uploadFrame(const uint8_t* rgba, int width, int height) = 0;
  // ready false: the window cannot be drawn this frame (minimised or empty).
  virtual void beginFrame(bool ready) = 0;
  // Draws the uploaded frame, or the GPU renderer's present target when
  // gpuFrame, from (0, 0, sourceWidth, sourceHeight) into the rectangle.
  virtual void drawFrame(bool gpuFrame, float sourceWidth, float sourceHeight, float x, float y, float width,
                         float height, bool linear) = 0;
  // Ends the frame and presents it.
  virtual void endFrame() = 0;
  // The GPU renderer's presented surface as packed RGBA8 rows.
  virtual bool readPresentedSurface(std::vector<uint8_t>& rgba, int& width, int& height) = 0;
  // A copy of the back buffer as packed RGBA8 rows, top row first.
  virtual bool captureBackBuffer(std::vector<uint8_t>& rgba, int& width, int& height) = 0;
  // The back end's device record, for the overlay's renderer.
  virtual const void* deviceInfo() const = 0;
  // The command list or buffer of the frame being recorded; null when no
  // frame is open.
  virtual void* commandList() = 0;
};

}  // namespace zant::video

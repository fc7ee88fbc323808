#pragma once

#include <atomic>
#include <cstdint>

// What the GPU renderer hands the run loop: its newest presented surface and,
// on the OpenGL path, the fence of its last drawing.
namespace GSGpu {

// id 0: no surface. A changed sequence means a new presented surface.
struct PresentedFrame {
  uint32_t id = 0;  // OpenGL texture name or the back end's surface id
  int width = 0;
  int height = 0;
  uint64_t sequence = 0;
};

// Copies of the record, taken and stored under its lock.
PresentedFrame presentedFrame();
// Every executor's present copy: a new presented surface, its sequence one
// past the last.
void publishPresentedFrame(uint32_t id, int width, int height);
// Stores the whole record, sequence included (tests show and clear by it).
void publishPresentedFrame(const PresentedFrame& frame);

// The renderer's last OpenGL fence object (a GLsync), or null.
extern constinit std::atomic<void*> pendingGlFence;

}  // namespace GSGpu

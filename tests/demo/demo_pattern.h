/* What the demo guest program and the tests that run it agree on: the
 * colour its worker thread hands the main thread, and the picture the
 * demo's display back end makes of each frame. C and C++. */
#pragma once
#include <stdint.h>

/* The worker thread's start argument and what it makes of it: the main
 * thread writes the result to the GS background colour register. */
#define DEMO_WORKER_ARGUMENT 0x00603010u
#define DEMO_BACKGROUND(argument) (((argument) << 1) | 0x00000001u)

/* The guest's stack for SetupThread (stack -1: the top of RDRAM). */
#define DEMO_MAIN_STACK_SIZE 0x10000u

#ifdef __cplusplus
#include <vector>

namespace demo {

inline constexpr uint32_t kFrameWidth = 512;
inline constexpr uint32_t kFrameHeight = 448;
inline constexpr uint64_t kBackground = DEMO_BACKGROUND(DEMO_WORKER_ARGUMENT);

// One pixel of frame `frame` with the background colour register `bgcolor`
// (R bits 0-7, G 8-15, B 16-23): the left half is the background colour,
// the right half a ramp whose blue channel counts the frames.
inline void patternPixel(uint32_t x, uint32_t y, uint64_t bgcolor, uint64_t frame, uint8_t* out) {
  if (x < kFrameWidth / 2) {
    out[0] = uint8_t(bgcolor);
    out[1] = uint8_t(bgcolor >> 8);
    out[2] = uint8_t(bgcolor >> 16);
  } else {
    out[0] = uint8_t(x);
    out[1] = uint8_t(y);
    out[2] = uint8_t(frame * 3);
  }
  out[3] = 255;
}

// The whole frame as packed rows of `stride` pixels (at least kFrameWidth).
inline std::vector<uint8_t> pattern(uint64_t bgcolor, uint64_t frame, uint32_t stride = kFrameWidth) {
  std::vector<uint8_t> rgba(size_t(stride) * kFrameHeight * 4, 0);
  for (uint32_t y = 0; y < kFrameHeight; ++y)
    for (uint32_t x = 0; x < kFrameWidth; ++x) patternPixel(x, y, bgcolor, frame, &rgba[(size_t(y) * stride + x) * 4]);
  return rgba;
}

}  // namespace demo
#endif

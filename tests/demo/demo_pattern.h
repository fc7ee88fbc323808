/* What the demo guest program and the tests that run it agree on: the
 * colour its worker thread hands the main thread, the picture the guest
 * uploads into GS local memory and shows, and what frame output makes of it.
 * C and C++. */
#pragma once
#include <stdint.h>

/* The worker thread's start argument and what it makes of it: a colour, R in
 * bits 0-7, G 8-15, B 16-23. */
#define DEMO_WORKER_ARGUMENT 0x00603010u
#define DEMO_BACKGROUND(argument) (((argument) << 1) | 0x00000001u)

/* The guest's stack for SetupThread (stack -1: the top of RDRAM). */
#define DEMO_MAIN_STACK_SIZE 0x10000u

/* The picture: a CT32 buffer at the start of GS local memory, DEMO_WIDTH
 * pixels wide (DEMO_WIDTH / 64 units) and DEMO_HEIGHT high. Its left half is
 * the handed colour, its right half a ramp of red along x and green along y;
 * every pixel's alpha is 0x80. */
#define DEMO_WIDTH 512u
#define DEMO_HEIGHT 448u
#define DEMO_PIXEL(x, y, colour)                                                                       \
  ((x) < DEMO_WIDTH / 2 ? (((colour) & 0x00FFFFFFu) | 0x80000000u)                                  \
                        : (((x) & 0xFFu) | (((y) & 0xFFu) << 8) | 0x00400000u | 0x80000000u))

#ifdef __cplusplus
#include <vector>

namespace demo {

inline constexpr uint32_t kFrameWidth = DEMO_WIDTH;
inline constexpr uint32_t kFrameHeight = DEMO_HEIGHT;
inline constexpr uint32_t kBackground = DEMO_BACKGROUND(DEMO_WORKER_ARGUMENT);

// The shown pixel of the uploaded one: one read-out circuit shows a CT32
// value's bytes 0, 1 and 2 as R, G and B, opaque.
inline void patternPixel(uint32_t x, uint32_t y, uint32_t colour, uint8_t* out) {
  const uint32_t v = DEMO_PIXEL(x, y, colour);
  out[0] = uint8_t(v);
  out[1] = uint8_t(v >> 8);
  out[2] = uint8_t(v >> 16);
  out[3] = 255;
}

// The whole picture as packed rows of `stride` pixels (at least kFrameWidth).
inline std::vector<uint8_t> pattern(uint32_t colour, uint32_t stride = kFrameWidth) {
  std::vector<uint8_t> rgba(size_t(stride) * kFrameHeight * 4, 0);
  for (uint32_t y = 0; y < kFrameHeight; ++y)
    for (uint32_t x = 0; x < kFrameWidth; ++x) patternPixel(x, y, colour, &rgba[(size_t(y) * stride + x) * 4]);
  return rgba;
}

}  // namespace demo
#endif

/* Copy loops through the last bytes of guest memory: in the guest the
 * buffer starts 8 bytes below the end of RDRAM, so its tail wraps to RDRAM's
 * first bytes; on the host it is an ordinary array. Reading back through the
 * same addresses gives the same bytes either way. */
#include "program.h"

uint32_t results[40];

#if defined(__mips__)
#define EDGE ((uint8_t*)0x1FFFFF8u)
#else
static uint8_t edge_buffer[64] __attribute__((aligned(16)));
#define EDGE edge_buffer
#endif

struct block {
  uint32_t a, b, c;
  uint8_t tail[12];
};

void test_main(void) {
  uint8_t* volatile edge = EDGE;
  uint32_t n = 0;
  /* Bytes. */
  for (int i = 0; i < 24; ++i) edge[i] = (uint8_t)(0xA0 + i * 3);
  uint32_t sum = 0;
  for (int i = 0; i < 24; ++i) sum = sum * 31 + edge[i];
  results[n++] = sum;
  /* Halfwords and words at their natural alignment. */
  uint16_t* h = (uint16_t*)edge;
  for (int i = 0; i < 8; ++i) h[i] = (uint16_t)(0x1111 * (i + 1));
  uint32_t* w = (uint32_t*)edge;
  for (int i = 0; i < 6; ++i) results[n++] = w[i];
  for (int i = 0; i < 6; ++i) w[i] = 0xDEAD0000u + (uint32_t)i * 0x01010101u;
  for (int i = 0; i < 12; ++i) results[n++] = h[i];
  /* memcpy from the support library, and a struct copy, across the end. */
  static const char text[] = "across the end of memory";
  memcpy(edge, text, sizeof text);
  for (unsigned i = 0; i < sizeof text; i += 4) results[n++] = edge[i] | (uint32_t)edge[i + 1] << 8;
  struct block src = {1, 2, 3, "wrapped!"};
  struct block* dst = (struct block*)edge;
  *dst = src;
  results[n++] = dst->a + dst->b * 10 + dst->c * 100 + dst->tail[7];
  results[n] = n;
}

/* Single-precision code inside the range where the console's float rules
 * and IEEE arithmetic agree: no overflow, no infinities, no division by
 * zero. */
#include "program.h"

/* Ten rounds of four words, four closing words and then the count, 44, in results[44] use 45 of
   the 64 entries. */
uint32_t results[64];

static uint32_t bits(float f) {
  union {
    float f;
    uint32_t u;
  } v = {f};
  return v.u;
}

__attribute__((noinline)) static float poly(float x) { return ((0.25f * x - 1.5f) * x + 3.0f) * x - 0.125f; }

__attribute__((noinline)) static float mix(float a, float b, float t) { return a + (b - a) * t; }

void test_main(void) {
  uint32_t n = 0;
  uint32_t seed = 4242;
  float acc = 0.0f;
  for (int i = 0; i < 10; ++i) {
    const float a = (float)(int32_t)(lcg(&seed) >> 12) / 1024.0f - 200.0f;
    /* The 18 bits left of a 32-bit draw put b between 0.5 and about 512.5, so a / b never divides
       by zero. */
    const float b = (float)(int32_t)(lcg(&seed) >> 14) / 512.0f + 0.5f;
    results[n++] = bits(a * b - a / b);
    results[n++] = bits(poly(a / 64.0f));
    /* One bit per comparison: a = 1 and b = 2 set bits 0, 1 and 4, giving 19. */
    results[n++] = (uint32_t)(a < b) | (uint32_t)(a <= b) << 1 | (uint32_t)(a == b) << 2 |
                   (uint32_t)(a > b) << 3 | (uint32_t)(a != b) << 4 | (uint32_t)(-a >= b) << 5;
    results[n++] = (uint32_t)(int32_t)(a * 3.0f) ^ (uint32_t)(int32_t)b;
    acc = mix(acc, a, 0.125f) + __builtin_fabsf(b) * 0.5f;
  }
  results[n++] = bits(acc);
  float s = 0.0f;
  for (int k = 1; k <= 200; ++k) s += 1.0f / (float)(k * k);
  results[n++] = bits(s);
  results[n++] = bits(-s);
  /* The conversion truncates toward zero: s is near 1.64, so about -2.46 becomes -2, stored as
     0xFFFFFFFE. */
  results[n++] = (uint32_t)(int32_t)(-1.5f * OPAQUE(s));
  results[n] = n;
}

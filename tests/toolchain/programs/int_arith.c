/* 32-bit integer arithmetic: multiply, divide and remainder of both
 * signednesses, shifts, logic, comparisons and selections, narrow loads and
 * stores with their extensions. */
#include "program.h"

/* Stores the results of 32-bit operations on generated operands, then of a few fixed boundary
   operands. Eight rounds of 10 words and 6 boundary words make 86, the count stored in
   results[86]. */
uint32_t results[96];

static int8_t bytes[16];
static int16_t halves[16];

__attribute__((noinline)) static uint32_t select(uint32_t c, uint32_t a, uint32_t b) { return c ? a : b; }

void test_main(void) {
  uint32_t seed = 0x1234567u;
  uint32_t n = 0;
  for (int i = 0; i < 8; ++i) {
    const uint32_t a = lcg(&seed), b = lcg(&seed);
    /* sb lies between 1 and 0x0FFFFFFF, so negating it for nb cannot overflow. */
    const int32_t sa = (int32_t)a, sb = (int32_t)(b >> 4) | 1; /* positive, nonzero */
    const int32_t nb = -sb;
    results[n++] = a * b;
    results[n++] = (uint32_t)(((uint64_t)a * b) >> 32);
    results[n++] = (uint32_t)(((int64_t)sa * (int32_t)b) >> 32);
    results[n++] = (uint32_t)(sa / sb) ^ (uint32_t)(sa % nb);
    results[n++] = (a / ((b >> 20) | 1)) + (a % ((b >> 12) | 1));
    results[n++] = (a << (b & 31)) ^ (a >> (b & 15)) ^ (uint32_t)(sa >> (b & 31));
    results[n++] = (uint32_t)(sa < (int32_t)b) | (uint32_t)(a < b) << 1 | (uint32_t)(sa >= 0) << 2 |
                   (uint32_t)(a == b) << 3 | (uint32_t)(sa <= -5) << 4;
    results[n++] = select(a & 1, a, b) + select(b & 2, b, ~a);
    results[n++] = ~(a | b) ^ (a & ~b);
    bytes[i] = (int8_t)(a >> 3);
    halves[i] = (int16_t)(b >> 7);
    /* Each stored value is read back sign-extended and zero-extended: a byte of -1 adds 0xFFFFFFFF
       + 0xFF, which wraps to 0xFE. */
    results[n++] = (uint32_t)bytes[i] + (uint32_t)(uint8_t)bytes[i] + (uint32_t)halves[i] +
                   (uint32_t)(uint16_t)halves[i];
  }
  /* Boundary operands. */
  volatile int32_t big = 0x7FFFFFFF, small = -0x7FFFFFFF - 1, m7 = -7, p7 = 7, two = 2;
  results[n++] = (uint32_t)(big / p7);
  results[n++] = (uint32_t)(small / two);
  /* Division truncates toward zero: -7 / 2 is -3 and -7 % 2 is -1, so the XOR of 0xFFFFFFFD and
     0xFFFFFFFF is 2. */
  results[n++] = (uint32_t)(m7 / two) ^ (uint32_t)(m7 % two);
  results[n++] = (uint32_t)(p7 % m7) + (uint32_t)(m7 % p7);
  results[n++] = (uint32_t)big + 1u;
  results[n++] = (uint32_t)small >> 31;
  results[n] = n;
}

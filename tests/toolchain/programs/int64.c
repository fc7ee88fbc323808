/* 64-bit arithmetic: the compiler splits it into 32-bit operations and calls
 * the support library for division and remainder. */
#include "program.h"

/* Runs 64-bit operations on generated operands and stores each 64-bit result low word first. Six
   rounds of 13 words and three boundary results of two words make 84, the count stored in
   results[84]. */
uint32_t results[96];

static void put(uint32_t* n, uint64_t v) {
  results[(*n)++] = (uint32_t)v;
  results[(*n)++] = (uint32_t)(v >> 32);
}

void test_main(void) {
  uint32_t seed = 99u;
  uint32_t n = 0;
  for (int i = 0; i < 6; ++i) {
    const uint64_t a = ((uint64_t)lcg(&seed) << 32) | lcg(&seed);
    const uint64_t b = (((uint64_t)lcg(&seed) << 32) | lcg(&seed)) >> (i * 7);
    const uint64_t d = b | 1;
    /* The shift clears the sign bit and | 1 sets the lowest, so sd is positive and -sd cannot
       overflow. */
    const int64_t sa = (int64_t)a, sd = (int64_t)(d >> 1) | 1;
    put(&n, a * b + (a >> 3));
    put(&n, a / d);
    put(&n, a % d);
    put(&n, (uint64_t)(sa / sd));
    put(&n, (uint64_t)(sa % -sd));
    put(&n, (a << (b & 63)) ^ (a >> (b & 31)) ^ (uint64_t)(sa >> (i * 9)));
    results[n++] = (uint32_t)(a < b) | (uint32_t)(sa < (int64_t)b) << 1 | (uint32_t)(a == b) << 2;
  }
  volatile int64_t big = 0x7FFFFFFFFFFFFFFFLL, m = -1000000007LL;
  put(&n, (uint64_t)(big / m));
  put(&n, (uint64_t)(big % m));
  put(&n, (uint64_t)(m / 3));
  results[n] = n;
}

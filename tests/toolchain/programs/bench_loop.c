/* The compute loop of the translated-code benchmark: hashing through a small
 * table, with multiplies, shifts, loads and stores. */
#include "program.h"

uint32_t results[4];

#define ITERATIONS 1000000u

static uint32_t table[256];

void test_main(void) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < 256; ++i) table[i] = i * 2654435761u;
  for (uint32_t i = 0; i < ITERATIONS; ++i) {
    h ^= table[(h >> 3) & 255];
    h *= 16777619u;
    h += i ^ (h >> 13);
    table[i & 255] = h;
  }
  results[0] = h;
  results[1] = table[17];
}

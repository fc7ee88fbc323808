/* A dense switch, which the compiler turns into a jump table reached through
 * a register jump: a small byte-code interpreter. */
#include "program.h"

uint32_t results[40];

static const uint8_t code[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 3, 1, 4, 1, 5, 9, 2, 6, 5, 3,
                               5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7};

__attribute__((noinline)) static uint32_t step(uint32_t op, uint32_t acc, uint32_t arg) {
  switch (op) {
    case 0: return acc + arg;
    case 1: return acc - arg * 3;
    case 2: return acc ^ (arg << 7);
    case 3: return acc * 2654435761u;
    case 4: return acc >> (arg & 7);
    case 5: return ~acc;
    case 6: return acc + (acc << 11);
    case 7: return acc | arg << 20;
    case 8: return acc & 0xF0F0F0F0u;
    case 9: return (acc << 3) | (acc >> 29);
    default: return 0;
  }
}

void test_main(void) {
  uint32_t acc = 0x9E3779B9u;
  uint32_t n = 0;
  for (uint32_t i = 0; i < sizeof code; ++i) {
    acc = step(code[i], acc, i);
    results[n++] = acc;
  }
}

/* Shared by the compiled test programs. Each program defines
 * `uint32_t results[]` and `void test_main(void)`; it is built for the guest
 * (run translated, started by the support library's _start and ended by
 * BREAK) and for the host, and both must leave the same results. Programs
 * keep to fixed-width types and avoid undefined behaviour, so the two builds
 * agree. */
#pragma once
#include <stddef.h>
#include <stdint.h>

void test_main(void);
void* memcpy(void* dst, const void* src, size_t n);

/* A small deterministic source of operands. */
static inline uint32_t lcg(uint32_t* state) {
  *state = *state * 1103515245u + 12345u;
  return *state;
}

/* Keeps the compiler from folding a value known at compile time. */
#define OPAQUE(x) (*(volatile __typeof__(x)*)&(x))

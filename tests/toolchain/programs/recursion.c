/* Recursion through guest calls: Fibonacci, Ackermann, a recursive quicksort
 * and mutual recursion. */
#include "program.h"

/* Records the values of several recursive functions, then sorts 64 generated numbers in place and
   records them in ascending order. Four values and 64 sorted words make 68, the count stored in
   results[68]. */
uint32_t results[80];

__attribute__((noinline)) static uint32_t fib(uint32_t n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

__attribute__((noinline)) static uint32_t ackermann(uint32_t m, uint32_t n) {
  if (m == 0) return n + 1;
  if (n == 0) return ackermann(m - 1, 1);
  return ackermann(m - 1, ackermann(m, n - 1));
}

static uint32_t values[64];

__attribute__((noinline)) static void quicksort(uint32_t* v, int lo, int hi) {
  if (lo >= hi) return;
  const uint32_t pivot = v[(lo + hi) / 2];
  int i = lo, j = hi;
  while (i <= j) {
    while (v[i] < pivot) ++i;
    while (v[j] > pivot) --j;
    /* When i equals j the element is swapped with itself, but both indices still move on, which
       ends the loop. */
    if (i <= j) {
      const uint32_t t = v[i];
      v[i] = v[j];
      v[j] = t;
      ++i;
      --j;
    }
  }
  /* Here j < i, so both ranges are shorter than lo..hi. For {3, 1, 2} the pivot is 1, the array
     becomes {1, 3, 2}, and the calls get 0..0 and 1..2. */
  quicksort(v, lo, j);
  quicksort(v, i, hi);
}

__attribute__((noinline)) static uint32_t odd(uint32_t n);
__attribute__((noinline)) static uint32_t even(uint32_t n) { return n == 0 ? 1 : 1 + odd(n - 1) - 1; }
__attribute__((noinline)) static uint32_t odd(uint32_t n) { return n == 0 ? 0 : even(n - 1) * 1; }

void test_main(void) {
  uint32_t n = 0;
  results[n++] = fib(18);
  results[n++] = ackermann(2, 3);
  results[n++] = ackermann(3, 3);
  results[n++] = even(41) + 2 * odd(41);
  uint32_t seed = 7;
  for (int i = 0; i < 64; ++i) values[i] = lcg(&seed) >> 8;
  quicksort(values, 0, 63);
  for (int i = 0; i < 64; ++i) results[n++] = values[i];
  results[n] = n;
}

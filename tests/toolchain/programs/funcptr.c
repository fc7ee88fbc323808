/* Calls through function pointers: a table of operations, callbacks handed
 * to another function, and a comparator. */
#include "program.h"

/* Reaches small functions through a constant table, a function parameter and a struct member, and
   records what they return. Twelve generated words are folded, used to pick table entries and then
   sorted in place, so the second sort starts from the order the first one left. The writes add up
   to 5 + 12 + 2 + 6 + 6 = 31, and that count is stored last, in results[31]. */
uint32_t results[48];

typedef uint32_t (*op_fn)(uint32_t, uint32_t);

static uint32_t op_add(uint32_t a, uint32_t b) { return a + b; }
static uint32_t op_sub(uint32_t a, uint32_t b) { return a - b; }
static uint32_t op_mul(uint32_t a, uint32_t b) { return a * b; }
static uint32_t op_xor(uint32_t a, uint32_t b) { return a ^ b; }
/* Masking the right-shift count turns 32 into 0 when b & 31 is 0, so the result is a | a = a and
   not an undefined shift by 32. */
static uint32_t op_rot(uint32_t a, uint32_t b) { return (a << (b & 31)) | (a >> ((32 - (b & 31)) & 31)); }

static op_fn const ops[] = {op_add, op_sub, op_mul, op_xor, op_rot};

__attribute__((noinline)) static uint32_t fold(const uint32_t* v, int count, op_fn f, uint32_t start) {
  uint32_t acc = start;
  for (int i = 0; i < count; ++i) acc = f(acc, v[i]);
  return acc;
}

struct shape {
  uint32_t (*area)(const struct shape*);
  uint32_t w, h;
};
static uint32_t rect_area(const struct shape* s) { return s->w * s->h; }
static uint32_t tri_area(const struct shape* s) { return s->w * s->h / 2; }

typedef int (*cmp_fn)(uint32_t, uint32_t);
static int ascending(uint32_t a, uint32_t b) { return a < b ? -1 : a > b; }
static int descending(uint32_t a, uint32_t b) { return ascending(b, a); }

__attribute__((noinline)) static void insertion_sort(uint32_t* v, int count, cmp_fn cmp) {
  for (int i = 1; i < count; ++i) {
    const uint32_t x = v[i];
    int j = i - 1;
    /* Testing j first keeps v[-1] from being read; the strict > 0 leaves equal values in their
       order. */
    while (j >= 0 && cmp(v[j], x) > 0) {
      v[j + 1] = v[j];
      --j;
    }
    v[j + 1] = x;
  }
}

void test_main(void) {
  uint32_t v[12];
  uint32_t seed = 31337;
  for (int i = 0; i < 12; ++i) v[i] = lcg(&seed);
  uint32_t n = 0;
  for (unsigned i = 0; i < sizeof ops / sizeof ops[0]; ++i) results[n++] = fold(v, 12, ops[i], i);
  op_fn const* volatile table = ops;
  for (int i = 0; i < 12; ++i) results[n++] = table[v[i] % 5](v[i], (uint32_t)i);
  struct shape shapes[2] = {{rect_area, 7, 9}, {tri_area, 13, 5}};
  for (int i = 0; i < 2; ++i) results[n++] = shapes[i].area(&shapes[i]);
  insertion_sort(v, 12, descending);
  for (int i = 0; i < 6; ++i) results[n++] = v[i];
  insertion_sort(v, 12, ascending);
  for (int i = 0; i < 6; ++i) results[n++] = v[i];
  results[n] = n;
}

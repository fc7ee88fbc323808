/* Fields at odd addresses in packed structures: the compiler reaches them
 * with the left/right word loads and stores. */
#include "program.h"

uint32_t results[32];

struct __attribute__((packed)) record {
  uint8_t tag;
  uint32_t value;
  uint16_t small;
  int32_t signed_value;
  uint8_t pad[3];
};

static struct record records[6];

__attribute__((noinline)) static void fill(struct record* r, uint32_t v) {
  r->tag = (uint8_t)v;
  r->value = v * 2654435761u;
  r->small = (uint16_t)(v >> 3);
  r->signed_value = -(int32_t)(v & 0xFFFFF);
}

void test_main(void) {
  uint32_t seed = 5;
  for (int i = 0; i < 6; ++i) fill(&records[i], lcg(&seed));
  uint32_t n = 0;
  for (int i = 0; i < 6; ++i) {
    results[n++] = records[i].value ^ records[i].tag;
    results[n++] = (uint32_t)records[i].signed_value + records[i].small;
    records[i].value += 0x01020304u;
  }
  for (int i = 0; i < 6; ++i) results[n++] = records[i].value;
  results[n] = n;
}

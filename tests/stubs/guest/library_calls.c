/* A guest program that uses the console library the way the game does: its
 * C-library, DMA-library calls go to the addresses library_calls.ld gives
 * them, where the test binds the runtime's stubs. It copies, searches and
 * compares strings in guest memory and sends a DMA chain to VIF1, leaving
 * what it saw in results[]. */
#include "program.h"

char* strcpy(char* d, const char* s);
char* strncpy(char* d, const char* s, size_t n);
char* strcat(char* d, const char* s);
size_t strlen(const char* s);
int strcmp(const char* a, const char* b);
int strcasecmp(const char* a, const char* b);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* h, const char* n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
/* The library's own block functions; memcpy and memset of the support
 * library stay the program's. */
void* lib_memcpy(void* d, const void* s, size_t n);
void* lib_memset(void* d, int c, size_t n);
void* lib_memmove(void* d, const void* s, size_t n);

int dmaGetChannel(unsigned designator);
int sceDmaSend(int channel, const void* tag);
int dmaSync(int channel, int mode);

uint32_t results[24];

static char buffer[64];
static char other[64];
static const char greeting[] = "Hello, guest";
static uint64_t chain[8] __attribute__((aligned(16)));

void test_main(void) {
  uint32_t* r = results;
  /* Copies and appends. */
  r[0] = (uint32_t)strcpy(buffer, greeting) == (uint32_t)buffer;
  r[1] = strlen(buffer);
  strcat(buffer, "!");
  r[2] = strlen(buffer);
  strncpy(other, "abc", 8);
  r[3] = (uint32_t)other[2] << 24 | (uint32_t)other[3] << 16 | (uint32_t)other[7];
  /* Searches: results as offsets into the buffer. */
  r[4] = (uint32_t)(strchr(buffer, 'o') - buffer);
  r[5] = (uint32_t)(strrchr(buffer, 'e') - buffer);
  r[6] = (uint32_t)(strstr(buffer, "guest") - buffer);
  r[7] = strstr(buffer, "host") == 0;
  r[8] = (uint32_t)((const char*)memchr(buffer, ',', 13) - buffer);
  /* Comparisons, by sign. */
  r[9] = strcmp(buffer, "Hello, guest!") == 0;
  r[10] = strcmp("abc", "abd") < 0;
  r[11] = strcasecmp("HELLO", "hello") == 0;
  r[12] = (uint32_t)memcmp("\x80", "\x01", 1);
  /* Block functions. */
  lib_memset(other, 'x', 4);
  lib_memcpy(other + 4, "yz", 3);
  lib_memmove(other + 1, other, 6);
  r[13] = (uint32_t)other[0] << 24 | (uint32_t)other[1] << 16 | (uint32_t)other[5] << 8 | (uint32_t)other[6];
  /* A DMA chain to VIF1: CNT with one quadword of data, then END. */
  chain[0] = 1ull | (1ull << 28);
  chain[1] = 0;
  chain[2] = 0x1111111122222222ull;
  chain[3] = 0x3333333344444444ull;
  chain[4] = 7ull << 28;
  chain[5] = 0;
  const int ch = dmaGetChannel(1);
  r[14] = (uint32_t)ch;
  r[15] = (uint32_t)sceDmaSend(ch, chain);
  r[16] = (uint32_t)dmaSync(ch, 1);
  r[17] = (uint32_t)dmaSync(ch, 1);
  r[18] = (uint32_t)dmaSync(ch, 0);
  r[19] = (uint32_t)chain;
}

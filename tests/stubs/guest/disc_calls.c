/* A guest program that finds a file on the disc and reads it through the
 * CD/DVD library, as the game does, and checks the bytes it got: the file
 * holds the byte (i * 7 + 3) & 0xFF at offset i. */
#include "program.h"

struct CdFile {
  uint32_t lsn;
  uint32_t size;
  char name[16];
  uint8_t date[8];
};

int sceCdSearchFile(struct CdFile* file, const char* name);
int sceCdRead(uint32_t lsn, uint32_t sectors, void* buffer, void* mode);
int discGetError(void);

uint32_t results[8];

static struct CdFile file;
static uint8_t buffer[3 * 2048] __attribute__((aligned(64)));

void test_main(void) {
  uint32_t* r = results;
  r[0] = (uint32_t)sceCdSearchFile(&file, "cdrom0:\\DATA\\PATTERN.BIN;1");
  r[1] = file.size;
  r[2] = (uint32_t)(file.name[0] << 24 | file.name[1] << 16 | file.name[10] << 8 | file.name[11]);
  const uint32_t sectors = (file.size + 2047) / 2048;
  r[3] = (uint32_t)sceCdRead(file.lsn, sectors, buffer, 0);
  uint32_t wrong = 0;
  for (uint32_t i = 0; i < file.size; ++i)
    if (buffer[i] != (uint8_t)(i * 7 + 3)) ++wrong;
  r[4] = wrong;
  r[5] = (uint32_t)sceCdSearchFile(&file, "cdrom0:\\DATA\\MISSING.BIN;1");
  r[6] = (uint32_t)discGetError();
  r[7] = (uint32_t)buffer;
}

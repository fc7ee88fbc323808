/* A guest program that talks to IOP modules the way the game does: it loads
 * the echo module from host0: with SifLoadModule, binds clients to its
 * servers and calls them, loads it again with arguments that give its echo
 * server a KSEG0 buffer, tries paths that leave the host folder, and loads
 * the module from an image in its own memory (at `image_address`, placed by
 * the test). What it saw goes to results[]. */
#include "program.h"

int SifLoadModule(const char* path, int argSize, const char* args);
int SifLoadModuleBuffer(const void* image, int argSize, const char* args);
void SifInitRpc(int mode);
int sceSifBindRpc(void* client, uint32_t sid, int mode);
int call_rpc(void* client, uint32_t rpc, int mode, const void* send, uint32_t sendSize, void* receive,
             uint32_t receiveSize);

uint32_t results[32];
uint32_t image_address;

static uint32_t echo_client[16] __attribute__((aligned(64)));
static uint32_t sum_client[16] __attribute__((aligned(64)));
static uint8_t send[16] __attribute__((aligned(64))) = {1, 2, 3, 4, 5, 6, 7};
static uint32_t sum_send[4] __attribute__((aligned(64))) = {100, 200, 300, 400};
static uint32_t receive[8] __attribute__((aligned(64)));
static const char kseg0_args[] = "0E0E0003k";

void test_main(void) {
  uint32_t* r = results;
  r[0] = (uint32_t)SifLoadModule("host0:echo.irx", 0, 0);
  SifInitRpc(0);
  r[1] = (uint32_t)sceSifBindRpc(echo_client, 0x0E0E0001, 0);
  r[2] = (uint32_t)call_rpc(echo_client, 0x10, 0, send, 7, receive, 12);
  r[3] = receive[0];
  r[4] = receive[1];
  r[5] = receive[2];
  r[6] = (uint32_t)sceSifBindRpc(sum_client, 0x0E0E0002, 0);
  call_rpc(sum_client, 5, 0, sum_send, 16, receive, 4);
  r[7] = receive[0];

  /* Again, the echo server now with a KSEG0 buffer. */
  r[8] = (uint32_t)SifLoadModule("host0:echo.irx", sizeof kseg0_args - 1, kseg0_args);
  call_rpc(echo_client, 0x20, 0, send, 7, receive, 12);
  r[9] = receive[0];
  r[10] = receive[1];

  /* Paths that leave the host folder. */
  r[11] = (uint32_t)SifLoadModule("host0:../x.irx", 0, 0);
  r[12] = (uint32_t)SifLoadModule("C:\\x.irx", 0, 0);

  /* The module from an image in EE memory. */
  r[13] = (uint32_t)SifLoadModuleBuffer((const void*)image_address, 0, 0);
}

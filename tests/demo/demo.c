/* The demo game: sets up its main thread and heap through the kernel, starts
 * a worker thread that works out a colour and hands it over through a
 * semaphore, uploads a picture in that colour into GS local memory with a GIF
 * DMA transfer, shows it through the GS display registers, then waits for
 * one vertical blank after another while the host draws frames. */
#include <stdint.h>

#include "demo_pattern.h"

struct ThreadParam {
  int32_t status;
  void (*entry)(void*);
  void* stack;
  int32_t stackSize;
  void* gp;
  int32_t initPriority;
  int32_t currentPriority;
  uint32_t attr;
  uint32_t option;
};

struct SemaParam {
  int32_t count;
  int32_t maxCount;
  int32_t initCount;
  int32_t waitThreads;
  uint32_t attr;
  uint32_t option;
};

int32_t CreateThread(struct ThreadParam* param);
int32_t StartThread(int32_t id, void* argument);
void ExitThread(void);
int32_t GetThreadId(void);
int32_t SetupThread(void* gp, void* stack, int32_t stackSize, void* args, void* root);
void* SetupHeap(void* start, int32_t size);
void* EndOfHeap(void);
int32_t CreateSema(struct SemaParam* param);
int32_t SignalSema(int32_t id);
int32_t WaitSema(int32_t id);
int32_t iSignalSema(int32_t id);
int32_t AddIntcHandler(int32_t cause, int32_t (*handler)(int32_t), int32_t next);
int32_t EnableIntc(int32_t cause);

#define INTC_VBLANK_START 2

void test_main(void);

/* A call the host takes over: a host wait. */
__attribute__((noipa)) void host_wait(void) { __asm__ volatile(""); }

/* What the steps answered, for a look with a debugger or a memory dump. */
volatile uint32_t results[8];

static uint8_t workerStack[0x4000] __attribute__((aligned(16)));
static uint8_t heapArea[0x1000] __attribute__((aligned(16)));
static volatile uint32_t handedColour;
static int32_t colourReady;
static int32_t vblank;

/* The GIF packet: a PACKED A+D tag with the four transfer registers, then the
 * picture as two IMAGE tags (NLOOP holds at most 32767 quadwords). */
#define IMAGE_QWORDS (DEMO_WIDTH * DEMO_HEIGHT / 4u)
#define HALF_QWORDS (IMAGE_QWORDS / 2u)
#define PACKET_QWORDS (IMAGE_QWORDS + 7u)
static uint64_t packet[2u * PACKET_QWORDS] __attribute__((aligned(16)));

static void uploadPicture(uint32_t colour) {
  uint64_t* q = packet;
  q[0] = 4ull | (1ull << 60); /* NLOOP 4, PACKED, NREG 1 */
  q[1] = 0xE;                 /* A+D */
  q[2] = (uint64_t)(DEMO_WIDTH / 64u) << 48; /* BITBLTBUF: DBP 0, DBW, DPSM CT32 */
  q[3] = 0x50;
  q[4] = 0; /* TRXPOS */
  q[5] = 0x51;
  q[6] = ((uint64_t)DEMO_HEIGHT << 32) | DEMO_WIDTH; /* TRXREG */
  q[7] = 0x52;
  q[8] = 0; /* TRXDIR: host to local */
  q[9] = 0x53;
  for (uint32_t half = 0; half < 2; ++half) {
    uint64_t* tag = q + 10 + half * 2u * (HALF_QWORDS + 1u);
    tag[0] = (uint64_t)HALF_QWORDS | ((uint64_t)half << 15) | (2ull << 58); /* IMAGE, EOP on the second */
    tag[1] = 0;
    volatile uint32_t* pixels = (volatile uint32_t*)(tag + 2);
    const uint32_t firstRow = half * (DEMO_HEIGHT / 2u);
    for (uint32_t y = 0; y < DEMO_HEIGHT / 2u; ++y)
      for (uint32_t x = 0; x < DEMO_WIDTH; ++x) pixels[y * DEMO_WIDTH + x] = DEMO_PIXEL(x, y + firstRow, colour);
  }
  *(volatile uint32_t*)0x1000E000u = 1u;                          /* D_CTRL: DMA on */
  *(volatile uint32_t*)0x1000A010u = (uint32_t)(uintptr_t)packet; /* GIF MADR */
  *(volatile uint32_t*)0x1000A020u = PACKET_QWORDS;               /* GIF QWC */
  *(volatile uint32_t*)0x1000A000u = 0x101u;                      /* GIF CHCR: from memory, start */
}

/* Each vertical blank lets the main thread go round its loop once more. */
static int32_t onVblank(int32_t cause) {
  (void)cause;
  iSignalSema(vblank);
  return 0;
}

static void worker(void* argument) {
  results[4] = (uint32_t)GetThreadId();
  handedColour = DEMO_BACKGROUND((uint32_t)(uintptr_t)argument);
  SignalSema(colourReady);
  ExitThread();
}

void test_main(void) {
  results[0] = (uint32_t)SetupThread(0, (void*)-1, (int32_t)DEMO_MAIN_STACK_SIZE, 0, 0);
  results[1] = (uint32_t)(uintptr_t)SetupHeap(heapArea, (int32_t)sizeof heapArea);
  results[2] = (uint32_t)(uintptr_t)EndOfHeap();

  struct SemaParam ready = {0, 1, 0, 0, 0, 0};
  colourReady = CreateSema(&ready);
  struct SemaParam blanks = {0, 1, 0, 0, 0, 0};
  vblank = CreateSema(&blanks);

  struct ThreadParam param = {0, worker, workerStack, (int32_t)sizeof workerStack, 0, 1, 1, 0, 0};
  const int32_t id = CreateThread(&param);
  results[3] = (uint32_t)StartThread(id, (void*)(uintptr_t)DEMO_WORKER_ARGUMENT);
  WaitSema(colourReady);

  /* The host's turn first (a test holds it there), then the picture in the
   * worker's colour, shown by read circuit 1. */
  host_wait();
  uploadPicture(handedColour);
  /* DISPFB1: FBP 0, FBW, CT32. DISPLAY1: DW and DH, MAGH 0. PMODE: EN1. */
  *(volatile uint64_t*)0x12000070u = (uint64_t)(DEMO_WIDTH / 64u) << 9;
  *(volatile uint64_t*)0x12000080u = ((uint64_t)(DEMO_HEIGHT - 1u) << 44) | ((uint64_t)(DEMO_WIDTH - 1u) << 32);
  *(volatile uint64_t*)0x12000000u = 0x0000000000000001ull;

  results[5] = (uint32_t)AddIntcHandler(INTC_VBLANK_START, onVblank, 0);
  results[6] = (uint32_t)EnableIntc(INTC_VBLANK_START);
  for (;;) WaitSema(vblank);
}

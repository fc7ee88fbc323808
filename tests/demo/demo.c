/* The demo game: sets up its main thread and heap through the kernel, starts
 * a worker thread that works out the background colour and hands it over
 * through a semaphore, shows it through the GS display registers, then waits
 * for ever while the host draws frames. */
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

void test_main(void);

/* Calls the host takes over: the demo's display back end, and a host wait. */
__attribute__((noipa)) void display_attach(void) { __asm__ volatile(""); }
__attribute__((noipa)) void host_wait(void) { __asm__ volatile(""); }

/* What the steps answered, for a look with a debugger or a memory dump. */
volatile uint32_t results[8];

static uint8_t workerStack[0x4000] __attribute__((aligned(16)));
static uint8_t heapArea[0x1000] __attribute__((aligned(16)));
static volatile uint32_t handedColour;
static int32_t colourReady;
static int32_t never;

static void worker(void* argument) {
  results[4] = (uint32_t)GetThreadId();
  handedColour = DEMO_BACKGROUND((uint32_t)(uintptr_t)argument);
  SignalSema(colourReady);
  ExitThread();
}

void test_main(void) {
  display_attach();
  results[0] = (uint32_t)SetupThread(0, (void*)-1, (int32_t)DEMO_MAIN_STACK_SIZE, 0, 0);
  results[1] = (uint32_t)(uintptr_t)SetupHeap(heapArea, (int32_t)sizeof heapArea);
  results[2] = (uint32_t)(uintptr_t)EndOfHeap();

  struct SemaParam ready = {0, 1, 0, 0, 0, 0};
  colourReady = CreateSema(&ready);
  struct SemaParam forever = {0, 1, 0, 0, 0, 0};
  never = CreateSema(&forever);

  struct ThreadParam param = {0, worker, workerStack, (int32_t)sizeof workerStack, 0, 1, 1, 0, 0};
  const int32_t id = CreateThread(&param);
  results[3] = (uint32_t)StartThread(id, (void*)(uintptr_t)DEMO_WORKER_ARGUMENT);
  WaitSema(colourReady);

  /* The display: read circuit 1 on, background colour from the worker. */
  *(volatile uint64_t*)0x12000000u = 0x0000000000000001ull;   /* PMODE */
  *(volatile uint64_t*)0x120000E0u = (uint64_t)handedColour;  /* BGCOLOR */

  host_wait();
  for (;;) WaitSema(never);
}

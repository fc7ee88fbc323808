// The graphics library stubs: display registers, the set-up packet over the
// GIF channel and the waits as scheduler waits or status polls.

#include "stubs/graphics_stubs.h"

#include <atomic>
#include <cstring>

#include "ee/ee_scheduler.h"
#include "gs/gs_worker_services.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "stubs/dma_stubs.h"
#include "stubs/stub_frame.h"

namespace ps2_stubs {

namespace {

using ps2_syscalls::detail::arg;

// The constant initialiser lets code that runs during static initialisation already read the
// starting word. The word is complete in itself and publishes no other data, so relaxed loads and
// stores are enough.
constinit std::atomic<uint32_t> gParameters{kInitialGraphicsParameters};

constexpr uint32_t kGifChcr = 0x1000A000, kGifMadr = 0x1000A010, kGifQwc = 0x1000A020;
constexpr uint32_t kVif1Chcr = 0x10009000;
constexpr uint32_t kVif1Stat = 0x10003C00, kGifStat = 0x10003020;
constexpr uint32_t kVif1Busy = 0x1F000003, kGifBusy = 0xC00;
constexpr uint32_t kStr = 0x100;
constexpr uint32_t kPacketBytes = 128;

}  // namespace

uint32_t graphicsParameters() { return gParameters.load(std::memory_order_relaxed); }

void resetGraphicsParameters() { gParameters.store(kInitialGraphicsParameters, std::memory_order_relaxed); }

std::array<uint64_t, 16> displaySetupPacket(uint64_t smode2) {
  constexpr uint64_t kAd = 0x7F;  // a register number the GS front end ignores
  // The width is held in units of 64 pixels from bit 9 up: 0x1400 >> 9 is 10, and 10 * 64 is 640.
  constexpr uint64_t kDispfb = 0x1400;  // 640 pixels wide at base 0, 32-bit pixels
  // The upper word holds the width less one in its low 12 bits and the height less one above them:
  // 0x27F is 639 and 0x1BF is 447.
  constexpr uint64_t kDisplay = 0x001BF27F00000000ull;  // (0, 0), 640 x 448
  // The tag's low bits ask for 7 loops of one A+D register. The first two entries go to the
  // ignored register number, so SMODE2 takes effect through sceGsResetGraph's own store, not
  // through this packet.
  return {0x1000000000008007ull, 0xE, 0x8005, kAd, smode2, kAd, kDispfb, 0x59, kDisplay, 0x5A,
          kDispfb, 0x5B, kDisplay, 0x5C, 0, 0x5F};
}

void sceGsResetGraph(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (arg(ctx, 0) != 0) return setReturn(ctx, 0);
  if (runtime && !runtime->syncCoreSubsystems()) return setReturn(ctx, -1);
  const uint32_t interlace = arg(ctx, 1) & 1;
  const uint32_t field = arg(ctx, 3) & 1;
  // Interlace 1, output mode 2 and field 1 give 1 | 0x200 | 0x10000 | 0x3000000 = 0x03010201, the
  // initial word.
  const uint32_t parameters = interlace | ((arg(ctx, 2) & 0xFF) << 8) | (field << 16) | (3u << 24);
  gParameters.store(parameters, std::memory_order_relaxed);
  if (!runtime) return setReturn(ctx, 0);

  PS2Memory& memory = runtime->memory;
  if (uint8_t* scratchpad = ps2_runtime::scratchpadBase.load(std::memory_order_acquire))
    std::memcpy(scratchpad + kGraphicsParametersOffset, &parameters, 4);
  const uint64_t smode2 = interlace | (field << 1);
  memory.gsPrivileged[PS2Memory::kSmode2] = smode2;

  const uint32_t block = runtime->guestMalloc(kPacketBytes, 16);
  // With no guest memory the call still answers 0: the parameters and SMODE2 are already stored,
  // and just the packet is left out.
  if (block == 0) return setReturn(ctx, 0);
  if (guestRecord(rdram, block, kPacketBytes)) {
    const std::array<uint64_t, 16> packet = displaySetupPacket(smode2);
    writeGuestRecord(rdram, block, packet.data(), kPacketBytes);
    writeDmaRegister(memory, kGifMadr, block);
    writeDmaRegister(memory, kGifQwc, kPacketBytes / 16);
    // The start bit is written last because the address and the count of 8 quadwords must be in
    // place first. The queues are processed before the block goes back to the guest heap.
    writeDmaRegister(memory, kGifChcr, 0x101);
    memory.processDmaQueues();
  }
  runtime->guestFree(block);
  setReturn(ctx, 0);
}

void sceGsSyncV(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const bool interlace = (graphicsParameters() & 1) != 0;
  ps2_syscalls::waitOnScheduler(rdram, ctx, runtime, interlace ? -1 : 1);
}

void sceGsSyncPath(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  if (gsLagFrames() == 0) GsWorker::instance().waitIdle(EeWaitSite::SyncPath);
  if (!runtime) return setReturn(ctx, 0);
  PS2Memory& memory = runtime->memory;
  // A non-zero a0 asks for the status without waiting. Both channels running and a busy GIF give 1
  // | 2 | 16 = 19.
  if (arg(ctx, 0) != 0) {
    int32_t bits = 0;
    if (memory.readIORegister(kVif1Chcr) & kStr) bits |= 1;
    if (memory.readIORegister(kGifChcr) & kStr) bits |= 2;
    if (memory.readIORegister(kVif1Stat) & kVif1Busy) bits |= 4;
    if (memory.readIORegister(kGifStat) & kGifBusy) bits |= 16;
    return setReturn(ctx, bits);
  }
  memory.processDmaQueues();
  struct Poll {
    uint32_t address;
    uint32_t busyMask;
  };
  static constexpr Poll kPolls[] = {{kVif1Chcr, kStr}, {kGifChcr, kStr}, {kVif1Stat, kVif1Busy}, {kGifStat, kGifBusy}};
  // One count runs across the four registers, so the limit bounds the whole call and not each
  // poll.
  uint32_t busyReads = 0;
  for (const Poll& p : kPolls) {
    while (memory.readIORegister(p.address) & p.busyMask)
      if (++busyReads > kSyncPathPollLimit) return setReturn(ctx, -1);
  }
  setReturn(ctx, 0);
}

void gsSetVSyncCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler* scheduler = ps2_syscalls::syncSchedulerContext(rdram, ctx, runtime);
  if (!scheduler) return setReturn(ctx, 0);
  // The guest gets the address it replaces, so it can put it back later. The caller's gp (r28) is
  // stored with the new address, so the two change together.
  const uint32_t previous = scheduler->vblankCallbackPc;
  scheduler->vblankCallbackPc = arg(ctx, 0);
  scheduler->vblankCallbackGp = ctx->r[28].u32[0];
  scheduler->vblankCallbackSp = 0;
  setReturn(ctx, static_cast<int32_t>(previous));
}

}  // namespace ps2_stubs

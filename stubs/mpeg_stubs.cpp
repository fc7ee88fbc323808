// The movie library's set-up entries.

#include "stubs/mpeg_stubs.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "ee/ee_scheduler.h"
#include "ee/ps2_syscalls.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "stubs/mpeg_arena.h"
#include "stubs/mpeg_demux.h"
#include "stubs/mpeg_state.h"
#include "stubs/stub_frame.h"

namespace zant::mpeg {

namespace {

// Null means no writer is installed, and ipuWrite and ipuPush then go to the runtime's memory
// directly.
constinit std::atomic<IpuWriter> gIpuWriter{nullptr};

// The pointer is loaded once into w, so a setIpuWriter call between the test and the call cannot
// turn it null. A register write passes null as the fourth argument; ipuPush passes value 0 and
// the 16 bytes instead, which is how a writer tells the two apart.
void ipuWrite(PS2Memory& memory, uint32_t address, uint32_t value) {
  if (IpuWriter w = gIpuWriter.load(std::memory_order_acquire))
    w(memory, address, value, nullptr);
  else
    memory.write32(address, value);
}

// Reads one quadword at a guest address and puts it into the IPU input FIFO, through the same
// optional writer as ipuWrite.
void ipuPush(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address) {
  const Reg128 word = PS2Runtime::guestRead128(runtime, rdram, ctx, address);
  uint8_t bytes[16];
  std::memcpy(bytes, &word, 16);
  if (IpuWriter w = gIpuWriter.load(std::memory_order_acquire))
    w(runtime->memory, kIpuInFifo, 0, bytes);
  else
    runtime->memory.write128(kIpuInFifo, bytes);
}

// The IPU's reset, its tables loaded through the input FIFO; v0 0.
void runIpuResetSequence(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx) {
  PS2Memory& m = runtime->memory;
  ipuWrite(m, kIpuCtrl, kIpuResetBit);
  ipuWrite(m, kIpuCmd, 0);
  for (uint32_t i = 0; i < 5; ++i) ipuPush(runtime, rdram, ctx, kIpuSetupData + i * 16);
  // The fifth quadword goes in three more times, so eight quadwords are pushed before the first
  // command: offsets 0x00 to 0x40, then 0x40 again three times.
  for (int i = 0; i < 3; ++i) ipuPush(runtime, rdram, ctx, kIpuSetupData + 4 * 16);
  ipuWrite(m, kIpuCmd, 0x50000000);
  ipuWrite(m, kIpuCmd, 0x58000000);
  // The quadwords at 0x50 and 0x60 are pushed only after both earlier commands and before the next
  // one. The FIFO is read in order, so pushes and commands must keep this sequence.
  ipuPush(runtime, rdram, ctx, kIpuSetupData + 5 * 16);
  ipuPush(runtime, rdram, ctx, kIpuSetupData + 6 * 16);
  ipuWrite(m, kIpuCmd, 0x60000000);
  ipuWrite(m, kIpuCmd, 0x90000000);
  ipuWrite(m, kIpuCtrl, kIpuResetBit);
  ipuWrite(m, kIpuCmd, 0);
  ps2_stubs::setReturn(ctx, 0);
}

}  // namespace

// The release store pairs with the acquire loads in ipuWrite and ipuPush, so whatever the caller
// set up before installing the writer is visible when it runs. Null removes the writer.
void setIpuWriter(IpuWriter writer) { gIpuWriter.store(writer, std::memory_order_release); }

// Stores the picture as vertical strips 16 pixels wide, each strip complete from top to bottom
// before the next, at 64 bytes per strip row. For 320x240 that is 20 strips of 240 rows, so pixel
// (16, 0) lands 240 * 64 = 15360 bytes in. A null rgba gives an all-black picture of the same
// layout.
void writePictureStrips(uint8_t* rdram, uint32_t address, const uint8_t* rgba, int32_t w, int32_t h) {
  const uint32_t columns = (uint32_t(w) + 15) >> 4;
  // Both dimensions round up to a multiple of 16, so the guest buffer must hold the rounded size:
  // a height of 250 writes 256 rows.
  const uint32_t rows = (uint32_t(h) + 15) & ~15u;
  uint8_t block[64];
  for (uint32_t c = 0; c < columns; ++c) {
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t x = c * 16 + i;
        uint8_t* px = block + 4 * i;
        if (rgba && x < uint32_t(w) && r < uint32_t(h)) {
          // Only three bytes are copied; the source alpha is dropped and replaced by 0x80 below.
          std::memcpy(px, rgba + (size_t(r) * uint32_t(w) + x) * 4, 3);
        } else {
          // Pixels in the rounded-up margin have no source and become black; reading them would
          // run into the next row or past the end of rgba.
          px[0] = px[1] = px[2] = 0;
        }
        px[3] = 0x80;
      }
      // A block that would cross the end of its region goes byte by byte through the translation.
      ps2_stubs::writeGuestRecord(rdram, address + (c * rows + r) * 64, block, sizeof block);
    }
  }
}

}  // namespace zant::mpeg

namespace ps2_stubs {

using namespace zant::mpeg;

namespace {

// Copies through memcpy, so the address need not be aligned. When guestSpan gives no pointer the
// write is silently skipped, and callers get no sign of it.
void put32(uint8_t* rdram, uint32_t address, uint32_t value) {
  if (uint8_t* p = ps2_syscalls::guestSpan(rdram, address, 4, 1)) std::memcpy(p, &value, 4);
}
void put64(uint8_t* rdram, uint32_t address, uint64_t value) {
  if (uint8_t* p = ps2_syscalls::guestSpan(rdram, address, 8, 1)) std::memcpy(p, &value, 8);
}
// Unlike put32 this has no range check: the caller must make sure that offset + 4 stays inside the
// buffer.
uint32_t rdramWord(const uint8_t* rdram, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, rdram + offset, 4);
  return v;
}

// Argument word 4: t0, or when it is 0 the word at sp + 16, its bytes
// wrapping at 32 MiB.
uint32_t fifthArgument(const uint8_t* rdram, const R5900Context* ctx) {
  const uint32_t t0 = ps2_syscalls::detail::arg(ctx, 4);
  if (t0 != 0) return t0;
  // The mask keeps the address inside guest memory, and each byte is masked again below. With sp
  // 0x1FFFFEE the word starts at 0x1FFFFFE, and its last two bytes come from addresses 0 and 1.
  const uint32_t at = (ctx->r[29].u32[0] + 16) & (kGuestSizeLimit - 1);
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) v |= uint32_t{rdram[(at + i) & (kGuestSizeLimit - 1)]} << (8 * i);
  return v;
}

// sceMpegCreate copies these to kRecordTable as consecutive words, so their order matters.
constexpr std::array<uint32_t, 9> kRecordTableValues = {0x171A50, 0x171C58, 0x171CC0, 0x171D28, 0x171D90,
                                                        0x171AB8, 0x171B20, 0x171B88, 0x171BF0};
// Guest addresses of words that each hold a pointer; mpegClearRefWords follows them.
constexpr std::array<uint32_t, 6> kRefRecordWords = {0x171800, 0x17180C, 0x171818, 0x171804, 0x171810, 0x17181C};

}  // namespace

// Brings up memory and the core subsystems if needed, then runs the IPU reset sequence. If the
// guest has a function at kIpuSetupFunction and there is a scheduler, that function is invoked
// first and the sequence becomes its completion. Without a runtime nothing happens and v0 keeps
// its value; a failed start returns -1.
void sceIpuInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (!runtime) return;
  if ((!runtime->memory.rdram && !runtime->memory.initialize()) || !runtime->syncCoreSubsystems()) {
    setReturn(ctx, -1);
    return;
  }
  // This must follow the initialisation above, since memory.rdram may be null until then.
  if (rdram == nullptr) rdram = runtime->memory.rdram;
  EeScheduler* sched = runtime->eeScheduler();
  if (PS2Runtime::hasFunction(kIpuSetupFunction) && sched) {
    sched->bindGuestContext(ctx, rdram);
    GuestInvocation inv;
    inv.kind = GuestInvocationKind::LibraryCallback;
    inv.key = 0;
    // The invocation works on a copy of the registers, so setting a0 to 1 and sp and ra to 0
    // leaves the caller's own context untouched.
    inv.context = *ctx;
    ee_context::setGpr32(inv.context, 4, 1);
    ee_context::setGpr32(inv.context, 29, 0);
    ee_context::setGpr32(inv.context, 31, 0);
    inv.context.pc = kIpuSetupFunction;
    // The completion writes v0 into the resumed context, not into the ctx captured at the call.
    inv.completion = [runtime, rdram](R5900Context&, R5900Context& resumed) {
      runIpuResetSequence(runtime, rdram, &resumed);
    };
    sched->invokeNow(std::move(inv));
  }
  runIpuResetSequence(runtime, rdram, ctx);
}

// Drops every handle with its decoder, pictures and sound, and all callbacks, and restarts
// callback ids at 1. The stream's generation, byte counts and ended and stopped flags are left
// alone.
void sceMpegInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    MpegStreamRecord& r = mpegStream();
    r.handles.clear();
    r.callbacks.clear();
    r.nextCallbackId = 1;
  }
  setReturn(ctx, 0);
}

// Builds the guest work record inside the caller's area and links it from handle + 0x40, which the
// other entries read to find it. Returns the first address after the record, or 0 when the area is
// too small, in which case neither the state nor guest memory has been touched.
void sceMpegCreate(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t handle = ps2_syscalls::detail::arg(ctx, 0);
  const uint32_t area = ps2_syscalls::detail::arg(ctx, 1);
  const uint32_t size = ps2_syscalls::detail::arg(ctx, 2);
  // The record starts at the next multiple of 4, and the skipped bytes come off the size: area
  // 0x1001 gives w 0x1004 and 3 bytes less.
  const uint32_t w = (area + 3) & ~3u;
  // Signed on purpose of the test below: a size of 2 with 3 bytes skipped gives -1 and is refused,
  // where an unsigned value would look huge.
  const int32_t avail = static_cast<int32_t>(size - (w - area));
  if (avail < static_cast<int32_t>(kWorkRecordBytes)) {
    setReturn(ctx, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    // mpegHandleState alone would create the state with generation 0. Replacing it gives it the
    // current generation, which sceMpegIsEnd compares before it reports an end.
    freshMpegState(mpegHandleState(handle));
  }
  for (uint32_t off : {0x0Cu, 0x14u, 0x2Cu, 0x34u, 0x3Cu, 0x48u, 0x70u, 0x90u}) put32(rdram, w + off, 0);
  put32(rdram, w + 0x1C, 0x1209F8);
  put32(rdram, w + 0x24, 0x120A08);
  put64(rdram, w + 0x78, 0);
  put64(rdram, w + 0x88, 0);
  put32(rdram, w + 0x80, 0xFFFFFFFF);
  for (uint32_t off : {0x94u, 0x98u, 0x9Cu}) put32(rdram, w + off, 0xFFFFFFFF);
  put32(rdram, w + 0xAC, 0);
  put32(rdram, w + 0xB0, 1);
  for (uint32_t off = 0xB4; off <= 0xE8; off += 4) put32(rdram, w + off, 0);
  put64(rdram, w + 0xF0, ~0ull);
  for (uint32_t off : {0xF8u, 0xFCu, 0x100u, 0x104u}) put32(rdram, w + off, 0);
  // The rest of the area after the record is described by its start at 0x108 and its size at
  // 0x10C; 0x110 repeats the start and is read back below as the return value.
  put32(rdram, w + 0x108, w + kWorkRecordBytes);
  put32(rdram, w + 0x10C, static_cast<uint32_t>(avail) - kWorkRecordBytes);
  put32(rdram, w + 0x110, w + kWorkRecordBytes);
  put32(rdram, handle + 0x40, w);

  uint32_t block = w + 0x200;
  if (runtime) {
    // A handle keeps its arena block, so creating it again reuses the block instead of allocating
    // another. A failed allocation stores 0 and is not remembered, so the next create tries again.
    block = mpegWorkBlock(handle);
    if (block == 0) {
      block = mpegArenaAlloc(runtime, kWorkBlockBytes);
      if (block != 0) setMpegWorkBlock(handle, block);
    }
  }
  put32(rdram, w + 0x44, block);

  put32(rdram, handle + 0x00, 0);
  put32(rdram, handle + 0x04, 0);
  put32(rdram, handle + 0x08, 0);
  put64(rdram, handle + 0x10, ~0ull);
  put64(rdram, handle + 0x18, ~0ull);
  put64(rdram, handle + 0x20, 0);
  put64(rdram, handle + 0x28, ~0ull);
  put64(rdram, handle + 0x30, ~0ull);
  put64(rdram, handle + 0x38, 0);
  // One word for the whole process: it names the handle created last.
  put32(rdram, kHandleWord, handle);
  for (size_t i = 0; i < kRecordTableValues.size(); ++i) put32(rdram, kRecordTable + 4 * uint32_t(i), kRecordTableValues[i]);

  // The fallback is the same value that was written to 0x110, for the case where that word cannot
  // be read.
  uint32_t result = w + kWorkRecordBytes;
  if (const uint8_t* p = ps2_syscalls::guestSpan(rdram, w + 0x110, 4, 1)) std::memcpy(&result, p, 4);
  put32(rdram, w + 0x114, result);
  setReturn(ctx, static_cast<int32_t>(result));
}

// Removes the host state and callbacks first and wakes the waiters after the lock is released.
// Waiters get kDeletedHandle here, where the other wake-ups on this key pass 0. The guest records
// are not changed.
void mpegDelete(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t handle = ps2_syscalls::detail::arg(ctx, 0);
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    mpegStream().callbacks.erase(handle);
    mpegStream().handles.erase(handle);
  }
  if (EeScheduler* s = runtime ? runtime->eeScheduler() : nullptr) s->wakeWaiters(kPictureWaitKey, handle, kDeletedHandle);
  setReturn(ctx, 0);
}

void sceMpegAddCallback(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  const uint32_t handle = ps2_syscalls::detail::arg(ctx, 0);
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    // Called only for its effect: it makes sure the handle has a state, even if sceMpegCreate was
    // not called for it.
    mpegHandleState(handle);
    MpegStreamRecord& r = mpegStream();
    // Ids come from one counter shared by all handles and by stream callbacks: after a plain
    // callback with id 1 and a stream callback, the next plain one returns 3.
    id = r.nextCallbackId++;
    r.callbacks[handle].push_back(MpegRegisteredCallback{ps2_syscalls::detail::arg(ctx, 1), 0,
                                                         ps2_syscalls::detail::arg(ctx, 2),
                                                         ps2_syscalls::detail::arg(ctx, 3), id, false});
  }
  setReturn(ctx, static_cast<int32_t>(id));
}

// Registers in the same list as sceMpegAddCallback, marked as a stream callback. It uses up an id
// too, but returns 0 rather than the id.
void sceMpegAddStrCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t handle = ps2_syscalls::detail::arg(ctx, 0);
  const uint32_t data = rdram ? fifthArgument(rdram, ctx) : ps2_syscalls::detail::arg(ctx, 4);
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    mpegHandleState(handle);
    MpegStreamRecord& r = mpegStream();
    const uint32_t id = r.nextCallbackId++;
    r.callbacks[handle].push_back(MpegRegisteredCallback{ps2_syscalls::detail::arg(ctx, 1),
                                                         ps2_syscalls::detail::arg(ctx, 2),
                                                         ps2_syscalls::detail::arg(ctx, 3), data, id, true});
  }
  setReturn(ctx, 0);
}

// Starts the handle afresh but keeps its picture size, then clears the matching guest words. v0 is
// not written.
void mpegReset(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t handle = ps2_syscalls::detail::arg(ctx, 0);
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    MpegHandleState& s = mpegHandleState(handle);
    const bool ended = s.streamEnded;
    const uint64_t generation = s.generation;
    freshMpegState(s, true);
    // If the stream had already ended, that fact outlives the reset. Without it sceMpegGetPicture
    // would wait for pictures again, and sceMpegIsEnd would not report the end. The generation is
    // restored with it because sceMpegIsEnd trusts the flags only when it matches the stream's.
    if (ended) {
      s.started = true;
      s.streamEnded = true;
      s.generation = generation;
    }
  }
  const uint8_t* record = ps2_syscalls::guestSpan(rdram, handle + 0x40, 4, 1);
  uint32_t w = 0;
  if (record) std::memcpy(&w, record, 4);
  // No work record is linked, so there is nothing to clear; going on would write into low guest
  // memory at offsets from 0.
  if (w == 0) return;
  for (uint32_t off : {0x00u, 0x04u, 0x08u}) {
    put32(rdram, handle + off, 0);
    put32(rdram, w + off, 0);
  }
  put32(rdram, w + 0x80, 0xFFFFFFFF);
  put32(rdram, w + 0xAC, 0);
  put32(rdram, kResetWord, 0);
}

// Takes stream bytes from the guest's ring into the handle and returns how many were taken. The
// work under the lock only collects events and the handles to wake; waking, callbacks and audio
// offers follow once it is released, since the mutex is not recursive and library calls made from
// there take it again.
void sceMpegDemuxPssRing(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t handle = ps2_syscalls::detail::arg(ctx, 0);
  const uint32_t data = ps2_syscalls::detail::arg(ctx, 1);
  const uint32_t count = ps2_syscalls::detail::arg(ctx, 2);
  const uint32_t base = ps2_syscalls::detail::arg(ctx, 3);
  const uint32_t ringSize = rdram ? fifthArgument(rdram, ctx) : ps2_syscalls::detail::arg(ctx, 4);
  MpegEvents events;
  std::vector<uint32_t> listed;
  size_t took = 0;
  bool held = false, streamEnded = false, picturesChanged = false;
  size_t pictures = 0, sounds = 0;
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    MpegStreamRecord& r = mpegStream();
    MpegHandleState& s = mpegHandleState(handle);
    const size_t before = s.pictures.size();
    // With kHeldPictures or more queued nothing is taken and 0 is returned, which keeps the data
    // in the guest's ring until sceMpegGetPicture has drained the queue. A stopped stream is not
    // held back.
    held = !r.stopped && before >= kHeldPictures;
    if (!held && count > 0) {
      // The difference is taken modulo 32 MiB, so data and base may use different address mirrors:
      // 0x20100100 against base 0x00100000 gives offset 0x100.
      const uint32_t offset = (data - base) & (kGuestSizeLimit - 1);
      if (base != 0 && ringSize >= 1 && ringSize <= kGuestSizeLimit && offset < ringSize) {
        // Splits the read where the ring wraps. With base 0x100000, ring size 0x1000, data
        // 0x100F00 and count 0x300, first is 0x100 and the other 0x200 bytes are read from base.
        const uint32_t first = std::min(ringSize - offset, count);
        took = takeRingBytes(handle, s, rdram, data, first, events);
        // The second part is read only if the first was taken whole; otherwise the bytes left over
        // would be skipped and the stream order broken.
        if (took == first && count - first != 0) took += takeRingBytes(handle, s, rdram, base, count - first, events);
      } else {
        took = takeRingBytes(handle, s, rdram, data, count, events);
      }
    }
    if (!held) {
      r.takenBytes += took;
      // The end needs both conditions: the disc has delivered its last byte, and the guest has
      // passed on at least as many bytes as were delivered.
      if (r.ended && r.takenBytes >= r.deliveredBytes) streamEnded = endMpegStreamsLocked(listed);
    }
    picturesChanged = s.pictures.size() != before;
    pictures = s.pictures.size();
    sounds = s.soundBlocks.size();
    ended = s.streamEnded;
  }
  if (mpegTraceEnabled()) {
    static constinit uint64_t calls = 0;
    ++calls;
    // Prints the first 400 calls, then every hundredth; the counter is shared by all handles.
    if (calls <= 400 || calls % 100 == 0)
      std::fprintf(stderr,
                   "[MPEG:trace] DemuxPssRing mpeg=0x%x data=0x%x avail=%u ring=0x%x+0x%x took=%zu held=%d "
                   "pictures=%zu sound=%zu ended=%d events=%zu\n",
                   handle, data, count, base, ringSize, took, held ? 1 : 0, pictures, sounds, ended ? 1 : 0,
                   events.size());
  }
  if (held) {
    offerAudio(rdram, ctx, runtime, handle);
    setReturn(ctx, 0);
    return;
  }
  EeScheduler* sched = runtime ? runtime->eeScheduler() : nullptr;
  if (sched) {
    // The calling handle may also be in the list, so it is handled here and skipped in the loop
    // below, which wakes it once at most.
    const bool listsHandle = std::find(listed.begin(), listed.end(), handle) != listed.end();
    if (picturesChanged || streamEnded || listsHandle) sched->wakeWaiters(kPictureWaitKey, handle, 0);
    for (uint32_t other : listed)
      if (other != handle) sched->wakeWaiters(kPictureWaitKey, other, 0);
  }
  // v0 is set before the calls below, which are handed this same ctx.
  setReturn(ctx, static_cast<int32_t>(took));
  // True when the current thread is inside the no-data callback that sceMpegGetPicture started for
  // this same handle. Audio is then offered before the stream callbacks are dispatched, instead of
  // after them.
  bool nested = false;
  if (EeThread* thread = sched ? sched->currentThread() : nullptr)
    for (const GuestInvocation& inv : thread->invocations)
      if (inv.kind == GuestInvocationKind::LibraryCallback && inv.key == nodataInvocationKey(handle)) nested = true;
  if (nested) {
    offerAudio(rdram, ctx, runtime, handle);
    dispatchStreamCallbacks(rdram, ctx, runtime, events);
  } else {
    dispatchStreamCallbacks(rdram, ctx, runtime, events);
    offerAudio(rdram, ctx, runtime, handle);
  }
}

// Hands out the next queued picture once its display time has come. If it is early, the thread
// blocks until it is due; if the queue is empty and the stream still runs, it invokes the game's
// no-data callback or parks until a wake-up. Both ways lead back into this function from the
// start. On an ended stream it returns at once with the last size and count.
void sceMpegGetPicture(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t handle = ps2_syscalls::detail::arg(ctx, 0);
  const uint32_t buffer = ps2_syscalls::detail::arg(ctx, 1);
  const uint32_t macroblocks = ps2_syscalls::detail::arg(ctx, 2);
  offerAudio(rdram, ctx, runtime, handle);
  EeScheduler* sched = runtime ? runtime->eeScheduler() : nullptr;
  // Runs the whole call again on the resumed context, which still holds the arguments. A negative
  // v0 ends the wait without another try, so the handle's state is not created again.
  const auto again = [rdram, runtime](R5900Context& c) {
    if (static_cast<int32_t>(c.r[2].u32[0]) >= 0) sceMpegGetPicture(rdram, &c, runtime);
  };
  std::unique_lock<std::mutex> lock(mpegLock());
  MpegHandleState& s = mpegHandleState(handle);
  MpegPicture picture;
  bool handed = false;
  uint32_t number = s.pictureCount;
  if (!s.pictures.empty()) {
    // Times here are vertical blanks in 32.32 fixed point, so the frame count moves to the upper
    // half.
    const uint64_t now = (runtime && runtime->scheduler() ? runtime->scheduler()->frameCount() : 0) << 32;
    const MpegPicture& front = s.pictures.front();
    const uint64_t per = s.vblanksPerPicture != 0 ? s.vblanksPerPicture : kDefaultVblanksPerPicture;
    const uint64_t repeat = front.repeat > 0 ? uint64_t(front.repeat) : 0;
    // Half of (repeat + 2) display times, rounded, and at least 1.0. At 2.0 blanks per picture,
    // repeat 0 gives 2.0 and repeat 1 gives 3.0.
    const uint64_t duration = std::max<uint64_t>(((repeat + 2) * per + 1) >> 1, 1ull << 32);
    uint64_t due;
    bool timed = true;
    // A picture without a PTS follows directly on the previous one, or is due now if it is the
    // first.
    if (front.pts < 0) {
      if (s.nextDue == kUnsetTime) s.nextDue = now;
      due = s.nextDue;
    } else if (s.basePts < 0) {
      // The first picture with a PTS ties the stream's clock to the frame count and is shown at
      // once, with no wait or lateness check.
      s.basePts = front.pts;
      s.baseTime = now;
      due = now;
      timed = false;
    } else {
      // PTS values wrap at 33 bits, so the difference is brought into the signed range around 0.
      // From base 0x1FFFFFFF0 to PTS 0x10 the delta is 0x20, not a large negative number.
      int64_t delta = (front.pts - s.basePts) & 0x1FFFFFFFFll;
      if (delta > 0xFFFFFFFFll) delta -= 0x200000000ll;
      const uint64_t span = ticksToVblanks(uint64_t(delta < 0 ? -delta : delta));
      // A PTS before the base moves the due time back, stopping at 0 so that the unsigned
      // subtraction cannot wrap.
      due = delta >= 0 ? s.baseTime + span : (s.baseTime > span ? s.baseTime - span : 0);
    }
    if (timed && due > now && sched) {
      // Released before the thread blocks, because the repeated call takes the same lock.
      lock.unlock();
      ps2_syscalls::syncSchedulerContext(rdram, ctx, runtime);
      // The value is the last whole frame count before the due time: 10.5 gives 10, and 10.0 gives
      // 9.
      sched->blockOnValue(((due + 0xFFFFFFFFull) >> 32) - 1, -1, again);
    }
    // A picture late by its whole duration or more moves the clock instead of being chased. Due at
    // 10.0 with duration 2.0 and handed out at 13.0, it shifts baseTime by 3.0, so later pictures
    // keep their spacing. Smaller delays leave the clock alone, and the following pictures catch
    // up.
    if (timed && due < now && now - due >= duration) {
      if (front.pts >= 0 && s.basePts >= 0) s.baseTime += now - due;
      s.nextDue = now;
      due = now;
    }
    picture = std::move(s.pictures.front());
    s.pictures.pop_front();
    handed = true;
    s.width = picture.width;
    s.height = picture.height;
    // The guest gets the number before the increment, so the first picture is 0.
    number = s.pictureCount++;
    // Counted from the due time, not from now, so that waiting for whole blanks does not add up:
    // due at 10.5 and handed out at 11, a 2.0 picture ends at 12.5. sceMpegIsEnd reads lastEnd.
    s.nextDue = s.lastEnd = due + duration;
  } else if (!mpegStream().stopped && !s.streamEnded && sched) {
    // The first plain callback of type 1 with a function is copied out, since the callback list
    // may change once the lock is released.
    std::optional<MpegRegisteredCallback> nodata;
    if (auto it = mpegStream().callbacks.find(handle); it != mpegStream().callbacks.end())
      for (const MpegRegisteredCallback& c : it->second)
        if (!c.stream && c.type == 1 && c.function != 0) {
          nodata = c;
          break;
        }
    lock.unlock();
    ps2_syscalls::syncSchedulerContext(rdram, ctx, runtime);
    if (nodata && PS2Runtime::hasFunction(nodata->function)) {
      // Names this function as the one to run after the callback, so the queue is looked at again
      // with whatever the callback fed.
      setMpegNodataCompletion(sceMpegGetPicture);
      invokeNodataCallback(rdram, ctx, runtime, handle, *nodata);
    } else {
      // Woken through kPictureWaitKey by sceMpegDemuxPssRing, mpegFlushDecoder or mpegDelete.
      sched->blockWithCompletion(SchedulerRequestKind::KeyedLibrary, kPictureWaitKey, handle, again);
    }
    lock.lock();
  }
  // Copied under the lock, so the guest writes below need no access to the shared state.
  const int32_t width = s.width, height = s.height;
  const uint32_t count = s.pictureCount;
  lock.unlock();

  put32(rdram, handle + 0x00, uint32_t(width));
  put32(rdram, handle + 0x04, uint32_t(height));
  put32(rdram, handle + 0x08, number);
  if (ps2_syscalls::guestSpan(rdram, handle + 0x40, 4, 1)) {
    const uint32_t w = rdramWord(ps2_syscalls::guestSpan(rdram, handle + 0x40, 4, 1), 0);
    // The whole record must be reachable before its fields are written; without one, only the
    // three words at the handle are updated.
    if (w != 0 && ps2_syscalls::guestSpan(rdram, w, kWorkRecordBytes, 1)) {
      put32(rdram, w + 0xB0, 1);
      // The top four bits are replaced: buffer 0x00500000 is stored as 0x20500000.
      put32(rdram, w + 0xD8, (buffer & 0x0FFFFFFF) | 0x20000000);
      put64(rdram, w + 0xDC, 0);
      put32(rdram, w + 0xE4, macroblocks);
    }
  }
  if (buffer != 0) {
    // The size check keeps writePictureStrips from reading past the pixels. If nothing was handed
    // out and no picture ever was, the buffer is filled with black; after the first picture it
    // keeps its old contents.
    if (handed && !picture.rgba.empty() && picture.width > 0 && picture.height > 0 &&
        picture.rgba.size() >= size_t(picture.width) * size_t(picture.height) * 4)
      writePictureStrips(rdram, buffer, picture.rgba.data(), picture.width, picture.height);
    else if (!handed && count == 0)
      writePictureStrips(rdram, buffer, nullptr, width != 0 && height != 0 ? width : 320,
                         width != 0 && height != 0 ? height : 240);
  }
  setReturn(ctx, 0);
}

// Reports the end only when the input has ended, the queue is empty and the last picture has had
// its full display time. A picture due at 100.0 for 2.0 blanks gives 1 from frame 102 on.
void sceMpegIsEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t handle = ps2_syscalls::detail::arg(ctx, 0);
  offerAudio(rdram, ctx, runtime, handle);
  // Without a scheduler there is no clock, and the largest value makes every end time count as
  // passed.
  const uint64_t now = runtime && runtime->scheduler() ? runtime->scheduler()->frameCount() << 32 : ~0ull;
  bool result;
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    const MpegHandleState& s = mpegHandleState(handle);
    // A state from another generation of the stream does not count as ended, whatever its flags
    // say.
    const bool ended = s.generation == mpegStream().generation && (s.videoEnded || s.streamEnded);
    // kUnsetTime needs its own test: it is the largest value, so a stream that handed out no
    // picture would otherwise stay unfinished while a clock runs.
    result = ended && s.pictures.empty() && (s.lastEnd == kUnsetTime || s.lastEnd <= now);
  }
  setReturn(ctx, result ? 1 : 0);
}

// Pushes the decoder's remaining pictures into the queue and wakes threads parked in
// sceMpegGetPicture if that added any, or if the stream has ended and waiting is pointless. A
// handle without a decoder has nothing to drain.
void mpegFlushDecoder(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t handle = ps2_syscalls::detail::arg(ctx, 0);
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    MpegHandleState& s = mpegHandleState(handle);
    const size_t before = s.pictures.size();
    if (s.decoder) drainMpegDecoder(s);
    wake = s.pictures.size() != before || s.streamEnded;
  }
  if (EeScheduler* sched = runtime ? runtime->eeScheduler() : nullptr)
    if (wake) sched->wakeWaiters(kPictureWaitKey, handle, 0);
  setReturn(ctx, 0);
}

// This and the next entry only report the call; they take no picture from the queue.
void sceMpegGetPictureRAW8(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ps2_stubs::warnUnimplemented("sceMpegGetPictureRAW8", ctx);
}
void sceMpegGetPictureRAW8xy(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ps2_stubs::warnUnimplemented("sceMpegGetPictureRAW8xy", ctx);
}

// Each listed word points to a guest record whose word at 0x28 is cleared; null pointers are
// skipped. Returns 1, unlike the other entries that return 0.
void mpegClearRefWords(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  for (uint32_t word : kRefRecordWords)
    if (const uint32_t p = rdramWord(rdram, word); p != 0) put32(rdram, p + 0x28, 0);
  setReturn(ctx, 1);
}

}  // namespace ps2_stubs

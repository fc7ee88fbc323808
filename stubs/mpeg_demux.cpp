/*
 * Splits the guest's program stream into packets and hands their contents on. takeRingBytes
 * appends guest memory to a handle's pending bytes and demuxProgramStream consumes them packet by
 * packet: video goes to the decoder and can become an event, sound is queued. Events are collected
 * under the MPEG lock and run by dispatchStreamCallbacks after it is released. offerAudio lends
 * the guest one sound block at a time, and the callback's completion removes the block and offers
 * the next, or keeps it. Ending a stream runs the same demultiplexer with `final` set.
 */
#include "stubs/mpeg_demux.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "ee/ee_context.h"
#include "ee/ee_scheduler.h"
#include "ee/ps2_syscalls.h"
#include "runtime/ps2_runtime.h"
#include "stubs/mpeg_arena.h"
#include "stubs/stub_frame.h"

namespace zant::mpeg {

namespace {

MpegNodataCompletion gNodataCompletion = nullptr;
uint64_t gOfferTraceCount = 0;

bool isStartCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

bool isSkippedId(uint8_t id) {
  switch (id) {
    case 0xBB: case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
      return true;
    default:
      return false;
  }
}

// Where a packet whose length field is 0 ends: at the next pack, system or
// packet start code (00 00 01 and an id of 0xB9 or more) from offset 6. Start
// codes inside video (sequence, GOP, picture, slice) are part of its payload.
bool findUnboundedPacketEnd(const MpegPendingBytes& b, size_t& end) {
  const size_t n = b.size();
  if (n <= 9) return false;
  const uint8_t* p = b.data();
  for (size_t i = 6; i + 3 < n; ++i) {
    if (p[i + 2] > 1) {
      i += 2;  // no start code can begin at i, i + 1 or i + 2
      continue;
    }
    if (isStartCode(p + i) && p[i + 3] >= 0xB9) {
      end = i;
      return true;
    }
  }
  return false;
}

// Layout: type at 0, address at 8, size at 12, the time stamps at 16 and 24; bytes 4 to 7 stay
// zero. Copying from a local array asks no alignment of the host pointer.
void writeCallbackBlock(uint8_t* host, uint32_t type, uint32_t address, uint32_t size, int64_t pts, int64_t dts) {
  uint8_t block[kCallbackBlockBytes] = {};
  std::memcpy(block + 0, &type, 4);
  std::memcpy(block + 8, &address, 4);
  std::memcpy(block + 12, &size, 4);
  std::memcpy(block + 16, &pts, 8);
  std::memcpy(block + 24, &dts, 8);
  std::memcpy(host, block, sizeof block);
}

uint8_t* translate(uint8_t* rdram, uint32_t address, uint32_t size) {
  return ps2_syscalls::guestSpan(rdram, address, size, 1);
}

// Starts from a copy of the base context, so registers not set here keep its values. 4 to 7 are
// the MIPS argument registers; stack pointer (29) and return address (31) are cleared, not
// inherited.
GuestInvocation callbackInvocation(GuestInvocationKind kind, uint64_t key, const R5900Context& base, uint32_t handle,
                                   uint32_t block, uint32_t data, uint32_t function) {
  GuestInvocation inv;
  inv.kind = kind;
  inv.key = key;
  inv.context = base;
  ee_context::setGpr32(inv.context, 4, handle);
  ee_context::setGpr32(inv.context, 5, block);
  ee_context::setGpr32(inv.context, 6, data);
  ee_context::setGpr32(inv.context, 7, 0);
  ee_context::setGpr32(inv.context, 29, 0);
  ee_context::setGpr32(inv.context, 31, 0);
  inv.context.pc = function;
  return inv;
}

void traceOffer(uint32_t handle, const char* reason) {
  if (!mpegTraceEnabled()) return;
  const uint64_t n = ++gOfferTraceCount;
  if (n <= 400 || n % 100 == 0) std::fprintf(stderr, "[MPEG:trace] offerAudio mpeg=0x%x: %s\n", handle, reason);
}

uint64_t currentVblank(PS2Runtime* runtime) {
  GuestScheduler* s = runtime ? runtime->scheduler() : nullptr;
  return s ? s->frameCount() : 0;
}

void removeSoundBlock(MpegHandleState& s, size_t index) {
  s.queuedSoundBytes -= s.soundBlocks[index].payload.size();
  s.soundBlocks.erase(s.soundBlocks.begin() + static_cast<std::ptrdiff_t>(index));
}

// Drops the oldest blocks until the new one fits the limit. While an offer is out, block 0 is the
// one offered and its completion removes index 0, so dropping starts at index 1 and stops when
// only the offered block is left. The new block is then queued even if it passes the limit.
void keepSound(uint32_t handle, MpegHandleState& s, const uint8_t* payload, size_t m, int64_t pts, int64_t dts) {
  const uint32_t type = soundSubstreamType(payload, m);
  if (!findSoundCallback(handle, type)) return;
  while (!s.soundBlocks.empty() && s.queuedSoundBytes + m > kSoundQueueLimit &&
         !(s.offerOut != 0 && s.soundBlocks.size() == 1))
    removeSoundBlock(s, s.offerOut != 0 ? 1 : 0);
  s.soundBlocks.push_back(MpegSoundBlock{std::vector<uint8_t>(payload, payload + m), pts, dts});
  s.queuedSoundBytes += m;
}

}  // namespace

// The stamp's bits lie between marker bits, which the masks and shifts drop: 3 bits, then 8, 7, 8
// and 7. The bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000, one second at 90 kHz.
int64_t readPesTimestamp(const uint8_t* b) {
  return static_cast<int64_t>((uint64_t{b[0] & 0x0Eu} << 29) | (uint64_t{b[1]} << 22) |
                              (uint64_t{b[2] & 0xFEu} << 14) | (uint64_t{b[3]} << 7) | (uint64_t{b[4]} >> 1));
}

PesHeader parsePesHeader(const uint8_t* p, size_t n) {
  PesHeader h;
  // An offset equal to the size means no payload; the demultiplexer tests for it before using the
  // packet.
  h.payloadOffset = n;
  if (n <= 6) return h;
  // Top bits 10 mark the MPEG-2 header, with the length of its optional part in byte 8. A length
  // of 5 puts the payload at 14, just enough for a PTS in bytes 9 to 13; a DTS as well needs 10.
  if (n >= 9 && (p[6] & 0xC0) == 0x80) {
    const uint8_t flags = p[7] & 0xC0;
    h.payloadOffset = std::min<size_t>(9 + size_t{p[8]}, n);
    if ((flags == 0x80 || flags == 0xC0) && h.payloadOffset > 13) h.pts = readPesTimestamp(p + 9);
    if (flags == 0xC0 && h.payloadOffset > 18) h.dts = readPesTimestamp(p + 14);
    return h;
  }
  // The MPEG-1 header: FF stuffing, an optional two-byte field starting with bits 01, then a
  // marker telling which stamps follow. The PTS shares its first byte with the marker, so reading
  // starts at k itself.
  size_t k = 6;
  while (k < n && p[k] == 0xFF) ++k;
  if (k < n && (p[k] & 0xC0) == 0x40 && k + 1 < n) k += 2;
  if (k >= n) return h;
  if ((p[k] & 0xF0) == 0x20 && k + 5 <= n) {
    h.pts = readPesTimestamp(p + k);
    h.payloadOffset = k + 5;
  } else if ((p[k] & 0xF0) == 0x30 && k + 10 <= n) {
    h.pts = readPesTimestamp(p + k);
    h.dts = readPesTimestamp(p + k + 5);
    h.payloadOffset = k + 10;
  } else if (p[k] == 0x0F) {
    h.payloadOffset = k + 1;
  } else {
    h.payloadOffset = k;
  }
  h.payloadOffset = std::min(h.payloadOffset, n);
  return h;
}

uint32_t soundSubstreamType(const uint8_t* payload, size_t m) {
  if (m < 2 || payload[0] != 0xFF) return 0;
  if (payload[1] == 0xA0) return 2;
  if (payload[1] == 0xA1) return 3;
  return 0;
}

std::optional<MpegRegisteredCallback> findSoundCallback(uint32_t handle, uint32_t type) {
  auto& map = mpegStream().callbacks;
  auto it = map.find(handle);
  if (it == map.end()) return std::nullopt;
  // The sound's own type comes first, then 2, 3 and 1 as fallbacks: type 3 tries 3, 2, 3, 1, and
  // an unknown type (0) starts with 2. Within a type the earliest in the list wins.
  const uint32_t order[4] = {type == 0 ? 2u : type, 2, 3, 1};
  for (uint32_t t : order)
    for (const MpegRegisteredCallback& c : it->second)
      if (c.stream && c.function != 0 && c.type == t) return c;
  return std::nullopt;
}

void demuxProgramStream(uint32_t handle, MpegHandleState& s, MpegEvents& events, bool final) {
  MpegPendingBytes& b = s.pending;
  while (true) {
    if (s.streamEnded) {
      b.clear();
      return;
    }
    // The next start code.
    const size_t n = b.size();
    const uint8_t* p = b.data();
    size_t i = 0;
    bool found = false;
    for (; i + 3 < n; ++i) {
      if (p[i + 2] > 1) {
        i += 2;
        continue;
      }
      if (isStartCode(p + i)) {
        found = true;
        break;
      }
    }
    if (!found) {
      if (final) b.clear();
      else if (n >= 4) b.drop(n - 3);
      return;
    }
    b.drop(i);
    if (b.size() < 4) return;
    p = b.data();
    const size_t pending = b.size();
    const uint8_t id = p[3];
    // A packet not all there waits for more bytes, or with `final` goes.
    auto cutShort = [&] {
      if (final) b.clear();
    };
    if (id == 0xB9) {
      s.streamEnded = true;
      s.generation = mpegStream().generation;
      drainMpegDecoder(s);
      b.clear();
      return;
    }
    if (id == 0xBA) {
      if (pending < 12) return cutShort();
      // An MPEG-1 pack header has 12 bytes. MPEG-2 marks its own with bits 01 and has 14 plus a
      // stuffing count in the low three bits of byte 13, so FB there gives 14 + 3 = 17.
      size_t length = 12;
      if ((p[4] & 0xC0) == 0x40) {
        if (pending < 14) return cutShort();
        length = 14 + (p[13] & 7);
      }
      if (pending < length) return cutShort();
      b.drop(length);
      continue;
    }
    if (pending < 6) return cutShort();
    const size_t l = (size_t{p[4]} << 8) | p[5];
    if (isSkippedId(id)) {
      if (pending < l + 6) return cutShort();
      b.drop(l + 6);
      continue;
    }
    size_t size = 0;
    bool fixed = false;
    if (l > 0) {
      fixed = pending >= l + 6;
      size = l + 6;
    } else {
      fixed = findUnboundedPacketEnd(b, size);
    }
    if (!fixed) {
      // With `final` an incomplete packet is handled with whatever bytes are pending; otherwise it
      // stays at the front until more arrive.
      if (!final) return;
      size = pending;
    }
    if (id >= 0xE0 && id <= 0xEF) {
      const PesHeader h = parsePesHeader(p, size);
      if (h.payloadOffset < size) {
        MpegStreamCallbackEvent e;
        e.handle = handle;
        e.address = b.addressAt(h.payloadOffset);
        e.size = static_cast<uint32_t>(size - h.payloadOffset);
        e.pts = h.pts;
        e.dts = h.dts;
        // The registrations are copied into the event, so the dispatch needs neither the lock nor
        // the map. Without a stream callback the payload still goes to the decoder.
        auto it = mpegStream().callbacks.find(handle);
        if (it != mpegStream().callbacks.end())
          for (const MpegRegisteredCallback& c : it->second)
            if (c.stream && c.type == 0) e.callbacks.push_back(c);
        if (!e.callbacks.empty()) events.push_back(std::move(e));
        feedMpegVideo(s, p + h.payloadOffset, size - h.payloadOffset, h.pts, h.dts);
      }
    } else if (id == 0xBD || (id >= 0xC0 && id <= 0xDF)) {
      const PesHeader h = parsePesHeader(p, size);
      if (h.payloadOffset < size) keepSound(handle, s, p + h.payloadOffset, size - h.payloadOffset, h.pts, h.dts);
    }
    b.drop(size);
  }
}

uint32_t takeRingBytes(uint32_t handle, MpegHandleState& s, uint8_t* rdram, uint32_t address, uint32_t count,
                       MpegEvents& events) {
  uint32_t taken = 0;
  const uint64_t& generation = mpegStream().generation;
  while (taken < count) {
    const uint32_t a = address + taken;
    if (!rdram) break;
    const ps2_syscalls::GuestRun run = ps2_syscalls::guestRun(rdram, a);
    const uint32_t chunk = std::min(count - taken, run.room);
    // Memory that cannot be reached ends the loop early, so the result can be less than count.
    if (chunk == 0 || !run.pointer) break;
    // A state begun under another generation is replaced, with its pending bytes, sound and
    // pictures, before the new bytes go in.
    if (s.started && s.generation != generation) freshMpegState(s);
    if (s.streamEnded) {
      if (s.generation == generation) {
        s.started = true;
        // The stream has ended within this generation: further bytes count as taken without being
        // looked at.
        taken += chunk;
        continue;
      }
      freshMpegState(s);
    }
    if (!s.started) {
      s.generation = generation;
      s.started = true;
    }
    s.pending.append(run.pointer, chunk, a);
    demuxProgramStream(handle, s, events, false);
    taken += chunk;
  }
  return taken;
}

void dispatchStreamCallbacks(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, const MpegEvents& events) {
  EeScheduler* sched = runtime ? runtime->eeScheduler() : nullptr;
  if (!sched) return;
  std::vector<GuestInvocation> nestedList;
  EeThread* thread = sched->currentThread();
  for (const MpegStreamCallbackEvent& e : events) {
    // Nested means that the current thread is already inside this handle's no-data callback; the
    // key, built from the handle, identifies it.
    bool nested = false;
    if (thread)
      for (const GuestInvocation& inv : thread->invocations)
        if (inv.kind == GuestInvocationKind::LibraryCallback && inv.key == nodataInvocationKey(e.handle)) nested = true;
    const GuestInvocationKind kind = nested ? GuestInvocationKind::LibraryCallback : GuestInvocationKind::ServiceCallback;
    for (const MpegRegisteredCallback& c : e.callbacks) {
      if (!rdram || !ctx || c.function == 0 || !PS2Runtime::hasFunction(c.function)) continue;
      const uint32_t block = mpegArenaAlloc(runtime, kCallbackBlockBytes);
      if (block == 0) continue;
      uint8_t* host = translate(rdram, block, kCallbackBlockBytes);
      if (!host) {
        mpegArenaFree(runtime, block);
        continue;
      }
      writeCallbackBlock(host, e.kind, e.address, e.size, e.pts, e.dts);
      GuestInvocation inv = callbackInvocation(kind, 0, *ctx, e.handle, block, c.data, c.function);
      inv.completion = [runtime, block](R5900Context&, R5900Context&) { mpegArenaFree(runtime, block); };
      if (nested) nestedList.push_back(std::move(inv));
      else sched->queueInvocation(std::move(inv));
    }
  }
  // Started together at the end, because the call does not return and the blocks of all nested
  // callbacks have to be filled first.
  if (!nestedList.empty()) sched->invokeAllNow(std::move(nestedList));
}

void offerAudio(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t handle) {
  if (!rdram || !runtime) return;
  std::unique_lock<std::mutex> lock(mpegLock());
  MpegHandleState* s = findMpegHandleState(handle);
  const char* refusal = nullptr;
  if (!s) refusal = "no playback for this mpeg";
  else if (s->offerOut != 0) refusal = "an offer is out";
  else if (s->soundBlocks.empty()) refusal = "no sound kept";
  else if (s->refusedAt == currentVblank(runtime)) refusal = "refused this vertical blank";
  if (refusal) {
    lock.unlock();
    traceOffer(handle, refusal);
    return;
  }
  const MpegSoundBlock& oldest = s->soundBlocks.front();
  const std::optional<MpegRegisteredCallback> c =
      findSoundCallback(handle, soundSubstreamType(oldest.payload.data(), oldest.payload.size()));
  EeScheduler* sched = runtime->eeScheduler();
  if (!c || !PS2Runtime::hasFunction(c->function) || !sched) {
    s->soundBlocks.clear();
    s->queuedSoundBytes = 0;
    lock.unlock();
    traceOffer(handle, "no callback for the sound's type: sound dropped");
    return;
  }
  // A copy, since the queue can change once the lock is released.
  const MpegSoundBlock block = oldest;
  // The id ties the completion to this offer: if the state was replaced meanwhile, offerOut no
  // longer matches and the queue is left alone.
  const uint64_t offer = ++mpegStream().nextOfferId;
  s->offerOut = offer;
  lock.unlock();

  const uint32_t size = static_cast<uint32_t>(block.payload.size());
  // Header and sound share one block, the payload right behind the 32 header bytes: 4096 bytes of
  // sound ask for 4128.
  const uint32_t b = mpegArenaAlloc(runtime, size + kCallbackBlockBytes);
  const char* failure = nullptr;
  if (b == 0) {
    failure = "no memory for the block the sound is handed over in";
  } else if (!translate(rdram, b, kCallbackBlockBytes) || !translate(rdram, b + kCallbackBlockBytes, 1)) {
    failure = "the block the sound is handed over in is not in memory";
    mpegArenaFree(runtime, b);
  }
  if (failure) {
    traceOffer(handle, failure);
    std::lock_guard<std::mutex> relock(mpegLock());
    MpegHandleState* again = findMpegHandleState(handle);
    if (again && again->offerOut == offer) again->offerOut = 0;
    return;
  }
  writeCallbackBlock(translate(rdram, b, kCallbackBlockBytes), c->type, b + kCallbackBlockBytes, size, block.pts,
                     block.dts);
  ps2_stubs::writeGuestBytes(rdram, runtime, b + kCallbackBlockBytes, block.payload.data(), size);
  GuestInvocation inv =
      callbackInvocation(GuestInvocationKind::ServiceCallback, 0, *ctx, handle, b, c->data, c->function);
  inv.completion = [rdram, runtime, handle, offer, b](R5900Context& finished, R5900Context&) {
    mpegArenaFree(runtime, b);
    std::unique_lock<std::mutex> relock(mpegLock());
    MpegHandleState* state = findMpegHandleState(handle);
    if (!state || state->offerOut != offer) return;
    state->offerOut = 0;
    // Register 2 holds the callback's return value, and 0 is a refusal. The vertical blank is
    // noted so that offerAudio does not ask again within it; the sound stays at the front for a
    // later offer.
    if (finished.r[2].u32[0] == 0) {
      state->refusedAt = currentVblank(runtime);
      return;
    }
    // Index 0 is still the offered block, as keepSound does not drop it while offerOut is set.
    if (!state->soundBlocks.empty()) removeSoundBlock(*state, 0);
    if (state->soundBlocks.empty()) return;
    // offerAudio takes the lock itself, and the mutex is not recursive.
    relock.unlock();
    offerAudio(rdram, &finished, runtime, handle);
  };
  sched->queueInvocation(std::move(inv));
}

void setMpegNodataCompletion(MpegNodataCompletion completion) { gNodataCompletion = completion; }

void invokeNodataCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t handle,
                          const MpegRegisteredCallback& callback) {
  EeScheduler* sched = runtime ? runtime->eeScheduler() : nullptr;
  if (!sched || !ctx) return;
  const uint32_t block = mpegArenaAlloc(runtime, kCallbackBlockBytes);
  if (uint8_t* host = block ? translate(rdram, block, kCallbackBlockBytes) : nullptr) {
    std::memset(host, 0, kCallbackBlockBytes);
    const uint32_t one = 1;
    std::memcpy(host, &one, 4);
  }
  // The key marks this invocation for dispatchStreamCallbacks; handle 0x1234 gives
  // 0x4D50454700001234.
  GuestInvocation inv = callbackInvocation(GuestInvocationKind::LibraryCallback, nodataInvocationKey(handle), *ctx,
                                           handle, block, callback.data, callback.function);
  inv.completion = [rdram, runtime, block](R5900Context&, R5900Context& resumed) {
    if (block != 0) mpegArenaFree(runtime, block);
    if (gNodataCompletion) gNodataCompletion(rdram, &resumed, runtime);
  };
  sched->invokeNow(std::move(inv));
}

bool endMpegStreamsLocked(std::vector<uint32_t>& handles) {
  MpegStreamRecord& r = mpegStream();
  r.ended = false;
  r.stopped = true;
  bool endedNow = false;
  for (auto& [handle, state] : r.handles) {
    // Noted before the test below, so that handles whose stream ended earlier are woken too.
    handles.push_back(handle);
    MpegHandleState& s = *state;
    if (!s.started || s.streamEnded) continue;
    // The events of these last packets are discarded: their video reaches the decoder and their
    // sound the queue, but no stream callback runs.
    MpegEvents scratch;
    demuxProgramStream(handle, s, scratch, true);
    s.streamEnded = true;
    s.generation = r.generation;
    drainMpegDecoder(s);
    endedNow = true;
  }
  return endedNow;
}

void endMpegStream(PS2Runtime* runtime) {
  std::vector<uint32_t> handles;
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    endMpegStreamsLocked(handles);
  }
  EeScheduler* sched = runtime ? runtime->eeScheduler() : nullptr;
  if (!sched) return;
  for (uint32_t handle : handles) sched->wakeWaiters(1, handle, 0);
}

void resetOfferTraceCount() { gOfferTraceCount = 0; }

}  // namespace zant::mpeg

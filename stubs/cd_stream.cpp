// Disc streaming: the production clock, seeks and stream reads.

#include "stubs/cd_stream.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "ee/ee_scheduler.h"
#include "ee/ps2_syscalls.h"
#include "runtime/ps2_runtime.h"
#include "stubs/cd_files.h"
#include "stubs/cd_image_index.h"
#include "stubs/mpeg_demux.h"
#include "stubs/mpeg_state.h"
#include "stubs/stub_frame.h"

namespace zant::disc {

namespace {

// Models disc streaming with counters instead of a real buffer: elapsed guest frames raise
// `produced`, reads raise `consumed`, and the difference counts as buffered. sceCdStInit sets the
// buffer and bank sizes, sceCdStStart sets the position, end and rate, and sceCdStRead then copies
// sectors directly into guest memory, parking the thread while too few are counted. The counters
// in gStream and the position in cdvdState() change together under cdvdMutex(). The MPEG stream
// record is updated under its own lock, taken inside that one.
constinit CdStreamState gStream{};

// Without a runtime or scheduler the clock stands at 0, so no sectors are ever earned by time.
uint64_t nowFrame(PS2Runtime* runtime) {
  GuestScheduler* s = runtime ? runtime->scheduler() : nullptr;
  return s ? s->frameCount() : 0;
}

bool endKnown(const CdvdState& d) { return d.streamEnd != kNoStreamEnd; }
bool endReached(const CdvdState& d) { return endKnown(d) && d.position >= d.streamEnd; }
// At least 1, because callers use it as a divisor.
uint32_t bankOf(const CdStreamState& s) { return std::max<uint32_t>(s.bankSize, 1); }

uint32_t bufferedNow(const CdStreamState& s) {
  const uint64_t b = s.produced - s.consumed;
  return b > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(b);
}

// The end of the file that holds lbn, or kNoStreamEnd.
uint32_t fileEndFor(uint32_t lbn) {
  // Registered files are searched before the image. Comparing the distance from the first LBN
  // avoids a sum that could wrap; the end returned is one past the last sector.
  for (const auto& [key, record] : registeredCdFiles())
    if (lbn >= record.firstLbn && lbn - record.firstLbn < record.sectors) return record.firstLbn + record.sectors;
  buildCdIsoIndex();
  for (const CdIsoEntry& e : cdIsoIndex().entries) {
    // Rounds up in 64 bits, since a size near 4 GiB would wrap: 2049 bytes take 2 sectors. An
    // empty file still counts as one.
    const uint32_t sectors = e.size == 0 ? 1 : static_cast<uint32_t>((uint64_t{e.size} + kCdSectorBytes - 1) / kCdSectorBytes);
    if (lbn >= e.lbn && lbn - e.lbn < sectors) return e.lbn + sectors;
  }
  return kNoStreamEnd;
}

void writeErrorWord(uint8_t* rdram, uint32_t address, int32_t value) {
  if (uint8_t* p = ps2_syscalls::guestSpan(rdram, address, 4, 1)) std::memcpy(p, &value, 4);
}

// Carries out of the locked pass the work that must happen without cdvdMutex().
struct ReadStep {
  std::optional<uint64_t> parkUntil;  // the frame to wait for; none when finished
  bool endStream = false;              // endMpegStream to run once the lock is let go
};

// One pass of a stream read under cdvdMutex(): either finished (v0 and the
// error word written) or the frame to park until.
ReadStep continueLocked(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, CdStReadContinuation& r) {
  CdStreamState& s = gStream;
  CdvdState& d = cdvdState();
  ReadStep step;
  // v0 gets the sectors copied so far even on an error. The step is returned as it stands, so
  // endStream must be set before the call.
  const auto finish = [&](int32_t error) {
    writeErrorWord(rdram, r.errorWord, error);
    ps2_stubs::setReturn(ctx, static_cast<int32_t>(r.done));
    return step;
  };
  // Checked again on each resumed pass: a stream stopped while the read was parked ends it with
  // what it already has.
  if (!s.started || r.requested == 0) return finish(0);
  for (;;) {
    const uint32_t remaining = r.requested - r.done;
    uint32_t want = remaining;
    bool cut = false;
    if (endKnown(d)) {
      // Only a read that finds the position already at the end asks for endMpegStream(); the one
      // that arrives there just marks the record ended below.
      if (endReached(d)) {
        step.endStream = true;
        return finish(0);
      }
      const uint32_t left = d.streamEnd - d.position;
      cut = left < remaining;
      want = std::min(remaining, left);
    }
    if (want == 0) {
      step.endStream = cut || endReached(d);
      return finish(0);
    }
    // With no runtime there is no clock to wait for, so everything wanted counts as available.
    const uint32_t avail = runtime ? cdStreamAvailable(runtime) : want;
    if (avail == 0) {
      // Waits for a full bank, or less if less is wanted: with a bank of 16, 40 wanted and 5
      // buffered, k is 11. If the wanted sectors are buffered but the bank is not full, it looks
      // again after one more.
      const uint32_t g = std::min(want, bankOf(s));
      const uint32_t b = cdStreamBuffered(runtime);
      const uint32_t k = g > b ? g - b : 1;
      step.parkUntil = cdStreamReadyFrame(runtime, k);
      return step;
    }
    // The guest address wraps at the size limit, but one copy cannot, so a chunk stops at the last
    // whole sector below it. If not even one fits, the read fails.
    const uint32_t dest = (r.buffer + r.done * kCdSectorBytes) % ps2_stubs::kGuestSizeLimit;
    const uint32_t room = (ps2_stubs::kGuestSizeLimit - dest) / kCdSectorBytes;
    const uint32_t chunk = std::min({room, avail, want});
    if (chunk == 0) {
      d.lastError = -1;
      return finish(-1);
    }
    const uint32_t before = d.position;
    // A failed chunk moves neither the position nor the counters.
    if (!readCdSectors(d.position, chunk, rdram + dest, chunk * kCdSectorBytes)) return finish(d.lastError);
    d.position += chunk;
    s.consumed += chunk;
    // Keeps the buffered count unchanged when no clock raises `produced`.
    if (!runtime) s.produced += chunk;
    r.done += chunk;
    const bool reached = endReached(d);
    {
      // Lock order is cdvdMutex() first, then mpegLock(), as in sceCdStStart.
      std::lock_guard<std::mutex> lock(mpeg::mpegLock());
      mpeg::MpegStreamRecord& m = mpeg::mpegStream();
      m.deliveredBytes += uint64_t{chunk} * kCdSectorBytes;
      if (reached) m.ended = true;
    }
    if (s.readLines < kStreamReadLines) {
      ++s.readLines;
      std::fprintf(stderr, "[sceCdStRead] requested=%u accumulated=%u chunk=%u buffered=%u lbn=0x%x end=0x%x\n",
                   r.requested, r.done, chunk, runtime ? cdStreamAvailable(runtime) : 0u, before, d.streamEnd);
    }
    if (r.done >= r.requested || reached) return finish(0);
  }
}

// Runs the read on; parks the thread (not returning) when it must wait.
void continueCdStRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, CdStReadContinuation r) {
  ReadStep step;
  {
    CdvdLock lock(cdvdMutex());
    step = continueLocked(rdram, ctx, runtime, r);
  }
  if (step.endStream) mpeg::endMpegStream(runtime);
  if (!step.parkUntil) return;
  EeScheduler* sched = ps2_syscalls::syncSchedulerContext(rdram, ctx, runtime);
  if (!sched) return;
  // The callback copies r, so `done` carries the progress into the next pass, which may park
  // again, for instance while the stream is paused. A negative register 2 on waking abandons the
  // read.
  sched->blockOnValue(*step.parkUntil - 1, -1, [rdram, runtime, r](R5900Context& c) {
    if (static_cast<int32_t>(c.r[2].u32[0]) < 0) return;
    continueCdStRead(rdram, &c, runtime, r);
  });
}

}  // namespace

CdStreamState& cdStreamState() { return gStream; }

void advanceCdStream(PS2Runtime* runtime) {
  CdvdLock lock(cdvdMutex());
  CdStreamState& s = gStream;
  if (!s.started || s.paused || !runtime) return;
  const uint64_t now = nowFrame(runtime);
  // Further calls within one frame add nothing.
  if (now <= s.lastFrame) return;
  const uint64_t e = now - s.lastFrame;
  s.lastFrame = now;
  // The remainder carries the fraction of a sector left over, so slow rates lose nothing to
  // rounding between calls.
  const uint64_t acc = e * s.rate * 1001 + s.remainder;
  s.remainder = acc % kStreamClockUnits;
  const uint64_t n = acc / kStreamClockUnits;
  if (n == 0) return;
  const uint64_t capacity = std::max<uint32_t>(s.bufferSectors, 1);
  const uint64_t buffered = s.produced - s.consumed;
  // No more than the free space is added: with 64 sectors of capacity, 60 buffered and 10 earned,
  // g is 4.
  uint64_t g = std::min(n, capacity > buffered ? capacity - buffered : 0);
  const CdvdState& d = cdvdState();
  if (endKnown(d) && d.streamEnd >= d.position) {
    // Stops production at the file's end: with 20 sectors left, 100 consumed and 115 produced,
    // only 5 more may come.
    const uint64_t ahead = uint64_t{d.streamEnd - d.position} + s.consumed;
    g = std::min(g, ahead > s.produced ? ahead - s.produced : 0);
  }
  s.produced += g;
  // A drive held back by a full buffer or the end was idle, so its leftover fraction is dropped.
  if (g < n) s.remainder = 0;
}

uint32_t cdStreamBuffered(PS2Runtime* runtime) {
  CdvdLock lock(cdvdMutex());
  advanceCdStream(runtime);
  return bufferedNow(gStream);
}

uint32_t cdStreamAvailable(PS2Runtime* runtime) {
  CdvdLock lock(cdvdMutex());
  const uint32_t b = cdStreamBuffered(runtime);
  if (b == 0) return 0;
  const CdvdState& d = cdvdState();
  // Whole banks only, except for the tail of the file: with a bank of 16, 37 buffered gives 32,
  // but 5 buffered with 5 left gives 5.
  if (endKnown(d) && d.position <= d.streamEnd && b >= d.streamEnd - d.position) return b;
  return b - b % bankOf(gStream);
}

uint64_t cdStreamReadyFrame(PS2Runtime* runtime, uint32_t n) {
  CdvdLock lock(cdvdMutex());
  const uint64_t now = nowFrame(runtime);
  const CdStreamState& s = gStream;
  if (n == 0 || s.rate == 0) return now;
  const uint64_t need = uint64_t{n} * kStreamClockUnits;
  // The remainder counts towards the need, so the clock should have been advanced to this frame
  // first, as cdStreamBuffered() does. Pauses and buffer limits are ignored; a woken read must
  // check again.
  const uint64_t left = need > s.remainder ? need - s.remainder : 0;
  const uint64_t perFrame = uint64_t{s.rate} * 1001;
  // Rounds up to whole frames and waits at least one, so a parked read cannot wake in the same
  // frame.
  return now + std::max<uint64_t>((left + perFrame - 1) / perFrame, 1);
}

void seekCdStream(uint32_t lbn, PS2Runtime* runtime) {
  CdvdLock lock(cdvdMutex());
  CdvdState& d = cdvdState();
  d.position = lbn;
  d.streamEnd = fileEndFor(lbn);
  // Discards what was buffered and restarts the clock at this frame, so time before the seek earns
  // nothing. Started, paused, rate and sizes stay as they were.
  gStream.produced = gStream.consumed = gStream.remainder = 0;
  gStream.lastFrame = nowFrame(runtime);
}

uint32_t cdStreamRateForSpindle(uint8_t spindle) {
  switch (spindle) {
    case 2: return 675;
    case 3: return 1350;
    case 11: return 1080;
    default: return kStreamDefaultRate;
  }
}

void resetCdStream() {
  CdvdLock lock(cdvdMutex());
  gStream = CdStreamState{};
}

}  // namespace zant::disc

namespace ps2_stubs {

using namespace zant::disc;

void discInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  {
    CdvdLock lock(cdvdMutex());
    // Clears the buffer sizes too, while the drive position and registered files stay.
    cdStreamState() = CdStreamState{};
    cdvdState().initialised = true;
    cdvdState().lastError = 0;
  }
  setReturn(ctx, 1);
}

void sceCdStInit(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t sectors = ps2_syscalls::detail::arg(ctx, 0);
  const uint32_t banks = ps2_syscalls::detail::arg(ctx, 1);
  const uint32_t buffer = ps2_syscalls::detail::arg(ctx, 2);
  // More banks than sectors would make a bank of 0; 80 sectors in 5 banks give 16. The buffer
  // address is only tested, not stored.
  if (sectors == 0 || banks == 0 || buffer == 0 || sectors / banks == 0) {
    setReturn(ctx, 0);
    return;
  }
  {
    CdvdLock lock(cdvdMutex());
    CdStreamState& s = cdStreamState();
    s.bufferSectors = sectors;
    s.bankSize = sectors / banks;
    s.started = s.paused = false;
    s.produced = s.consumed = s.remainder = 0;
    s.lastFrame = runtime && runtime->scheduler() ? runtime->scheduler()->frameCount() : 0;
  }
  setReturn(ctx, 1);
}

void sceCdStStart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t lbn = ps2_syscalls::detail::arg(ctx, 0);
  const uint32_t mode = ps2_syscalls::detail::arg(ctx, 1);
  const uint8_t* record = ps2_syscalls::guestSpan(rdram, mode, 2, 1);
  // An unreadable mode record gives 0, which selects the default rate.
  const uint8_t spindle = record ? record[1] : 0;
  {
    CdvdLock lock(cdvdMutex());
    seekCdStream(lbn, runtime);
    CdStreamState& s = cdStreamState();
    s.started = true;
    s.paused = false;
    s.rate = cdStreamRateForSpindle(spindle);
    s.readLines = 0;
    {
      std::lock_guard<std::mutex> m(zant::mpeg::mpegLock());
      zant::mpeg::MpegStreamRecord& r = zant::mpeg::mpegStream();
      // Starts the MPEG side over in the same locked step, so bytes of the former stream are not
      // counted for this one.
      ++r.generation;
      r.deliveredBytes = r.takenBytes = 0;
      r.ended = r.stopped = false;
      for (auto& [handle, state] : r.handles)
        if (state) zant::mpeg::freshMpegState(*state, true);
    }
    std::fprintf(stderr, "[sceCdStStart] lbn=0x%x endLbn=0x%x rate=%u sectors/s buffer=%u sectors bank=%u sectors\n",
                 cdvdState().position, cdvdState().streamEnd, s.rate, s.bufferSectors, s.bankSize);
  }
  setReturn(ctx, 1);
}

void sceCdStSeekF(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  // Unlike sceCdStStart, leaves the MPEG record and the rate alone.
  seekCdStream(ps2_syscalls::detail::arg(ctx, 0), runtime);
  setReturn(ctx, 1);
}

void sceCdStRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t sectors = ps2_syscalls::detail::arg(ctx, 0);
  const uint32_t buffer = ps2_syscalls::detail::arg(ctx, 1);
  const uint32_t mode = ps2_syscalls::detail::arg(ctx, 2);
  const uint32_t errorWord = ps2_syscalls::detail::arg(ctx, 3);
  writeErrorWord(rdram, errorWord, 0);
  uint32_t n = sectors;
  bool endStream = false;
  {
    CdvdLock lock(cdvdMutex());
    if (!cdStreamState().started || sectors == 0) {
      setReturn(ctx, 0);
      return;
    }
    // Any mode but 1 shrinks the request to what is buffered now instead of waiting for the rest.
    if (mode != 1) {
      const CdvdState& d = cdvdState();
      if (endKnown(d)) n = endReached(d) ? 0 : std::min(n, d.streamEnd - d.position);
      n = std::min(n, cdStreamAvailable(runtime));
      if (n == 0) {
        // Noted under the lock and acted on after it; 0 sectors before the end only means nothing
        // is ready yet.
        endStream = endReached(d);
        setReturn(ctx, 0);
      }
    }
  }
  if (n == 0) {
    if (endStream) zant::mpeg::endMpegStream(runtime);
    return;
  }
  continueCdStRead(rdram, ctx, runtime, CdStReadContinuation{n, buffer, errorWord, 0});
}

void sceCdStStat(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  uint32_t b;
  {
    CdvdLock lock(cdvdMutex());
    b = cdStreamBuffered(runtime);
    // Rounds down even at the end of the file, so a last partial bank reports 0 here although a
    // read can take it.
    b -= b % bankOf(cdStreamState());
  }
  setReturn(ctx, static_cast<int32_t>(b));
}

void discStreamPause(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  {
    CdvdLock lock(cdvdMutex());
    // Credits the frames up to the pause, which would otherwise be lost when resuming resets
    // lastFrame.
    advanceCdStream(runtime);
    cdStreamState().paused = true;
  }
  setReturn(ctx, 1);
}

void discStreamResume(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  {
    CdvdLock lock(cdvdMutex());
    cdStreamState().paused = false;
    // Skips the paused frames, so they earn no sectors.
    cdStreamState().lastFrame = nowFrame(runtime);
  }
  setReturn(ctx, 1);
}

void discStreamStop(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  {
    CdvdLock lock(cdvdMutex());
    advanceCdStream(runtime);
    // A read still parked sees this on its next pass and returns its partial count.
    cdStreamState().started = cdStreamState().paused = false;
  }
  zant::mpeg::endMpegStream(runtime);
  setReturn(ctx, 1);
}

}  // namespace ps2_stubs

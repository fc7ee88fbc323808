#pragma once

// The record queue of the "VU1" and "GS" worker threads. The workers
// themselves are declared in gs/gs_worker_services.h.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gs/gs_worker_services.h"

// Records back to back: a 16-byte header {u32 size; i32 kind, bit 31 set
// when the payload is out of line in buffers[tag]; u64 tag} and, for an
// inline record, its payload padded with zeros to a multiple of 16. An
// out-of-line record's own tag waits in bufferTags beside its buffer.
class WorkerQueue {
 public:
  static constexpr int32_t kOutOfLine = int32_t(0x80000000u);

  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> buffers;
  uint64_t recordCount = 0;
  std::vector<uint64_t> bufferTags;

  bool empty() const { return recordCount == 0; }

  void append(int32_t kind, uint64_t tag, const uint8_t* payload, uint32_t size);
  // Moves the buffer in as an out-of-line record with its tag; the caller's
  // vector is left empty.
  void appendBuffer(int32_t kind, std::vector<uint8_t>& buffer, uint64_t tag = 0);
  // Empties the queue, keeping the storage of `bytes`.
  void clear();

  // Calls fn(kind, tag, payload, size) for each record in order; kind
  // without the out-of-line bit, and for an out-of-line record the tag it
  // was appended with.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    size_t at = 0;
    for (uint64_t r = 0; r < recordCount && at + 16 <= bytes.size(); ++r) {
      uint32_t size;
      int32_t kind;
      uint64_t tag;
      std::memcpy(&size, bytes.data() + at, 4);
      std::memcpy(&kind, bytes.data() + at + 4, 4);
      std::memcpy(&tag, bytes.data() + at + 8, 8);
      if (kind & kOutOfLine) {
        const std::vector<uint8_t>& b = buffers[tag];
        fn(kind & ~kOutOfLine, bufferTags[tag], b.data(), static_cast<uint32_t>(b.size()));
        at += 16;
      } else {
        fn(kind, tag, bytes.data() + at + 16, size);
        at += 16 + ((size_t(size) + 15) & ~size_t(15));
      }
    }
  }
};

// Wait statistics, counted while ZANT_GS_STATS is on (gsStatsEnabled): per
// wait site a count and a total in nanoseconds, the EE's time waiting for VU1
// and for the GS, and the number of GS waits. The GS thread reports them.
inline constexpr unsigned kEeWaitSites = 9;

// The site's name as the "[gs-waits]" line prints it.
const char* eeWaitSiteName(EeWaitSite site);
// Counts one wait at the site (indexes above 8 count as "elsewhere") that
// began at `startNs` of gsStatsNow and ends now.
void countEeWait(EeWaitSite site, int64_t startNs);
// The statistics clock: monotonic nanoseconds.
int64_t gsStatsNow();
// Adds to the EE's time waiting for VU1, and counts one wait for the GS that
// began at `startNs` and ends now (GsWorker::waitIdle).
void countEeWaitForVu1(int64_t ns);
void countEeWaitForGs(int64_t startNs);

// The counters as they stand (for tests and the debug panel).
struct EeWaitTotals {
  uint64_t siteCount[kEeWaitSites] = {};
  uint64_t siteNs[kEeWaitSites] = {};
  uint64_t vu1WaitNs = 0;
  uint64_t gsWaitNs = 0;
  uint64_t gsWaits = 0;
};
EeWaitTotals eeWaitTotals();

// The GS thread's own part of the statistics: its busy time and packets over
// the current interval. After each batch it answers the report text once 2 s
// have passed since the interval began, taking and resetting the EE's
// counters; empty otherwise.
class GsWorkerStats {
 public:
  std::string afterBatch(int64_t batchStartNs, int64_t nowNs, uint64_t records);

 private:
  bool started_ = false;
  int64_t intervalStartNs_ = 0;
  int64_t busyNs_ = 0;
  uint64_t packets_ = 0;
};

namespace gs_worker_testing {
// Replaces the statistics clock (null restores the monotonic clock) and
// clears every counter.
void setStatsClock(int64_t (*clock)());
// Adds to the EE's VU1 and GS wait times and the GS wait count.
void addEeWaitTimes(uint64_t vu1Ns, uint64_t gsNs, uint64_t gsWaits);
}  // namespace gs_worker_testing

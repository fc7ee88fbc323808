// The wait statistics of the EE-side waits and the GS thread's report. Kept
// apart from the workers so that their counters and report text stand alone.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "gs/gs_worker.h"

namespace {

// The wait statistics (see countEeWait).
struct WaitStats {
  // Indexed by the EeWaitSite value. The counters are independent relaxed atomics, so a reader may
  // see a wait's count before its time.
  std::atomic<uint64_t> siteCount[kEeWaitSites];
  std::atomic<uint64_t> siteNs[kEeWaitSites];
  std::atomic<uint64_t> vu1WaitNs;
  std::atomic<uint64_t> gsWaitNs;
  std::atomic<uint64_t> gsWaits;
};
// Constant initialisation gives the counters their zeros before any dynamic initialiser or thread
// can touch them.
constinit WaitStats gWaitStats{};
constinit std::atomic<int64_t (*)()> gStatsClock{nullptr};

// The order must follow the EeWaitSite values, since the enum value is the index; entry 0 doubles
// as the name for out-of-range sites.
constexpr const char* kSiteNames[kEeWaitSites] = {
    "elsewhere", "an interrupt sent", "an interrupt due", "vblank",   "idle",
    "CSR read",  "sceGsSyncPath",     "a VIF1 register",  "VU1 memory",
};

void addSince(std::atomic<uint64_t>& total, int64_t startNs) {
  // A clock replaced or set back during a wait can make the difference negative; cast to unsigned
  // it would add a huge total, so it counts as 0.
  const int64_t d = gsStatsNow() - startNs;
  total.fetch_add(d > 0 ? static_cast<uint64_t>(d) : 0, std::memory_order_relaxed);
}

}  // namespace

int64_t gsStatsNow() {
  // One load into a local keeps the null test and the call on the same pointer while setStatsClock
  // may be storing another.
  if (int64_t (*const clock)() = gStatsClock.load(std::memory_order_relaxed)) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* eeWaitSiteName(EeWaitSite site) {
  const unsigned i = static_cast<unsigned>(site);
  return kSiteNames[i < kEeWaitSites ? i : 0];
}

void countEeWait(EeWaitSite site, int64_t startNs) {
  unsigned i = static_cast<unsigned>(site);
  if (i >= kEeWaitSites) i = 0;
  gWaitStats.siteCount[i].fetch_add(1, std::memory_order_relaxed);
  addSince(gWaitStats.siteNs[i], startNs);
}

EeWaitTotals eeWaitTotals() {
  EeWaitTotals t;
  for (unsigned i = 0; i < kEeWaitSites; ++i) {
    t.siteCount[i] = gWaitStats.siteCount[i].load(std::memory_order_relaxed);
    t.siteNs[i] = gWaitStats.siteNs[i].load(std::memory_order_relaxed);
  }
  t.vu1WaitNs = gWaitStats.vu1WaitNs.load(std::memory_order_relaxed);
  t.gsWaitNs = gWaitStats.gsWaitNs.load(std::memory_order_relaxed);
  t.gsWaits = gWaitStats.gsWaits.load(std::memory_order_relaxed);
  return t;
}

std::string GsWorkerStats::afterBatch(int64_t batchStartNs, int64_t nowNs, uint64_t records) {
  if (!started_) {
    // The first interval begins with the first batch, so idle time before it does not thin out the
    // percentages.
    started_ = true;
    intervalStartNs_ = batchStartNs;
  }
  busyNs_ += nowNs - batchStartNs;
  packets_ += records;
  const double t = double(nowNs - intervalStartNs_) / 1e9;
  // A short interval keeps accumulating with no shared counter taken. The test also keeps t well
  // away from zero for the divisions below.
  if (t < 2.0) return {};
  // Reading and zeroing in one exchange puts a concurrent addition either in this report or in the
  // next, without losing it.
  const auto take = [](std::atomic<uint64_t>& c) { return double(c.exchange(0, std::memory_order_relaxed)); };
  const double vu1 = take(gWaitStats.vu1WaitNs) / 1e9;
  const double gsw = take(gWaitStats.gsWaitNs) / 1e9;
  const double waits = take(gWaitStats.gsWaits);
  char line[512];
  std::snprintf(line, sizeof line,
                "[gs-worker] busy %.0f%% of the time, %.0f packets/s; the EE waited %.0f%% of the time for VU1 "
                "and %.0f%% for the GS, %.0f waits/s\n",
                100.0 * (double(busyNs_) / 1e9) / t, double(packets_) / t, 100.0 * vu1 / t, 100.0 * gsw / t,
                waits / t);
  std::string out = line;
  char sites[512];
  size_t used = static_cast<size_t>(std::snprintf(sites, sizeof sites, "[gs-waits] the EE waited at:"));
  bool listed = false;
  for (unsigned i = 0; i < kEeWaitSites; ++i) {
    // Both counters are taken before the skip below, so a site left out of the line still starts
    // the next interval at zero.
    const double count = take(gWaitStats.siteCount[i]);
    const double seconds = take(gWaitStats.siteNs[i]) / 1e9;
    if (count == 0 || used >= sizeof sites - 1) continue;
    // Four waits totalling 0.1 s in a 2 s interval print as 5%, 2/s and 25.0 ms each. The skip
    // above keeps a zero count out of the last division.
    const int n = std::snprintf(sites + used, sizeof sites - used, "%s %s %.0f%% (%.0f/s, %.1f ms each)",
                                listed ? "," : "", kSiteNames[i], 100.0 * seconds / t, count / t,
                                1000.0 * seconds / count);
    // snprintf returns the length it wanted, not what fitted, so the offset is capped at the
    // terminator; later sites then fail the room test.
    used = n < 0 ? used : std::min(sizeof sites - 1, used + static_cast<size_t>(n));
    listed = true;
  }
  if (listed) out += std::string(sites, used) + "\n";
  busyNs_ = 0;
  packets_ = 0;
  // The next interval starts here and not at the next batch, so idle time between batches counts
  // in it.
  intervalStartNs_ = nowNs;
  return out;
}

namespace gs_worker_testing {

void setStatsClock(int64_t (*clock)()) {
  // This resets the shared counters alone; a GsWorkerStats object keeps its own interval, busy
  // time and packets.
  gStatsClock.store(clock, std::memory_order_relaxed);
  for (unsigned i = 0; i < kEeWaitSites; ++i) {
    gWaitStats.siteCount[i].store(0);
    gWaitStats.siteNs[i].store(0);
  }
  gWaitStats.vu1WaitNs.store(0);
  gWaitStats.gsWaitNs.store(0);
  gWaitStats.gsWaits.store(0);
}

void addEeWaitTimes(uint64_t vu1Ns, uint64_t gsNs, uint64_t gsWaits) {
  gWaitStats.vu1WaitNs.fetch_add(vu1Ns);
  gWaitStats.gsWaitNs.fetch_add(gsNs);
  gWaitStats.gsWaits.fetch_add(gsWaits);
}

}  // namespace gs_worker_testing

void countEeWaitForVu1(int64_t ns) {
  // Takes a duration already measured, unlike countEeWaitForGs, which takes a start time.
  gWaitStats.vu1WaitNs.fetch_add(ns > 0 ? static_cast<uint64_t>(ns) : 0, std::memory_order_relaxed);
}

void countEeWaitForGs(int64_t startNs) {
  gWaitStats.gsWaits.fetch_add(1, std::memory_order_relaxed);
  addSince(gWaitStats.gsWaitNs, startNs);
}

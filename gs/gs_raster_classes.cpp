/*
 * Turns a job's drawing state into a packed 32-bit key, sums time and pixel counts per key in one
 * shared open-addressed table, and turns a key back into text. The packing and the text decoder
 * share one bit layout, so a moved bit must change in both. Threads add to the table without a
 * lock.
 */
#include "gs/gs_raster_classes.h"

#include <cstdio>
#include <cstdlib>

#include "gs/gs_raster_job.h"

namespace {
constinit GsClassSlot gClassTable[kGsClassSlots];
}  // namespace

bool gsClassStatsEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("ZANT_GS_STATS");
    // Unset, non-numeric or "1" gives false; "2" gives true.
    return v != nullptr && std::strtol(v, nullptr, 10) > 1;
  }();
  return enabled;
}

GsClassSlot* gsClassTable() { return gClassTable; }

std::uint32_t gsClassKey(const RasterJob& job) {
  // Keeps every key non-zero, since 0 marks an empty slot.
  std::uint32_t key = 1u << 31;
  key |= (job.sprite ? 1u : 0u) << 0;
  key |= (job.fge ? 1u : 0u) << 4;
  key |= (job.abe ? 1u : 0u) << 5;
  key |= (job.ate ? 1u : 0u) << 6;
  key |= std::uint32_t{job.ztst & 3u} << 7;
  key |= (job.zmsk ? 1u : 0u) << 9;
  key |= (job.gouraud ? 1u : 0u) << 11;
  key |= std::uint32_t{job.frameClass & 3u} << 18;
  key |= std::uint32_t{job.depthClass & 3u} << 20;
  key |= (job.date ? 1u : 0u) << 22;
  key |= (job.fbmsk != 0 ? 1u : 0u) << 23;
  // Texture bits stay 0 for untextured jobs, so leftover texture fields cannot split one class
  // into several.
  if (job.tme) {
    key |= 1u << 1;
    key |= (job.linear ? 1u : 0u) << 2;
    key |= (job.fst ? 1u : 0u) << 10;
    key |= std::uint32_t{job.tfx & 3u} << 12;
    key |= (job.tcc ? 1u : 0u) << 14;
    key |= std::uint32_t{job.texelClass & 7u} << 15;
    key |= (job.textureOverlapsTarget ? 1u : 0u) << 24;
  }
  key |= (job.decodedCopy != nullptr ? 1u : 0u) << 3;
  return key;
}

void gsCountClass(GsClassSlot* table, std::uint32_t key, std::uint64_t nanoseconds, const GsBandCounters& counters) {
  constexpr auto relaxed = std::memory_order_relaxed;
  // The top 10 bits of the product give a start slot from 0 to 1023, so the shift must change with
  // kGsClassSlots.
  std::uint32_t slot = (key * 0x9E3779B1u) >> 22;
  for (std::size_t probe = 0; probe < kGsClassSlots; ++probe, slot = (slot + 1) % kGsClassSlots) {
    GsClassSlot& s = table[slot];
    std::uint32_t held = s.key.load(std::memory_order_acquire);
    if (held == 0) {
      std::uint32_t expected = 0;
      if (s.key.compare_exchange_strong(expected, key, std::memory_order_acq_rel)) held = key;
      else held = expected;
    }
    if (held != key) continue;
    // Relaxed adds lose no counts, but a concurrent reader may see the five totals out of step.
    s.nanoseconds.fetch_add(nanoseconds, relaxed);
    s.pixels.fetch_add(counters.pixels, relaxed);
    s.calls.fetch_add(1, relaxed);
    s.rows.fetch_add(counters.rows, relaxed);
    s.groups.fetch_add(counters.groups, relaxed);
    return;
  }
}

std::string gsClassText(std::uint32_t key) {
  // Indexed by texelClass, so the order must follow texelClassOf.
  static const char* const kTexelNames[8] = {"32", "24", "16", "8", "8H", "4", "4HL", "4HH"};
  auto bit = [key](int n) { return ((key >> n) & 1u) != 0; };
  char text[160];
  // An untextured key still prints its zero fields: 0x80000000 gives "tri ztst=0 tfx=0 tex=32
  // frame=0 depth=0".
  std::snprintf(text, sizeof text, "%s%s%s%s%s%s%s ztst=%u%s%s%s tfx=%u%s tex=%s frame=%u depth=%u%s%s%s",
                bit(0) ? "sprite" : "tri", bit(1) ? " tme" : "", bit(2) ? " linear" : "", bit(3) ? " decoded" : "",
                bit(4) ? " fge" : "", bit(5) ? " abe" : "", bit(6) ? " atest" : "", (key >> 7) & 3u,
                bit(9) ? " zmask" : "", bit(10) ? " fst" : "", bit(11) ? " gouraud" : "", (key >> 12) & 3u,
                bit(14) ? " tcc" : "", kTexelNames[(key >> 15) & 7u], (key >> 18) & 3u, (key >> 20) & 3u,
                bit(22) ? " date" : "", bit(23) ? " fbmsk" : "", bit(24) ? " samples-its-target" : "");
  return text;
}

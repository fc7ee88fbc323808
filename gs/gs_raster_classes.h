#pragma once

// The per-class timing statistics of the band rasteriser: a process-wide
// table of 1024 slots keyed by a job's class key (what kind of primitive, how
// it is textured, tested, blended and stored), filled only with atomic
// operations by every thread that draws bands, printed by the raster pool.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct RasterJob;
struct GsBandCounters;

inline constexpr std::size_t kGsClassSlots = 1024;

struct GsClassSlot {
  std::atomic<std::uint32_t> key{0};  // 0 = empty
  std::atomic<std::uint64_t> nanoseconds{0}, pixels{0}, calls{0}, rows{0}, groups{0};
};

// ZANT_GS_STATS read once as a decimal number greater than 1.
bool gsClassStatsEnabled();

// The class key of a job (bit 31 always set).
std::uint32_t gsClassKey(const RasterJob& job);

// Adds one call to the key's slot (claimed by compare-and-exchange when new);
// a call is not counted when all 1024 slots hold other keys.
void gsCountClass(GsClassSlot* table, std::uint32_t key, std::uint64_t nanoseconds, const GsBandCounters& counters);

// The process-wide table.
GsClassSlot* gsClassTable();

// The class text of a key, at most 159 characters.
std::string gsClassText(std::uint32_t key);

// Binding of a unit to the microcode it is about to run: the decode cache is
// refreshed for every pair whose words changed, and the precompiled region
// bound at each pair is looked up again wherever a changed pair can reach.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vu/vu_core.h"

namespace {

// Only one-pair regions are bound when PS2_VU_EXECUTION is exactly "pairs";
// read once, on the first lookup in the process.
bool singlePairsOnly() {
  static const bool only = [] {
    const char* value = std::getenv("PS2_VU_EXECUTION");
    return value != nullptr && std::strcmp(value, "pairs") == 0;
  }();
  return only;
}

// Index of the first of n entries whose key is not below `first` (n when
// none), without a branch on the comparisons.
template <typename T, typename Key>
inline uint32_t lowerBound(const T* entries, uint32_t n, uint64_t first, Key key) {
  if (n == 0) return 0;
  const T* base = entries;
  while (n > 1) {
    const uint32_t half = n / 2;
    base = key(base[half - 1]) < first ? base + half : base;
    n -= half;
  }
  return static_cast<uint32_t>(base - entries) + (key(*base) < first ? 1u : 0u);
}

inline uint64_t pairAt(const uint8_t* micro, uint32_t offset) {
  uint64_t pair;
  std::memcpy(&pair, micro + offset, 8);
  return pair;
}

#ifndef NDEBUG
constinit std::atomic<bool> gLinkedTableChecked{false};

// The generator's obligations on the linked table, checked once per process:
// a table that breaks them would bind the wrong functions without a sign.
void checkLinkedTable() {
  if (gLinkedTableChecked.exchange(true)) return;
  const uint32_t bad = firstUnsoundRegionRecord(vuRegionTable, vuRegionCount);
  if (bad == vuRegionCount) return;
  std::fprintf(stderr, "[VU] the precompiled region table is unsound at record %u of %u\n", bad, vuRegionCount);
  std::abort();
}
#endif

}  // namespace

uint32_t firstUnsoundRegionRecord(const VuRegionRecord* table, uint32_t count) {
  uint32_t runStart = 0;  // first record with the current first pair
  for (uint32_t k = 0; k < count; ++k) {
    if (k > 0 && table[k].pairs[0] != table[k - 1].pairs[0]) {
      if (table[k].pairs[0] < table[k - 1].pairs[0]) return k;
      runStart = k;
    }
    if (table[k].length != 8) continue;
    for (uint32_t j = runStart; j < k; ++j) {
      if (table[j].length == 8 && table[j].unit == table[k].unit) return k;
    }
  }
  return count;
}

VuRegionFunction VuCore::lookupRegion(const uint8_t* micro, uint32_t size, uint32_t pairIndex) const {
  const bool onlyPairs = singlePairsOnly();
  const uint32_t offset = pairIndex * 8;
  const uint32_t remaining = size - offset;
  const uint64_t first = pairAt(micro, offset);

  // First record whose first pair is not below the memory pair: the samples
  // bound the stretch that holds it, then the stretch is searched.
  const uint32_t s = lowerBound(regionSample, regionSampleCount, first, [](uint64_t v) { return v; });
  // regionSample[s - 1] < first <= regionSample[s] (where they exist).
  const uint32_t from = s > 0 ? (s - 1) * regionSampleStride + 1 : 0;
  const uint32_t to = s < regionSampleCount ? s * regionSampleStride : regionCount;
  const uint32_t lo =
      from + lowerBound(regionTable + from, to - from, first, [](const VuRegionRecord& r) { return r.pairs[0]; });

  VuRegionFunction single = nullptr;
  VuRegionFunction best = nullptr;
  uint32_t bestLength = 0;
  for (uint32_t k = lo; k < regionCount && regionTable[k].pairs[0] == first; ++k) {
    const VuRegionRecord& record = regionTable[k];
    if (record.unit != unitIndex) continue;
    if (record.length == 8) {
      single = record.function;
      continue;
    }
    if (onlyPairs || record.length <= bestLength || record.length > remaining) continue;
    if (std::memcmp(record.pairs, micro + offset, record.length) != 0) continue;
    best = record.function;
    bestLength = record.length;
  }
  return best != nullptr ? best : single;
}

void VuCore::sampleRegionTable() {
  sampledTable = regionTable;
  sampledCount = regionCount;
  regionSampleStride = regionCount / kRegionSamples + 1;
  regionSampleCount = 0;
  for (uint32_t k = 0; k < regionCount && regionSampleCount < kRegionSamples; k += regionSampleStride) {
    regionSample[regionSampleCount++] = regionTable[k].pairs[0];
  }
}

void VuCore::bindRegions(const uint8_t* micro, uint32_t size, PS2Memory* bindOwner, uint64_t writeCounter) {
  const bool sameKey =
      bindingValid && micro == boundMicrocode && bindOwner == boundOwner && size == boundMicrocodeSize;
  uint32_t n = size / 8;
  if (n > kVuPairSlots) n = kVuPairSlots;
  const bool lookUp = regionCount != 0;
  if (sampledTable != regionTable || sampledCount != regionCount) sampleRegionTable();
#ifndef NDEBUG
  if (regionTable == vuRegionTable) checkLinkedTable();
#endif

  uint32_t window = 0;
  // A timed run spans up to VuPairRun::kMaxPairs pairs and stops at bound
  // region code, which the 32-pair window below decides: it is dropped when
  // a pair in either reach changed.
  uint64_t runWindow = 0;
  constexpr uint64_t kRunReach = (1ull << (VuPairRun::kMaxPairs + 32)) - 1;
  if (!sameKey) std::memset(pairRunState, kRunUnknown, sizeof pairRunState);
  for (uint32_t index = n; index-- > 0;) {
    const uint32_t offset = index * 8;
    VuDecodedPair& entry = decodeCache[index];
    const uint64_t pair = pairAt(micro, offset);
    const uint32_t lowerWord = static_cast<uint32_t>(pair);
    const uint32_t upperWord = static_cast<uint32_t>(pair >> 32);
    const bool changed = !sameKey || entry.lowerWord != lowerWord || entry.upperWord != upperWord;
    if (changed) entry = decodeVuPair(lowerWord, upperWord, unitIndex);
    window = (window << 1) | (changed ? 1u : 0u);
    runWindow = (runWindow << 1) | (changed ? 1u : 0u);
    if ((runWindow & kRunReach) != 0) pairRunState[index] = kRunUnknown;
    if (window == 0) continue;
    regionFunctions[index] = lookUp ? lookupRegion(micro, size, index) : nullptr;
  }

  boundOwner = bindOwner;
  boundWriteCounter = writeCounter;
  boundMicrocode = micro;
  boundMicrocodeSize = size;
  bindingValid = true;
}

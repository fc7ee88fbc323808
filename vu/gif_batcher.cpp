// The GIF path batcher: packets of paths 1, 2 and 3 wait here between
// flushes and go to the sink in path order, a path-3 IMAGE packet ahead of a
// DIRECTHL one.
//
// The "goes before" rule below does not rank entries consistently (DIRECTHL
// goes after a path-3 IMAGE packet but before any other path-3 packet, and
// those two rank equal), so the order a flush hands out depends on the
// procedure: an insertion sort for up to 32 entries and a merge sort of
// such runs above that, written out here step by step. The standard sorts
// give other orders (std::stable_sort) or none at all (std::sort).

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "vu/gif_batcher_services.h"

namespace {

constexpr size_t kRun = 32;

// Whether x goes before y.
bool goesBefore(const GifBatchEntry& x, const GifBatchEntry& y) {
  if (x.fromDirectHl == y.fromDirectHl && x.path3Image == y.path3Image) return x.path < y.path;
  if (x.path3Image && y.fromDirectHl) return true;
  if (x.fromDirectHl && y.path3Image) return false;
  return x.path < y.path;
}

// Orders [first, last) by insertion: an entry that goes before the first of
// the ordered part moves to the front; any other moves back past each entry
// directly before it that it goes before, and stops at the first it does not.
void insertionOrder(GifBatchEntry* first, GifBatchEntry* last) {
  if (first == last) return;
  for (GifBatchEntry* i = first + 1; i < last; ++i) {
    if (goesBefore(*i, *first)) {
      GifBatchEntry moving = std::move(*i);
      for (GifBatchEntry* j = i; j > first; --j) *j = std::move(*(j - 1));
      *first = std::move(moving);
    } else {
      GifBatchEntry moving = std::move(*i);
      GifBatchEntry* j = i;
      while (goesBefore(moving, *(j - 1))) {
        *j = std::move(*(j - 1));
        --j;
      }
      *j = std::move(moving);
    }
  }
}

// Merges the neighbouring ordered runs [first, middle) and [middle, last):
// the later run's entry is taken only when it goes before the earlier run's
// current entry. `spare` holds at least middle - first entries.
void mergeRuns(GifBatchEntry* first, GifBatchEntry* middle, GifBatchEntry* last, GifBatchEntry* spare) {
  const size_t earlier = static_cast<size_t>(middle - first);
  for (size_t k = 0; k < earlier; ++k) spare[k] = std::move(first[k]);
  GifBatchEntry* a = spare;
  GifBatchEntry* const aEnd = spare + earlier;
  GifBatchEntry* b = middle;
  GifBatchEntry* out = first;
  while (a != aEnd && b != last) {
    if (goesBefore(*b, *a))
      *out++ = std::move(*b++);
    else
      *out++ = std::move(*a++);
  }
  while (a != aEnd) *out++ = std::move(*a++);
  // What is left of the later run is already in place.
}

// Orders one half: runs of 32 by insertion, then neighbouring runs merged
// pairwise, left to right, doubling the run length.
void orderHalf(GifBatchEntry* first, GifBatchEntry* last, GifBatchEntry* spare) {
  const size_t n = static_cast<size_t>(last - first);
  for (size_t at = 0; at < n; at += kRun) insertionOrder(first + at, first + std::min(n, at + kRun));
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t at = 0; at + width < n; at += 2 * width)
      mergeRuns(first + at, first + at + width, first + std::min(n, at + 2 * width), spare);
  }
}

void orderBatch(std::vector<GifBatchEntry>& batch) {
  const size_t n = batch.size();
  if (n < 2) return;
  GifBatchEntry* first = batch.data();
  if (n <= kRun) {
    insertionOrder(first, first + n);
    return;
  }
  const size_t front = (n + 1) / 2;
  std::vector<GifBatchEntry> spare(front);
  orderHalf(first, first + front, spare.data());
  orderHalf(first + front, first + n, spare.data());
  mergeRuns(first, first + front, first + n, spare.data());
}

}  // namespace

void GifBatcher::add(uint8_t path, const uint8_t* data, uint32_t size, bool fromDirectHl) {
  if (!data || size < 16 || !sink) return;
  GifBatchEntry entry;
  entry.path = path;
  entry.fromDirectHl = path == 2 && fromDirectHl;
  if (path == 3) {
    uint64_t tag;
    std::memcpy(&tag, data, 8);
    entry.path3Image = ((tag >> 58) & 3) == 2;
  }
  entry.bytes.assign(data, data + size);
  batch.push_back(std::move(entry));
}

void GifBatcher::flush() {
  if (!sink) return;
  // Taken out first: a packet the sink submits meanwhile waits for the next
  // flush instead of being handed out twice.
  std::vector<GifBatchEntry> taken;
  taken.swap(batch);
  orderBatch(taken);
  for (const GifBatchEntry& e : taken)
    if (!e.bytes.empty()) sink(e.bytes.data(), static_cast<uint32_t>(e.bytes.size()));
  taken.clear();
  if (batch.empty()) batch.swap(taken);  // keep the storage
}

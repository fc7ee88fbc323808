#pragma once

// The GIF path batcher as the memory map sees it: packets of the three GIF
// paths wait here between flushes, and the sink takes them on to the GS side.
// The ordering of a flush belongs to the batcher itself.

#include <cstdint>
#include <functional>
#include <vector>

struct GifBatchEntry {
  uint8_t path = 0;
  bool fromDirectHl = false;
  bool path3Image = false;
  std::vector<uint8_t> bytes;
};

class GifBatcher {
 public:
  using Sink = std::function<void(const uint8_t* data, uint32_t size)>;

  Sink sink;
  std::vector<GifBatchEntry> batch;

  bool empty() const { return batch.empty(); }

  // Copies a packet of 16 bytes or more into the batch; nothing while the
  // sink is empty.
  void add(uint8_t path, const uint8_t* data, uint32_t size, bool fromDirectHl);

  // Orders the batch, hands every packet to the sink and empties the batch;
  // nothing while the sink is empty.
  void flush();
};

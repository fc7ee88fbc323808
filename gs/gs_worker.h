#pragma once

// The record queue of the "VU1" and "GS" worker threads. The workers
// themselves are declared in gs/gs_worker_services.h.

#include <cstdint>
#include <cstring>
#include <vector>

#include "gs/gs_worker_services.h"

// Records back to back: a 16-byte header {u32 size; i32 kind, bit 31 set
// when the payload is out of line in buffers[tag]; u64 tag} and, for an
// inline record, its payload padded with zeros to a multiple of 16.
class WorkerQueue {
 public:
  static constexpr int32_t kOutOfLine = int32_t(0x80000000u);

  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> buffers;
  uint64_t recordCount = 0;

  bool empty() const { return recordCount == 0; }

  void append(int32_t kind, uint64_t tag, const uint8_t* payload, uint32_t size);
  // Moves the buffer in as an out-of-line record; the caller's vector is
  // left empty.
  void appendBuffer(int32_t kind, std::vector<uint8_t>& buffer);
  // Empties the queue, keeping the storage of `bytes`.
  void clear();

  // Calls fn(kind, tag, payload, size) for each record in order; kind
  // without the out-of-line bit.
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
        fn(kind & ~kOutOfLine, tag, b.data(), static_cast<uint32_t>(b.size()));
        at += 16;
      } else {
        fn(kind, tag, bytes.data() + at + 16, size);
        at += 16 + ((size_t(size) + 15) & ~size_t(15));
      }
    }
  }
};

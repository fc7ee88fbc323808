#pragma once

// A recording memory-card layer for the IOP host adapter: it keeps every
// operation it is handed with the five argument registers and answers a
// scripted result. One instance at a time is bound while it lives.

#include <array>
#include <cstdint>
#include <vector>

namespace zant::test {

class RecordingMemoryCardLayer {
 public:
  struct Call {
    int32_t operation = 0;
    std::array<uint64_t, 5> registers{};  // a0, a1, a2, a3, t0 as the layer found them
    bool withRdram = false;
  };

  RecordingMemoryCardLayer();
  ~RecordingMemoryCardLayer();
  RecordingMemoryCardLayer(const RecordingMemoryCardLayer&) = delete;
  RecordingMemoryCardLayer& operator=(const RecordingMemoryCardLayer&) = delete;

  int32_t result = 0;
  std::vector<Call> calls;
};

}  // namespace zant::test

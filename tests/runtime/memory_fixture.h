#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/ps2_memory.h"
#include "tests/support/dma_peers.h"

namespace zant::test {

// A freshly initialised memory map with its GIF batcher wired to a recording
// sink and the recording doubles reset.
class MemoryTest : public ::testing::Test {
 public:
  void SetUp() override {
    peers.reset();
    ASSERT_TRUE(mem.initialize());
    recordSink(batcher);
    mem.gifBatcher = &batcher;
    logged.clear();
    ps2_runtime::memoryLogStore.store(&MemoryTest::keepLog);
  }
  void TearDown() override {
    ps2_runtime::memoryLogStore.store(nullptr);
    std::vector<uint32_t> drop;
    mem.takePendingInterrupts(drop);
  }

  // Puts bytes into RDRAM at a physical offset.
  void poke(uint32_t offset, const void* data, size_t size) { std::memcpy(mem.rdram + offset, data, size); }
  void poke32(uint32_t offset, uint32_t value) { poke(offset, &value, 4); }
  uint32_t peek32(const uint8_t* base, uint32_t offset) const {
    uint32_t v;
    std::memcpy(&v, base + offset, 4);
    return v;
  }
  uint32_t reg(uint32_t address) {
    uint32_t v = 0;
    mem.storedIORegister(address, v);
    return v;
  }
  std::vector<uint32_t> interrupts() {
    std::vector<uint32_t> out;
    mem.takePendingInterrupts(out);
    return out;
  }

  static void keepLog(const std::string& text) { logged.push_back(text); }

  PS2Memory mem;
  GifBatcher batcher;
  DmaPeers& peers = dmaPeers();
  static inline std::vector<std::string> logged;
};

// A quadword whose four words are the label and its index, to tell pieces of
// data apart.
inline std::vector<uint8_t> labelled(uint32_t label, uint32_t qwords) {
  std::vector<uint8_t> out(16 * qwords);
  for (uint32_t i = 0; i < qwords; ++i) {
    const uint32_t words[4] = {label, i, label ^ 0xA5A5A5A5u, ~i};
    std::memcpy(out.data() + 16 * i, words, 16);
  }
  return out;
}

}  // namespace zant::test

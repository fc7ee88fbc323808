#pragma once

// What the console-library stub tests share: guest memory with guard pages
// (a read or write past the end of RDRAM or the scratchpad faults at once),
// a context builder, v0/v1 readers, capture of standard error, standard
// output and the runtime log, and the reset of the stubs' process-wide
// counters so that tests do not depend on their order.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"
#include "tests/support/guarded_buffer.h"

namespace zant::test {

// 32 MiB of RDRAM and a 16 KiB scratchpad, each followed by a guard page;
// the scratchpad is published as the process's while the object lives.
class StubMemory {
 public:
  StubMemory();
  ~StubMemory();
  uint8_t* rdram() const { return rdram_.data(); }
  uint8_t* scratchpad() const { return scratchpad_.data(); }
  // Bytes into RDRAM at an offset.
  void put(uint32_t offset, const void* data, size_t size) { std::memcpy(rdram() + offset, data, size); }
  void putString(uint32_t offset, const std::string& text) { put(offset, text.c_str(), text.size() + 1); }
  uint32_t word(uint32_t offset) const {
    uint32_t v;
    std::memcpy(&v, rdram() + offset, 4);
    return v;
  }

 private:
  GuardedBuffer rdram_{PS2Memory::kRdramSize};
  GuardedBuffer scratchpad_{PS2Memory::kScratchpadSize};
  uint8_t* previousScratchpad_ = nullptr;
};

// A context whose argument words are the given values (a0 first).
R5900Context stubContext(std::initializer_list<uint32_t> args, uint32_t sp = 0x1FF0000);
inline int32_t v0(const R5900Context& c) { return static_cast<int32_t>(c.r[2].u32[0]); }
inline int32_t v1(const R5900Context& c) { return static_cast<int32_t>(c.r[3].u32[0]); }
// v0 as the whole register: the value sign-extended, the high half zero.
inline bool v0IsWhole(const R5900Context& c, int32_t value) {
  return c.r[2].s64[0] == value && c.r[2].u64[1] == 0;
}

// Standard error, standard output and the lines the runtime log kept while
// the object lives (started at construction, ended by the first take()).
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  void take();
  const std::string& err() {
    take();
    return err_;
  }
  const std::string& out() {
    take();
    return out_;
  }
  const std::vector<std::string>& log() {
    take();
    return log_;
  }

 private:
  bool taken_ = false;
  uint64_t firstSequence_ = 0;
  std::string err_, out_;
  std::vector<std::string> log_;
};

// The DMA library's register writes in order, for the recorder bound with
// ps2_stubs::setDmaRegisterWriter(recordDmaRegisterWrite): each is recorded
// and then made through the memory map (which keeps only a word's last
// value).
using DmaRegisterWrite = std::pair<uint32_t, uint32_t>;  // address, value
std::vector<DmaRegisterWrite>& dmaRegisterWrites();
void recordDmaRegisterWrite(PS2Memory& memory, uint32_t address, uint32_t value);

// A runtime with initialised guest memory for stubs that program the memory
// map: the stubs' counters and the DMA peers reset, the DMA library's
// register writes recorded, pending DMA interrupts dropped at the end.
class StubRuntimeTest : public ::testing::Test {
 protected:
  using Stub = void (*)(uint8_t*, R5900Context*, PS2Runtime*);
  void SetUp() override;
  void TearDown() override;
  // Calls the stub with the argument words on the test's runtime (or `rt`).
  R5900Context call(Stub stub, std::initializer_list<uint32_t> args);
  R5900Context call(Stub stub, std::initializer_list<uint32_t> args, PS2Runtime* rt);

  std::unique_ptr<PS2Runtime> runtime;
  uint8_t* rdram = nullptr;
};

// The clamp warnings, the DMA library's pending syncs and trace count, and
// the graphics parameters, the movie state, its failure-line counts and
// guest arena back to their state at process start.
void resetStubCounters();

}  // namespace zant::test

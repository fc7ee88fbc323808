/*
 * Test support for calling console-library stubs directly and seeing what they return, print and
 * write to registers. The fixture resets process-wide state, creates a runtime with guest memory
 * and binds the register recorder; each call then builds a fresh context, runs the stub on it and
 * returns the context as the stub left it. The memory and capture objects take over process-wide
 * state in their constructors and give it back by destruction at the latest.
 */
#include "tests/support/stub_kit.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "runtime/runtime_log.h"
#include "tests/support/dma_peers.h"
#include "stubs/dma_stubs.h"
#include "stubs/graphics_stubs.h"
#include "stubs/mpeg_arena.h"
#include "stubs/mpeg_demux.h"
#include "stubs/mpeg_state.h"
#include "stubs/stub_frame.h"

namespace zant::test {

StubMemory::StubMemory() {
  // The exchange keeps the base published before, so nested objects restore it correctly when
  // destroyed in reverse order.
  previousScratchpad_ = ps2_runtime::scratchpadBase.exchange(scratchpad_.data());
}

StubMemory::~StubMemory() { ps2_runtime::scratchpadBase.store(previousScratchpad_); }

R5900Context stubContext(std::initializer_list<uint32_t> args, uint32_t sp) {
  R5900Context c;
  // Arguments start at register 4 (a0): three values land in r4, r5 and r6.
  int n = 4;
  for (uint32_t a : args) {
    c.r[n].u64[0] = a;  // the high words hold something else on purpose
    c.r[n].u64[1] = 0xA5A5A5A5A5A5A5A5ull;
    ++n;
  }
  c.r[29].u64[0] = sp;
  // A filled v0 keeps a stub that never sets its result from looking like one that returned 0.
  c.r[2].u64[0] = c.r[2].u64[1] = 0xDEADDEADDEADDEADull;
  return c;
}

OutputCapture::OutputCapture() {
  // Text still buffered from before would otherwise be flushed into the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  {
    std::lock_guard<std::mutex> lock(runtimeLogMutex());
    // If the log's last line has sequence 41, the first one kept is 42.
    firstSequence_ = runtimeLog().empty() ? 0 : runtimeLog().back().sequence + 1;
  }
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
}

OutputCapture::~OutputCapture() { take(); }

void OutputCapture::take() {
  // A started capture can be ended only once, so later calls, including the destructor's, return
  // here.
  if (taken_) return;
  taken_ = true;
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  out_ = testing::internal::GetCapturedStdout();
  err_ = testing::internal::GetCapturedStderr();
  std::lock_guard<std::mutex> lock(runtimeLogMutex());
  for (const LogLine& line : runtimeLog())
    if (line.sequence >= firstSequence_) log_.push_back(line.text);
}

std::vector<DmaRegisterWrite>& dmaRegisterWrites() {
  static std::vector<DmaRegisterWrite> list;
  return list;
}

void recordDmaRegisterWrite(PS2Memory& memory, uint32_t address, uint32_t value) {
  dmaRegisterWrites().emplace_back(address, value);
  memory.writeIORegister(address, value);
}

void StubRuntimeTest::SetUp() {
  resetStubCounters();
  dmaPeers().reset();
  runtime = std::make_unique<PS2Runtime>();
  ASSERT_TRUE(runtime->memory.initialize());
  rdram = runtime->memory.rdram;
  // The list is static and outlives each test, so the previous test's writes must go.
  dmaRegisterWrites().clear();
  ps2_stubs::setDmaRegisterWriter(recordDmaRegisterWrite);
}

void StubRuntimeTest::TearDown() {
  ps2_stubs::setDmaRegisterWriter(nullptr);
  std::vector<uint32_t> drop;
  runtime->memory.takePendingInterrupts(drop);
}

R5900Context StubRuntimeTest::call(Stub stub, std::initializer_list<uint32_t> args) {
  return call(stub, args, runtime.get());
}

R5900Context StubRuntimeTest::call(Stub stub, std::initializer_list<uint32_t> args, PS2Runtime* rt) {
  R5900Context c = stubContext(args);
  stub(rdram, &c, rt);
  return c;
}

void resetStubCounters() {
  ps2_stubs::resetClampWarnings();
  ps2_stubs::resetDmaLibraryState();
  ps2_stubs::resetGraphicsParameters();
  resetMpegState();
  zant::mpeg::resetMpegFailureCounts();
  zant::mpeg::resetOfferTraceCount();
  zant::mpeg::resetMpegArena();
}

}  // namespace zant::test

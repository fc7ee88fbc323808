// The runtime object's core wiring over the real memory map, VIF1 processor,
// VU1, GIF batcher and workers: VIF1 data handed over by DMA runs its
// microprograms on the calling thread or on the "VU1" worker; a microprogram
// that outlives one call's budget is finished before the next MSCAL starts
// another; the D/T stop enables of the guest context in use travel with the
// data and the stop reaches that context's VPU-STAT when the EE next waits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gs/gs_worker_services.h"
#include "runtime/ps2_runtime.h"
#include "runtime/settings.h"
#include "tests/support/guest_doubles.h"
#include "tests/support/temp_dir.h"
#include "tests/vu/vif_stream.h"
#include "tests/vu/vu1_road_scenes.h"
#include "tests/vu/vu_programs.h"

namespace {

using namespace viftest;
using namespace roadtest;
using vuenc::kDBit;
using vuenc::kEBit;
using vuenc::kTBit;
using vuenc::kUpperNop;
using vutest::pairOf;


using vuprog::mark;
using vuprog::overBudgetStop;
using vuprog::stopProgram;

// A scheduler whose running guest thread has its own context.
struct ContextScheduler : zant::test::SchedulerDouble {
  R5900Context* running = nullptr;
  R5900Context* currentContext() override { return running; }
};

class RuntimeVu1Road : public ::testing::TestWithParam<Thread> {
 protected:
  void SetUp() override {
    for (const char* name : {"ZANT_FF_KEEP_VU1", "PS2_VU_CAPTURE_DIR", "ZANT_VU1_TRACE", "ZANT_GS_LAG"})
      unsetenv(name);
    setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
    zant::settings::testing::reset();
    // GIF packets are parsed where they are flushed; VU1 runs where asked.
    setenv("ZANT_GS_THREAD", "0", 1);
    setenv("ZANT_VU_THREAD", GetParam() == Thread::Worker ? "1" : "0", 1);

    runtime = std::make_unique<PS2Runtime>();
    // A scheduler that says which guest thread runs, in place of the runtime's
    // own before the wiring makes that one process-wide.
    auto owned = std::make_unique<ContextScheduler>();
    scheduler = owned.get();
    runtime->setScheduler(std::move(owned));
    ASSERT_TRUE(runtime->memory.initialize());
    ASSERT_TRUE(runtime->syncCoreSubsystems());
    ASSERT_EQ(Vu1Worker::instance().isOtherThread(), GetParam() == Thread::Worker);
    // Every packet the batcher flushes is recorded on its way to the GS.
    auto sink = runtime->gifBatcher.sink;
    runtime->gifBatcher.sink = [this, sink](const uint8_t* data, uint32_t size) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.emplace_back(data, data + size);
      }
      sink(data, size);
    };
  }
  void TearDown() override { runtime.reset(); }

  // Hands the stream to VIF1 by chain DMA from RDRAM.
  void feed(const Stream& s) {
    PS2Memory& mem = runtime->memory;
    std::vector<uint8_t> bytes = s.bytes();
    while (bytes.size() % 16) bytes.push_back(0);
    const uint32_t qwords = static_cast<uint32_t>(bytes.size() / 16);
    std::memcpy(mem.rdram + kDataAddress, bytes.data(), bytes.size());
    const uint64_t refe[2] = {uint64_t(qwords) | uint64_t(kDataAddress) << 32, 0};  // REFE: this, then end
    std::memcpy(mem.rdram + kTagAddress, refe, 16);
    mem.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kTadr, kTagAddress);
    mem.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kQwc, 0);
    mem.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kChcr, 0x104);
  }
  // The EE's wait for the workers at a vertical blank.
  void settle() { GsWorker::instance().waitIdle(EeWaitSite::Vblank); }

  std::vector<uint32_t> markers() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> out;
    for (const auto& p : packets_) out.push_back(markerOf(p));
    return out;
  }

  zant::test::TempDir dir;
  std::unique_ptr<PS2Runtime> runtime;
  ContextScheduler* scheduler = nullptr;

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> packets_;
};

// ---------------------------------------------------------------------------
// Open microprograms

TEST_P(RuntimeVu1Road, AProgramPastTheBudgetEndsAndKicksBeforeTheNextMscalStarts) {
  VuCore& vu1 = runtime->vu1;

  // Alone, the first program spends its call's budget and stays open.
  feed(overBudgetStart());
  settle();
  EXPECT_TRUE(vu1.runOpen);
  EXPECT_TRUE(markers().empty());
  feed(Stream().op(MSCAL, 0x100 / 8));
  settle();
  EXPECT_EQ(markers(), (std::vector<uint32_t>{0xAAAA, 0xBBBB}));
  EXPECT_FALSE(vu1.runOpen);
  EXPECT_EQ(vu1.vi[1], 0u);  // the countdown ran to its end
  EXPECT_EQ(vu1.pc, 0x118u);

  // Both MSCALs in one packet: the same.
  vu1.reset();
  feed(Stream(overBudgetStart()).op(MSCAL, 0x100 / 8));
  settle();
  EXPECT_EQ(markers(), (std::vector<uint32_t>{0xAAAA, 0xBBBB, 0xAAAA, 0xBBBB}));
  EXPECT_FALSE(vu1.runOpen);
  EXPECT_EQ(vu1.vi[1], 0u);
}

// ---------------------------------------------------------------------------
// D/T stops

TEST_P(RuntimeVu1Road, TheGuestContextsStopEnablesReachTheRunAndItsVpuStatShowsTheStop) {
  R5900Context thread{};

  struct Case {
    const char* name;
    bool threadRuns;  // the guest thread's context is in use, else the main one
    std::vector<uint64_t> program;
    uint32_t fbrst;      // when the MSCAL is handed over
    uint32_t thenCode;   // a second stream of one code (0: none)
    uint32_t vpuAfter;   // VU1's stop bits once the EE has waited after the last stream
    uint32_t lastMark;   // the last of VI1-VI5 marked (VI1-VI4 checked only for the five-pair program)
  };
  const Case cases[] = {
      {"no stops enabled", true, stopProgram(), 0, 0, 0, 5},
      {"DE1 of the running thread", true, stopProgram(), kFbrstDe1, 0, kVpuD1, 2},
      {"TE1 of the running thread", true, stopProgram(), kFbrstTe1, 0, kVpuT1, 4},
      {"DE1 of the main context", false, stopProgram(), kFbrstDe1, 0, kVpuD1, 2},
      {"DE1 on a program past the budget: its D bit comes when FLUSH finishes it", true, overBudgetStop(), kFbrstDe1,
       code(FLUSH), kVpuD1, 5},
  };
  // VU0's stop bits and the other bits are kept; the stale T bit goes.
  constexpr uint32_t kOtherBits = 0x0107u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R5900Context& ctx = c.threadRuns ? thread : runtime->mainContext;
    R5900Context& other = c.threadRuns ? runtime->mainContext : thread;
    scheduler->running = c.threadRuns ? &thread : nullptr;
    runtime->vu1.reset();
    ctx.vu0_vpu_stat = kOtherBits | kVpuT1;
    other.vu0_vpu_stat = 0;
    ctx.vu0_fbrst = c.fbrst;
    other.vu0_fbrst = kFbrstDe1 | kFbrstTe1;

    feed(Stream().mpg(0, c.program).op(MSCAL, 0));
    // The enables went with the data: a change now does not reach that run.
    ctx.vu0_fbrst = c.fbrst ^ (kFbrstDe1 | kFbrstTe1);
    if (GetParam() == Thread::Worker) {
      EXPECT_EQ(ctx.vu0_vpu_stat, kOtherBits | kVpuT1);  // not before the EE waits
    }
    if (c.thenCode != 0) {
      settle();
      EXPECT_EQ(ctx.vu0_vpu_stat, kOtherBits);  // still running: no stop yet
      EXPECT_TRUE(runtime->vu1.runOpen);
      feed(Stream().word(c.thenCode));
    }
    settle();
    EXPECT_EQ(ctx.vu0_vpu_stat, kOtherBits | c.vpuAfter);
    EXPECT_EQ(other.vu0_vpu_stat, 0u);
    const uint32_t first = c.thenCode == 0 ? 1 : 5;
    for (uint32_t r = first; r <= 5; ++r)
      EXPECT_EQ(runtime->vu1.vi[r] & 0xFFFF, r <= c.lastMark ? r : 0u) << "VI" << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, RuntimeVu1Road, ::testing::Values(Thread::Calling, Thread::Worker),
                         [](const auto& info) {
                           return std::string(nameOf(info.param));
                         });

}  // namespace

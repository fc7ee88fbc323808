// The VIF1-VU1-GIF road as the runtime binds it, over the real memory map,
// VIF1 processor, VU1 and GIF batcher: VIF1 code streams handed over by call,
// by 16-byte FIFO writes and by DMA (normal, chain, and a chain big enough to
// be moved to the worker) run their microprograms on VU1, and the XGKICK
// packet reaches the batcher's sink on path 1, on the calling thread and
// through the "VU1" worker; an open microprogram is finished before the codes
// that wait for VU1; the D/T stop enables travel with the data and the stop
// result reaches the EE context's VPU-STAT.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gs/gs_front_end.h"
#include "gs/gs_worker_services.h"
#include "runtime/ps2_memory.h"
#include "runtime/r5900_context.h"
#include "runtime/runtime_log.h"
#include "tests/vu/vif_stream.h"
#include "tests/vu/vu1_road_scenes.h"
#include "tests/vu/vu_programs.h"
#include "vu/vu1_road.h"
#include "vu/vu_core.h"

namespace {

using namespace viftest;
using namespace roadtest;
using vuenc::kEBit;
using vuenc::kDBit;
using vuenc::kTBit;
using vuenc::kUpperNop;
using vutest::pairOf;

enum class Feed { Call, Fifo, DmaNormal, DmaChain, DmaBigChain };

const char* nameOf(Feed f) {
  switch (f) {
    case Feed::Call: return "Call";
    case Feed::Fifo: return "Fifo";
    case Feed::DmaNormal: return "DmaNormal";
    case Feed::DmaChain: return "DmaChain";
    case Feed::DmaBigChain: return "DmaBigChain";
  }
  return "?";
}

using vuprog::mark;
using vuprog::overBudgetStop;
using vuprog::stopProgram;


// Everything one road needs: the memory map with its batcher, VU1, the GS
// front end and the EE context, bound as the runtime binds them; with the
// worker thread started when asked.
class World {
 public:
  explicit World(Thread thread) : thread_(thread) {
    EXPECT_TRUE(mem.initialize());
    batcher.sink = [this](const uint8_t* data, uint32_t size) {
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.emplace_back(data, data + size);
    };
    mem.gifBatcher = &batcher;
    vu1->reset();
    bindVu1Road(mem, *vu1, fe.get(), [this] { return ctx.get(); });
    if (thread == Thread::Worker) {
      setenv("ZANT_VU_THREAD", "1", 1);
      EXPECT_TRUE(vu1ThreadWanted());
      Vu1Worker::instance().start(mem);
      EXPECT_TRUE(Vu1Worker::instance().isOtherThread());
    }
  }
  ~World() {
    Vu1Worker::instance().stop();
    unbindVu1Road(mem);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  bool onWorker() const { return thread_ == Thread::Worker; }

  // Hands the stream to VIF1 the way `how` says (padded with NOPs to whole
  // quadwords).
  void feed(Feed how, const Stream& s) {
    std::vector<uint8_t> bytes = s.bytes();
    if (how == Feed::DmaBigChain) bytes.insert(bytes.begin(), 0x8000, 0);  // NOP codes: moved, not copied
    while (bytes.size() % 16) bytes.push_back(0);
    const uint32_t qwords = static_cast<uint32_t>(bytes.size() / 16);
    switch (how) {
      case Feed::Call: Vif1::process(mem, bytes.data(), static_cast<uint32_t>(bytes.size())); break;
      case Feed::Fifo:
        for (size_t at = 0; at < bytes.size(); at += 16) mem.write128(PS2Memory::kVif1Fifo, bytes.data() + at);
        break;
      case Feed::DmaNormal:
        std::memcpy(mem.rdram + kDataAddress, bytes.data(), bytes.size());
        mem.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kMadr, kDataAddress);
        mem.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kQwc, qwords);
        mem.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kChcr, 0x100);
        break;
      case Feed::DmaChain:
      case Feed::DmaBigChain: {
        std::memcpy(mem.rdram + kDataAddress, bytes.data(), bytes.size());
        const uint64_t refe[2] = {uint64_t(qwords) | uint64_t(kDataAddress) << 32, 0};  // REFE: this, then end
        std::memcpy(mem.rdram + kTagAddress, refe, 16);
        mem.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kTadr, kTagAddress);
        mem.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kQwc, 0);
        mem.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kChcr, 0x104);
        break;
      }
    }
  }
  // The EE's wait for the workers at a vertical blank.
  void settle() { GsWorker::instance().waitIdle(EeWaitSite::Vblank); }

  std::vector<std::vector<uint8_t>> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  void clearPackets() {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.clear();
  }

  PS2Memory mem;
  GifBatcher batcher;
  std::unique_ptr<VuCore> vu1 = std::make_unique<VuCore>(1);
  std::unique_ptr<GsFrontEnd> fe = std::make_unique<GsFrontEnd>();
  std::unique_ptr<R5900Context> ctx = std::make_unique<R5900Context>();

 private:
  Thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> packets_;
};

// ---------------------------------------------------------------------------
// The vertex transform

Stream transformStream() {
  const std::vector<vuprog::Vertex> vertices = vuprog::transformVertices();
  std::vector<uint8_t> data(16 * (vuprog::kInputQword + vertices.size()));
  vuprog::putTransformData(data.data(), vertices);
  const std::vector<uint8_t> header(data.begin(), data.begin() + 16 * vuprog::kInputQword);
  const std::vector<uint8_t> input(data.begin() + 16 * vuprog::kInputQword, data.end());
  Stream s;
  s.stcycl(1, 1)
      .op(ITOP, static_cast<uint32_t>(vertices.size()))
      .mpg(0, vuprog::vertexTransform())
      .unpack(V4_32, 0, vuprog::kInputQword, header)                                            // matrix and tag
      .unpack(V4_32, vuprog::kInputQword, static_cast<uint32_t>(vertices.size()), input)  // the vertices
      .op(MSCAL, 0);
  return s;
}

class TransformRoad : public ::testing::TestWithParam<std::tuple<Thread, Feed>> {};

TEST_P(TransformRoad, KicksTheTransformedVerticesOnPathOne) {
  const auto [thread, how] = GetParam();
  World w(thread);
  // A path-2 and a path-3 packet already wait in the batch: a packet on path
  // 1 goes ahead of both at the flush its submission makes.
  const std::vector<uint8_t> path2 = markerTag(0x2222), path3 = markerTag(0x3333);
  w.batcher.add(2, path2.data(), 16, false);
  w.batcher.add(3, path3.data(), 16, false);

  w.feed(how, transformStream());
  w.settle();

  const std::vector<std::array<int32_t, 4>> out = vuprog::transformedVertices();
  const std::vector<std::vector<uint8_t>> expected = {
      vuprog::transformPacket(out, static_cast<uint32_t>(out.size())), path2, path3};
  EXPECT_EQ(w.packets(), expected);
  EXPECT_FALSE(w.vu1->runOpen);
  EXPECT_FALSE(w.vu1->stopRequested);
  EXPECT_EQ(w.vu1->pc, 0xC0u);
  // The double buffer swapped for the MSCAL; the unit ran on the owner's micro
  // memory with its decode cache bound to the upload.
  EXPECT_EQ(w.mem.vif1Regs.stat & 0x80, 0x80u);
  EXPECT_EQ(w.vu1->owner, &w.mem);
  EXPECT_EQ(w.vu1->boundMicrocode, w.mem.vu1Code);
  EXPECT_EQ(w.vu1->boundWriteCounter, w.mem.vu1MicrocodeWrites.load());
  EXPECT_EQ(w.ctx->vu0_vpu_stat, 0u);
}

INSTANTIATE_TEST_SUITE_P(Roads, TransformRoad,
                         ::testing::Combine(::testing::Values(Thread::Calling, Thread::Worker),
                                            ::testing::Values(Feed::Call, Feed::Fifo, Feed::DmaNormal,
                                                              Feed::DmaChain, Feed::DmaBigChain)),
                         [](const auto& info) {
                           return std::string(nameOf(std::get<0>(info.param))) + "_" +
                                  nameOf(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// Open microprograms

class RoadThreads : public ::testing::TestWithParam<Thread> {};

TEST_P(RoadThreads, OpenMicroprogramIsFinishedBeforeTheCodesThatWaitForVu1) {
  struct Case {
    const char* name;
    Stream next;                     // the stream after the one that started the program
    std::vector<uint32_t> markers;  // of the packets, in order, after it
  };
  std::vector<Case> cases;
  cases.push_back({"FLUSH", Stream().op(FLUSH), {0xAAAA}});
  cases.push_back({"FLUSHE", Stream().op(FLUSHE), {0xAAAA}});
  cases.push_back({"FLUSHA", Stream().op(FLUSHA), {0xAAAA}});
  cases.push_back({"MSCAL", Stream().op(MSCAL, 0x100 / 8), {0xAAAA, 0xBBBB}});
  cases.push_back({"MSCALF", Stream().op(MSCALF, 0x100 / 8), {0xAAAA, 0xBBBB}});
  // MSCNT goes on from the end of the first program, over empty pairs, into
  // the second.
  cases.push_back({"MSCNT", Stream().op(MSCNT), {0xAAAA, 0xBBBB}});
  // An upload over the running program's own loop waits for it.
  cases.push_back({"MPG over the program", Stream().mpg(0, std::vector<uint64_t>(8, vuprog::nop())), {0xAAAA}});

  World w(GetParam());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.vu1->reset();
    w.clearPackets();
    w.feed(Feed::Call, overBudgetStart());
    w.settle();
    EXPECT_TRUE(w.vu1->runOpen);
    EXPECT_TRUE(w.packets().empty());

    w.feed(Feed::DmaChain, c.next);
    w.settle();
    std::vector<uint32_t> markers;
    for (const auto& p : w.packets()) markers.push_back(markerOf(p));
    EXPECT_EQ(markers, c.markers);
    EXPECT_FALSE(w.vu1->runOpen);
    EXPECT_EQ(w.vu1->vi[1], 0u);  // the countdown ran to its end
  }
  // The upload itself took place, after the program had finished.
  const std::vector<uint64_t> nops(8, vuprog::nop());
  EXPECT_EQ(std::memcmp(w.mem.vu1Code, nops.data(), 64), 0);
}

TEST_P(RoadThreads, CodesThatWaitForVu1DoNothingMoreWhenNothingIsOpen) {
  // The same short program with and without FLUSH codes after its MSCAL.
  struct Run {
    uint64_t cycle;
    uint32_t pc;
    std::vector<std::vector<uint8_t>> packets;
  };
  auto run = [](Thread thread, bool flushes) {
    World w(thread);
    Stream s;
    s.mpg(0, {pairOf(vuenc::lower(vuenc::lo::IADDIU, 0, 2, 0, 0x20), kUpperNop),
              pairOf(vuenc::lowerExt(vuenc::lx::XGKICK, 0, 0, 2), kUpperNop | kEBit), vuprog::nop()});
    s.unpack(V4_32, 0x20, 1, markerTag(0xBBBB));
    s.op(MSCAL, 0);
    if (flushes) s.op(FLUSH).op(FLUSHE).op(FLUSHA);
    w.feed(Feed::Call, s);
    w.settle();
    return Run{w.vu1->cycle, w.vu1->pc, w.packets()};
  };
  const Run plain = run(GetParam(), false);
  const Run flushed = run(GetParam(), true);
  ASSERT_EQ(plain.packets.size(), 1u);
  EXPECT_EQ(markerOf(plain.packets[0]), 0xBBBBu);
  EXPECT_EQ(flushed.packets, plain.packets);
  EXPECT_EQ(flushed.cycle, plain.cycle);
  EXPECT_EQ(flushed.pc, plain.pc);
  EXPECT_EQ(plain.pc, 0x18u);
}

// ---------------------------------------------------------------------------
// D/T stops

class StopRoad : public ::testing::TestWithParam<std::tuple<Thread, Feed>> {};

TEST_P(StopRoad, EnablesTravelWithTheDataAndTheStopReachesVpuStat) {
  const auto [thread, how] = GetParam();
  struct Case {
    const char* name;
    std::vector<uint64_t> program;
    uint32_t fbrst;       // when the start is handed over
    uint32_t vpuAfter;    // VU1's stop bits once the EE has waited
    uint32_t lastMark;    // VI1-VI5 marked up to this one (0: not checked)
    uint32_t thenCode;    // a second stream of one code, handed over with FBRST 0 (0: none)
    uint32_t vpuAtLast;   // the stop bits after it
    uint32_t lastMarkAtLast;
  };
  const std::vector<Case> cases = {
      {"no stops enabled", stopProgram(), 0, 0, 5, 0, 0, 0},
      {"DE1", stopProgram(), kFbrstDe1, kVpuD1, 2, 0, 0, 0},
      {"TE1", stopProgram(), kFbrstTe1, kVpuT1, 4, 0, 0, 0},
      {"DE1 and TE1: the D bit comes first", stopProgram(), kFbrstDe1 | kFbrstTe1, kVpuD1, 2, 0, 0, 0},
      {"DE1, then MSCNT without enables runs on to the end", stopProgram(), kFbrstDe1, kVpuD1, 2,
       code(MSCNT), 0, 5},
      {"TE1, then a new MSCAL without enables clears the stop", stopProgram(), kFbrstTe1, kVpuT1, 4, code(MSCAL, 0),
       0, 5},
      {"DE1 on an over-budget program: its D bit is reached when FLUSH finishes it", overBudgetStop(), kFbrstDe1, 0,
       0, code(FLUSH), kVpuD1, 5},
  };
  World w(thread);
  // VU0's stop bits and VU1's other bits are kept; the stale T bit goes.
  constexpr uint32_t kOtherBits = 0x0107u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.vu1->reset();
    w.ctx->vu0_vpu_stat = kOtherBits | kVpuT1;
    w.ctx->vu0_fbrst = c.fbrst;
    Stream s;
    s.mpg(0, c.program).op(MSCAL, 0);
    w.feed(how, s);
    // The enables went with the data: a change now does not reach that run.
    w.ctx->vu0_fbrst = c.fbrst ^ (kFbrstDe1 | kFbrstTe1);
    if (w.onWorker()) {
      EXPECT_EQ(w.ctx->vu0_vpu_stat, kOtherBits | kVpuT1);  // not before the EE waits
    }
    w.settle();
    EXPECT_EQ(w.ctx->vu0_vpu_stat, kOtherBits | c.vpuAfter);
    if (c.lastMark != 0) {
      for (uint32_t r = 1; r <= 5; ++r) EXPECT_EQ(w.vu1->vi[r] & 0xFFFF, r <= c.lastMark ? r : 0u) << "VI" << r;
    }
    if (c.thenCode == 0) continue;
    w.ctx->vu0_fbrst = 0;
    w.feed(how, Stream().word(c.thenCode));
    w.ctx->vu0_fbrst = kFbrstDe1 | kFbrstTe1;
    w.settle();
    EXPECT_EQ(w.ctx->vu0_vpu_stat, kOtherBits | c.vpuAtLast);
    EXPECT_EQ(w.vu1->vi[5] & 0xFFFF, c.lastMarkAtLast);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, StopRoad,
                         ::testing::Combine(::testing::Values(Thread::Calling, Thread::Worker),
                                            ::testing::Values(Feed::Call, Feed::Fifo, Feed::DmaBigChain)),
                         [](const auto& info) {
                           return std::string(nameOf(std::get<0>(info.param))) + "_" +
                                  nameOf(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// The binding

TEST_P(RoadThreads, BindingAgainReplacesEverythingAndUnbindingStopsTheRoad) {
  World w(GetParam());
  auto other = std::make_unique<R5900Context>();
  other->vu0_fbrst = kFbrstDe1;
  // Bound a second time, with another EE context: one run per MSCAL, and the
  // new context's enables and VPU-STAT.
  bindVu1Road(w.mem, *w.vu1, w.fe.get(), [&other] { return other.get(); });
  Stream s;
  s.mpg(0, stopProgram()).op(MSCAL, 0);
  w.feed(Feed::Call, s);
  w.settle();
  EXPECT_EQ(other->vu0_vpu_stat, kVpuD1);
  EXPECT_EQ(w.ctx->vu0_vpu_stat, 0u);
  EXPECT_EQ(w.vu1->vi[2] & 0xFFFF, 2u);
  EXPECT_EQ(w.vu1->vi[3] & 0xFFFF, 0u);

  // A reserved instruction is reported into the runtime log.
  const size_t logged = [] {
    std::lock_guard<std::mutex> lock(runtimeLogMutex());
    return runtimeLog().size();
  }();
  w.feed(Feed::Call, Stream().mpg(0x200 / 8, {pairOf(vuenc::kLowerNop, 0x00000030u), vuprog::nop()}).op(MSCAL, 0x200 / 8));
  w.settle();
  EXPECT_TRUE(w.vu1->stopRequested);
  {
    std::lock_guard<std::mutex> lock(runtimeLogMutex());
    ASSERT_EQ(runtimeLog().size(), logged + 1);
    EXPECT_EQ(runtimeLog().back().text.rfind("[VU1 reserved upper]", 0), 0u) << runtimeLog().back().text;
  }

  // Unbound, MSCAL starts nothing.
  w.settle();
  unbindVu1Road(w.mem);
  EXPECT_FALSE(w.mem.vu1StartCallback);
  EXPECT_FALSE(w.mem.vu1ContinueCallback);
  EXPECT_FALSE(w.mem.vu1FinishCallback);
  const uint64_t cycle = w.vu1->cycle;
  w.feed(Feed::Call, Stream().op(MSCAL, 0));
  w.settle();
  EXPECT_EQ(w.vu1->cycle, cycle);
  EXPECT_TRUE(w.packets().empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, RoadThreads, ::testing::Values(Thread::Calling, Thread::Worker),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

}  // namespace
